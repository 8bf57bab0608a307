#include "flashProgram.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "KHI_UART.h"
#include "deadline.h"
#include "pauseWait.h"
#include "runPlan.h"

// The last word of every copy request; its meaning is the module's.
constexpr uint32_t COPY_LAST_WORD = 0x08000000;

uint32_t flash_imageChecksum(const uint8_t *bytes, size_t count)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += bytes[i];
    return ~sum;
}

namespace {

struct FileCloser {
    void operator()(FILE *f) const
    {
        // Keeps the error number that a failure left behind.
        int saved = errno;
        std::fclose(f);
        errno = saved;
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The whole pause, unless the run is asked to stop: 0, or -1 with EINTR.
// The pause is slept in short steps so that a stop request, which on some
// platforms does not interrupt a sleep, is seen within a tenth of a second.
int pauseMs(const RunContext *ctx, uint32_t ms)
{
    const Deadline deadline = Deadline::in(ms);
    while (!deadline.passed()) {
        if (run_stopRequested(ctx) < 0)
            return -1;
        int left = deadline.pollMs();
        pauseWait_ms(static_cast<uint32_t>(left < 100 ? left : 100));
    }
    return 0;
}

// The resend notice goes to the run's sink, which may take it.
bool noticeToSink(void *context, int seq)
{
    RunSink *sink = static_cast<RunContext *>(context)->sink;
    return sink != nullptr && sink->resend(seq);
}

} // namespace

int loadImage(const char *path, uint64_t limit, std::vector<uint8_t> *bytes, bool *readable)
{
    *readable = false;
    bytes->clear();
    errno = 0;
    File file(std::fopen(path, "rb"));
    if (!file)
        return -1;
    uint8_t block[8192];
    size_t n;
    // One byte past the limit is enough to know that the file is too long:
    // an endless device or a file past 4 GiB is not read to its end.
    while (bytes->size() <= limit && (n = std::fread(block, 1, sizeof block, file.get())) > 0)
        bytes->insert(bytes->end(), block, block + n);
    if (std::ferror(file.get())) {
        // A directory opens but cannot be read; not every C library says why.
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    *readable = true;
    if (bytes->size() > limit) {
        errno = EFBIG;
        return -1;
    }
    if (bytes->empty()) {
        errno = ENODATA;
        return -1;
    }
    return 0;
}

FlashLinkCost flash_linkCost(const RunLink &link, uint32_t pauseMs)
{
    const double baud = link.baud > 0 ? link.baud : 115200;
    const double byteSeconds = 10.0 / baud;
    // One more copy request and one more (partial) download chunk, each a
    // frame with its header, sync and checksum, and their two replies; on
    // the serial line each request may carry the wake-up preamble.
    const bool preamble = link.kind == RunLink::Serial && link.preamble;
    const double preambleBytes = preamble ? KHIU_preambleLength(link.baud) : 0;
    const double frames = 2 * (preambleBytes + 8 + 22) + 2 * (8 + 3);
    return {byteSeconds, frames * byteSeconds + pauseMs / 1000.0};
}

bool flash_erasedAt(const uint8_t erase[FLASH_BLOCK_COUNT][8], uint32_t address)
{
    const FlashBlock *block = flashBlockAt(address);
    if (block == nullptr)
        return false;
    const uint8_t *mask = erase[block - flashBlocks];
    const uint32_t page = (address - memBlocks[block->memBlock].start) / FLASH_PAGE_SIZE;
    return page < FLASH_PAGES ? maskHasPage(mask, page) : std::memcmp(mask, fullMask, 8) == 0;
}

std::vector<FlashSegment> flash_planSegments(const std::vector<FlashByteNeed> &needs,
                                             const FlashLinkCost &cost)
{
    std::vector<FlashSegment> out;
    const size_t n = needs.size();
    bool open = false;
    size_t start = 0;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && needs[j] == needs[i])
            j++;
        switch (needs[i]) {
        case FlashByteNeed::Send:
            if (!open)
                start = i;
            open = true;
            break;
        case FlashByteNeed::Skip:
            if (open)
                out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(i - start)});
            open = false;
            break;
        case FlashByteNeed::Optional:
            if (open) {
                // Inner when Send bytes follow at once; else the stretch
                // ends the segment.
                const bool inner = j < n && needs[j] == FlashByteNeed::Send;
                if (!inner || static_cast<double>(j - i) * cost.byteSeconds > cost.splitSeconds) {
                    out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(i - start)});
                    open = false;
                }
            }
            break;
        }
        i = j;
    }
    if (open)
        out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(n - start)});
    return out;
}

