/*
 * Gathers addressed bytes into a map of non-overlapping pieces and hands them out as joined runs,
 * with small helpers that word messages and sum bytes. Adding compares the new bytes with the
 * stored ones before it changes the map, so a refused call leaves the set as it was. Taking the
 * runs out merges touching pieces and empties the set.
 */
#include "imageRuns.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

std::string imageRuns_hex32(uint64_t value)
{
    char text[24];
    // Eight digits are a minimum: 0x100000000 prints nine, and the longest 64-bit value still fits
    // text.
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

unsigned imageRuns_byteSum(const uint8_t *p, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += p[i];
    // Overflow of sum does no harm, since it wraps at a multiple of 256.
    return sum & 0xFFu;
}

const char *imageRuns_formatName(ImageFileFormat format)
{
    switch (format) {
    case ImageFileFormat::IntelHex:
        return "Intel HEX";
    case ImageFileFormat::SRecord:
        return "S-record";
    case ImageFileFormat::Elf:
        return "ELF";
    case ImageFileFormat::Binary:
        break;
    }
    return "binary";
}

std::string imageRuns_faultContext(const char *file, const ImageFault &fault)
{
    std::string context = std::string("Image ") + file;
    if (!fault.where.empty())
        context += " " + fault.where;
    if (!fault.reason.empty())
        context += ": " + fault.reason;
    return context;
}

bool ImageRunSet::add(uint32_t address, const uint8_t *p, size_t n, uint32_t *conflict)
{
    if (n == 0)
        return true;
    // 64 bits wide, because a piece may end at 2^32, which would wrap to 0 and seem to overlap
    // nothing.
    const uint64_t end = static_cast<uint64_t>(address) + n;
    auto next = pieces_.upper_bound(address); // the first piece that starts after address
    auto first = next;                        // the first piece that may overlap
    if (next != pieces_.begin()) {
        auto prev = std::prev(next);
        const uint64_t prevEnd = endOf(*prev);
        // Append only when the new bytes stop at or before the next piece; otherwise they must be
        // compared with it first.
        if (prevEnd == address && (next == pieces_.end() || next->first >= end)) {
            prev->second.insert(prev->second.end(), p, p + n);
            return true;
        }
        if (prevEnd > address)
            first = prev;
    }
    for (auto i = first; i != pieces_.end() && i->first < end; ++i) {
        const uint64_t lo = std::max<uint64_t>(address, i->first);
        const uint64_t hi = std::min(end, endOf(*i));
        const uint8_t *mine = p + (lo - address);
        const uint8_t *theirs = i->second.data() + (lo - i->first);
        const size_t count = static_cast<size_t>(hi - lo);
        const auto differ = std::mismatch(mine, mine + count, theirs);
        if (differ.first != mine + count) {
            *conflict = static_cast<uint32_t>(lo + static_cast<uint64_t>(differ.first - mine));
            return false;
        }
    }
    uint64_t at = address;
    // With 0x10-0x13 held, 8 bytes at 0x0E store 0x0E-0x0F here, move at to 0x14 and leave
    // 0x14-0x15 as the tail. Inserting into a map keeps i valid.
    for (auto i = first; i != pieces_.end() && i->first < end; ++i) {
        if (i->first > at)
            pieces_.emplace_hint(i, static_cast<uint32_t>(at),
                                 std::vector<uint8_t>(p + (at - address), p + (i->first - address)));
        at = std::max(at, endOf(*i));
    }
    if (at < end)
        pieces_.emplace_hint(pieces_.end(), static_cast<uint32_t>(at),
                             std::vector<uint8_t>(p + (at - address), p + n));
    return true;
}

void ImageRunSet::take(std::vector<ImageRun> *out)
{
    out->clear();
    auto i = pieces_.begin();
    while (i != pieces_.end()) {
        // The pieces from i on that touch one another.
        size_t total = 0;
        uint64_t at = i->first;
        auto j = i;
        for (; j != pieces_.end() && j->first == at; ++j) {
            total += j->second.size();
            at = endOf(*j);
        }
        // The lengths are summed before this move because it empties the first piece.
        ImageRun run{i->first, std::move(i->second)};
        run.bytes.reserve(total);
        for (auto k = std::next(i); k != j; ++k) {
            run.bytes.insert(run.bytes.end(), k->second.begin(), k->second.end());
            // Swapping frees the piece's memory at once, where clear() would keep its capacity.
            std::vector<uint8_t>().swap(k->second);
        }
        out->push_back(std::move(run));
        i = pieces_.erase(i, j);
    }
}
