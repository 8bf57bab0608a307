// runRecord: what a run tells production tooling about itself. A record of
// one run, appended as one line of JSON to a log that any number of runs
// share (--log FILE), and the events that a run writes as JSON Lines on
// standard output while it goes (--json).
//
// The application fills a RunRecord as the run goes (the start time, the
// link and the unit first, each erase and image as it is done, the result
// last) and hands it to the functions here, which only spell text, read the
// clock's and the machine's names, and append to the log. Nothing here
// prints or exits: the log calls return 0, or -1 with errno, and leave the
// reporting to the caller. docs/schema/ holds the JSON Schemas that every
// record and event satisfies.
//
// A record's keys are always all present, in this order:
//   time, program, version, host, unit, link, erase, images, result, exit,
//   error, seconds, errorImage
// with null for a unit, a file, a verification or an error that does not
// apply; in a log, "prev" follows as the last key (runRecord_appendLine).
// An image is {file, bytes, sha256, address, verified, data}: data holds
// the bytes of --data in hex (null for a file). An image that a step or a
// failure works on is named as {"file": NAME, "address": N}, or for --data
// {"data": HEX, "address": N}. The events are
//   {"event":"start", time, program, version, host, unit, link}
//   {"event":"step","step":"Erase AF1"}             as a step begins
//   {"event":"step","step":"Program AF1","image":{"file":"app.bin","address":134217728}}
//   {"event":"progress","step":...,"done":N,"total":M}
//   {"event":"resend","step":...,"seq":N}           the module asked for a chunk again
//   {"event":"map","block":"AF1","used":[0,1],"pages":64}   kv_flashread -m
//   {"event":"end", every key of the record}        last
// Texts from outside (a unit id, a file or device name, an error line) may
// hold any bytes: they come out as valid JSON in valid UTF-8 whatever they
// hold (jsonWriter.h). The time stamps are recordTime's, the host name
// hostName's, and the log's locking logLock's, one file per platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deadline.h"
#include "kvLimits.h"

// --unit takes a text of at most this many bytes; the option parser refuses
// a longer one (the schemas hold a unit to 128 characters).
constexpr size_t RUNRECORD_UNIT_MAX = KV_UNIT_MAX;

enum class RunRecord_Result { Ok, Failed, Interrupted };

// How the run reached the module.
struct RunRecord_Link {
    enum Kind { Serial, Server };
    Kind kind = Serial;
    std::string address; // Serial: the device as given; Server: "HOST:PORT"
};

// One erase of a flash block: a mass erase ("pages": "all") or the pages in
// the order they were erased.
struct RunRecord_Erase {
    std::string block; // "WF", "AF0" or "AF1"
    bool allPages = false;
    std::vector<uint32_t> pages; // when !allPages: 0 to 63
};

// One image, programmed (kv_flashprogram) or written to or compared with a
// file (kv_flashread).
struct RunRecord_Image {
    std::optional<std::string> file; // the name as given; null when no file holds the bytes
    uint64_t bytes = 0;
    std::string sha256; // sha256_hex of the bytes
    uint32_t address = 0;
    std::optional<bool> verified; // read back: equal or not; null when not read back
    // The bytes in hexadecimal digits when no file holds them (--data), so
    // that the log says which value went into which unit; else null.
    std::optional<std::string> data;
    // --skip-blank: the bytes of 0xFF over erased flash left out of its
    // downloads; absent without the option.
    std::optional<uint64_t> skippedBytes;
    // Bytes given as such that are a secret (a unit's private key): "data"
    // is null and "secret": true follows it; absent otherwise.
    bool secret = false;
    // Texts that describe bytes given as such ("attributes": {...} after
    // "secret"); absent when there are none.
    std::vector<std::pair<std::string, std::string>> attributes;
};

// A file of options that the command line was read from (@FILE).
struct RunRecord_OptionsFile {
    std::string file;   // the name as given
    std::string sha256; // of its bytes
};

struct RunRecord {
    std::chrono::system_clock::time_point time; // when the run started
    std::string program;                        // "kv_flashprogram" or "kv_flashread"
    std::string version;                        // as --version prints it after the name
    std::string host;                           // hostName_get()
    std::optional<std::string> unit;            // --unit ID
    RunRecord_Link link;
    std::vector<RunRecord_Erase> erase; // in the order of the run
    std::vector<RunRecord_Image> images;
    // A record that no one finished says that the run failed, rather than
    // claiming a success that nobody saw.
    RunRecord_Result result = RunRecord_Result::Failed;
    int exit = 1;                     // the exit status
    std::optional<std::string> error; // the failure line as printed; null on success
    double seconds = 0;               // the run's wall time; written with three decimals
    // The image (an index into images) that the failed step worked on;
    // null when the run did not fail in a step on an image.
    std::optional<size_t> errorImage;
    // The files of options, in the order read: the key "options_files"
    // after "seconds", written only when there is one (a run without them
    // keeps the record it always had).
    std::vector<RunRecord_OptionsFile> optionsFiles;
};

