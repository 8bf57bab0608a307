// console: what the two programs share on top of the engine. A sink that
// prints the run's lines on standard error and drives the progress line on
// a terminal, the stop signals, and the one place a failure is printed.
#pragma once

#include <atomic>
#include <string>

#include "cmdline.h"
#include "progress.h"
#include "appParams.h"
#include "runContext.h"
#include "runPlan.h"

// Prints what the run reports on standard error (the lines of its
// verbosity) and feeds the progress line (progress.h), which shows itself
// only on a terminal.
class ConsoleSink : public RunSink {
public:
    void message(int level, const char *text) override;
    // Prints the failure (console_reportFailure), with its hint when
    // `terminal` is set.
    void failed(const RunFailure &failure) override;
    void erasePage(const char *block, uint32_t page, uint32_t done, uint32_t total) override;
    void image(const char *label, uint32_t address, uint64_t size) override;
    void bytes(uint64_t done) override;
    void verify(const char *what, uint64_t done, uint64_t total) override;
    void pause() override;
    void read(const char *what, uint64_t done, uint64_t total) override;
    // kv_flashread's page map: the block's line on standard output
    // (console_mapLine); flushOutput then makes sure it is out.
    bool pageMap(const char *block, const uint8_t *inUse, uint32_t pages) override;
    int flushOutput() override;

    // A line was begun and not ended (the download's dots).
    bool lineOpen() const { return lineOpen_; }

    // The status line of a terminal, with what the summary counts.
    ProgressLine progress;
    // Standard error is a terminal: a failure's hint follows its line.
    bool terminal = false;
    // The status line may be shown (no --no-progress).
    bool showProgress = true;

private:
    bool lineOpen_ = false;
};

// One line of the page map: the block's name in a field of 3, a space, one
// character per page ('#' in use, '.' blank), two spaces and the count,
// e.g. "AF1 ##..  2 of 4 pages in use\n".
std::string console_mapLine(const char *name, const uint8_t *inUse, uint32_t pages);

// SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the console on
// Windows) ask the run to stop: the handler stores the signal number in
// *request, nothing else. On POSIX the handlers go in without SA_RESTART,
// so that a blocked wait returns with EINTR and gives up; a signal that the
// program was started to ignore (nohup, a background job) stays ignored.
void console_catchStopSignals(std::atomic<int> *request);

// Prints a failure once: the progress line cleared, a newline when the
// sink left a line open (the dots), the lines that go before the failure
// line, then the failure line itself (perror with the context); with
// `terminal` set, the failure's hint on a line of its own after it.
void console_reportFailure(const RunFailure &failure, ConsoleSink *sink,
                           bool terminal = false);

// A command line that ends the program before any work: its failure line,
// if it has one. The exit status.
int console_endCommandLine(const CmdlineEnd &end);

// The link that the command line names: the debug server (-s, -p,
// --timeout) unless -S named a serial device (-S, -d), for `client`.
RunLink console_linkOf(const AppParams *params, const RunOptions &options, const char *client);

// What both programs' plans take from the options they share: the link
// (for `program`), the unit, the log, --json and the files of options.
// The rest of the plan is left as it is.
void console_planShared(const AppParams *params, const RunOptions &options, const char *program,
                        RunPlan *plan);

// The link's name as a dry run checks it, without opening anything: a
// serial device that the system has (POSIX; a COM port on Windows cannot
// be looked at without opening it). 0, or -1 with ctx->failure set
// ("KHI_Open" and the system's reason, as a real run says it).
int console_checkLinkName(RunContext *ctx, const RunLink &link);

// The log as a dry run checks it, with nothing created or written: what
// the real run's open would refuse before its link opens (a directory, a
// FIFO without a reader, a missing folder). 0 (also without a log), or -1
// with ctx->failure set ("Bad --log Option FILE" and the system's reason,
// as a real run says it).
int console_checkLog(RunContext *ctx, const RunPlan &plan);

// A run from the command line, for as long as the object lives: the
// context takes the verbosity, the console as its sink and the terminal's
// presence, and the stop signals go to its stop request (and nowhere once
// the object is gone).
class ConsoleRun {
public:
    ConsoleRun(RunContext *ctx, const AppParams *params, const RunOptions &options);
    ~ConsoleRun();
    ConsoleRun(const ConsoleRun &) = delete;
    ConsoleRun &operator=(const ConsoleRun &) = delete;

    ConsoleSink sink;
};
