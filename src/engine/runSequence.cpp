#include "runSequence.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "flashErase.h"
#include "flashProgram.h"
#include "flashVerify.h"
#include "imagePlace.h"
#include "imageRead.h"
#include "runPlan.h"

// An image for an address inside a block (a user region): from a file,
// bytes given as such (file nullptr), or a run of an --image file.
static RunImage userImage(const char *file, uint32_t address, std::vector<uint8_t> bytes)
{
    return {file,        MemBlock{address, 0, "User Block", "usr"}, "Program User Region",
            flashBlockAt(address), nullptr, std::move(bytes), std::nullopt, 0, true, false, {}};
}

static int loadOne(RunContext *ctx, RunImage *image)
{
    if (image->block == nullptr) {
        errno = EFAULT; // a user region outside the three flash blocks
        run_hint(ctx,
                 "0x%08X lies in no flash block: WF, AF0 and AF1 start at 0x03000000, 0x06000000 "
                 "and 0x08000000 and hold 0x20800 bytes each",
                 image->destination.start);
        return run_fail(ctx, image->context, EFAULT);
    }
    const MemBlock &block = memBlocks[image->block->memBlock];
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
        if (!readable)
            run_preface(ctx, "ERROR reading %s: ", image->file);
        else if (errno == EFBIG)
            run_hint(ctx, "%s holds more than the %llu bytes from 0x%08X to the end of %s",
                     image->file, static_cast<unsigned long long>(room), image->destination.start,
                     image->block->name);
        else if (errno == ENODATA)
            run_hint(ctx, "%s is empty: there is nothing to program", image->file);
        return run_fail(ctx, image->context, EIO);
    }
    // A file that can only be an addressed one would be programmed as its
    // text: it belongs to --image.
    const ImageFileFormat format = imageRead_addressedFormat(image->bytes.data(), image->bytes.size());
    if (format != ImageFileFormat::Binary) {
        errno = EINVAL;
        const ImageFault fault{"", std::string("an ") + imageRuns_formatName(format) +
                                       " file carries its own addresses: give it with --image"};
        return run_fail(ctx, imageRuns_faultContext(image->file, fault).c_str(), EINVAL);
    }
    return 0;
}

// A refused --image file: the line names the file, where in it and why,
// then the system's text for the error number.
static int imageFault(RunContext *ctx, const char *file, const ImageFault &fault, int fallback)
{
    return run_fail(ctx, imageRuns_faultContext(file, fault).c_str(), fallback);
}

static std::string rangeOf(uint32_t address, size_t length)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X-0x%08X", address,
                  static_cast<unsigned>(address + length - 1));
    return text;
}

// Runs of different files that overlap: the same bytes twice are one run;
// different bytes are refused. The runs come sorted by address.
static int joinOverlaps(RunContext *ctx, std::vector<RunImage> *runs)
{
    std::vector<RunImage> joined;
    for (RunImage &run : *runs) {
        if (!joined.empty()) {
            const RunImage &prev = joined.back();
            const uint64_t prevEnd = uint64_t{prev.destination.start} + prev.bytes.size();
            const uint32_t start = run.destination.start;
            if (prevEnd > start) {
                const size_t overlap = static_cast<size_t>(
                    std::min<uint64_t>(prevEnd - start, run.bytes.size()));
                if (!std::equal(run.bytes.begin(), run.bytes.begin() + static_cast<long>(overlap),
                                prev.bytes.begin() + static_cast<long>(start - prev.destination.start))) {
                    errno = EINVAL;
                    return imageFault(ctx, run.file,
                                      {rangeOf(start, overlap),
                                       std::string("overlaps ") + prev.file + " with other bytes"},
                                      EINVAL);
                }
                if (overlap == run.bytes.size())
                    continue;
                run.bytes.erase(run.bytes.begin(), run.bytes.begin() + static_cast<long>(overlap));
                run.destination.start = static_cast<uint32_t>(prevEnd);
            }
        }
        joined.push_back(std::move(run));
    }
    *runs = std::move(joined);
    return 0;
}

