#include "runPlan.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KHI_UART.h"
#include "connection.h"
#include "runRead.h"
#include "runSequence.h"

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
    if (link.device.size() > KV_DEVICE_MAX)
        return refuse(ctx, ENAMETOOLONG);
    return 0;
}

int runPlan_check(RunContext *ctx, const RunPlan &plan, RunJob *job)
{
    *job = RunJob{};
    int r = checkLink(ctx, plan.link);
    // Every chunk travels in one download frame: 0 would never advance.
    if (r == 0 && (plan.chunk < KV_CHUNK_MIN || plan.chunk > KV_CHUNK_MAX))
        r = refuse(ctx, EINVAL);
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
    if (r == 0)
        r = runRead_check(ctx, plan, job);
    if (r < 0)
        ctx->failure.outcome = RunOutcome::PlanRefused;
    return r;
}

int runPlan_execute(RunContext *ctx, KHI_Handle *link, const RunPlan &plan, const RunJob &job,
                    int *seq, uint64_t *skipped)
{
    if (runSequence_run(ctx, link, plan, job, seq, skipped) < 0)
        return -1;
    return runRead_run(ctx, link, job);
}

// Errors that say that the link itself went away under a step.
static bool linkLost(int err)
{
    return err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ENOTCONN;
}

RunResult runPlan_result(const RunContext *ctx)
{
    RunResult result;
    if (!ctx->failure.failed())
        return result;
    result.failure = ctx->failure;
    result.outcome = ctx->failure.outcome;
    if (ctx->stop.load(std::memory_order_relaxed) != 0)
        result.outcome = RunOutcome::Stopped;
    else if (result.outcome == RunOutcome::Failed && linkLost(ctx->failure.error))
        result.outcome = RunOutcome::LinkFailed;
    return result;
}

int runPlan_exitStatus(const RunContext *ctx, const RunResult &result)
{
    if (result.failure.failed())
        return run_failureStatus(ctx);
    return result.ok() ? 0 : 1;
}

// A run that did all it was asked and found flash other than a file it
// compared with: no failure (each difference's line was reported), the
// outcome FlashDiffers.
static RunResult differed(RunResult result, int executed)
{
    if (result.ok() && executed == 1)
        result.outcome = RunOutcome::FlashDiffers;
    return result;
}

void runPlan_wipe(std::vector<uint8_t> *bytes)
{
    volatile uint8_t *p = bytes->data();
    for (size_t i = 0; i < bytes->size(); i++)
        p[i] = 0;
}

RunJob::~RunJob()
{
    for (RunImage &image : images)
        if (image.secret)
            runPlan_wipe(&image.bytes);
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
    uint64_t skipped = 0;
    int executed = -1;
    if (connection.open(ctx, plan.link) < 0 ||
        (executed = runPlan_execute(ctx, connection.link(), plan, job, &seq, &skipped)) < 0 ||
        connection.close(ctx) < 0) {
        // The line first, then what must be undone (the registration, the
        // port), as the failure exit has always done it.
        if (ctx->sink != nullptr)
            ctx->sink->failed(ctx->failure);
        connection.release();
    }
    RunResult result = differed(runPlan_result(ctx), executed);
    result.skippedBytes = skipped;
    return result;
}

RunResult runPlan_runOn(RunContext *ctx, const RunPlan &plan, KHI_Handle *link, int *seq)
{
    ctx->verbosity = plan.verbosity;
    RunJob job;
    uint64_t skipped = 0;
    int executed = -1;
    if (runPlan_check(ctx, plan, &job) == 0)
        executed = runPlan_execute(ctx, link, plan, job, seq, &skipped);
    if (ctx->failure.failed() && ctx->sink != nullptr)
        ctx->sink->failed(ctx->failure);
    RunResult result = differed(runPlan_result(ctx), executed);
    result.skippedBytes = skipped;
    return result;
}

// ---------------------------------------------------------------------------
// What a run would do

namespace {

// Bytes on the serial line for one exchange: the request (preamble, sync,
// header, checksum, payload) and the reply (sync, header, checksum,
// payload).
uint64_t exchangeBytes(const RunLink &link, uint64_t requestPayload, uint64_t replyPayload)
{
    const uint64_t preamble = link.preamble ? KHIU_preambleLength(link.baud) : 0;
    return preamble + 8 + requestPayload + 8 + replyPayload;
}

// A memory write or read: address, width and value each way, about.
constexpr uint64_t REGISTER_PAYLOAD = 12;
// A download's fields before its chunk; the acknowledgement.
constexpr uint64_t DOWNLOAD_FIELDS = 12;
constexpr uint64_t ACK_PAYLOAD = 3;
constexpr uint64_t COPY_PAYLOAD = 22;

std::string pagesText(const uint8_t mask[8])
{
    std::string text;
    unsigned count = 0;
    for (uint32_t p = 0; p < FLASH_PAGES;) {
        if (!maskHasPage(mask, p)) {
            p++;
            continue;
        }
        uint32_t last = p;
        while (last + 1 < FLASH_PAGES && maskHasPage(mask, last + 1))
            last++;
        // Appended piece by piece: GCC 12 at -O3 takes "x" + a temporary
        // string for an overlapping copy (-Wrestrict).
        if (!text.empty())
            text += ',';
        text += std::to_string(p);
        if (last > p) {
            text += '-';
            text += std::to_string(last);
        }
        count += last - p + 1;
        p = last + 1;
    }
    return "pages " + text + " (" + std::to_string(count) + (count == 1 ? " page)" : " pages)");
}

} // namespace

