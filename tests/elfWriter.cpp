/*
 * Builds the whole ELF file in one buffer: file header, one program header per run, then the runs'
 * bytes back to back in the same order. The size is added up first with the same bounded lengths
 * that the second pass copies, so the buffer fits exactly.
 */
#include "elfWriter.h"

#include <algorithm>
#include <cstddef>

#include "helpers.h"

namespace {

constexpr uint32_t PT_LOAD = 1;
// ELF reserves this count as a sign that the real number is in a section header. There are no
// sections here, so the count stops one below it.
constexpr uint16_t PN_XNUM = 0xFFFF;

void put_le64(uint8_t *dst, uint64_t value)
{
    put_le32(dst, static_cast<uint32_t>(value));
    put_le32(dst + 4, static_cast<uint32_t>(value >> 32));
}

// A run's length inside the 32-bit address space.
size_t boundedLength(const ImageRun &run)
{
    // A run of 32 bytes at 0xFFFFFFF0 keeps its first 16.
    return static_cast<size_t>(
        std::min<uint64_t>(run.bytes.size(), IMAGE_ADDRESS_SPACE_END - run.address));
}

} // namespace

std::vector<uint8_t> elfWriter_write(const std::vector<ImageRun> &runs, unsigned bits)
{
    const bool is64 = bits == 64;
    const size_t headerSize = is64 ? 64 : 52;
    const size_t entry = is64 ? 56 : 32;
    const size_t count = std::min<size_t>(runs.size(), PN_XNUM - 1);
    size_t total = headerSize + count * entry;
    for (size_t i = 0; i < count; i++)
        total += boundedLength(runs[i]);
    // Fields not set below stay zero, among them the entry point and the section count.
    std::vector<uint8_t> out(total, 0);
    uint8_t *h = out.data();
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = is64 ? 2 : 1; // class
    h[5] = 1;            // little-endian
    h[6] = 1;            // ELF version
    put_le16(h + 16, 2); // ET_EXEC
    put_le16(h + 18, 0); // no machine: the file carries bytes, not code to link
    put_le32(h + 20, 1);
    if (is64) {
        put_le64(h + 32, headerSize); // e_phoff
        put_le16(h + 52, static_cast<uint16_t>(headerSize));
        put_le16(h + 54, static_cast<uint16_t>(entry));
        put_le16(h + 56, static_cast<uint16_t>(count));
        put_le16(h + 58, 64); // e_shentsize
    } else {
        put_le32(h + 28, static_cast<uint32_t>(headerSize));
        put_le16(h + 40, static_cast<uint16_t>(headerSize));
        put_le16(h + 42, static_cast<uint16_t>(entry));
        put_le16(h + 44, static_cast<uint16_t>(count));
        put_le16(h + 46, 40);
    }
    // Two runs in a 32-bit file: the data starts at 52 + 2 * 32 = 116.
    size_t offset = headerSize + count * entry;
    for (size_t i = 0; i < count; i++) {
        const ImageRun &run = runs[i];
        const size_t n = boundedLength(run);
        uint8_t *ph = out.data() + headerSize + i * entry;
        put_le32(ph, PT_LOAD);
        if (is64) {
            // The flags sit second in a 64-bit program header but next to last in a 32-bit one.
            put_le32(ph + 4, 5); // PF_R | PF_X
            put_le64(ph + 8, offset);
            put_le64(ph + 16, run.address);
            put_le64(ph + 24, run.address);
            put_le64(ph + 32, n);
            put_le64(ph + 40, n);
            // Alignment 1 lets file offset and address be unrelated.
            put_le64(ph + 48, 1);
        } else {
            put_le32(ph + 4, static_cast<uint32_t>(offset));
            put_le32(ph + 8, run.address);
            put_le32(ph + 12, run.address);
            put_le32(ph + 16, static_cast<uint32_t>(n));
            put_le32(ph + 20, static_cast<uint32_t>(n));
            put_le32(ph + 24, 5);
            put_le32(ph + 28, 1);
        }
        std::copy_n(run.bytes.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += n;
    }
    return out;
}
