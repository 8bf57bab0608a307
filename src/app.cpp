#include "app.h"

#include <cctype>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "KHI_UART.h"
#include "KHI_ZS.h"
#include "ZSMsg.h"
#include "serialPort.h"
#include "deadline.h"
#include "progress.h"
#include "readback.h"
#include "runStop.h"
#include "module_map.h"
#include "kvRegex.h"
#include "util.h"

AppParams appParams;
// Constant-initialised, so that they mean "erase nothing" and "mass erase"
// before the first phase fills them again: flash_erase called earlier would
// otherwise take an empty mask for a mass erase.
constinit uint8_t emptyMask[8] = {0, 0, 0, 0, 0, 0, 0, 0};
constinit uint8_t fullMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The last word of every copy request; its meaning is the module's.
constexpr uint32_t COPY_LAST_WORD = 0x08000000;
// The largest chunk that fits one download frame (1516 payload bytes minus
// the command's 12 bytes of fields).
constexpr uint32_t MAX_CHUNK = KHI_DL_MAX_CHUNK;
// "\\.\COM" and the terminator leave 248 characters of a 256-byte buffer.
constexpr size_t MAX_SERIAL_ARG = sizeof(appParams.serialDevice) - 8;

// The run parameters' fields of each flash block, in the order of
// flashBlocks.
static constexpr uint8_t (AppParams::*const blockMasks[FLASH_BLOCK_COUNT])[8] = {
    &AppParams::wfEraseMask, &AppParams::af0EraseMask, &AppParams::af1EraseMask};
static constexpr const char *AppParams::*const blockFiles[FLASH_BLOCK_COUNT] = {
    &AppParams::wfFile, &AppParams::af0File, &AppParams::af1File};

static size_t blockIndex(const FlashBlock &block)
{
    return static_cast<size_t>(&block - flashBlocks);
}

uint8_t *eraseMaskOf(AppParams *params, const FlashBlock &block)
{
    return params->*blockMasks[blockIndex(block)];
}

const uint8_t *eraseMaskOf(const AppParams *params, const FlashBlock &block)
{
    return params->*blockMasks[blockIndex(block)];
}

const char *imageFileOf(const AppParams *params, const FlashBlock &block)
{
    return params->*blockFiles[blockIndex(block)];
}

const char *IMAGE_TYPE_ToString(int type)
{
    switch (type) {
    case IMAGE_TYPE_BIN:
        return "bin";
    case IMAGE_TYPE_TXT:
        return "txt";
    case IMAGE_TYPE_SREC:
        return "srec";
    case IMAGE_TYPE_HEX:
        return "hex";
    default:
        return "";
    }
}

int v_printf(int level, const char *format, ...)
{
    if (appParams.verbosity < level)
        return 0;
    appProgress_clear();
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(stderr, format, ap);
    va_end(ap);
    return n;
}


// The failure exit for a cause that may have left no error number behind:
// the line then names `fallback` instead of reading "Success".
void fail(const char *context, int fallback)
{
    if (errno == 0)
        errno = fallback;
    panic(context);
}

// -1 with EINTR once the run has been asked to stop: checked between
// exchanges, since a signal that comes while no wait is blocked interrupts
// nothing.
static int stopRequested(void)
{
    if (!runStopRequested())
        return 0;
    errno = EINTR;
    return -1;
}

// ---------------------------------------------------------------------------
// Command line

void appDefaults(AppParams *params)
{
    params->serverHost = "localhost";
    params->serverPort = 7413;
    params->serialDevice[0] = '\0';
    params->baudRate = 115200;
    params->deepSleep = 1;
    params->wfFile = nullptr;
    params->af0File = nullptr;
    params->af1File = nullptr;
    params->regions.next = &params->regions;
    params->regions.prev = &params->regions;
    params->regions.block = {0, 0, nullptr, nullptr};
    params->regions.file = nullptr;
    params->chunkSize = 1496;
    params->verbosity = 0;
    std::memset(params->wfEraseMask, 0, sizeof params->wfEraseMask);
    std::memset(params->af0EraseMask, 0, sizeof params->af0EraseMask);
    std::memset(params->af1EraseMask, 0, sizeof params->af1EraseMask);
}

static void printBanner(int level, const char *programName)
{
    v_printf(level, "%s Ver %d.%d\n", programName, APP_VERSION_MAJOR, APP_VERSION_MINOR);
}

