// kv_logcheck against logs that the record's writer made and that the test
// then changes the way a hand or a script might: a byte changed, a line
// taken out, put in, two lines swapped. Each fault must be named at its
// line; a whole log, one that predates the chain and an empty one pass.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "runRecord.h"
#include "runRecord_samples.h"
#include "testutil.h"

namespace {

using Lines = std::vector<std::string>;

// A log of `count` records appended by the writer, its lines.
Lines writtenLog(const kvtest::TempDir &dir, int count)
{
    // Opening an existing log goes on from its last line, as PredatesTheChain shows, so two calls
    // with one directory would give one longer log. Each test calls this once.
    const std::string path = dir.file("made.jsonl");
    RunRecord_Log log;
    // EXPECT rather than ASSERT, because an ASSERT may only return from a function that returns
    // void.
    EXPECT_EQ(runRecord_openLog(&log, path.c_str()), 0);
    for (int i = 0; i < count; i++) {
        RunRecord r = i % 2 ? rrsample::failure() : rrsample::success();
        // Units count from 1, so index k holds unit k+1: ChangedByte finds SN-0002 in l[1]. They
        // keep seven characters up to nine records.
        r.unit = "SN-000" + std::to_string(i + 1);
        EXPECT_EQ(runRecord_appendLine(&log, runRecord_json(r)), 0);
    }
    EXPECT_EQ(runRecord_closeLog(&log), 0);
    // Read only after the log is closed, and in binary, so that the lines are the bytes the writer
    // left.
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return kvtest::linesOf(all.str());
}

std::string joined(const Lines &lines)
{
    // The last line gets its newline too, which CutShort needs to start its fragment on a line of
    // its own. No lines give an empty text.
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

struct LogCase {
    std::string name;
    // A function, not a text, so that the log is made while the test runs, in that test's own
    // directory.
    std::function<std::string(const kvtest::TempDir &)> make; // the log's bytes
    int status;
    // Looked for directly after the log's path, hence the leading colon.
    std::string says; // in the summary (status 0) or the fault line
};

std::vector<LogCase> logCases()
{
    const std::string kGenesis = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    return {
        {"Whole", [](const kvtest::TempDir &d) { return joined(writtenLog(d, 4)); }, 0,
         ": 4 records, chain whole, last line's digest "},
        {"Empty", [](const kvtest::TempDir &) { return std::string(); }, 0, ": empty: no records"},
        {"ChangedByte",
         [](const kvtest::TempDir &d) {
             Lines l = writtenLog(d, 4);
             l[1].replace(l[1].find("SN-0002"), 7, "SN-0009");
             return joined(l);
         },
         1, ":3: line 3's prev does not match line 2: line 2 was changed, or a line was taken "
            "out between lines 2 and 3\n"},
        {"RemovedLine",
         [](const kvtest::TempDir &d) {
             Lines l = writtenLog(d, 4);
             l.erase(l.begin() + 1);
             return joined(l);
         },
         1, ":2: line 2's prev does not match line 1: line 1 was changed, or a line was taken "
            "out between lines 1 and 2\n"},
        {"RemovedFirstLine",
         [](const kvtest::TempDir &d) {
             Lines l = writtenLog(d, 3);
             l.erase(l.begin());
             return joined(l);
         },
         1, ":1: line 1 does not open the chain"},
        {"InsertedLine",
         [](const kvtest::TempDir &d) {
             Lines l = writtenLog(d, 4);
             // A copy of a record, its prev made to look like any other.
             l.insert(l.begin() + 2, l[3]);
             return joined(l);
         },
         1, ":3: line 3 was put in (line 4 follows on from the line before it)\n"},
        {"InsertedWithoutPrev",
         [](const kvtest::TempDir &d) {
             Lines l = writtenLog(d, 3);
             l.insert(l.begin() + 1, runRecord_json(rrsample::success()));
             return joined(l);
         },
         1, ":2: no prev after the chain began"},
        {"SwappedPair",
         [](const kvtest::TempDir &d) {
             Lines l = writtenLog(d, 4);
             std::swap(l[1], l[2]);
             return joined(l);
         },
         1, ":2: lines 2 and 3 were swapped\n"},
        {"NotARecord",
         [](const kvtest::TempDir &d) {
             Lines l = writtenLog(d, 3);
             // Puts an x before the result's value, so the line stays JSON. It is the last line,
             // so no later prev can show the change and the record's own check has to.
             l[2].replace(l[2].find("\"result\":\""), 10, "\"result\":\"x");
             return joined(l);
         },
         1, ":3: not a valid record: "},
        {"CutShort",
         [](const kvtest::TempDir &d) {
             std::string text = joined(writtenLog(d, 2));
             return text + "{\"time\":";
         },
         1, ":3: no newline at its end"},
        // Records from before the chain open the log; the writer then goes
        // on from the last of them.
        {"PredatesTheChain",
         [](const kvtest::TempDir &d) {
             const std::string path = d.file("old.jsonl");
             // The temporary stream closes at the end of this statement, so both records are in
             // the file before the writer opens it.
             std::ofstream(path, std::ios::binary)
                 << runRecord_json(rrsample::success()) + "\n" + runRecord_json(rrsample::failure()) + "\n";
             RunRecord_Log log;
             EXPECT_EQ(runRecord_openLog(&log, path.c_str()), 0);
             EXPECT_EQ(runRecord_appendLine(&log, runRecord_json(rrsample::success())), 0);
             EXPECT_EQ(runRecord_closeLog(&log), 0);
             std::ifstream in(path, std::ios::binary);
             std::stringstream all;
             all << in.rdbuf();
             return all.str();
         },
         0, ": 3 records, lines 1-2 predate the chain, lines 3-3 chained and whole"},
        {"NoChain",
         [](const kvtest::TempDir &) {
             return runRecord_json(rrsample::success()) + "\n" +
                    runRecord_json(rrsample::interruption()) + "\n";
         },
         0, ": 2 records, no chain: every line predates it\n"},
        {"ForgedGenesis",
         [kGenesis](const kvtest::TempDir &) {
             std::string r = runRecord_json(rrsample::success());
             // Goes in before the closing brace, so the line is still one object, with a prev that
             // does not open a chain.
             r.insert(r.size() - 1, ",\"prev\":\"" + std::string(64, '0') + "\"");
             return r + "\n";
         },
         1, ":1: line 1 does not open the chain"},
    };
}

class LogCheck : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogCheck, NamesTheFirstFault)
{
    const LogCase &c = GetParam();
    kvtest::TempDir dir;
    // A different name from the files the cases build in the same directory, so the checker reads
    // just the changed bytes.
    const std::string path = dir.file("runs.jsonl");
    {
        const std::string bytes = c.make(dir);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    const kvtest::RunResult r =
        kvtest::runProgram({KV_PYTHON3_BIN, KV_SOURCE_DIR "/scripts/kv_logcheck", path});
    // Only a missing Python module skips the test; a status 2 for another reason fails the
    // comparison below.
    if (r.status == 2 && r.err.find("python3-jsonschema") != std::string::npos)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // A log that passes is reported on standard output and a fault on standard error; the other
    // stream must stay empty.
    const std::string &said = c.status == 0 ? r.out : r.err;
    EXPECT_NE(said.find(path + c.says), std::string::npos) << said;
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LogCheck, ::testing::ValuesIn(logCases()),
                         [](const auto &info) { return info.param.name; });

// The schemas are found from an install too: the launcher and the whole
// package (its modules import one another) copied into a prefix, the schemas into PREFIX/share/kv_flashprogram/schema.
TEST(LogCheckInstalled, FindsTheSchemasBelowItsPrefix)
{
    kvtest::TempDir dir;
    const std::string prefix = dir.subdir("prefix");
    // The steps are joined by &&, so one failed copy fails the whole command. The *.json stands
    // outside the quotes for the shell to expand it.
    const std::string copy = "mkdir -p '" + prefix + "/bin' '" + prefix +
                             "/lib/python3/dist-packages/kvflash' '" + prefix +
                             "/share/kv_flashprogram/schema' && cp '" KV_SOURCE_DIR
                             "/scripts/kv_logcheck' '" + prefix + "/bin/' && cp -R '" KV_SOURCE_DIR
                             "/python/kvflash/.' '" + prefix +
                             "/lib/python3/dist-packages/kvflash/' && cp '" KV_SOURCE_DIR
                             "/docs/schema/'*.json '" + prefix + "/share/kv_flashprogram/schema/'";
    ASSERT_EQ(kvtest::runProgram({"/bin/sh", "-c", copy}).status, 0);
    const std::string log = dir.file("runs.jsonl");
    std::ofstream(log, std::ios::binary) << joined(writtenLog(dir, 2));
    // PYTHONPATH is set for this one process and names the copied package's directory.
    const kvtest::RunResult r = kvtest::runProgram(
        {"/usr/bin/env", "PYTHONPATH=" + prefix + "/lib/python3/dist-packages", KV_PYTHON3_BIN,
         prefix + "/bin/kv_logcheck", log});
    if (r.status == 2 && r.err.find("python3-jsonschema") != std::string::npos)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": 2 records, chain whole"), std::string::npos) << r.out;
}

} // namespace
