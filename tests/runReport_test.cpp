// --log, --unit, --json and --data in whole runs: the built programs
// against the built kv_modsim. The records and events they write are read
// back field by field with a strict JSON reader and validated against
// docs/schema/ by tests/validate_json.py; the emulator's flash files show
// what --data programmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cmdline.h"
#include "jsonReader.h"
#include "hostName.h"
#include "runRecord.h"
#include "sha256.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvjson::expectText;
using kvjson::Json;
using kvjson::parse;
using kvtest::Emulator;
using kvtest::RunResult;
using kvtest::TempDir;
using Clock = std::chrono::system_clock;

using kvjson::kRecordKeys;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using kvtest::linesOf;

std::string lastLine(const std::string &text)
{
    std::vector<std::string> lines = linesOf(text);
    return lines.empty() ? "" : lines.back();
}

RunResult run(const char *program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::runProgram(argv, 60000);
}

std::string describe(const RunResult &r)
{
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Every line of the file must be valid against docs/schema/NAME.schema.json.
// Without python3-jsonschema the script says so and exits 77; outside CI
// the rest of the test still runs (under CI the script fails instead).
void expectValid(const std::string &schema, const std::string &path)
{
    RunResult r = kvtest::runProgram({KV_PYTHON3_BIN, KV_SOURCE_DIR "/tests/validate_json.py",
                                      KV_SOURCE_DIR "/docs/schema/" + schema + ".schema.json",
                                      path});
    if (r.status == 77) {
        std::cout << "schema not checked: " << r.out;
        return;
    }
    EXPECT_EQ(r.status, 0) << schema << ": " << r.err << "\n" << slurp(path);
}

// "2026-12-18T09:14:03.127Z" as a time point (nullopt when not of that form).
std::optional<Clock::time_point> isoTime(const std::string &text)
{
    int y, mo, d, h, mi, s, ms;
    char z = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                    &z) != 8 ||
        z != 'Z' || text.size() != 24)
        return std::nullopt;
    using namespace std::chrono;
    const sys_days date = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
    return Clock::time_point(date) + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// The keys that every record and end event share, in their order, and the
// run's time inside [before, after].
void expectHead(const Json &j, const std::string &program, Clock::time_point before,
                Clock::time_point after)
{
    ASSERT_EQ(j.kind, Json::Object);
    std::vector<std::string> keys = j.keys();
    if (!keys.empty() && keys.front() == "event")
        keys.erase(keys.begin());
    // A log's line ends with the digest of the line before it.
    else if (!keys.empty() && keys.back() == "prev")
        keys.pop_back();
    ASSERT_EQ(keys, kRecordKeys);
    const std::optional<Clock::time_point> time = isoTime(j["time"].text);
    ASSERT_TRUE(time) << j["time"].text;
    EXPECT_GE(*time, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(*time, after);
    EXPECT_EQ(j["program"].text, program);
    EXPECT_EQ(j["version"].text, "0.5");
    EXPECT_EQ(j["host"].text, hostName_get());
    EXPECT_EQ(j["seconds"].kind, Json::Number);
    EXPECT_TRUE(std::regex_match(j["seconds"].text, std::regex("[0-9]+\\.[0-9]{3}")))
        << j["seconds"].text;
    EXPECT_LE(std::stod(j["seconds"].text),
              std::chrono::duration<double>(after - before).count() + 0.001);
}

void expectLink(const Json &j, const std::string &kind, const std::string &address)
{
    ASSERT_EQ(j.kind, Json::Object);
    ASSERT_EQ(j.keys(), std::vector<std::string>{kind});
    EXPECT_EQ(j[kind].text, address);
}

void expectEnd(const Json &j, const std::string &result, int exit,
               const std::optional<std::string> &error)
{
    EXPECT_EQ(j["result"].text, result);
    EXPECT_EQ(j["exit"].text, std::to_string(exit));
    expectText(j["error"], error);
}

// An image as the record must show it.
struct ImageExpect {
    std::optional<std::string> file;
    Bytes bytes;
    uint32_t address;
    std::optional<bool> verified;
};

void expectImages(const Json &j, const std::vector<ImageExpect> &images)
{
    ASSERT_EQ(j.kind, Json::Array);
    ASSERT_EQ(j.items.size(), images.size());
    for (size_t i = 0; i < images.size(); i++) {
        SCOPED_TRACE("image " + std::to_string(i));
        const Json &m = j.items[i];
        const ImageExpect &e = images[i];
        ASSERT_EQ(m.keys(), kvjson::kImageKeys);
        expectText(m["file"], e.file);
        // The bytes themselves when no file holds them (--data).
        std::string hex;
        for (uint8_t b : e.bytes) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", b);
            hex += pair;
        }
        expectText(m["data"], e.file ? std::nullopt : std::optional<std::string>(hex));
        EXPECT_EQ(m["bytes"].text, std::to_string(e.bytes.size()));
        EXPECT_EQ(m["sha256"].text, sha256_hex(e.bytes.data(), e.bytes.size()));
        EXPECT_EQ(m["address"].text, std::to_string(e.address));
        if (e.verified) {
            EXPECT_EQ(m["verified"].kind, Json::Bool);
            EXPECT_EQ(m["verified"].boolean, *e.verified);
        } else {
            EXPECT_EQ(m["verified"].kind, Json::Null);
        }
    }
}

