#include "flashread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>

#include "connection.h"
#include "console.h"
#include "flashProgram.h"
#include "imagePlace.h"
#include "imageRead.h"
#include "imageWrite.h"
#include "outputFile.h"
#include "progress.h"
#include "readback.h"
#include "runReport.h"


namespace {

int failStep(RunContext *ctx, const std::string &context, int fallback)
{
    return run_fail(ctx, context.c_str(), fallback);
}

// A C integer constant (base 0) that starts at text and ends exactly at
// `stop`, and fits 32 bits. A sign or leading space is no constant here:
// strtoul would take "-1" as 0xFFFFFFFF. The end of the number in *end.
bool constantUpTo(const char *text, char stop, uint32_t *value, const char **end)
{
    if (!(text[0] >= '0' && text[0] <= '9'))
        return false;
    char *after = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &after, 0);
    if (errno != 0 || *after != stop || v > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(v);
    *end = after;
    return true;
}

enum { OPT_FORMAT = CMDLINE_OPT_NEXT, OPT_IMAGE };
const char shortOptions[] = "s:p:S:d:w:0:1:a:cmvh?";
const option longOptions[] = {
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"image", required_argument, nullptr, OPT_IMAGE},
    {"timeout", required_argument, nullptr, CMDLINE_OPT_TIMEOUT},
    {"no-progress", no_argument, nullptr, CMDLINE_OPT_NO_PROGRESS},
    {"log", required_argument, nullptr, CMDLINE_OPT_LOG},
    {"unit", required_argument, nullptr, CMDLINE_OPT_UNIT},
    {"json", no_argument, nullptr, CMDLINE_OPT_JSON},
    {"help", no_argument, nullptr, CMDLINE_OPT_HELP},
    {"version", no_argument, nullptr, CMDLINE_OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

} // namespace

void flashread_defaults(FlashreadParams *params)
{
    for (const char *&f : params->blockFiles)
        f = nullptr;
    params->regions.clear();
    params->compare = false;
    params->map = false;
    params->format = FlashreadFormat::Binary;
    params->imageFiles.clear();
}

// ---------------------------------------------------------------------------
// Command line

int flashread_usage(FILE *out, const char *invocationName, int status)
{
    writeUsageHead(out, FLASHREAD_NAME, invocationName, "Read Korvalan Module flash memories back.");
    std::fputs(" Output File Options:\n"
               "  -w filename\tWF  file name\n"
               "  -0 filename\tAF0 file name\n"
               "  -1 filename\tAF1 file name\n"
               "  -a address:length:filename\tRead length bytes starting at a specific address\n"
               " Read Options:\n"
               "  -c\t\tCompare the files with flash instead of writing them;\n"
               "\t\t -a address:filename then compares the file's length\n"
               "  -m\t\tPrint which pages of each flash block hold data\n"
               "  -v\t\tverbose output\n"
               "  -h, -?\tthis menu\n"
               "  --help\tthis menu on standard output\n"
               "  --version\tthe name and version on standard output\n"
               "\n"
               "Example:\n"
               "\tkv_flashread -1 af1.bin -a 0x0801F800:2048:facDefs.bin\n"
               "\t  Use ZuvoServer connection\n"
               "\t  Read APP Flash1 into af1.bin\n"
               "\t  Read the last page of AF1 (start @ 0x0801F800) into facDefs.bin.\n"
               "\tkv_flashread -c -1 af1.bin -m\n"
               "\t  Compare APP Flash1 with af1.bin, then map the pages in use.\n"
               "\n",
               out);
    // --help (on standard output) also lists the long options that came
    // later; the usage text on standard error stays as it has always been.
    if (out == stdout) {
        std::fputs("Long options:\n"
                   "  --format bin|ihex|srec\n"
                   "\t\twrite the files raw (bin, the default), or as Intel HEX\n"
                   "\t\tor S-record with their absolute addresses\n"
                   "  --image FILE\twith -c: compare the bytes that an Intel HEX,\n"
                   "\t\tS-record or ELF file places with flash (repeatable)\n",
                   out);
        writeCommonLongOptions(out, false);
    }
    // --help succeeds only when the text got out.
    if (std::fflush(out) != 0 && status == 0)
        status = 1;
    return status;
}

int flashread_parseRegion(const char *text, bool compare, FlashreadRegion *region)
{
    uint32_t address = 0, length = 0;
    const char *end = nullptr;
    const char *file = nullptr;
    bool ok = text != nullptr && constantUpTo(text, ':', &address, &end);
    if (ok) {
        const char *rest = end + 1;
        if (constantUpTo(rest, ':', &length, &end))
            file = length != 0 ? end + 1 : nullptr;
        else if (compare)
            file = rest; // without LENGTH all the rest is the name, colons included
    }
    ok = ok && file != nullptr && *file != '\0';
    if (ok) {
        const int entry = memBlockAt(address);
        ok = entry >= 0 && static_cast<uint64_t>(address) + length <=
                               static_cast<uint64_t>(memBlocks[entry].start) + memBlocks[entry].size;
    }
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    *region = {address, length, file};
    return 0;
}

// With --json standard output carries the events alone: a file "-" (the
// read written to standard output) would mix bytes into them. 0, or -1.
static int refuseStandardOutput(const FlashreadParams *params, const RunOptions &options)
{
    if (!options.json || params->compare)
        return 0;
    for (const char *file : params->blockFiles)
        if (file != nullptr && std::strcmp(file, "-") == 0)
            return -1;
    for (const FlashreadRegion &r : params->regions)
        if (std::strcmp(r.file, "-") == 0)
            return -1;
    return 0;
}

int flashread_parseArgs(FlashreadParams *params, AppParams *app, RunOptions *options, int argc,
                        char **argv, CmdlineEnd *end)
{
    *options = RunOptions{};
    *end = CmdlineEnd{};
    // -a is read once all options are known: whether LENGTH may be left out
    // depends on -c, which may come later on the line.
    std::vector<const char *> regionTexts;
    bool work = false;
    // optind 0 makes the C library start over, so that this can run more
    // than once in one process (the tests do).
    optind = 0;
    int c;
    // optopt is cleared before each option, so that a '?' tells -? (which
    // leaves it alone) from a refused option.
    while ((optopt = 0, c = getopt_long(argc, argv, shortOptions, longOptions, nullptr)) != -1) {
        int common = cmdline_commonOption(c, optarg, app, options, end);
        if (common < 0)
            return 1;
        if (common > 0)
            continue;
        switch (c) {
        case 'w':
        case '0':
        case '1':
            for (size_t i = 0; i < FLASH_BLOCK_COUNT; i++)
                if (flashBlocks[i].letter == c)
                    params->blockFiles[i] = optarg;
            work = true;
            break;
        case 'a':
            regionTexts.push_back(optarg);
            work = true;
            break;
        case 'c':
            params->compare = true;
            break;
        case 'm':
            params->map = true;
            work = true;
            break;
        case OPT_FORMAT:
            if (std::strcmp(optarg, "bin") == 0) {
                params->format = FlashreadFormat::Binary;
            } else if (std::strcmp(optarg, "ihex") == 0) {
                params->format = FlashreadFormat::IntelHex;
            } else if (std::strcmp(optarg, "srec") == 0) {
                params->format = FlashreadFormat::SRecord;
            } else {
                *end = cmdline_badOption("Bad --format Option");
                return 1;
            }
            break;
        case OPT_IMAGE:
            params->imageFiles.push_back(optarg);
            work = true;
            break;
        case CMDLINE_OPT_HELP:
            end->status = flashread_usage(stdout, argv[0], 0);
            return 1;
        case CMDLINE_OPT_VERSION:
            end->status = cmdline_printVersion(FLASHREAD_NAME);
            return 1;
        default: // 'h', '?', an unknown option or a missing argument
            if (c == '?')
                cmdline_unknownOption(argc, argv, longOptions, end);
            end->status = flashread_usage(stderr, argv[0], 1);
            return 1;
        }
    }
    if (cmdline_refuseWords(argc, argv, optind, end) < 0)
        return 1;
    // An addressed file says which bytes to compare; there is nothing to
    // read into it.
    if (!params->imageFiles.empty() && !params->compare) {
        *end = cmdline_badOption("Bad --image Option");
        return 1;
    }
    for (const char *text : regionTexts) {
        FlashreadRegion region{};
        if (flashread_parseRegion(text, params->compare, &region) < 0) {
            *end = cmdline_badOption("Bad -a Option");
            return 1;
        }
        params->regions.push_back(region);
    }
    if (refuseStandardOutput(params, *options) < 0) {
        *end = cmdline_badOption("Bad --json Option");
        return 1;
    }
    // Nothing to read, compare or map: a run would only open and close the
    // link, so say how the program is used instead.
    if (!work) {
        end->status = flashread_usage(stderr, argv[0], 1);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Files

int flashread_writeFile(const char *path, const uint8_t *bytes, size_t count)
{
    return outputFile_write(path, bytes, count);
}

int flashread_loadFile(const char *path, uint32_t limit, std::vector<uint8_t> *bytes, bool *opened)
{
    return loadImage(path, limit, bytes, opened);
}

std::string flashread_mapLine(const char *name, const uint8_t *inUse, uint32_t pages)
{
    char head[16];
    std::snprintf(head, sizeof head, "%-3s ", name);
    std::string line = head;
    uint32_t used = 0;
    for (uint32_t p = 0; p < pages; p++) {
        line += inUse[p] ? '#' : '.';
        used += inUse[p] ? 1 : 0;
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, "  %u of %u pages in use\n", used, pages);
    return line + tail;
}

// ---------------------------------------------------------------------------
// The run

namespace {

// One block or region to read or compare.
struct Job {
    std::string name;           // "AF1", or "Region" for an -a region
    uint32_t address;
    uint32_t room;              // the most bytes the job may cover
    const char *file;
    std::vector<uint8_t> bytes; // -c: the file's bytes
};

std::vector<Job> jobsOf(const FlashreadParams *params)
{
    std::vector<Job> jobs;
    for (size_t i = 0; i < FLASH_BLOCK_COUNT; i++) {
        if (params->blockFiles[i] == nullptr)
            continue;
        const MemBlock &m = memBlocks[flashBlocks[i].memBlock];
        jobs.push_back({flashBlocks[i].name, m.start, m.size, params->blockFiles[i], {}});
    }
    for (const FlashreadRegion &r : params->regions) {
        uint32_t room = r.length;
        if (room == 0) {
            // No LENGTH (-c only): the file may fill the rest of the map
            // entry that holds the address.
            const MemBlock &m = memBlocks[memBlockAt(r.address)];
            room = m.start + m.size - r.address;
        }
        jobs.push_back({"Region", r.address, room, r.file, {}});
    }
    return jobs;
}

// -c: every file is read whole before the link is brought up, so that a
// typo in a name costs no time on the line.
int loadForCompare(RunContext *ctx, Job *job)
{
    bool opened = false;
    errno = 0;
    if (flashread_loadFile(job->file, job->room, &job->bytes, &opened) < 0) {
        if (!opened)
            run_preface(ctx, "ERROR reading %s: ", job->file);
        return failStep(ctx, "Compare " + job->name, EIO);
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

int readJob(RunContext *ctx, KHI_Handle *link, const Job &job, FlashreadFormat format)
{
    beginStep(ctx, "Read " + job.name);
    const uint32_t length = job.room;
    std::vector<uint8_t> buffer(length);
    ReadProgress progress(ctx, job.name);
    errno = 0;
    if (readback_range(link, job.address, length, buffer.data(), &progress.hook) < 0)
        return failStep(ctx, "Read " + job.name, EPROTO);
    // Nothing touches the file system until every byte is here: a read
    // that fails leaves no file and no temporary behind.
    errno = 0;
    int written;
    if (format == FlashreadFormat::Binary) {
        written = flashread_writeFile(job.file, buffer.data(), length);
    } else {
        // A copy: the record below hashes the bytes read, not the text.
        const std::vector<ImageRun> runs = {{job.address, buffer}};
        const std::string text = format == FlashreadFormat::IntelHex
                                     ? imageWrite_intelHex(runs)
                                     : imageWrite_sRecord(runs);
        written = flashread_writeFile(job.file, reinterpret_cast<const uint8_t *>(text.data()),
                                      text.size());
    }
    if (written < 0)
        return failStep(ctx, std::string("Write ") + job.file, EIO);
    if (ctx->sink != nullptr)
        ctx->sink->imageBytes(job.file, job.address, buffer.data(), length);
    run_printf(ctx, 1, "Read %s: %u bytes from 0x%08x into %s\n", job.name.c_str(), length,
               job.address, job.file);
    return 0;
}

// 0 equal, 1 different (its line printed), -1 failed.
int compareJob(RunContext *ctx, KHI_Handle *link, const Job &job)
{
    beginStep(ctx, "Compare " + job.name);
    const uint32_t length = static_cast<uint32_t>(job.bytes.size());
    readback_Diff diff{};
    ReadProgress progress(ctx, job.name);
    errno = 0;
    int r = readback_compare(link, job.address, job.bytes.data(), length, &diff, &progress.hook);
    if (r < 0)
        return failStep(ctx, "Compare " + job.name, EPROTO);
    char line[128] = "";
    if (r == 1)
        std::snprintf(line, sizeof line, "Compare %s: flash 0x%08x holds 0x%02x, file has 0x%02x",
                      job.name.c_str(), diff.address, diff.flash, diff.expected);
    if (ctx->sink != nullptr) {
        ctx->sink->imageBytes(job.file, job.address, job.bytes.data(), length);
        ctx->sink->readBack(r == 0, line);
    }
    if (r == 1) {
        run_printf(ctx, 0, "%s\n", line);
        return 1;
    }
    run_printf(ctx, 1, "Compare %s: %u bytes from 0x%08x match %s\n", job.name.c_str(), length,
               job.address, job.file);
    return 0;
}

// The map covers the 64 erasable pages of each block; the 2048 bytes past
// them belong to no page.
int mapBlocks(RunContext *ctx, KHI_Handle *link)
{
    for (const FlashBlock &b : flashBlocks) {
        beginStep(ctx, std::string("Map ") + b.name);
        uint8_t inUse[FLASH_PAGES];
        errno = 0;
        if (readback_pagesInUse(link, memBlocks[b.memBlock].start, FLASH_PAGE_SIZE, FLASH_PAGES,
                                inUse) < 0)
            return failStep(ctx, std::string("Map ") + b.name, EPROTO);
        // --json shows the map as events instead.
        if (ctx->sink == nullptr || !ctx->sink->pageMap(b.name, inUse, FLASH_PAGES))
            std::fputs(flashread_mapLine(b.name, inUse, FLASH_PAGES).c_str(), stdout);
    }
    errno = 0;
    if (std::fflush(stdout) != 0)
        return failStep(ctx, "Write standard output", EIO);
    return 0;
}

// -c --image: the runs of each addressed file, compared byte for byte.
int imageJobs(RunContext *ctx, const FlashreadParams *params, std::vector<Job> *jobs)
{
    for (const char *file : params->imageFiles) {
        std::vector<ImageRun> runs;
        ImageFault fault;
        errno = 0;
        if (imageRead_file(file, &runs, nullptr, &fault) < 0 ||
            imagePlace_check(runs, &fault) < 0) {
            return failStep(ctx, imageRuns_faultContext(file, fault), EINVAL);
        }
        for (ImageRun &r : runs) {
            const uint32_t size = static_cast<uint32_t>(r.bytes.size());
            jobs->push_back({"Image", r.address, size, file, std::move(r.bytes)});
        }
    }
    return 0;
}

// The option that names a job's file, for the refusal of a name given
// twice.
std::string optionOf(const Job &job)
{
    for (const FlashBlock &b : flashBlocks)
        if (job.name == b.name)
            return std::string("-") + b.letter;
    return "-a";
}

// Two outputs of one run that are one file: the second write would replace
// the first one's bytes, and an output that is the log would be replaced
// under the record appended to it. Regular files and names not there yet
// only: "-", a FIFO or a device take one write after another as a
// redirection would. 0, or -1 with the failure set.
int refuseSharedOutputs(RunContext *ctx, const char *logPath, const std::vector<Job> &jobs)
{
    struct Named {
        std::string option;
        const char *file;
        OutputFile_Id id;
    };
    std::vector<Named> seen;
    if (logPath != nullptr) {
        OutputFile_Id id;
        if (outputFile_id(logPath, &id) == 1)
            seen.push_back({"--log", logPath, id});
    }
    for (const Job &job : jobs) {
        OutputFile_Id id;
        if (outputFile_id(job.file, &id) != 1)
            continue;
        for (const Named &other : seen) {
            if (other.id == id) {
                errno = EINVAL;
                return failStep(ctx, std::string("Write ") + job.file + ": the same file as " +
                                         other.option + " " + other.file,
                                EINVAL);
            }
        }
        seen.push_back({optionOf(job), job.file, id});
    }
    return 0;
}

} // namespace

int flashread_run(const FlashreadParams *params, const RunLink &linkPlan, const char *logPath,
                  RunContext *ctx,
                  Connection *connection)
{
    std::vector<Job> jobs = jobsOf(params);
    if (!params->compare && refuseSharedOutputs(ctx, logPath, jobs) < 0)
        return -1;
    for (Job &job : jobs) {
        if (params->compare) {
            if (loadForCompare(ctx, &job) < 0)
                return -1;
            continue;
        }
        // An output that cannot be one (a directory, a socket) is refused
        // before the link opens, not after the read.
        errno = 0;
        if (outputFile_check(job.file) < 0)
            return failStep(ctx, std::string("Write ") + job.file, EINVAL);
    }
    if (imageJobs(ctx, params, &jobs) < 0)
        return -1;

    if (connection->open(ctx, linkPlan) < 0)
        return -1;
    RunStopScope stopScope(&ctx->stop);
    KHI_Handle *link = connection->link();
    int differences = 0;
    for (const Job &job : jobs) {
        int r = params->compare ? compareJob(ctx, link, job) : readJob(ctx, link, job, params->format);
        if (r < 0)
            return -1;
        differences += r;
    }
    if (params->map && mapBlocks(ctx, link) < 0)
        return -1;
    if (connection->close(ctx) < 0)
        return -1;
    return differences > 0 ? 1 : 0;
}

int flashread_main(int argc, char **argv)
{
    AppParams app;
    appDefaults(&app);
    FlashreadParams params;
    flashread_defaults(&params);
    RunContext ctx;
    RunOptions options;
    CmdlineEnd end;
    // The spliced command line holds the texts that the options point to
    // until the run is over.
    CmdlineArgs args;
    if (cmdline_expandFiles(argc, argv, &args, &end) < 0) {
        console_endCommandLine(end);
        return cmdline_reportRefusal(argc, argv, shortOptions, longOptions, FLASHREAD_NAME,
                                     args.files, end);
    }
    if (flashread_parseArgs(&params, &app, &options, args.argc(), args.argv.data(), &end) != 0) {
        console_endCommandLine(end);
        return cmdline_reportRefusal(args.argc(), args.argv.data(), shortOptions, longOptions,
                                     FLASHREAD_NAME, args.files, end);
    }
    options.optionsFiles = args.files;
    // The plan of a read: its link, and what the record and the events
    // need; what is read is kv_flashread's own (params).
    RunPlan plan;
    plan.link = console_linkOf(&app, options, FLASHREAD_NAME);
    plan.verbosity = app.verbosity;
    if (options.unit != nullptr)
        plan.unit = options.unit;
    if (options.logPath != nullptr)
        plan.log = options.logPath;
    plan.json = options.json;
    plan.optionsFiles = options.optionsFiles;
    ConsoleRun console(&ctx, &app, options);
    RunReport report(&ctx, &plan, FLASHREAD_NAME);
    if (report.begin() < 0)
        return 1;
    // A full block takes seconds over the line: a terminal shows how far
    // the read has come.
    console.sink.progress.start(stderr, app.verbosity, !options.noProgress);
    Connection connection;
    int status = flashread_run(&params, plan.link, options.logPath, &ctx, &connection);
    if (status >= 0)
        console.sink.progress.done(false);
    if (status < 0) {
        // The line first, then what must be undone.
        console_reportFailure(ctx.failure, &console.sink, ctx.terminal);
        connection.release();
        status = run_failureStatus(&ctx);
    }
    return report.end(status);
}
