// The command line around the fixed options: options read from files
// (@FILE), the closest long option named after a typo, and the record that
// a refused command line still leaves in its --log.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "cmdline.h"
#include "jsonReader.h"
#include "sha256.h"
#include "testutil.h"

namespace {

using kvtest::RunResult;
using kvtest::TempDir;

// The text is copied by its full length, so a NUL inside it, as in the NulByte case below, reaches
// the file and does not end it.
std::string writeText(const TempDir &dir, const std::string &name, const std::string &text)
{
    return dir.write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string and raises no error here, so callers have to check what came back.
std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splices argv (without the program name, which is "prog") in dir; the
// words after the program name, or the failure line.
struct Expanded {
    // The return value of cmdline_expandFiles. 0 means words is filled and failure is empty;
    // otherwise failure holds the message and words stays empty. The files are copied in both
    // cases.
    int result;
    std::vector<std::string> words;
    std::string failure;
    std::vector<RunOptionsFile> files;
};

// Runs cmdline_expandFiles the way a main function would and checks what must hold for each
// outcome, so the tests below only compare words or the failure line. args is taken by value
// because the @ names are rewritten in place. A lone "@" is left as it is.
Expanded expand(const TempDir &dir, std::vector<std::string> args)
{
    // The file names are relative to the temporary directory.
    for (std::string &a : args)
        if (a.size() > 1 && a[0] == '@')
            a = "@" + dir.file(a.substr(1));
    // The program name has to go in before any pointer is taken: inserting at the front moves the
    // strings, and a short string keeps its characters inside the object, so earlier pointers
    // would dangle.
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null is part of argv but not of the count: args.size() is passed below, not
    // argv.size().
    argv.push_back(nullptr);
    CmdlineArgs out;
    CmdlineEnd end;
    Expanded e;
    e.result = cmdline_expandFiles(static_cast<int>(args.size()), argv.data(), &out, &end);
    if (e.result == 0) {
        // On success out.words includes the program name, and out.argv has one entry more than
        // that for the closing null. With "prog", "-v" and "-e1" that is three words and four
        // pointers.
        EXPECT_EQ(out.argv.size(), out.words.size() + 1);
        EXPECT_EQ(out.argv.back(), nullptr);
        EXPECT_STREQ(out.argv[0], "prog");
        for (size_t i = 1; i < out.words.size(); i++) {
            // Compares addresses, not text: the spliced argv must point into the words that out
            // itself owns, not into the argv that was passed in. The words are then copied to e,
            // because out ends with this function.
            EXPECT_EQ(out.argv[i], out.words[i].data());
            e.words.push_back(out.words[i]);
        }
    } else {
        e.failure = end.failure.message();
        EXPECT_EQ(end.status, 1);
        // The path of the temporary directory is left out of the line.
        const std::string prefix = dir.path + "/";
        // Takes out each occurrence of the prefix, so that "Bad Option @DIR/none: ..." becomes
        // "Bad Option @none: ..." and the expected lines can be written without knowing the
        // directory. Each erase shortens the line, which ends the loop.
        for (size_t at; (at = e.failure.find(prefix)) != std::string::npos;)
            e.failure.erase(at, prefix.size());
    }
    e.files = out.files;
    return e;
}

struct SpliceCase {
    const char *name;
    const char *file; // the text of the file "f"
    std::vector<std::string> args;
    // The expected words after splicing, without the program name, which expand() checks on its
    // own.
    std::vector<std::string> words;
};

class CmdlineSplice : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(CmdlineSplice, FileWordsTakeThePlaceOfTheArgument)
{
    const SpliceCase &c = GetParam();
    TempDir dir;
    // A name in a file is read as on the command line: from the current
    // directory, not the file's.
    std::string text = c.file;
    // Puts the real directory in for the four characters "DIR/". expand() rewrites only the
    // arguments it is given, so a name inside a file must already be a full path.
    for (size_t at; (at = text.find("DIR/")) != std::string::npos;)
        text.replace(at, 4, dir.path + "/");
    writeText(dir, "f", text);
    // The file that the Nested case reaches through "f". The other cases write it too but do not
    // name it.
    writeText(dir, "g", "-v --unit 'g unit'\n");
    Expanded e = expand(dir, c.args);
    // Stops here on a failure, with its message; comparing an empty word list would only hide the
    // cause.
    ASSERT_EQ(e.result, 0) << e.failure;
    EXPECT_EQ(e.words, c.words);
}

// In InPlace, "-v @f -d0" with "-1 app.bin" and "-e1" on two lines of f gives -v -1 app.bin -e1
// -d0: a line break parts words just as a space does. Quotes group characters without ending the
// word, so 0x0801F800:"a b".bin stays one word. A # starts a comment only at the start of a word,
// which is why SN#4 keeps it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdlineSplice,
    ::testing::Values(
        SpliceCase{"InPlace", "-1 app.bin\n-e1", {"-v", "@f", "-d0"}, {"-v", "-1", "app.bin", "-e1", "-d0"}},
        SpliceCase{"DoubleQuotesKeepSpaces", "-1 \"my app.bin\" --unit \"SN 7\"", {"@f"},
                   {"-1", "my app.bin", "--unit", "SN 7"}},
        SpliceCase{"SingleQuotesKeepDoubleOnes", "--unit 'say \"hi\"'", {"@f"}, {"--unit", "say \"hi\""}},
        SpliceCase{"QuotesInsideAWord", "-a 0x0801F800:\"a b\".bin", {"@f"}, {"-a", "0x0801F800:a b.bin"}},
        SpliceCase{"EmptyQuotesAreAnEmptyArgument", "--unit \"\"", {"@f"}, {"--unit", ""}},
        SpliceCase{"BackslashIsABackslash", "-1 C:\\images\\app.bin", {"@f"}, {"-1", "C:\\images\\app.bin"}},
        SpliceCase{"CommentLinesAndTrailingComments", "# line 3\n-e1 # AF1 whole\n\n  # indented\n-v\n",
                   {"@f"}, {"-e1", "-v"}},
        SpliceCase{"HashInsideAWordIsNoComment", "--unit SN#4", {"@f"}, {"--unit", "SN#4"}},
        SpliceCase{"CarriageReturnsAreSpace", "-e1\r\n-v\r\n", {"@f"}, {"-e1", "-v"}},
        SpliceCase{"EmptyFileIsNothing", "", {"-v", "@f"}, {"-v"}},
        SpliceCase{"AtAloneIsKept", "", {"@", "-v"}, {"@", "-v"}},
        SpliceCase{"AtInsideAnOptionIsKept", "", {"-1@f", "-a", "0x0:@f"}, {"-1@f", "-a", "0x0:@f"}},
        SpliceCase{"Nested", "-e1 @DIR/g -d0", {"@f"}, {"-e1", "-v", "--unit", "g unit", "-d0"}}),
    [](const ::testing::TestParamInfo<SpliceCase> &info) { return info.param.name; });

// f names g, and g is also an argument of its own, so g is read twice. The list follows the order
// of opening, outer file before inner: f, g from inside f, then g from the command line. A
// repeated file is not merged into one entry.
TEST(CmdlineSpliceFiles, EveryFileReadIsKeptWithItsDigest)
{
    TempDir dir;
    const std::string f = "-e1 @" + dir.file("g") + "\n";
    const std::string g = "-v\n";
    writeText(dir, "f", f);
    writeText(dir, "g", g);
    Expanded e = expand(dir, {"@f", "@g"});
    ASSERT_EQ(e.result, 0) << e.failure;
    ASSERT_EQ(e.files.size(), 3u);
    EXPECT_EQ(e.files[0].file, dir.file("f"));
    // The digest is that of the raw text of the file, with its line break and the @ word still in
    // it, not of the words it gave.
    EXPECT_EQ(e.files[0].sha256, sha256_hex(f.data(), f.size()));
    EXPECT_EQ(e.files[1].file, dir.file("g"));
    EXPECT_EQ(e.files[2].file, dir.file("g"));
    EXPECT_EQ(e.files[2].sha256, sha256_hex(g.data(), g.size()));
}

struct RefusedCase {
    const char *name;
    // A std::string and not a char pointer, because the NulByte text has a zero byte in the middle
    // and must keep its length of 6.
    std::string file; // the text of the file "f" (and of "big")
    std::vector<std::string> args;
    std::string failure;
};

class CmdlineSpliceRefused : public ::testing::TestWithParam<RefusedCase> {};

// The file "f" is written in each case, even where the arguments name something else. expand()
// also checks that the exit status handed back is 1.
TEST_P(CmdlineSpliceRefused, FailsBeforeAnythingElse)
{
    const RefusedCase &c = GetParam();
    TempDir dir;
    writeText(dir, "f", c.file);
    Expanded e = expand(dir, c.args);
    EXPECT_EQ(e.result, -1);
    EXPECT_EQ(e.failure, c.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CmdlineSpliceRefused,
    ::testing::Values(
        RefusedCase{"MissingFile", "", {"-v", "@none"}, "Bad Option @none: " + std::string(strerror(ENOENT))},
        RefusedCase{"Directory", "", {"@."}, "Bad Option @.: " + std::string(strerror(EISDIR))},
        RefusedCase{"QuoteLeftOpen", "-e1\n--unit \"SN 1\n-v\n", {"@f"}, "Bad Option @f:2: Invalid argument"},
        RefusedCase{"NulByte", std::string("-e1\0-v", 6), {"@f"}, "Bad Option @f: Invalid argument"},
        RefusedCase{"TooLarge", std::string(CMDLINE_FILE_MAX + 1, ' '), {"@f"},
                    "Bad Option @f: " + std::string(strerror(EFBIG))}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.name; });

TEST(CmdlineSpliceFiles, NestingStopsAtItsDepth)
{
    TempDir dir;
    // A file that names itself, and a chain one file deeper than allowed.
    writeText(dir, "self", "-v @" + dir.file("self"));
    // The file would expand forever, and what ends it is the depth limit: the message is the one
    // for files nested too deep, naming the file as the argument did.
    Expanded e = expand(dir, {"@self"});
    EXPECT_EQ(e.result, -1);
    EXPECT_EQ(e.failure, "Bad Option @self (files nested more than " +
                             std::to_string(CMDLINE_FILE_DEPTH) + " deep): Invalid argument");
    // Each file names the next, and the last one, written after the loop, names none. Were the
    // limit 3, the chain would be n0, n1, n2, n3: starting at n1 opens three files and passes,
    // starting at n0 opens four and fails.
    for (int i = 0; i < CMDLINE_FILE_DEPTH; i++)
        writeText(dir, "n" + std::to_string(i), "-v @" + dir.file("n" + std::to_string(i + 1)));
    writeText(dir, "n" + std::to_string(CMDLINE_FILE_DEPTH), "-e1");
    EXPECT_EQ(expand(dir, {"@n1"}).result, 0) << "as deep as allowed";
    EXPECT_EQ(expand(dir, {"@n0"}).result, -1) << "one deeper";
}

struct TypoCase {
    const char *typed;
    const char *closest; // nullptr: nothing is close
};

TEST(CmdlineClosestLongOption, TyposAndStrangers)
{
    // The entry of nulls ends the table, as getopt_long expects; no length is passed to the
    // function under test. The numbers in the last column play no part here.
    static const option options[] = {
        {"verify", no_argument, nullptr, 1},       {"version", no_argument, nullptr, 2},
        {"log", required_argument, nullptr, 3},    {"unit", required_argument, nullptr, 4},
        {"json", no_argument, nullptr, 5},         {"timeout", required_argument, nullptr, 6},
        {"no-progress", no_argument, nullptr, 7},  {nullptr, 0, nullptr, 0},
    };
    // The near misses are two letters swapped (verfiy), a letter too many (verifyy) and a hyphen
    // left out (noprogress). A swap is found even in a name of three letters (lgo). An empty word
    // is close to nothing.
    const TypoCase cases[] = {
        {"verfiy", "verify"}, {"verifyy", "verify"}, {"lgo", "log"},     {"uint", "unit"},
        {"jsno", "json"},     {"timeuot", "timeout"}, {"noprogress", "no-progress"},
        {"versoin", "version"}, {"xyz", nullptr},     {"frobnicate", nullptr},
        {"", nullptr},
        // The start of two options: getopt_long names them itself.
        {"ver", nullptr},
    };
    for (const TypoCase &c : cases) {
        const char *got = cmdline_closestLongOption(c.typed, options);
        // got is streamed only when the check fails, and then it is not null, so printing it is
        // fine.
        if (c.closest == nullptr)
            EXPECT_EQ(got, nullptr) << c.typed << " -> " << got;
        else
            EXPECT_STREQ(got, c.closest) << c.typed;
    }
}

// ---------------------------------------------------------------------------
// The programs

struct ProgramTypo {
    const char *program;
    const char *typed;
    // Given without the program name in front and the line break behind; the test adds both.
    const char *line; // the line before the usage text, or "" for none
};

class CmdlineTypo : public ::testing::TestWithParam<ProgramTypo> {};

// The expected usage text is what the same program prints to standard error for -h, so a change to
// the usage text needs no change here. The whole of standard error is compared, which fixes the
// order: getopt_long's line, the hint if there is one, then the usage.
TEST_P(CmdlineTypo, OneLineBeforeTheUnchangedUsageText)
{
    const ProgramTypo &c = GetParam();
    RunResult h = kvtest::runProgram({c.program, "-h"});
    RunResult r = kvtest::runProgram({c.program, c.typed, "-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // getopt_long quotes the word as it was typed, value included: --lgo=x.jsonl appears in full
    // here, while the hint names just --log.
    const std::string getoptLine =
        std::string(c.program) + ": unrecognized option '" + c.typed + "'\n";
    const std::string line = *c.line ? std::string(c.program) + ": " + c.line + "\n" : "";
    EXPECT_EQ(r.err, getoptLine + line + h.err);
}

// The last case types an option that kv_flashprogram has and the reading program lacks: no hint
// may come from the other program's options. The cases are named by index because the typed words
// hold characters that a test name may not.
INSTANTIATE_TEST_SUITE_P(
    Programs, CmdlineTypo,
    ::testing::Values(
        ProgramTypo{KV_FLASHPROGRAM_BIN, "--verfiy", "did you mean --verify? (--help lists the long options)"},
        ProgramTypo{KV_FLASHPROGRAM_BIN, "--lgo=x.jsonl", "did you mean --log? (--help lists the long options)"},
        ProgramTypo{KV_FLASHPROGRAM_BIN, "--frobnicate", ""},
        ProgramTypo{KV_FLASHREAD_BIN, "--fromat", "did you mean --format? (--help lists the long options)"},
        ProgramTypo{KV_FLASHREAD_BIN, "--verify", ""}),
    [](const ::testing::TestParamInfo<ProgramTypo> &info) { return std::to_string(info.index); });

TEST(CmdlineTypo, HelpListsTheLongOptionThatTheLineNames)
{
    RunResult help = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "--help"});
    // The line break and indent before the name and the tab after it make this match a list entry
    // of exactly that name, not a mention in running text. --format is followed by a space
    // instead. Unlike -h above, --help is looked for on standard output.
    EXPECT_NE(help.out.find("\n  --verify\t"), std::string::npos);
    help = kvtest::runProgram({KV_FLASHREAD_BIN, "--help"});
    EXPECT_NE(help.out.find("\n  --format "), std::string::npos);
}

struct RefusedRun {
    const char *name;
    const char *program;
    // LOG is also replaced at the end of a longer word, so "--log=LOG" works. "@JOB" becomes the
    // path of the options file that the test writes.
    std::vector<std::string> args; // "LOG" stands for the log's path
    // An empty string means that standard error is not compared: those cases are refused by
    // getopt_long, whose line and usage text CmdlineTypo covers.
    std::string err;               // standard error, as without --log
    std::string error;             // the record's failure line
    const char *unit;              // nullptr: null
};

class CmdlineRefusedRecord : public ::testing::TestWithParam<RefusedRun> {};

TEST_P(CmdlineRefusedRecord, TheLogGetsAFailedRecordAndStandardErrorNothingMore)
{
    const RefusedRun &c = GetParam();
    TempDir dir;
    // This file carries --log and --unit itself, so for the FromAFile case the record can be
    // placed only if the options are taken from the spliced words.
    writeText(dir, "job.args", "--log " + dir.file("log.jsonl") + " --unit SN-9\n-e9\n");
    std::vector<std::string> args = {c.program};
    for (std::string a : c.args) {
        if (a.size() >= 3 && a.compare(a.size() - 3, 3, "LOG") == 0)
            a = a.substr(0, a.size() - 3) + dir.file("log.jsonl");
        args.push_back(a == "@JOB" ? "@" + dir.file("job.args") : a);
    }
    RunResult r = kvtest::runProgram(args);
    EXPECT_EQ(r.status, 1);
    if (!c.err.empty()) {
        EXPECT_EQ(r.err, c.err);
    }
    const std::vector<std::string> lines = kvtest::linesOf(readText(dir.file("log.jsonl")));
    // One refused run leaves exactly one line. The assert also guards lines[0] below, and prints
    // standard error when the log is missing.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    kvjson::Json record = kvjson::parse(lines[0]);
    EXPECT_EQ(record["result"].text, "failed");
    EXPECT_EQ(record["exit"].text, "1");
    EXPECT_EQ(record["error"].text, c.error);
    if (c.unit == nullptr)
        EXPECT_EQ(record["unit"].kind, kvjson::Json::Null);
    else
        EXPECT_EQ(record["unit"].text, c.unit);
    EXPECT_EQ(record["images"].items.size(), 0u);
}

// Shared by the table below and by the test without --log, which holds the two to the same
// standard error.
const std::string badE = "Bad -e Option: Invalid argument\n";

// In BadEraseLogAfter, -e9 is refused before --unit and --log are reached, and both must still
// take effect, here in their "=" form. MissingFile needs the --log beside a file that cannot be
// read. ReadUnknownOption types -e1 but the record says -e, the option letter alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdlineRefusedRecord,
    ::testing::Values(
        RefusedRun{"BadEraseLogFirst", KV_FLASHPROGRAM_BIN, {"--log", "LOG", "--unit", "SN-1", "-e9"}, badE,
                   "Bad -e Option: Invalid argument", "SN-1"},
        RefusedRun{"BadEraseLogAfter", KV_FLASHPROGRAM_BIN, {"-e9", "--unit=SN-2", "--log=LOG"}, badE,
                   "Bad -e Option: Invalid argument", "SN-2"},
        RefusedRun{"BadData", KV_FLASHPROGRAM_BIN, {"--log", "LOG", "--data", "0x0801F800:ZZ"},
                   "Bad --data Option: Invalid argument\n", "Bad --data Option: Invalid argument", nullptr},
        RefusedRun{"Word", KV_FLASHPROGRAM_BIN, {"--log", "LOG", "app.bin"},
                   "Bad Argument app.bin: Invalid argument\n", "Bad Argument app.bin: Invalid argument", nullptr},
        RefusedRun{"UnknownOption", KV_FLASHPROGRAM_BIN, {"--log", "LOG", "--verfiy"}, "",
                   "Bad Option --verfiy: Invalid argument", nullptr},
        RefusedRun{"MissingArgument", KV_FLASHPROGRAM_BIN, {"--log", "LOG", "-1"}, "",
                   "Bad Option -1: Invalid argument", nullptr},
        RefusedRun{"FromAFile", KV_FLASHPROGRAM_BIN, {"@JOB"}, badE, "Bad -e Option: Invalid argument", "SN-9"},
        RefusedRun{"MissingFile", KV_FLASHPROGRAM_BIN, {"--log", "LOG", "@none.args"},
                   "Bad Option @none.args: " + std::string(strerror(ENOENT)) + "\n",
                   "Bad Option @none.args: " + std::string(strerror(ENOENT)), nullptr},
        RefusedRun{"ReadBadFormat", KV_FLASHREAD_BIN, {"--unit", "R-1", "--log", "LOG", "--format", "hex", "-1", "x"},
                   "Bad --format Option: Invalid argument\n", "Bad --format Option: Invalid argument", "R-1"},
        RefusedRun{"ReadUnknownOption", KV_FLASHREAD_BIN, {"--log", "LOG", "-1", "x", "-e1"}, "",
                   "Bad Option -e: Invalid argument", nullptr}),
    [](const ::testing::TestParamInfo<RefusedRun> &info) { return info.param.name; });

TEST(CmdlineRefusedRecord, ItsLinkIsTheOneTheCommandLineNames)
{
    TempDir dir;
    // -s and -p come after the refused -e9 and must still reach the record, where they are joined
    // as server:port.
    RunResult r = kvtest::runProgram(
        {KV_FLASHPROGRAM_BIN, "-e9", "-s", "127.0.0.1", "-p", "7999", "--log", dir.file("log.jsonl")});
    EXPECT_EQ(r.status, 1);
    // at(0) throws on an empty log, which fails the test instead of reading past the end of the
    // vector.
    kvjson::Json record = kvjson::parse(kvtest::linesOf(readText(dir.file("log.jsonl"))).at(0));
    EXPECT_EQ(record["link"]["server"].text, "127.0.0.1:7999");
}

TEST(CmdlineRefusedRecord, JsonGetsTheEndEvent)
{
    RunResult r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "--json", "--data", "0x0801F800:ZZ"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Bad --data Option: Invalid argument\n");
    const std::vector<std::string> lines = kvtest::linesOf(r.out);
    // Even a refused command line writes two events to standard output. Only the second is looked
    // at, and its error is the standard error line without the line break.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    kvjson::Json end = kvjson::parse(lines[1]);
    EXPECT_EQ(end["event"].text, "end");
    EXPECT_EQ(end["error"].text, "Bad --data Option: Invalid argument");
}

TEST(CmdlineRefusedRecord, WithoutLogOrJsonNothingIsWritten)
{
    // The usage text and the failure lines stay as they were, and no
    // standard output appears.
    RunResult r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-e9", "--unit", "SN-1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, badE);
    EXPECT_EQ(r.out, "");
}

