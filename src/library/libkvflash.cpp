// libkvflash: the C interface of include/kvflash.h over the engine.
//
// A context (struct kvflash) is what one run of the programs holds, for
// as long as the caller keeps it: a RunContext, the link it was opened
// with, the Connection, and the download's sequence number. Each call sets
// up what the programs' runs set up per thread (the stop request and its
// wake descriptor), runs the engine's step, and keeps its failure in the
// context. The resend notice goes to the callback (the context's sink
// takes it), never to standard output. Nothing here prints, exits or
// touches a signal.
#include "kvflash.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "connection.h"
#include "flashErase.h"
#include "flashProgram.h"
#include "flashVerify.h"
#include "kvLimits.h"
#include "module_map.h"
#include "readback.h"
#include "runContext.h"
#include "runRecord.h"
#include "runReport.h"
#include "runParams.h"
#include "runPlan.h"

// The header's constants are the engine's limits (kvLimits.h), checked here
// so that the two can never tell different numbers.
static_assert(KVFLASH_CHUNK_MIN == KV_CHUNK_MIN && KVFLASH_CHUNK_MAX == KV_CHUNK_MAX &&
                  KVFLASH_CHUNK_DEFAULT == KV_CHUNK_DEFAULT && KVFLASH_UNIT_MAX == KV_UNIT_MAX &&
                  KVFLASH_DEVICE_MAX == KV_DEVICE_MAX && KVFLASH_BLOCK_SIZE == KV_BLOCK_SIZE &&
                  KVFLASH_PAGE_SIZE == FLASH_PAGE_SIZE && KVFLASH_PAGES == FLASH_PAGES &&
                  KVFLASH_BLOCK_COUNT == FLASH_BLOCK_COUNT && KVFLASH_SERIAL_BAUD == KV_SERIAL_BAUD,
              "kvflash.h's limits are kvLimits.h's");
static_assert(KVFLASH_BLOCK_WF == 0 && KVFLASH_BLOCK_AF0 == 1 && KVFLASH_BLOCK_AF1 == 2 &&
                  flashBlocks[0].name[0] == 'W' && flashBlocks[1].name[2] == '0' &&
                  flashBlocks[2].name[2] == '1',
              "enum kvflash_block is the index of flashBlocks");

static_assert(KVFLASH_VERSION_MAJOR == APP_VERSION_MAJOR &&
                  KVFLASH_VERSION_MINOR == APP_VERSION_MINOR,
              "the library carries the tool's version");

