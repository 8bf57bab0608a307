// kv_flashread: its parts (the -a parser, the files, the map line) in
// process, and the built program against the built kv_modsim over TCP and
// over a pseudo-terminal, with kv_flashprogram writing what it reads back.
// The emulator's flash files are the evidence of what the module holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "flashProgram.h"
#include "flashread.h"
#include "outputFile.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::RunResult;
using kvtest::TempDir;

// 133120 bytes. AF1 starts at 0x08000000, so its last byte is at 0x080207FF and 0x08020800 is the
// first address past it; the boundary cases below are built on these two.
constexpr uint32_t BLOCK = 0x20800;
// 0x1F800 is 63 * 2048, the start of page 63 in the page map. From here to the end of the block
// are 0x1000 = 4096 bytes, which is why a 4097-byte file is too long at this address.
constexpr uint32_t USER_OFFSET = 0x1F800; // 0x0801F800 within AF1

// Text for failure messages: a bare status mismatch says little about a child process, so the
// assertions stream both of its outputs as well.
std::string describe(const RunResult &r)
{
    return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err;
}

// The program's own path goes first as argv[0]. The expected usage and option errors contain
// KV_FLASHREAD_BIN for that reason.
RunResult flashread(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KV_FLASHREAD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::runProgram(argv, 30000);
}

RunResult flashprogram(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KV_FLASHPROGRAM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::runProgram(argv, 30000);
}

// The first list is taken by value, so a Module's link options stay unchanged and can start
// several command lines. Order is kept: a's options come before b's.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A set makes the comparison independent of directory order, and comparing the whole set also
// catches a temporary file with an unexpected name. Subfolders appear by name and are not entered.
std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// A range that runs past the end gives an empty vector instead of reading out of bounds, so a
// short file shows up as a failed comparison in the caller.
Bytes slice(const Bytes &b, size_t off, size_t n)
{
    if (off + n > b.size())
        return {};
    return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

// ---------------------------------------------------------------------------
// -a in process

struct RegionCase {
    std::string name;
    std::string text;
    // Whether -c is in force. It decides if the length may be left out: "0x0801F800:f.bin" is good
    // with it and refused without it.
    bool compare;
    bool ok;
    uint32_t address;
    // 0 in a good case means that no length was given. A length written as 0 is refused, so the
    // two cannot be confused.
    uint32_t length;
    std::string file;
};
// GoogleTest finds this overload through the type's namespace and prints the case name; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const RegionCase &c, std::ostream *os) { *os << c.name; }

// Numbers follow C prefixes: 01000000000 is octal for 8^9 = 0x08000000. The oversized values would
// look harmless if cut to 32 bits (0x108000000 becomes the good address 0x08000000), so they must
// be refused as too large. Colons after the length belong to the name, as in "a:b", and with -c a
// second field without a colon after it is the name, even "12.bin".
std::vector<RegionCase> regionCases()
{
    return {
        {"HexAddressDecimalLength", "0x0801F800:2048:f.bin", false, true, 0x0801F800, 2048, "f.bin"},
        {"HexLength", "0x08000000:0x10:f.bin", false, true, 0x08000000, 16, "f.bin"},
        {"OctalAddress", "01000000000:4:f", false, true, 0x08000000, 4, "f"},
        {"FileNameWithColons", "0x08000000:4:a:b", false, true, 0x08000000, 4, "a:b"},
        {"LastByteOfAF1", "0x080207FF:1:f", false, true, 0x080207FF, 1, "f"},
        {"WholeSharedRam", "0x04000000:0x30000:f", false, true, 0x04000000, 0x30000, "f"},
        {"CompareWithoutLength", "0x0801F800:f.bin", true, true, 0x0801F800, 0, "f.bin"},
        {"CompareNameThatStartsWithDigits", "0x08000000:12.bin", true, true, 0x08000000, 0, "12.bin"},
        {"CompareWithLength", "0x08000000:16:f", true, true, 0x08000000, 16, "f"},
        {"NoLengthWithoutCompare", "0x0801F800:f.bin", false, false, 0, 0, ""},
        {"DigitNameWithoutCompare", "0x08000000:12.bin", false, false, 0, 0, ""},
        {"NoColon", "0x08000000", true, false, 0, 0, ""},
        {"EmptyAddress", ":16:f", false, false, 0, 0, ""},
        {"EmptyLength", "0x08000000::f", false, false, 0, 0, ""},
        {"ZeroLength", "0x08000000:0:f", false, false, 0, 0, ""},
        {"EmptyFile", "0x08000000:16:", false, false, 0, 0, ""},
        {"EmptyFileCompare", "0x08000000:", true, false, 0, 0, ""},
        {"SignedAddress", "-1:16:f", false, false, 0, 0, ""},
        {"PlusSign", "+0x08000000:16:f", false, false, 0, 0, ""},
        {"SpaceBeforeColon", "0x08000000 :16:f", false, false, 0, 0, ""},
        {"LeadingSpace", " 0x08000000:16:f", false, false, 0, 0, ""},
        {"TrailingJunkInAddress", "0x08000000x:16:f", false, false, 0, 0, ""},
        {"TrailingJunkInLength", "0x08000000:16k:f", false, false, 0, 0, ""},
        {"AddressPast32Bits", "0x108000000:16:f", false, false, 0, 0, ""},
        {"LengthPast32Bits", "0x08000000:0x100000000:f", false, false, 0, 0, ""},
        {"OutsideTheMap", "0x00000000:4:f", false, false, 0, 0, ""},
        {"JustPastAF1", "0x08020800:1:f", false, false, 0, 0, ""},
        {"RunsPastAF1", "0x080207FF:2:f", false, false, 0, 0, ""},
        {"SpansTwoEntries", "0x07000000:0x1500:f", false, false, 0, 0, ""},
        {"CompareAddressOutsideTheMap", "0x09000000:f", true, false, 0, 0, ""},
    };
}

class FlashreadRegionParse : public ::testing::TestWithParam<RegionCase> {};

TEST_P(FlashreadRegionParse, FieldsOrRefusal)
{
    const RegionCase &c = GetParam();
    // Filled with values that no case expects, so a parse that succeeds without setting a field
    // fails the comparisons, and a refusal can be shown to leave the file name alone.
    FlashreadRegion r{1, 2, "untouched"};
    // Cleared first, or an EINVAL left by an earlier case would satisfy the check after a refusal
    // that sets no errno.
    errno = 0;
    int result = flashread_parseRegion(c.text.c_str(), c.compare, &r);
    if (!c.ok) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(r.file, "untouched");
        return;
    }
    // Fatal, since after a failed parse the fields still hold the filler values and comparing them
    // would only add noise.
    ASSERT_EQ(result, 0);
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(std::string(r.file), c.file);
}

