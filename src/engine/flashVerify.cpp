/*
 * Turns the read-back comparisons into the outcome of a run step. Both public range checks end in
 * one routine, which compares flash with an image, or with the erased value when no image is
 * given, and sends progress to the run's sink. A difference or a failed read is recorded in the
 * run context, so callers only pass -1 on. The erase check feeds that routine one stretch of
 * marked pages at a time.
 */
#include "flashVerify.h"

#include <cerrno>
#include <cstdio>

#include "readback.h"

namespace {

struct VerifyProgress {
    RunContext *ctx;
    const char *label;
    // Picks the sink call that gets the progress: read when true, verify when false.
    bool asRead;
};

void reportVerifyProgress(void *context, uint32_t done, uint32_t total)
{
    auto *p = static_cast<VerifyProgress *>(context);
    if (p->ctx->sink == nullptr)
        return;
    if (p->asRead)
        p->ctx->sink->read(p->label, done, total);
    else
        p->ctx->sink->verify(p->label, done, total);
}

int verifyRange(RunContext *ctx, KHI_Handle *link, uint32_t address, const uint8_t *expected,
                uint32_t length, const char *label, const char *context, bool asRead, bool secret);

} // namespace

int flash_verifyRange(RunContext *ctx, KHI_Handle *link, uint32_t address,
                      const uint8_t *expected, uint32_t length, const char *label,
                      const char *context, bool secret)
{
    return verifyRange(ctx, link, address, expected, length, label, context, false, secret);
}

int flash_verifyBytes(RunContext *ctx, KHI_Handle *link, uint32_t address,
                      const uint8_t *expected, uint32_t length, const char *context)
{
    return verifyRange(ctx, link, address, expected, length, context, context, true, false);
}

namespace {

int verifyRange(RunContext *ctx, KHI_Handle *link, uint32_t address, const uint8_t *expected,
                uint32_t length, const char *label, const char *context, bool asRead, bool secret)
{
    RunStopScope stopScope(&ctx->stop);
    // Both structs may live on this stack frame because the walk calls the report function only
    // while it runs.
    VerifyProgress p{ctx, label, asRead};
    readback_Progress progress{reportVerifyProgress, &p};
    readback_Diff diff{};
    // run_fail prefers errno to its fallback, so a value left from earlier work would be reported
    // as this read's error; cleared, a failure that sets none becomes EPROTO.
    errno = 0;
    int r = expected != nullptr ? readback_compare(link, address, expected, length, &diff, &progress)
                                : readback_blank(link, address, length, &diff, &progress);
    if (r < 0)
        return run_fail(ctx, context, EPROTO);
    // Stays empty when the range is equal, and the sink then gets an empty difference text.
    char line[96] = "";
    if (r > 0 && secret)
        std::snprintf(line, sizeof line, "Verify: flash 0x%08x differs from the image (secret)",
                      diff.address);
    else if (r > 0)
        std::snprintf(line, sizeof line, "Verify: flash 0x%08x holds 0x%02x, %s has 0x%02x",
                      diff.address, diff.flash, expected != nullptr ? "image" : "erased flash",
                      diff.expected);
    // Only an image's read-back counts for the image; an erase check has
    // no image to mark.
    if (expected != nullptr && ctx->sink != nullptr)
        ctx->sink->readBack(r == 0, line);
    if (r > 0) {
        run_preface(ctx, "%s\n", line);
        // A comparison that finds a difference is a completed read and need not set errno, so EIO
        // is put there for run_fail to pick up. The outcome is narrowed only after that.
        errno = EIO;
        run_fail(ctx, context, EIO);
        ctx->failure.outcome = RunOutcome::FlashDiffers;
        return -1;
    }
    return 0;
}

} // namespace

int flash_verifyErase(RunContext *ctx, KHI_Handle *link, const FlashBlock &block,
                      const uint8_t mask[8])
{
    const uint32_t start = memBlocks[block.memBlock].start;
    uint32_t bytes = 0;
    // Runs of marked pages are read as one range: fewer requests.
    for (uint32_t p = 0; p < FLASH_PAGES;) {
        if (!maskHasPage(mask, p)) {
            p++;
            continue;
        }
        // With pages 3, 4 and 5 marked, first is 3 and p stops at 6, giving one read of three
        // pages. The bound is tested before the mask, so a run reaching the last page ends there.
        // An empty mask reads nothing and succeeds with 0 bytes.
        uint32_t first = p;
        while (p < FLASH_PAGES && maskHasPage(mask, p))
            p++;
        uint32_t length = (p - first) * FLASH_PAGE_SIZE;
        if (flash_verifyRange(ctx, link, start + first * FLASH_PAGE_SIZE, nullptr, length,
                              block.eraseContext, block.verifyEraseContext) < 0)
            return -1;
        bytes += length;
    }
    run_printf(ctx, 1, "Verified erase of %s (%u bytes)\n", block.name, bytes);
    return 0;
}