std::string runPlan_describe(const RunPlan &plan, const RunJob &job)
{
    std::string out = "Dry run: nothing is opened or sent.\n";
    char line[256];
    const RunLink &link = plan.link;
    if (link.kind == RunLink::Server)
        std::snprintf(line, sizeof line, "Link: debug server %s port %u, registered as %s\n",
                      link.host.c_str(), static_cast<unsigned>(link.port), link.client.c_str());
    else
        std::snprintf(line, sizeof line, "Link: serial line %s at %u baud, wake-up preamble %s\n",
                      link.named.empty() ? link.device.c_str() : link.named.c_str(),
                      static_cast<unsigned>(link.baud), link.preamble ? "on" : "off");
    out += line;

    uint64_t lineBytes = 0;
    uint64_t readBack = 0;
    bool anyErase = false;
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;) {
        const uint8_t *mask = job.erase[i];
        if (std::memcmp(mask, emptyMask, 8) == 0)
            continue;
        anyErase = true;
        const bool mass = std::memcmp(mask, fullMask, 8) == 0;
        out += std::string("Erase ") + flashBlocks[i].name + ": " +
               (mass ? "mass erase" : pagesText(mask)) + "\n";
        const uint64_t pages = mass ? 0 : static_cast<uint64_t>(std::popcount(runPlan_pagesOfMask(mask)));
        // The unlock, the command(s) with at least one status read each,
        // the lock.
        lineBytes += (2 + (mass ? 1 : 2 * pages)) * exchangeBytes(link, REGISTER_PAYLOAD, REGISTER_PAYLOAD);
        if (plan.verify == RunVerify::All)
            readBack += mass ? uint64_t{FLASH_PAGES} * FLASH_PAGE_SIZE : pages * FLASH_PAGE_SIZE;
    }
    if (!anyErase)
        out += "Erase: nothing\n";

    uint64_t total = 0;
    uint64_t downloads = 0;
    uint64_t pauses = 0;
    size_t n = 0;
    for (const RunImage &image : job.images) {
        n++;
        const uint64_t size = image.bytes.size();
        if (image.headline != nullptr)
            std::snprintf(line, sizeof line, "Program %zu: %s with file %s, %llu bytes at 0x%08X\n", n,
                          image.headline, image.file, static_cast<unsigned long long>(size),
                          image.destination.start);
        else
            std::snprintf(line, sizeof line, "Program %zu: %s, %llu bytes at 0x%08X\n", n,
                          runSequence_imageName(image), static_cast<unsigned long long>(size),
                          image.destination.start);
        out += line;
        total += size;
        // Its downloads: the whole image, or the segments that --skip-blank
        // leaves; each with its copy.
        std::vector<FlashSegment> parts = {{0, static_cast<uint32_t>(size)}};
        if (image.segments)
            parts = *image.segments;
        for (const FlashSegment &part : parts) {
            const uint64_t chunks = (part.size + plan.chunk - 1) / plan.chunk;
            downloads += chunks;
            lineBytes += chunks * exchangeBytes(link, DOWNLOAD_FIELDS, ACK_PAYLOAD) + part.size +
                         exchangeBytes(link, COPY_PAYLOAD, ACK_PAYLOAD);
        }
        if (n < job.images.size() && image.pause && !parts.empty())
            pauses++;
        if (plan.verify != RunVerify::None)
            readBack += size;
    }
    if (job.images.empty())
        out += "Program: nothing\n";
    // A dump reply carries at most KHI_DUMP_MAX_WORDS words.
    const uint64_t dumpBytes = uint64_t{KHI_DUMP_MAX_WORDS} * 4;
    lineBytes += (readBack + dumpBytes - 1) / dumpBytes * exchangeBytes(link, REGISTER_PAYLOAD, 6) +
                 readBack;
    std::snprintf(line, sizeof line, "Read back: %s\n",
                  plan.verify == RunVerify::All       ? "every erased page and every image"
                  : plan.verify == RunVerify::Written ? "the bytes written"
                                                      : "nothing");
    out += line;
    std::snprintf(line, sizeof line, "In all: %zu image%s, %llu bytes in %llu downloads of up to %u bytes\n",
                  job.images.size(), job.images.size() == 1 ? "" : "s",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(downloads),
                  static_cast<unsigned>(plan.chunk));
    out += line;
    if (link.kind == RunLink::Serial) {
        // Ten bits a byte on the line (start, 8 data, stop).
        const double seconds = static_cast<double>(lineBytes) * 10.0 / link.baud;
        std::snprintf(line, sizeof line, "Line time: about %.1f s at %u baud", seconds,
                      static_cast<unsigned>(link.baud));
    } else {
        std::snprintf(line, sizeof line, "Line time: unknown (TCP)");
    }
    out += line;
    if (pauses > 0)
        out += ", and " + std::to_string(pauses) + " s of pauses between images";
    out += "\n";
    return out;
}
