// The run record: its JSON read back key by key (by a strict reader of the
// test's own, which also checks that every string is valid UTF-8), the
// escaping of texts from outside, the events, the time stamps, the progress
// limiter with the clock given by the test, and the log file: its mode, that
// it appends, what it refuses, a full device, a write cut short, an append
// that waits for another's lock, and sixteen processes appending to one
// file at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "jsonReader.h"
#include "hostName.h"
#include "jsonWriter.h"
#include "recordTime.h"
#include "runRecord.h"
#include "runRecord_samples.h"
#include "sha256.h"
#include "testutil.h"

namespace {

using kvjson::Json;
using kvjson::JsonReader;
using kvjson::parse;

using kvjson::expectText;
using kvjson::kRecordKeys;

void expectNumber(const Json &j, const std::string &text)
{
    EXPECT_EQ(j.kind, Json::Number);
    EXPECT_EQ(j.text, text);
}

// Every key of the record read back against the record it was made from.
void expectRecord(const Json &j, const RunRecord &r)
{
    ASSERT_EQ(j.kind, Json::Object);
    ASSERT_EQ(j.keys(), kRecordKeys);
    expectText(j["program"], r.program);
    expectText(j["version"], r.version);
    expectText(j["host"], r.host);
    expectText(j["unit"], r.unit);

    const Json &link = j["link"];
    ASSERT_EQ(link.members.size(), 1u);
    EXPECT_EQ(link.members[0].first, r.link.kind == RunRecord_Link::Serial ? "serial" : "server");
    expectText(link.members[0].second, r.link.address);

    const Json &erase = j["erase"];
    ASSERT_EQ(erase.kind, Json::Array);
    ASSERT_EQ(erase.items.size(), r.erase.size());
    for (size_t i = 0; i < r.erase.size(); i++) {
        const Json &e = erase.items[i];
        EXPECT_EQ(e.keys(), (std::vector<std::string>{"block", "pages"}));
        expectText(e["block"], r.erase[i].block);
        if (r.erase[i].allPages) {
            expectText(e["pages"], std::string("all"));
            continue;
        }
        ASSERT_EQ(e["pages"].items.size(), r.erase[i].pages.size());
        for (size_t p = 0; p < r.erase[i].pages.size(); p++)
            expectNumber(e["pages"].items[p], std::to_string(r.erase[i].pages[p]));
    }

    const Json &images = j["images"];
    ASSERT_EQ(images.kind, Json::Array);
    ASSERT_EQ(images.items.size(), r.images.size());
    for (size_t i = 0; i < r.images.size(); i++) {
        const Json &m = images.items[i];
        const RunRecord_Image &want = r.images[i];
        EXPECT_EQ(m.keys(), kvjson::kImageKeys);
        expectText(m["file"], want.file);
        expectText(m["data"], want.data);
        expectNumber(m["bytes"], std::to_string(want.bytes));
        expectText(m["sha256"], want.sha256);
        expectNumber(m["address"], std::to_string(want.address));
        if (want.verified) {
            EXPECT_EQ(m["verified"].kind, Json::Bool);
            EXPECT_EQ(m["verified"].boolean, *want.verified);
        } else {
            EXPECT_EQ(m["verified"].kind, Json::Null);
        }
    }
    expectNumber(j["exit"], std::to_string(r.exit));
    expectText(j["error"], r.error);
    const Json &named = j["errorImage"];
    if (!r.errorImage) {
        EXPECT_EQ(named.kind, Json::Null);
        return;
    }
    const RunRecord_Image &failed = r.images[*r.errorImage];
    if (failed.file) {
        EXPECT_EQ(named.keys(), (std::vector<std::string>{"file", "address"}));
        expectText(named["file"], failed.file);
    } else {
        EXPECT_EQ(named.keys(), (std::vector<std::string>{"data", "address"}));
        expectText(named["data"], failed.data);
    }
    expectNumber(named["address"], std::to_string(failed.address));
}

// ---- the record and the events ----

TEST(RunRecordJson, ThreeEndsReadBackKeyByKey)
{
    struct Case {
        const char *name;
        RunRecord record;
        const char *time;
        const char *result;
        const char *seconds;
    };
    const Case cases[] = {
        {"Success", rrsample::success(), "2026-12-18T09:14:03.127Z", "ok", "12.346"},
        {"Failure", rrsample::failure(), "2024-02-29T23:59:59.999Z", "failed", "3.200"},
        {"Interruption", rrsample::interruption(), "2027-01-01T00:00:00.000Z", "interrupted",
         "0.000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = runRecord_json(c.record);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const Json j = parse(line);
        expectRecord(j, c.record);
        expectText(j["time"], std::string(c.time));
        expectText(j["result"], std::string(c.result));
        expectNumber(j["seconds"], c.seconds);
    }
}

// The whole line once, so that nothing unseen (spacing, a key's spelling)
// can change unnoticed.
TEST(RunRecordJson, SuccessLineExactly)
{
    const RunRecord r = rrsample::success();
    EXPECT_EQ(runRecord_json(r),
              "{\"time\":\"2026-12-18T09:14:03.127Z\",\"program\":\"kv_flashprogram\","
              "\"version\":\"0.5\",\"host\":\"bench-3\",\"unit\":\"PCB-0042\","
              "\"link\":{\"serial\":\"/dev/ttyUSB0\"},"
              "\"erase\":[{\"block\":\"AF1\",\"pages\":\"all\"},"
              "{\"block\":\"AF0\",\"pages\":[4,56,57]}],"
              "\"images\":[{\"file\":\"af1.bin\",\"bytes\":136294,\"sha256\":\"" +
                  r.images[0].sha256 +
                  "\",\"address\":134217728,\"verified\":true,\"data\":null},"
                  "{\"file\":\"user.srec\",\"bytes\":512,\"sha256\":\"" +
                  r.images[1].sha256 +
                  "\",\"address\":134283264,\"verified\":null,\"data\":null},"
                  "{\"file\":null,\"bytes\":6,\"sha256\":\"" +
                  r.images[2].sha256 +
                  "\",\"address\":134346752,\"verified\":true,\"data\":\"024b56000007\"}],"
                  "\"result\":\"ok\",\"exit\":0,\"error\":null,\"seconds\":12.346,"
                  "\"errorImage\":null}");
}

// The failure's image by its --data bytes, and a step on a file's image:
// what a reader of the log or the events needs to tell which value went
// into which unit and where a run stopped.
TEST(RunRecordJson, ImagesNamedByFileOrBytes)
{
    const RunRecord failed = rrsample::failure();
    const std::string line = runRecord_json(failed);
    EXPECT_NE(line.find(",\"error\":\"Program User Region: Protocol error\",\"seconds\":3.200,"
                        "\"errorImage\":{\"data\":\"c0de\",\"address\":134346752}}"),
              std::string::npos)
        << line;
    EXPECT_EQ(runRecord_stepEvent("Program AF1", rrsample::success().images[0]),
              "{\"event\":\"step\",\"step\":\"Program AF1\","
              "\"image\":{\"file\":\"af1.bin\",\"address\":134217728}}");
    EXPECT_EQ(runRecord_stepEvent("Verify User Region", failed.images[1]),
              "{\"event\":\"step\",\"step\":\"Verify User Region\","
              "\"image\":{\"data\":\"c0de\",\"address\":134346752}}");
    // An index past the images names nothing.
    RunRecord odd = failed;
    odd.errorImage = 7;
    EXPECT_NE(runRecord_json(odd).find("\"errorImage\":null"), std::string::npos);
}

TEST(RunRecordJson, SecondsWithThreeDecimals)
{
    struct Case {
        const char *name;
        double seconds;
        const char *text;
    };
    const Case cases[] = {
        {"Zero", 0, "0.000"},
        {"RoundedDown", 12.3454, "12.345"},
        {"RoundedUp", 12.3456, "12.346"},
        {"OneMillisecond", 0.001, "0.001"},
        {"BelowHalfAMillisecond", 0.0004, "0.000"},
        {"CarryIntoTheSeconds", 59.9999, "60.000"},
        {"AnHour", 3600.5, "3600.500"},
        {"Negative", -1.0, "0.000"},
        {"NotANumber", std::nan(""), "0.000"},
        {"Infinite", std::numeric_limits<double>::infinity(), "0.000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord r = rrsample::success();
        r.seconds = c.seconds;
        expectNumber(parse(runRecord_json(r))["seconds"], c.text);
    }
}

TEST(RunRecordJson, Events)
{
    for (const rrsample::Named &s : rrsample::all()) {
        SCOPED_TRACE(s.name);
        const std::string record = runRecord_json(s.record);

        const std::string start = runRecord_startEvent(s.record);
        const Json j = parse(start);
        EXPECT_EQ(j.keys(), (std::vector<std::string>{"event", "time", "program", "version",
                                                      "host", "unit", "link"}));
        expectText(j["event"], std::string("start"));
        // The same six keys with the same text as the record's.
        EXPECT_EQ(start, "{\"event\":\"start\"," +
                             record.substr(1, record.find(",\"erase\":") - 1) + "}");

        const std::string end = runRecord_endEvent(s.record);
        EXPECT_EQ(end, "{\"event\":\"end\"," + record.substr(1));
        const Json e = parse(end);
        expectText(e["event"], std::string("end"));
        std::vector<std::string> keys = e.keys();
        keys.erase(keys.begin());
        EXPECT_EQ(keys, kRecordKeys);
    }

    const Json step = parse(runRecord_stepEvent("Erase \"AF1\""));
    EXPECT_EQ(step.keys(), (std::vector<std::string>{"event", "step"}));
    expectText(step["event"], std::string("step"));
    expectText(step["step"], std::string("Erase \"AF1\""));

    const Json progress =
        parse(runRecord_progressEvent("Program AF1", 61440, std::numeric_limits<uint64_t>::max()));
    EXPECT_EQ(progress.keys(), (std::vector<std::string>{"event", "step", "done", "total"}));
    expectText(progress["event"], std::string("progress"));
    expectText(progress["step"], std::string("Program AF1"));
    expectNumber(progress["done"], "61440");
    expectNumber(progress["total"], "18446744073709551615");
}

// ---- texts from outside ----

struct EscapeCase {
    const char *name;
    std::string input;
    std::string json;    // what jsonWriter_appendString writes
    std::string decoded; // what a JSON reader makes of it
};

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

const EscapeCase kEscapes[] = {
    {"Plain", "PCB-0042", "\"PCB-0042\"", "PCB-0042"},
    {"Quote", "a\"b", "\"a\\\"b\"", "a\"b"},
    {"Backslash", "C:\\units\\7", "\"C:\\\\units\\\\7\"", "C:\\units\\7"},
    {"Newline", "line 1\nline 2", "\"line 1\\u000aline 2\"", "line 1\nline 2"},
    {"ReturnAndTab", "\r\t", "\"\\u000d\\u0009\"", "\r\t"},
    {"Nul", std::string("a\0b", 3), "\"a\\u0000b\"", std::string("a\0b", 3)},
    {"Escape", "\x1B[2J", "\"\\u001b[2J\"", "\x1B[2J"},
    {"Delete", "\x7F", "\"\\u007f\"", "\x7F"},
    {"C1ControlSequenceIntroducer", "\xC2\x9B" "31m", "\"\\u009b31m\"", "\xC2\x9B" "31m"},
    // The C1 range's two ends, and the first character after it.
    {"FirstC1Control", "\xC2\x80", "\"\\u0080\"", "\xC2\x80"},
    {"LastC1Control", "\xC2\x9F", "\"\\u009f\"", "\xC2\x9F"},
    {"NoBreakSpacePasses", "\xC2\xA0", "\"\xC2\xA0\"", "\xC2\xA0"},
    {"NonAsciiPasses", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"LineSeparatorPasses", "\xE2\x80\xA8", "\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},
    {"HighestCodePointPasses", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
    {"LoneContinuation", "a\x80z", "\"a" + R + "z\"", "a" + R + "z"},
    {"CutAtTheEnd", "ab\xE2\x82", "\"ab" + R + "\"", "ab" + R},
    {"CutFourBytes", "\xF0\x9F\x98", "\"" + R + "\"", R},
    {"CutByAscii", "\xE1\x80" "A", "\"" + R + "A\"", R + "A"},
    {"QuoteAfterACutSequence", "\xC3\"", "\"" + R + "\\\"\"", R + "\""},
    {"OverlongSlash", "\xC0\xAF", "\"" + R + R + "\"", R + R},
    {"OverlongThreeBytes", "\xE0\x80\xAF", "\"" + R + R + R + "\"", R + R + R},
    {"Surrogate", "\xED\xA0\x80", "\"" + R + R + R + "\"", R + R + R},
    {"PastU10FFFF", "\xF4\x90\x80\x80", "\"" + R + R + R + R + "\"", R + R + R + R},
    {"NeverALead", "\xF5\xFF", "\"" + R + R + "\"", R + R},
    {"Latin1Unit", "Geh\xE4use-7", "\"Geh" + R + "use-7\"", "Geh" + R + "use-7"},
};

TEST(RunRecordJson, StringEscaping)
{
    for (const EscapeCase &c : kEscapes) {
        SCOPED_TRACE(c.name);
        std::string out;
        jsonWriter_appendString(&out, c.input);
        EXPECT_EQ(out, c.json);
        const Json j = parse(out);
        EXPECT_EQ(j.text, c.decoded);
    }
}

// The same texts as unit ids: each record stays one line of valid JSON and
// its unit reads back as the text (with U+FFFD for what was not UTF-8).
TEST(RunRecordJson, OddUnitIds)
{
    for (const EscapeCase &c : kEscapes) {
        SCOPED_TRACE(c.name);
        RunRecord r = rrsample::failure();
        r.unit = c.input;
        const std::string line = runRecord_json(r);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const Json j = parse(line);
        ASSERT_EQ(j.keys(), kRecordKeys);
        expectText(j["unit"], c.decoded);
    }
}

// Random bytes in every text field: the line always reads back as JSON in
// valid UTF-8 with all twelve keys.
TEST(RunRecordJson, RandomBytesAlwaysGiveValidJson)
{
    std::mt19937 random(4242);
    auto randomText = [&random]() {
        std::string s(random() % 24, '\0');
        for (char &c : s)
            c = static_cast<char>(random());
        return s;
    };
    for (int round = 0; round < 2000; round++) {
        RunRecord r = rrsample::success();
        r.unit = randomText();
        r.host = randomText();
        r.link.address = randomText();
        r.images[0].file = randomText();
        r.error = randomText();
        const std::string line = runRecord_json(r);
        Json j;
        JsonReader reader(line);
        ASSERT_TRUE(reader.read(&j)) << reader.error << " in round " << round;
        ASSERT_EQ(j.keys(), kRecordKeys);
    }
}

// ---- time, host, progress limiter ----

TEST(RunRecordTime, IsoUtcWithMilliseconds)
{
    using namespace std::chrono;
    struct Case {
        const char *name;
        system_clock::time_point time;
        const char *text;
    };
    const auto ms = [](int64_t n) { return system_clock::time_point(milliseconds(n)); };
    const Case cases[] = {
        {"Epoch", ms(0), "1970-01-01T00:00:00.000Z"},
        {"Example", ms(1797585243127), "2026-12-18T09:14:03.127Z"},
        {"LeapDay", ms(1709251199999), "2024-02-29T23:59:59.999Z"},
        {"NewYear", ms(1798761600000), "2027-01-01T00:00:00.000Z"},
        {"PastThe32BitSeconds", ms(2147483648000), "2038-01-19T03:14:08.000Z"},
        {"BeforeTheEpochCountsDown", ms(-1), "1969-12-31T23:59:59.999Z"},
        {"MicrosecondsCut", ms(1797585243127) + microseconds(999), "2026-12-18T09:14:03.127Z"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(recordTime_iso(c.time), c.text) << c.name;
}

TEST(RunRecordHost, NameIsTheKernels)
{
    std::ifstream in("/proc/sys/kernel/hostname");
    std::string name;
    ASSERT_TRUE(std::getline(in, name));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(hostName_get(), name);
}

TEST(RunRecordProgress, LimiterWithInjectedTime)
{
    struct Step {
        bool resetFirst;
        uint64_t nowMs, done, total;
        bool allowed;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"FirstGoesOutAtOnce", {{false, 5000, 0, 10, true}}},
        {"OnePerInterval",
         {{false, 0, 0, 10, true},
          {false, 50, 1, 10, false},
          {false, 99, 2, 10, false},
          {false, 100, 3, 10, true},
          {false, 150, 4, 10, false},
          {false, 205, 5, 10, true}}},
        // A held event does not move the clock on.
        {"IntervalFromTheLastEventSent",
         {{false, 0, 0, 10, true}, {false, 90, 1, 10, false}, {false, 180, 2, 10, true}}},
        {"LastAlwaysGoesOut",
         {{false, 0, 0, 10, true}, {false, 1, 10, 10, true}, {false, 2, 10, 10, true}}},
        {"AfterTheLastTheClockRestarts",
         {{false, 0, 0, 10, true}, {false, 10, 10, 10, true}, {false, 60, 3, 10, false}}},
        {"ResetStartsANewStep",
         {{false, 0, 0, 10, true}, {false, 10, 5, 10, false}, {true, 20, 0, 64, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord_ProgressLimiter limiter;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            if (s.resetFirst)
                limiter.reset();
            EXPECT_EQ(limiter.allow(s.done, s.total, s.nowMs), s.allowed) << "step " << i;
        }
    }
}

// ---- the log file ----

// The digest that the first line of a log carries: that of nothing.
const std::string kGenesis = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string digestOf(const std::string &line) { return sha256_hex(line.data(), line.size()); }

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(RunRecordLog, CreatesWithTheUmaskAndAppends)
{
    kvtest::TempDir dir;
    const std::string path = dir.file("runs.jsonl");
    RunRecord_Log log;
    const mode_t before = umask(027);
    const int opened = runRecord_openLog(&log, path.c_str());
    umask(before);
    ASSERT_EQ(opened, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(fcntl(static_cast<int>(log.handle), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fcntl(static_cast<int>(log.handle), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
    EXPECT_EQ(runRecord_appendLine(&log, "{\"n\":1}"), 0);
    EXPECT_EQ(runRecord_appendLine(&log, "{\"n\":2}"), 0);
    EXPECT_EQ(runRecord_closeLog(&log), 0);
    EXPECT_EQ(log.handle, -1);

    // A second run adds to what is there.
    ASSERT_EQ(runRecord_openLog(&log, path.c_str()), 0);
    EXPECT_EQ(runRecord_appendLine(&log, "{\"n\":3}"), 0);
    EXPECT_EQ(runRecord_closeLog(&log), 0);
    // Each line ends with the digest of the one before it; the first with
    // the digest of nothing.
    const std::string first = "{\"n\":1,\"prev\":\"" + kGenesis + "\"}";
    const std::string second = "{\"n\":2,\"prev\":\"" + digestOf(first) + "\"}";
    const std::string third = "{\"n\":3,\"prev\":\"" + digestOf(second) + "\"}";
    EXPECT_EQ(fileText(path), first + "\n" + second + "\n" + third + "\n");
}

// What goes into the log besides the line: "prev" only in an object (an
// empty one gets no comma), nothing in a line that is no object.
TEST(RunRecordLog, PrevOnlyInObjects)
{
    kvtest::TempDir dir;
    const std::string path = dir.file("runs.jsonl");
    RunRecord_Log log;
    ASSERT_EQ(runRecord_openLog(&log, path.c_str()), 0);
    EXPECT_EQ(runRecord_appendLine(&log, "{}"), 0);
    EXPECT_EQ(runRecord_appendLine(&log, "[1]"), 0);
    EXPECT_EQ(runRecord_appendLine(&log, "{\"a\":1}"), 0);
    EXPECT_EQ(runRecord_closeLog(&log), 0);
    const std::string first = "{\"prev\":\"" + kGenesis + "\"}";
    EXPECT_EQ(fileText(path),
              first + "\n[1]\n{\"a\":1,\"prev\":\"" + digestOf("[1]") + "\"}\n");
}

// A log that does not end with a newline (another writer cut short, a hand
// edit): the record goes on a line of its own, and its "prev" covers the
// partial line as it stands.
TEST(RunRecordLog, NeverGluedToAPartialLine)
{
    struct Case {
        const char *name;
        std::string before;
        std::string partial; // the last line without its newline
    };
    const Case cases[] = {
        {"OnlyAPartialLine", "{\"time\":\"2026", "{\"time\":\"2026"},
        {"AfterWholeLines", "{\"a\":1}\n{\"b\":", "{\"b\":"},
        // Longer than the block the tail is read in.
        {"LongPartialLine", std::string(9000, 'x'), std::string(9000, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string path = dir.file("runs.jsonl");
        std::ofstream(path, std::ios::binary) << c.before;
        RunRecord_Log log;
        ASSERT_EQ(runRecord_openLog(&log, path.c_str()), 0);
        const std::string record = runRecord_json(rrsample::success());
        EXPECT_EQ(runRecord_appendLine(&log, record), 0);
        EXPECT_EQ(runRecord_closeLog(&log), 0);
        const std::vector<std::string> lines = kvtest::linesOf(fileText(path));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.partial);
        std::string prev;
        EXPECT_EQ(kvjson::withoutPrev(lines.back(), &prev), record);
        EXPECT_EQ(prev, digestOf(c.partial));
        EXPECT_EQ(fileText(path), c.before + "\n" + lines.back() + "\n");
    }
}

// The flush after every append, through the seam: counted, and a flush that
// fails is the append's failure.
int syncCalls = 0;
int syncResult = 0;
int fakeSync(intptr_t)
{
    syncCalls++;
    if (syncResult < 0)
        errno = EIO;
    return syncResult;
}

TEST(RunRecordLog, EveryAppendIsFlushed)
{
    kvtest::TempDir dir;
    const std::string path = dir.file("runs.jsonl");
    RunRecord_Log log;
    ASSERT_EQ(runRecord_openLog(&log, path.c_str()), 0);
    runRecord_setLogSync(fakeSync);
    syncCalls = 0;
    syncResult = 0;
    EXPECT_EQ(runRecord_appendLine(&log, "{\"n\":1}"), 0);
    EXPECT_EQ(runRecord_appendLine(&log, "{\"n\":2}"), 0);
    EXPECT_EQ(syncCalls, 2);
    syncResult = -1;
    errno = 0;
    EXPECT_EQ(runRecord_appendLine(&log, "{\"n\":3}"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(syncCalls, 3);
    runRecord_setLogSync(nullptr);
    EXPECT_EQ(runRecord_closeLog(&log), 0);
}

TEST(RunRecordLog, RefusesWhatIsNotOneLine)
{
    kvtest::TempDir dir;
    const std::string path = dir.file("runs.jsonl");
    RunRecord_Log log;
    ASSERT_EQ(runRecord_openLog(&log, path.c_str()), 0);
    errno = 0;
    EXPECT_EQ(runRecord_appendLine(&log, "{\"a\":1}\n{\"b\":2}"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(runRecord_closeLog(&log), 0);
    EXPECT_EQ(fileText(path), "");

    errno = 0;
    EXPECT_EQ(runRecord_appendLine(&log, "{}"), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(runRecord_closeLog(&log), 0); // closing twice does nothing
}

TEST(RunRecordLog, CannotOpen)
{
    kvtest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"FolderMissing", dir.file("no such folder/runs.jsonl"), ENOENT},
        {"ADirectory", dir.path, EISDIR},
        {"FifoWithoutReader", fifo, ENXIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord_Log log;
        errno = 0;
        EXPECT_EQ(runRecord_openLog(&log, c.path.c_str()), -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        EXPECT_EQ(log.handle, -1);
    }
}

TEST(RunRecordLog, FullDeviceIsNoSpace)
{
    RunRecord_Log log;
    ASSERT_EQ(runRecord_openLog(&log, "/dev/full"), 0) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(runRecord_appendLine(&log, runRecord_json(rrsample::success())), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(runRecord_closeLog(&log), 0);
}

// The writer in a process of its own whose file size limit cuts the line
// 100 bytes past what the log held, as a full file system would: the
// append fails, the part that went in is cut off again, and the next
// record (the next run's) reads as a line of its own in an unbroken chain.
TEST(RunRecordLog, WriteCutShortLeavesTheLogAsItWas)
{
    struct Case {
        const char *name;
        std::string before;
    };
    const Case cases[] = {
        {"EmptyLog", ""},
        {"AfterARecord", "{\"n\":1,\"prev\":\"" + kGenesis + "\"}\n"},
        {"AfterAPartialLine", "{\"n\":1,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string path = dir.file("runs.jsonl");
        std::ofstream(path, std::ios::binary) << c.before;
        kvtest::RunResult run = kvtest::runProgram(
            {KV_RUNRECORD_WRITER_BIN, "short", path, std::to_string(c.before.size() + 100)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "-1 " + std::to_string(EIO) + "\n");
        EXPECT_EQ(fileText(path), c.before);

        RunRecord_Log log;
        ASSERT_EQ(runRecord_openLog(&log, path.c_str()), 0);
        EXPECT_EQ(runRecord_appendLine(&log, runRecord_json(rrsample::failure())), 0);
        EXPECT_EQ(runRecord_closeLog(&log), 0);
        const std::vector<std::string> lines = kvtest::linesOf(fileText(path));
        ASSERT_FALSE(lines.empty());
        std::string prev;
        const Json j = parse(kvjson::withoutPrev(lines.back(), &prev));
        EXPECT_EQ(j.keys(), kRecordKeys);
        EXPECT_EQ(prev, lines.size() == 1 ? kGenesis : digestOf(lines[lines.size() - 2]));
    }
}

// Whether a process waits for a lock on the file with inode `inode`
// (a "->" line of /proc/locks).
bool lockWaiterOn(ino_t inode)
{
    std::ifstream in("/proc/locks");
    const std::string id = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(id) != std::string::npos)
            return true;
    return false;
}

// While the test holds the file's lock, an appender waits for it and has
// written nothing; once the lock is gone, its line is there.
TEST(RunRecordLog, AppendWaitsForTheLock)
{
    kvtest::TempDir dir;
    const std::string path = dir.file("runs.jsonl");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);

    const int pid = kvtest::spawnWithStderr({KV_RUNRECORD_WRITER_BIN, "append", path, "held", "1"},
                                            dir.file("stderr"));
    ASSERT_GT(pid, 0);
    const bool waited = kvtest::waitUntil([&] { return lockWaiterOn(st.st_ino); });
    const std::string whileHeld = fileText(path);
    flock(fd, LOCK_UN);
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(waited) << "the appender never waited for the lock";
    EXPECT_EQ(whileHeld, "");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fileText(dir.file("stderr"));
    const std::vector<std::string> lines = kvtest::linesOf(fileText(path));
    ASSERT_EQ(lines.size(), 1u);
    std::string prev;
    EXPECT_EQ(kvjson::withoutPrev(lines[0], &prev),
              runRecord_json(rrsample::appenderRecord("held", 0)));
    EXPECT_EQ(prev, kGenesis);
}

// Sixteen processes append 64 records of some 6 KiB each to one file at
// once: every line is there once, whole, and each writer's lines keep their
// order.
TEST(RunRecordLog, SixteenAppendersAtOnce)
{
    constexpr int kWriters = 16;
    constexpr int kLines = 64;
    kvtest::TempDir dir;
    const std::string path = dir.file("runs.jsonl");
    std::vector<int> pids;
    for (int w = 0; w < kWriters; w++) {
        const int pid = kvtest::spawnWithStderr(
            {KV_RUNRECORD_WRITER_BIN, "append", path, "w" + std::to_string(w),
             std::to_string(kLines)},
            dir.file("stderr" + std::to_string(w)));
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (int w = 0; w < kWriters; w++) {
        int status = 0;
        ASSERT_EQ(waitpid(pids[static_cast<size_t>(w)], &status, 0), pids[static_cast<size_t>(w)]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "writer " << w << ": " << fileText(dir.file("stderr" + std::to_string(w)));
    }

    // Every expected line, and which writer and line it is.
    std::map<std::string, std::pair<int, int>> expected;
    for (int w = 0; w < kWriters; w++)
        for (int i = 0; i < kLines; i++)
            expected[runRecord_json(rrsample::appenderRecord("w" + std::to_string(w), i))] = {w, i};
    ASSERT_GT(expected.begin()->first.size(), 4096u) << "lines no longer than a pipe's atomic write";

    const std::string all = fileText(path);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    std::istringstream lines(all);
    std::vector<int> next(kWriters, 0);
    int count = 0;
    // The chain holds across the writers: each line's "prev" is read under
    // the lock its append takes.
    std::string previous;
    for (std::string line; std::getline(lines, line); count++) {
        std::string prev;
        const std::string record = kvjson::withoutPrev(line, &prev);
        EXPECT_EQ(prev, count == 0 ? kGenesis : digestOf(previous)) << "line " << count;
        previous = line;
        auto it = expected.find(record);
        ASSERT_NE(it, expected.end()) << "line " << count << " is torn or foreign: "
                                      << line.substr(0, 200);
        const auto [w, i] = it->second;
        EXPECT_EQ(i, next[static_cast<size_t>(w)]) << "writer " << w << " out of order";
        next[static_cast<size_t>(w)] = i + 1;
    }
    EXPECT_EQ(count, kWriters * kLines);
}

} // namespace