TEST(CmdlineOptionsFile, TheRecordOfARunNamesItsFilesAndTheirDigests)
{
    TempDir dir;
    kvtest::Emulator emu;
    // Port 0 lets the system pick a free port. emu.port is used only after this, so the job text
    // has to be built once the emulator has started.
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")})) << emu.ready;
    const std::vector<uint8_t> image = kvtest::patternBytes(3000, 7);
    const std::string app = dir.write("my app.bin", image);
    // The job uses the file syntax in one go: a comment line, double quotes around a path with a
    // space in it, single quotes around the unit and options over several lines. --verify stays on
    // the command line to show that both sources add up.
    const std::string job = "# the line's job\n-s 127.0.0.1 -p " + emu.port + "\n-e1 -1 \"" + app +
                            "\"\n--log " + dir.file("log.jsonl") + " --unit 'SN 12'\n";
    writeText(dir, "job.args", job);
    RunResult r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "@" + dir.file("job.args"), "--verify"});
    // The emulator is stopped before its flash file is read back.
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    // The flash file may be longer than the image. std::equal below takes no end for its second
    // range, so this size check keeps it from reading past af1.
    ASSERT_GE(af1.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), af1.begin()));
    kvjson::Json record = kvjson::parse(kvtest::linesOf(readText(dir.file("log.jsonl"))).at(0));
    EXPECT_EQ(record["unit"].text, "SN 12");
    // The files come last but for the log's digest of the line before.
    std::vector<std::string> keys = record.keys();
    // Guards the size minus 2 below, which would wrap around for a shorter list.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys.back(), "prev");
    EXPECT_EQ(keys[keys.size() - 2], "options_files");
    const kvjson::Json &files = record["options_files"];
    ASSERT_EQ(files.items.size(), 1u);
    EXPECT_EQ(files.items[0]["file"].text, dir.file("job.args"));
    // The digest covers the job text as written, comment and quotes included, so it can be
    // compared with that of the file on disk.
    EXPECT_EQ(files.items[0]["sha256"].text, sha256_hex(job.data(), job.size()));
}

TEST(CmdlineOptionsFile, ARunWithoutOneKeepsItsRecordKeys)
{
    TempDir dir;
    RunResult r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-e9", "--log", dir.file("log.jsonl")});
    EXPECT_EQ(r.status, 1);
    kvjson::Json record = kvjson::parse(
        kvjson::withoutPrev(kvtest::linesOf(readText(dir.file("log.jsonl"))).at(0)));
    EXPECT_EQ(record.keys(), kvjson::kRecordKeys);
}

} // namespace