// The erases as "AF1=all AF0=4,56,57".
std::string eraseText(const Json &j)
{
    std::string text;
    for (const Json &e : j.items) {
        text += (text.empty() ? "" : " ") + e["block"].text + "=";
        if (e["pages"].kind == Json::String) {
            text += e["pages"].text;
            continue;
        }
        for (size_t i = 0; i < e["pages"].items.size(); i++)
            text += (i ? "," : "") + e["pages"].items[i].text;
    }
    return text;
}

// A program in the background, its output streams in files.
struct Background {
    pid_t pid = -1;
    ~Background()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not exit normally.
    int wait()
    {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// ---------------------------------------------------------------------------
// The record of a success, a failure, a verify difference and an interruption

struct RecordCase {
    std::string name;
    bool serial;                     // the emulator on a pseudo-terminal, else TCP
    std::vector<std::string> emulator;
    std::vector<std::string> options; // besides the link, the images, --log
    std::optional<std::string> unit;
    int signal;                      // sent once the download is under way; 0: none
    std::string erase;               // eraseText of the record
    std::string result;
    int exit;
    std::optional<std::string> error; // also the last line on standard error
    std::optional<bool> verifiedImage, verifiedData;
    // The image that the failure names: 0 the file, 1 the --data bytes.
    std::optional<size_t> errorImage = std::nullopt;
};

std::vector<RecordCase> recordCases()
{
    const std::string unit128 = "PCB-" + std::string(RUNRECORD_UNIT_MAX - 4, 'x');
    return {
        {"Success", false, {}, {"-e1", "-e0:4,56-57", "--verify"}, unit128, 0,
         "AF1=all AF0=4,56,57", "ok", 0, std::nullopt, true, true},
        // The last page of a block is one of the pages erased.
        {"LastPageErased", false, {}, {"-e1", "-ew:0,62-63"}, std::nullopt, 0, "AF1=all WF=0,62,63",
         "ok", 0, std::nullopt, std::nullopt, std::nullopt},
        {"RefusedCopy", true, {"--fault", "refuse-copy=1"}, {"-d0"}, "bench 3 / unit \"7\"", 0,
         "", "failed", 1, "Program AF1: Protocol error", std::nullopt, std::nullopt, 0},
        // The second copy is the --data bytes'.
        {"RefusedDataCopy", false, {"--fault", "refuse-copy=2"}, {"-d0"}, std::nullopt, 0, "",
         "failed", 1, "Program User Region: Protocol error", std::nullopt, std::nullopt, 1},
        {"VerifyDifference", false, {"--fault", "flip-after-copy=1"}, {"-ew", "--verify"},
         "U-9", 0, "WF=all", "failed", 1, "Verify AF1: Input/output error", false, std::nullopt,
         0},
        {"Interrupted", true, {"--baud", "9600"}, {"-d0"}, std::nullopt, SIGINT, "",
         "interrupted", 128 + SIGINT, "Program AF1: Interrupted system call", std::nullopt,
         std::nullopt, 0},
    };
}

class RunReportRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RunReportRecord, ReadBackFieldByFieldAndValid)
{
    const RecordCase &c = GetParam();
    TempDir dir;
    const Bytes image = kvtest::patternBytes(30000, 7);
    const Bytes data = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const std::string imagePath = dir.write("app.bin", image);
    Emulator emu;
    std::vector<std::string> emuArgs = {"--trace", dir.file("trace")};
    if (c.serial)
        emuArgs.insert(emuArgs.end(), {"--uart", "--link", dir.file("tty")});
    else
        emuArgs.insert(emuArgs.end(), {"--port", "0"});
    emuArgs.insert(emuArgs.end(), c.emulator.begin(), c.emulator.end());
    ASSERT_TRUE(emu.start(emuArgs)) << emu.ready;

