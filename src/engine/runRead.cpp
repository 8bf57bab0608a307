#include "runRead.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "flashProgram.h"
#include "flashVerify.h"
#include "imagePlace.h"
#include "imageRead.h"
#include "imageWrite.h"
#include "kvLimits.h"
#include "module_map.h"
#include "outputFile.h"
#include "readback.h"
#include "runStop.h"

namespace {

int failStep(RunContext *ctx, const std::string &context, int fallback)
{
    return run_fail(ctx, context.c_str(), fallback);
}

// A read that names no range or no file: the step "Check".
int refuse(RunContext *ctx)
{
    errno = EINVAL;
    return run_fail(ctx, "Check", EINVAL);
}

bool namesFile(const std::string &path)
{
    return !path.empty() && path.find('\0') == std::string::npos;
}

// A read of one of the library's calls: a buffer or bytes given, a range
// inside one entry of the memory map. Refused under the call's own step
// ("Read Region", "Verify AF1") with EINVAL, as the call always named it.
int callRangeOf(RunContext *ctx, const RunPlanRead &p, RunRead *read)
{
    const bool toBuffer = p.kind == RunPlanRead::ToBuffer;
    std::string step = p.step;
    if (toBuffer) {
        read->name = "Region";
        if (const FlashBlock *b = kv_rangeInsideOneBlock(p.address, p.size))
            if (memBlocks[b->memBlock].start == p.address && memBlocks[b->memBlock].size == p.size)
                read->name = b->name;
        step = "Read " + read->name;
    }
    read->address = p.address;
    read->size = toBuffer ? p.size : static_cast<uint32_t>(p.bytes.size());
    read->step = step;
    read->out = p.out;
    read->bytes = p.bytes;
    if ((toBuffer && p.out == nullptr) || !kv_rangeInsideOneRegion(p.address, read->size)) {
        errno = EINVAL;
        return run_fail(ctx, step.c_str(), EINVAL);
    }
    return 0;
}

// The read as the steps name it, before its file is looked at; -1 (the
// failure set) for a read that names no range or no file. For a
// comparison, size is the most bytes its file may hold.
int rangeOf(RunContext *ctx, const RunPlanRead &p, RunRead *read)
{
    read->kind = p.kind;
    read->path = p.path;
    read->format = p.format;
    if (p.kind == RunPlanRead::PageMap) {
        read->block = p.block;
        read->pagesOut = p.block != nullptr ? p.pagesOut : nullptr;
        return 0;
    }
    if (p.kind == RunPlanRead::ToBuffer || p.kind == RunPlanRead::CompareBytes)
        return callRangeOf(ctx, p, read);
    if (!namesFile(p.path) || p.format < RunPlanRead::Raw || p.format > RunPlanRead::SRecord)
        return refuse(ctx);
    if (p.block != nullptr) {
        const MemBlock &m = memBlocks[p.block->memBlock];
        read->name = p.block->name;
        read->address = m.start;
        read->size = m.size;
        return 0;
    }
    // A dump may not cross entries of the map: a range lies inside one.
    const uint32_t room = kv_roomAt(p.address);
    if (room == 0 || p.size > room || (p.kind == RunPlanRead::ToFile && p.size == 0))
        return refuse(ctx);
    read->name = "Region";
    read->address = p.address;
    read->size = p.size != 0 ? p.size : room;
    return 0;
}

// The option that names a read's file on kv_flashread's command line, for
// the refusal of a name given twice.
std::string optionOf(const RunRead &read)
{
    for (const FlashBlock &b : flashBlocks)
        if (read.name == b.name)
            return std::string("-") + b.letter;
    return "-a";
}

// Two outputs of one run that are one file: the second write would replace
// the first one's bytes, and an output that is the log would be replaced
// under the record appended to it. Regular files and names not there yet
// only: "-", a FIFO or a device take one write after another as a
// redirection would. 0, or -1 with the failure set.
int refuseSharedOutputs(RunContext *ctx, const RunPlan &plan, const std::vector<RunRead> &reads)
{
    struct Named {
        std::string option;
        const char *file;
        OutputFile_Id id;
    };
    std::vector<Named> seen;
    if (plan.log) {
        OutputFile_Id id;
        if (outputFile_id(plan.log->c_str(), &id) == 1)
            seen.push_back({"--log", plan.log->c_str(), id});
    }
    for (const RunRead &read : reads) {
        if (read.kind != RunPlanRead::ToFile)
            continue;
        OutputFile_Id id;
        if (outputFile_id(read.path.c_str(), &id) != 1)
            continue;
        for (const Named &other : seen) {
            if (other.id == id) {
                errno = EINVAL;
                return failStep(ctx, "Write " + read.path + ": the same file as " + other.option +
                                         " " + other.file,
                                EINVAL);
            }
        }
        seen.push_back({optionOf(read), read.path.c_str(), id});
    }
    return 0;
}

// A comparison's file, read whole before the link is brought up.
int loadForCompare(RunContext *ctx, RunRead *read)
{
    bool opened = false;
    errno = 0;
    if (loadImage(read->path.c_str(), read->size, &read->bytes, &opened) < 0) {
        if (!opened)
            run_preface(ctx, "ERROR reading %s: ", read->path.c_str());
        return failStep(ctx, "Compare " + read->name, EIO);
    }
    read->size = static_cast<uint32_t>(read->bytes.size());
    return 0;
}

// An addressed file's runs, each a comparison of its own.
int loadAddressed(RunContext *ctx, const RunPlanRead &p, std::vector<RunRead> *reads)
{
    std::vector<ImageRun> runs;
    ImageFault fault;
    errno = 0;
    if (imageRead_file(p.path.c_str(), &runs, nullptr, &fault) < 0 ||
        imagePlace_check(runs, &fault) < 0)
        return failStep(ctx, imageRuns_faultContext(p.path.c_str(), fault), EINVAL);
    for (ImageRun &r : runs) {
        RunRead read;
        read.kind = RunPlanRead::Compare;
        read.name = "Image";
        read.address = r.address;
        read.size = static_cast<uint32_t>(r.bytes.size());
        read.path = p.path;
        read.bytes = std::move(r.bytes);
        reads->push_back(std::move(read));
    }
    return 0;
}

void beginStep(RunContext *ctx, const std::string &name)
{
    if (ctx->sink != nullptr)
        ctx->sink->step(name.c_str());
}

// The read's progress, handed to the run's sink.
struct ReadProgress {
    RunContext *ctx;
    const char *what;
    readback_Progress hook{report, this};
    ReadProgress(RunContext *c, const std::string &name) : ctx(c), what(name.c_str()) {}
    static void report(void *self, uint32_t done, uint32_t total)
    {
        auto *p = static_cast<ReadProgress *>(self);
        if (p->ctx->sink != nullptr)
            p->ctx->sink->read(p->what, done, total);
    }
};

int readToFile(RunContext *ctx, KHI_Handle *link, const RunRead &read)
{
    beginStep(ctx, "Read " + read.name);
    std::vector<uint8_t> buffer(read.size);
    ReadProgress progress(ctx, read.name);
    errno = 0;
    if (readback_range(link, read.address, read.size, buffer.data(), &progress.hook) < 0)
        return failStep(ctx, "Read " + read.name, EPROTO);
    // Nothing touches the file system until every byte is here: a read
    // that fails leaves no file and no temporary behind.
    errno = 0;
    int written;
    if (read.format == RunPlanRead::Raw) {
        written = outputFile_write(read.path.c_str(), buffer.data(), buffer.size());
    } else {
        // A copy: the record hashes the bytes read, not the text.
        const std::vector<ImageRun> runs = {{read.address, buffer}};
        const std::string text = read.format == RunPlanRead::IntelHex
                                     ? imageWrite_intelHex(runs)
                                     : imageWrite_sRecord(runs);
        written = outputFile_write(read.path.c_str(),
                                   reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
    if (written < 0)
        return failStep(ctx, "Write " + read.path, EIO);
    if (ctx->sink != nullptr)
        ctx->sink->imageBytes(read.path.c_str(), read.address, buffer.data(), buffer.size());
    run_printf(ctx, 1, "Read %s: %u bytes from 0x%08x into %s\n", read.name.c_str(), read.size,
               read.address, read.path.c_str());
    return 0;
}

// 0 equal, 1 different (its line reported), -1 failed.
int compare(RunContext *ctx, KHI_Handle *link, const RunRead &read)
{
    beginStep(ctx, "Compare " + read.name);
    readback_Diff diff{};
    ReadProgress progress(ctx, read.name);
    errno = 0;
    const int r =
        readback_compare(link, read.address, read.bytes.data(), read.size, &diff, &progress.hook);
    if (r < 0)
        return failStep(ctx, "Compare " + read.name, EPROTO);
    char line[128] = "";
    if (r == 1)
        std::snprintf(line, sizeof line, "Compare %s: flash 0x%08x holds 0x%02x, file has 0x%02x",
                      read.name.c_str(), diff.address, diff.flash, diff.expected);
    if (ctx->sink != nullptr) {
        ctx->sink->imageBytes(read.path.c_str(), read.address, read.bytes.data(), read.size);
        ctx->sink->readBack(r == 0, line);
    }
    if (r == 1) {
        run_printf(ctx, 0, "%s\n", line);
        return 1;
    }
    run_printf(ctx, 1, "Compare %s: %u bytes from 0x%08x match %s\n", read.name.c_str(), read.size,
               read.address, read.path.c_str());
    return 0;
}

// The read of a buffer: its bytes go into the caller's memory.
int readToBuffer(RunContext *ctx, KHI_Handle *link, const RunRead &read)
{
    beginStep(ctx, "Read " + read.name);
    ReadProgress progress(ctx, read.name);
    errno = 0;
    if (readback_range(link, read.address, read.size, read.out, &progress.hook) < 0)
        return failStep(ctx, "Read " + read.name, EPROTO);
    return 0;
}

// A verify of bytes: a difference fails the run (flashVerify).
int compareBytes(RunContext *ctx, KHI_Handle *link, const RunRead &read)
{
    beginStep(ctx, read.step);
    return flash_verifyBytes(ctx, link, read.address, read.bytes.data(), read.size,
                             read.step.c_str());
}

// The map covers the 64 erasable pages of each block; the 2048 bytes past
// them belong to no page. The sink shows each block's map (standard output
// or the events), then what it wrote must be out.
int mapBlocks(RunContext *ctx, KHI_Handle *link, const FlashBlock *only, uint64_t *pagesOut)
{
    for (const FlashBlock &b : flashBlocks) {
        if (only != nullptr && only != &b)
            continue;
        beginStep(ctx, std::string("Map ") + b.name);
        uint8_t inUse[FLASH_PAGES];
        // A map for a caller reports its progress; kv_flashread's does not.
        ReadProgress progress(ctx, b.name);
        errno = 0;
        if (readback_pagesInUse(link, memBlocks[b.memBlock].start, FLASH_PAGE_SIZE, FLASH_PAGES,
                                inUse, pagesOut != nullptr ? &progress.hook : nullptr) < 0)
            return failStep(ctx, std::string("Map ") + b.name, EPROTO);
        if (pagesOut != nullptr) {
            *pagesOut = 0;
            for (uint32_t p = 0; p < FLASH_PAGES; p++)
                if (inUse[p] != 0)
                    *pagesOut |= uint64_t{1} << p;
        }
        if (ctx->sink != nullptr)
            ctx->sink->pageMap(b.name, inUse, FLASH_PAGES);
    }
    errno = 0;
    if (ctx->sink != nullptr && ctx->sink->flushOutput() < 0)
        return failStep(ctx, "Write standard output", EIO);
    return 0;
}

} // namespace

int runRead_check(RunContext *ctx, const RunPlan &plan, RunJob *job)
{
    std::vector<RunRead> &reads = job->reads;
    reads.clear();
    // Every read names a range and a file before any file is looked at.
    for (const RunPlanRead &p : plan.reads) {
        if (p.kind == RunPlanRead::Compare && p.addressed) {
            if (!namesFile(p.path))
                return refuse(ctx);
            continue; // its runs are known once it is read
        }
        RunRead read;
        if (rangeOf(ctx, p, &read) < 0)
            return -1;
        reads.push_back(std::move(read));
    }
    if (refuseSharedOutputs(ctx, plan, reads) < 0)
        return -1;
    for (RunRead &read : reads) {
        if (read.kind == RunPlanRead::Compare) {
            if (loadForCompare(ctx, &read) < 0)
                return -1;
        } else if (read.kind == RunPlanRead::ToFile) {
            // An output that cannot be one (a directory, a socket) is
            // refused before the link opens, not after the read.
            errno = 0;
            if (outputFile_check(read.path.c_str()) < 0)
                return failStep(ctx, "Write " + read.path, EINVAL);
        }
    }
    // The addressed files are read after the others (their bytes are the
    // most to hold), and their runs take their places in the plan's order.
    std::vector<RunRead> ordered;
    size_t next = 0;
    for (const RunPlanRead &p : plan.reads) {
        if (p.kind == RunPlanRead::Compare && p.addressed) {
            if (loadAddressed(ctx, p, &ordered) < 0)
                return -1;
            continue;
        }
        ordered.push_back(std::move(reads[next++]));
    }
    reads = std::move(ordered);
    return 0;
}

int runRead_run(RunContext *ctx, KHI_Handle *link, const RunJob &job)
{
    if (job.reads.empty())
        return 0;
    RunStopScope stopScope(&ctx->stop);
    int differences = 0;
    for (const RunRead &read : job.reads) {
        int r = 0;
        switch (read.kind) {
        case RunPlanRead::ToFile:
            r = readToFile(ctx, link, read);
            break;
        case RunPlanRead::Compare:
            r = compare(ctx, link, read);
            break;
        case RunPlanRead::PageMap:
            r = mapBlocks(ctx, link, read.block, read.pagesOut);
            break;
        case RunPlanRead::ToBuffer:
            r = readToBuffer(ctx, link, read);
            break;
        case RunPlanRead::CompareBytes:
            r = compareBytes(ctx, link, read);
            break;
        }
        if (r < 0)
            return -1;
        differences += r;
    }
    return differences > 0 ? 1 : 0;
}
