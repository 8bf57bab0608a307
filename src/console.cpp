/*
 * Connects a run to the console: messages go to stderr, progress calls to the appProgress
 * functions, and stop signals into the run's atomic stop request. ConsoleRun's constructor wires
 * the context to its sink and the signal handlers; its destructor detaches the request again. The
 * sink remembers whether its last text left a line unfinished, so that a failure can start on a
 * fresh one.
 */
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "progress.h"

void ConsoleSink::message(int level, const char *text)
{
    (void)level;
    appProgress_clear();
    std::fputs(text, stderr);
    const size_t n = std::strlen(text);
    // Empty text does not move the cursor, so the earlier state stands.
    if (n > 0)
        lineOpen_ = text[n - 1] != '\n';
}

void ConsoleSink::erasePage(const char *block, uint32_t page, uint32_t done, uint32_t total)
{
    appProgress_erase(block, page, done, total);
}

void ConsoleSink::image(const char *label, uint32_t address, uint64_t size)
{
    appProgress_image(label, address, size);
}

void ConsoleSink::bytes(uint64_t done)
{
    appProgress_bytes(done);
}

void ConsoleSink::verify(const char *what, uint64_t done, uint64_t total)
{
    appProgress_verify(what, done, total);
}

void ConsoleSink::pause()
{
    appProgress_pause();
}

void ConsoleSink::read(const char *what, uint64_t done, uint64_t total)
{
    appProgress_read(what, done, total);
}

// Where the handlers store the signal: the request of the run under way.
static std::atomic<std::atomic<int> *> stopTarget{nullptr};

// Runs inside a signal handler, so it only loads and stores atomics; with no run attached the
// signal is dropped.
static void noteStop(int signo)
{
    std::atomic<int> *target = stopTarget.load();
    if (target != nullptr)
        target->store(signo);
}

#ifdef _WIN32
// Ctrl-C and Ctrl-Break on the console: the first asks the run to stop at
// its next step (the handler runs on a thread of its own and cannot
// interrupt a blocked wait); a second one ends the process as usual.
static BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    std::atomic<int> *target = stopTarget.load();
    if (target == nullptr || target->load() != 0)
        return FALSE;
    noteStop(SIGINT);
    return TRUE;
}
#endif

void console_catchStopSignals(std::atomic<int> *request)
{
    // Stored before the handlers go in, so the first signal they catch already finds its target.
    stopTarget.store(request);
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocked call can return EINTR, which lets the run look at its stop
    // request.
    sa.sa_flags = 0;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal ignored from the start, as nohup does with SIGHUP, stays ignored.
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &sa, nullptr);
    }
#endif
}

void console_reportFailure(const RunFailure &failure, const ConsoleSink *sink, bool terminal)
{
    appProgress_clear(); // the failure line stands alone
    const std::string &preface = failure.preface;
    // Progress dots leave the line open: a preface such as "\nError Uploading Image" brings its
    // own line break, any other needs one here.
    if (sink != nullptr && sink->lineOpen() && (preface.empty() || preface[0] != '\n'))
        std::fputc('\n', stderr);
    std::fputs(preface.c_str(), stderr);
    // perror reads errno, which the output calls above may have changed.
    errno = failure.error;
    std::perror(failure.context.c_str());
    if (terminal && !failure.hint.empty())
        std::fprintf(stderr, "%s\n", failure.hint.c_str());
}

namespace {

void printReportFailure(const RunFailure &failure) { console_reportFailure(failure, nullptr); }

} // namespace

RunReport_Front console_reportFront(const AppParams *params)
{
    RunReport_Front front;
    if (params->serialDevice[0] != '\0') {
        front.link.kind = RunRecord_Link::Serial;
        front.link.address = cmdline_serialArgument(params);
    } else {
        front.link.kind = RunRecord_Link::Server;
        front.link.address =
            std::string(params->serverHost) + ":" + std::to_string(params->serverPort);
    }
    front.printFailure = printReportFailure;
    return front;
}

int console_endCommandLine(const CmdlineEnd &end)
{
    if (end.failure.failed())
        console_reportFailure(end.failure, nullptr);
    return end.status;
}

ConsoleRun::ConsoleRun(RunContext *ctx, const AppParams *params)
{
    ctx->params = params;
    ctx->sink = &sink;
    ctx->terminal = stderrIsTerminal();
    // Seconds to milliseconds: 5 becomes 5000.
    ctx->timeouts.serverIdleMs = ctx->options.timeoutSeconds * 1000u;
    console_catchStopSignals(&ctx->stop);
}

ConsoleRun::~ConsoleRun()
{
    // The handlers stay installed, so the pointer must be cleared before the context's stop
    // request goes away.
    console_catchStopSignals(nullptr);
}
