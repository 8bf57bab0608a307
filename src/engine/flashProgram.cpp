#include "flashProgram.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "deadline.h"

// The last word of every copy request; its meaning is the module's.
constexpr uint32_t COPY_LAST_WORD = 0x08000000;

const char *IMAGE_TYPE_ToString(int type)
{
    switch (type) {
    case IMAGE_TYPE_BIN:
        return "bin";
    case IMAGE_TYPE_TXT:
        return "txt";
    case IMAGE_TYPE_SREC:
        return "srec";
    case IMAGE_TYPE_HEX:
        return "hex";
    default:
        return "";
    }
}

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
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 100 ? left : 100));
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

int flash_programBytes(RunContext *ctx, KHI_Handle *link, const MemBlock *destination,
                       const uint8_t *bytes, uint32_t count, uint32_t chunkSize, int seq,
                       int toCome)
{
    RunStopScope stopScope(&ctx->stop);
    const uint32_t checksum = flash_imageChecksum(bytes, count);
    run_printf(ctx, 2, "fileLength: %d\n", static_cast<int>(count));
    run_printf(ctx, 2, "checksum: %08X\n", checksum);

    if (chunkSize == 0 || chunkSize > KHI_DL_MAX_CHUNK) {
        // Zero would never advance; more would not fit a download frame.
        errno = EINVAL;
        return -1;
    }

    const uint32_t stagingStart = memBlocks[MEMBLOCK_SHARED_RAM].start;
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
        if (ctx->sink != nullptr)
            ctx->sink->bytes(done);
    }

    // The sub-command says whether more images follow: any count above 255
    // would lose that in the low 8 bits, so it is held at 255.
    const uint8_t more = static_cast<uint8_t>(toCome > 255 ? 255 : (toCome < 0 ? 0 : toCome));
    errno = 0;
    int r = KHI_DL_Copy(link, more, static_cast<uint8_t>(seq & 0xFF), destination->start, count,
                        stagingStart, checksum, COPY_LAST_WORD);
    if (r < 0) {
        run_preface(ctx, "\nError Programming Flash (error: %d)\n", r);
        return -1;
    }
    run_printf(ctx, 1, "Done!\n");
    if (toCome != 0) {
        if (ctx->sink != nullptr)
            ctx->sink->pause();
        if (pauseMs(ctx, ctx->timeouts.imagePauseMs) < 0)
            return -1;
    }
    return seq + 1;
}