namespace {

#define KVFLASH_TEXT(x) #x
#define KVFLASH_VERSION_TEXT(major, minor) KVFLASH_TEXT(major) "." KVFLASH_TEXT(minor)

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
int stepOf(const std::string &context)
{
    static const struct {
        const char *context;
        int step;
    } words[] = {
        {"Check", KVFLASH_STEP_CHECK},
        {"WinSock Init", KVFLASH_STEP_OPEN},
        {"ZSIF_init", KVFLASH_STEP_OPEN},
        {"ZSIF_Identify", KVFLASH_STEP_OPEN},
        {"ZSIF_Register", KVFLASH_STEP_OPEN},
        {"KHIU_Init", KVFLASH_STEP_OPEN},
        {"KHI_Open", KVFLASH_STEP_OPEN},
        {"Connect", KVFLASH_STEP_OPEN},
        {"KHI_Close", KVFLASH_STEP_CLOSE},
        {"Erase WF", KVFLASH_STEP_ERASE_WF},
        {"Erase AF0", KVFLASH_STEP_ERASE_AF0},
        {"Erase AF1", KVFLASH_STEP_ERASE_AF1},
        {"Verify Erase WF", KVFLASH_STEP_VERIFY_ERASE_WF},
        {"Verify Erase AF0", KVFLASH_STEP_VERIFY_ERASE_AF0},
        {"Verify Erase AF1", KVFLASH_STEP_VERIFY_ERASE_AF1},
        {"Program WF", KVFLASH_STEP_PROGRAM_WF},
        {"Program AF0", KVFLASH_STEP_PROGRAM_AF0},
        {"Program AF1", KVFLASH_STEP_PROGRAM_AF1},
        {"Program User Region", KVFLASH_STEP_PROGRAM_USER_REGION},
        {"Verify WF", KVFLASH_STEP_VERIFY_WF},
        {"Verify AF0", KVFLASH_STEP_VERIFY_AF0},
        {"Verify AF1", KVFLASH_STEP_VERIFY_AF1},
        {"Verify User Region", KVFLASH_STEP_VERIFY_USER_REGION},
    };
    for (const auto &w : words)
        if (context == w.context)
            return w.step;
    if (context.rfind("Read", 0) == 0)
        return KVFLASH_STEP_READ;
    if (context.rfind("Map", 0) == 0)
        return KVFLASH_STEP_MAP;
    if (context.rfind("Write ", 0) == 0)
        return KVFLASH_STEP_WRITE_FILE;
    if (context.rfind("Log ", 0) == 0)
        return KVFLASH_STEP_LOG;
    // A call refused for its block ("Erase", "Program", "Verify") or an
    // image file refused ("Image FILE ...").
    return KVFLASH_STEP_CHECK;
}

// The result that a failure means.
int resultOf(const RunResult &r)
{
    switch (r.outcome) {
    case RunOutcome::Ok:
        return KVFLASH_OK;
    case RunOutcome::FlashDiffers:
        return KVFLASH_ERR_FLASH_DIFFERS;
    case RunOutcome::Stopped:
        return KVFLASH_ERR_STOPPED;
    case RunOutcome::PlanRefused:
        return KVFLASH_ERR_PLAN_REFUSED;
    case RunOutcome::LinkFailed:
        return r.failure.error == ETIMEDOUT ? KVFLASH_ERR_TIMEOUT : KVFLASH_ERR_LINK;
    case RunOutcome::Failed:
        break;
    }
    switch (r.failure.error) {
    case ETIMEDOUT:
        return KVFLASH_ERR_TIMEOUT;
    case EPROTO:
    case EAGAIN:
    case EBADMSG:
        return KVFLASH_ERR_PROTOCOL;
    case ENOTCONN:
        return KVFLASH_ERR_NOT_OPEN;
    case EISCONN:
        return KVFLASH_ERR_ALREADY_OPEN;
    case EINVAL:
    case EFAULT:
    case EFBIG:
    case ENODATA:
    case ENAMETOOLONG:
        return KVFLASH_ERR_INVALID;
    case ENOMEM:
        return KVFLASH_ERR_NO_MEMORY;
    default:
        return KVFLASH_ERR_IO;
    }
}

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
    void map(uint64_t pages)
    {
        kvflash_event e = event(KVFLASH_EVENT_MAP);
        e.pages = pages;
        e.total = FLASH_PAGES;
        emit(e);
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

void reportReadback(void *context, uint32_t done, uint32_t total)
{
    static_cast<LibrarySink *>(context)->report(done, total);
}

// The flash block a name means ("WF", "AF0", "AF1", in any case), or
// nullptr.
const FlashBlock *blockNamed(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const FlashBlock &b : flashBlocks) {
        const char *a = b.name;
        const char *c = name;
        while (*a != '\0' && (*c == *a || (*c >= 'a' && *c <= 'z' && *c - 'a' + 'A' == *a))) {
            a++;
            c++;
        }
        if (*a == '\0' && *c == '\0')
            return &b;
    }
    return nullptr;
}

const MemBlock &memOf(const FlashBlock &block)
{
    return memBlocks[block.memBlock];
}

// Whether [address, address + size) lies inside one region of the memory
// map, as kv_flashread asks of its ranges (a dump may not cross regions).
bool insideOneRegion(uint32_t address, size_t size)
{
    return kv_rangeInsideOneRegion(address, size);
}

} // namespace

struct kvflash {
    RunLink linkPlan; // the link as it was last opened
    uint32_t chunkSize = KV_CHUNK_DEFAULT;
    RunContext ctx;
    Connection connection;
    LibrarySink sink;
    int seq = 0;         // the download's sequence number, across calls
    std::string message; // ctx.failure.message() of the last call
    std::string detail;  // its preface, without the surrounding newlines
    int lastResult = KVFLASH_OK;
    int lastStep = KVFLASH_STEP_NONE;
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
        lastResult = resultOf(result);
        lastStep = result.outcome == RunOutcome::PlanRefused ? KVFLASH_STEP_CHECK
                                                              : stepOf(ctx.failure.context);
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

    KHI_Handle *link() const { return connection.link(); }
};

// ---------------------------------------------------------------------------
// Contexts