    std::vector<std::string> args = {KV_FLASHPROGRAM_BIN};
    if (c.serial)
        args.insert(args.end(), {"-S", dir.file("tty")});
    else
        args.insert(args.end(), {"-s", "127.0.0.1", "-p", emu.port});
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-1", imagePath, "--data", "0x0801F800:00:1A:2B:3C:4D:5E", "--log",
                             dir.file("runs.jsonl")});
    if (c.unit)
        args.insert(args.end(), {"--unit", *c.unit});
    const Clock::time_point before = Clock::now();
    Background tool;
    tool.pid = kvtest::spawnWithOutputs(args, dir.file("out"), dir.file("err"));
    ASSERT_GT(tool.pid, 0);
    if (c.signal != 0) {
        ASSERT_TRUE(kvtest::waitUntil(
            [&] { return slurp(dir.file("trace")).find("RX svc=2 sub=0x01") != std::string::npos; },
            20000));
        kill(tool.pid, c.signal);
    }
    const int status = tool.wait();
    const Clock::time_point after = Clock::now();
    const std::string err = slurp(dir.file("err"));
    EXPECT_EQ(status, c.exit) << err;
    if (c.error) {
        EXPECT_EQ(lastLine(err), *c.error) << err;
    }
    EXPECT_EQ(slurp(dir.file("out")), "") << "standard output without --json";

    const std::vector<std::string> lines = linesOf(slurp(dir.file("runs.jsonl")));
    ASSERT_EQ(lines.size(), 1u);
    const Json j = parse(lines[0]);
    expectHead(j, "kv_flashprogram", before, after);
    expectText(j["unit"], c.unit);
    if (c.serial)
        expectLink(j["link"], "serial", dir.file("tty"));
    else
        expectLink(j["link"], "server", "127.0.0.1:" + emu.port);
    EXPECT_EQ(eraseText(j["erase"]), c.erase);
    expectImages(j["images"], {{imagePath, image, 0x08000000, c.verifiedImage},
                               {std::nullopt, data, 0x0801F800, c.verifiedData}});
    expectEnd(j, c.result, c.exit, c.error);
    const Json &named = j["errorImage"];
    if (!c.errorImage) {
        EXPECT_EQ(named.kind, Json::Null);
    } else if (*c.errorImage == 0) {
        EXPECT_EQ(named.keys(), (std::vector<std::string>{"file", "address"}));
        EXPECT_EQ(named["file"].text, imagePath);
        EXPECT_EQ(named["address"].text, std::to_string(0x08000000));
    } else {
        EXPECT_EQ(named.keys(), (std::vector<std::string>{"data", "address"}));
        EXPECT_EQ(named["data"].text, "001a2b3c4d5e");
        EXPECT_EQ(named["address"].text, std::to_string(0x0801F800));
    }
    expectValid("run-record", dir.file("runs.jsonl"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunReportRecord, ::testing::ValuesIn(recordCases()),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// --json: the events of a whole run, in order

TEST(RunReportJson, EventsOfAWholeRunInOrder)
{
    TempDir dir;
    // 0x10000 bytes: 44 chunks, clear of the --data bytes.
    const Bytes image = kvtest::patternBytes(0x10000, 5);
    const std::string imagePath = dir.write("app.bin", image);
    // The second download request is asked for again: its notice becomes
    // an event.
    const std::vector<std::string> emuArgs = {"--port", "0", "--fault", "resend-dl=2"};
    const std::vector<std::string> options = {"-e1", "-1", imagePath, "--data",
                                              "0x0801F800:C0FFEE", "--verify"};

    // The same run without the new options first: standard error must
    // read the same with them.
    Emulator plainEmu;
    ASSERT_TRUE(plainEmu.start(emuArgs)) << plainEmu.ready;
    std::vector<std::string> plainArgs = {"-s", "127.0.0.1", "-p", plainEmu.port};
    plainArgs.insert(plainArgs.end(), options.begin(), options.end());
    const RunResult plain = run(KV_FLASHPROGRAM_BIN, plainArgs);
    ASSERT_EQ(plain.status, 0) << describe(plain);
    EXPECT_EQ(plain.out, "resending seqNbr: 1\n");

    Emulator emu;
    ASSERT_TRUE(emu.start(emuArgs)) << emu.ready;
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", emu.port};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--json", "--unit", "U-1", "--log", dir.file("runs.jsonl")});
    const Clock::time_point before = Clock::now();
    const RunResult r = run(KV_FLASHPROGRAM_BIN, args);
    const Clock::time_point after = Clock::now();
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, plain.err);

    std::ofstream(dir.file("events.jsonl"), std::ios::binary) << r.out;
    expectValid("events", dir.file("events.jsonl"));
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_GE(lines.size(), 2u);
    std::vector<Json> events;
    for (const std::string &line : lines)
        events.push_back(parse(line));

    const Json &start = events.front();
    ASSERT_EQ(start.keys(), (std::vector<std::string>{"event", "time", "program", "version",
                                                      "host", "unit", "link"}));
    EXPECT_EQ(start["event"].text, "start");
    EXPECT_EQ(start["unit"].text, "U-1");
    expectLink(start["link"], "server", "127.0.0.1:" + emu.port);

    // The steps in order; every progress and resend belongs to the step
    // before it, and the last progress of each step that reports any has
    // done equal to total.
    std::vector<std::string> steps;
    std::string step;
    std::vector<std::pair<uint64_t, uint64_t>> progress; // of the current step
    std::vector<std::string> resends;
    size_t programProgress = 0;
    auto endStep = [&] {
        if (!progress.empty()) {
            EXPECT_EQ(progress.back().first, progress.back().second) << step;
        }
        for (size_t i = 1; i < progress.size(); i++)
            EXPECT_LE(progress[i - 1].first, progress[i].first) << step;
        if (step == "Program AF1")
            programProgress = progress.size();
        progress.clear();
    };
    for (size_t i = 1; i + 1 < events.size(); i++) {
        const Json &e = events[i];
        const std::string kind = e["event"].text;
        if (kind == "step") {
            endStep();
            step = e["step"].text;
            steps.push_back(step);
        } else if (kind == "progress") {
            EXPECT_EQ(e["step"].text, step);
            progress.emplace_back(std::stoull(e["done"].text), std::stoull(e["total"].text));
        } else if (kind == "resend") {
            resends.push_back(e["step"].text + " " + e["seq"].text);
        } else {
            ADD_FAILURE() << "event in the middle: " << lines[i];
        }
    }
    endStep();
    EXPECT_EQ(steps, (std::vector<std::string>{"Connect", "Erase AF1", "Verify Erase AF1",
                                               "Program AF1", "Verify AF1", "Program User Region",
                                               "Verify User Region"}));
    EXPECT_EQ(resends, std::vector<std::string>{"Program AF1 1"});
    // The steps on an image name it: by its file, or by its bytes.
    std::vector<std::string> named;
    for (size_t i = 1; i + 1 < events.size(); i++) {
        const Json &e = events[i];
        if (e["event"].text != "step")
            continue;
        const std::vector<std::string> keys = e.keys();
        if (keys.size() == 2) {
            named.push_back(e["step"].text);
            continue;
        }
        ASSERT_EQ(keys, (std::vector<std::string>{"event", "step", "image"}));
        const Json &m = e["image"];
        const std::string what = m.keys().front();
        named.push_back(e["step"].text + " " + what + "=" + m[what].text + "@" + m["address"].text);
    }
    EXPECT_EQ(named, (std::vector<std::string>{
                         "Connect", "Erase AF1", "Verify Erase AF1",
                         "Program AF1 file=" + imagePath + "@134217728",
                         "Verify AF1 file=" + imagePath + "@134217728",
                         "Program User Region data=c0ffee@134346752",
                         "Verify User Region data=c0ffee@134346752"}));
    // 44 chunks, but at most ten events a second (and the first and last).
    const double seconds = std::chrono::duration<double>(after - before).count();
    EXPECT_GE(programProgress, 2u);
    EXPECT_LE(static_cast<double>(programProgress), 3 + 10 * seconds) << seconds << " s";

    // The end event: the record's keys, the same values as the log's line.
    const Json &end = events.back();
    EXPECT_EQ(end["event"].text, "end");
    expectHead(end, "kv_flashprogram", before, after);
    expectEnd(end, "ok", 0, std::nullopt);
    expectImages(end["images"], {{imagePath, image, 0x08000000, true},
                                 {std::nullopt, {0xC0, 0xFF, 0xEE}, 0x0801F800, true}});
    const std::vector<std::string> log = linesOf(slurp(dir.file("runs.jsonl")));
    ASSERT_EQ(log.size(), 1u);
    std::string endAsRecord = lines.back();
    endAsRecord.replace(0, std::string("{\"event\":\"end\",").size(), "{");
    EXPECT_EQ(endAsRecord, kvjson::withoutPrev(log[0]));
}

