// flashProgram: writing one image into the module's flash.
//
// The module programs its flash itself: the image is downloaded chunk by
// chunk into the staging area at the start of shared RAM (KHI_DL_DL), then
// one copy command (KHI_DL_Copy) asks the module to move it to its place in
// flash, with its length and checksum. The image is bytes in memory, read
// once before the link opened, so that what is programmed is exactly what
// was checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KHI.h"
#include "module_map.h"
#include "runContext.h"

// The image file types and their names ("bin", "txt", "srec", "hex"; the
// empty text for any other value).
enum IMAGE_TYPE { IMAGE_TYPE_BIN = 0, IMAGE_TYPE_TXT = 1, IMAGE_TYPE_SREC = 2, IMAGE_TYPE_HEX = 3 };
const char *IMAGE_TYPE_ToString(int type);

// The copy's checksum: the complement of the 32-bit sum of the bytes.
uint32_t flash_imageChecksum(const uint8_t *bytes, size_t count);

// Reads an image file whole into bytes, refusing what cannot be an image:
// 0; or -1 with errno: the system's reason when the file cannot be opened
// or read (*readable false), EFBIG when it holds more than limit bytes,
// ENODATA when it is empty (*readable true for both). Reads at most one
// block past the limit, so an endless device ends too.
int loadImage(const char *path, uint64_t limit, std::vector<uint8_t> *bytes, bool *readable);

// Programs `count` bytes to destination->start: downloads them in chunks of
// chunkSize (1 to 1504) with sequence numbers from `seq`, then the copy,
// told that `toCome` images follow; pauses after it when toCome is not 0.
// The next sequence number; or -1 with errno set and the lines that go
// before the failure line in ctx->failure.preface (the download's or the
// copy's error line).
int flash_programBytes(RunContext *ctx, KHI_Handle *link, const MemBlock *destination,
                       const uint8_t *bytes, uint32_t count, uint32_t chunkSize, int seq,
                       int toCome);
