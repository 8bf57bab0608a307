// imagePlace: runs (imageRuns.h) onto the module's flash map (module_map.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageRuns.h"

// Checks that every run lies inside one of the flash blocks WF, AF0 and AF1
// (flashBlocks, memBlocks). 0 when all do (and for no runs); -1 for the
// first run in the list that does not, with errno EFAULT when it starts
// outside every flash block, EFBIG when it starts inside one and runs past
// its end; *fault (may be null) names the run's range and the block.
int imagePlace_check(const std::vector<ImageRun> &runs, ImageFault *fault);

// One image of a run as the overlap check sees it: a name for messages and
// its bytes at its address.
struct ImageSpan {
    const char *name;
    uint32_t address;
    const uint8_t *bytes;
    size_t size;
};

// Where two images of a run disagree: indexes into the list (earlier <
// later, in programming order) and the first such address.
struct ImageConflict {
    size_t earlier;
    size_t later;
    uint32_t address;
};

// Looks for images that would leave flash holding neither's bytes. Flash
// only clears bits, so a byte programmed twice ends up as the AND of both.
// `spans` are in programming order; two of them conflict at an address
// that both cover where their bytes differ, unless the earlier one holds
// 0xFF there (it wrote nothing, so the later byte is what flash holds).
// 0 when no two conflict; 1 with *conflict the lowest conflicting address
// (the pair that comes first in programming order when several meet
// there).
int imagePlace_conflict(const std::vector<ImageSpan> &spans, ImageConflict *conflict);
