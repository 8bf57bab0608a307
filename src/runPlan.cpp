/*
 * Takes a run plan through its checks, its link and its steps, and turns what happened into one
 * result. The check comes first and fills the job with the loaded images, so a refused plan ends
 * before a connection is opened or a byte sent. Functions signal failure by a negative return,
 * while the details gather in the context's failure record, from which the result is built at the
 * end. One entry opens and closes its own connection, the other works on a link that the caller
 * holds.
 */
#include "runPlan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KHI_UART.h"
#include "connection.h"
#include "runSequence.h"

// Page 0 is the top bit of byte 0, so the bit order is mirrored within each byte: page 10 becomes
// 0x80 >> 2 = 0x20 in mask[1].
void runPlan_maskOfPages(uint64_t pages, uint8_t mask[8])
{
    std::memset(mask, 0, 8);
    for (uint32_t p = 0; p < FLASH_PAGES; p++)
        if ((pages >> p) & 1u)
            mask[p / 8] = static_cast<uint8_t>(mask[p / 8] | (0x80u >> (p % 8)));
}

uint64_t runPlan_pagesOfMask(const uint8_t mask[8])
{
    uint64_t pages = 0;
    // The inverse of runPlan_maskOfPages. The one that is shifted must be 64 bits wide, as an int
    // would overflow for pages past 30.
    for (uint32_t p = 0; p < FLASH_PAGES; p++)
        if (maskHasPage(mask, p))
            pages |= uint64_t{1} << p;
    return pages;
}

// A refusal of the plan itself (its link, its chunk size, an image without
// a block): the step "Check".
static int refuse(RunContext *ctx, int err)
{
    errno = err;
    return run_fail(ctx, "Check", err);
}

// A name that a C call would cut at a NUL byte: a different name.
static bool holdsNul(const std::string &text)
{
    return text.find('\0') != std::string::npos;
}

static int checkLink(RunContext *ctx, const RunLink &link)
{
    if (link.client.empty() || holdsNul(link.client))
        return refuse(ctx, EINVAL);
    if (link.kind == RunLink::Server) {
        if (link.host.empty() || holdsNul(link.host) || link.port == 0)
            return refuse(ctx, EINVAL);
        return 0;
    }
    if (link.device.empty() || holdsNul(link.device) || link.baud == 0)
        return refuse(ctx, EINVAL);
    // The terminator needs a place too: with the 256-byte field, 255 characters is the longest
    // name that passes.
    if (link.device.size() >= sizeof AppParams::serialDevice)
        return refuse(ctx, ENAMETOOLONG);
    return 0;
}

int runPlan_check(RunContext *ctx, const RunPlan &plan, RunJob *job)
{
    *job = RunJob{};
    int r = checkLink(ctx, plan.link);
    // Every chunk travels in one download frame: 0 would never advance.
    if (r == 0 && (plan.chunk == 0 || plan.chunk > KHI_DL_MAX_CHUNK))
        r = refuse(ctx, EINVAL);
    // The first refusal stands: once r is negative no further image is looked at and nothing is
    // loaded.
    for (const RunPlanImage &image : plan.images) {
        if (r < 0)
            break;
        if (image.kind == RunPlanImage::Block && image.block == nullptr)
            r = refuse(ctx, EINVAL);
        else if (image.kind != RunPlanImage::Data && (image.path.empty() || holdsNul(image.path)))
            r = refuse(ctx, EINVAL);
    }
    if (r == 0)
        r = runSequence_loadImages(ctx, plan, job);
    // Covers load failures as well as refusals, so a missing file also counts as a refused plan.
    if (r < 0)
        ctx->failure.outcome = RunOutcome::PlanRefused;
    return r;
}

int runPlan_execute(RunContext *ctx, KHI_Handle *link, const RunPlan &plan, const RunJob &job,
                    int *seq)
{
    return runSequence_run(ctx, link, plan, job, seq);
}

// Errors that say that the link itself went away under a step.
static bool linkLost(int err)
{
    return err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ENOTCONN ||
           err == ESHUTDOWN;
}

RunResult runPlan_result(const RunContext *ctx)
{
    RunResult result;
    if (!ctx->failure.failed())
        return result;
    result.failure = ctx->failure;
    result.outcome = ctx->failure.outcome;
    // A requested stop outranks the error it may have caused: ECONNRESET gives Stopped when the
    // flag is set, LinkFailed when it is not. A refused plan is never turned into LinkFailed.
    if (ctx->stop.load(std::memory_order_relaxed) != 0)
        result.outcome = RunOutcome::Stopped;
    else if (result.outcome == RunOutcome::Failed && linkLost(ctx->failure.error))
        result.outcome = RunOutcome::LinkFailed;
    return result;
}

RunResult runPlan_run(RunContext *ctx, const RunPlan &plan)
{
    ctx->verbosity = plan.verbosity;
    RunJob job;
    if (runPlan_check(ctx, plan, &job) < 0) {
        if (ctx->sink != nullptr)
            ctx->sink->failed(ctx->failure);
        return runPlan_result(ctx);
    }
    Connection connection;
    int seq = 0;
    // The chain stops at the first failure, so close runs only after every step succeeded; release
    // handles the other exits, a failed close included.
    if (connection.open(ctx, plan.link) < 0 ||
        runPlan_execute(ctx, connection.link(), plan, job, &seq) < 0 ||
        connection.close(ctx) < 0) {
        // The line first, then what must be undone (the registration, the
        // port), as the failure exit has always done it.
        if (ctx->sink != nullptr)
            ctx->sink->failed(ctx->failure);
        connection.release();
    }
    return runPlan_result(ctx);
}

RunResult runPlan_runOn(RunContext *ctx, const RunPlan &plan, KHI_Handle *link, int *seq)
{
    ctx->verbosity = plan.verbosity;
    RunJob job;
    // The return value can be dropped because the failure is read from the context below. The link
    // stays open either way, and seq goes back to the caller through its pointer.
    if (runPlan_check(ctx, plan, &job) == 0)
        runPlan_execute(ctx, link, plan, job, seq);
    if (ctx->failure.failed() && ctx->sink != nullptr)
        ctx->sink->failed(ctx->failure);
    return runPlan_result(ctx);
}
