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
#include "module_map.h"
#include "readback.h"
#include "runContext.h"
#include "runParams.h"
#include "runPlan.h"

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
constexpr int32_t SERIAL_BAUD = 115200;

// Hands the run's progress to the caller's callback, in bytes, under the
// name of the step the call is making.
class LibrarySink : public RunSink {
public:
    kvflash_progress_fn fn = nullptr;
    void *user = nullptr;
    std::string step;

    void begin(const std::string &name, uint64_t total)
    {
        step = name;
        report(0, total);
    }
    void report(uint64_t done, uint64_t total)
    {
        done_ = done;
        total_ = total;
        if (fn != nullptr)
            fn(user, step.c_str(), done, total);
    }
    // The download's resend notice, in the place of the step's name; the
    // library never prints it.
    bool resend(int seq) override
    {
        char text[32];
        std::snprintf(text, sizeof text, "resending seqNbr: %d", seq);
        if (fn != nullptr)
            fn(user, text, done_, total_);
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
    void bytes(uint64_t done) override { report(done, total_); }
    void verify(const char *, uint64_t done, uint64_t total) override { report(done, total); }

private:
    uint64_t done_ = 0;
    uint64_t total_ = 0;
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
    const int entry = memBlockAt(address);
    if (entry < 0)
        return false;
    const MemBlock &m = memBlocks[entry];
    return size <= m.size && address - m.start <= m.size - size;
}

} // namespace

struct kvflash {
    RunLink linkPlan; // the link as it was last opened
    uint32_t chunkSize = 1496;
    RunContext ctx;
    Connection connection;
    LibrarySink sink;
    int seq = 0;         // the download's sequence number, across calls
    std::string message; // ctx.failure.message() of the last call
    std::string detail;  // its preface, without the surrounding newlines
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

    // Runs one call: the earlier failure cleared, the stop request (with its
    // wake descriptor) and the notice hook current on this thread, a call
    // refused with EINTR once a stop was asked for. `step` names the step
    // when `work` fails without naming one (and a call refused after a
    // stop). 0, or the negated error number.
    template <typename Work>
    int run(const char *step, Work work)
    {
        ctx.failure = RunFailure{};
        message.clear();
        detail.clear();
        RunStopWakeScope stopScope(&wake);
        errno = 0;
        const int r = run_stopRequested(&ctx) < 0 ? -1 : work();
        if (r >= 0)
            return 0;
        if (!ctx.failure.failed())
            run_fail(&ctx, step, EIO);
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
    int r = m->run("KHIU_Init", [&] {
        if (m->link() != nullptr)
            return m->refuse("KHI_Open", EISCONN);
        if (device == nullptr || device[0] == '\0')
            return m->refuse("KHIU_Init", EINVAL);
        if (std::strlen(device) >= sizeof AppParams::serialDevice)
            return m->refuse("KHIU_Init", ENAMETOOLONG);
        RunLink link;
        link.kind = RunLink::Serial;
        link.device = device;
        link.named = device;
        link.baud = SERIAL_BAUD;
        link.preamble = preamble != 0;
        m->linkPlan = link;
        return m->connection.open(&m->ctx, m->linkPlan);
    });
    if (r < 0)
        m->connection.release();
    return r;
}

int kvflash_open_server(kvflash *m, const char *host, uint16_t port, const char *client,
                        uint32_t idle_ms)
{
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
        return m->connection.open(&m->ctx, m->linkPlan);
    });
    if (r < 0)
        m->connection.release();
    return r;
}

int kvflash_close(kvflash *m)
{
    // The close runs even after a stop: the unregister message still goes
    // out when it can without waiting, and the port is closed.
    m->ctx.failure = RunFailure{};
    m->message.clear();
    m->detail.clear();
    int r = 0;
    {
        RunStopWakeScope stopScope(&m->wake);
        errno = 0;
        if (m->connection.close(&m->ctx) < 0) {
            m->message = m->ctx.failure.message();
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
        m->sink.step = block->eraseContext;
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
    if (chunk > KHI_DL_MAX_CHUNK)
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
        return 0;
    });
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
