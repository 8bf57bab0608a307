#include "flashread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>

#include "console.h"
#include "flashProgram.h"
#include "runPlan.h"
#include "runReport.h"

namespace {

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
        ok = kv_rangeInsideOneRegion(address, length);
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
// The plan

void flashread_planOf(const FlashreadParams *params, const AppParams *app,
                      const RunOptions &options, RunPlan *plan)
{
    *plan = RunPlan{};
    console_planShared(app, options, FLASHREAD_NAME, plan);
    plan->verbosity = app->verbosity;
    const RunPlanRead::Kind kind = params->compare ? RunPlanRead::Compare : RunPlanRead::ToFile;
    const RunPlanRead::Format format = params->format == FlashreadFormat::IntelHex ? RunPlanRead::IntelHex
                                       : params->format == FlashreadFormat::SRecord
                                           ? RunPlanRead::SRecord
                                           : RunPlanRead::Raw;
    // The blocks in address order (WF, AF0, AF1), the regions in
    // command-line order, the addressed files, then the map.
    for (size_t i = 0; i < FLASH_BLOCK_COUNT; i++) {
        if (params->blockFiles[i] == nullptr)
            continue;
        RunPlanRead read;
        read.kind = kind;
        read.block = &flashBlocks[i];
        read.path = params->blockFiles[i];
        read.format = format;
        plan->reads.push_back(std::move(read));
    }
    for (const FlashreadRegion &r : params->regions) {
        RunPlanRead read;
        read.kind = kind;
        read.address = r.address;
        read.size = r.length;
        read.path = r.file;
        read.format = format;
        plan->reads.push_back(std::move(read));
    }
    for (const char *file : params->imageFiles) {
        RunPlanRead read;
        read.kind = RunPlanRead::Compare;
        read.addressed = true;
        read.path = file;
        plan->reads.push_back(std::move(read));
    }
    if (params->map) {
        RunPlanRead read;
        read.kind = RunPlanRead::PageMap;
        plan->reads.push_back(std::move(read));
    }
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
    RunPlan plan;
    flashread_planOf(&params, &app, options, &plan);
    ConsoleRun console(&ctx, &app, options);
    RunReport report(&ctx, &plan, FLASHREAD_NAME);
    if (report.begin() < 0)
        return 1;
    // A full block takes seconds over the line: a terminal shows how far
    // the read has come.
    console.sink.progress.start(stderr, app.verbosity, !options.noProgress);
    // A failure is printed through the sink; a comparison that differed
    // reported its line and ends with status 1.
    const RunResult result = runPlan_run(&ctx, plan);
    if (!result.failure.failed())
        console.sink.progress.done(false);
    return report.end(runPlan_exitStatus(&ctx, result));
}
