// The exits of the built program: the usage text, getopt's own diagnostics
// and the failure lines of bad options, each with exit status 1. Runs the
// program in a child process (POSIX only).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Compared byte for byte with standard error, so tabs and the blank before a line end count. The
// program's path is pasted in at compile time because the usage line names the program as it was
// started.
const std::string kUsage =
    "kv_flashprogram Ver 0.5\n"
    "Primary Usage: " KV_FLASHPROGRAM_BIN ": [OPTION]...\n"
    "Program Korvalan Module flash memories.\n"
    "\n"
    " Zuvo Server Options:\n"
    "  -s\t\tZuvoServer Host Name [localhost]\n"
    "  -p\t\tZuvoServer TCP port number [7413]\n"
    " Serial Port Options:\n"
    "  -S\t\tSerial (COM) port number (e.g., for COM1 enter '1')\n"
    "  -d{0,1}\t\tDeep Sleep Wakeup preamble. Use when Korvalan Module has deep sleep enabled. "
    "Default is on.\n"
    " Input File Options:\n"
    "  -w filename\tWF  file name\n"
    "  -0 filename\tAF0 file name\n"
    "  -1 filename\tAF1 file name\n"
    "  -a address:filename\tProgram file starting at a specific address\n"
    " Flash Programming Options:\n"
    "  -e{w,0,1}[:pages][page list]\tMass Erase a flash block. \n"
    "\t\t\"pages\" (optional) is 64-bit hex mapping bits to \n"
    "\t\t flashpages to be erased. Leftmost bit is page 0.\n"
    "\t\t\"page list\" (optional) is a comma/dash \n"
    "\t\t separated list of pages to erase. e.g. 4,56-59,63\n"
    "\t\t Pages are 0-indexed; There are 64 pages per flash.\n"
    "\t\tThe pages bitmask and page list are bitwise ORed to\n"
    "\t\t obtain the final mask. Multiple -e options can be\n"
    "\t\t passed.\n"
    "  -v\t\tverbose output\n"
    "  -h, -?\tthis menu\n"
    "\n"
    "Example:\n"
    "\tkv_flashprogram -w wfw.bin -0 af0.bin -1 af1.bin -a 0x0801F800:facDefs.bin\n"
    "\t  Use ZuvoServer connection\n"
    "\t  Program WLAN Flash with wfw.bin\n"
    "\t  Program APP Flash0 with af0.bin\n"
    "\t  Program APP Flash1 with af1.bin\n"
    "\t  Write facDefs.bin to last page of AF1 (start @ 0x0801F800).\n"
    "\n";

// A case takes one of two forms: with usage true, stderr is prefix plus the usage text and line is
// not looked at; with usage false, line is the entire output and prefix is not looked at.
struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    std::string prefix; // what stderr starts with (getopt's own diagnostic, if any)
    bool usage;         // the usage text follows
    std::string line;   // otherwise: the whole failure line
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class AppExitTable : public ::testing::TestWithParam<ExitCase> {};

// Standard output must stay empty and stderr must match as a whole, so an extra message fails a
// case just as a missing one does.
TEST_P(AppExitTable, EndsWithStatusOne)
{
    const auto &c = GetParam();
    std::vector<std::string> args = {KV_FLASHPROGRAM_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = kvtest::runProgram(args, 20000);
    // Checked ahead of the status, which says nothing about the options if the run was cut off.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.usage)
        EXPECT_EQ(r.err, c.prefix + kUsage);
    else
        EXPECT_EQ(r.err, c.line);
}

// One character more than the longest accepted name: with the 7-character device prefix it comes
// to 256, where 255 is the limit.
const std::string kLongName(249, 'x');

// In helpAfterOthers the -h ends the run although another option follows it, and x.bin need not
// exist. For an unknown letter or a missing argument, getopt prints its own line before the usage
// text. A bad value gives one line with the option's letter and the system's text for EINVAL,
// without the usage text. Chunk sizes 0 and 1505 lie just outside the accepted range of 1 to 1504.
INSTANTIATE_TEST_SUITE_P(
    AppArgs, AppExitTable,
    ::testing::Values(
        ExitCase{"help", {"-h"}, "", true, ""}, ExitCase{"question", {"-?"}, "", true, ""},
        ExitCase{"helpAfterOthers", {"-v", "-h", "-1", "x.bin"}, "", true, ""},
        ExitCase{"unknown", {"-x"}, KV_FLASHPROGRAM_BIN ": invalid option -- 'x'\n", true, ""},
        ExitCase{"missingArgument",
                 {"-w"},
                 KV_FLASHPROGRAM_BIN ": option requires an argument -- 'w'\n",
                 true,
                 ""},
        ExitCase{"badErase", {"-ex"}, "", false, "Bad -e Option: Invalid argument\n"},
        ExitCase{"badEraseHex", {"-e1:GG00000000000000"}, "", false, "Bad -e Option: Invalid argument\n"},
        ExitCase{"badAddress", {"-a", "facDefs.bin"}, "", false, "Bad -a Option: Invalid argument\n"},
        ExitCase{"chunkZero", {"-z", "0"}, "", false, "Bad -z Option: Invalid argument\n"},
        ExitCase{"chunkTooBig", {"-z", "1505"}, "", false, "Bad -z Option: Invalid argument\n"},
        ExitCase{"chunkNotANumber", {"-z", "big"}, "", false, "Bad -z Option: Invalid argument\n"},
        ExitCase{"serialNameTooLong", {"-S", kLongName}, "", false, "Bad -S Option: Invalid argument\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
