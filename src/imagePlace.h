// imagePlace: runs (imageRuns.h) onto the module's flash map (module_map.h).
#pragma once

#include <vector>

#include "imageRuns.h"

// Checks that every run lies inside one of the flash blocks WF, AF0 and AF1
// (flashBlocks, memBlocks). 0 when all do (and for no runs); -1 for the
// first run in the list that does not, with errno EFAULT when it starts
// outside every flash block, EFBIG when it starts inside one and runs past
// its end; *fault (may be null) names the run's range and the block.
int imagePlace_check(const std::vector<ImageRun> &runs, ImageFault *fault);
