// runSequence: a whole programming run on an open link. The images are
// read and checked before the link opens (runSequence_loadImages), then the
// run erases AF1, AF0 and WF as their masks ask, and programs AF1, AF0, WF
// the user regions (the last -a first) and the --data bytes, reading each back when
// --verify asks for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KHI.h"
#include "module_map.h"
#include "runContext.h"

// One image of the run, read whole before the link opens: the bytes that
// are checked are the bytes that are programmed and verified.
struct RunImage {
    const char *file;           // the name it was given by; nullptr for bytes given as such
    MemBlock destination;       // where it goes (its start)
    const char *context;        // "Program AF1", ..., "Program User Region"
    const FlashBlock *block;    // the flash block it goes to; nullptr when outside all
    const char *headline;       // the flash blocks' own images: "APP Flash 1 (AF1)"
    std::vector<uint8_t> bytes;
};

// The images the parameters name, in the order they are programmed (AF1,
// AF0, WF, the user regions in walk order, the --data bytes in command-line
// order, then the runs of the --image files in ascending address order),
// each read whole and checked: it must open and read, hold at least one
// byte and fit its place in flash. Each image goes to the sink's imageBytes
// once it is read. With --erase-touched the pages the --image runs touch
// are added to the run's erase (ctx->extraErase). 0, or -1 with
// ctx->failure set to the image's context (and the unfinished "ERROR
// reading FILE: " line for a file that cannot be read; "Image FILE WHERE:
// REASON" for an addressed file that is refused).
int runSequence_loadImages(RunContext *ctx, std::vector<RunImage> *images);

// How the lines name an image: its file, or "data" for --data bytes
// ("Programming data to address 134346752").
const char *runSequence_imageName(const RunImage &image);

// Erases the blocks whose masks ask for it (AF1, AF0, WF), then programs
// the images in order, threading the sequence number through them. 0, or
// -1 with ctx->failure set.
int runSequence_run(RunContext *ctx, KHI_Handle *link, const std::vector<RunImage> &images);

// Programs one image (the headline, the download, the copy, and the
// read-back with --verify). The next sequence number, or -1.
int runSequence_programImage(RunContext *ctx, KHI_Handle *link, const RunImage &image, int seq,
                             int toCome);
