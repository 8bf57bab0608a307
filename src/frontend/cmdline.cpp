#include "cmdline.h"
#include "console.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "KHI.h"
#include "kvRegex.h"
#include "runRecord.h"
#include "runReport.h"
#include "sha256.h"
#include "util.h"

// What -S puts in front of its argument in the device name.
constexpr char COM_PREFIX[] = "\\\\.\\COM";

// "\\.\COM" and the terminator leave 248 characters of a 256-byte buffer.
constexpr size_t MAX_SERIAL_ARG = sizeof(AppParams::serialDevice) - 8;

// The longest --timeout: a day is more than any wait of a flashing run, and
// the milliseconds stay well inside 32 bits.
constexpr unsigned long MAX_TIMEOUT_SECONDS = 86400;

CmdlineEnd cmdline_badOption(const std::string &context)
{
    CmdlineEnd end;
    end.status = 1;
    end.failure.context = context;
    end.failure.error = EINVAL;
    return end;
}

bool cmdline_wholeNumber(const char *text, unsigned long min, unsigned long max,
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

// A sub-match counts as given when it took part in the match and is not empty.
static bool given(const regmatch_t &m)
{
    return m.rm_so >= 0 && m.rm_eo > m.rm_so;
}

static std::string subText(const char *text, const regmatch_t &m)
{
    return std::string(text + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
}

// A page number of a list item: the whole sub-match must convert in the
// C constant forms (a leading 0 is octal, so "08" does not convert whole)
// to a page of the block.
static bool pageNumber(const char *text, const regmatch_t &m, long *page)
{
    unsigned long v = 0;
    if (!cmdline_wholeNumber(subText(text, m).c_str(), 0, FLASH_PAGES - 1, &v))
        return false;
    *page = static_cast<long>(v);
    return true;
}

static void setPage(uint8_t mask[8], long page)
{
    mask[page / 8] = static_cast<uint8_t>(mask[page / 8] | (0x80 >> (page % 8)));
}

// The page list of an -e option ORed into pages: every item must be one
// that pattern B reads, each page a whole number from 0 to 63, each range
// ascending with both its ends: anything else would erase nothing or the
// wrong pages while the run reports success. A list that ends in one comma
// is still read as before. 1, or -1.
static int parsePageList(const char *list, uint8_t pages[8])
{
    regex_t patternB;
    if (regcomp(&patternB, "^([0-9]+)-?([0-9]+?)(,[-,0-9]*)?$", REG_EXTENDED | REG_ICASE) != 0)
        return -1;
    int result = 1;
    for (;;) {
        regmatch_t b[5];
        long first = 0, last = 0;
        if (regexec(&patternB, list, 5, b, 0) != 0 || !pageNumber(list, b[1], &first) ||
            (given(b[2]) && !pageNumber(list, b[2], &last))) {
            result = -1;
            break;
        }
        if (!given(b[2])) {
            // "5-" is a range without its end, not page 5.
            if (list[b[1].rm_eo] == '-') {
                result = -1;
                break;
            }
            last = first;
        }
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
    return result;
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
    // A mask has at most 16 hexadecimal digits: digits right after it would
    // otherwise be read as a page list ("FF0000000000000011" adding page 11).
    if (hexGiven && listGiven && arg[m[4].rm_so - 1] != ',')
        return -1;
    if (!hexGiven && !listGiven) {
        std::memset(mask, 0xFF, 8);
        return 1;
    }
    uint8_t pages[8] = {};
    if (listGiven && parsePageList(arg + m[4].rm_so, pages) < 0)
        return -1; // a refused option changes no mask
    std::memset(mask, 0x00, 8);
    if (hexGiven)
        parseHexString(arg + m[2].rm_so, mask, 8);
    for (int i = 0; i < 8; i++)
        mask[i] = static_cast<uint8_t>(mask[i] | pages[i]);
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

int parseDataOption(RunOptions *options, const char *text)
{
    uint32_t address = 0;
    const char *colon = nullptr;
    if (text == nullptr || (colon = std::strchr(text, ':')) == nullptr)
        return -1;
    unsigned long value = 0;
    if (!cmdline_wholeNumber(std::string(text, colon).c_str(), 0, UINT32_MAX, &value))
        return -1;
    address = static_cast<uint32_t>(value);
    // parseHexString reads pairs but lets anything follow them; the whole
    // text must be pairs here, or a typo would program fewer bytes than
    // were meant (a MAC address one digit short). The walk is done here and
    // each pair is handed to parseHexString alone: its pattern, run over
    // the whole rest of a long text for every pair, would cost time and, in
    // the Windows build's std::regex, deep recursion.
    RunData data{address, {}};
    for (const char *p = colon + 1; *p != '\0'; p += 2) {
        if (!data.bytes.empty() && *p == ':')
            p++;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) ||
            !std::isxdigit(static_cast<unsigned char>(p[1])))
            return -1;
        const char pair[3] = {p[0], p[1], '\0'};
        uint8_t byte = 0;
        if (parseHexString(pair, &byte, 1) < 0)
            return -1;
        data.bytes.push_back(byte);
    }
    options->data.push_back(std::move(data));
    return 0;
}

const char *cmdline_serialArgument(const AppParams *params)
{
    const size_t prefix = sizeof COM_PREFIX - 1;
    return std::strncmp(params->serialDevice, COM_PREFIX, prefix) == 0
               ? params->serialDevice + prefix
               : "";
}

int parsePortOption(const char *text, uint16_t *port)
{
    // "abc" used to give port 0 and "70000" port 4464, another program's.
    unsigned long v = 0;
    if (!cmdline_wholeNumber(text, 1, 65535, &v))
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
    std::snprintf(params->serialDevice, sizeof params->serialDevice, "%s%s", COM_PREFIX, text);
    return 0;
}

int cmdline_commonOption(int option, const char *arg, AppParams *params, RunOptions *options,
                         CmdlineEnd *end)
{
    switch (option) {
    case 's':
        params->serverHost = arg;
        return 1;
    case 'p':
        if (parsePortOption(arg, &params->serverPort) < 0) {
            *end = cmdline_badOption("Bad -p Option");
            return -1;
        }
        return 1;
    case 'S':
        if (parseSerialOption(params, arg) < 0) {
            *end = cmdline_badOption("Bad -S Option");
            return -1;
        }
        return 1;
    case 'd':
        // -d turns the preamble off for any argument but one that starts
        // with '1' ("-d2" included), as it always has.
        params->deepSleep = arg[0] == '1' ? 1 : 0;
        return 1;
    case 'v':
        params->verbosity++;
        return 1;
    case CMDLINE_OPT_TIMEOUT: {
        unsigned long seconds = 0;
        if (!cmdline_wholeNumber(arg, 1, MAX_TIMEOUT_SECONDS, &seconds)) {
            *end = cmdline_badOption("Bad --timeout Option");
            return -1;
        }
        options->timeoutSeconds = static_cast<uint32_t>(seconds);
        return 1;
    }
    case CMDLINE_OPT_NO_PROGRESS:
        options->noProgress = true;
        return 1;
    case CMDLINE_OPT_LOG:
        options->logPath = arg; // opened once the command line is read
        return 1;
    case CMDLINE_OPT_UNIT:
        if (std::strlen(arg) > RUNRECORD_UNIT_MAX) {
            *end = cmdline_badOption("Bad --unit Option");
            return -1;
        }
        options->unit = arg;
        return 1;
    case CMDLINE_OPT_JSON:
        options->json = true;
        return 1;
    default:
        return 0;
    }
}

int cmdline_refuseWords(int argc, char **argv, int firstWord, CmdlineEnd *end)
{
    if (firstWord >= argc)
        return 0;
    *end = cmdline_badOption(std::string("Bad Argument ") + argv[firstWord]);
    return -1;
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

void writeCommonLongOptions(FILE *out, bool helpAndVersion)
{
    std::fputs("  --timeout SECONDS\n"
               "\t\tgive up a wait for the debug server after SECONDS without\n"
               "\t\ta byte, and a connection that takes longer (default: wait\n"
               "\t\tfor ever)\n"
               "  --no-progress\tno progress line on a terminal\n"
               "  --log FILE\tappend a record of the run to FILE, one line of JSON\n"
               "\t\t(docs/schema/run-record.schema.json); a record that cannot\n"
               "\t\tbe written makes the exit status 1\n"
               "  --unit ID\tname the unit in the record and the events (at most\n"
               "\t\t128 bytes)\n"
               "  --json\tevents as JSON Lines on standard output: start, each\n"
               "\t\tstep, progress, end (docs/schema/events.schema.json)\n",
               out);
    if (helpAndVersion)
        std::fputs("  --help\tthis text on standard output\n"
                   "  --version\tthe name and version on standard output\n",
                   out);
}

int cmdline_printVersion(const char *program)
{
    std::printf("%s %d.%d\n", program, APP_VERSION_MAJOR, APP_VERSION_MINOR);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// An unknown option

namespace {

// The edit distance of a and b, a swap of two neighbouring letters counting
// as one edit ("verfiy" is one from "verify").
size_t editDistance(const std::string &a, const std::string &b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

const char *cmdline_closestLongOption(const char *name, const option *longOptions)
{
    const std::string typed(name);
    if (typed.empty())
        return nullptr;
    int prefixOf = 0;
    for (const option *o = longOptions; o->name != nullptr; o++)
        if (std::strncmp(o->name, name, typed.size()) == 0)
            prefixOf++;
    if (prefixOf > 1)
        return nullptr;
    // Two edits at most, and fewer than a third of the name: "--lgo" is a
    // typo of --log, "--xyz" is nothing at all.
    const size_t bound = std::min<size_t>(2, std::max<size_t>(1, typed.size() / 3));
    const char *best = nullptr;
    size_t bestDistance = bound + 1;
    for (const option *o = longOptions; o->name != nullptr; o++) {
        const size_t d = editDistance(typed, o->name);
        if (d < bestDistance) {
            best = o->name;
            bestDistance = d;
        }
    }
    return best;
}

void cmdline_unknownOption(int argc, char **argv, const option *longOptions, CmdlineEnd *end)
{
    // getopt_long has moved optind past the word it refused, except for a
    // letter that is not the last of its group ("-xv").
    int at = optind - 1;
    if (at < 1)
        at = 1;
    const char *word = at < argc ? argv[at] : "";
    const bool longWord = std::strncmp(word, "--", 2) == 0 && word[2] != '\0';
    if (optopt == 0 && !longWord)
        return; // -? or -h as asked for: the usage text is no refusal
    if (optopt != 0 && !longWord) {
        const char letter[3] = {'-', static_cast<char>(optopt), '\0'};
        end->refusal = std::string("Bad Option ") + letter;
        return;
    }
    const std::string name(word + 2, std::strcspn(word + 2, "="));
    end->refusal = "Bad Option --" + name;
    if (optopt != 0)
        return; // a known long option without its argument, or with one too many
    const char *closest = cmdline_closestLongOption(name.c_str(), longOptions);
    if (closest != nullptr)
        std::fprintf(stderr, "%s: did you mean --%s? (--help lists the long options)\n", argv[0],
                     closest);
}

// ---------------------------------------------------------------------------
// Options from files

namespace {

struct Expansion {
    CmdlineArgs *args;
    CmdlineEnd *end;
};

int expandWord(Expansion *x, const std::string &word, int depth);

// The arguments in text, the bytes of `file`: 0, or -1 with the line of a
// quote left open.
int splitFile(Expansion *x, const std::string &file, const std::string &text, int depth)
{
    size_t i = 0;
    unsigned line = 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            line++;
            i++;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            i++;
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                i++;
            continue;
        }
        std::string word;
        const unsigned wordLine = line;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
            const char q = text[i];
            if (q != '"' && q != '\'') {
                word += q;
                i++;
                continue;
            }
            const size_t close = text.find(q, i + 1);
            if (close == std::string::npos) {
                *x->end = cmdline_badOption("Bad Option @" + file + ":" + std::to_string(wordLine));
                return -1;
            }
            word.append(text, i + 1, close - i - 1);
            for (size_t k = i + 1; k < close; k++)
                line += text[k] == '\n' ? 1 : 0;
            i = close + 1;
        }
        if (expandWord(x, word, depth) < 0)
            return -1;
    }
    return 0;
}

int expandFile(Expansion *x, const std::string &file, int depth)
{
    if (depth >= CMDLINE_FILE_DEPTH) {
        *x->end = cmdline_badOption("Bad Option @" + file + " (files nested more than " +
                                    std::to_string(CMDLINE_FILE_DEPTH) + " deep)");
        return -1;
    }
    // Only a regular file (or a directory, whose read below fails as it
    // always has) is opened: a FIFO without a writer would hold the
    // program in its open, and a device could feed it for ever. They are
    // refused at once, as --log refuses a FIFO without a reader.
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        *x->end = cmdline_badOption("Bad Option @" + file + " (not a regular file)");
        return -1;
    }
    // stdio rather than a stream: a directory opens on POSIX and only its
    // read fails (EISDIR), which a stream would take for an empty file.
    errno = 0;
    std::FILE *in = std::fopen(file.c_str(), "rb");
    std::string text;
    int error = in == nullptr ? (errno != 0 ? errno : EIO) : 0;
    if (in != nullptr) {
        char buffer[4096];
        size_t n;
        // One byte past the bound tells a file that is too large.
        while (text.size() <= CMDLINE_FILE_MAX && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            text.append(buffer, n);
        if (std::ferror(in))
            error = errno != 0 ? errno : EIO;
        std::fclose(in);
    }
    if (error == 0 && text.size() > CMDLINE_FILE_MAX)
        error = EFBIG;
    else if (error == 0 && text.find('\0') != std::string::npos)
        error = EINVAL;
    if (error != 0) {
        *x->end = cmdline_badOption("Bad Option @" + file);
        x->end->failure.error = error;
        return -1;
    }
    x->args->files.push_back(
        {file, sha256_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size())});
    return splitFile(x, file, text, depth + 1);
}

int expandWord(Expansion *x, const std::string &word, int depth)
{
    if (word.size() > 1 && word[0] == '@')
        return expandFile(x, word.substr(1), depth);
    x->args->words.push_back(word);
    return 0;
}

} // namespace

int cmdline_expandFiles(int argc, char **argv, CmdlineArgs *args, CmdlineEnd *end)
{
    *args = CmdlineArgs{};
    Expansion x{args, end};
    for (int i = 0; i < argc; i++) {
        // The program's own name is never a file of options.
        if (i == 0) {
            args->words.emplace_back(argv[0] != nullptr ? argv[0] : "");
            continue;
        }
        if (expandWord(&x, argv[i], 0) < 0)
            return -1;
    }
    // The pointers are taken once every word is in place: the vector no
    // longer moves them.
    for (std::string &w : args->words)
        args->argv.push_back(w.data());
    args->argv.push_back(nullptr);
    return 0;
}

// ---------------------------------------------------------------------------
// The record of a refused command line

int cmdline_reportRefusal(int argc, char **argv, const char *shortOptions,
                          const option *longOptions, const char *program,
                          const std::vector<RunOptionsFile> &files, const CmdlineEnd &end)
{
    if (!end.failure.failed() && end.refusal.empty())
        return end.status;
    // The options that the record needs, read again past the one that was
    // refused; nothing is printed (opterr 0) and refused values are
    // skipped.
    AppParams params;
    appDefaults(&params);
    RunOptions options;
    const int savedOpterr = opterr;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, shortOptions, longOptions, nullptr)) != -1) {
        CmdlineEnd ignored;
        if (c != '?' && c != 'h')
            cmdline_commonOption(c, optarg, &params, &options, &ignored);
    }
    opterr = savedOpterr;
    // --json itself refused (standard output taken by a file "-"): no
    // events on standard output either.
    if (end.failure.context == "Bad --json Option")
        options.json = false;
    if (options.logPath == nullptr && !options.json)
        return end.status;
    // The plan of a run that never started: who would have run, on which
    // link and unit, and where the record goes; nothing erased or written.
    options.optionsFiles = files;
    RunPlan plan;
    console_planShared(&params, options, program, &plan);
    RunContext ctx;
    if (end.failure.failed()) {
        ctx.failure = end.failure;
    } else {
        ctx.failure.context = end.refusal;
        ctx.failure.error = EINVAL;
    }
    RunReport report(&ctx, &plan, program);
    if (report.begin() < 0)
        return 1;
    return report.end(end.status);
}
