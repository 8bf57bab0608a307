/*
 * Shows a run's events on the terminal, carries stop signals back into the run, and turns parsed
 * options into the shared part of its plan. ConsoleSink hands progress events to its progress
 * member and writes messages and failures to stderr, while the page map goes to stdout. Signal
 * handlers reach the run through one process-wide pointer, which ConsoleRun sets when built and
 * clears when destroyed. The link and log checks print nothing: they fill ctx->failure and return
 * -1.
 */
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "runRecord.h"
#include "serialPort.h"

// Remembers whether the text left the cursor in mid-line, so that console_reportFailure can end
// that line first. An empty text leaves the flag as it was.
void ConsoleSink::message(int level, const char *text)
{
    (void)level;
    progress.clear();
    std::fputs(text, stderr);
    const size_t n = std::strlen(text);
    if (n > 0)
        lineOpen_ = text[n - 1] != '\n';
}

void ConsoleSink::failed(const RunFailure &failure)
{
    console_reportFailure(failure, this, terminal);
}

void ConsoleSink::erasePage(const char *block, uint32_t page, uint32_t done, uint32_t total)
{
    progress.erase(block, page, done, total);
}

void ConsoleSink::image(const char *label, uint32_t address, uint64_t size)
{
    progress.image(label, address, size);
}

void ConsoleSink::bytes(uint64_t done)
{
    progress.bytes(done);
}

void ConsoleSink::verify(const char *what, uint64_t done, uint64_t total)
{
    progress.verify(what, done, total);
}

void ConsoleSink::pause()
{
    progress.pause();
}

void ConsoleSink::read(const char *what, uint64_t done, uint64_t total)
{
    progress.read(what, done, total);
}

bool ConsoleSink::pageMap(const char *block, const uint8_t *inUse, uint32_t pages)
{
    std::fputs(console_mapLine(block, inUse, pages).c_str(), stdout);
    return true;
}

// Results of earlier writes to stdout are ignored in pageMap, so a failed write of buffered text
// is noticed here.
int ConsoleSink::flushOutput()
{
    return std::fflush(stdout) == 0 ? 0 : -1;
}

// For name "A" and inUse {1, 0, 1} the line is "A   #.#  2 of 3 pages in use": the name is padded
// to three columns, then one space.
std::string console_mapLine(const char *name, const uint8_t *inUse, uint32_t pages)
{
    char head[16];
    std::snprintf(head, sizeof head, "%-3s ", name);
    std::string line = head;
    uint32_t used = 0;
    for (uint32_t p = 0; p < pages; p++) {
        line += inUse[p] ? '#' : '.';
        used += inUse[p] ? 1 : 0;
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, "  %u of %u pages in use\n", used, pages);
    return line + tail;
}

// Where the handlers store the signal: the request of the run under way.
static std::atomic<std::atomic<int> *> stopTarget{nullptr};

static void noteStop(int signo)
{
    // Loaded once, so the null check and the store use the same pointer. The stored signal number
    // is nonzero, which marks the request as made.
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
    // FALSE passes the event to the next handler, by default the one that ends the process.
    if (target == nullptr || target->load() != 0)
        return FALSE;
    noteStop(SIGINT);
    return TRUE;
}
#endif

void console_catchStopSignals(std::atomic<int> *request)
{
    // Set before the handlers are installed, so that a signal arriving at once finds its target.
    stopTarget.store(request);
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocked system call can return with EINTR, which gives the run a chance
    // to see the request.
    sa.sa_flags = 0;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal ignored from the start stays ignored, such as SIGHUP under nohup.
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &sa, nullptr);
    }
#endif
}

void console_reportFailure(const RunFailure &failure, ConsoleSink *sink, bool terminal)
{
    if (sink != nullptr)
        sink->progress.clear(); // the failure line stands alone
    const std::string &preface = failure.preface;
    // A preface that starts with a newline ends the open line itself; a second one would leave a
    // blank line.
    if (sink != nullptr && sink->lineOpen() && (preface.empty() || preface[0] != '\n'))
        std::fputc('\n', stderr);
    std::fputs(preface.c_str(), stderr);
    // Set right before perror, because the writes above may change errno.
    errno = failure.error;
    std::perror(failure.context.c_str());
    if (terminal && !failure.hint.empty())
        std::fprintf(stderr, "%s\n", failure.hint.c_str());
}

int console_endCommandLine(const CmdlineEnd &end)
{
    if (end.failure.failed())
        console_reportFailure(end.failure, nullptr);
    return end.status;
}

RunLink console_linkOf(const AppParams *params, const RunOptions &options, const char *client)
{
    RunLink link;
    link.client = client;
    link.baud = static_cast<uint32_t>(params->baudRate);
    if (params->serialDevice[0] != '\0') {
        link.kind = RunLink::Serial;
        link.device = params->serialDevice;
        link.named = cmdline_serialArgument(params);
        link.preamble = params->deepSleep != 0;
    } else {
        link.kind = RunLink::Server;
        link.host = params->serverHost;
        link.port = params->serverPort;
        // Seconds to milliseconds: 30 becomes 30000.
        link.idleMs = options.timeoutSeconds * 1000u;
    }
    return link;
}

void console_planShared(const AppParams *params, const RunOptions &options, const char *program,
                        RunPlan *plan)
{
    plan->link = console_linkOf(params, options, program);
    if (options.unit != nullptr)
        plan->unit = options.unit;
    if (options.logPath != nullptr)
        plan->log = options.logPath;
    plan->json = options.json;
    plan->optionsFiles = options.optionsFiles;
}

int console_checkLinkName(RunContext *ctx, const RunLink &link)
{
    if (link.kind != RunLink::Serial)
        return 0;
#ifndef _WIN32
    char device[sizeof AppParams::serialDevice + 16];
    // A name with no mapping is tried as it stands.
    if (serialPort_deviceFor(link.device.c_str(), device, sizeof device) < 0)
        std::snprintf(device, sizeof device, "%s", link.device.c_str());
    struct stat st {};
    if (stat(device, &st) != 0) {
        run_fail(ctx, "KHI_Open", ENOENT);
        ctx->failure.outcome = RunOutcome::PlanRefused;
        return -1;
    }
#else
    (void)ctx;
#endif
    return 0;
}

int console_checkLog(RunContext *ctx, const RunPlan &plan)
{
    if (!plan.log || runRecord_checkLog(plan.log->c_str()) == 0)
        return 0;
    run_fail(ctx, ("Bad --log Option " + *plan.log).c_str(), EIO);
    ctx->failure.outcome = RunOutcome::PlanRefused;
    return -1;
}

// ctx keeps the address of the sink member, so this object must stay in place and outlive every
// use of ctx->sink.
ConsoleRun::ConsoleRun(RunContext *ctx, const AppParams *params, const RunOptions &options)
{
    sink.showProgress = !options.noProgress;
    ctx->verbosity = params->verbosity;
    ctx->sink = &sink;
    ctx->terminal = stderrIsTerminal();
    sink.terminal = ctx->terminal;
    console_catchStopSignals(&ctx->stop);
}

ConsoleRun::~ConsoleRun()
{
    // A later signal must not write to the stop request of a run that is over.
    console_catchStopSignals(nullptr);
}
