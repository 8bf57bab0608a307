// Run records of the three ways a run ends (a success, a failure, an
// interruption), the events of such a run, and the long records that the
// many-appenders test writes. Shared by runRecord_test.cpp and the writer
// (runRecord_writer.cpp) whose output the JSON Schemas are checked on, so
// that both look at the same records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runRecord.h"
#include "sha256.h"

namespace rrsample {

inline std::chrono::system_clock::time_point at(int64_t ms)
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The digest of a short text, standing for an image's bytes.
inline std::string digestOf(const std::string &text)
{
    return sha256_hex(text.data(), text.size());
}

// kv_flashprogram on a serial line: a mass erase of AF1 and three pages of
// AF0, two images (AF1 verified, a user region not read back).
inline RunRecord success()
{
    return {.time = at(1797585243127), // 2026-12-18T09:14:03.127Z
            .program = "kv_flashprogram",
            .version = "0.5",
            .host = "bench-3",
            .unit = "PCB-0042",
            .link = {RunRecord_Link::Serial, "/dev/ttyUSB0"},
            .erase = {{"AF1", true, {}}, {"AF0", false, {4, 56, 57}}},
            .images = {{"af1.bin", 136294, digestOf("af1"), 0x08000000, true, std::nullopt, std::nullopt, false, {}},
                       {"user.srec", 512, digestOf("user"), 0x08010000, std::nullopt, std::nullopt, std::nullopt, false, {}},
                       {std::nullopt, 6, digestOf("mac"), 0x0801F800, true, "024b56000007", std::nullopt, false, {}}},
            .result = RunRecord_Result::Ok,
            .exit = 0,
            .error = std::nullopt,
            .seconds = 12.3456,
            .errorImage = std::nullopt,
            .optionsFiles = {}};
}

// kv_flashprogram through the debug server, failing while it programs its
// --data bytes after a read-back of WF that differed.
inline RunRecord failure()
{
    return {.time = at(1709251199999), // 2024-02-29T23:59:59.999Z
            .program = "kv_flashprogram",
            .version = "0.5",
            .host = "line-7.example",
            .unit = std::nullopt,
            .link = {RunRecord_Link::Server, "127.0.0.1:7413"},
            .erase = {{"WF", false, {0}}},
            .images = {{"wf.hex", 2048, digestOf("wf"), 0x03000000, false, std::nullopt, std::nullopt, false, {}},
                       {std::nullopt, 2, digestOf("sn"), 0x0801F800, std::nullopt, "c0de", std::nullopt, false, {}}},
            .result = RunRecord_Result::Failed,
            .exit = 1,
            .error = "Program User Region: Protocol error",
            .seconds = 3.2,
            .errorImage = 1,
            .optionsFiles = {}};
}

// kv_flashread stopped by SIGINT while it wrote AF0 to a file: no erase, an
// image without a file name, no host name to be had.
inline RunRecord interruption()
{
    return {.time = at(1798761600000), // 2027-01-01T00:00:00.000Z
            .program = "kv_flashread",
            .version = "0.5",
            .host = "",
            .unit = "tray 4 \"left\"",
            .link = {RunRecord_Link::Serial, "\\\\.\\COM3"},
            .erase = {},
            .images = {{std::nullopt, 0x20800, digestOf("af0"), 0x06000000, std::nullopt,
                        std::nullopt, std::nullopt, false, {}}},
            .result = RunRecord_Result::Interrupted,
            .exit = 130,
            .error = "Read AF0: Interrupted system call",
            .seconds = 0.0004,
            .errorImage = std::nullopt,
            .optionsFiles = {}};
}

struct Named {
    const char *name;
    RunRecord record;
};

inline std::vector<Named> all()
{
    return {{"Success", success()}, {"Failure", failure()}, {"Interruption", interruption()}};
}

// The events that a run ending in r writes: start, then for every erase and
// every image a step and its progress, end.
inline std::vector<std::string> eventsOf(const RunRecord &r)
{
    std::vector<std::string> lines = {runRecord_startEvent(r)};
    for (const RunRecord_Erase &e : r.erase) {
        const std::string step = "Erase " + e.block;
        const uint64_t total = e.allPages ? 64 : e.pages.size();
        lines.push_back(runRecord_stepEvent(step));
        lines.push_back(runRecord_progressEvent(step, 0, total));
        lines.push_back(runRecord_progressEvent(step, total, total));
    }
    for (const RunRecord_Image &m : r.images) {
        const std::string step = "Program " + m.file.value_or("image");
        lines.push_back(runRecord_stepEvent(step, m));
        lines.push_back(runRecord_progressEvent(step, m.bytes / 2, m.bytes));
    }
    lines.push_back(runRecord_endEvent(r));
    return lines;
}

// Line `line` of appender `tag` in the many-appenders test: a success with
// forty images, some 6 KiB of text, well past what a pipe writes at once.
inline RunRecord appenderRecord(const std::string &tag, int line)
{
    RunRecord r = success();
    r.unit = tag + " line " + std::to_string(line);
    r.images.clear();
    for (uint32_t i = 0; i < 40; i++)
        r.images.push_back({tag + "/image-" + std::to_string(i) + ".bin", 1000u + i,
                            digestOf(*r.unit + std::to_string(i)), 0x08000000 + 2048 * i, true,
                            std::nullopt, std::nullopt, false, {}});
    return r;
}

} // namespace rrsample
