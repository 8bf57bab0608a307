#include "app.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <thread>

#include "KHI_UART.h"
#include "KHI_ZS.h"
#include "module_map.h"
#include "kvRegex.h"
#include "util.h"

AppParams appParams;
uint8_t emptyMask[8];
uint8_t fullMask[8];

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
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(stderr, format, ap);
    va_end(ap);
    return n;
}

void panic(const char *context)
{
    std::perror(context);
    ZSIF_Unregister(&zsif);
    std::exit(1);
}

// The failure exit for a cause that may have left no error number behind:
// the line then names `fallback` instead of reading "Success".
[[noreturn]] static void fail(const char *context, int fallback)
{
    if (errno == 0)
        errno = fallback;
    panic(context);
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

static void printBanner(int level)
{
    v_printf(level, "%s Ver %d.%d\n", APP_NAME, APP_VERSION_MAJOR, APP_VERSION_MINOR);
}

void printUsage(const char *invocationName)
{
    std::fprintf(stderr, "%s Ver %d.%d\n", APP_NAME, APP_VERSION_MAJOR, APP_VERSION_MINOR);
    std::fprintf(stderr, "Primary Usage: %s: [OPTION]...\n", invocationName);
    std::fputs("Program Korvalan Module flash memories.\n"
               "\n"
               " Zuvo Server Options:\n"
               "  -s\t\tZuvoServer Host Name [localhost]\n"
               "  -p\t\tZuvoServer TCP port number [7413]\n"
               " Serial Port Options:\n"
               "  -S\t\tSerial (COM) port number (e.g., for COM1 enter '1')\n"
               "  -d{0,1}\t\tDeep Sleep Wakeup preamble. Use when Korvalan Module has deep sleep "
               "enabled. Default is on.\n"
               " Input File Options:\n"
               "  -w filename\tWF  file name\n"
               "  -0 filename\tAF0 file name\n"
               "  -1 filename\tAF1 file name\n"
               "  -a address:filename\tProgram file starting at a specific address\n"
               " Flash Programming Options:\n",
               stderr);
    std::fprintf(stderr,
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
               stderr);
    std::exit(1);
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
    std::memset(mask, 0x00, 8);
    if (hexGiven)
        parseHexString(arg + m[2].rm_so, mask, 8);
    if (listGiven) {
        regex_t patternB;
        if (regcomp(&patternB, "^([0-9]+)-?([0-9]+?)(,[-,0-9]*)?$", flags) != 0)
            return 1;
        const char *list = arg + m[4].rm_so;
        for (;;) {
            regmatch_t b[5];
            if (regexec(&patternB, list, 5, b, 0) != 0)
                break;
            long first = std::strtol(subText(list, b[1]).c_str(), nullptr, 0);
            long last = given(b[2]) ? std::strtol(subText(list, b[2]).c_str(), nullptr, 0) : first;
            for (long p = first; p <= 63 && p <= last; p++)
                setPage(mask, p);
            if (!given(b[3]))
                break;
            list = list + b[3].rm_so + 1;
        }
        regfree(&patternB);
    }
    return 1;
}

int parseAddressOption(RegionNode *sentinel, const char *text)
{
    if (text == nullptr || std::strchr(text, ':') == nullptr)
        return -1;
    auto *node = static_cast<RegionNode *>(std::malloc(sizeof(RegionNode)));
    if (node == nullptr)
        return -1;
    node->block.size = 0;
    node->block.name = "User Block";
    node->block.shortName = "usr";
    char *end = nullptr;
    long start = std::strtol(text, &end, 0);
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

// "-p" and "-z": an unsigned C integer constant; text that is no number gives 0.
static unsigned long unsignedConstant(const char *text)
{
    return std::strtoul(text, nullptr, 0);
}

void parseArgs(AppParams *params, int argc, char **argv)
{
    // optind 0 makes the C library start over, so that parseArgs can run
    // more than once in one process (the tests do).
    optind = 0;
    int c;
    // getopt_long without long options is getopt: glibc runs the same code
    // for both. It is called so because MinGW's plain getopt stops at the
    // first argument that is not an option, while its getopt_long, like
    // glibc's getopt, skips such arguments and reads the options after
    // them; both platforms then read a command line alike.
    while ((c = getopt_long(argc, argv, "s:p:S:d:w:1:0:a:e:z:vh?", nullptr, nullptr)) != -1) {
        switch (c) {
        case 's':
            params->serverHost = optarg;
            break;
        case 'p':
            params->serverPort = static_cast<uint16_t>(unsignedConstant(optarg) & 0xFFFFu);
            break;
        case 'S':
            // A longer name would not fit the device buffer: refuse it
            // rather than cut it or write past the buffer.
            if (std::strlen(optarg) > MAX_SERIAL_ARG) {
                errno = EINVAL;
                panic("Bad -S Option");
            }
            std::snprintf(params->serialDevice, sizeof params->serialDevice, "\\\\.\\COM%s",
                          optarg);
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
            if (parseAddressOption(&params->regions, optarg) == -1) {
                errno = EINVAL;
                panic("Bad -a Option");
            }
            break;
        case 'e':
            if (parseEraseOption(params, optarg) < 0) {
                errno = EINVAL;
                panic("Bad -e Option");
            }
            break;
        case 'z': {
            // Every chunk travels in one download frame: 0 would never
            // advance and more than 1504 bytes would not fit.
            unsigned long size = unsignedConstant(optarg);
            if (size < 1 || size > MAX_CHUNK) {
                errno = EINVAL;
                panic("Bad -z Option");
            }
            params->chunkSize = static_cast<uint32_t>(size);
            break;
        }
        case 'v':
            params->verbosity++;
            break;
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

static uint64_t monotonicMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Waits for the status bit of a page erase. The module sets it within a few
// tens of milliseconds; a link that stops answering, or a bit that never
// comes within the bound, ends the erase instead of polling for ever.
// 1 when the bit is set, 0 when the link failed, -1 on time-out.
static int waitPageErased(KHI_Handle *link, uint32_t statusAddr)
{
    uint64_t deadline = monotonicMs() + erasePollTimeoutMs;
    for (;;) {
        uint32_t status = 0;
        if (KHI_ROMDBG_ReadChecked(link, statusAddr, 32, &status) < 0)
            return 0;
        if (status & FLASHCTL_STATUS_PAGE_DONE)
            return 1;
        if (monotonicMs() >= deadline)
            return -1;
    }
}

// A register write that the module answered. The write's result is the
// transport's receive result: negative when the exchange failed, 0 when no
// usable reply came back (the server transport's answer to a closed
// connection or a message that is no frame); the module answers every
// write with a payload.
static bool writeAnswered(KHI_Handle *link, uint32_t address, uint32_t value)
{
    int r = KHI_ROMDBG_Write(link, address, 32, value);
    if (r > 0)
        return true;
    if (r == 0 && errno == 0)
        errno = EPROTO;
    return false;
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
        if (!writeAnswered(link, base + FLASHCTL_CMD, FLASHCTL_CMD_MASS_ERASE))
            return 0;
    } else {
        for (uint32_t p = 0; p < FLASH_PAGES; p++) {
            if (!(mask[p / 8] & (0x80 >> (p % 8))))
                continue;
            if (!writeAnswered(link, base + FLASHCTL_CMD, flashctl_pageEraseCommand(p)))
                return 0;
            int done = waitPageErased(link, base + FLASHCTL_STATUS);
            if (done == 0)
                return 0; // the link failed: nothing more can be sent
            if (done < 0) {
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

// The whole pause, also when a signal comes in between.
static void pauseMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Closes the file and releases the buffer without losing the error number
// that the failure left behind.
static void releaseImage(FILE *file, uint8_t *buffer)
{
    int saved = errno;
    std::fclose(file);
    std::free(buffer);
    errno = saved;
}

int flash_program(KHI_Handle *link, const MemBlock *destination, const char *path,
                  uint32_t chunkSize, int seq, int toCome)
{
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        int saved = errno;
        std::fprintf(stderr, "ERROR reading %s: ", path);
        errno = saved;
        return -1;
    }

    // First pass: length and checksum.
    uint32_t length = 0;
    uint32_t sum = 0;
    {
        uint8_t block[8192];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, file)) > 0) {
            for (size_t i = 0; i < n; i++)
                sum += block[i];
            length += static_cast<uint32_t>(n);
        }
        // A read error (a directory, a failing disk) is not the end of the
        // file: programming a short image would report success for a module
        // that does not hold the image.
        if (std::ferror(file))
            fail("fread", EIO);
    }
    uint32_t checksum = ~sum;
    v_printf(2, "fileLength: %d\n", static_cast<int>(length));
    v_printf(2, "checksum: %08X\n", checksum);

    if (std::fseek(file, 0, SEEK_SET) != 0)
        panic("fseek");
    if (chunkSize == 0 || chunkSize > MAX_CHUNK) {
        // Zero would never advance; more would not fit a download frame.
        std::fclose(file);
        errno = EINVAL;
        return -1;
    }
    auto *buffer = static_cast<uint8_t *>(std::malloc(chunkSize));
    if (buffer == nullptr)
        panic("malloc");

    const uint32_t stagingStart = memBlocks[6].start;
    uint32_t address = stagingStart;
    const uint32_t end = stagingStart + length;
    while (address < end) {
        uint32_t chunk = end - address < chunkSize ? end - address : chunkSize;
        if (std::fread(buffer, 1, chunk, file) != chunk)
            fail("fread", EIO);
        int r = KHI_DL_DL(link, static_cast<uint8_t>(seq & 0xFF), length,
                          static_cast<uint16_t>(chunk), address, buffer);
        seq++;
        if (r < 0) {
            int saved = errno;
            v_printf(0, "\nError Uploading Image (error: %d)\n", r);
            errno = saved;
            releaseImage(file, buffer);
            return -1;
        }
        v_printf(1, ".");
        address += chunk;
    }

    int r = KHI_DL_Copy(link, static_cast<uint8_t>(toCome & 0xFF), static_cast<uint8_t>(seq & 0xFF),
                        destination->start, length, stagingStart, checksum, COPY_LAST_WORD);
    if (r < 0) {
        int saved = errno;
        v_printf(0, "\nError Programming Flash (error: %d)\n", r);
        errno = saved;
        releaseImage(file, buffer);
        return -1;
    }
    v_printf(1, "Done!\n");
    if (toCome != 0)
        pauseMs(FLASH_IMAGE_PAUSE_MS);
    releaseImage(file, buffer);
    return seq + 1;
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

static int programImage(KHI_Handle *link, const MemBlock *block, const char *file, int seq,
                        int toCome, const char *context)
{
    errno = 0;
    int r = flash_program(link, block, file, appParams.chunkSize, seq, toCome);
    if (r < 0)
        fail(context, EIO);
    return r;
}

int appRun(void)
{
    errno = 0;
    if (ZSIF_StartSockets() != 0)
        fail("WinSock Init", EIO);
    printBanner(2);

    KHI_Handle *link;
    if (appParams.serialDevice[0] == '\0') {
        v_printf(2, "server: %s\n", appParams.serverHost);
        v_printf(2, "port: %d\n", static_cast<int>(appParams.serverPort));
        errno = 0;
        if (ZSIF_Init(&zsif, appParams.serverHost, appParams.serverPort) < 0)
            fail("ZSIF_init", EHOSTUNREACH);
        uint8_t version[3] = {0, 0, 0};
        errno = 0;
        if (ZSIF_Identify(&zsif, version) < 0)
            fail("ZSIF_Identify", EPROTO);
        v_printf(2, "Identified ZuvoServer Version: %d.%d.%d\n", version[0], version[1], version[2]);
        errno = 0;
        if (ZSIF_Register(&zsif, APP_NAME, APP_REGISTRATION_WORD) < 0)
            fail("ZSIF_Register", EPROTO);
        link = &zsif.khi;
    } else {
        v_printf(2, "Serial Port: %s\n", appParams.serialDevice);
        v_printf(2, "Baud Rate: %d\n", appParams.baudRate);
        errno = 0;
        if (KHIU_Init(&khiu, appParams.serialDevice, static_cast<uint32_t>(appParams.baudRate),
                      appParams.deepSleep) < 0)
            fail("KHIU_Init", EIO);
        link = &khiu.khi;
    }

    errno = 0;
    if (KHI_Open(link) < 0)
        fail("KHI_Open", EIO);

    int toCome = (appParams.af1File ? 1 : 0) + (appParams.af0File ? 1 : 0) +
                 (appParams.wfFile ? 1 : 0);
    for (RegionNode *n = appParams.regions.next; n != &appParams.regions; n = n->next)
        toCome++;

    struct EraseStep {
        const uint8_t *mask;
        int type;
        const char *context;
    };
    const EraseStep erases[] = {{appParams.af1EraseMask, 3, "Erase AF1"},
                                {appParams.af0EraseMask, 2, "Erase AF0"},
                                {appParams.wfEraseMask, 1, "Erase WF"}};
    for (const auto &e : erases) {
        if (std::memcmp(e.mask, emptyMask, 8) == 0)
            continue;
        errno = 0;
        if (flash_erase(link, e.type, &appParams) == 0)
            fail(e.context, ETIMEDOUT);
    }

    int seq = 0;
    if (appParams.af1File) {
        v_printf(0, "Programming APP Flash 1 (AF1) with file %s\n", appParams.af1File);
        seq = programImage(link, &memBlocks[3], appParams.af1File, seq, --toCome, "Program AF1");
    }
    if (appParams.af0File) {
        v_printf(0, "Programming APP Flash 0 (AF0) with file %s\n", appParams.af0File);
        seq = programImage(link, &memBlocks[2], appParams.af0File, seq, --toCome, "Program AF0");
    }
    if (appParams.wfFile) {
        v_printf(0, "Programming WLAN Flash (WF) with file %s\n", appParams.wfFile);
        seq = programImage(link, &memBlocks[1], appParams.wfFile, seq, --toCome, "Program WF");
    }
    for (RegionNode *n = appParams.regions.next; n != &appParams.regions; n = n->next) {
        v_printf(0, "Programming %s to address %d\n", n->file, static_cast<int32_t>(n->block.start));
        seq = programImage(link, &n->block, n->file, seq, --toCome, "Program User Region");
    }

    errno = 0;
    if (KHI_Close(link) < 0)
        fail("KHI_Close", EIO);
    return 0;
}

int appMain(int argc, char **argv)
{
    appFirstPhase(argc, argv);
    return appRun();
}
