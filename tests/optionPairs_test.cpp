// Every pair of options of kv_flashprogram and kv_flashread, each run of
// the built program against a kv_modsim of its own. One table per program
// lists its options, each with one or two representative values and what
// the value does (runs, is refused and when, prints the usage or the
// help); every pair of values of two different options is generated from
// it, and what the pair must do is worked out from the two rows. A run
// must end with its documented status and line, print no sanitizer report
// (a build with KV_SANITIZE reports on standard error), write records and
// events that docs/schema accepts, end its registration at the debug
// server or release the serial line, and leave no file behind that it was
// not asked to write. A new option is one row.
//
// The pairs run side by side in a bounded pool of workers: a run mostly
// waits for the link, and the pause between two images is a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "elfWriter.h"
#include "imageWrite.h"
#include "jsonReader.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using kvjson::Json;
using kvtest::Emulator;
using kvtest::TempDir;

// ---------------------------------------------------------------------------
// The tables

// How a value ends the program, if it does.
enum class Ends {
    Never,   // the run goes on
    Refused, // status 1, `line` the last line on standard error
    Usage,   // the usage text on standard error, status 1
    Info,    // `line` the first line on standard output, status 0
};

// When a refusal happens: while the options are read (the first such
// option on the line decides), in the checks after them, when the log
// opens, or when the files are read before the link.
enum class Stage { Option, AfterOptions, Log, Files };

enum Flag : unsigned {
    Serial = 1u << 0,           // the link is the emulator's serial line
    Interrupt = 1u << 1,        // SIGINT once the silent module has the first frame
    Log = 1u << 2,              // appends the record to {work}/runs.jsonl
    Events = 1u << 3,           // --json: events on standard output
    Compare = 1u << 4,          // kv_flashread -c
    NeedsCompare = 1u << 5,     // refused without -c (kv_flashread --image)
    DiffersInCompare = 1u << 6, // -c finds its file different from flash
    ToStandardOutput = 1u << 7, // kv_flashread's file "-"
};

struct Value {
    std::string label;             // names the value in a pair
    std::vector<std::string> args; // {work}, {port}, {hexport}, {tty} are filled in
    unsigned flags = 0;
    Ends ends = Ends::Never;
    Stage stage = Stage::Option;
    std::string line;
};

struct Row {
    std::string option;
    std::vector<Value> values;
};

Value runs(const std::string &label, std::vector<std::string> args, unsigned flags = 0)
{
    return {label, std::move(args), flags, Ends::Never, Stage::Option, ""};
}

Value refused(const std::string &label, std::vector<std::string> args, Stage stage,
              const std::string &line)
{
    return {label, std::move(args), 0, Ends::Refused, stage, line};
}

const std::string kInvalid = ": Invalid argument";

// What every kv_flashprogram run has in its folder. No two images overlap,
// and none reaches the last 2048 bytes of a block.
const std::vector<std::pair<std::string, Bytes>> &programFiles()
{
    static const std::vector<std::pair<std::string, Bytes>> files = [] {
        const Bytes hexBytes = kvtest::patternBytes(200, 4);
        const std::string hex = imageWrite_intelHex({{0x06001000, hexBytes}});
        return std::vector<std::pair<std::string, Bytes>>{
            {"wf.bin", kvtest::patternBytes(3000, 1)},
            {"af0.bin", kvtest::patternBytes(3000, 2)},
            {"af1.bin", kvtest::patternBytes(3000, 3)},
            {"fac.bin", kvtest::patternBytes(100, 5)},
            {"app.hex", Bytes(hex.begin(), hex.end())},
            {"app.elf", elfWriter_write({{0x06001000, hexBytes}}, 32)},
        };
    }();
    return files;
}