// kv_flashread --json: the map as events, a comparison's difference as the
// failure of the record.
TEST(RunReportJson, FlashreadMapAndDifference)
{
    TempDir dir;
    dir.subdir("flash");
    Bytes af1(0x20800, 0xFF);
    for (size_t i = 0; i < 100; i++)
        af1[0x800 + i] = static_cast<uint8_t>(i); // page 1 holds data
    dir.write("flash/af1.bin", af1);
    Bytes expected(af1.begin() + 0x800, af1.begin() + 0x800 + 200);
    expected[150] = 0x00; // flash holds 0xFF there
    const std::string file = dir.write("expected.bin", expected);
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")})) << emu.ready;

    const Clock::time_point before = Clock::now();
    const RunResult r = run(KV_FLASHREAD_BIN, {"-s", "127.0.0.1", "-p", emu.port, "-c", "-a",
                                               "0x08000800:" + file, "-m", "--json", "--log",
                                               dir.file("runs.jsonl")});
    const Clock::time_point after = Clock::now();
    const std::string difference = "Compare Region: flash 0x08000896 holds 0xff, file has 0x00";
    ASSERT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, difference + "\n");

    std::ofstream(dir.file("events.jsonl"), std::ios::binary) << r.out;
    expectValid("events", dir.file("events.jsonl"));
    std::vector<std::string> kinds, maps;
    for (const std::string &line : linesOf(r.out)) {
        const Json e = parse(line);
        kinds.push_back(e["event"].text + (e["event"].text == "step" ? " " + e["step"].text : ""));
        if (e["event"].text != "map")
            continue;
        std::string used;
        for (const Json &p : e["used"].items)
            used += (used.empty() ? "" : ",") + p.text;
        maps.push_back(e["block"].text + "=" + used + "/" + e["pages"].text);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "step Connect", "step Compare Region",
                                               "step Map WF", "map", "step Map AF0", "map",
                                               "step Map AF1", "map", "end"}));
    EXPECT_EQ(maps, (std::vector<std::string>{"WF=/64", "AF0=/64", "AF1=1/64"}));

    const std::vector<std::string> log = linesOf(slurp(dir.file("runs.jsonl")));
    ASSERT_EQ(log.size(), 1u);
    const Json j = parse(log[0]);
    expectHead(j, "kv_flashread", before, after);
    EXPECT_EQ(j["unit"].kind, Json::Null);
    EXPECT_EQ(eraseText(j["erase"]), "");
    expectImages(j["images"], {{file, expected, 0x08000800, false}});
    expectEnd(j, "failed", 1, difference);
    expectValid("run-record", dir.file("runs.jsonl"));
}

