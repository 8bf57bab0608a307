// libkvflashContext: what the library's sources share. The context
// (struct kvflash: a RunContext, the link it was opened with, the
// Connection, the download's sequence number and what the last call left
// behind), a plan (struct kvflash_plan), the sink that hands a run's
// progress to the caller's callbacks, and the words that tie the engine's
// failures to the C interface's steps and results. Internal: nothing here
// is exported.
#pragma once

#include "kvflash.h"


#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>
#include <new>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "connection.h"
#include "flashProgram.h"
#include "flashVerify.h"
#include "kvLimits.h"
#include "module_map.h"
#include "runContext.h"
#include "runRecord.h"
#include "runReport.h"
#include "runParams.h"
#include "runPlan.h"

namespace libkvflash {

// What a stop from the library stores in the run's request: nonzero, and no
// signal number (the programs store the signal that asked).
constexpr int LIBRARY_STOP = -1;

// The serial line's rate: the programs' only one (-S has no rate).
constexpr uint32_t SERIAL_BAUD = KV_SERIAL_BAUD;

// What the library calls its own program in a record. The browser build,
// whose records come from the page, names itself (web/CMakeLists.txt).
#ifndef KVFLASH_PROGRAM_NAME
#define KVFLASH_PROGRAM_NAME "libkvflash"
#endif
constexpr const char *LIBRARY_NAME = KVFLASH_PROGRAM_NAME;
// The stable step of a context word, for a failure or an event.
int stepOf(const std::string &context);

// The result that a failure means.
int resultOf(const RunResult &r);

// Hands the run's progress to the caller's callbacks: the progress
// callback in bytes under the name of the step the call is making, and the
// typed events.
class LibrarySink : public RunSink {
public:
    kvflash_progress_fn fn = nullptr;
    void *user = nullptr;
    kvflash_event_fn eventFn = nullptr;
    void *eventUser = nullptr;
    std::string stepName;

    void begin(const std::string &name, uint64_t total)
    {
        setStep(name);
        report(0, total);
    }
    void report(uint64_t done, uint64_t total)
    {
        done_ = done;
        total_ = total;
        if (fn != nullptr)
            fn(user, stepName.c_str(), done, total);
        kvflash_event e = event(KVFLASH_EVENT_PROGRESS);
        e.done = done;
        e.total = total;
        emit(e);
    }
    // The images of a run as they were read, in the order they are
    // programmed: the k-th image() is the k-th of them.
    void startRun()
    {
        files_.clear();
        programmed_ = 0;
    }

    void step(const char *name) override { setStep(name); }
    // The download's resend notice, in the place of the step's name; the
    // library never prints it.
    bool resend(int seq) override
    {
        char text[32];
        std::snprintf(text, sizeof text, "resending seqNbr: %d", seq);
        if (fn != nullptr)
            fn(user, text, done_, total_);
        kvflash_event e = event(KVFLASH_EVENT_RESEND);
        e.seq = seq;
        e.done = done_;
        e.total = total_;
        emit(e);
        return true;
    }
    // A mass erase reports total 0 pages: it covers all of them.
    void erasePage(const char *, uint32_t, uint32_t done, uint32_t total) override
    {
        if (total == 0)
            report(0, uint64_t{FLASH_PAGES} * FLASH_PAGE_SIZE);
        else
            report(uint64_t{done} * FLASH_PAGE_SIZE, uint64_t{total} * FLASH_PAGE_SIZE);
    }
    void imageBytes(const char *file, uint32_t, const uint8_t *, uint64_t) override
    {
        files_.push_back(file != nullptr ? file : "data");
    }
    void image(const char *label, uint32_t address, uint64_t size) override
    {
        const std::string name = programmed_ < files_.size() ? files_[programmed_] : label;
        programmed_++;
        kvflash_event e = event(KVFLASH_EVENT_IMAGE);
        e.image = name.c_str();
        e.address = address;
        e.total = size;
        emit(e);
        report(0, size);
    }
    void bytes(uint64_t done) override { report(done, total_); }
    // A read's progress (the engine's reads), after a first report of 0
    // bytes of the step, as a step that the library begins itself makes.
    void read(const char *, uint64_t done, uint64_t total) override
    {
        if (!readBegun_)
            report(0, total);
        readBegun_ = true;
        report(done, total);
    }
    void verify(const char *, uint64_t done, uint64_t total) override { report(done, total); }
    // A block's page map (kvflash_page_map): the pages in use as bits.
    bool pageMap(const char *, const uint8_t *inUse, uint32_t pages) override
    {
        uint64_t bits = 0;
        for (uint32_t p = 0; p < pages && p < 64; p++)
            if (inUse[p] != 0)
                bits |= uint64_t{1} << p;
        kvflash_event e = event(KVFLASH_EVENT_MAP);
        e.pages = bits;
        e.total = FLASH_PAGES;
        emit(e);
        return true;
    }

private:
    void setStep(const std::string &name)
    {
        stepName = name;
        readBegun_ = false;
        emit(event(KVFLASH_EVENT_STEP));
    }
    kvflash_event event(int kind) const
    {
        kvflash_event e{};
        e.kind = kind;
        e.step = stepOf(stepName);
        e.step_name = stepName.c_str();
        return e;
    }
    void emit(const kvflash_event &e) const
    {
        if (eventFn != nullptr)
            eventFn(eventUser, &e);
    }