std::vector<Row> programRows()
{
    const std::string longName(249, 'x');
    return {
        {"-s", {runs("-s localhost", {"-s", "localhost"})}},
        {"-p",
         {runs("-p 0xPORT", {"-p", "{hexport}"}),
          refused("-p 0", {"-p", "0"}, Stage::Option, "Bad -p Option" + kInvalid)}},
        {"-S",
         {runs("-S TTY", {"-S", "{tty}"}, Serial),
          refused("-S 249 chars", {"-S", longName}, Stage::Option, "Bad -S Option" + kInvalid)}},
        {"-d", {runs("-d0", {"-d0"}), runs("-d1", {"-d1"})}},
        {"-w", {runs("-w", {"-w", "{work}/wf.bin"})}},
        {"-0", {runs("-0", {"-0", "{work}/af0.bin"})}},
        {"-1",
         {runs("-1", {"-1", "{work}/af1.bin"}),
          refused("-1 missing", {"-1", "{work}/missing.bin"}, Stage::Files,
                  "ERROR reading {work}/missing.bin: Program AF1: No such file or directory")}},
        {"-a",
         {runs("-a", {"-a", "0x0801F000:{work}/fac.bin"}),
          refused("-a no address", {"-a", "{work}/fac.bin"}, Stage::Option,
                  "Bad -a Option" + kInvalid)}},
        {"-e", {runs("-e1", {"-e1"}), runs("-e0,4,56-59,63", {"-e0,4,56-59,63"})}},
        {"-z",
         {runs("-z 512", {"-z", "512"}),
          refused("-z 0", {"-z", "0"}, Stage::Option, "Bad -z Option" + kInvalid)}},
        {"-v", {runs("-v", {"-v"}), runs("-vv", {"-vv"})}},
        {"--verify", {runs("--verify", {"--verify"})}},
        {"--image",
         {runs("--image hex", {"--image", "{work}/app.hex"}),
          runs("--image elf", {"--image", "{work}/app.elf"})}},
        {"--erase-touched", {runs("--erase-touched", {"--erase-touched"})}},
        {"--timeout",
         {runs("--timeout 30", {"--timeout", "30"}),
          refused("--timeout 0", {"--timeout", "0"}, Stage::Option,
                  "Bad --timeout Option" + kInvalid)}},
        {"--no-progress", {runs("--no-progress", {"--no-progress"})}},
        {"--log",
         {runs("--log", {"--log", "{work}/runs.jsonl"}, Log),
          refused("--log folder", {"--log", "{work}"}, Stage::Log,
                  "Bad --log Option {work}: Is a directory")}},
        {"--unit",
         {runs("--unit", {"--unit", "SN-0042"}),
          refused("--unit 129 bytes", {"--unit", std::string(129, 'u')}, Stage::Option,
                  "Bad --unit Option" + kInvalid)}},
        {"--json", {runs("--json", {"--json"}, Events)}},
        {"--data",
         {runs("--data", {"--data", "0x0801F800:00:1A:2B:3C:4D:5E"}),
          refused("--data not hex", {"--data", "0x0801F800:0g"}, Stage::Option,
                  "Bad --data Option" + kInvalid)}},
        {"-h", {{"-h", {"-h"}, 0, Ends::Usage, Stage::Option, "kv_flashprogram Ver 0.5"}}},
        {"--help", {{"--help", {"--help"}, 0, Ends::Info, Stage::Option, "kv_flashprogram Ver 0.5"}}},
        {"--version",
         {{"--version", {"--version"}, 0, Ends::Info, Stage::Option, "kv_flashprogram 0.5"}}},
        // Not an option: the run stopped by SIGINT, paired with each of
        // them. A page erase of WF sends a frame in every run that gets
        // to the link (no other value erases WF).
        {"SIGINT", {runs("SIGINT", {"-ew,3"}, Interrupt)}},
    };
}

// What every kv_flashread run has in its folder: files that read as the
// emulator's erased flash (so that -c finds them equal), and one that
// does not.
const std::vector<std::pair<std::string, Bytes>> &readFiles()
{
    static const std::vector<std::pair<std::string, Bytes>> files = [] {
        const std::string hex = imageWrite_intelHex({{0x06001000, Bytes(256, 0xFF)}});
        return std::vector<std::pair<std::string, Bytes>>{
            {"base.bin", Bytes(16, 0xFF)},  {"wf.bin", Bytes(4096, 0xFF)},
            {"af0.bin", Bytes(4096, 0xFF)}, {"af1.bin", Bytes(4096, 0xFF)},
            {"region.bin", Bytes(2048, 0xFF)}, {"differs.bin", Bytes(64, 0x00)},
            {"ff.hex", Bytes(hex.begin(), hex.end())},
        };
    }();
    return files;
}