// kv_flashread --format with --log and --json: the record and the end event
// name the bytes read from flash, whatever form the file takes.
class RunReportReadFormat : public ::testing::TestWithParam<std::string> {};

TEST_P(RunReportReadFormat, RecordHoldsTheFlashBytes)
{
    TempDir dir;
    dir.subdir("flash");
    Bytes af1(0x20800, 0xFF);
    const Bytes image = kvtest::patternBytes(3000, 4);
    std::copy(image.begin(), image.end(), af1.begin());
    dir.write("flash/af1.bin", af1);
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")})) << emu.ready;
    const std::string out = dir.file("af1." + GetParam());
    const RunResult r = run(KV_FLASHREAD_BIN, {"-s", "127.0.0.1", "-p", emu.port, "-1", out,
                                               "--format", GetParam(), "--log",
                                               dir.file("runs.jsonl"), "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(kvtest::readFile(out).empty());
    const std::vector<std::string> log = linesOf(slurp(dir.file("runs.jsonl")));
    ASSERT_EQ(log.size(), 1u);
    const Json j = parse(log[0]);
    expectImages(j["images"], {{out, af1, 0x08000000, std::nullopt}});
    expectEnd(j, "ok", 0, std::nullopt);
    const Json end = parse(lastLine(r.out));
    EXPECT_EQ(end["event"].text, "end");
    expectImages(end["images"], {{out, af1, 0x08000000, std::nullopt}});
}

INSTANTIATE_TEST_SUITE_P(Formats, RunReportReadFormat, ::testing::Values("bin", "ihex", "srec"),
                         [](const auto &info) { return info.param; });

// ---------------------------------------------------------------------------
// Sixteen runs appending to one log at once

TEST(RunReportLog, SixteenRunsAppendToOneLog)
{
    constexpr int kRuns = 16;
    TempDir dir;
    const std::string image = dir.write("app.bin", kvtest::patternBytes(3000, 11));
    std::vector<std::unique_ptr<Emulator>> emus;
    for (int i = 0; i < kRuns; i++) {
        emus.push_back(std::make_unique<Emulator>());
        ASSERT_TRUE(emus.back()->start({"--port", "0"})) << emus.back()->ready;
    }
    std::vector<Background> runs(kRuns);
    for (int i = 0; i < kRuns; i++) {
        runs[static_cast<size_t>(i)].pid = kvtest::spawnWithStderr(
            {KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emus[static_cast<size_t>(i)]->port,
             "-e1", "-1", image, "--unit", "unit-" + std::to_string(i), "--log",
             dir.file("runs.jsonl")},
            dir.file("err" + std::to_string(i)));
        ASSERT_GT(runs[static_cast<size_t>(i)].pid, 0);
    }
    for (int i = 0; i < kRuns; i++)
        EXPECT_EQ(runs[static_cast<size_t>(i)].wait(), 0) << slurp(dir.file("err" + std::to_string(i)));

    const std::string text = slurp(dir.file("runs.jsonl"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::set<std::string> units;
    for (const std::string &line : linesOf(text)) {
        const Json j = parse(kvjson::withoutPrev(line));
        ASSERT_EQ(j.keys(), kRecordKeys) << line;
        EXPECT_EQ(j["result"].text, "ok");
        units.insert(j["unit"].text);
    }
    EXPECT_EQ(linesOf(text).size(), static_cast<size_t>(kRuns));
    EXPECT_EQ(units.size(), static_cast<size_t>(kRuns));
    expectValid("run-record", dir.file("runs.jsonl"));
}

// ---------------------------------------------------------------------------
// A log that cannot be opened, and one that cannot take the record

struct LogRefusal {
    std::string name;
    const char *program;
    std::string log;    // in the test's folder unless it starts with '/'
    std::string reason; // the system's text
};

class RunReportBadLog : public ::testing::TestWithParam<LogRefusal> {};

// Refused before the link opens: the emulator sees no client at all.
TEST_P(RunReportBadLog, RefusedBeforeTheLinkOpens)
{
    const LogRefusal &c = GetParam();
    TempDir dir;
    dir.subdir("folder");
    const std::string image = dir.write("app.bin", kvtest::patternBytes(100, 1));
    const std::string log = dir.file(c.log);
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--trace", dir.file("trace")})) << emu.ready;
    const RunResult r = run(c.program, {"-s", "127.0.0.1", "-p", emu.port, "-1", image, "--log",
                                        log, "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Bad --log Option " + log + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "") << "no events for a run that never began";
    EXPECT_EQ(emu.stop(), 0);
    EXPECT_EQ(kvtest::readTrace(dir.file("trace"), "RX").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunReportBadLog,
    ::testing::Values(
        LogRefusal{"ProgramIntoAFolder", KV_FLASHPROGRAM_BIN, "folder", "Is a directory"},
        LogRefusal{"ProgramNoSuchFolder", KV_FLASHPROGRAM_BIN, "none/runs.jsonl",
                   "No such file or directory"},
        LogRefusal{"ReadIntoAFolder", KV_FLASHREAD_BIN, "folder", "Is a directory"},
        LogRefusal{"ReadNoSuchFolder", KV_FLASHREAD_BIN, "none/runs.jsonl",
                   "No such file or directory"}),
    [](const auto &info) { return info.param.name; });

// A loss after a run that succeeded: /dev/full opens, but takes nothing.
// As the log, the record is lost; as standard output, the events are (a
// closed pipe does the same). The run goes on to the end either way, the
// program says what was lost and ends with status 1, and whichever of the
// record and the end event got out says so too.
struct LossCase {
    std::string name;
    bool logLost; // else the events
    std::string lost;
};

class RunReportLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(RunReportLoss, TheRunGoesOnAndTheStatusSaysSo)
{
    const LossCase &c = GetParam();
    TempDir dir;
    const Bytes image = kvtest::patternBytes(4000, 2);
    const std::string imagePath = dir.write("app.bin", image);
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")})) << emu.ready;
    Background tool;
    tool.pid = kvtest::spawnWithOutputs(
        {KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emu.port, "-1", imagePath, "--json",
         "--log", c.logLost ? "/dev/full" : dir.file("runs.jsonl")},
        c.logLost ? dir.file("out") : "/dev/full", dir.file("err"));
    ASSERT_GT(tool.pid, 0);
    EXPECT_EQ(tool.wait(), 1);
    EXPECT_EQ(slurp(dir.file("err")),
              "Programming APP Flash 1 (AF1) with file " + imagePath + "\n" + c.lost + "\n");
    const Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    ASSERT_GE(af1.size(), image.size());
    EXPECT_EQ(Bytes(af1.begin(), af1.begin() + static_cast<long>(image.size())), image);
    const std::string last = lastLine(slurp(dir.file(c.logLost ? "out" : "runs.jsonl")));
    const Json j = parse(last);
    if (c.logLost) {
        EXPECT_EQ(j["event"].text, "end");
    }
    expectEnd(j, "failed", 1, c.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunReportLoss,
    ::testing::Values(
        LossCase{"RecordLost", true, "Log /dev/full: record lost: No space left on device"},
        LossCase{"EventsLost", false, "Standard output: events lost: No space left on device"}),
    [](const auto &info) { return info.param.name; });

// Events lost during a run that fails in its own right: the record keeps
// the run's failure, and the loss only adds its line.
TEST(RunReportLog, EventsLostKeepTheRunsOwnFailure)
{
    TempDir dir;
    const std::string imagePath = dir.write("app.bin", kvtest::patternBytes(4000, 2));
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--fault", "refuse-copy=1"})) << emu.ready;
    Background tool;
    tool.pid = kvtest::spawnWithOutputs({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emu.port,
                                         "-1", imagePath, "--json", "--log",
                                         dir.file("runs.jsonl")},
                                        "/dev/full", dir.file("err"));
    ASSERT_GT(tool.pid, 0);
    EXPECT_EQ(tool.wait(), 1);
    const std::string err = slurp(dir.file("err"));
    EXPECT_NE(err.find("Program AF1: Protocol error\n"
                       "Standard output: events lost: No space left on device\n"),
              std::string::npos)
        << err;
    const std::vector<std::string> log = linesOf(slurp(dir.file("runs.jsonl")));
    ASSERT_EQ(log.size(), 1u);
    const Json j = parse(log[0]);
    expectEnd(j, "failed", 1, std::string("Program AF1: Protocol error"));
}

TEST(RunReportLog, FlashreadRecordLost)
{
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0"})) << emu.ready;
    const RunResult read = run(KV_FLASHREAD_BIN, {"-s", "127.0.0.1", "-p", emu.port, "-m",
                                                  "--log", "/dev/full"});
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.err, "Log /dev/full: record lost: No space left on device\n");
    EXPECT_EQ(linesOf(read.out).size(), 3u) << "the map lines";
}

// ---------------------------------------------------------------------------
// kv_flashread: one file named twice

struct SharedOutput {
    std::string name;
    std::vector<std::string> args; // "@" stands for the test's folder
    std::string err;               // "" when the names pass (the run then fails to connect)
};

class FlashreadSharedOutput : public ::testing::TestWithParam<SharedOutput> {};

// Refused before the link opens (nobody serves the port): the line says
// which two options name the file, the file stays as it was, and the
// record (when there is a log) says why the run failed.
TEST_P(FlashreadSharedOutput, RefusedBeforeTheLinkOpens)
{
    const SharedOutput &c = GetParam();
    TempDir dir;
    dir.write("kept.bin", {1, 2, 3});
    ASSERT_EQ(symlink(dir.file("kept.bin").c_str(), dir.file("link.bin").c_str()), 0);
    ASSERT_EQ(link(dir.file("kept.bin").c_str(), dir.file("hard.bin").c_str()), 0);
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p",
                                     std::to_string(kvtest::unusedLoopbackPort())};
    for (std::string a : c.args) {
        for (size_t at; (at = a.find('@')) != std::string::npos;)
            a.replace(at, 1, dir.path);
        args.push_back(a);
    }
    const RunResult r = run(KV_FLASHREAD_BIN, args);
    EXPECT_EQ(r.status, 1);
    std::string err = c.err;
    for (size_t at; (at = err.find('@')) != std::string::npos;)
        err.replace(at, 1, dir.path);
    if (c.err.empty()) {
        EXPECT_EQ(r.err.find("the same file as"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, err);
    }
    // Not replaced by a read; as a log, only appended to.
    const Bytes kept = kvtest::readFile(dir.file("kept.bin"));
    ASSERT_GE(kept.size(), 3u);
    EXPECT_EQ(Bytes(kept.begin(), kept.begin() + 3), (Bytes{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashreadSharedOutput,
    ::testing::Values(
        SharedOutput{"OutputIsTheLog", {"-1", "@/x.bin", "--log", "@/x.bin"},
                     "Write @/x.bin: the same file as --log @/x.bin: Invalid argument\n"},
        SharedOutput{"TwoBlocksOneNewFile", {"-1", "@/f", "-0", "@/./f"},
                     "Write @/f: the same file as -0 @/./f: Invalid argument\n"},
        SharedOutput{"RegionAndBlock", {"-a", "0x0801F800:16:@/kept.bin", "-w", "@/link.bin"},
                     "Write @/kept.bin: the same file as -w @/link.bin: Invalid argument\n"},
        SharedOutput{"HardLinkOfTheLog", {"-1", "@/hard.bin", "--log", "@/kept.bin"},
                     "Write @/hard.bin: the same file as --log @/kept.bin: Invalid argument\n"},
        // Neighbours that pass: two files, a device named twice, a log beside.
        SharedOutput{"TwoFiles", {"-1", "@/a.bin", "-0", "@/b.bin", "--log", "@/runs.jsonl"}, ""},
        SharedOutput{"DeviceTwice", {"-1", "/dev/null", "-0", "/dev/null"}, ""}),
    [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// --data

TEST(RunReportData, BytesLandInFlashAfterTheRegions)
{
    TempDir dir;
    const std::string defaults = dir.write("defaults.bin", Bytes(32, 0x11));
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")})) << emu.ready;
    const RunResult r = run(KV_FLASHPROGRAM_BIN,
                            {"-s", "127.0.0.1", "-p", emu.port, "-e1", "--data",
                             "0x0801F820:00:1a:2B:3c:4D:5e", "-a", "0x0801F800:" + defaults,
                             "--data", "0x0801F830:DEADBEEF"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // After the -a region, in command-line order.
    EXPECT_EQ(r.err, "Programming " + defaults + " to address 134346752\n"
                     "Programming data to address 134346784\n"
                     "Programming data to address 134346800\n");
    const Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    ASSERT_EQ(af1.size(), 0x20800u);
    Bytes expected(32, 0x11);
    expected.insert(expected.end(), {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    expected.resize(48, 0xFF);
    expected.insert(expected.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0xFF});
    EXPECT_EQ(Bytes(af1.begin() + 0x1F800, af1.begin() + 0x1F800 + 53), expected);
}

// The text helper reads each pair: a long text (a whole page of
// per-unit values) parses whole, case and colons as given.
TEST(RunReportData, LongTextParsesWhole)
{
    const Bytes bytes = kvtest::patternBytes(FLASH_PAGE_SIZE, 9);
    std::string text = "0x0801F800:";
    for (size_t i = 0; i < bytes.size(); i++) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i % 2 ? "%02X" : "%02x", bytes[i]);
        text += (i % 3 == 1 ? ":" : "") + std::string(pair);
    }
    RunOptions options;
    ASSERT_EQ(parseDataOption(&options, text.c_str()), 0);
    ASSERT_EQ(options.data.size(), 1u);
    EXPECT_EQ(options.data[0].address, 0x0801F800u);
    EXPECT_EQ(options.data[0].bytes, bytes);
}

struct Refusal {
    std::string name;
    const char *program;
    std::vector<std::string> args;
    std::string err;
};

class RunReportRefusal : public ::testing::TestWithParam<Refusal> {};

// Refused before the link opens: the port named is one that nobody serves,
// so a run that went on would end with a connection failure instead.
TEST_P(RunReportRefusal, BeforeTheLinkOpens)
{
    const Refusal &c = GetParam();
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p",
                                     std::to_string(kvtest::unusedLoopbackPort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(c.program, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

std::vector<Refusal> refusals()
{
    const std::string bad = ": Invalid argument\n";
    auto data = [&](const std::string &name, const std::string &text, const std::string &err) {
        return Refusal{name, KV_FLASHPROGRAM_BIN, {"--data", text}, err};
    };
    return {
        data("DataWithoutColon", "0x0801F800", "Bad --data Option" + bad),
        data("DataAddressNoNumber", "zz:00", "Bad --data Option" + bad),
        data("DataAddressPast32Bits", "4294967296:00", "Bad --data Option" + bad),
        data("DataOddDigits", "0x0801F800:001", "Bad --data Option" + bad),
        data("DataNotHex", "0x0801F800:0g", "Bad --data Option" + bad),
        data("DataTwoColons", "0x0801F800:00::11", "Bad --data Option" + bad),
        data("DataTrailingColon", "0x0801F800:00:", "Bad --data Option" + bad),
        data("DataEmpty", "0x0801F800:", "Program User Region: No data available\n"),
        data("DataOutsideFlash", "0x20000000:00", "Program User Region: Bad address\n"),
        data("DataPastTheBlock", "0x080207FF:0000", "Program User Region: File too large\n"),
        {"UnitTooLong", KV_FLASHPROGRAM_BIN, {"--unit", std::string(129, 'u')}, "Bad --unit Option" + bad},
        {"ReadUnitTooLong", KV_FLASHREAD_BIN, {"-m", "--unit", std::string(129, 'u')},
         "Bad --unit Option" + bad},
        {"ReadJsonWithStandardOutput", KV_FLASHREAD_BIN, {"-1", "-", "--json"},
         "Bad --json Option" + bad},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, RunReportRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto &info) { return info.param.name; });

} // namespace