// --erase-touched: the pages a run touches join its block's erase. A run
// that reaches the block's last 2048 bytes, which no page covers, can only
// be erased by a mass erase of the block.
static int markTouchedPages(RunContext *ctx, const RunPlan &plan, const RunImage &run,
                            RunJob *job)
{
    const FlashBlock &block = *run.block;
    const size_t index = static_cast<size_t>(&block - flashBlocks);
    const uint32_t offset = run.destination.start - memBlocks[block.memBlock].start;
    const uint64_t last = uint64_t{offset} + run.bytes.size() - 1;
    const bool massErased = std::memcmp(plan.erase[index], fullMask, 8) == 0;
    if (last >= uint64_t{FLASH_PAGES} * FLASH_PAGE_SIZE && !massErased) {
        errno = EINVAL;
        return imageFault(ctx, run.file,
                          {rangeOf(run.destination.start, run.bytes.size()),
                           std::string("the last 2048 bytes of ") + block.name +
                               " have no erase page: mass-erase the block with -e" + block.letter},
                          EINVAL);
    }
    uint8_t *extra = job->erase[index];
    for (uint64_t p = offset / FLASH_PAGE_SIZE; p < FLASH_PAGES && p <= last / FLASH_PAGE_SIZE; p++)
        extra[p / 8] = static_cast<uint8_t>(extra[p / 8] | (0x80u >> (p % 8)));
    return 0;
}

// Runs of the --image files that lie close together in one block become
// one download: the gap is filled with 0xFF where that cannot change
// flash (every gap byte on a page this run erases, and no other image of
// the run there) and where its line time costs less than another download
// would (its copy exchange and the frames around it; runs of one block
// share one pause, stageRuns; with pauseEveryImage each costs the pause
// too).
static void mergeRuns(const RunContext *ctx, const RunPlan &plan, const RunJob &job,
                      std::vector<RunImage> *runs)
{
    const FlashLinkCost cost =
        flash_linkCost(plan.link, plan.pauseEveryImage ? ctx->timeouts.imagePauseMs : 0);
    std::vector<RunImage> merged;
    for (RunImage &run : *runs) {
        if (!merged.empty()) {
            RunImage &prev = merged.back();
            const uint64_t gapStart = uint64_t{prev.destination.start} + prev.bytes.size();
            const uint64_t gapEnd = run.destination.start;
            bool fill = prev.block == run.block && prev.file == run.file &&
                        static_cast<double>(gapEnd - gapStart) * cost.byteSeconds <= cost.splitSeconds;
            for (uint64_t a = gapStart; fill && a < gapEnd; a = (a / FLASH_PAGE_SIZE + 1) * FLASH_PAGE_SIZE)
                fill = flash_erasedAt(job.erase, static_cast<uint32_t>(a));
            for (const RunImage &o : job.images)
                if (fill && uint64_t{o.destination.start} < gapEnd &&
                    uint64_t{o.destination.start} + o.bytes.size() > gapStart)
                    fill = false;
            if (fill) {
                prev.bytes.resize(static_cast<size_t>(gapEnd - prev.destination.start), 0xFF);
                prev.bytes.insert(prev.bytes.end(), run.bytes.begin(), run.bytes.end());
                continue;
            }
        }
        merged.push_back(std::move(run));
    }
    *runs = std::move(merged);
}

// The --image files: each read and placed, their runs in ascending address
// order after the other images.
static int loadAddressed(RunContext *ctx, const RunPlan &plan, RunJob *job, size_t *first)
{
    *first = job->images.size();
    std::vector<RunImage> runs;
    for (const RunPlanImage &image : plan.images) {
        if (image.kind != RunPlanImage::File)
            continue;
        const char *file = image.path.c_str();
        std::vector<ImageRun> found;
        ImageFault fault;
        errno = 0;
        if (imageRead_file(file, &found, nullptr, &fault) < 0 ||
            imagePlace_check(found, &fault) < 0)
            return imageFault(ctx, file, fault, EINVAL);
        for (ImageRun &r : found)
            runs.push_back(userImage(file, r.address, std::move(r.bytes)));
    }
    std::stable_sort(runs.begin(), runs.end(), [](const RunImage &a, const RunImage &b) {
        return a.destination.start < b.destination.start;
    });
    if (joinOverlaps(ctx, &runs) < 0)
        return -1;
    for (const RunImage &run : runs)
        if (plan.eraseTouched && markTouchedPages(ctx, plan, run, job) < 0)
            return -1;
    mergeRuns(ctx, plan, *job, &runs);
    for (RunImage &run : runs) {
        if (ctx->sink != nullptr)
            ctx->sink->imageBytes(run.file, run.destination.start, run.bytes.data(),
                                  run.bytes.size());
        job->images.push_back(std::move(run));
    }
    return 0;
}

// --skip-blank: the downloads of every image leave out its 0xFF bytes on
// pages that the job erases, where the line time saved outweighs a split.
// The segments of one image need no pause between them, so a split costs
// only its frames.
static void planBlankSegments(const RunLink &link, RunJob *job)
{
    const FlashLinkCost cost = flash_linkCost(link, 0);
    for (RunImage &image : job->images)
        image.segments = flash_blankSegments(job->erase, cost, image.destination.start,
                                             image.bytes.data(), image.bytes.size());
}