std::vector<Row> readRows()
{
    const std::string longName(249, 'x');
    return {
        {"-s", {runs("-s localhost", {"-s", "localhost"})}},
        {"-p",
         {runs("-p 0xPORT", {"-p", "{hexport}"}),
          refused("-p 0", {"-p", "0"}, Stage::Option, "Bad -p Option" + kInvalid)}},
        {"-S",
         {runs("-S TTY", {"-S", "{tty}"}, Serial),
          refused("-S 249 chars", {"-S", longName}, Stage::Option, "Bad -S Option" + kInvalid)}},
        {"-d", {runs("-d0", {"-d0"}), runs("-d1", {"-d1"})}},
        {"-w", {runs("-w", {"-w", "{work}/wf.bin"})}},
        {"-0", {runs("-0", {"-0", "{work}/af0.bin"})}},
        {"-1",
         {runs("-1", {"-1", "{work}/af1.bin"}), runs("-1 -", {"-1", "-"}, ToStandardOutput)}},
        {"-a",
         {runs("-a", {"-a", "0x0801F800:2048:{work}/region.bin"}),
          runs("-a differs", {"-a", "0x0801F800:64:{work}/differs.bin"}, DiffersInCompare)}},
        {"-c", {runs("-c", {"-c"}, Compare)}},
        {"-m", {runs("-m", {"-m"})}},
        {"-v", {runs("-v", {"-v"}), runs("-vv", {"-vv"})}},
        {"--format", {runs("--format ihex", {"--format", "ihex"}),
                      runs("--format srec", {"--format", "srec"})}},
        {"--image", {runs("--image", {"--image", "{work}/ff.hex"}, NeedsCompare)}},
        {"--timeout",
         {runs("--timeout 30", {"--timeout", "30"}),
          refused("--timeout 0", {"--timeout", "0"}, Stage::Option,
                  "Bad --timeout Option" + kInvalid)}},
        {"--no-progress", {runs("--no-progress", {"--no-progress"})}},
        {"--log",
         {runs("--log", {"--log", "{work}/runs.jsonl"}, Log),
          refused("--log folder", {"--log", "{work}"}, Stage::Log,
                  "Bad --log Option {work}: Is a directory")}},
        {"--unit",
         {runs("--unit", {"--unit", "SN-0042"}),
          refused("--unit 129 bytes", {"--unit", std::string(129, 'u')}, Stage::Option,
                  "Bad --unit Option" + kInvalid)}},
        {"--json", {runs("--json", {"--json"}, Events)}},
        {"-h", {{"-h", {"-h"}, 0, Ends::Usage, Stage::Option, "kv_flashread Ver 0.5"}}},
        {"--help", {{"--help", {"--help"}, 0, Ends::Info, Stage::Option, "kv_flashread Ver 0.5"}}},
        {"--version",
         {{"--version", {"--version"}, 0, Ends::Info, Stage::Option, "kv_flashread 0.5"}}},
        // The base job's first dump goes unanswered.
        {"SIGINT", {runs("SIGINT", {}, Interrupt)}},
    };
}

struct Program {
    std::string name;
    std::string bin;
    // After the link, before the pair: kv_flashread always has a small
    // region to read or compare, so that every option meets a job.
    std::vector<std::string> base;
    const std::vector<std::pair<std::string, Bytes>> *files;
    std::vector<Row> rows;
};

std::vector<Program> programs()
{
    return {
        {"kv_flashprogram", KV_FLASHPROGRAM_BIN, {}, &programFiles(), programRows()},
        {"kv_flashread",
         KV_FLASHREAD_BIN,
         {"-a", "0x0801F000:16:{work}/base.bin"},
         &readFiles(),
         readRows()},
    };
}

