// Fuzz target: the image file readers (Intel HEX, S-record, ELF) and
// writers.
//
// Input: byte 0 chooses the property.
//   even: the rest is a file. imageRead_memory must return, and on
//         success give runs that are sorted, non-empty, apart from one
//         another and inside the 32-bit space; those runs written as Intel
//         HEX and S-record must read back the same, and imagePlace_check
//         must agree with the flash blocks.
//   odd:  the rest makes runs (a byte for their count, a start address,
//         then per run a 16-bit length, a gap kind and its gap, and the
//         bytes). They are written in all four forms (Intel HEX, S-record,
//         ELF32, ELF64), text forms with lower-case digits (bit 1 of byte 0)
//         and CR LF line ends (bit 2), the runs in reverse order (bit 3);
//         each must read back as the same addresses and bytes, runs that
//         touch joined.
// In both, no read may hold more memory at its peak than a small multiple
// of the bytes it places plus its input: the heap is counted here, and
// a reader that allocated the addresses between two records, or a segment's
// declared size before checking it against the file, would exceed that.
// (The sanitizers' own -malloc_limit_mb only catches allocations of
// gigabytes; this bound catches a gap of a megabyte in a small input.)
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "elfWriter.h"
#include "imagePlace.h"
#include "imageRead.h"
#include "imageWrite.h"
#include "module_map.h"

// ---- counting the heap ----

// Every allocation and release of the process, seen through the sanitizer's
// hooks (which also see what std::vector and std::map allocate). Only the
// difference around one read is looked at, so what libFuzzer allocates
// between reads does not matter.
namespace {
int64_t heapLive = 0;
int64_t heapPeak = 0;

void onMalloc(const volatile void *, size_t n)
{
    heapLive += static_cast<int64_t>(n);
    heapPeak = std::max(heapPeak, heapLive);
}

// Called before the block is released, while its size is still known.
void onFree(const volatile void *p)
{
    heapLive -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_CHECK(__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) > 0);
    return 0;
}

namespace {

constexpr uint64_t SPACE_END = 0x100000000ull;

struct Read {
    int result;
    int error; // errno right after a failed read
    std::vector<ImageRun> runs;
    ImageFileFormat format;
    size_t peak; // heap bytes held at the peak of the read, above what was held before
};

Read readCounted(const uint8_t *data, size_t n)
{
    Read r{};
    ImageFault fault;
    const int64_t before = heapLive;
    heapPeak = before;
    r.result = imageRead_memory(data, n, &r.runs, &r.format, &fault);
    r.error = r.result == 0 ? 0 : errno;
    r.peak = static_cast<size_t>(heapPeak - before);
    if (r.result == 0)
        FUZZ_CHECK(fault.where.empty() && fault.reason.empty());
    else
        FUZZ_CHECK(!fault.reason.empty() && r.runs.empty());
    return r;
}

size_t bytesOf(const std::vector<ImageRun> &runs)
{
    size_t total = 0;
    for (const ImageRun &run : runs)
        total += run.bytes.size();
    return total;
}

// The bound on a read's memory. Placed bytes are held once, in vectors that
// may have grown to twice their size, and once more while touching pieces
// are joined; every record or segment costs a map node and a run entry, and
// a record takes at least 11 characters of input, a program header 32 bytes.
size_t allowed(size_t placed, size_t n) { return 4 * placed + 32 * n + 65536; }

// A failed ELF read may have placed bytes before it stopped: at most n bytes
// from each of at most n / 32 program headers.
size_t allowedFailedElf(size_t n) { return allowed((n / 32 + 1) * n, n); }

bool sameRuns(const std::vector<ImageRun> &a, const std::vector<ImageRun> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].address != b[i].address || a[i].bytes != b[i].bytes)
            return false;
    return true;
}

void checkShape(const std::vector<ImageRun> &runs)
{
    for (size_t i = 0; i < runs.size(); i++) {
        const uint64_t end = static_cast<uint64_t>(runs[i].address) + runs[i].bytes.size();
        FUZZ_CHECK(!runs[i].bytes.empty());
        FUZZ_CHECK(end <= SPACE_END);
        if (i + 1 < runs.size())
            FUZZ_CHECK(end < runs[i + 1].address); // sorted, apart, not touching
    }
}

// Reads a file that must give `want`.
void expectReadBack(const uint8_t *data, size_t n, ImageFileFormat format,
                    const std::vector<ImageRun> &want)
{
    Read r = readCounted(data, n);
    if (want.empty()) {
        FUZZ_CHECK(r.result == -1 && r.error == ENODATA);
        return;
    }
    FUZZ_CHECK(r.result == 0);
    FUZZ_CHECK(r.format == format);
    FUZZ_CHECK(sameRuns(r.runs, want));
    FUZZ_CHECK(r.peak <= allowed(bytesOf(want), n));
}

