// runSequence: the steps of a run plan (runPlan.h). The images are read
// and checked before the link opens (runSequence_loadImages), then the run
// erases AF1, AF0 and WF as the job's masks ask, and programs the images in
// the plan's order, reading back what the plan's verify level asks for.
#pragma once

#include <cstdint>
#include <vector>

#include "KHI.h"
#include "module_map.h"
#include "runContext.h"
#include "runPlan.h"

// The images the plan names, in the order they are programmed (the plan's
// raw images and bytes in its order, then the runs of its files in
// ascending address order), each read whole and checked: it must open and
// read, hold at least one byte and fit its place in flash. Each image goes
// to the sink's imageBytes once it is read. With eraseTouched the pages the
// file runs touch are added to the job's erase masks. 0, or -1 with
// ctx->failure set to the image's context (and the unfinished "ERROR
// reading FILE: " line for a file that cannot be read; "Image FILE WHERE:
// REASON" for an addressed file that is refused).
int runSequence_loadImages(RunContext *ctx, const RunPlan &plan, RunJob *job);

// How the lines name an image: its file, or "data" for --data bytes
// ("Programming data to address 134346752").
const char *runSequence_imageName(const RunImage &image);

// Erases the blocks whose masks ask for it (AF1, AF0, WF), then programs
// the images in order, threading the sequence number through them from
// *seq; the blank bytes that the images' segments leave out are added to
// *skipped. 0, or -1 with ctx->failure set.
int runSequence_run(RunContext *ctx, KHI_Handle *link, const RunPlan &plan, const RunJob &job,
                    int *seq, uint64_t *skipped);

// Programs one image (the headline, the downloads in chunks of `chunk`
// bytes as the image's staging says, their copies, and the read-back when
// verify is set). The bytes its segments left out go to the sink's
// skipped() and are added to *skipped (when not nullptr). The next
// sequence number, or -1.
int runSequence_programImage(RunContext *ctx, KHI_Handle *link, const RunImage &image,
                             uint32_t chunk, bool verify, int seq, int toCome,
                             uint64_t *skipped = nullptr);
