// runReport: what a run of either program tells production tooling, on top
// of what it prints. --log FILE appends one record of the run to a log
// that many runs share; --json writes the run's events as JSON Lines on
// standard output while it goes; --unit ID names the unit in both. The
// texts are runRecord's; this module fills the record from the run.
//
// A RunReport stands between the run and the console: it becomes the
// context's sink, hands every call on to the sink that was there (so that
// standard error reads exactly as without it) and notes what the record
// and the events need: the steps, the progress, the images with their
// bytes (for the SHA-256), the read-backs. The erase masks, the link, the
// unit, the log and --json come from the run plan, the result from the
// exit status, the failure and the stop request.
//
// Without --log and --json a RunReport does nothing at all: the context
// keeps its sink and nothing is written.
//
// The link as the user named it comes from the plan; a loss (the log that
// cannot be opened or appended to, events that could not be written) is
// printed as a failure line only when the front end asks for it (the
// programs; the library keeps it in the result). The report reads no
// command line, so that it lives in the engine with the run.
//
// With --json, standard output carries the events and nothing else: the
// download's resend notice becomes a "resend" event and kv_flashread's page
// map "map" events. A reader that goes away (a closed pipe) does not stop
// the run: SIGPIPE is ignored for the run, the events stop, and the end
// says that they were lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KHI.h"
#include "runContext.h"
#include "runPlan.h"
#include "runRecord.h"

class RunReport : public RunSink {
public:
    // For a run of `program` ("kv_flashprogram", "kv_flashread") of `plan`
    // (which outlives the report) with the context's sink; ctx->sink
    // becomes the report when the plan names a log or asks for the events.
    // With printLosses false (the library) nothing is printed: a loss is
    // only in lossLine() and the exit status.
    RunReport(RunContext *ctx, const RunPlan *plan, const char *program, bool printLosses = true);
    // Puts the context's sink back.
    ~RunReport();
    RunReport(const RunReport &) = delete;
    RunReport &operator=(const RunReport &) = delete;

    // The run begins: notes the time, opens the log (before the link opens,
    // so that a log that cannot take the record costs no module) and writes
    // the start event. 0; or -1 after printing the refusal ("Bad --log
    // Option FILE: REASON"), when the program is to end with status 1.
    int begin();
    // The run ended with exit status `status` (its failure, if any, printed
    // already): appends the record, writes the end event. The program's
    // exit status: `status`, or 1 after a line that says what was lost when
    // the events could not be written ("Standard output: events lost:
    // REASON", also in the record) or the record could not be appended
    // ("Log FILE: record lost: REASON", also in the end event).
    int end(int status);

    // The record as it stands (for the tests and the library).
    const RunRecord &record() const { return record_; }
    // Whether a record is kept (a log named, or the events asked for).
    bool active() const { return active_; }
    // The last loss (a log that could not be opened or take the record,
    // events that could not be written): its context ("Log FILE: record
    // lost") and error number; empty and 0 when none.
    const std::string &lossContext() const { return lossContext_; }
    int lossError() const { return lossError_; }

    // RunSink: each call goes on to the sink that was there.
    void message(int level, const char *text) override;
    void step(const char *name) override;
    void erasePage(const char *block, uint32_t page, uint32_t done, uint32_t total) override;
    void image(const char *label, uint32_t address, uint64_t size) override;
    void bytes(uint64_t done) override;
    void verify(const char *what, uint64_t done, uint64_t total) override;
    void pause() override;
    void skipped(uint64_t count) override;
    void imageBytes(const char *file, uint32_t address, const uint8_t *bytes,
                    uint64_t count) override;
    void readBack(bool equal, const char *difference) override;
    void imageMarks(bool secret,
                    const std::vector<std::pair<std::string, std::string>> &attributes) override;
    bool pageMap(const char *block, const uint8_t *inUse, uint32_t pages) override;
    int flushOutput() override;
    bool resend(int seq) override;
    void failed(const RunFailure &failure) override;

private:
    void event(const std::string &line);
    void progress(uint64_t done, uint64_t total);
    void fillEnd(int status);
    size_t imageOfStep(const std::string &name) const;
    // A loss after the run (the record, the events): its line printed, the
    // record's status 1, and a run that had succeeded failed with that
    // line as its error. The exit status that follows, 1.
    int lose(const std::string &context, int error);

    RunContext *ctx_;
    const RunPlan *plan_;
    RunSink *inner_;
    bool active_;
    bool json_;
    bool printLosses_;
    std::string lossContext_;
    int lossError_ = 0;
    RunRecord record_;
    RunRecord_Log log_;
    uint64_t startMs_ = 0;
    std::string step_;
    RunRecord_ProgressLimiter limiter_;
    uint64_t imageSize_ = 0;
    size_t programmed_ = 0;      // images that began programming
    size_t current_ = SIZE_MAX;  // the image that a read-back is about
    size_t stepImage_ = SIZE_MAX; // the image of the step under way
    std::optional<std::string> difference_; // the first one, for a run without a failure
    int eventsLost_ = 0;         // the error that stopped the events
#ifndef _WIN32
    bool pipeIgnored_ = false;
    void (*oldPipe_)(int) = nullptr;
#endif
};