// ---------------------------------------------------------------------------
// What a pair must do

struct Expect {
    int status = 0;
    std::string firstErr, lastErr, firstOut; // empty: not checked
    bool lastErrIsSuffix = false;
    bool reported = false;   // a record and events are written
    bool beforeLink = false; // ends before the link is brought up
    std::string result;    // the record's result when reported
};

Expect expectOf(const Value &a, const Value &b)
{
    Expect e;
    e.beforeLink = true;
    const Value *pair[2] = {&a, &b};
    // What ends the program while the options are read: the first one.
    for (const Value *v : pair) {
        if (v->ends == Ends::Usage) {
            e.status = 1;
            e.firstErr = v->line;
            return e;
        }
        if (v->ends == Ends::Info) {
            e.firstOut = v->line;
            return e;
        }
        if (v->ends == Ends::Refused && v->stage == Stage::Option) {
            // A refused command line still leaves its failed record and
            // events when --log or --json can be read; a log that cannot
            // be opened says so after the refusal.
            e.status = 1;
            e.lastErr = v->line;
            e.reported = true;
            e.result = "failed";
            const Value *other = v == &a ? &b : &a;
            if (other->ends == Ends::Refused && other->stage == Stage::Log) {
                e.lastErr = other->line;
                e.reported = false;
            }
            return e;
        }
    }
    // Then the earliest of the later refusals.
    const unsigned flags = a.flags | b.flags;
    const Value *first = nullptr;
    const Value imageWithoutCompare =
        refused("", {}, Stage::AfterOptions, "Bad --image Option" + kInvalid);
    if ((flags & NeedsCompare) != 0 && (flags & Compare) == 0)
        first = &imageWithoutCompare;
    // "-" is standard output when written and a file of that name (there
    // is none) when compared; the events own standard output.
    const Value eventsAndFile =
        refused("", {}, Stage::AfterOptions, "Bad --json Option" + kInvalid);
    const Value noFile = refused("", {}, Stage::Files,
                                 "ERROR reading -: Compare AF1: No such file or directory");
    if ((flags & ToStandardOutput) != 0 && (flags & Compare) != 0)
        first = first != nullptr ? first : &noFile;
    else if ((flags & ToStandardOutput) != 0 && (flags & Events) != 0)
        first = first != nullptr ? first : &eventsAndFile;
    for (const Value *v : pair)
        if (v->ends == Ends::Refused && (first == nullptr || v->stage < first->stage))
            first = v;
    if (first != nullptr) {
        e.status = 1;
        e.lastErr = first->line;
        // The report began (the files are read after it), or the command
        // line was refused after its options were read: a failed record,
        // unless the events themselves were what was refused.
        e.reported = first->stage == Stage::Files ||
                     (first->stage == Stage::AfterOptions && first != &eventsAndFile);
        for (const Value *v : pair)
            if (first->stage == Stage::AfterOptions && v->ends == Ends::Refused &&
                v->stage == Stage::Log) {
                e.lastErr = v->line;
                e.reported = false;
            }
        e.result = "failed";
        return e;
    }
    e.beforeLink = false;
    e.reported = true;
    if ((flags & Interrupt) != 0) {
        e.status = 128 + SIGINT;
        e.lastErr = ": Interrupted system call";
        e.lastErrIsSuffix = true;
        e.result = "interrupted";
    } else if ((flags & Compare) != 0 && (flags & DiffersInCompare) != 0) {
        e.status = 1;
        e.lastErr = "Compare Region: flash 0x0801f800 holds 0xff, file has 0x00";
        e.result = "failed";
    } else {
        e.result = "ok";
    }
    return e;
}

// ---------------------------------------------------------------------------
// Running a pair

struct Pair {
    const Program *program;
    const Value *a, *b;
    std::string name() const { return program->name + " " + a->label + " + " + b->label; }
};