void writeUsageHead(FILE *out, const char *program, const char *invocationName,
                    const char *purpose)
{
    std::fprintf(out, "%s Ver %d.%d\n", program, APP_VERSION_MAJOR, APP_VERSION_MINOR);
    std::fprintf(out, "Primary Usage: %s: [OPTION]...\n", invocationName);
    std::fputs(purpose, out);
    std::fputs("\n"
               "\n"
               " Zuvo Server Options:\n"
               "  -s\t\tZuvoServer Host Name [localhost]\n"
               "  -p\t\tZuvoServer TCP port number [7413]\n"
               " Serial Port Options:\n"
               "  -S\t\tSerial (COM) port number (e.g., for COM1 enter '1')\n"
               "  -d{0,1}\t\tDeep Sleep Wakeup preamble. Use when Korvalan Module has deep sleep "
               "enabled. Default is on.\n",
               out);
}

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

void printUsage(const char *invocationName)
{
    writeUsage(stderr, invocationName);
    std::exit(1);
}

void printHelp(const char *invocationName)
{
    writeUsage(stdout, invocationName);
    std::fputs("Long options:\n"
               "  --verify\tread every image back after its copy and every erased\n"
               "\t\tpage after its erase, and fail on the first difference\n"
               "  --timeout SECONDS\n"
               "\t\tgive up a wait for the debug server after SECONDS without\n"
               "\t\ta byte (default: wait for ever)\n"
               "  --no-progress\tno progress line on a terminal\n"
               "  --help\tthis text on standard output\n"
               "  --version\tthe name and version on standard output\n",
               stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

void printVersion(void)
{
    std::printf("%s %d.%d\n", APP_NAME, APP_VERSION_MAJOR, APP_VERSION_MINOR);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

// A sub-match counts as given when it took part in the match and is not empty.
static bool given(const regmatch_t &m)
{
    return m.rm_so >= 0 && m.rm_eo > m.rm_so;
}

static std::string subText(const char *text, const regmatch_t &m)
{
    return std::string(text + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
}

// A whole unsigned C integer constant (decimal, 0x hexadecimal, leading-0
// octal) from min to max, with nothing before or after it.
static bool wholeNumber(const char *text, unsigned long min, unsigned long max,
                        unsigned long *value)
{
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// A page number of a list item: the whole sub-match must convert in the
// C constant forms (a leading 0 is octal, so "08" does not convert whole)
// to a page of the block.
static bool pageNumber(const char *text, const regmatch_t &m, long *page)
{
    unsigned long v = 0;
    if (!wholeNumber(subText(text, m).c_str(), 0, FLASH_PAGES - 1, &v))
        return false;
    *page = static_cast<long>(v);
    return true;
}

static void setPage(uint8_t mask[8], long page)
{
    mask[page / 8] = static_cast<uint8_t>(mask[page / 8] | (0x80 >> (page % 8)));
}

int parseEraseOption(AppParams *params, const char *arg)
{
    const int flags = REG_EXTENDED | REG_ICASE;
    regex_t patternA;
    if (arg == nullptr ||
        regcomp(&patternA, "^([01w]):?(([0-9a-f]{2,2}:?){8,8})?,?([-,0-9]*)?$", flags) != 0)
        return -1;
    regmatch_t m[5];
    int matched = regexec(&patternA, arg, 5, m, 0);
    regfree(&patternA);
    if (matched != 0)
        return -1;

    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[m[1].rm_so])));
    uint8_t *mask = nullptr;
    for (const FlashBlock &b : flashBlocks)
        if (b.letter == letter)
            mask = eraseMaskOf(params, b);
    if (mask == nullptr)
        return -1;

    bool hexGiven = given(m[2]);
    bool listGiven = given(m[4]);
    if (!hexGiven && !listGiven) {
        std::memset(mask, 0xFF, 8);
        return 1;
    }
    uint8_t saved[8];
    std::memcpy(saved, mask, 8);
    std::memset(mask, 0x00, 8);
    if (hexGiven)
        parseHexString(arg + m[2].rm_so, mask, 8);
    if (listGiven) {
        regex_t patternB;
        if (regcomp(&patternB, "^([0-9]+)-?([0-9]+?)(,[-,0-9]*)?$", flags) != 0)
            return 1;
        // The whole list must be items that pattern B reads, each page a
        // whole number from 0 to 63, each range ascending: anything else
        // would erase nothing or the wrong pages while the run reports
        // success. A list that ends in one comma is still read as before.
        const char *list = arg + m[4].rm_so;
        int result = 1;
        uint8_t pages[8] = {};
        for (;;) {
            regmatch_t b[5];
            long first = 0, last = 0;
            if (regexec(&patternB, list, 5, b, 0) != 0 || !pageNumber(list, b[1], &first) ||
                (given(b[2]) && !pageNumber(list, b[2], &last))) {
                result = -1;
                break;
            }
            if (!given(b[2]))
                last = first;
            if (first > last) {
                result = -1;
                break;
            }
            for (long p = first; p <= last; p++)
                setPage(pages, p);
            if (!given(b[3]) || list[b[3].rm_so + 1] == '\0')
                break;
            list = list + b[3].rm_so + 1;
        }
        regfree(&patternB);
        if (result < 0) {
            std::memcpy(mask, saved, 8); // a refused option changes no mask
            return -1;
        }
        for (int i = 0; i < 8; i++)
            mask[i] = static_cast<uint8_t>(mask[i] | pages[i]);
    }
    return 1;
}

int parseAddressOption(RegionNode *sentinel, const char *text)
{
    if (text == nullptr || std::strchr(text, ':') == nullptr)
        return -1;
    // The address must be a number that ends right at the ':' and a file
    // name must follow it: "zz:app.bin" would otherwise program "z:app.bin"
    // at address 0.
    char *end = nullptr;
    long start = std::strtol(text, &end, 0);
    if (end == text || *end != ':' || end[1] == '\0')
        return -1;
    auto *node = static_cast<RegionNode *>(std::malloc(sizeof(RegionNode)));
    if (node == nullptr)
        return -1;
    node->block.size = 0;
    node->block.name = "User Block";
    node->block.shortName = "usr";
    // A 32-bit conversion clamps at the top of the signed range.
    if (start > INT32_MAX)
        start = INT32_MAX;
    if (start < INT32_MIN)
        start = INT32_MIN;
    node->block.start = static_cast<uint32_t>(static_cast<int32_t>(start));
    node->file = end + 1;
    node->next = sentinel->next;
    sentinel->next->prev = node;
    node->prev = sentinel;
    sentinel->next = node;
    return 0;
}

// "-z": an unsigned C integer constant; text that is no number gives 0.
static unsigned long unsignedConstant(const char *text)
{
    return std::strtoul(text, nullptr, 0);
}

int parsePortOption(const char *text, uint16_t *port)
{
    // "abc" used to give port 0 and "70000" port 4464, another program's.
    unsigned long v = 0;
    if (!wholeNumber(text, 1, 65535, &v))
        return -1;
    *port = static_cast<uint16_t>(v);
    return 0;
}

int parseSerialOption(AppParams *params, const char *text)
{
    // A longer name would not fit the device buffer: refuse it rather than
    // cut it or write past the buffer.
    if (text == nullptr || std::strlen(text) > MAX_SERIAL_ARG)
        return -1;
    std::snprintf(params->serialDevice, sizeof params->serialDevice, "\\\\.\\COM%s", text);
    return 0;
}

RunOptions runOptions;

// The long options. None of them has a short form, so that the letters
// keep the meaning they have always had.
enum LongOption { OPT_VERIFY = 256, OPT_TIMEOUT, OPT_NO_PROGRESS, OPT_HELP, OPT_VERSION };
static const option longOptions[] = {
    {"verify", no_argument, nullptr, OPT_VERIFY},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"no-progress", no_argument, nullptr, OPT_NO_PROGRESS},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// The longest --timeout: a day is more than any wait of a flashing run, and
// the milliseconds stay well inside 32 bits.
constexpr unsigned long MAX_TIMEOUT_SECONDS = 86400;

[[noreturn]] static void badOption(const char *context)
{
    errno = EINVAL;
    panic(context);
}

void parseArgs(AppParams *params, int argc, char **argv)
{
    runOptions = RunOptions{};
    // optind 0 makes the C library start over, so that parseArgs can run
    // more than once in one process (the tests do).
    optind = 0;
    int c;
    // getopt_long reads the short options exactly as getopt does (glibc
    // runs the same code for both). It is also what MinGW needs: its plain
    // getopt stops at the first argument that is not an option, while its
    // getopt_long, like glibc's getopt, skips such arguments and reads the
    // options after them; both platforms then read a command line alike.
    while ((c = getopt_long(argc, argv, "s:p:S:d:w:1:0:a:e:z:vh?", longOptions, nullptr)) != -1) {
        switch (c) {
        case 's':
            params->serverHost = optarg;
            break;
        case 'p':
            if (parsePortOption(optarg, &params->serverPort) < 0)
                badOption("Bad -p Option");
            break;
        case 'S':
            if (parseSerialOption(params, optarg) < 0)
                badOption("Bad -S Option");
            break;
        case 'd':
            params->deepSleep = optarg[0] == '1' ? 1 : 0;
            break;
        case 'w':
            params->wfFile = optarg;
            break;
        case '0':
            params->af0File = optarg;
            break;
        case '1':
            params->af1File = optarg;
            break;
        case 'a':
            if (parseAddressOption(&params->regions, optarg) == -1)
                badOption("Bad -a Option");
            break;
        case 'e':
            if (parseEraseOption(params, optarg) < 0)
                badOption("Bad -e Option");
            break;
        case 'z': {
            // Every chunk travels in one download frame: 0 would never
            // advance and more than 1504 bytes would not fit.
            unsigned long size = unsignedConstant(optarg);
            if (size < 1 || size > MAX_CHUNK)
                badOption("Bad -z Option");
            params->chunkSize = static_cast<uint32_t>(size);
            break;
        }
        case 'v':
            params->verbosity++;
            break;
        case OPT_VERIFY:
            runOptions.verify = true;
            break;
        case OPT_TIMEOUT: {
            unsigned long seconds = 0;
            if (!wholeNumber(optarg, 1, MAX_TIMEOUT_SECONDS, &seconds))
                badOption("Bad --timeout Option");
            runOptions.timeoutSeconds = static_cast<uint32_t>(seconds);
            break;
        }
        case OPT_NO_PROGRESS:
            runOptions.noProgress = true;
            break;
        case OPT_HELP:
            printHelp(argv[0]);
        case OPT_VERSION:
            printVersion();
        default: // 'h', '?', an unknown option or a missing argument
            printUsage(argv[0]);
        }
    }
}

// ---------------------------------------------------------------------------
// Flash erase

static uint32_t erasePollTimeoutMs = FLASH_ERASE_POLL_TIMEOUT_MS;

void flash_setErasePollTimeout(uint32_t ms)
{
    erasePollTimeoutMs = ms;
}

// Waits for the status bit of a page erase. The module sets it within a few
// tens of milliseconds; a link that stops answering, or a bit that never
// comes within the bound, ends the erase instead of polling for ever.
// 1 when the bit is set, 0 when the link failed, -1 on time-out.
static int waitPageErased(KHI_Handle *link, uint32_t statusAddr)
{
    const Deadline deadline = Deadline::in(erasePollTimeoutMs);
    for (;;) {
        uint32_t status = 0;
        if (KHI_ROMDBG_ReadChecked(link, statusAddr, 32, &status) < 0)
            return 0;
        if (status & FLASHCTL_STATUS_PAGE_DONE)
            return 1;
        if (stopRequested() < 0)
            return 0;
        if (deadline.passed())
            return -1;
    }
}

// A register write that the module answered.
static bool writeAnswered(KHI_Handle *link, uint32_t address, uint32_t value)
{
    return KHI_ROMDBG_WriteChecked(link, address, 32, value) >= 0;
}

int flash_erase(KHI_Handle *link, int type, const AppParams *params)
{
    const FlashBlock *block = flashBlockOfType(type);
    if (block == nullptr)
        return 1;
    const uint8_t *mask = eraseMaskOf(params, *block);
    const uint32_t base = block->controllerBase;
    const char *name = block->name;

    v_printf(1, "Erasing %s with mask ", name);
    for (int i = 0; i < 8; i++)
        v_printf(1, "%.2x", mask[i]);
    v_printf(1, "\n");

    // Every write must come back answered: a run that only erases examines
    // no other reply, so a write lost on a dropped link would otherwise end
    // in "Erased" and exit status 0 for a block that was never erased.
    if (!writeAnswered(link, base + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD))
        return 0;
    if (std::memcmp(mask, fullMask, 8) == 0) {
        appProgress_erase(name, 0, 0);
        if (!writeAnswered(link, base + FLASHCTL_CMD, FLASHCTL_CMD_MASS_ERASE))
            return 0;
    } else {
        uint32_t total = 0, done = 0;
        for (uint32_t p = 0; p < FLASH_PAGES; p++)
            total += (mask[p / 8] >> (7 - p % 8)) & 1u;
        for (uint32_t p = 0; p < FLASH_PAGES; p++) {
            if (!(mask[p / 8] & (0x80 >> (p % 8))))
                continue;
            appProgress_erase(name, done++, total);
            if (stopRequested() < 0)
                return 0;
            if (!writeAnswered(link, base + FLASHCTL_CMD, flashctl_pageEraseCommand(p)))
                return 0;
            int erased = waitPageErased(link, base + FLASHCTL_STATUS);
            if (erased == 0)
                return 0; // the link failed: nothing more can be sent
            if (erased < 0) {
                // The link works but the page never finished: lock the
                // controller again before giving up.
                KHI_ROMDBG_Write(link, base + FLASHCTL_UNLOCK, 32, 0);
                errno = ETIMEDOUT;
                return 0;
            }
        }
    }
    if (!writeAnswered(link, base + FLASHCTL_UNLOCK, 0))
        return 0;
    v_printf(2, "Erased %s!\n", name);
    return 1;
}

// ---------------------------------------------------------------------------
// Image programming

static uint32_t imagePauseMs = FLASH_IMAGE_PAUSE_MS;

void flash_setImagePause(uint32_t ms)
{
    imagePauseMs = ms;
}

// The whole pause, unless the run is asked to stop: 0, or -1 with EINTR.
// The pause is slept in short steps so that a stop request, which on some
// platforms does not interrupt a sleep, is seen within a tenth of a second.
static int pauseMs(uint32_t ms)
{
    const Deadline deadline = Deadline::in(ms);
    while (!deadline.passed()) {
        if (runStopRequested()) {
            errno = EINTR;
            return -1;
        }
        int left = deadline.pollMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 100 ? left : 100));
    }
    return 0;
}