    uint64_t done_ = 0;
    uint64_t total_ = 0;
    std::vector<std::string> files_;
    size_t programmed_ = 0;
    bool readBegun_ = false;
};

// The flash block a name means ("WF", "AF0", "AF1", in any case), or
// nullptr.
const FlashBlock *blockNamed(const char *name);

inline const MemBlock &memOf(const FlashBlock &block)
{
    return memBlocks[block.memBlock];
}

} // namespace libkvflash

struct kvflash {
    RunLink linkPlan; // the link as it was last opened
    uint32_t chunkSize = KV_CHUNK_DEFAULT;
    RunContext ctx;
    Connection connection;
    libkvflash::LibrarySink sink;
    int seq = 0;         // the download's sequence number, across calls
    std::string message; // ctx.failure.message() of the last call
    std::string detail;  // its preface, without the surrounding newlines
    int lastResult = KVFLASH_OK;
    int lastStep = KVFLASH_STEP_NONE;
    // The call was refused because the context has no link open: its
    // result is KVFLASH_ERR_NOT_OPEN (a link that went away under a step
    // is KVFLASH_ERR_LINK).
    bool notOpen = false;
    std::string record;  // the last run's record line
    std::string description; // the last checked plan, as JSON
    uint64_t skipped = 0;
    // The stop request's wake descriptor (a pipe; -1 on Windows, where a
    // stop is seen between exchanges).
    int wakeWrite = -1;
    RunStopWake wake{nullptr, -1};

    kvflash()
    {
        ctx.sink = &sink;
        wake.request = &ctx.stop;
    }
    ~kvflash()
    {
        connection.release();
#ifndef _WIN32
        if (wake.fd >= 0)
            close(wake.fd);
        if (wakeWrite >= 0)
            close(wakeWrite);
#endif
    }
    kvflash(const kvflash &) = delete;
    kvflash &operator=(const kvflash &) = delete;

    // What an earlier call left behind, cleared.
    void clear()
    {
        ctx.failure = RunFailure{};
        message.clear();
        detail.clear();
        lastResult = KVFLASH_OK;
        lastStep = KVFLASH_STEP_NONE;
        notOpen = false;
    }

    // Runs one call: the earlier failure cleared, the stop request (with its
    // wake descriptor) current on this thread, a call refused with EINTR
    // once a stop was asked for. `step` names the step when `work` fails
    // without naming one (and a call refused after a stop). 0, or the
    // negated error number.
    template <typename Work>
    int run(const char *step, Work work)
    {
        clear();
        RunStopWakeScope stopScope(&wake);
        errno = 0;
        const int r = run_stopRequested(&ctx) < 0 ? -1 : work();
        if (r >= 0 && !ctx.failure.failed())
            return 0;
        if (!ctx.failure.failed())
            run_fail(&ctx, step, EIO);
        const RunResult result = runPlan_result(&ctx);
        lastResult = notOpen ? KVFLASH_ERR_NOT_OPEN : libkvflash::resultOf(result);
        lastStep = result.outcome == RunOutcome::PlanRefused ? KVFLASH_STEP_CHECK
                                                              : libkvflash::stepOf(ctx.failure.context);
        message = ctx.failure.message();
        detail = ctx.failure.preface;
        while (!detail.empty() && detail.front() == '\n')
            detail.erase(detail.begin());
        while (!detail.empty() && detail.back() == '\n')
            detail.pop_back();
        return -ctx.failure.error;
    }

    // A failure of the call's arguments or state: err in step.
    int refuse(const char *step, int err)
    {
        errno = err;
        return run_fail(&ctx, step, err);
    }
    // A call that needs the link, on a context without one: ENOTCONN in
    // step, the result KVFLASH_ERR_NOT_OPEN.
    int refuseNotOpen(const char *step)
    {
        notOpen = true;
        return refuse(step, ENOTCONN);
    }

    KHI_Handle *link() const { return connection.link(); }
};

struct kvflash_plan {
    RunPlan plan;
    bool hasLink = false; // kvflash_plan_server or kvflash_plan_serial was called
    // Why the last setter called on the plan refused its arguments; empty
    // after one that took them (kvflash_plan_error).
    std::string error;
};