// The pause after an image guards the staging area: the module moves the
// bytes out of shared RAM after it has acknowledged the copy, so the next
// download to the same RAM must wait for it. The runs of the --image files
// that go to one flash block, whichever file each comes from, are
// therefore staged one after another at their own offsets in shared RAM
// (each with its own copy, which tells the module that more follow) and
// only the block's last such copy is followed by the pause: programming
// time follows the bytes, not the number of runs, nor how often two
// files' runs take turns. The runs never overlap (joinOverlaps), so no
// download touches shared RAM that an earlier copy still reads. Runs that
// do not fit in the staging area after the ones before them start again at
// its start, after a pause. (Disjoint runs of one block always fit: a
// block is smaller than shared RAM.) This rests on the module taking a
// download into one part of shared RAM while it still moves an earlier
// copy out of another; pauseEveryImage goes back to a pause after every
// image, each staged at the start.
static void stageRuns(std::vector<RunImage> *images, size_t first)
{
    const uint64_t room = memBlocks[MEMBLOCK_SHARED_RAM].size;
    uint64_t used = 0;
    size_t groupStart = first;
    auto closeGroup = [&](size_t end) {
        // The pause goes after the group's last image that stages anything.
        size_t last = end;
        for (size_t i = groupStart; i < end; i++) {
            const RunImage &run = (*images)[i];
            if (!run.segments || !run.segments->empty())
                last = i;
        }
        for (size_t i = groupStart; i < end; i++)
            (*images)[i].pause = i == last;
    };
    for (size_t i = first; i < images->size(); i++) {
        RunImage &run = (*images)[i];
        const bool joins = i > groupStart && (*images)[i - 1].block == run.block &&
                           used + run.bytes.size() <= room;
        if (!joins) {
            if (i > groupStart)
                closeGroup(i);
            groupStart = i;
            used = 0;
        }
        run.staging = static_cast<uint32_t>(used);
        used += run.bytes.size();
    }
    if (groupStart < images->size())
        closeGroup(images->size());
}

// Images of the run that would leave flash holding neither's bytes are
// refused before the link opens, naming both and the first address.
static int refuseConflicts(RunContext *ctx, const std::vector<RunImage> &images)
{
    std::vector<std::string> names;
    std::vector<ImageSpan> spans;
    for (const RunImage &image : images) {
        char data[32];
        std::snprintf(data, sizeof data, "--data 0x%08X", image.destination.start);
        names.push_back(image.file != nullptr ? image.file : data);
    }
    for (size_t i = 0; i < images.size(); i++)
        spans.push_back({names[i].c_str(), images[i].destination.start, images[i].bytes.data(),
                         images[i].bytes.size()});
    ImageConflict c;
    if (imagePlace_conflict(spans, &c) == 0)
        return 0;
    const uint8_t earlier = spans[c.earlier].bytes[c.address - spans[c.earlier].address];
    const uint8_t later = spans[c.later].bytes[c.address - spans[c.later].address];
    run_hint(ctx, "%s would program 0x%02X over the 0x%02X of %s: flash would hold 0x%02X",
             names[c.later].c_str(), later, earlier, names[c.earlier].c_str(), earlier & later);
    char context[64];
    std::snprintf(context, sizeof context, " differ at 0x%08X", c.address);
    errno = EINVAL;
    return run_fail(ctx, ("Images " + names[c.earlier] + " and " + names[c.later] + context).c_str(),
                    EINVAL);
}

int runSequence_loadImages(RunContext *ctx, const RunPlan &plan, RunJob *job)
{
    std::memcpy(job->erase, plan.erase, sizeof job->erase);
    std::vector<RunImage> &images = job->images;
    images.clear();
    // The raw images and the bytes in the order the plan gives them (the
    // command line: AF1, AF0, WF, the user regions in walk order, then the
    // --data bytes in command-line order, so that a per-unit value such as
    // a MAC address goes in last, next to the defaults the files hold).
    // Flash only clears bits, so bytes given as such must not overlap an
    // image of the same run.
    for (const RunPlanImage &p : plan.images) {
        switch (p.kind) {
        case RunPlanImage::Block:
            images.push_back({p.path.c_str(), memBlocks[p.block->memBlock],
                              p.block->programContext, p.block, p.block->headline, {},
                              std::nullopt, 0, true, false, {}});
            break;
        case RunPlanImage::At:
            images.push_back(userImage(p.path.c_str(), p.address, {}));
            break;
        case RunPlanImage::Data:
            images.push_back(userImage(nullptr, p.address, p.bytes));
            images.back().secret = p.secret;
            images.back().attributes = p.attributes;
            break;
        case RunPlanImage::File:
            break; // after all others (loadAddressed)
        }
    }
    for (RunImage &image : images) {
        if (loadOne(ctx, &image) < 0)
            return -1;
        if (ctx->sink != nullptr) {
            ctx->sink->imageBytes(image.file, image.destination.start, image.bytes.data(),
                                  image.bytes.size());
            if (image.secret || !image.attributes.empty())
                ctx->sink->imageMarks(image.secret, image.attributes);
        }
    }
    size_t first = 0;
    if (loadAddressed(ctx, plan, job, &first) < 0 || refuseConflicts(ctx, images) < 0)
        return -1;
    if (plan.skipBlank)
        planBlankSegments(plan.link, job);
    if (!plan.pauseEveryImage)
        stageRuns(&job->images, first);
    return 0;
}