// "ok", "failed" or "interrupted".
const char *runRecord_resultName(RunRecord_Result result);

// The record as one line of JSON (no newline at its end).
std::string runRecord_json(const RunRecord &record);

// The events, one line of JSON each (no newline at the end). The start
// event takes the first six keys of the record, the end event all of them.
std::string runRecord_startEvent(const RunRecord &record);
std::string runRecord_stepEvent(std::string_view step);
// A step that works on an image: the event names it.
std::string runRecord_stepEvent(std::string_view step, const RunRecord_Image &image);
std::string runRecord_progressEvent(std::string_view step, uint64_t done, uint64_t total);
std::string runRecord_endEvent(const RunRecord &record);
// The download's resend notice as an event: the step and the chunk's
// sequence number.
std::string runRecord_resendEvent(std::string_view step, int seq);
// kv_flashread -m as an event: the block, the pages in use (ascending) and
// the block's number of pages.
std::string runRecord_mapEvent(std::string_view block, const std::vector<uint32_t> &used,
                               uint32_t pages);

// A log file that records are appended to. handle is -1 while closed.
struct RunRecord_Log {
    intptr_t handle = -1;
};

// Opens path for appending, creating it (mode 0666 less the umask) when it
// is not there. Does not block: on POSIX a FIFO without a reader is refused
// (ENXIO). 0, or -1 with errno (the log stays closed).
int runRecord_openLog(RunRecord_Log *log, const char *path);

// The checks of runRecord_openLog, with nothing created or written (a dry
// run): 0, or -1 with the errno that the open would give.
int runRecord_checkLog(const char *path);

// Appends line and a newline as one write, under an exclusive lock on the
// whole file (flock; LockFileEx on Windows), so that runs appending to one
// log at once never interleave; then flushes the file to the disk (fsync;
// FlushFileBuffers). Blocks while another process holds the lock.
//
// In a regular file that the caller may read, the logs form a chain: a line
// that is a JSON object gets one more member at its end, "prev", the
// SHA-256 (64 lowercase hex digits) of the line before it in the log (its
// bytes without the newline), read under the same lock; the first line of
// an empty log gets the digest of nothing,
//   e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.
// A line that was changed, removed or put in afterwards breaks the chain
// (kv_logcheck finds where). A pipe or a device as the log has no line
// before to read, and a line that is no object has no member to add: those
// go in as they are.
//
// A log whose last line has no newline (cut short by another writer) gets
// one before the line, so that a record never joins a partial line. A write
// that fails after part of the line went in is cut back to the log's
// length before it, still under the lock: the log is then as it was.
//
// 0, or -1 with errno: the system's reason for a failed lock, write or
// flush, EIO for a write that took only part of the line, EINVAL for a line
// with a newline in it, EBADF for a closed log.
int runRecord_appendLine(RunRecord_Log *log, std::string_view line);

// For the tests: the call that flushes the log after an append
// (logLock_sync when nullptr). Not for use while another thread appends.
void runRecord_setLogSync(int (*sync)(intptr_t handle));

// Closes the log (a closed log is left as it is). 0, or -1 with errno; the
// log is closed either way.
int runRecord_closeLog(RunRecord_Log *log);

// Holds progress events to at most one per RUNRECORD_PROGRESS_INTERVAL_MS.
// The first event after construction or reset() always goes out, and so
// does every event whose done equals total, so that a reader always sees a
// step end.
constexpr uint64_t RUNRECORD_PROGRESS_INTERVAL_MS = 100;

class RunRecord_ProgressLimiter {
public:
    // Whether the event for done of total, at nowMs on the monotonic clock
    // (monotonicMs()), is to be written; true also notes the time.
    bool allow(uint64_t done, uint64_t total, uint64_t nowMs);
    bool allow(uint64_t done, uint64_t total) { return allow(done, total, monotonicMs()); }
    // A new step: its first event goes out at once.
    void reset() { sent_ = false; }

private:
    bool sent_ = false;
    uint64_t lastMs_ = 0;
};
