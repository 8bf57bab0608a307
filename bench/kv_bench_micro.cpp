// kv_bench_micro: micro-benchmarks of the tool's per-byte and per-frame
// work, with no line or socket in the way.
//   - the KHI_Frame builders, as a download request and a memory write
//     request use them;
//   - the UART framing of a download request (sync, header, header
//     checksum, payload) as KHIU_Send lays it out, and KHIU_headerChecksum;
//   - the server framing of a download request (ZSMsg_init, ZSMsg_add);
//   - KHI_DL_DL over an in-memory link that acknowledges at once;
//   - flash_program of a whole 133,120-byte image over that link: both
//     passes over the file, the image checksum and every chunk's frame;
//   - reading and checking an Intel HEX, S-record or ELF file that fills
//     WF, AF0 and AF1, and writing the text forms of those bytes, each next
//     to the time the bytes take on the serial line.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "KHI.h"
#include "KHI_Frame.h"
#include "KHI_UART.h"
#include "ZSMsg.h"
#include "app.h"
#include "elfWriter.h"
#include "imagePlace.h"
#include "imageRead.h"
#include "imageWrite.h"
#include "module_map.h"

namespace {

constexpr uint32_t kImage = 133120;

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

// A link whose far end acknowledges every download and copy at once.
struct AckLink {
    KHI_Handle khi;
    uint8_t service = 0;
    uint8_t seq = 0;
};

int ackOpen(KHI_Handle *) { return 0; }
int ackClose(KHI_Handle *) { return 0; }
int ackSend(KHI_Handle *h, const KHI_Frame *f)
{
    auto *link = reinterpret_cast<AckLink *>(h);
    link->service = f->service;
    link->seq = f->payload[1];
    benchmark::DoNotOptimize(f->payload[KHI_Frame_length(f) - 1]);
    return 10 + KHI_Frame_length(f);
}
int ackRecv(KHI_Handle *h, KHI_Frame *f)
{
    auto *link = reinterpret_cast<AckLink *>(h);
    KHI_Frame_init(f, link->service, 0);
    KHI_Frame_add_Byte(f, link->service == KHI_SVC_DL ? KHI_DL_ACK : 0x12);
    KHI_Frame_add_Byte(f, link->service == KHI_SVC_DL ? link->seq : 0);
    return KHI_Frame_length(f);
}

AckLink makeAckLink()
{
    AckLink link;
    KHI_Init(&link.khi, ackOpen, ackClose, ackSend, ackRecv);
    return link;
}

void BM_FrameBuild_Download(benchmark::State &state)
{
    const auto chunk = pattern(1496);
    KHI_Frame f;
    uint8_t seq = 0;
    for (auto _ : state) {
        KHI_Frame_init(&f, KHI_SVC_DL, 0);
        KHI_Frame_add_Byte(&f, 0x01);
        KHI_Frame_add_Byte(&f, seq++);
        KHI_Frame_add_LE_U32(&f, kImage);
        KHI_Frame_add_LE_U16(&f, 1496);
        KHI_Frame_add_LE_U32(&f, 0x04000000);
        KHI_Frame_add(&f, chunk.data(), chunk.size());
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1496);
}
BENCHMARK(BM_FrameBuild_Download);

void BM_FrameBuild_RomdbgWrite(benchmark::State &state)
{
    KHI_Frame f;
    for (auto _ : state) {
        KHI_Frame_init(&f, KHI_SVC_ROMDBG, 0);
        KHI_Frame_add_Byte(&f, 0x02);
        KHI_Frame_add_LE_U32(&f, 0x07000418);
        KHI_Frame_add_Byte(&f, 32);
        KHI_Frame_add_LE_U32(&f, 0x80000000u);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_FrameBuild_RomdbgWrite);

void BM_KHIU_headerChecksum(benchmark::State &state)
{
    uint8_t header[6] = {0x02, 0x00, 0x00, 0x00, 0xE4, 0x05};
    for (auto _ : state) {
        benchmark::DoNotOptimize(header);
        benchmark::DoNotOptimize(KHIU_headerChecksum(header));
    }
}
BENCHMARK(BM_KHIU_headerChecksum);

// The UART image of a download request with the wake-up preamble, laid out
// as KHIU_Send lays it out before its one write.
void BM_UartEncode_Download(benchmark::State &state)
{
    const bool preamble = state.range(0) != 0;
    const auto chunk = pattern(1496);
    KHI_Frame f;
    KHI_Frame_init(&f, KHI_SVC_DL, 0);
    KHI_Frame_add_Byte(&f, 0x01);
    KHI_Frame_add_Byte(&f, 0);
    KHI_Frame_add_LE_U32(&f, kImage);
    KHI_Frame_add_LE_U16(&f, 1496);
    KHI_Frame_add_LE_U32(&f, 0x04000000);
    KHI_Frame_add(&f, chunk.data(), chunk.size());
    const uint32_t p = preamble ? KHIU_preambleLength(115200) : 0;
    std::array<uint8_t, KHIU_WAKE_MAX + 8 + KHI_MAX_PAYLOAD> tx;
    const uint16_t length = KHI_Frame_length(&f);
    for (auto _ : state) {
        uint8_t *uart = tx.data() + KHIU_WAKE_MAX;
        uart[0] = KHIU_SYNC;
        std::memcpy(uart + 1, KHI_Frame_bytes(&f), KHI_HEADER_SIZE);
        uart[7] = KHIU_headerChecksum(KHI_Frame_bytes(&f));
        std::memcpy(uart + 8, f.payload, length);
        std::memset(uart - p, KHIU_WAKE_BYTE, p);
        benchmark::DoNotOptimize(tx);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (p + 8 + length));
}
BENCHMARK(BM_UartEncode_Download)->Arg(0)->Arg(1);

// The server message of a download request, as ZSIF_KHI_Send builds it.
void BM_ZSMsg_Download(benchmark::State &state)
{
    const auto bytes = pattern(KHI_HEADER_SIZE + 12 + 1496);
    ZSMsg msg;
    for (auto _ : state) {
        ZSMsg_init(&msg, ZSMSG_KHI_FRAME);
        ZSMsg_add(&msg, bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(BM_ZSMsg_Download);

void BM_KHI_DL_DL_InMemory(benchmark::State &state)
{
    AckLink link = makeAckLink();
    const auto chunk = pattern(1496);
    uint32_t k = 0;
    for (auto _ : state) {
        int r = KHI_DL_DL(&link.khi, static_cast<uint8_t>(k), kImage, 1496,
                          0x04000000 + (k % 88) * 1496, chunk.data());
        if (r != 1)
            state.SkipWithError("download not acknowledged");
        k++;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1496);
}
BENCHMARK(BM_KHI_DL_DL_InMemory);

// The whole image path of one image: the checksum pass over the file, the
// chunk pass, every download request and the copy, with a link that costs
// nothing. What is left is the tool's own work per image byte.
void BM_FlashProgram_InMemory(benchmark::State &state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    char path[] = "/tmp/kv_bench_micro_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    const auto image = pattern(size);
    if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
        close(fd);
        unlink(path);
        state.SkipWithError("cannot write the image");
        return;
    }
    close(fd);
    AckLink link = makeAckLink();
    const MemBlock af1 = memBlocks[3];
    for (auto _ : state) {
        int r = flash_program(&link.khi, &af1, path, 1496, 0, 0);
        if (r < 0)
            state.SkipWithError("flash_program failed");
    }
    unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FlashProgram_InMemory)->Arg(1024)->Arg(65536)->Arg(kImage);

// ---- image files ----

// WF, AF0 and AF1 filled, one run each (3 x 0x20800 bytes).
std::vector<ImageRun> allBlocks()
{
    std::vector<ImageRun> runs;
    for (const FlashBlock &b : flashBlocks) {
        const MemBlock &m = memBlocks[b.memBlock];
        runs.push_back({m.start, pattern(m.size)});
    }
    return runs;
}

// The time the runs' bytes take on the serial line at 115200 baud 8N1 (ten
// bit times a byte), as the counter line_s next to the measured time; the
// target is a time under 1 % of it. (An inverted rate counter would give the
// ratio itself, but Google Benchmark prints it as a time.)
void countLineTime(benchmark::State &state, const std::vector<ImageRun> &runs)
{
    size_t bytes = 0;
    for (const ImageRun &r : runs)
        bytes += r.bytes.size();
    state.counters["line_s"] = static_cast<double>(bytes) * 10.0 / 115200.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// imageRead_file and imagePlace_check of a file in /tmp (the page cache:
// the disk is not what is measured), as kv_flashprogram --image would do
// before its first frame.
void BM_ImageRead(benchmark::State &state)
{
    const auto format = static_cast<ImageFileFormat>(state.range(0));
    const std::vector<ImageRun> runs = allBlocks();
    std::vector<uint8_t> file;
    if (format == ImageFileFormat::Elf) {
        file = elfWriter_write(runs, 32);
    } else {
        const std::string text = format == ImageFileFormat::IntelHex ? imageWrite_intelHex(runs)
                                                                       : imageWrite_sRecord(runs);
        file.assign(text.begin(), text.end());
    }
    state.SetLabel(std::string(imageRuns_formatName(format)) + ", " + std::to_string(file.size()) +
                   " file bytes");
    char path[] = "/tmp/kv_bench_image_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    std::vector<ImageRun> got;
    ImageFileFormat detected;
    ImageFault fault;
    // Once before the timing: the file must read back as the blocks.
    bool same = written && imageRead_file(path, &got, &detected, &fault) == 0 &&
                got.size() == runs.size();
    for (size_t i = 0; same && i < runs.size(); i++)
        same = got[i].address == runs[i].address && got[i].bytes == runs[i].bytes;
    if (!same) {
        unlink(path);
        state.SkipWithError("the file does not read back as the three blocks");
        return;
    }
    for (auto _ : state) {
        if (imageRead_file(path, &got, &detected, &fault) != 0 ||
            imagePlace_check(got, &fault) != 0)
            state.SkipWithError("reading or placing failed");
        benchmark::DoNotOptimize(got.data());
    }
    unlink(path);
    countLineTime(state, runs);
}
BENCHMARK(BM_ImageRead)
    ->Arg(static_cast<int>(ImageFileFormat::IntelHex))
    ->Arg(static_cast<int>(ImageFileFormat::SRecord))
    ->Arg(static_cast<int>(ImageFileFormat::Elf))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The text that kv_flashread --format ihex|srec would write for the three
// blocks read back.
void BM_ImageWrite(benchmark::State &state)
{
    const auto format = static_cast<ImageFileFormat>(state.range(0));
    const std::vector<ImageRun> runs = allBlocks();
    state.SetLabel(imageRuns_formatName(format));
    for (auto _ : state) {
        std::string text = format == ImageFileFormat::IntelHex ? imageWrite_intelHex(runs)
                                                               : imageWrite_sRecord(runs);
        benchmark::DoNotOptimize(text.data());
    }
    countLineTime(state, runs);
}
BENCHMARK(BM_ImageWrite)
    ->Arg(static_cast<int>(ImageFileFormat::IntelHex))
    ->Arg(static_cast<int>(ImageFileFormat::SRecord))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