const char *runSequence_imageName(const RunImage &image)
{
    return image.file != nullptr ? image.file : "data";
}

int runSequence_programImage(RunContext *ctx, KHI_Handle *link, const RunImage &image,
                             uint32_t chunk, bool verify, int seq, int toCome, uint64_t *skipped)
{
    if (image.headline != nullptr)
        run_printf(ctx, 0, "Programming %s with file %s\n", image.headline, image.file);
    else
        run_printf(ctx, 0, "Programming %s to address %d\n", runSequence_imageName(image),
                   static_cast<int32_t>(image.destination.start));
    const char *label = image.headline != nullptr ? image.block->name : runSequence_imageName(image);
    if (ctx->sink != nullptr) {
        ctx->sink->step(image.context);
        ctx->sink->image(label, image.destination.start, image.bytes.size());
    }
    errno = 0;
    uint64_t sent = 0;
    FlashStaging staging;
    if (image.segments)
        staging.segments = *image.segments;
    else
        staging.segments.push_back({0, static_cast<uint32_t>(image.bytes.size())});
    staging.offset = image.staging;
    staging.pause = image.pause;
    int next = flash_programStaged(ctx, link, &image.destination, image.bytes.data(),
                                   static_cast<uint32_t>(image.bytes.size()), staging, chunk, seq,
                                   toCome, &sent);
    if (next >= 0 && image.segments) {
        const uint64_t left = image.bytes.size() - sent;
        if (ctx->sink != nullptr)
            ctx->sink->skipped(left);
        if (skipped != nullptr)
            *skipped += left;
    }
    if (next < 0) {
        if (errno == EINTR)
            run_hint(ctx, "The run was stopped while programming %s: its flash may now hold part of "
                          "the image; program it again",
                     label);
        return run_fail(ctx, image.context, EPROTO);
    }
    if (verify) {
        const char *context = image.block != nullptr && image.headline != nullptr
                                  ? image.block->verifyContext
                                  : "Verify User Region";
        if (ctx->sink != nullptr)
            ctx->sink->step(context);
        if (flash_verifyRange(ctx, link, image.destination.start, image.bytes.data(),
                              static_cast<uint32_t>(image.bytes.size()), label, context,
                              image.secret) < 0)
            return -1;
        run_printf(ctx, 1, "Verified %s (%u bytes)\n", label,
                   static_cast<unsigned>(image.bytes.size()));
    }
    return next;
}

int runSequence_run(RunContext *ctx, KHI_Handle *link, const RunPlan &plan, const RunJob &job,
                    int *seq, uint64_t *skipped)
{
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;) {
        const FlashBlock &b = flashBlocks[i];
        const uint8_t *mask = job.erase[i];
        if (std::memcmp(mask, emptyMask, 8) == 0)
            continue;
        if (ctx->sink != nullptr)
            ctx->sink->step(b.eraseContext);
        errno = 0;
        if (flash_eraseBlock(ctx, link, b.eraseType, mask) == 0) {
            if (errno == EINTR)
                run_hint(ctx, "The run was stopped while erasing %s: the block may be partly erased",
                         b.name);
            return run_fail(ctx, b.eraseContext, EPROTO);
        }
        if (plan.verify == RunVerify::All) {
            if (ctx->sink != nullptr)
                ctx->sink->step(b.verifyEraseContext);
            if (flash_verifyErase(ctx, link, b, mask) < 0)
                return -1;
        }
    }

    const bool verify = plan.verify != RunVerify::None;
    int toCome = static_cast<int>(job.images.size());
    for (const RunImage &image : job.images) {
        const int next =
            runSequence_programImage(ctx, link, image, plan.chunk, verify, *seq, --toCome, skipped);
        if (next < 0)
            return -1;
        *seq = next;
    }
    return 0;
}