// The last argument turns the case name into the test's name, so names must be unique within a
// suite and made of letters and digits. The same holds for the other suites here.
INSTANTIATE_TEST_SUITE_P(Cases, FlashreadRegionParse, ::testing::ValuesIn(regionCases()),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Files and the map line in process

TEST(FlashreadFile, WritesReplacesAndLeavesNoTemporary)
{
    TempDir dir;
    const std::string path = dir.file("out.bin");
    // The old content differs from the new in both length and bytes, so leftovers of it would show
    // in the comparison below.
    dir.write("out.bin", Bytes(10, 0x11));
    const Bytes bytes = kvtest::patternBytes(5000, 3);
    // The umask belongs to the whole process. It is put back before the first ASSERT, which leaves
    // the function on failure and would otherwise pass 022 on to later tests. 022 clears the write
    // bits of group and others, turning 0666 into 0644.
    mode_t old = umask(022);
    int r = outputFile_write(path.c_str(), bytes.data(), bytes.size());
    umask(old);
    ASSERT_EQ(r, 0) << std::strerror(errno);
    EXPECT_EQ(kvtest::readFile(path), bytes);
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"out.bin"}));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "as any file the user creates";
}

TEST(FlashreadFile, FailureLeavesNothingBehind)
{
    TempDir dir;
    const Bytes bytes(100, 0x22);
    errno = 0;
    EXPECT_EQ(outputFile_write(dir.file("missing/out.bin").c_str(), bytes.data(), bytes.size()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A directory where the file should go: the rename fails, the
    // temporary goes again and the directory stays as it was.
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0700), 0);
    // A file inside the directory lets the last check show that the contents survived and not just
    // the name.
    dir.write("taken/keep", Bytes(3, 1));
    errno = 0;
    EXPECT_EQ(outputFile_write(dir.file("taken").c_str(), bytes.data(), bytes.size()), -1);
    // Just some error is required here: the code depends on which system call refuses the
    // directory.
    EXPECT_NE(errno, 0);
    // This also covers the first call: neither "missing" nor a temporary may have been created in
    // the folder.
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"taken"}));
    EXPECT_EQ(entries(dir.file("taken")), (std::set<std::string>{"keep"}));
}