std::vector<Pair> pairsOf(const Program &p)
{
    std::vector<Pair> pairs;
    for (size_t i = 0; i < p.rows.size(); i++)
        for (size_t j = i + 1; j < p.rows.size(); j++)
            for (const Value &a : p.rows[i].values)
                for (const Value &b : p.rows[j].values)
                    pairs.push_back({&p, &a, &b});
    return pairs;
}

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>> &with)
{
    for (const auto &[key, value] : with)
        for (size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool parseLine(const std::string &line, Json *j)
{
    kvjson::JsonReader reader(line);
    return reader.read(j);
}

const Json *member(const Json &j, const std::string &key)
{
    for (const auto &m : j.members)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

// The record's (or the end event's) result and exit against the status.
std::string endProblem(const Json &j, int status, const std::string &result)
{
    const Json *r = member(j, "result");
    const Json *x = member(j, "exit");
    if (r == nullptr || x == nullptr)
        return "no result or exit";
    if (r->text != result || x->text != std::to_string(status))
        return "result " + r->text + " exit " + x->text + ", expected " + result + " " +
               std::to_string(status);
    return "";
}

size_t countOf(const std::vector<kvtest::TraceLine> &lines, const std::string &event)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const auto &l) { return l.event == event; }));
}

struct Outcome {
    std::vector<std::string> problems;
    std::vector<std::string> records; // lines of the log
    std::vector<std::string> events;  // lines of standard output with --json
};

// Hang guards only: a run that works ends in well under a second.
constexpr int kRunBoundMs = 60000;
constexpr int kTraceBoundMs = 10000;

