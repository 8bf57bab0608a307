#include "app.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "connection.h"
#include "console.h"
#include "dataLayoutOption.h"
#include "flashErase.h"
#include "flashProgram.h"
#include "progress.h"
#include "runPlan.h"
#include "runReport.h"

AppParams appParams;

// The largest chunk that fits one download frame (1516 payload bytes minus
// the command's 12 bytes of fields).
constexpr unsigned long MAX_CHUNK = KHI_DL_MAX_CHUNK;

int v_printf(int level, const char *format, ...)
{
    if (appParams.verbosity < level)
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(stderr, format, ap);
    va_end(ap);
    return n;
}

int panic(const char *context)
{
    std::perror(context);
    return 1;
}

// ---------------------------------------------------------------------------
// Command line

static void writeUsage(FILE *out, const char *invocationName)
{
    writeUsageHead(out, APP_NAME, invocationName, "Program Korvalan Module flash memories.");
    std::fputs(" Input File Options:\n"
               "  -w filename\tWF  file name\n"
               "  -0 filename\tAF0 file name\n"
               "  -1 filename\tAF1 file name\n"
               "  -a address:filename\tProgram file starting at a specific address\n"
               " Flash Programming Options:\n",
               out);
    std::fprintf(out,
                 "  -e{w,0,1}[:pages][page list]\tMass Erase a flash block. \n"
                 "\t\t\"pages\" (optional) is 64-bit hex mapping bits to \n"
                 "\t\t flashpages to be erased. Leftmost bit is page 0.\n"
                 "\t\t\"page list\" (optional) is a comma/dash \n"
                 "\t\t separated list of pages to erase. e.g. 4,56-59,63\n"
                 "\t\t Pages are 0-indexed; There are %d pages per flash.\n"
                 "\t\tThe pages bitmask and page list are bitwise ORed to\n"
                 "\t\t obtain the final mask. Multiple -e options can be\n"
                 "\t\t passed.\n",
                 static_cast<int>(FLASH_PAGES));
    std::fputs("  -v\t\tverbose output\n"
               "  -h, -?\tthis menu\n"
               "\n"
               "Example:\n"
               "\tkv_flashprogram -w wfw.bin -0 af0.bin -1 af1.bin -a 0x0801F800:facDefs.bin\n"
               "\t  Use ZuvoServer connection\n"
               "\t  Program WLAN Flash with wfw.bin\n"
               "\t  Program APP Flash0 with af0.bin\n"
               "\t  Program APP Flash1 with af1.bin\n"
               "\t  Write facDefs.bin to last page of AF1 (start @ 0x0801F800).\n"
               "\n",
               out);
}

int printUsage(const char *invocationName)
{
    writeUsage(stderr, invocationName);
    return 1;
}

