/*
 * Tests byte ranges against the flash map and against each other, reporting through return codes
 * and optional out parameters. One function walks the runs in list order and stops at the first
 * that doesn't fit its flash block. The other sorts span indexes by address and sweeps them,
 * keeping a list of spans that still reach the current start. Ends are exclusive and 64-bit in
 * both.
 */
#include "imagePlace.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "module_map.h"

int imagePlace_check(const std::vector<ImageRun> &runs, ImageFault *fault)
{
    for (const ImageRun &run : runs) {
        // An empty run passes whatever its address; it has no last byte, so end - 1 below would
        // fall before its start.
        if (run.bytes.empty())
            continue;
        // In 32 bits, a run whose last byte is at 0xFFFFFFFF would get end 0 and pass the block
        // check.
        const uint64_t end = static_cast<uint64_t>(run.address) + run.bytes.size();
        const std::string where = imageRuns_hex32(run.address) + "-" + imageRuns_hex32(end - 1);
        int error = 0;
        std::string reason;
        const FlashBlock *block = flashBlockAt(run.address);
        if (block == nullptr) {
            error = EFAULT;
            reason = "starts outside the flash blocks (";
            for (size_t i = 0; i < FLASH_BLOCK_COUNT; i++) {
                const MemBlock &m = memBlocks[flashBlocks[i].memBlock];
                reason += std::string(i > 0 ? ", " : "") + flashBlocks[i].name + " " +
                          imageRuns_hex32(m.start) + "-" + imageRuns_hex32(static_cast<uint64_t>(m.start) + m.size - 1);
            }
            reason += ")";
        } else {
            const MemBlock &m = memBlocks[block->memBlock];
            const uint64_t blockEnd = static_cast<uint64_t>(m.start) + m.size;
            // With a block end of 0x1000, 0x20 bytes at 0xFF0 end at 0x1010 and are reported as 16
            // bytes past; ending exactly at 0x1000 fits.
            if (end > blockEnd) {
                error = EFBIG;
                reason = "runs " + std::to_string(end - blockEnd) + " bytes past the end of " +
                         block->name + " at " + imageRuns_hex32(blockEnd);
            }
        }
        if (error != 0) {
            if (fault != nullptr)
                *fault = ImageFault{where, reason};
            errno = error;
            return -1;
        }
    }
    if (fault != nullptr)
        *fault = ImageFault{};
    return 0;
}

int imagePlace_conflict(const std::vector<ImageSpan> &spans, ImageConflict *conflict)
{
    // A sweep in address order: each span is compared only with the spans
    // before it that still reach its start, so that the many runs of an
    // addressed file, which never overlap one another, cost no more than a
    // sort.
    std::vector<size_t> order(spans.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return spans[a].address < spans[b].address;
    });
    auto endOf = [&](size_t i) { return uint64_t{spans[i].address} + spans[i].size; };
    bool found = false;
    ImageConflict best{};
    std::vector<size_t> open;
    for (size_t j : order) {
        const uint32_t start = spans[j].address;
        // Starts never decrease in this order, so a span ending at or before this one can't meet a
        // later one either.
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [&](size_t i) { return endOf(i) <= start; }),
                   open.end());
        for (size_t i : open) {
            const size_t earlier = std::min(i, j), later = std::max(i, j);
            const ImageSpan &e = spans[earlier], &l = spans[later];
            // Open spans start no higher than this one, so the overlap begins here.
            const uint64_t lo = start;
            const uint64_t hi = std::min(endOf(i), endOf(j));
            for (uint64_t a = lo; a < hi; a++) {
                const uint8_t eb = e.bytes[a - e.address], lb = l.bytes[a - l.address];
                // The order of programming counts, not of addresses: 0xFF then 0x12 passes, 0x12
                // then 0xFF conflicts.
                if (eb == lb || eb == 0xFF)
                    continue;
                const ImageConflict c{earlier, later, static_cast<uint32_t>(a)};
                // The sweep can meet a higher conflict first: two spans at 0 may differ only at
                // 0x80, then a third at 0x10 differs at once and replaces that result.
                if (!found || c.address < best.address ||
                    (c.address == best.address &&
                     (c.earlier < best.earlier || (c.earlier == best.earlier && c.later < best.later))))
                    best = c;
                found = true;
                break;
            }
        }
        if (spans[j].size > 0)
            open.push_back(j);
    }
    if (found && conflict != nullptr)
        *conflict = best;
    return found ? 1 : 0;
}