Outcome runPair(const Pair &pair)
{
    Outcome o;
    auto problem = [&](const std::string &what) { o.problems.push_back(what); };
    const Program &program = *pair.program;
    const unsigned flags = pair.a->flags | pair.b->flags;
    const bool serial = (flags & Serial) != 0;
    const Expect expect = expectOf(*pair.a, *pair.b);

    TempDir root;
    const std::string work = root.subdir("work");
    std::set<std::string> allowed;
    for (const auto &[name, bytes] : *program.files) {
        root.write("work/" + name, bytes);
        allowed.insert(name);
    }
    allowed.insert("runs.jsonl");

    Emulator emu;
    std::vector<std::string> emuArgs = {"--trace", root.file("trace")};
    if (serial)
        emuArgs.insert(emuArgs.end(), {"--uart", "--link", root.file("tty")});
    else
        emuArgs.insert(emuArgs.end(), {"--port", "0"});
    if ((flags & Interrupt) != 0)
        emuArgs.insert(emuArgs.end(), {"--fault", "silence-after=1"});
    if (!emu.start(emuArgs)) {
        problem("the emulator did not start: " + emu.ready);
        return o;
    }
    // Over the serial line -p is read but not used: any valid port.
    char hexport[16] = "";
    std::snprintf(hexport, sizeof hexport, "0x%x", serial ? 7413 : std::stoi(emu.port));
    const std::vector<std::pair<std::string, std::string>> with = {
        {"{work}", work}, {"{port}", emu.port}, {"{hexport}", hexport}, {"{tty}", root.file("tty")}};

    std::vector<std::string> argv = {program.bin};
    if (!serial)
        argv.insert(argv.end(), {"-s", "127.0.0.1", "-p", emu.port});
    for (const std::vector<std::string> *args : {&program.base, &pair.a->args, &pair.b->args})
        for (const std::string &arg : *args)
            argv.push_back(fill(arg, with));

    const pid_t pid = kvtest::spawnWithOutputs(argv, root.file("out"), root.file("err"));
    if (pid <= 0) {
        problem("cannot start the program");
        return o;
    }
    int wstatus = 0;
    bool exited = false;
    auto reaped = [&] {
        if (!exited && waitpid(pid, &wstatus, WNOHANG) == pid)
            exited = true;
        return exited;
    };
    if ((flags & Interrupt) != 0) {
        // The module has the frame that it will never answer: the program
        // waits for it (or it refused the command line and has ended).
        kvtest::waitUntil(
            [&] {
                return reaped() || slurp(root.file("trace")).find("FAULT silence") != std::string::npos;
            },
            kRunBoundMs);
        if (!exited)
            kill(pid, SIGINT);
    }
    if (!kvtest::waitUntil(reaped, kRunBoundMs)) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        problem("did not end within " + std::to_string(kRunBoundMs / 1000) + " s");
    }
    const std::string out = slurp(root.file("out"));
    const std::string err = slurp(root.file("err"));
    const std::vector<std::string> errLines = kvtest::linesOf(err);
    const std::vector<std::string> outLines = kvtest::linesOf(out);

    // A sanitizer's report, or a run that a signal ended (a crash).
    for (const char *mark : {"Sanitizer", "runtime error:"})
        if (err.find(mark) != std::string::npos)
            problem(std::string("a sanitizer report (") + mark + ")");
    if (!WIFEXITED(wstatus))
        problem("ended by signal " + std::to_string(WTERMSIG(wstatus)));
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (status != expect.status)
        problem("exit status " + std::to_string(status) + ", expected " +
                std::to_string(expect.status));
    const std::string lastErr = fill(expect.lastErr, with);
    if (!lastErr.empty()) {
        const std::string last = errLines.empty() ? "" : errLines.back();
        const bool same = expect.lastErrIsSuffix
                              ? last.size() >= lastErr.size() &&
                                    last.compare(last.size() - lastErr.size(), lastErr.size(),
                                                 lastErr) == 0
                              : last == lastErr;
        if (!same)
            problem("last line on standard error '" + last + "', expected " +
                    (expect.lastErrIsSuffix ? "one ending in '" : "'") + lastErr + "'");
    }
    if (!expect.firstErr.empty() && (errLines.empty() || errLines.front() != expect.firstErr))
        problem("standard error does not begin with '" + expect.firstErr + "'");
    if (!expect.firstOut.empty() && (outLines.empty() || outLines.front() != expect.firstOut))
        problem("standard output does not begin with '" + expect.firstOut + "'");

    // The record: one line when the report began, none otherwise.
    const std::vector<std::string> log = kvtest::linesOf(slurp(work + "/runs.jsonl"));
    if ((flags & Log) != 0 && expect.reported) {
        Json j;
        if (log.size() != 1)
            problem(std::to_string(log.size()) + " records in the log, expected 1");
        else if (!parseLine(log[0], &j))
            problem("the record is no JSON: " + log[0]);
        else if (std::string p = endProblem(j, status, expect.result); !p.empty())
            problem("the record: " + p);
        o.records = log;
    } else if (!log.empty()) {
        problem("a record of a run that never began");
    }
    // The events: all of standard output, from start to end.
    if ((flags & Events) != 0 && expect.reported) {
        Json first, last;
        if (outLines.size() < 2 || !parseLine(outLines.front(), &first) ||
            !parseLine(outLines.back(), &last) || member(first, "event") == nullptr ||
            member(first, "event")->text != "start" || member(last, "event") == nullptr ||
            member(last, "event")->text != "end")
            problem("standard output is not the events from start to end:\n" + out);
        else if (std::string p = endProblem(last, status, expect.result); !p.empty())
            problem("the end event: " + p);
        o.events = outLines;
    } else if ((flags & Events) != 0 && expect.firstOut.empty() && !out.empty()) {
        problem("events of a run that never began:\n" + out);
    }

    // Nothing left in the folder that the run was not asked to write (a
    // temporary beside an output, say).
    std::error_code ec;
    for (const auto &entry : fs::recursive_directory_iterator(work, ec))
        if (allowed.count(entry.path().filename().string()) == 0)
            problem("left behind: " + entry.path().string());

    // The link ended as it began: every connection closed and every
    // registration ended (debug server), the line let go after its frames
    // (serial); a run refused before the link never reached it.
    const std::string trace = root.file("trace");
    std::vector<kvtest::TraceLine> link;
    const bool settled = kvtest::waitUntil(
        [&] {
            link = kvtest::readTrace(trace, "LINK");
            return serial ? countOf(link, "uart-active") == countOf(link, "hangup")
                          : countOf(link, "connect") == countOf(link, "disconnect") &&
                                countOf(link, "register") == countOf(link, "unregister");
        },
        kTraceBoundMs);
    if (!settled) {
        std::string text;
        for (const auto &l : link)
            text += l.text + "\n";
        problem("the link was not let go:\n" + text);
    }
    if (expect.beforeLink && !link.empty())
        problem("a run refused before the link reached it: " + link.front().text);
    const int emuStatus = emu.stop();
    if (emuStatus != 0)
        problem("the emulator ended with " + std::to_string(emuStatus));
    if (!o.problems.empty())
        o.problems.push_back("command: " + [&] {
            std::string c;
            for (const std::string &a : argv)
                c += (c.empty() ? "" : " ") + (a.size() > 60 ? a.substr(0, 20) + "..." : a);
            return c;
        }() + "\nstandard error:\n" + err);
    return o;
}