void expectTextReadBack(const std::string &text, ImageFileFormat format,
                        const std::vector<ImageRun> &want)
{
    expectReadBack(reinterpret_cast<const uint8_t *>(text.data()), text.size(), format, want);
}

// Any input as a file.
void fileProperty(const uint8_t *data, size_t n)
{
    Read r = readCounted(data, n);
    if (r.result != 0) {
        FUZZ_CHECK(r.error == EINVAL || r.error == ENOEXEC || r.error == ENODATA);
        FUZZ_CHECK(r.peak <= (r.format == ImageFileFormat::Elf ? allowedFailedElf(n) : allowed(n, n)));
        return;
    }
    FUZZ_CHECK(r.format != ImageFileFormat::Binary);
    checkShape(r.runs);
    const size_t placed = bytesOf(r.runs);
    if (r.format != ImageFileFormat::Elf)
        FUZZ_CHECK(placed <= n / 2); // two digits a byte
    FUZZ_CHECK(r.peak <= allowed(placed, n));

    // Placement: every run within one flash block. The blocks are far
    // apart, so a run that starts and ends in blocks is inside one.
    bool inside = true;
    for (const ImageRun &run : r.runs) {
        const uint64_t last = run.address + (run.bytes.size() - 1); // below 2^32: checkShape
        const FlashBlock *block = flashBlockAt(run.address);
        inside = inside && block != nullptr && block == flashBlockAt(static_cast<uint32_t>(last));
    }
    ImageFault fault;
    FUZZ_CHECK((imagePlace_check(r.runs, &fault) == 0) == inside);

    if (placed <= 65536) {
        expectTextReadBack(imageWrite_intelHex(r.runs), ImageFileFormat::IntelHex, r.runs);
        expectTextReadBack(imageWrite_sRecord(r.runs), ImageFileFormat::SRecord, r.runs);
    }
}

// Runs made from the input, in address order and apart or touching.
std::vector<ImageRun> runsFrom(FuzzCursor &in)
{
    std::vector<ImageRun> runs;
    const unsigned count = in.u8() % 8;
    uint64_t at = in.u32();
    for (unsigned i = 0; i < count && at < SPACE_END; i++) {
        size_t length = in.u16() % 700;
        length = static_cast<size_t>(std::min<uint64_t>(length, SPACE_END - at));
        if (length > 0) {
            ImageRun run{static_cast<uint32_t>(at), std::vector<uint8_t>(length)};
            const size_t got = in.take(run.bytes.data(), length);
            for (size_t k = got; k < length; k++)
                run.bytes[k] = static_cast<uint8_t>(k * 13 + i);
            runs.push_back(std::move(run));
        }
        // Touching, a few bytes, a 64 KiB segment or more, anywhere.
        const uint8_t kind = in.u8() % 4;
        const uint64_t gap = kind == 0 ? 0 : kind == 1 ? in.u8() : kind == 2 ? in.u16() : in.u32();
        at += length + gap;
    }
    return runs;
}

std::vector<ImageRun> joined(const std::vector<ImageRun> &runs)
{
    std::vector<ImageRun> out;
    for (const ImageRun &run : runs) {
        if (!out.empty() && static_cast<uint64_t>(out.back().address) + out.back().bytes.size() == run.address)
            out.back().bytes.insert(out.back().bytes.end(), run.bytes.begin(), run.bytes.end());
        else
            out.push_back(run);
    }
    return out;
}

std::string dressed(std::string text, uint8_t mode)
{
    if (mode & 2)
        for (char &c : text)
            if (c >= 'A' && c <= 'F')
                c = static_cast<char>(c - 'A' + 'a');
    if (mode & 4) {
        std::string crlf;
        for (char c : text) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        text.swap(crlf);
    }
    return text;
}

void roundTripProperty(FuzzCursor &in, uint8_t mode)
{
    const std::vector<ImageRun> runs = runsFrom(in);
    const std::vector<ImageRun> want = joined(runs);
    std::vector<ImageRun> given = runs;
    if (mode & 8)
        std::reverse(given.begin(), given.end());
    expectTextReadBack(dressed(imageWrite_intelHex(given), mode), ImageFileFormat::IntelHex, want);
    expectTextReadBack(dressed(imageWrite_sRecord(given), mode), ImageFileFormat::SRecord, want);
    for (unsigned bits : {32u, 64u}) {
        const std::vector<uint8_t> elf = elfWriter_write(given, bits);
        expectReadBack(elf.data(), elf.size(), ImageFileFormat::Elf, want);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzCursor in(data, size);
    const uint8_t mode = in.u8();
    if (mode & 1)
        roundTripProperty(in, mode);
    else
        fileProperty(in.here(), in.left());
    return 0;
}
