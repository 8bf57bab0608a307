// runContext: everything one run of the engine carries, passed to every
// engine call instead of living in process-wide state, so that two runs on
// two links can go on at the same time on two threads.
//
// - the verbosity of the run's lines (the plan's: runPlan.h);
// - the time-outs, which tests shorten;
// - a sink that receives what the run has to say (the lines of each
//   verbosity level, the step under way, progress); the programs print it,
//   the library hands it to a callback or drops it;
// - the stop request (runStop.h);
// - the failure, once a step failed: a value that travels up to the front
//   end, which prints it once. Nothing in the engine prints or exits.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runParams.h"
#include "runStop.h"

// How a run ended (RunResult, runPlan.h); a failure says which kind of
// failure it is.
enum class RunOutcome {
    Ok,
    Failed,       // a step failed on an open link
    LinkFailed,   // the link did not come up, went away, or did not close
    FlashDiffers, // a read-back found flash other than it should be
    Stopped,      // the run was asked to stop
    PlanRefused,  // the job was refused before the link opened
};

// A failed step: the lines that go before its line (an unfinished "ERROR
// reading FILE: ", a download's "Error Uploading Image (error: N)"), the
// step's context word and the error number. Printed, it reads the preface,
// then the context, ": " and the system's text for the error.
struct RunFailure {
    std::string preface;
    std::string context; // empty while nothing failed
    int error = 0;
    // What failed in the user's terms and what to try (the host and port
    // tried, the device, the file and the room it had): shown on a
    // terminal after the failure line; logs keep the single fixed line.
    std::string hint;
    // What kind of failure: a link that failed, a difference found by a
    // read-back and a refused job say so; any other failed step is Failed.
    RunOutcome outcome = RunOutcome::Failed;

    bool failed() const { return !context.empty(); }
    // "Program AF1: Protocol error": the context and the system's text.
    std::string message() const;
};

// What a run reports as it goes. Every call has an empty default, so a
// sink overrides only what it shows.
class RunSink {
public:
    virtual ~RunSink() = default;
    // A line of the given verbosity level that the run's verbosity lets
    // through (the text as the tool prints it, newlines included).
    virtual void message(int level, const char *text) { (void)level, (void)text; }
    // A step begins: "Erase AF1", "Program AF1", "Verify AF1", ...
    virtual void step(const char *name) { (void)name; }
    // An erase of `block`: the page erase under way, as page number and
    // count (done of total pages); total 0 for a mass erase.
    virtual void erasePage(const char *block, uint32_t page, uint32_t done, uint32_t total)
    {
        (void)block, (void)page, (void)done, (void)total;
    }
    // A new image for `label` ("AF1", or a user region's file) of `size`
    // bytes, going to `address`.
    virtual void image(const char *label, uint32_t address, uint64_t size)
    {
        (void)label, (void)address, (void)size;
    }
    // Bytes of the current image downloaded so far.
    virtual void bytes(uint64_t done) { (void)done; }
    // A read-back of `what`: done of total bytes.
    virtual void verify(const char *what, uint64_t done, uint64_t total)
    {
        (void)what, (void)done, (void)total;
    }
    // A read of `what` into a file or a comparison with one (kv_flashread):
    // done of total bytes.
    virtual void read(const char *what, uint64_t done, uint64_t total)
    {
        (void)what, (void)done, (void)total;
    }
    // The pause between images begins.
    virtual void pause() {}
    // The current image is programmed, and `count` of its bytes were left
    // out of its downloads (--skip-blank: 0xFF over erased flash).
    virtual void skipped(uint64_t count) { (void)count; }
    // An image and its bytes, once the run holds them: what kv_flashprogram
    // will program (each as it is read, before the link opens, in the order
    // of programming) and what kv_flashread wrote into a file or compared
    // with one (as each is done). file is nullptr for bytes that came
    // without a file (--data).
    virtual void imageBytes(const char *file, uint32_t address, const uint8_t *bytes,
                            uint64_t count)
    {
        (void)file, (void)address, (void)bytes, (void)count;
    }
    // Right after imageBytes, for bytes given as such that are marked: a
    // secret (the bytes must go nowhere but to the module: a record keeps
    // none of them) and the texts that describe them.
    virtual void imageMarks(bool secret,
                            const std::vector<std::pair<std::string, std::string>> &attributes)
    {
        (void)secret, (void)attributes;
    }
    // The comparison of an image with flash ended (--verify's read-back of
    // the image being programmed; kv_flashread -c of the file last given to
    // imageBytes): equal, or not, with the line that names the first
    // difference (no newline).
    virtual void readBack(bool equal, const char *difference) { (void)equal, (void)difference; }
    // The module asked for a download chunk again (sequence number seq).
    // True when the sink took the notice; false leaves it to the protocol
    // layer, which prints the line "resending seqNbr: N" on standard output.
    virtual bool resend(int seq)
    {
        (void)seq;
        return false;
    }
    // The run failed: called once, before what the link still holds is
    // released (a front end prints the failure line here, as the failure
    // exit always printed it before ending the registration).
    virtual void failed(const RunFailure &failure) { (void)failure; }
    // kv_flashread -m: which pages of `block` hold data (inUse[p] 1 or 0).
    // True when the sink showed the map (a line on standard output, an
    // event); false when nobody sees it.
    virtual bool pageMap(const char *block, const uint8_t *inUse, uint32_t pages)
    {
        (void)block, (void)inUse, (void)pages;
        return false;
    }
    // What the sink wrote on the program's output (kv_flashread's page map
    // on standard output) must be out now: 0, or -1 with errno set when it
    // could not be written (the run fails with "Write standard output").
    virtual int flushOutput() { return 0; }
};

// The bounds of the run's waits, in milliseconds.
struct RunTimeouts {
    // How long the erase poll waits for a page's status bit.
    uint32_t erasePollMs = 10000;
    // The pause after an image that has more images after it.
    uint32_t imagePauseMs = 1000;
    // A read on the serial line that sees nothing for this long gives up.
    uint32_t serialSilenceMs = 10000;
};

struct RunContext {
    int verbosity = 0; // lines of a higher level do not reach the sink
    RunTimeouts timeouts{};
    RunSink *sink = nullptr; // nullptr: the run reports nothing
    // The front end shows a terminal: lines meant only for a person (the
    // device actually opened, the low-latency state) may be reported.
    bool terminal = false;
    // Set by anyone to ask the run to stop (the signal number in the
    // programs); looked at by every wait of the run.
    std::atomic<int> stop{0};
    RunFailure failure;
};

// Formats a line and hands it to the sink when the run's verbosity is at
// least `level`. The number of characters of the line.
int run_printf(RunContext *ctx, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Marks the run failed in step `context` with the current error number, or
// `fallback` when the step left none behind (a line must never read
// "Success"). Always -1, for the caller to return. A failure already set is
// kept: the first failure is the one that is reported.
int run_fail(RunContext *ctx, const char *context, int fallback);

// Sets the failure's hint, unless one is set already.
void run_hint(RunContext *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Adds text to the lines that go before the failure line.
void run_preface(RunContext *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));

// -1 with EINTR once the run has been asked to stop, else 0: looked at
// between exchanges, since a request that comes while no wait is blocked
// interrupts nothing.
int run_stopRequested(const RunContext *ctx);

// The exit status of a failed run: 128 plus the signal number when a signal
// asked the run to stop (as the shell reports a process that the signal
// ended), else 1.
int run_failureStatus(const RunContext *ctx);
