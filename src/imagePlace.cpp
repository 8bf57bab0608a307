/*
 * Walks the runs in list order, finds the flash block that holds each run's first address and
 * compares the run's end with that block's end. The first misfit fills the caller's fault and
 * stops the walk, so later runs go unchecked.
 */
#include "imagePlace.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "module_map.h"

int imagePlace_check(const std::vector<ImageRun> &runs, ImageFault *fault)
{
    for (const ImageRun &run : runs) {
        // An empty run takes no room, and its last address, end - 1, would fall before its start.
        if (run.bytes.empty())
            continue;
        // Exclusive, in 64 bits: 16 bytes at 0xFFFFFFF0 end at 0x100000000 instead of wrapping to
        // 0.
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
            // Both ends are exclusive, so a run that fills the block to its last byte passes.
            if (end > blockEnd) {
                error = EFBIG;
                reason = "runs " + std::to_string(end - blockEnd) + " bytes past the end of " +
                         block->name + " at " + imageRuns_hex32(blockEnd);
            }
        }
        if (error != 0) {
            if (fault != nullptr)
                *fault = ImageFault{where, reason};
            // Set last, because building the strings above may change errno.
            errno = error;
            return -1;
        }
    }
    if (fault != nullptr)
        *fault = ImageFault{};
    return 0;
}