namespace {

struct FileCloser {
    void operator()(FILE *f) const
    {
        // Keeps the error number that a failure left behind.
        int saved = errno;
        std::fclose(f);
        errno = saved;
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The image file's length and checksum, read in one pass.
struct ImageSum {
    uint64_t length = 0;
    uint32_t sum = 0;
};

// Reads the rest of the file, counting its length in 64 bits and adding
// its bytes; stops once the length passes `limit`. 0, or -1 on a read
// error (a directory, a failing disk), with errno set.
int sumImage(FILE *file, uint64_t limit, ImageSum *out)
{
    uint8_t block[8192];
    size_t n;
    while (out->length <= limit && (n = std::fread(block, 1, sizeof block, file)) > 0) {
        for (size_t i = 0; i < n; i++)
            out->sum += block[i];
        out->length += n;
    }
    if (std::ferror(file)) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace

// The whole procedure behind flash_program. On a failure that the run
// sequence reports with a context of the procedure's own (rewinding,
// allocating or reading the file), *context names it; on the other
// failures it stays nullptr and the caller's context applies.
static int programImage(KHI_Handle *link, const MemBlock *destination, const char *path,
                        uint32_t chunkSize, int seq, int toCome, const char **context)
{
    *context = nullptr;
    File file(std::fopen(path, "rb"));
    if (!file) {
        int saved = errno;
        std::fprintf(stderr, "ERROR reading %s: ", path);
        errno = saved;
        return -1;
    }

    // First pass: length and checksum. A read error is not the end of the
    // file: programming a short image would report success for a module
    // that does not hold the image. Neither is a length that does not fit
    // the copy's 32-bit field: it would wrap, and a part of the image would
    // be programmed as if it were the whole.
    ImageSum image;
    if (sumImage(file.get(), UINT32_MAX, &image) < 0) {
        *context = "fread";
        return -1;
    }
    if (image.length > UINT32_MAX) {
        errno = EFBIG;
        return -1;
    }
    const auto length = static_cast<uint32_t>(image.length);
    const uint32_t checksum = ~image.sum;
    v_printf(2, "fileLength: %d\n", static_cast<int>(length));
    v_printf(2, "checksum: %08X\n", checksum);

    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        *context = "fseek";
        return -1;
    }
    if (chunkSize == 0 || chunkSize > MAX_CHUNK) {
        // Zero would never advance; more would not fit a download frame.
        errno = EINVAL;
        return -1;
    }
    Buffer buffer(static_cast<uint8_t *>(std::malloc(chunkSize)));
    if (!buffer) {
        *context = "malloc";
        return -1;
    }

    const uint32_t stagingStart = memBlocks[MEMBLOCK_SHARED_RAM].start;
    uint32_t address = stagingStart;
    const uint32_t end = stagingStart + length;
    while (address < end) {
        uint32_t chunk = end - address < chunkSize ? end - address : chunkSize;
        if (stopRequested() < 0)
            return -1;
        if (std::fread(buffer.get(), 1, chunk, file.get()) != chunk) {
            if (errno == 0)
                errno = EIO; // the file became shorter since the first pass
            *context = "fread";
            return -1;
        }
        int r = KHI_DL_DL(link, static_cast<uint8_t>(seq & 0xFF), length,
                          static_cast<uint16_t>(chunk), address, buffer.get());
        seq++;
        if (r < 0) {
            int saved = errno;
            v_printf(0, "\nError Uploading Image (error: %d)\n", r);
            errno = saved;
            return -1;
        }
        v_printf(1, ".");
        appProgress_bytes(address + chunk - stagingStart);
        address += chunk;
    }

    // The sub-command says whether more images follow: any count above 255
    // would lose that in the low 8 bits, so it is held at 255.
    const uint8_t more = static_cast<uint8_t>(toCome > 255 ? 255 : (toCome < 0 ? 0 : toCome));
    int r = KHI_DL_Copy(link, more, static_cast<uint8_t>(seq & 0xFF), destination->start, length,
                        stagingStart, checksum, COPY_LAST_WORD);
    if (r < 0) {
        int saved = errno;
        v_printf(0, "\nError Programming Flash (error: %d)\n", r);
        errno = saved;
        return -1;
    }
    v_printf(1, "Done!\n");
    if (toCome != 0) {
        appProgress_pause();
        if (pauseMs(imagePauseMs) < 0)
            return -1;
    }
    return seq + 1;
}

int flash_program(KHI_Handle *link, const MemBlock *destination, const char *path,
                  uint32_t chunkSize, int seq, int toCome)
{
    const char *context = nullptr;
    return programImage(link, destination, path, chunkSize, seq, toCome, &context);
}

// ---------------------------------------------------------------------------
// The two phases of main

void appFirstPhase(int argc, char **argv)
{
    std::memset(emptyMask, 0x00, sizeof emptyMask);
    std::memset(fullMask, 0xFF, sizeof fullMask);
    appDefaults(&appParams);
    parseArgs(&appParams, argc, argv);
}

// What the failure exit must undo, registered by the run as it takes it
// on: today the registration at the debug server, and only on that path.
static void (*undoOnFailure)(void) = nullptr;

static void unregisterFromServer(void)
{
    ZSIF_Unregister(&zsif);
}

void panic(const char *context)
{
    int saved = errno;
    appProgress_clear(); // the failure line stands alone
    errno = saved;
    std::perror(context);
    if (undoOnFailure != nullptr)
        undoOnFailure();
    // A run that a signal stopped ends as the shell expects of a process
    // that the signal ended: 128 plus its number.
    std::exit(runStopSignal != 0 ? 128 + runStopSignal : 1);
}

// The serial port is released on a failure too, so that the port's driver
// settings are put back before the tool ends.
static void closeSerialPort(void)
{
    KHI_Close(&khiu.khi);
}

#ifdef _WIN32
// Ctrl-C and Ctrl-Break on the console: the first asks the run to stop at
// its next step (the handler runs on a thread of its own and cannot
// interrupt a blocked wait); a second one ends the process as usual.
static BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (runStopSignal != 0)
        return FALSE;
    runStopSignal = SIGINT;
    return TRUE;
}
#else
static void onStopSignal(int signo)
{
    runStopSignal = signo;
}
#endif

// SIGINT, SIGTERM and SIGHUP end the run through the ordinary failure
// path: the handlers only note the signal, without SA_RESTART, so that a
// blocked wait returns with EINTR and gives up.
static void catchStopSignals(void)
{
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal that the run was started to ignore (nohup, a job
        // started in the background by a shell) stays ignored.
        struct sigaction old {};
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &sa, nullptr);
    }
#endif
}

int loadImage(const char *path, uint64_t limit, std::vector<uint8_t> *bytes, bool *readable)
{
    *readable = false;
    bytes->clear();
    errno = 0;
    File file(std::fopen(path, "rb"));
    if (!file)
        return -1;
    uint8_t block[8192];
    size_t n;
    // One byte past the limit is enough to know that the file is too long:
    // an endless device or a file past 4 GiB is not read to its end.
    while (bytes->size() <= limit && (n = std::fread(block, 1, sizeof block, file.get())) > 0)
        bytes->insert(bytes->end(), block, block + n);
    if (std::ferror(file.get())) {
        // A directory opens but cannot be read; not every C library says why.
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    *readable = true;
    if (bytes->size() > limit) {
        errno = EFBIG;
        return -1;
    }
    if (bytes->empty()) {
        errno = ENODATA;
        return -1;
    }
    return 0;
}

// One image of the run, as the checks before the transport and the
// programming pass both see it.
struct RunImage {
    const char *file;
    const MemBlock *destination;
    const char *context;        // "Program AF1", ...
    const FlashBlock *block;    // the flash block it goes to; nullptr when outside all
    const char *headline;       // for the flash blocks' own images
    uint64_t size = 0;          // found by the check before the run
};

// The images in the order they are programmed: AF1, AF0, WF, then the user
// regions in walk order (the last -a first).
static std::vector<RunImage> runImages(const AppParams *params)
{
    std::vector<RunImage> images;
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;) {
        const FlashBlock &b = flashBlocks[i];
        if (const char *file = imageFileOf(params, b))
            images.push_back({file, &memBlocks[b.memBlock], b.programContext, &b, b.headline});
    }
    for (const RegionNode *n = params->regions.next; n != &params->regions; n = n->next)
        images.push_back({n->file, &n->block, "Program User Region", flashBlockAt(n->block.start),
                          nullptr});
    return images;
}

// Checks one image before anything is sent: it must open and read whole,
// hold at least one byte, and fit its place in flash. Ends the tool through
// panic otherwise, with the lines that the programming pass would print.
static void checkImage(RunImage &image)
{
    if (image.block == nullptr) {
        errno = EFAULT; // a user region outside the three flash blocks
        panic(image.context);
    }
    const MemBlock &block = memBlocks[image.block->memBlock];
    const uint64_t room = static_cast<uint64_t>(block.start) + block.size - image.destination->start;

    std::vector<uint8_t> bytes;
    bool readable = false;
    if (loadImage(image.file, room, &bytes, &readable) < 0) {
        if (!readable) {
            int saved = errno;
            std::fprintf(stderr, "ERROR reading %s: ", image.file);
            errno = saved;
        }
        panic(image.context);
    }
    image.size = bytes.size();
}

// ---- Read-back (--verify) ----

static void reportVerifyProgress(void *context, uint32_t done, uint32_t total)
{
    appProgress_verify(static_cast<const char *>(context), done, total);
}

// Compares flash from address with `expected` (or with the erased value in
// every byte when expected is nullptr). A difference ends the run through
// panic after one line that names it; so does a failed read.
static void verifyRange(KHI_Handle *link, uint32_t address, const uint8_t *expected,
                        uint32_t length, const char *label, const char *context)
{
    readback_Progress progress{reportVerifyProgress, const_cast<char *>(label)};
    readback_Diff diff{};
    errno = 0;
    int r = expected != nullptr ? readback_compare(link, address, expected, length, &diff, &progress)
                                : readback_blank(link, address, length, &diff, &progress);
    if (r < 0)
        fail(context, EPROTO);
    if (r > 0) {
        v_printf(0, "Verify: flash 0x%08x holds 0x%02x, %s has 0x%02x\n", diff.address, diff.flash,
                 expected != nullptr ? "image" : "erased flash", diff.expected);
        errno = EIO;
        panic(context);
    }
}

// Every page that the block's mask erased must read as erased.
static void verifyErase(KHI_Handle *link, const FlashBlock &block)
{
    const uint8_t *mask = eraseMaskOf(&appParams, block);
    const uint32_t start = memBlocks[block.memBlock].start;
    uint32_t bytes = 0;
    // Runs of marked pages are read as one range: fewer requests.
    for (uint32_t p = 0; p < FLASH_PAGES;) {
        if (!(mask[p / 8] & (0x80 >> (p % 8)))) {
            p++;
            continue;
        }
        uint32_t first = p;
        while (p < FLASH_PAGES && (mask[p / 8] & (0x80 >> (p % 8))))
            p++;
        uint32_t length = (p - first) * FLASH_PAGE_SIZE;
        verifyRange(link, start + first * FLASH_PAGE_SIZE, nullptr, length, block.eraseContext,
                    block.verifyEraseContext);
        bytes += length;
    }
    v_printf(1, "Verified erase of %s (%u bytes)\n", block.name, bytes);
}

// The image's destination must hold the image file byte for byte.
static void verifyImage(KHI_Handle *link, const RunImage &image, const char *label)
{
    const char *context = image.block != nullptr && image.headline != nullptr
                              ? image.block->verifyContext
                              : "Verify User Region";
    File file(std::fopen(image.file, "rb"));
    std::vector<uint8_t> bytes(static_cast<size_t>(image.size));
    errno = 0;
    if (!file || std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        if (errno == 0)
            errno = EIO; // the file changed since it was programmed
        panic(context);
    }
    verifyRange(link, image.destination->start, bytes.data(), static_cast<uint32_t>(bytes.size()),
                label, context);
    v_printf(1, "Verified %s (%u bytes)\n", label, static_cast<unsigned>(bytes.size()));
}

static void programOne(KHI_Handle *link, const RunImage &image, int *seq, int *toCome)
{
    if (image.headline != nullptr)
        v_printf(0, "Programming %s with file %s\n", image.headline, image.file);
    else
        v_printf(0, "Programming %s to address %d\n", image.file,
                 static_cast<int32_t>(image.destination->start));
    --*toCome;
    errno = 0;
    const char *context = nullptr;
    const char *label = image.headline != nullptr ? image.block->name : image.file;
    appProgress_image(label, image.size);
    int r = programImage(link, image.destination, image.file, appParams.chunkSize, *seq, *toCome,
                         &context);
    if (r < 0)
        fail(context != nullptr ? context : image.context, EPROTO);
    *seq = r;
    if (runOptions.verify)
        verifyImage(link, image, label);
}

KHI_Handle *appConnect(const char *clientName)
{
    catchStopSignals();
    KHI_Handle *link;
    if (appParams.serialDevice[0] == '\0') {
        // The server path: its registration is what a failure must end,
        // from the first socket on.
        undoOnFailure = unregisterFromServer;
        errno = 0;
        if (ZSIF_StartSockets() != 0)
            fail("WinSock Init", EIO);
        printBanner(2, clientName);
        v_printf(2, "server: %s\n", appParams.serverHost);
        v_printf(2, "port: %d\n", static_cast<int>(appParams.serverPort));
        errno = 0;
        if (ZSIF_Init(&zsif, appParams.serverHost, appParams.serverPort) < 0)
            fail("ZSIF_init", EHOSTUNREACH);
        // --timeout bounds every wait for a server message; without it the
        // server is waited for as long as it takes.
        ZSMsg_setIdleTimeout(runOptions.timeoutSeconds * 1000u);
        uint8_t version[3] = {0, 0, 0};
        errno = 0;
        if (ZSIF_Identify(&zsif, version) < 0)
            fail("ZSIF_Identify", EPROTO);
        v_printf(2, "Identified ZuvoServer Version: %d.%d.%d\n", version[0], version[1], version[2]);
        errno = 0;
        if (ZSIF_Register(&zsif, clientName, APP_REGISTRATION_WORD) < 0)
            fail("ZSIF_Register", EPROTO);
        link = &zsif.khi;
    } else {
        printBanner(2, clientName);
        // On a terminal the line names the device that is actually opened
        // (on POSIX not the name built from -S); logs and scripts keep the
        // name as it has always been printed.
        char device[sizeof appParams.serialDevice + 16];
        if (!stderrIsTerminal() ||
            serialPort_deviceFor(appParams.serialDevice, device, sizeof device) < 0)
            std::snprintf(device, sizeof device, "%s", appParams.serialDevice);
        v_printf(2, "Serial Port: %s\n", device);
        v_printf(2, "Baud Rate: %d\n", appParams.baudRate);
        errno = 0;
        if (KHIU_Init(&khiu, appParams.serialDevice, static_cast<uint32_t>(appParams.baudRate),
                      appParams.deepSleep) < 0)
            fail("KHIU_Init", EIO);
        link = &khiu.khi;
        undoOnFailure = closeSerialPort;
    }

    errno = 0;
    if (KHI_Open(link) < 0)
        fail("KHI_Open", EIO);
#ifndef _WIN32
    // Whether the adapter's driver took the request for short reply
    // latency. Only on a terminal: logs and scripts keep exactly the lines
    // they have always had.
    if (link == &khiu.khi && stderrIsTerminal() && !serialPort_lowLatency(&khiu.port))
        v_printf(2, "Low latency: not available (%s)\n", std::strerror(khiu.port.lowLatencyError));
#endif
    return link;
}

int appDisconnect(KHI_Handle *link)
{
    errno = 0;
    int r = KHI_Close(link);
    if (r >= 0)
        undoOnFailure = nullptr; // KHI_Close ended the registration or released the port
    return r;
}

int appRun(void)
{
    // Every image is read whole before the link is brought up: a typo in a
    // file name must not cost a block that the run would erase first.
    catchStopSignals();
    std::vector<RunImage> images = runImages(&appParams);
    for (RunImage &image : images)
        checkImage(image);
    appProgress_start(stderr, appParams.verbosity, !runOptions.noProgress);

    KHI_Handle *link = appConnect(APP_NAME);

    int toCome = static_cast<int>(images.size());
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;) {
        const FlashBlock &b = flashBlocks[i];
        if (std::memcmp(eraseMaskOf(&appParams, b), emptyMask, 8) == 0)
            continue;
        errno = 0;
        if (flash_erase(link, b.eraseType, &appParams) == 0)
            fail(b.eraseContext, EPROTO);
        if (runOptions.verify)
            verifyErase(link, b);
    }

    int seq = 0;
    for (const RunImage &image : images)
        programOne(link, image, &seq, &toCome);

    if (appDisconnect(link) < 0)
        fail("KHI_Close", EIO);
    appProgress_done();
    return 0;
}

int appMain(int argc, char **argv)
{
    appFirstPhase(argc, argv);
    return appRun();
}