int printHelp(const char *invocationName)
{
    writeUsage(stdout, invocationName);
    std::fputs("Long options:\n"
               "  --verify\tread every image back after its copy and every erased\n"
               "\t\tpage after its erase, and fail on the first difference\n"
               "  --verify=written\n"
               "\t\tread back only the bytes the images wrote\n"
               "  -n, --dry-run\tcheck everything a run would (files, formats, placement,\n"
               "\t\tmasks, the link's name) and print the plan on standard\n"
               "\t\toutput; nothing is opened or sent\n"
               "  --image FILE\tprogram an Intel HEX, S-record or ELF file where its\n"
               "\t\taddresses say (repeatable), after the other images\n"
               "  --erase-touched\n"
               "\t\terase the pages that the --image files touch\n",
               stdout);
    std::fputs("  --data address:hexbytes\n"
               "\t\tprogram the bytes (pairs of hex digits, e.g. a MAC address\n"
               "\t\t00:1A:2B:3C:4D:5E) at address, as a user region after the\n"
               "\t\t-a regions; may be repeated\n"
               "  --skip-blank\tleave out of the downloads the 0xFF bytes that fall on\n"
               "\t\tpages this run erases\n"
               "  --pause-every-image\n"
               "\t\tpause after every image, each staged at the start of\n"
               "\t\tshared RAM, instead of once per block for --image runs\n",
               stdout);
    writeCommonLongOptions(stdout, true);
    // What the usage text above leaves out (it stays as it has always been).
    std::fputs("More on the short options:\n"
               "  -z bytes\tdownload chunk size, 1 to 1504 [1496]\n"
               "  -vv\t\tall progress output: banner, connection, lengths, checksums\n",
               stdout);
#ifndef _WIN32
    std::fputs("  -S device\ton this system a device: a path (/dev/ttyUSB0), a name in\n"
               "\t\t/dev (ttyACM0), or a COM number n for /dev/ttyS(n-1)\n",
               stdout);
#endif
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The long options. Only --dry-run has a short form (-n, a letter the
// program never took), so that the letters keep the meaning they have
// always had.
enum {
    OPT_VERIFY = CMDLINE_OPT_NEXT,
    OPT_IMAGE,
    OPT_ERASE_TOUCHED,
    OPT_DATA,
    OPT_SKIP_BLANK,
    OPT_PAUSE_EVERY_IMAGE
};
static const char shortOptions[] = "s:p:S:d:w:1:0:a:e:z:vnh?";
static const option longOptions[] = {
    {"verify", optional_argument, nullptr, OPT_VERIFY},
    {"dry-run", no_argument, nullptr, 'n'},
    {"image", required_argument, nullptr, OPT_IMAGE},
    {"erase-touched", no_argument, nullptr, OPT_ERASE_TOUCHED},
    {"timeout", required_argument, nullptr, CMDLINE_OPT_TIMEOUT},
    {"no-progress", no_argument, nullptr, CMDLINE_OPT_NO_PROGRESS},
    {"log", required_argument, nullptr, CMDLINE_OPT_LOG},
    {"unit", required_argument, nullptr, CMDLINE_OPT_UNIT},
    {"json", no_argument, nullptr, CMDLINE_OPT_JSON},
    {"data", required_argument, nullptr, OPT_DATA},
    {"skip-blank", no_argument, nullptr, OPT_SKIP_BLANK},
    {"pause-every-image", no_argument, nullptr, OPT_PAUSE_EVERY_IMAGE},
    {"help", no_argument, nullptr, CMDLINE_OPT_HELP},
    {"version", no_argument, nullptr, CMDLINE_OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// One option that only kv_flashprogram has. 1 read; 1 with end->status set
// when it ends the program; -1 refused.
static int programOption(int c, AppParams *params, RunOptions *options, int argc, char **argv,
                         CmdlineEnd *end, bool *stop)
{
    switch (c) {
    case 'w':
        params->wfFile = optarg;
        return 1;
    case '0':
        params->af0File = optarg;
        return 1;
    case '1':
        params->af1File = optarg;
        return 1;
    case 'a':
        if (parseAddressOption(&params->regions, optarg) == -1) {
            *end = cmdline_badOption("Bad -a Option");
            return -1;
        }
        return 1;
    case 'e':
        if (parseEraseOption(params, optarg) < 0) {
            *end = cmdline_badOption("Bad -e Option");
            return -1;
        }
        return 1;
    case 'z': {
        // Every chunk travels in one download frame: 0 would never advance
        // and more than 1504 bytes would not fit; "1abc" is no size.
        unsigned long size = 0;
        if (!cmdline_wholeNumber(optarg, 1, MAX_CHUNK, &size)) {
            *end = cmdline_badOption("Bad -z Option");
            return -1;
        }
        params->chunkSize = static_cast<uint32_t>(size);
        return 1;
    }
    case OPT_VERIFY:
        // --verify alone reads everything back, as it always has.
        if (optarg == nullptr || std::strcmp(optarg, "all") == 0) {
            options->verify = RunVerify::All;
        } else if (std::strcmp(optarg, "written") == 0) {
            options->verify = RunVerify::Written;
        } else {
            *end = cmdline_badOption("Bad --verify Option");
            return -1;
        }
        return 1;
    case 'n':
        options->dryRun = true;
        return 1;
    case OPT_IMAGE:
        options->imageFiles.push_back(optarg);
        return 1;
    case OPT_ERASE_TOUCHED:
        options->eraseTouched = true;
        return 1;
    case OPT_SKIP_BLANK:
        options->skipBlank = true;
        return 1;
    case OPT_PAUSE_EVERY_IMAGE:
        options->pauseEveryImage = true;
        return 1;
    case OPT_DATA:
        if (parseDataOption(options, optarg) < 0) {
            *end = cmdline_badOption("Bad --data Option");
            return -1;
        }
        return 1;
    case CMDLINE_OPT_HELP:
        end->status = printHelp(argv[0]);
        *stop = true;
        return 1;
    case CMDLINE_OPT_VERSION:
        end->status = cmdline_printVersion(APP_NAME);
        *stop = true;
        return 1;
    default: // 'h', '?', an unknown option or a missing argument
        if (c == '?')
            cmdline_unknownOption(argc, argv, longOptions, end);
        end->status = printUsage(argv[0]);
        *stop = true;
        return 1;
    }
}

int parseArgs(AppParams *params, RunOptions *options, int argc, char **argv, CmdlineEnd *end)
{
    *options = RunOptions{};
    *end = CmdlineEnd{};
    // optind 0 makes the C library start over, so that parseArgs can run
    // more than once in one process (the tests do).
    optind = 0;
    int c;
    // --data-layout and --field are taken out first, outside the table:
    // in it, --data-layout would make "--dat" (an abbreviation of --data
    // that command lines use) ambiguous and change what a typo is told.
    std::vector<char *> rest;
    if (dataLayoutOption_take(argc, argv, shortOptions, longOptions, options, &rest, end) < 0)
        return 1;
    argc = static_cast<int>(rest.size()) - 1;
    argv = rest.data();
    // getopt_long reads the short options exactly as getopt does (glibc
    // runs the same code for both). It is also what MinGW needs: its plain
    // getopt stops at the first argument that is not an option, while its
    // getopt_long, like glibc's getopt, skips such arguments and reads the
    // options after them; both platforms then read a command line alike.
    // optopt is cleared before each option, so that a '?' tells -? (which
    // leaves it alone) from a refused option.
    while ((optopt = 0, c = getopt_long(argc, argv, shortOptions, longOptions, nullptr)) != -1) {
        int r = cmdline_commonOption(c, optarg, params, options, end);
        if (r < 0)
            return 1;
        if (r > 0)
            continue;
        bool stop = false;
        if (programOption(c, params, options, argc, argv, end, &stop) < 0 || stop)
            return 1;
    }
    if (cmdline_refuseWords(argc, argv, optind, end) < 0)
        return 1;
    return dataLayoutOption_render(options, end) < 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The procedures with the command line's parameters and output

namespace {

// A context for one procedure call: the given parameters, the console.
struct CallContext {
    RunContext ctx;
    ConsoleSink sink;
    explicit CallContext(const AppParams *params)
    {
        ctx.verbosity = params->verbosity;
        ctx.sink = &sink;
    }
};

} // namespace

int flash_erase(KHI_Handle *link, int type, const AppParams *params)
{
    CallContext call(params);
    const FlashBlock *block = flashBlockOfType(type);
    if (block == nullptr)
        return 1;
    return flash_eraseBlock(&call.ctx, link, type, eraseMaskOf(params, *block));
}

int flash_program(KHI_Handle *link, const MemBlock *destination, const char *path,
                  uint32_t chunkSize, int seq, int toCome)
{
    CallContext call(&appParams);
    std::vector<uint8_t> bytes;
    bool readable = false;
    // An image is staged whole in shared RAM before its copy: a larger file
    // (or an endless device) cannot be one, and is not read past that.
    if (loadImage(path, memBlocks[MEMBLOCK_SHARED_RAM].size, &bytes, &readable) < 0 &&
        errno != ENODATA) {
        if (!readable)
            std::fprintf(stderr, "ERROR reading %s: ", path);
        return -1;
    }
    int r = flash_programBytes(&call.ctx, link, destination, bytes.data(),
                               static_cast<uint32_t>(bytes.size()), chunkSize, seq, toCome);
    if (r < 0) {
        int saved = errno;
        std::fputs(call.ctx.failure.preface.c_str(), stderr);
        errno = saved;
    }
    return r;
}

// ---------------------------------------------------------------------------
// The run

void app_planOf(const AppParams *params, const RunOptions &options, RunPlan *plan)
{
    *plan = RunPlan{};
    console_planShared(params, options, APP_NAME, plan);
    for (size_t i = 0; i < FLASH_BLOCK_COUNT; i++)
        std::memcpy(plan->erase[i], eraseMaskOf(params, flashBlocks[i]), 8);
    plan->eraseTouched = options.eraseTouched;
    plan->skipBlank = options.skipBlank;
    plan->pauseEveryImage = options.pauseEveryImage;
    // AF1, AF0, WF; the -a regions in walk order (the last one given
    // first); the --data bytes in command-line order; the --image files.
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;)
        if (const char *file = imageFileOf(params, flashBlocks[i])) {
            RunPlanImage image;
            image.kind = RunPlanImage::Block;
            image.block = &flashBlocks[i];
            image.path = file;
            plan->images.push_back(std::move(image));
        }
    for (const RegionNode *n = params->regions.next; n != &params->regions; n = n->next) {
        RunPlanImage image;
        image.kind = RunPlanImage::At;
        image.address = n->block.start;
        image.path = n->file;
        plan->images.push_back(std::move(image));
    }
    for (const RunData &data : options.data) {
        RunPlanImage image;
        image.kind = RunPlanImage::Data;
        image.address = data.address;
        image.bytes = data.bytes;
        plan->images.push_back(std::move(image));
    }
    for (const char *file : options.imageFiles) {
        RunPlanImage image;
        image.kind = RunPlanImage::File;
        image.path = file;
        plan->images.push_back(std::move(image));
    }
    plan->verify = options.verify;
    plan->chunk = params->chunkSize;
    plan->verbosity = params->verbosity;
}

int appRun(RunContext *ctx, const RunPlan &plan, ConsoleSink *console)
{
    // The engine reads every image whole before the link is brought up: a
    // typo in a file name must not cost a block that the run would erase
    // first, and the bytes that were checked are the bytes that are
    // programmed. A failure is printed through the sink.
    console->progress.start(stderr, plan.verbosity, console->showProgress);
    const RunResult result = runPlan_run(ctx, plan);
    if (!result.ok())
        return runPlan_exitStatus(ctx, result);
    console->progress.done();
    return 0;
}

int appDryRun(RunContext *ctx, const RunPlan &plan)
{
    ConsoleSink console;
    ctx->sink = &console;
    ctx->verbosity = plan.verbosity;
    RunJob job;
    // In the real run's order: the log opens before the plan is checked.
    if (console_checkLog(ctx, plan) < 0 || runPlan_check(ctx, plan, &job) < 0 ||
        console_checkLinkName(ctx, plan.link) < 0) {
        console_reportFailure(ctx->failure, &console);
        return 1;
    }
    const std::string text = runPlan_describe(plan, job);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int appMain(int argc, char **argv)
{
    appDefaults(&appParams);
    RunContext ctx;
    RunOptions options;
    CmdlineEnd end;
    // The spliced command line holds the texts that the options point to
    // until the run is over.
    CmdlineArgs args;
    if (cmdline_expandFiles(argc, argv, &args, &end) < 0) {
        console_endCommandLine(end);
        return cmdline_reportRefusal(argc, argv, shortOptions, longOptions, APP_NAME, args.files,
                                     end);
    }
    if (parseArgs(&appParams, &options, args.argc(), args.argv.data(), &end) != 0) {
        console_endCommandLine(end);
        return cmdline_reportRefusal(args.argc(), args.argv.data(), shortOptions, longOptions,
                                     APP_NAME, args.files, end);
    }
    options.optionsFiles = args.files;
    RunPlan plan;
    app_planOf(&appParams, options, &plan);
    if (options.dryRun)
        return appDryRun(&ctx, plan);
    ConsoleRun console(&ctx, &appParams, options);
    RunReport report(&ctx, &plan, APP_NAME);
    if (report.begin() < 0)
        return 1;
    return report.end(appRun(&ctx, plan, &console.sink));
}
