// kv_runrecord_writer: the run record's writer as a program of its own, for
// the tests that need it in another process or want its output in files.
//
//   kv_runrecord_writer samples DIR
//       writes into DIR (made if missing) the records of a success, a failure and an
//       interruption (records.jsonl), the events of those runs
//       (events.jsonl), and lines that break one rule each of the JSON
//       Schemas (bad-records.jsonl, bad-events.jsonl); CTest then validates
//       them with tests/validate_json.py.
//   kv_runrecord_writer append LOG TAG COUNT
//       appends COUNT long records to LOG (rrsample::appenderRecord), one
//       runRecord_appendLine each, for the many-appenders test.
//   kv_runrecord_writer short LOG LIMIT
//       appends one record to LOG with the file size limited to LIMIT bytes
//       (RLIMIT_FSIZE, SIGXFSZ ignored), so that the write is cut short, and
//       prints the append's result and errno: "-1 5".
//
// Exit status 0, or 1 with a line on standard error; 2 for a bad command
// line.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "module_map.h"
#include "runRecord.h"
#include "runRecord_samples.h"

namespace {

bool writeLines(const std::string &path, const std::vector<std::string> &lines)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string &line : lines)
        out << line << '\n';
    out.close();
    if (!out) {
        std::fprintf(stderr, "kv_runrecord_writer: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// One rule broken: `from` in a valid line replaced by `to`.
struct Mutation {
    const char *what;
    std::string from;
    std::string to;
};

// Applies each mutation to line; false (with a message) when a mutation
// does not apply, so that a changed writer cannot quietly turn a bad line
// into a copy of a good one.
bool mutate(const std::string &line, const std::vector<Mutation> &mutations,
            std::vector<std::string> *out)
{
    for (const Mutation &m : mutations) {
        size_t at = line.find(m.from);
        if (at == std::string::npos) {
            std::fprintf(stderr, "kv_runrecord_writer: \"%s\" not in %s (for: %s)\n",
                         m.from.c_str(), line.c_str(), m.what);
            return false;
        }
        std::string bad = line;
        bad.replace(at, m.from.size(), m.to);
        if (bad == line) {
            std::fprintf(stderr, "kv_runrecord_writer: %s changes nothing\n", m.what);
            return false;
        }
        out->push_back(bad);
    }
    return true;
}

int samples(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "kv_runrecord_writer: %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    std::vector<std::string> records, events;
    for (const rrsample::Named &s : rrsample::all()) {
        records.push_back(runRecord_json(s.record));
        // As a log holds it, with the digest of the line before.
        std::string logged = records.back();
        logged.insert(logged.size() - 1, ",\"prev\":\"" + std::string(64, 'a') + "\"");
        records.push_back(logged);
        for (const std::string &e : rrsample::eventsOf(s.record))
            events.push_back(e);
    }
    // The events that only some runs write: a resend, kv_flashread's map.
    const std::string resend = runRecord_resendEvent("Program AF1", 17);
    const std::string map = runRecord_mapEvent("AF1", {0, 1, 63}, FLASH_PAGES);
    events.push_back(resend);
    events.push_back(map);
    events.push_back(runRecord_mapEvent("WF", {}, FLASH_PAGES));

    // Each of these must be refused by run-record.schema.json; all start
    // from the success record.
    const std::string digest = rrsample::success().images[0].sha256;
    std::string upper = digest;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Mutation> badRecord = {
        {"a key missing", "\"host\":\"bench-3\",", ""},
        {"a key too many", "\"seconds\"", "\"operator\":\"x\",\"seconds\""},
        {"a unit that is no text", "\"unit\":\"PCB-0042\"", "\"unit\":42"},
        {"a unit over 128 characters", "\"unit\":\"PCB-0042\"",
         "\"unit\":\"" + std::string(RUNRECORD_UNIT_MAX + 1, 'u') + "\""},
        {"a time without milliseconds", "09:14:03.127Z", "09:14:03Z"},
        {"a time not in UTC", "09:14:03.127Z", "09:14:03.127+01:00"},
        {"a thirteenth month", "2026-12-18", "2026-13-18"},
        {"another program", "\"kv_flashprogram\"", "\"kv_other\""},
        {"a version that is no number", "\"version\":\"0.5\"", "\"version\":\"v0.5\""},
        {"both links", "{\"serial\":\"/dev/ttyUSB0\"}",
         "{\"serial\":\"/dev/ttyUSB0\",\"server\":\"h:1\"}"},
        {"an empty link", "{\"serial\":\"/dev/ttyUSB0\"}", "{}"},
        {"a server without a port", "{\"serial\":\"/dev/ttyUSB0\"}", "{\"server\":\"h\"}"},
        {"a block that does not exist", "\"block\":\"AF1\"", "\"block\":\"AF2\""},
        {"pages that are neither all nor a list", "\"pages\":\"all\"", "\"pages\":\"some\""},
        {"a page past the block", "[4,56,57]", "[4,56,64]"},
        {"a page twice", "[4,56,57]", "[4,56,56]"},
        {"an empty page list", "[4,56,57]", "[]"},
        {"an uppercase digest", digest, upper},
        {"a digest with a digit too many", "\"sha256\":\"", "\"sha256\":\"0"},
        {"an address past 32 bits", "\"address\":134217728", "\"address\":4294967296"},
        {"a negative size", "\"bytes\":136294", "\"bytes\":-1"},
        {"an empty file name", "\"file\":\"af1.bin\"", "\"file\":\"\""},
        {"a verification that is no truth value", "\"verified\":true", "\"verified\":\"yes\""},
        {"an image key missing", "\"verified\":true", "\"verifyed\":true"},
        {"an unknown result", "\"result\":\"ok\"", "\"result\":\"success\""},
        {"a success with an error", "\"error\":null", "\"error\":\"Erase AF1: x\""},
        {"a success with a failing status", "\"exit\":0", "\"exit\":1"},
        {"a failure without an error", "\"result\":\"ok\",\"exit\":0",
         "\"result\":\"failed\",\"exit\":1"},
        {"a failure with status 0", "\"result\":\"ok\",\"exit\":0,\"error\":null",
         "\"result\":\"failed\",\"exit\":0,\"error\":\"Erase AF1: x\""},
        {"a status past 255", "\"result\":\"ok\",\"exit\":0,\"error\":null",
         "\"result\":\"failed\",\"exit\":256,\"error\":\"Erase AF1: x\""},
        {"negative seconds", "\"seconds\":12.346", "\"seconds\":-12.346"},
        {"seconds as text", "\"seconds\":12.346", "\"seconds\":\"12.346\""},
        {"data in uppercase", "\"data\":\"024b56000007\"", "\"data\":\"024B56000007\""},
        {"data of half a byte", "\"data\":\"024b56000007\"", "\"data\":\"024b5600000\""},
        {"an image named by file and data", "\"errorImage\":null",
         "\"errorImage\":{\"file\":\"a\",\"data\":\"00\",\"address\":1}"},
        {"an image named without its address", "\"errorImage\":null",
         "\"errorImage\":{\"file\":\"a\"}"},
        {"a prev that is no digest", "\"errorImage\":null}", "\"errorImage\":null,\"prev\":\"00\"}"},
    };
    std::vector<std::string> badRecords;
    if (!mutate(runRecord_json(rrsample::success()), badRecord, &badRecords))
        return 1;

    // Each must be refused by events.schema.json.
    const rrsample::Named failure = rrsample::all()[1];
    const std::vector<Mutation> badStart = {
        {"a start without a link", ",\"link\":{\"server\":\"127.0.0.1:7413\"}", ""},
        {"a start with a record key", "\"link\"", "\"exit\":0,\"link\""},
        {"an unknown event", "\"event\":\"start\"", "\"event\":\"begin\""},
        {"no event", "\"event\":\"start\",", ""},
    };
    const std::vector<Mutation> badStep = {
        {"a step without a name", "\"step\":\"Erase WF\"", "\"step\":\"\""},
        {"a step with a count", "\"step\":\"Erase WF\"", "\"step\":\"Erase WF\",\"done\":1"},
        {"a step on an image without its address", "\"step\":\"Erase WF\"",
         "\"step\":\"Erase WF\",\"image\":{\"data\":\"00\"}"},
    };
    const std::vector<Mutation> badProgress = {
        {"progress without a total", ",\"total\":1", ""},
        {"negative progress", "\"done\":0", "\"done\":-1"},
        {"progress of a fraction", "\"done\":0", "\"done\":0.5"},
    };
    const std::vector<Mutation> badEnd = {
        {"an end without seconds", ",\"seconds\":3.200", ""},
        {"an end that failed without an error",
         "\"error\":\"Program User Region: Protocol error\"",
         "\"error\":null"},
        {"an end with a key too many", "\"seconds\"", "\"step\":\"x\",\"seconds\""},
        {"an end with a log's prev", "\"seconds\"", "\"prev\":\"" + std::string(64, 'a') + "\",\"seconds\""},
    };
    const std::vector<Mutation> badResend = {
        {"a resend without a step", "\"step\":\"Program AF1\",", ""},
        {"a resend of a number past a byte", "\"seq\":17", "\"seq\":256"},
    };
    const std::vector<Mutation> badMap = {
        {"a map of a block that does not exist", "\"block\":\"AF1\"", "\"block\":\"AF2\""},
        {"a map with a page past the block", "[0,1,63]", "[0,1,64]"},
        {"a map of another page count", "\"pages\":64", "\"pages\":65"},
        {"a map without its pages", ",\"used\":[0,1,63]", ""},
    };
    const std::vector<std::string> failureEvents = rrsample::eventsOf(failure.record);
    std::vector<std::string> badEvents;
    if (!mutate(failureEvents[0], badStart, &badEvents) ||
        !mutate(failureEvents[1], badStep, &badEvents) ||
        !mutate(failureEvents[2], badProgress, &badEvents) ||
        !mutate(failureEvents.back(), badEnd, &badEvents) ||
        !mutate(resend, badResend, &badEvents) || !mutate(map, badMap, &badEvents))
        return 1;

    return writeLines(dir + "/records.jsonl", records) &&
                   writeLines(dir + "/events.jsonl", events) &&
                   writeLines(dir + "/bad-records.jsonl", badRecords) &&
                   writeLines(dir + "/bad-events.jsonl", badEvents)
               ? 0
               : 1;
}

int append(const char *path, const std::string &tag, int count)
{
    RunRecord_Log log;
    if (runRecord_openLog(&log, path) < 0) {
        std::fprintf(stderr, "kv_runrecord_writer: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    for (int i = 0; i < count; i++) {
        if (runRecord_appendLine(&log, runRecord_json(rrsample::appenderRecord(tag, i))) < 0) {
            std::fprintf(stderr, "kv_runrecord_writer: %s line %d: %s\n", tag.c_str(), i,
                         std::strerror(errno));
            runRecord_closeLog(&log);
            return 1;
        }
    }
    return runRecord_closeLog(&log) == 0 ? 0 : 1;
}

int shortWrite(const char *path, rlim_t limit)
{
    RunRecord_Log log;
    if (runRecord_openLog(&log, path) < 0) {
        std::fprintf(stderr, "kv_runrecord_writer: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // Without the signal ignored, the process would end at the limit
    // instead of seeing the write cut short.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit fsize = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fsize) < 0) {
        std::fprintf(stderr, "kv_runrecord_writer: setrlimit: %s\n", std::strerror(errno));
        return 1;
    }
    int r = runRecord_appendLine(&log, runRecord_json(rrsample::success()));
    int err = errno;
    std::printf("%d %d\n", r, r < 0 ? err : 0);
    runRecord_closeLog(&log);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "samples" && argc == 3)
        return samples(argv[2]);
    if (mode == "append" && argc == 5)
        return append(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "short" && argc == 4)
        return shortWrite(argv[2], static_cast<rlim_t>(std::atol(argv[3])));
    std::fprintf(stderr, "usage: kv_runrecord_writer samples DIR | append LOG TAG COUNT | "
                         "short LOG LIMIT\n");
    return 2;
}