std::vector<FlashSegment> flash_blankSegments(const uint8_t erase[FLASH_BLOCK_COUNT][8],
                                              const FlashLinkCost &cost, uint32_t address,
                                              const uint8_t *bytes, size_t count)
{
    std::vector<FlashByteNeed> needs(count, FlashByteNeed::Send);
    // Whether a page is erased is asked once per page.
    uint64_t page = UINT64_MAX;
    bool erased = false;
    for (size_t i = 0; i < count; i++) {
        const uint64_t at = uint64_t{address} + i;
        if (at / FLASH_PAGE_SIZE != page) {
            page = at / FLASH_PAGE_SIZE;
            erased = at <= UINT32_MAX && flash_erasedAt(erase, static_cast<uint32_t>(at));
        }
        if (erased && bytes[i] == 0xFF)
            needs[i] = FlashByteNeed::Optional;
    }
    return flash_planSegments(needs, cost);
}

namespace {

// One download and its copy: `count` bytes staged at stagingStart +
// stagingOffset, copied to `address`. The next sequence number, or -1.
int downloadAndCopy(RunContext *ctx, KHI_Handle *link, uint32_t address, const uint8_t *bytes,
                    uint32_t count, uint32_t stagingOffset, uint32_t chunkSize, int seq,
                    uint8_t more, uint64_t *sent)
{
    const uint32_t stagingStart = memBlocks[MEMBLOCK_SHARED_RAM].start + stagingOffset;
    const uint32_t checksum = flash_imageChecksum(bytes, count);
    const KHI_NoticeHook notice{noticeToSink, ctx};
    uint32_t done = 0;
    while (done < count) {
        const uint32_t chunk = std::min(count - done, chunkSize);
        if (run_stopRequested(ctx) < 0)
            return -1;
        errno = 0;
        int r = KHI_DL_DLNotify(link, static_cast<uint8_t>(seq & 0xFF), count,
                                static_cast<uint16_t>(chunk), stagingStart + done, bytes + done,
                                &notice);
        seq++;
        if (r < 0) {
            run_preface(ctx, "\nError Uploading Image (error: %d)\n", r);
            return -1;
        }
        run_printf(ctx, 1, ".");
        done += chunk;
        *sent += chunk;
        if (ctx->sink != nullptr)
            ctx->sink->bytes(*sent);
    }
    errno = 0;
    int r = KHI_DL_Copy(link, more, static_cast<uint8_t>(seq & 0xFF), address, count, stagingStart,
                        checksum, COPY_LAST_WORD);
    if (r < 0) {
        run_preface(ctx, "\nError Programming Flash (error: %d)\n", r);
        return -1;
    }
    return seq + 1;
}

// The sub-command says whether more images follow: any count above 255
// would lose that in the low 8 bits, so it is held at 255.
uint8_t moreValue(int toCome)
{
    return static_cast<uint8_t>(toCome > 255 ? 255 : (toCome < 0 ? 0 : toCome));
}

int pauseAfter(RunContext *ctx, int toCome)
{
    if (toCome == 0)
        return 0;
    if (ctx->sink != nullptr)
        ctx->sink->pause();
    return pauseMs(ctx, ctx->timeouts.imagePauseMs);
}

} // namespace

int flash_programBytes(RunContext *ctx, KHI_Handle *link, const MemBlock *destination,
                       const uint8_t *bytes, uint32_t count, uint32_t chunkSize, int seq,
                       int toCome)
{
    FlashStaging staging;
    staging.segments.push_back({0, count});
    uint64_t sent = 0;
    return flash_programStaged(ctx, link, destination, bytes, count, staging, chunkSize, seq,
                               toCome, &sent);
}

int flash_programStaged(RunContext *ctx, KHI_Handle *link, const MemBlock *destination,
                        const uint8_t *bytes, uint32_t count, const FlashStaging &staging,
                        uint32_t chunkSize, int seq, int toCome, uint64_t *sent)
{
    RunStopScope stopScope(&ctx->stop);
    *sent = 0;
    run_printf(ctx, 2, "fileLength: %d\n", static_cast<int>(count));
    run_printf(ctx, 2, "checksum: %08X\n", flash_imageChecksum(bytes, count));
    if (chunkSize == 0 || chunkSize > KHI_DL_MAX_CHUNK) {
        // Zero would never advance; more would not fit a download frame.
        errno = EINVAL;
        return -1;
    }
    const std::vector<FlashSegment> &segments = staging.segments;
    for (size_t i = 0; i < segments.size(); i++) {
        const FlashSegment &s = segments[i];
        const bool last = i + 1 == segments.size();
        // Segments are staged where they lie in the image, apart from one
        // another: the pause guards the staging area while the module
        // copies from it, and no segment's download touches what an
        // earlier copy reads. So they need no pause between them.
        const int more = last ? toCome : toCome + static_cast<int>(segments.size() - 1 - i);
        seq = downloadAndCopy(ctx, link, destination->start + s.offset, bytes + s.offset, s.size,
                              staging.offset + s.offset, chunkSize, seq, moreValue(more), sent);
        if (seq < 0)
            return -1;
    }
    run_printf(ctx, 1, "Done!\n");
    // Nothing staged, nothing to wait for.
    if (staging.pause && !segments.empty() && pauseAfter(ctx, toCome) < 0)
        return -1;
    return seq;
}
