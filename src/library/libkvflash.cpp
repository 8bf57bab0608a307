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
//
// This file: the context and its link, the single calls (each a plan of
// one step, libkvflashPlan.cpp runs whole plans), the limits and the
// module's flash. libkvflashResult.cpp names results, steps and failures.
#include "libkvflashContext.h"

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

#define KVFLASH_TEXT(x) #x
#define KVFLASH_VERSION_TEXT(major, minor) KVFLASH_TEXT(major) "." KVFLASH_TEXT(minor)

using namespace libkvflash;

const FlashBlock *libkvflash::blockNamed(const char *name)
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
        link.client = client != nullptr ? client : RUN_CLIENT_DEFAULT;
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

// A plan of one step on the context's open link, run by the engine as
// kvflash_run's plans are, the download's sequence number running on. A
// refusal of the call's own arguments stays the call's: the result
// KVFLASH_ERR_INVALID in its own step, as it always was. 0, or -1 with the
// failure set.
static int runOneStep(kvflash *m, RunPlan plan)
{
    plan.link = m->linkPlan;
    m->sink.startRun();
    const bool ok = runPlan_runOn(&m->ctx, plan, m->link(), &m->seq).ok();
    if (m->ctx.failure.outcome == RunOutcome::PlanRefused)
        m->ctx.failure.outcome = RunOutcome::Failed;
    return ok ? 0 : -1;
}

static int eraseMask(kvflash *m, const char *blockName, const uint8_t mask[8])
{
    const FlashBlock *block = blockNamed(blockName);
    return m->run(block != nullptr ? block->eraseContext : "Erase", [&] {
        if (block == nullptr)
            return m->refuse("Erase", EINVAL);
        if (m->link() == nullptr)
            return m->refuseNotOpen(block->eraseContext);
        RunPlan plan;
        std::memcpy(plan.erase[block - flashBlocks], mask, 8);
        if (runOneStep(m, std::move(plan)) < 0)
            return -1;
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
        return m->refuseNotOpen(context);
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
        return m->refuseNotOpen(context);
    if (size == 0 || data == nullptr)
        return m->refuse(context, ENODATA);
    // The range before the bytes: a size past the region is refused before
    // a byte of the caller's buffer is read, since the buffer may be only
    // as long as the region.
    if (size > UINT32_MAX || !kv_rangeInsideOneRegion(address, size))
        return m->refuse(context, EINVAL);
    RunPlan plan;
    RunPlanRead read;
    read.kind = RunPlanRead::CompareBytes;
    read.address = address;
    const auto *bytes = static_cast<const uint8_t *>(data);
    read.bytes.assign(bytes, bytes + size);
    read.step = context;
    plan.reads.push_back(std::move(read));
    return runOneStep(m, std::move(plan));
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
            return m->refuseNotOpen(step.c_str());
        if (size == 0)
            return 0;
        if (size > UINT32_MAX)
            return m->refuse(step.c_str(), EINVAL);
        RunPlan plan;
        RunPlanRead read;
        read.kind = RunPlanRead::ToBuffer;
        read.address = address;
        read.size = static_cast<uint32_t>(size);
        read.out = static_cast<uint8_t *>(out);
        plan.reads.push_back(std::move(read));
        return runOneStep(m, std::move(plan));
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
            return m->refuseNotOpen(step.c_str());
        uint64_t bits = 0;
        RunPlan plan;
        RunPlanRead read;
        read.kind = RunPlanRead::PageMap;
        read.block = block;
        read.pagesOut = &bits;
        plan.reads.push_back(std::move(read));
        if (runOneStep(m, std::move(plan)) < 0)
            return -1;
        *in_use = bits;
        return 0;
    });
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

void kvflash_set_events(kvflash *m, kvflash_event_fn fn, void *user)
{
    m->sink.eventFn = fn;
    m->sink.eventUser = user;
}

} // extern "C"
