#include "readback.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "KHI_UART.h"
#include "runStop.h"

namespace {

constexpr uint64_t ADDRESS_SPACE_END = 0x100000000ull;
constexpr uint32_t WORD_BYTES = 4;
constexpr uint32_t REQUEST_BYTES = static_cast<uint32_t>(KHI_DUMP_MAX_WORDS) * WORD_BYTES;

// The whole words around [address, address + length), as 64-bit bounds so
// that a range ending at the top of the address space needs no special case.
struct Cover {
    uint64_t start;
    uint64_t end;
};

Cover coverOf(uint32_t address, uint32_t length)
{
    const uint64_t end = static_cast<uint64_t>(address) + length;
    return {address & ~static_cast<uint64_t>(WORD_BYTES - 1),
            (end + WORD_BYTES - 1) & ~static_cast<uint64_t>(WORD_BYTES - 1)};
}

// The exchange that closes a walk. Dump replies carry no address: a reply
// that came twice, or late, is taken for the answer to the next dump and
// the bytes land at the wrong place with nothing to show for it. A read of
// the identity word, whose answer no dump reply can pass for, shows that
// the two sides are still in step after the last dump: a reply left over
// arrives in its place. 0, or the exchange's negative result (EPROTO for
// a reply that is not the read's).
//
// On the serial line every request first throws away what is waiting, so
// a reply left over that had fully arrived by then never reaches a
// receive: the link counts such whole frames instead, and one counted
// since the walk's first dump (`discardedAtStart`, the count after it)
// fails the walk the same way.
int inStep(KHI_Handle *link, uint32_t discardedAtStart)
{
    uint32_t identity = 0;
    int r = KHI_WhoAreYouChecked(link, &identity);
    if (r < 0)
        return r;
    if (KHIU_discardedFrames(link) != discardedAtStart) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}

// Reads the range request by request and hands each piece of it that lies
// inside the range to visit(pieceAddress, bytes, count), in address order;
// visit returns false to stop the walk there (nothing more is requested).
// 0 after the whole range, 1 when visit stopped it, negative on failure.
template <typename Visit>
int walk(KHI_Handle *link, uint32_t address, uint32_t length, const readback_Progress *progress,
         Visit visit)
{
    if (link == nullptr || static_cast<uint64_t>(address) + length > ADDRESS_SPACE_END) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0)
        return 0;
    const uint64_t rangeEnd = static_cast<uint64_t>(address) + length;
    const Cover cover = coverOf(address, length);
    uint32_t words[KHI_DUMP_MAX_WORDS];
    uint8_t bytes[REQUEST_BYTES];
    uint32_t done = 0;
    uint32_t discardedAtStart = 0;
    for (uint64_t at = cover.start; at < cover.end;) {
        // A stop asked for while no wait was blocked interrupted nothing:
        // it is seen here, before the next request, instead of after the
        // whole range (on Windows this is the only place it is seen).
        if (runStopRequested()) {
            errno = EINTR;
            return -1;
        }
        uint64_t left = (cover.end - at) / WORD_BYTES;
        const uint32_t count =
            static_cast<uint32_t>(left < KHI_DUMP_MAX_WORDS ? left : KHI_DUMP_MAX_WORDS);
        int r = KHI_ROMDBG_DumpChecked(link, static_cast<uint32_t>(at), count, words);
        if (r < 0)
            return r;
        // What the first request threw away was there before the walk.
        if (at == cover.start)
            discardedAtStart = KHIU_discardedFrames(link);
        for (uint32_t i = 0; i < count; i++)
            for (uint32_t k = 0; k < WORD_BYTES; k++)
                bytes[i * WORD_BYTES + k] = static_cast<uint8_t>(words[i] >> (8 * k));
        const uint64_t chunkEnd = at + static_cast<uint64_t>(count) * WORD_BYTES;
        const uint64_t from = at > address ? at : address;
        const uint64_t to = chunkEnd < rangeEnd ? chunkEnd : rangeEnd;
        const uint32_t n = static_cast<uint32_t>(to - from);
        const bool more = visit(static_cast<uint32_t>(from), bytes + (from - at), n);
        done += n;
        if (progress != nullptr && progress->report != nullptr)
            progress->report(progress->context, done, length);
        if (!more) {
            r = inStep(link, discardedAtStart);
            return r < 0 ? r : 1;
        }
        at = chunkEnd;
    }
    return inStep(link, discardedAtStart);
}

// Compares each piece with `expected` (an array over the whole range, or
// one byte repeated when `repeat` is set) and records the first difference.
int compareWith(KHI_Handle *link, uint32_t address, const uint8_t *expected, bool repeat,
                uint32_t length, readback_Diff *diff, const readback_Progress *progress)
{
    if (expected == nullptr && length > 0) {
        errno = EINVAL;
        return -1;
    }
    readback_Diff first{};
    int r = walk(link, address, length, progress,
                 [&](uint32_t at, const uint8_t *bytes, uint32_t n) {
                     const uint8_t *want = repeat ? nullptr : expected + (at - address);
                     for (uint32_t i = 0; i < n; i++) {
                         const uint8_t e = repeat ? *expected : want[i];
                         if (bytes[i] != e) {
                             first = {at + i, bytes[i], e};
                             return false;
                         }
                     }
                     return true;
                 });
    if (r == 1 && diff != nullptr)
        *diff = first;
    return r;
}

} // namespace

int readback_range(KHI_Handle *link, uint32_t address, uint32_t length, uint8_t *out,
                   const readback_Progress *progress)
{
    if (out == nullptr && length > 0) {
        errno = EINVAL;
        return -1;
    }
    return walk(link, address, length, progress,
                [&](uint32_t at, const uint8_t *bytes, uint32_t n) {
                    std::memcpy(out + (at - address), bytes, n);
                    return true;
                });
}

int readback_compare(KHI_Handle *link, uint32_t address, const uint8_t *expected,
                     uint32_t length, readback_Diff *diff, const readback_Progress *progress)
{
    return compareWith(link, address, expected, false, length, diff, progress);
}

int readback_blank(KHI_Handle *link, uint32_t address, uint32_t length, readback_Diff *diff,
                   const readback_Progress *progress)
{
    static const uint8_t erased = READBACK_ERASED;
    return compareWith(link, address, &erased, true, length, diff, progress);
}

int readback_pagesInUse(KHI_Handle *link, uint32_t address, uint32_t pageSize, uint32_t pages,
                        uint8_t *inUse, const readback_Progress *progress)
{
    const uint64_t length = static_cast<uint64_t>(pageSize) * pages;
    if (pageSize == 0 || inUse == nullptr || length > UINT32_MAX || pages > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    std::memset(inUse, 0, pages);
    int r = walk(link, address, static_cast<uint32_t>(length), progress,
                 [&](uint32_t at, const uint8_t *bytes, uint32_t n) {
                     const uint32_t offset = at - address;
                     for (uint32_t i = 0; i < n; i++)
                         if (bytes[i] != READBACK_ERASED)
                             inUse[(offset + i) / pageSize] = 1;
                     return true;
                 });
    if (r < 0)
        return r;
    int used = 0;
    for (uint32_t p = 0; p < pages; p++)
        used += inUse[p];
    return used;
}
