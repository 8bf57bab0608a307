/*
 * Builds the ordered list of images for a run, loads them all into memory, then erases and
 * programs the flash over an open link. Loading is a separate call that must come first, since the
 * run uses only the bytes already held in the list. Erases go before all programming, and a
 * sequence number is threaded from one image to the next. The first failure ends the run with a
 * negative return, and with the verify option each erase and each image is checked right after it
 * is done.
 */
#include "runSequence.h"

#include <cerrno>
#include <cstring>

#include "flashErase.h"
#include "flashProgram.h"
#include "flashVerify.h"

// Fills or checks the bytes of one image and refuses what does not fit between its start address
// and the end of its flash block.
static int loadOne(RunContext *ctx, RunImage *image)
{
    if (image->block == nullptr) {
        errno = EFAULT; // a user region outside the three flash blocks
        return run_fail(ctx, image->context, EFAULT);
    }
    const MemBlock &block = memBlocks[image->block->memBlock];
    // Computed in 64 bits so that the block's end cannot wrap. A block at 0x1000 of size 0x800
    // with an image at 0x1600 leaves 0x1800 - 0x1600 = 0x200 bytes; an image of exactly that size
    // still fits.
    const uint64_t room =
        static_cast<uint64_t>(block.start) + block.size - image->destination.start;
    if (image->file == nullptr) {
        // Bytes from the command line (--data): the checks of a file that
        // has been read, with the same error numbers.
        errno = image->bytes.empty() ? ENODATA : image->bytes.size() > room ? EFBIG : 0;
        return errno != 0 ? run_fail(ctx, image->context, EIO) : 0;
    }
    bool readable = false;
    if (loadImage(image->file, room, &image->bytes, &readable) < 0) {
        // The file is named only when it could not be read; a file that was read but refused gets
        // the failure line alone.
        if (!readable)
            run_preface(ctx, "ERROR reading %s: ", image->file);
        return run_fail(ctx, image->context, EIO);
    }
    return 0;
}

int runSequence_loadImages(RunContext *ctx, std::vector<RunImage> *images)
{
    const AppParams *params = ctx->params;
    images->clear();
    // Counts down from the last block to the first; the test comes before the decrement takes
    // effect, so the unsigned index ends cleanly at 0. The list order is the programming order.
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;) {
        const FlashBlock &b = flashBlocks[i];
        if (const char *file = imageFileOf(params, b))
            images->push_back({file, memBlocks[b.memBlock], b.programContext, &b, b.headline, {}});
    }
    // The list is circular, so the walk ends on reaching the sentinel again; an empty list has the
    // sentinel as its own next and adds nothing. The null headline marks a user region in the
    // later steps.
    for (const RegionNode *n = params->regions.next; n != &params->regions; n = n->next)
        images->push_back({n->file, n->block, "Program User Region", flashBlockAt(n->block.start),
                           nullptr, {}});
    // --data after the -a regions, in command-line order: the images of a
    // command line without --data keep their order and sequence numbers,
    // and a per-unit value (a serial number, a MAC address) goes in last,
    // next to the defaults that the files hold. Flash only clears bits, so
    // bytes given here must not overlap an image of the same run.
    for (const RunData &data : ctx->options.data) {
        const MemBlock destination{data.address, 0, "User Block", "usr"};
        images->push_back({nullptr, destination, "Program User Region",
                           flashBlockAt(data.address), nullptr, data.bytes});
    }
    // Loading waits until the list is complete. The sink hears of each image as soon as it is
    // loaded, so it may have seen some before a later one fails.
    for (RunImage &image : *images) {
        if (loadOne(ctx, &image) < 0)
            return -1;
        if (ctx->sink != nullptr)
            ctx->sink->imageBytes(image.file, image.destination.start, image.bytes.data(),
                                  image.bytes.size());
    }
    return 0;
}

const char *runSequence_imageName(const RunImage &image)
{
    return image.file != nullptr ? image.file : "data";
}

// Programs one image starting at sequence number seq and returns the number for the next image, or
// a negative value on failure. toCome is how many images follow this one.
int runSequence_programImage(RunContext *ctx, KHI_Handle *link, const RunImage &image, int seq,
                             int toCome)
{
    if (image.headline != nullptr)
        run_printf(ctx, 0, "Programming %s with file %s\n", image.headline, image.file);
    else
        run_printf(ctx, 0, "Programming %s to address %d\n", runSequence_imageName(image),
                   static_cast<int32_t>(image.destination.start));
    // An image with a headline comes from the block table, so its block pointer is set and can be
    // used without a test.
    const char *label = image.headline != nullptr ? image.block->name : runSequence_imageName(image);
    if (ctx->sink != nullptr) {
        ctx->sink->step(image.context);
        ctx->sink->image(label, image.destination.start, image.bytes.size());
    }
    // Cleared so that an error number left by earlier work is not taken for the cause of a failure
    // here.
    errno = 0;
    int next = flash_programBytes(ctx, link, &image.destination, image.bytes.data(),
                                  static_cast<uint32_t>(image.bytes.size()),
                                  ctx->params->chunkSize, seq, toCome);
    if (next < 0)
        return run_fail(ctx, image.context, EPROTO);
    // The read-back does not alter the sequence count: the value returned is still the one that
    // programming gave.
    if (ctx->options.verify) {
        const char *context = image.block != nullptr && image.headline != nullptr
                                  ? image.block->verifyContext
                                  : "Verify User Region";
        if (ctx->sink != nullptr)
            ctx->sink->step(context);
        if (flash_verifyRange(ctx, link, image.destination.start, image.bytes.data(),
                              static_cast<uint32_t>(image.bytes.size()), label, context) < 0)
            return -1;
        run_printf(ctx, 1, "Verified %s (%u bytes)\n", label,
                   static_cast<unsigned>(image.bytes.size()));
    }
    return next;
}

int runSequence_run(RunContext *ctx, KHI_Handle *link, const std::vector<RunImage> &images)
{
    // All erases finish before the first image is written, since a later erase could wipe what was
    // just programmed. Blocks go in the same descending order as their images.
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;) {
        const FlashBlock &b = flashBlocks[i];
        // An all-zero mask means that no page was selected, so the block gets neither an erase nor
        // an erase check.
        if (std::memcmp(eraseMaskOf(ctx->params, b), emptyMask, 8) == 0)
            continue;
        if (ctx->sink != nullptr)
            ctx->sink->step(b.eraseContext);
        errno = 0;
        // Here 0 means failure, unlike the neighbouring calls, which report it with a negative
        // value.
        if (flash_eraseBlock(ctx, link, b.eraseType) == 0)
            return run_fail(ctx, b.eraseContext, EPROTO);
        if (ctx->options.verify) {
            if (ctx->sink != nullptr)
                ctx->sink->step(b.verifyEraseContext);
            if (flash_verifyErase(ctx, link, b) < 0)
                return -1;
        }
    }

    int seq = 0;
    int toCome = static_cast<int>(images.size());
    for (const RunImage &image : images) {
        // toCome is lowered before the call, so three images are sent with 2, 1 and 0; seq carries
        // on from one image to the next.
        seq = runSequence_programImage(ctx, link, image, seq, --toCome);
        if (seq < 0)
            return -1;
    }
    return 0;
}