extern "C" {

const char *kvflash_version(void)
{
    return KVFLASH_VERSION_TEXT(KVFLASH_VERSION_MAJOR, KVFLASH_VERSION_MINOR);
}

kvflash *kvflash_new(void)
{
    kvflash *m = new (std::nothrow) kvflash;
    if (m == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
#ifndef _WIN32
    // Non-blocking at both ends: a stop never waits for the pipe, and
    // emptying it at the close stops where it is empty.
    int fds[2];
    if (pipe(fds) != 0) {
        const int err = errno;
        delete m;
        errno = err;
        return nullptr;
    }
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m->wake.fd = fds[0];
    m->wakeWrite = fds[1];
#endif
    return m;
}

void kvflash_free(kvflash *m)
{
    delete m;
}

void kvflash_set_progress(kvflash *m, kvflash_progress_fn fn, void *user)
{
    m->sink.fn = fn;
    m->sink.user = user;
}

// ---------------------------------------------------------------------------
// The link

int kvflash_open_serial(kvflash *m, const char *device, int preamble)
{
    // Only an open that was tried has anything to undo: a refused call
    // leaves the context as it was, its working link included.
    bool tried = false;
    int r = m->run("KHIU_Init", [&] {
        if (m->link() != nullptr)
            return m->refuse("KHI_Open", EISCONN);
        if (device == nullptr || device[0] == '\0')
            return m->refuse("KHIU_Init", EINVAL);
        if (std::strlen(device) > KV_DEVICE_MAX)
            return m->refuse("KHIU_Init", ENAMETOOLONG);
        RunLink link;
        link.kind = RunLink::Serial;
        link.device = device;
        link.named = device;
        link.baud = SERIAL_BAUD;
        link.preamble = preamble != 0;
        m->linkPlan = link;
        tried = true;
        return m->connection.open(&m->ctx, m->linkPlan);
    });
    if (r < 0 && tried)
        m->connection.release();
    return r;
}

int kvflash_open_server(kvflash *m, const char *host, uint16_t port, const char *client,
                        uint32_t idle_ms)
{
    bool tried = false;
    int r = m->run("ZSIF_init", [&] {
        if (m->link() != nullptr)
            return m->refuse("KHI_Open", EISCONN);
        if (host == nullptr || host[0] == '\0')
            return m->refuse("ZSIF_init", EINVAL);
        RunLink link;
        link.kind = RunLink::Server;
        link.host = host;
        link.port = port;
        link.client = client != nullptr ? client : APP_NAME;
        link.idleMs = idle_ms;
        m->linkPlan = link;
        tried = true;
        return m->connection.open(&m->ctx, m->linkPlan);
    });
    if (r < 0 && tried)
        m->connection.release();
    return r;
}

int kvflash_close(kvflash *m)
{
    // The close runs even after a stop: the unregister message still goes
    // out when it can without waiting, and the port is closed.
    m->clear();
    // A stop may have ended a call between its request and the reply: that
    // reply, arriving late, answers our own request and is no message out
    // of step. The close has sent the unregister message and closed the
    // socket all the same, so it worked.
    const bool stopped = m->ctx.stop.load() != 0;
    int r = 0;
    {
        RunStopWakeScope stopScope(&m->wake);
        errno = 0;
        const int closed = m->connection.close(&m->ctx);
        if (closed < 0 && stopped && m->linkPlan.kind == RunLink::Server &&
            m->ctx.failure.error == EPROTO) {
            m->clear();
        } else if (closed < 0) {
            m->message = m->ctx.failure.message();
            m->lastResult = KVFLASH_ERR_LINK;
            m->lastStep = KVFLASH_STEP_CLOSE;
            r = -m->ctx.failure.error;
        }
    }
    m->connection.release();
    m->ctx.stop.store(0);
#ifndef _WIN32
    char drain[64];
    while (read(m->wake.fd, drain, sizeof drain) > 0) {
    }
#endif
    return r;
}

void kvflash_stop(kvflash *m)
{
    if (m == nullptr)
        return;
    // The request first, then the wake: a wait that wakes must find it.
    m->ctx.stop.store(LIBRARY_STOP);
#ifndef _WIN32
    const int saved = errno;
    const char byte = 's';
    // A full pipe is readable already.
    (void)!write(m->wakeWrite, &byte, 1);
    errno = saved;
#endif
}

// ---------------------------------------------------------------------------
// Erase

static int eraseMask(kvflash *m, const char *blockName, const uint8_t mask[8])
{
    const FlashBlock *block = blockNamed(blockName);
    return m->run(block != nullptr ? block->eraseContext : "Erase", [&] {
        if (block == nullptr)
            return m->refuse("Erase", EINVAL);
        if (m->link() == nullptr)
            return m->refuse(block->eraseContext, ENOTCONN);
        if (std::memcmp(mask, emptyMask, 8) == 0)
            return 0;
        m->sink.step(block->eraseContext);
        if (flash_eraseBlock(&m->ctx, m->link(), block->eraseType, mask) == 0)
            return run_fail(&m->ctx, block->eraseContext, EPROTO);
        if (std::memcmp(mask, fullMask, 8) == 0)
            m->sink.report(uint64_t{FLASH_PAGES} * FLASH_PAGE_SIZE,
                           uint64_t{FLASH_PAGES} * FLASH_PAGE_SIZE);
        return 0;
    });
}

int kvflash_erase(kvflash *m, const char *block)
{
    return eraseMask(m, block, fullMask);
}

int kvflash_erase_pages(kvflash *m, const char *block, uint64_t pages)
{
    // The run parameters' mask: page p is bit 0x80 >> p % 8 of byte p / 8.
    uint8_t mask[8];
    runPlan_maskOfPages(pages, mask);
    return eraseMask(m, block, mask);
}

// ---------------------------------------------------------------------------
// Program and verify

// Programs to `address`, which a flash block must hold with room for the
// bytes, under the step `context`.
static int programTo(kvflash *m, uint32_t address, const char *context, const void *data,
                     size_t size, uint32_t chunk, unsigned flags)
{
    if (m->link() == nullptr)
        return m->refuse(context, ENOTCONN);
    const FlashBlock *block = flashBlockAt(address);
    if (block == nullptr)
        return m->refuse(context, EFAULT); // outside the three flash blocks
    const MemBlock &mem = memOf(*block);
    if (size == 0 || data == nullptr)
        return m->refuse(context, ENODATA);
    if (size > mem.start + mem.size - address)
        return m->refuse(context, EFBIG);
    if (chunk == 0)
        chunk = m->chunkSize;
    if (chunk > KV_CHUNK_MAX)
        return m->refuse(context, EINVAL);
    const MemBlock destination{address, 0, nullptr, nullptr};
    m->sink.begin(context, size);
    errno = 0;
    int next = flash_programBytes(&m->ctx, m->link(), &destination,
                                  static_cast<const uint8_t *>(data), static_cast<uint32_t>(size),
                                  chunk, m->seq, (flags & KVFLASH_MORE) != 0 ? 1 : 0);
    if (next < 0)
        return run_fail(&m->ctx, context, EPROTO);
    m->seq = next;
    return 0;
}

int kvflash_program(kvflash *m, const char *blockName, const void *data, size_t size,
                    uint32_t chunk, unsigned flags)
{
    const FlashBlock *block = blockNamed(blockName);
    return m->run(block != nullptr ? block->programContext : "Program", [&] {
        if (block == nullptr)
            return m->refuse("Program", EINVAL);
        return programTo(m, memOf(*block).start, block->programContext, data, size, chunk,
                         flags);
    });
}

int kvflash_program_at(kvflash *m, uint32_t address, const void *data, size_t size,
                       uint32_t chunk, unsigned flags)
{
    return m->run("Program User Region", [&] {
        return programTo(m, address, "Program User Region", data, size, chunk, flags);
    });
}

static int verifyAt(kvflash *m, uint32_t address, const char *context, const void *data,
                    size_t size)
{
    if (m->link() == nullptr)
        return m->refuse(context, ENOTCONN);
    if (size == 0 || data == nullptr)
        return m->refuse(context, ENODATA);
    if (!insideOneRegion(address, size))
        return m->refuse(context, EINVAL);
    m->sink.begin(context, size);
    return flash_verifyRange(&m->ctx, m->link(), address, static_cast<const uint8_t *>(data),
                             static_cast<uint32_t>(size), context, context);
}

int kvflash_verify(kvflash *m, const char *blockName, const void *data, size_t size)
{
    const FlashBlock *block = blockNamed(blockName);
    return m->run(block != nullptr ? block->verifyContext : "Verify", [&] {
        if (block == nullptr)
            return m->refuse("Verify", EINVAL);
        return verifyAt(m, memOf(*block).start, block->verifyContext, data, size);
    });
}

int kvflash_verify_at(kvflash *m, uint32_t address, const void *data, size_t size)
{
    return m->run("Verify User Region",
                  [&] { return verifyAt(m, address, "Verify User Region", data, size); });
}

// ---------------------------------------------------------------------------
// Read back

int kvflash_read(kvflash *m, uint32_t address, void *out, size_t size)
{
    // A whole block is named as kv_flashread names it.
    std::string step = "Read Region";
    if (const FlashBlock *b = flashBlockAt(address))
        if (memOf(*b).start == address && memOf(*b).size == size)
            step = std::string("Read ") + b->name;
    return m->run(step.c_str(), [&] {
        if (m->link() == nullptr)
            return m->refuse(step.c_str(), ENOTCONN);
        if (size == 0)
            return 0;
        if (out == nullptr || !insideOneRegion(address, size))
            return m->refuse(step.c_str(), EINVAL);
        m->sink.begin(step, size);
        readback_Progress progress{reportReadback, &m->sink};
        errno = 0;
        if (readback_range(m->link(), address, static_cast<uint32_t>(size),
                           static_cast<uint8_t *>(out), &progress) < 0)
            return run_fail(&m->ctx, step.c_str(), EPROTO);
        return 0;
    });
}

int kvflash_page_map(kvflash *m, const char *blockName, uint64_t *in_use)
{
    const FlashBlock *block = blockNamed(blockName);
    const std::string step = block != nullptr ? std::string("Map ") + block->name : "Map";
    return m->run(step.c_str(), [&] {
        if (block == nullptr || in_use == nullptr)
            return m->refuse(step.c_str(), EINVAL);
        if (m->link() == nullptr)
            return m->refuse(step.c_str(), ENOTCONN);
        uint8_t pages[FLASH_PAGES];
        m->sink.begin(step, uint64_t{FLASH_PAGES} * FLASH_PAGE_SIZE);
        readback_Progress progress{reportReadback, &m->sink};
        errno = 0;
        if (readback_pagesInUse(m->link(), memOf(*block).start, FLASH_PAGE_SIZE, FLASH_PAGES,
                                pages, &progress) < 0)
            return run_fail(&m->ctx, step.c_str(), EPROTO);
        uint64_t bits = 0;
        for (uint32_t p = 0; p < FLASH_PAGES; p++)
            if (pages[p] != 0)
                bits |= uint64_t{1} << p;
        *in_use = bits;
        m->sink.map(bits);
        return 0;
    });
}

// ---------------------------------------------------------------------------
// Results, steps

const char *kvflash_strerror(int result)
{
    switch (result) {
    case KVFLASH_OK:
        return "Success";
    case KVFLASH_ERR_IO:
        return "Input/output error";
    case KVFLASH_ERR_INVALID:
        return "Invalid argument";
    case KVFLASH_ERR_NOT_OPEN:
        return "No link is open";
    case KVFLASH_ERR_ALREADY_OPEN:
        return "A link is open already";
    case KVFLASH_ERR_LINK:
        return "The link failed";
    case KVFLASH_ERR_PROTOCOL:
        return "The module answered out of protocol";
    case KVFLASH_ERR_TIMEOUT:
        return "No answer in time";
    case KVFLASH_ERR_FLASH_DIFFERS:
        return "Flash differs from the image";
    case KVFLASH_ERR_STOPPED:
        return "Stopped";
    case KVFLASH_ERR_PLAN_REFUSED:
        return "The plan was refused before the link opened";
    case KVFLASH_ERR_NO_MEMORY:
        return "Out of memory";
    case KVFLASH_ERR_LOG:
        return "The record could not be written";
    default:
        return "Unknown result";
    }
}

const char *kvflash_result_name(int result)
{
    switch (result) {
#define KVFLASH_NAME(r)                                                                            \
    case r:                                                                                        \
        return #r;
        KVFLASH_NAME(KVFLASH_OK)
        KVFLASH_NAME(KVFLASH_ERR_IO)
        KVFLASH_NAME(KVFLASH_ERR_INVALID)
        KVFLASH_NAME(KVFLASH_ERR_NOT_OPEN)
        KVFLASH_NAME(KVFLASH_ERR_ALREADY_OPEN)
        KVFLASH_NAME(KVFLASH_ERR_LINK)
        KVFLASH_NAME(KVFLASH_ERR_PROTOCOL)
        KVFLASH_NAME(KVFLASH_ERR_TIMEOUT)
        KVFLASH_NAME(KVFLASH_ERR_FLASH_DIFFERS)
        KVFLASH_NAME(KVFLASH_ERR_STOPPED)
        KVFLASH_NAME(KVFLASH_ERR_PLAN_REFUSED)
        KVFLASH_NAME(KVFLASH_ERR_NO_MEMORY)
        KVFLASH_NAME(KVFLASH_ERR_LOG)
#undef KVFLASH_NAME
    default:
        return "KVFLASH_ERR_UNKNOWN";
    }
}

const char *kvflash_step_name(int step)
{
    static const char *const names[] = {
        "",           "Check",           "Open",
        "Erase WF",   "Erase AF0",       "Erase AF1",
        "Verify Erase WF", "Verify Erase AF0", "Verify Erase AF1",
        "Program WF", "Program AF0",     "Program AF1",
        "Program User Region",
        "Verify WF",  "Verify AF0",      "Verify AF1",
        "Verify User Region",
        "Read",       "Map",             "Write File",
        "Close",      "Log",
    };
    static_assert(sizeof names / sizeof names[0] == KVFLASH_STEP_LOG + 1, "a name for each step");
    return step >= 0 && step <= KVFLASH_STEP_LOG ? names[step] : "";
}

uint64_t kvflash_limit(int which)
{
    switch (which) {
    case KVFLASH_LIMIT_CHUNK_MIN:
        return KV_CHUNK_MIN;
    case KVFLASH_LIMIT_CHUNK_MAX:
        return KV_CHUNK_MAX;
    case KVFLASH_LIMIT_CHUNK_DEFAULT:
        return KV_CHUNK_DEFAULT;
    case KVFLASH_LIMIT_UNIT_MAX:
        return KV_UNIT_MAX;
    case KVFLASH_LIMIT_DEVICE_MAX:
        return KV_DEVICE_MAX;
    case KVFLASH_LIMIT_BLOCK_SIZE:
        return KV_BLOCK_SIZE;
    case KVFLASH_LIMIT_PAGE_SIZE:
        return FLASH_PAGE_SIZE;
    case KVFLASH_LIMIT_PAGES:
        return FLASH_PAGES;
    case KVFLASH_LIMIT_BLOCK_COUNT:
        return FLASH_BLOCK_COUNT;
    case KVFLASH_LIMIT_SERIAL_BAUD:
        return KV_SERIAL_BAUD;
    default:
        return 0;
    }
}

uint32_t kvflash_block_address(int block)
{
    return block >= 0 && block < static_cast<int>(FLASH_BLOCK_COUNT)
               ? memBlocks[flashBlocks[block].memBlock].start
               : 0;
}

const char *kvflash_block_name(int block)
{
    return block >= 0 && block < static_cast<int>(FLASH_BLOCK_COUNT) ? flashBlocks[block].name
                                                                      : "";
}

int kvflash_block_named(const char *name)
{
    const FlashBlock *block = blockNamed(name);
    return block != nullptr ? static_cast<int>(block - flashBlocks) : -1;
}

int kvflash_range_block(uint32_t address, uint64_t size)
{
    const FlashBlock *block = kv_rangeInsideOneBlock(address, size);
    return block != nullptr ? static_cast<int>(block - flashBlocks) : -1;
}

int kvflash_range_readable(uint32_t address, uint64_t size)
{
    return kv_rangeInsideOneRegion(address, size) ? 1 : 0;
}

int kvflash_last_step(const kvflash *m)
{
    return m->lastStep;
}

int kvflash_last_result(const kvflash *m)
{
    return m->lastResult;
}

void kvflash_set_events(kvflash *m, kvflash_event_fn fn, void *user)
{
    m->sink.eventFn = fn;
    m->sink.eventUser = user;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Plans

struct kvflash_plan {
    RunPlan plan;
    bool hasLink = false; // kvflash_plan_server or kvflash_plan_serial was called
};

namespace {

const FlashBlock *blockOf(int block)
{
    return block >= 0 && block < static_cast<int>(FLASH_BLOCK_COUNT) ? &flashBlocks[block]
                                                                      : nullptr;
}

// A text argument: given, and without a byte the JSON of a record could
// not keep apart from its end.
bool textGiven(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

} // namespace

extern "C" {

kvflash_plan *kvflash_plan_new(void)
{
    kvflash_plan *plan = new (std::nothrow) kvflash_plan;
    if (plan == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    plan->plan.link.client = APP_NAME;
    return plan;
}

void kvflash_plan_free(kvflash_plan *plan)
{
    if (plan != nullptr)
        for (RunPlanImage &image : plan->plan.images)
            if (image.secret)
                runPlan_wipe(&image.bytes);
    delete plan;
}

int kvflash_plan_server(kvflash_plan *plan, const char *host, uint16_t port, const char *client,
                        uint32_t idle_ms)
{
    if (plan == nullptr || !textGiven(host) || port == 0 || (client != nullptr && client[0] == '\0'))
        return KVFLASH_ERR_INVALID;
    RunLink link;
    link.kind = RunLink::Server;
    link.host = host;
    link.port = port;
    link.client = client != nullptr ? client : APP_NAME;
    link.idleMs = idle_ms;
    plan->plan.link = link;
    plan->hasLink = true;
    return KVFLASH_OK;
}

int kvflash_plan_serial(kvflash_plan *plan, const char *device, int preamble)
{
    if (plan == nullptr || !textGiven(device) || std::strlen(device) > KV_DEVICE_MAX)
        return KVFLASH_ERR_INVALID;
    RunLink link;
    link.kind = RunLink::Serial;
    link.device = device;
    link.named = device;
    link.baud = SERIAL_BAUD;
    link.preamble = preamble != 0;
    plan->plan.link = link;
    plan->hasLink = true;
    return KVFLASH_OK;
}

int kvflash_plan_erase(kvflash_plan *plan, int block, uint64_t pages)
{
    const FlashBlock *b = blockOf(block);
    if (plan == nullptr || b == nullptr)
        return KVFLASH_ERR_INVALID;
    runPlan_maskOfPages(pages, plan->plan.erase[block]);
    return KVFLASH_OK;
}

int kvflash_plan_erase_touched(kvflash_plan *plan, int on)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    plan->plan.eraseTouched = on != 0;
    return KVFLASH_OK;
}

static int addImage(kvflash_plan *plan, RunPlanImage image)
{
    try {
        plan->plan.images.push_back(std::move(image));
    } catch (const std::bad_alloc &) {
        return KVFLASH_ERR_NO_MEMORY;
    }
    return KVFLASH_OK;
}

int kvflash_plan_image_file(kvflash_plan *plan, const char *path)
{
    if (plan == nullptr || !textGiven(path))
        return KVFLASH_ERR_INVALID;
    RunPlanImage image;
    image.kind = RunPlanImage::File;
    image.path = path;
    return addImage(plan, std::move(image));
}

int kvflash_plan_image_block(kvflash_plan *plan, int block, const char *path)
{
    const FlashBlock *b = blockOf(block);
    if (plan == nullptr || b == nullptr || !textGiven(path))
        return KVFLASH_ERR_INVALID;
    // One image per block, as the programs take one -w, -0 or -1 each.
    for (const RunPlanImage &i : plan->plan.images)
        if (i.kind == RunPlanImage::Block && i.block == b)
            return KVFLASH_ERR_INVALID;
    RunPlanImage image;
    image.kind = RunPlanImage::Block;
    image.block = b;
    image.path = path;
    return addImage(plan, std::move(image));
}

int kvflash_plan_image_at(kvflash_plan *plan, uint32_t address, const char *path)
{
    if (plan == nullptr || !textGiven(path))
        return KVFLASH_ERR_INVALID;
    RunPlanImage image;
    image.kind = RunPlanImage::At;
    image.address = address;
    image.path = path;
    return addImage(plan, std::move(image));
}

int kvflash_plan_data(kvflash_plan *plan, uint32_t address, const void *bytes, size_t size)
{
    if (plan == nullptr || (bytes == nullptr && size != 0))
        return KVFLASH_ERR_INVALID;
    RunPlanImage image;
    image.kind = RunPlanImage::Data;
    image.address = address;
    try {
        const auto *p = static_cast<const uint8_t *>(bytes);
        image.bytes.assign(p, p + size);
    } catch (const std::bad_alloc &) {
        return KVFLASH_ERR_NO_MEMORY;
    }
    return addImage(plan, std::move(image));
}

int kvflash_plan_secret(kvflash_plan *plan, uint32_t address, const void *bytes, size_t size)
{
    const int r = kvflash_plan_data(plan, address, bytes, size);
    if (r == KVFLASH_OK)
        plan->plan.images.back().secret = true;
    return r;
}

int kvflash_plan_data_attribute(kvflash_plan *plan, uint32_t address, const char *key,
                                const char *value)
{
    // A few short texts of known keys: they describe a block in a record
    // line, they are not a place for data.
    if (plan == nullptr || key == nullptr || value == nullptr || std::strlen(value) > 256 ||
        std::strlen(key) == 0 || std::strlen(key) > 32 ||
        std::strspn(key, "abcdefghijklmnopqrstuvwxyz0123456789_") != std::strlen(key))
        return KVFLASH_ERR_INVALID;
    for (auto i = plan->plan.images.rbegin(); i != plan->plan.images.rend(); ++i) {
        if (i->kind != RunPlanImage::Data || i->address != address)
            continue;
        if (i->attributes.size() >= 16)
            return KVFLASH_ERR_INVALID;
        for (const auto &kv : i->attributes)
            if (kv.first == key)
                return KVFLASH_ERR_INVALID;
        try {
            i->attributes.emplace_back(key, value);
        } catch (const std::bad_alloc &) {
            return KVFLASH_ERR_NO_MEMORY;
        }
        return KVFLASH_OK;
    }
    return KVFLASH_ERR_INVALID;
}

int kvflash_plan_verify(kvflash_plan *plan, int level)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    switch (level) {
    case KVFLASH_VERIFY_NONE:
        plan->plan.verify = RunVerify::None;
        return KVFLASH_OK;
    case KVFLASH_VERIFY_ALL:
        plan->plan.verify = RunVerify::All;
        return KVFLASH_OK;
    case KVFLASH_VERIFY_WRITTEN:
        plan->plan.verify = RunVerify::Written;
        return KVFLASH_OK;
    default:
        return KVFLASH_ERR_INVALID;
    }
}

int kvflash_plan_chunk(kvflash_plan *plan, uint32_t chunk)
{
    if (plan == nullptr || chunk > KV_CHUNK_MAX)
        return KVFLASH_ERR_INVALID;
    plan->plan.chunk = chunk == 0 ? KV_CHUNK_DEFAULT : chunk;
    return KVFLASH_OK;
}

int kvflash_plan_unit(kvflash_plan *plan, const char *unit)
{
    if (plan == nullptr || (unit != nullptr && std::strlen(unit) > KV_UNIT_MAX))
        return KVFLASH_ERR_INVALID;
    if (unit == nullptr)
        plan->plan.unit.reset();
    else
        plan->plan.unit = unit;
    return KVFLASH_OK;
}

int kvflash_plan_log(kvflash_plan *plan, const char *path)
{
    if (plan == nullptr || (path != nullptr && path[0] == '\0'))
        return KVFLASH_ERR_INVALID;
    if (path == nullptr)
        plan->plan.log.reset();
    else
        plan->plan.log = path;
    return KVFLASH_OK;
}

int kvflash_plan_skip_blank(kvflash_plan *plan, int on)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    plan->plan.skipBlank = on != 0;
    return KVFLASH_OK;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Runs

// Runs a plan: on the context's open link, or (openLink) on the plan's
// own, opened and closed here. The record, when the plan names a log, is
// appended whatever happened, a link that did not come up included.
static int runPlanOn(kvflash *m, const kvflash_plan *plan, bool openLink)
{
    m->record.clear();
    m->skipped = 0;
    if (plan == nullptr) {
        m->run("Check", [&] { return m->refuse("Check", EINVAL); });
        return m->lastResult;
    }
    RunPlan p = plan->plan;
    p.verbosity = 0;
    p.json = false; // the library's events go to its callback
    if (!openLink)
        p.link = m->linkPlan;
    m->sink.startRun();
    m->run("Check", [&]() -> int {
        if (openLink && m->link() != nullptr)
            return m->refuse("KHI_Open", EISCONN);
        if (openLink && !plan->hasLink)
            return m->refuse("Check", EINVAL);
        if (!openLink && m->link() == nullptr)
            return m->refuse("Check", ENOTCONN);
        RunReport report(&m->ctx, &p, LIBRARY_NAME, false);
        if (report.begin() < 0)
            return m->refuse(("Log " + *p.log).c_str(), report.lossError());
        const RunResult result =
            openLink ? runPlan_run(&m->ctx, p) : runPlan_runOn(&m->ctx, p, m->link(), &m->seq);
        m->skipped = result.skippedBytes;
        const int status = result.ok() ? 0 : run_failureStatus(&m->ctx);
        const int reported = report.end(status);
        if (report.active())
            m->record = runRecord_json(report.record());
        if (!result.ok())
            return -1;
        if (reported != 0) {
            // The job was done; its record was not kept.
            return m->refuse(report.lossContext().c_str(), report.lossError());
        }
        return 0;
    });
    if (m->ctx.failure.failed() && m->lastStep == KVFLASH_STEP_CHECK &&
        m->ctx.failure.context.rfind("Log ", 0) == 0) {
        m->lastStep = KVFLASH_STEP_LOG;
        m->lastResult = KVFLASH_ERR_LOG;
    }
    return m->lastResult;
}

extern "C" {

int kvflash_run(kvflash *m, const kvflash_plan *plan)
{
    return runPlanOn(m, plan, false);
}

int kvflash_run_link(kvflash *m, const kvflash_plan *plan)
{
    return runPlanOn(m, plan, true);
}

int kvflash_plan_check(kvflash *m, const kvflash_plan *plan)
{
    if (m == nullptr)
        return KVFLASH_ERR_INVALID;
    m->description.clear();
    bool logRefused = false;
    m->run("Check", [&]() -> int {
        if (plan == nullptr)
            return m->refuse("Check", EINVAL);
        // The checks of a run and nothing else: no sink sees them, no link
        // is looked at, nothing is written.
        RunSink *sink = m->ctx.sink;
        m->ctx.sink = nullptr;
        RunJob job;
        const int checked = runPlan_check(&m->ctx, plan->plan, &job);
        m->ctx.sink = sink;
        if (checked < 0)
            return -1;
        if (plan->plan.log && runRecord_checkLog(plan->plan.log->c_str()) < 0) {
            logRefused = true;
            m->refuse(("Log " + *plan->plan.log).c_str(), errno);
            m->ctx.failure.outcome = RunOutcome::PlanRefused;
            return -1;
        }
        m->description = runPlan_describeJson(plan->plan, job);
        return 0;
    });
    // A log that a run could not append to is the step "Log", as a run
    // names it; the plan is refused all the same.
    if (logRefused)
        m->lastStep = KVFLASH_STEP_LOG;
    return m->lastResult;
}

const char *kvflash_plan_description(const kvflash *m)
{
    return m->description.c_str();
}

const char *kvflash_record(const kvflash *m)
{
    return m->record.c_str();
}

uint64_t kvflash_skipped_bytes(const kvflash *m)
{
    return m->skipped;
}

int kvflash_read_file(kvflash *m, uint32_t address, size_t size, const char *path, int format)
{
    // The read as kv_flashread makes it: a plan of one read, on the open
    // link.
    m->run("Read Region", [&]() -> int {
        // Standard output is the caller's, never the library's.
        if (path == nullptr || path[0] == '\0' || std::strcmp(path, "-") == 0 ||
            format < KVFLASH_FORMAT_RAW || format > KVFLASH_FORMAT_SREC)
            return m->refuse("Check", EINVAL);
        if (m->link() == nullptr)
            return m->refuse("Read Region", ENOTCONN);
        if (size == 0 || size > UINT32_MAX)
            return m->refuse("Read Region", EINVAL);
        RunPlan plan;
        plan.link = m->linkPlan;
        RunPlanRead read;
        read.kind = RunPlanRead::ToFile;
        read.address = address;
        read.size = static_cast<uint32_t>(size);
        read.path = path;
        read.format = format == KVFLASH_FORMAT_IHEX   ? RunPlanRead::IntelHex
                      : format == KVFLASH_FORMAT_SREC ? RunPlanRead::SRecord
                                                      : RunPlanRead::Raw;
        plan.reads.push_back(std::move(read));
        m->sink.startRun();
        return runPlan_runOn(&m->ctx, plan, m->link(), &m->seq).ok() ? 0 : -1;
    });
    return m->lastResult;
}

// ---------------------------------------------------------------------------
// The last call's failure

const char *kvflash_step(const kvflash *m)
{
    return m->ctx.failure.context.c_str();
}

int kvflash_errno(const kvflash *m)
{
    return m->ctx.failure.error;
}

const char *kvflash_message(const kvflash *m)
{
    return m->message.c_str();
}

const char *kvflash_detail(const kvflash *m)
{
    return m->detail.c_str();
}

} // extern "C"
