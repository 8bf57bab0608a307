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

struct RunLink;

// The copy's checksum: the complement of the 32-bit sum of the bytes.
uint32_t flash_imageChecksum(const uint8_t *bytes, size_t count);

// Reads an image file whole into bytes, refusing what cannot be an image:
// 0; or -1 with errno: the system's reason when the file cannot be opened
// or read (*readable false), EFBIG when it holds more than limit bytes,
// ENODATA when it is empty (*readable true for both). Reads at most one
// block past the limit, so an endless device ends too.
int loadImage(const char *path, uint64_t limit, std::vector<uint8_t> *bytes, bool *readable);

// What a byte of an image asks of its download: it must be sent; it may be
// left out (0xFF over flash that this run erases: the erase left 0xFF
// there already); or it must not be sent (a gap that is no part of any
// image, over flash that this run does not erase).
enum class FlashByteNeed : uint8_t { Send, Optional, Skip };

// The time the line takes per byte of an image, and what one more
// download costs (its copy exchange and the frames around it, and the
// pause when one goes with it), in seconds.
struct FlashLinkCost {
    double byteSeconds;
    double splitSeconds;
};

// The cost model of a run's link: 10 bit times a byte at the link's baud
// rate (the debug server does not say how fast it reaches the module: its
// link's rate, 115200 by default, is taken), and a split of two frames
// more each way, with the wake-up preamble on a serial line that sends
// one, plus a pause of pauseMs (0 when the split pays none).
FlashLinkCost flash_linkCost(const RunLink &link, uint32_t pauseMs);

// Whether the byte at `address` lies in flash that the run's erase masks
// (by flashBlocks index) erase: its page is in its block's mask; the
// block's last 2048 bytes, which no page covers, only with a mass erase.
bool flash_erasedAt(const uint8_t erase[FLASH_BLOCK_COUNT][8], uint32_t address);

// One download of part of an image: `size` bytes from `offset`.
struct FlashSegment {
    uint32_t offset;
    uint32_t size;
};

// The downloads of an image whose bytes have the needs given (one per
// byte): every Send byte is in a segment and no Skip byte is. Optional
// bytes at either end of a stretch are left out; an inner stretch of them
// is left out, splitting the download in two, only when its line time
// costs more than the split. In ascending order; none for an image of no
// Send byte.
std::vector<FlashSegment> flash_planSegments(const std::vector<FlashByteNeed> &needs,
                                             const FlashLinkCost &cost);

// The downloads of an image at `address` for --skip-blank: its 0xFF bytes
// on flash that the erase masks erase are Optional, every other byte is
// sent; split where the cost model says a split pays.
std::vector<FlashSegment> flash_blankSegments(const uint8_t erase[FLASH_BLOCK_COUNT][8],
                                              const FlashLinkCost &cost, uint32_t address,
                                              const uint8_t *bytes, size_t count);

// How an image goes on the line: its downloads, each copied on its own;
// where in shared RAM it is staged (offset from the staging area's start;
// a segment lies at that offset plus its own); and whether the pause that
// guards the staging area follows its last copy.
struct FlashStaging {
    std::vector<FlashSegment> segments;
    uint32_t offset = 0;
    bool pause = true;
};

// Programs `count` bytes to destination->start: downloads them in chunks of
// chunkSize (1 to 1504) with sequence numbers from `seq`, then the copy,
// told that `toCome` images follow; pauses after it when toCome is not 0.
// The next sequence number; or -1 with errno set and the lines that go
// before the failure line in ctx->failure.preface (the download's or the
// copy's error line).
int flash_programBytes(RunContext *ctx, KHI_Handle *link, const MemBlock *destination,
                       const uint8_t *bytes, uint32_t count, uint32_t chunkSize, int seq,
                       int toCome);

// The same as staged: each segment downloaded to its place in shared RAM
// and copied on its own, so that no download overwrites shared RAM that an
// earlier copy reads from, with no pause between them; every copy but the
// image's last one tells the module that more follow. The pause after the
// last copy when staging.pause is set, toCome is not 0 and anything was
// copied. *sent gets the bytes downloaded.
int flash_programStaged(RunContext *ctx, KHI_Handle *link, const MemBlock *destination,
                        const uint8_t *bytes, uint32_t count, const FlashStaging &staging,
                        uint32_t chunkSize, int seq, int toCome, uint64_t *sent);