// Each line of `lines` must be valid against docs/schema/SCHEMA.schema.json;
// `labels` names the pair of each line. Skipped without python3-jsonschema
// (the script says so), as the other schema checks are.
void expectValid(const std::string &schema, const std::vector<std::string> &lines,
                 const std::vector<std::string> &labels)
{
    if (lines.empty())
        return;
    TempDir dir;
    const std::string path = dir.file(schema + ".jsonl");
    {
        std::ofstream f(path, std::ios::binary);
        for (const std::string &line : lines)
            f << line << '\n';
    }
    const kvtest::RunResult r = kvtest::runProgram(
        {KV_PYTHON3_BIN, KV_SOURCE_DIR "/tests/validate_json.py",
         KV_SOURCE_DIR "/docs/schema/" + schema + ".schema.json", path});
    if (r.status == 77) {
        std::cout << "schema not checked: " << r.out;
        return;
    }
    std::string which;
    std::smatch m;
    if (std::regex_search(r.err, m, std::regex(":([0-9]+): ")))
        if (size_t n = std::stoul(m[1]); n >= 1 && n <= labels.size())
            which = labels[n - 1] + ": " + lines[n - 1];
    EXPECT_EQ(r.status, 0) << schema << ": " << r.err << which;
}

class OptionPairs : public ::testing::TestWithParam<size_t> {};

TEST_P(OptionPairs, EveryPairEndsAsDocumented)
{
    const std::vector<Program> all = programs();
    const Program &program = all[GetParam()];
    const std::vector<Pair> pairs = pairsOf(program);
    std::vector<Outcome> outcomes(pairs.size());
    std::atomic<size_t> next{0};
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; w++)
        pool.emplace_back([&] {
            for (size_t i = next++; i < pairs.size(); i = next++)
                outcomes[i] = runPair(pairs[i]);
        });
    for (std::thread &t : pool)
        t.join();

    std::vector<std::string> records, recordLabels, events, eventLabels;
    size_t failed = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        const Outcome &o = outcomes[i];
        if (!o.problems.empty()) {
            failed++;
            std::string text;
            for (const std::string &p : o.problems)
                text += "\n  " + p;
            ADD_FAILURE() << pairs[i].name() << ":" << text;
        }
        for (const std::string &line : o.records) {
            records.push_back(line);
            recordLabels.push_back(pairs[i].name());
        }
        for (const std::string &line : o.events) {
            events.push_back(line);
            eventLabels.push_back(pairs[i].name());
        }
    }
    std::cout << program.name << ": " << pairs.size() << " pairs, " << failed << " failed, "
              << records.size() << " records, " << events.size() << " events\n";
    EXPECT_FALSE(records.empty());
    EXPECT_FALSE(events.empty());
    expectValid("run-record", records, recordLabels);
    expectValid("events", events, eventLabels);
}

INSTANTIATE_TEST_SUITE_P(Programs, OptionPairs, ::testing::Values(size_t{0}, size_t{1}),
                         [](const auto &info) {
                             return info.param == 0 ? std::string("kv_flashprogram")
                                                    : std::string("kv_flashread");
                         });

} // namespace