struct LoadCase {
    std::string name;
    int size; // -1: no file; -2: a directory
    int result;
    int error;
    // Whether the failure lies before or after opening: false for a missing file and for a
    // directory, true where the contents decide, even when they are refused as empty or too large.
    bool opened;
};
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class FlashreadLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(FlashreadLoad, ResultErrnoAndKind)
{
    const LoadCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("f.bin");
    // The negative markers must become 0 before the cast, as -1 converted to size_t would ask for
    // an enormous buffer.
    const Bytes content = kvtest::patternBytes(c.size > 0 ? static_cast<size_t>(c.size) : 0, 5);
    if (c.size >= 0)
        dir.write("f.bin", content);
    if (c.size == -2) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    Bytes got;
    // Starts as the opposite of the expected value, so loadImage has to set it on success and on
    // failure for the check to pass.
    bool opened = !c.opened;
    errno = 0;
    // The limit is 100 bytes and inclusive: 100 load, 101 fail with EFBIG.
    EXPECT_EQ(loadImage(path.c_str(), 100, &got, &opened), c.result);
    EXPECT_EQ(opened, c.opened);
    if (c.result == 0) {
        EXPECT_EQ(got, content);
    } else {
        // Looked at on failure alone, because a successful call makes no promise about errno.
        EXPECT_EQ(errno, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashreadLoad,
                         ::testing::Values(LoadCase{"Missing", -1, -1, ENOENT, false},
                                           LoadCase{"Directory", -2, -1, EISDIR, false},
                                           LoadCase{"Empty", 0, -1, ENODATA, true},
                                           LoadCase{"OneByte", 1, 0, 0, true},
                                           LoadCase{"ExactlyTheLimit", 100, 0, 0, true},
                                           LoadCase{"OneByteTooMany", 101, -1, EFBIG, true}),
                         [](const auto &info) { return info.param.name; });

// The name is padded to four columns so the maps line up, then come 64 marks, two spaces and the
// count. With pages 0, 1 and 63 in use that is "##", 61 dots and "#", and the count is 3.
TEST(FlashreadMap, LineLayout)
{
    uint8_t none[64] = {};
    EXPECT_EQ(console_mapLine("WF", none, 64), "WF  " + std::string(64, '.') + "  0 of 64 pages in use\n");
    uint8_t some[64] = {};
    some[0] = some[1] = some[63] = 1;
    EXPECT_EQ(console_mapLine("AF1", some, 64),
              "AF1 ##" + std::string(61, '.') + "#  3 of 64 pages in use\n");
}

// ---------------------------------------------------------------------------
// The program's exits that need no module

const std::string kUsageBody =
    "Primary Usage: " KV_FLASHREAD_BIN ": [OPTION]...\n"
    "Read Korvalan Module flash memories back.\n"
    "\n"
    " Zuvo Server Options:\n"
    "  -s\t\tZuvoServer Host Name [localhost]\n"
    "  -p\t\tZuvoServer TCP port number [7413]\n"
    " Serial Port Options:\n"
    "  -S\t\tSerial (COM) port number (e.g., for COM1 enter '1')\n"
    "  -d{0,1}\t\tDeep Sleep Wakeup preamble. Use when Korvalan Module has deep sleep enabled. "
    "Default is on.\n"
    " Output File Options:\n"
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
    "\n";
// Must stay below kUsageBody: namespace-scope strings of one source file are initialised from top
// to bottom, and this one copies the other.
const std::string kUsage = "kv_flashread Ver 0.5\n" + kUsageBody;
// What --help adds after the usage text.
const std::string kLongOptions = "Long options:\n"
                                 "  --format bin|ihex|srec\n"
                                 "\t\twrite the files raw (bin, the default), or as Intel HEX\n"
                                 "\t\tor S-record with their absolute addresses\n"
                                 "  --image FILE\twith -c: compare the bytes that an Intel HEX,\n"
                                 "\t\tS-record or ELF file places with flash (repeatable)\n"
                                 "  --timeout SECONDS\n"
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
                                 "\t\tstep, progress, end (docs/schema/events.schema.json)\n";

// Both streams are compared in full, so any added or reworded line in the program's messages needs
// a matching change here.
struct ExitCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};
void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

// Round brackets choose the constructor that repeats a character; braces would be read as a list
// of characters.
const std::string kLongName(249, 'x');

// Usage asked for with -h or -? goes to standard error with status 1, while --help and --version
// print to standard output with status 0. Most of the bad-option cases carry -m, which gives the
// program something to do; otherwise the plain usage text could be the answer for the wrong
// reason. 65536 is the first port number that does not fit 16 bits.
std::vector<ExitCase> exitCases()
{
    const std::string bad = ": Invalid argument\n";
    return {
        {"NoOptions", {}, 1, "", kUsage},
        {"NothingToDo", {"-v", "-c", "-s", "127.0.0.1"}, 1, "", kUsage},
        {"Help", {"-h", "-m"}, 1, "", kUsage},
        {"Question", {"-?"}, 1, "", kUsage},
        {"LongHelp", {"--help"}, 0, kUsage + kLongOptions, ""},
        {"Version", {"--version"}, 0, "kv_flashread 0.5\n", ""},
        {"Unknown", {"-x"}, 1, "", KV_FLASHREAD_BIN ": invalid option -- 'x'\n" + kUsage},
        {"MissingArgument", {"-m", "-1"}, 1, "", KV_FLASHREAD_BIN ": option requires an argument -- '1'\n" + kUsage},
        {"StrayWord", {"-m", "out.bin"}, 1, "", "Bad Argument out.bin: Invalid argument\n"},
        {"ImageWithoutCompare", {"--image", "app.hex"}, 1, "", "Bad --image Option: Invalid argument\n"},
        {"UnknownFormat", {"-m", "--format", "elf"}, 1, "", "Bad --format Option: Invalid argument\n"},
        {"PortZero", {"-m", "-p", "0"}, 1, "", "Bad -p Option" + bad},
        {"PortPast16Bits", {"-m", "-p", "65536"}, 1, "", "Bad -p Option" + bad},
        {"PortNotANumber", {"-m", "-p", "http"}, 1, "", "Bad -p Option" + bad},
        {"SerialNameTooLong", {"-m", "-S", kLongName}, 1, "", "Bad -S Option" + bad},
    };
}

class FlashreadExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(FlashreadExit, StatusAndBothStreams)
{
    const ExitCase &c = GetParam();
    RunResult r = flashread(c.args);
    // Checked before the streams, since the output of a run that was cut short proves nothing
    // about the messages.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashreadExit, ::testing::ValuesIn(exitCases()),
                         [](const auto &info) { return info.param.name; });

// -c checks every file before the link is brought up: nobody listens on
// the port given, so a line about the link would mean it was tried.
struct CompareFileCase {
    std::string name;
    std::vector<std::string> args; // %D stands for the temporary folder
    std::string err;               // likewise
};
void PrintTo(const CompareFileCase &c, std::ostream *os) { *os << c.name; }

class FlashreadCompareFile : public ::testing::TestWithParam<CompareFileCase> {};

// The search restarts at the front after each replacement, so a text may hold several %D. The
// folder's own path must not contain %D, or the loop would not end.
std::string expand(std::string s, const std::string &dir)
{
    for (size_t at; (at = s.find("%D")) != std::string::npos;)
        s.replace(at, 2, dir);
    return s;
}

TEST_P(FlashreadCompareFile, FailsBeforeTheLink)
{
    const CompareFileCase &c = GetParam();
    TempDir dir;
    dir.write("empty.bin", {});
    dir.write("block.bin", Bytes(BLOCK, 0xFF));
    dir.write("blockPlus1.bin", Bytes(BLOCK + 1, 0xFF));
    dir.write("17.bin", Bytes(17, 0xFF));
    dir.write("4097.bin", Bytes(4097, 0xFF));
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", "1", "-c"};
    for (const auto &a : c.args)
        args.push_back(expand(a, dir.path));
    RunResult r = flashread(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    // An exact match, not a search: one extra line about a failed connection would fail the test.
    EXPECT_EQ(r.err, expand(c.err, dir.path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashreadCompareFile,
    ::testing::Values(
        CompareFileCase{"Missing", {"-1", "%D/missing.bin"},
                        "ERROR reading %D/missing.bin: Compare AF1: No such file or directory\n"},
        CompareFileCase{"Empty", {"-0", "%D/empty.bin"}, "Compare AF0: No data available\n"},
        CompareFileCase{"LongerThanTheBlock", {"-w", "%D/blockPlus1.bin"}, "Compare WF: File too large\n"},
        CompareFileCase{"LongerThanTheLength", {"-a", "0x08000000:16:%D/17.bin"}, "Compare Region: File too large\n"},
        CompareFileCase{"PastTheEndOfTheEntry", {"-a", "0x0801F800:%D/4097.bin"}, "Compare Region: File too large\n"},
        CompareFileCase{"LaterFileIsCheckedToo", {"-1", "%D/block.bin", "-a", "0x08000000:%D/missing.bin"},
                        "ERROR reading %D/missing.bin: Compare Region: No such file or directory\n"}),
    [](const auto &info) { return info.param.name; });

// An output name that can be no output (a directory) is refused before the
// link opens: nothing listens on port 1, and the line names the file.
TEST(FlashreadOutput, DirectoryIsRefusedBeforeTheLink)
{
    TempDir dir;
    dir.subdir("out");
    RunResult r = flashread({"-s", "127.0.0.1", "-p", "1", "-1", dir.file("out")});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "Write " + dir.file("out") + ": Is a directory\n");
}

// ---------------------------------------------------------------------------
// Against the emulator, over both transports

struct Transport {
    std::string name;
    bool uart;
};
void PrintTo(const Transport &t, std::ostream *os) { *os << t.name; }

// An emulator with its flash in dir/flash, and the options that reach it.
struct Module {
    // Declared before emu and therefore destroyed after it, so the folder object outlives the
    // emulator that works in it.
    TempDir dir;
    kvtest::Emulator emu;
    std::vector<std::string> link;

    // Starts the emulator and fills link, which is usable only after a true result. Extra options
    // go last on the emulator's command line. On false the callers print emu.ready.
    bool start(bool uart, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"--flash-dir", dir.file("flash"), "--trace", dir.file("trace")};
        if (uart) {
            args = cat(args, {"--uart", "--link", dir.file("tty")});
            // The serial name is chosen here, so the options are known before the start. -d0 turns
            // off the deep sleep preamble, which is on by default.
            link = {"-S", dir.file("tty"), "-d0"};
        } else {
            args = cat(args, {"--port", "0"});
        }
        if (!emu.start(cat(args, extra)))
            return false;
        // Over TCP the emulator is started with port 0 and the system picks a free port, so
        // emu.port can be read only once the start has succeeded.
        if (!uart)
            link = {"-s", "127.0.0.1", "-p", emu.port};
        return true;
    }
    Bytes flash(const char *block) const { return kvtest::readFile(dir.file(std::string("flash/") + block)); }
    // kv_flashprogram erases AF1 and programs image into it and user at
    // 0x0801F800; the files it was given.
    std::pair<std::string, std::string> programAF1(const Bytes &image, const Bytes &user) const
    {
        std::pair<std::string, std::string> paths = {dir.write("image.bin", image), dir.write("user.bin", user)};
        RunResult p = flashprogram(cat(link, {"-e1", "-1", paths.first, "-a", "0x0801F800:" + paths.second}));
        // Not an ASSERT, because GoogleTest's fatal assertions cannot be used in a function that
        // returns a value. A failed run is recorded and the caller carries on.
        EXPECT_EQ(p.status, 0) << describe(p);
        return paths;
    }
};

class FlashreadModule : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Link, FlashreadModule,
                         ::testing::Values(Transport{"Tcp", false}, Transport{"Uart", true}),
                         [](const auto &info) { return info.param.name; });

TEST_P(FlashreadModule, RoundTripOfABlockAndARegion)
{
    Module m;
    ASSERT_TRUE(m.start(GetParam().uart)) << m.emu.ready;
    // Two different patterns, so a region read from the wrong address cannot pass for the other
    // data.
    const Bytes image = kvtest::patternBytes(40000, 31), user = kvtest::patternBytes(1000, 32);
    m.programAF1(image, user);

    const std::string blockOut = m.dir.file("af1.out"), userOut = m.dir.file("user.out");
    RunResult r = flashread(cat(m.link, {"-1", blockOut, "-a", "0x0801F800:1000:" + userOut, "-v"}));
    // The emulator is stopped before its flash file is read further down, and its exit status is
    // checked along the way.
    EXPECT_EQ(m.emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    // The -v reports belong on standard error; standard output stays free for data.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Read AF1: 133120 bytes from 0x08000000 into " + blockOut +
                         "\nRead Region: 1000 bytes from 0x0801f800 into " + userOut + "\n");

    const Bytes block = kvtest::readFile(blockOut);
    // The read is checked against the emulator's own file first, which covers the bytes between
    // the two programmed ranges as well.
    EXPECT_EQ(block, m.flash("af1.bin")) << "the block as the module holds it";
    // Fatal, since slice gives an empty result on a short block and the next two failures would
    // hide the real cause.
    ASSERT_EQ(block.size(), BLOCK);
    EXPECT_EQ(slice(block, 0, image.size()), image);
    EXPECT_EQ(slice(block, USER_OFFSET, user.size()), user);
    EXPECT_EQ(kvtest::readFile(userOut), user);
}

TEST_P(FlashreadModule, CompareEqualAndDifferent)
{
    Module m;
    ASSERT_TRUE(m.start(GetParam().uart)) << m.emu.ready;
    const Bytes image = kvtest::patternBytes(5000, 41), user = kvtest::patternBytes(300, 42);
    const auto [imagePath, userPath] = m.programAF1(image, user);

    // The files are shorter than what they are compared with: just 5000 of AF1's 133120 bytes are
    // checked, and the region without a length takes the file's 300.
    RunResult same = flashread(cat(m.link, {"-c", "-1", imagePath, "-a", "0x0801F800:" + userPath, "-v"}));
    EXPECT_EQ(same.status, 0) << describe(same);
    EXPECT_EQ(same.err, "Compare AF1: 5000 bytes from 0x08000000 match " + imagePath +
                            "\nCompare Region: 300 bytes from 0x0801f800 match " + userPath + "\n");

    // One byte changed in each file, and a third region that matches.
    Bytes otherImage = image, otherUser = user;
    // Inverting the bits guarantees a different byte whatever the pattern holds there.
    otherImage[0x123] = static_cast<uint8_t>(image[0x123] ^ 0xFF);
    // The last byte of the region, so a comparison that stops one short would miss it. 299 is
    // 0x12B, giving 0x0801F92B in the message. The pattern must not already hold 0x12 here.
    otherUser[299] = 0x12;
    const std::string otherImagePath = m.dir.write("other.bin", otherImage),
                      otherUserPath = m.dir.write("otheruser.bin", otherUser),
                      headPath = m.dir.write("head.bin", slice(image, 0, 16));
    // The first mismatch must not end the run, as the second one is expected too. The matching
    // third region prints nothing without -v and does not turn the status back to 0.
    RunResult differ = flashread(cat(m.link, {"-c", "-1", otherImagePath, "-a", "0x0801F800:300:" + otherUserPath,
                                              "-a", "0x08000000:16:" + headPath}));
    EXPECT_EQ(m.emu.stop(), 0);
    EXPECT_EQ(differ.status, 1) << describe(differ);
    EXPECT_EQ(differ.out, "");
    char expected[200];
    // The flash side comes from the unchanged image and user, the file side from the altered
    // copies. Both lines together stay well within the 200 bytes.
    std::snprintf(expected, sizeof expected,
                  "Compare AF1: flash 0x08000123 holds 0x%02x, file has 0x%02x\n"
                  "Compare Region: flash 0x0801f92b holds 0x%02x, file has 0x12\n",
                  image[0x123], otherImage[0x123], user[299]);
    EXPECT_EQ(differ.err, expected);
}

TEST_P(FlashreadModule, PageMapOfAFewProgrammedPages)
{
    Module m;
    ASSERT_TRUE(m.start(GetParam().uart)) << m.emu.ready;
    // AF1: pages 0 to 2 (5000 bytes); AF0: page 4 alone; WF blank.
    const std::string a = m.dir.write("a.bin", kvtest::patternBytes(5000, 51));
    const std::string b = m.dir.write("b.bin", kvtest::patternBytes(2048, 53));
    // Erasing the three blocks gives the blank pages their known state. A page is 2048 bytes: 5000
    // bytes reach into the third page, and 0x06002000 is 0x2000 = 4 * 2048 into AF0, so exactly
    // page 4 is filled.
    RunResult p = flashprogram(cat(m.link, {"-e1", "-e0", "-ew", "-1", a, "-a", "0x06002000:" + b}));
    ASSERT_EQ(p.status, 0) << describe(p);
    RunResult r = flashread(cat(m.link, {"-m"}));
    EXPECT_EQ(m.emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // The map is the result that was asked for, hence standard output. The lines come as WF, AF0,
    // AF1.
    EXPECT_EQ(r.out, "WF  " + std::string(64, '.') + "  0 of 64 pages in use\n" +
                         "AF0 ....#" + std::string(59, '.') + "  1 of 64 pages in use\n" +
                         "AF1 ###" + std::string(61, '.') + "  3 of 64 pages in use\n");
}

TEST_P(FlashreadModule, UnwritableTargetFails)
{
    Module m;
    ASSERT_TRUE(m.start(GetParam().uart)) << m.emu.ready;
    // The parent folder does not exist. The emulator is running, so the single error line expected
    // below cannot be about the link.
    const std::string target = m.dir.file("missing/af0.bin");
    RunResult r = flashread(cat(m.link, {"-0", target}));
    EXPECT_EQ(m.emu.stop(), 0);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "Write " + target + ": No such file or directory\n");
}

// "-" writes to standard output; a symbolic link writes its target and
// stays a link; an existing file keeps its mode.
TEST_P(FlashreadModule, StandardOutputLinksAndModesAreKept)
{
    Module m;
    ASSERT_TRUE(m.start(GetParam().uart)) << m.emu.ready;
    const Bytes image = kvtest::patternBytes(3000, 5);
    m.programAF1(image, Bytes(16, 1));
    RunResult out = flashread(cat(m.link, {"-a", "0x08000000:3000:-"}));
    ASSERT_EQ(out.status, 0) << describe(out);
    // The captured text is turned back into bytes, which keeps zero bytes in the data. Any message
    // mixed into standard output would break the equality.
    EXPECT_TRUE(Bytes(out.out.begin(), out.out.end()) == image);

    const std::string target = m.dir.write("target.bin", {9});
    // 0600 differs from the 0644 that a new file gets under umask 022, so a replacement that
    // forgets the old mode is noticed.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), m.dir.file("link.bin").c_str()), 0);
    RunResult viaLink = flashread(cat(m.link, {"-a", "0x08000000:3000:" + m.dir.file("link.bin")}));
    EXPECT_EQ(m.emu.stop(), 0);
    ASSERT_EQ(viaLink.status, 0) << describe(viaLink);
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(lstat(m.dir.file("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(kvtest::readFile(target) == image);
}

// A link that drops in the middle of a read: the run fails with the read's
// context, and the target keeps what it held, with no temporary beside it.
// Over TCP the emulator closes the connection on the fifth frame; over the
// serial line (paced, so that the read takes seconds) the emulator goes
// away once the read is under way.
TEST_P(FlashreadModule, LinkDropDuringAReadLeavesNoFile)
{
    const bool uart = GetParam().uart;
    Module m;
    // At 115200 baud and ten bits per byte about 11520 bytes pass per second, so the 133120 bytes
    // of WF need more than 11 seconds. That leaves time to stop the emulator in the middle.
    ASSERT_TRUE(m.start(uart, uart ? std::vector<std::string>{"--baud", "115200"}
                                   : std::vector<std::string>{"--fault", "disconnect-after=5"}))
        << m.emu.ready;
    // The outputs get a folder of their own, since the emulator's flash, trace and terminal link
    // would otherwise appear in the listing checked at the end.
    ASSERT_EQ(mkdir(m.dir.file("out").c_str(), 0700), 0);
    // WF is read first: its file exists and must keep its content; AF1's
    // is never reached.
    const Bytes old = {1, 2, 3};
    m.dir.write("out/wf.bin", old);
    const std::string target = m.dir.file("out/wf.bin"), fresh = m.dir.file("out/af1.bin");

    // -1 stands before -w on purpose of the order: the blocks are read in the program's order, not
    // that of the command line, and WF still comes first.
    std::vector<std::string> args = cat(m.link, {"-1", fresh, "-w", target});
    RunResult r;
    if (uart) {
        // The thread refers to r and args of this function, so it has to be joined before they are
        // used again or go away. No fatal assertion may stand between here and the join: returning
        // with the thread still joinable would terminate the process.
        std::thread run([&] { r = flashread(args); });
        // Wait (bounded) until a few dump requests reached the module, then
        // take the module away.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The trace is opened and read from the start in every round, because the emulator is
            // still adding to it.
            std::ifstream trace(m.dir.file("trace"));
            std::string all((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
            size_t rx = 0;
            for (size_t at = all.find(" RX "); at != std::string::npos; at = all.find(" RX ", at + 1))
                rx++;
            // Three received frames show that the exchange has begun. The deadline keeps a stuck
            // run from blocking the test, which then goes on to stop the emulator anyway.
            if (rx >= 3 || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(m.emu.stop(), 0);
        // After the join the thread's write to r is visible here, so the checks below may read it.
        run.join();
    } else {
        r = flashread(args);
        EXPECT_EQ(m.emu.stop(), 0);
    }
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_FALSE(r.timedOut);
    // rfind with position 0 tests for a prefix: it gives 0 only if the text starts with "Read WF:
    // ".
    EXPECT_EQ(r.err.rfind("Read WF: ", 0), 0u) << describe(r);
    // One newline means one message: after the failed WF read the program must not try AF1 and
    // complain again.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << describe(r);
    // Neither a temporary nor af1.bin may exist, and the check after this one shows that wf.bin
    // was not cut short or partly overwritten.
    EXPECT_EQ(entries(m.dir.file("out")), (std::set<std::string>{"wf.bin"}));
    EXPECT_EQ(kvtest::readFile(target), old);
}

// Fixed to TCP, because the server, port and version lines describe such a connection. The
// expected text also fixes their order, ahead of the read's own report.
TEST(FlashreadModuleTcp, BannerAndConnectionLinesAtTwoV)
{
    Module m;
    ASSERT_TRUE(m.start(false, {"--server-version", "2.5.1"})) << m.emu.ready;
    RunResult r = flashread(cat(m.link, {"-a", "0x08000000:8:" + m.dir.file("w.bin"), "-vv"}));
    EXPECT_EQ(m.emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "kv_flashread Ver 0.5\nserver: 127.0.0.1\nport: " + m.emu.port +
                         "\nIdentified ZuvoServer Version: 2.5.1\n"
                         "Read Region: 8 bytes from 0x08000000 into " + m.dir.file("w.bin") + "\n");
    // Nothing was programmed into this module, and blank flash reads as 0xFF.
    EXPECT_EQ(kvtest::readFile(m.dir.file("w.bin")), Bytes(8, 0xFF));
}

// Bad -a values end the run before the link; their well-formed neighbours
// read what the module holds.
struct AddressCase {
    std::string name;
    std::string arg; // %F stands for the output file
    uint32_t offset; // within AF1, for a good one
    // 0 can mark a refusal because a length of 0 is itself refused, so no good case needs it.
    uint32_t length; // 0: refused
};
void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.name; }

class FlashreadAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(FlashreadAddress, RefusedOrRead)
{
    const AddressCase &c = GetParam();
    Module m;
    // The flash folder and af1.bin have to be in place before the emulator starts, as the reads
    // below expect this content without any programming step.
    ASSERT_EQ(mkdir(m.dir.file("flash").c_str(), 0700), 0);
    const Bytes af1 = kvtest::patternBytes(BLOCK, 61);
    m.dir.write("flash/af1.bin", af1);
    ASSERT_TRUE(m.start(false)) << m.emu.ready;
    std::string arg = c.arg;
    // Replaces one %F at most; the case with an empty file name has none and is passed on as it
    // stands.
    if (auto at = arg.find("%F"); at != std::string::npos)
        arg.replace(at, 2, m.dir.file("out.bin"));
    RunResult r = flashread(cat(m.link, {"-a", arg}));
    EXPECT_EQ(m.emu.stop(), 0);
    EXPECT_EQ(r.out, "");
    if (c.length == 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Bad -a Option: Invalid argument\n");
        // A refused argument must not leave even an empty output file.
        EXPECT_FALSE(std::filesystem::exists(m.dir.file("out.bin")));
    } else {
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(kvtest::readFile(m.dir.file("out.bin")), slice(af1, c.offset, c.length));
    }
}

// Offsets count from 0x08000000: octal 01000000001 is 0x08000001, offset 1, and 0x080207FF is
// offset 0x207FF, the block's last byte. Asking for 2 bytes there runs one past the end and is
// refused as a whole, not shortened.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashreadAddress,
    ::testing::Values(AddressCase{"FirstBytes", "0x08000000:16:%F", 0, 16},
                      AddressCase{"UnalignedOddLength", "0x08000003:0x11:%F", 3, 17},
                      AddressCase{"OctalAddress", "01000000001:3:%F", 1, 3},
                      AddressCase{"LastPage", "0x0801F800:2048:%F", USER_OFFSET, 2048},
                      AddressCase{"LastByte", "0x080207FF:1:%F", BLOCK - 1, 1},
                      AddressCase{"PastTheLastByte", "0x080207FF:2:%F", 0, 0},
                      AddressCase{"JustPastTheBlock", "0x08020800:1:%F", 0, 0},
                      AddressCase{"ZeroLength", "0x08000000:0:%F", 0, 0},
                      AddressCase{"NoLength", "0x08000000:%F", 0, 0},
                      AddressCase{"JunkAfterTheAddress", "0x08000000h:16:%F", 0, 0},
                      AddressCase{"JunkAfterTheLength", "0x08000000:16h:%F", 0, 0},
                      AddressCase{"NegativeLength", "0x08000000:-16:%F", 0, 0},
                      AddressCase{"AddressPast32Bits", "0x108000000:16:%F", 0, 0},
                      AddressCase{"EmptyFileName", "0x08000000:16:", 0, 0}),
    [](const auto &info) { return info.param.name; });

} // namespace
