#include "imageWrite.h"

#include <algorithm>
#include <cstdint>

namespace {

// Writing: one record's hex digits.
constexpr char DIGITS[] = "0123456789ABCDEF";

void putHexByte(std::string &out, uint8_t b)
{
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0x0F];
}

// Intel HEX record: ':' length, offset, type, data, checksum (the two's
// complement of the sum of the bytes before it).
void putIntelHexRecord(std::string &out, uint8_t type, uint16_t offset, const uint8_t *data,
                       size_t n)
{
    const uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset), type};
    out += ':';
    for (uint8_t b : head)
        putHexByte(out, b);
    for (size_t i = 0; i < n; i++)
        putHexByte(out, data[i]);
    putHexByte(out, static_cast<uint8_t>(0x100 - ((imageRuns_byteSum(head, 4) + imageRuns_byteSum(data, n)) & 0xFF)));
    out += '\n';
}

// S-record: 'S' type, byte count, the address in addressBytes bytes (most
// significant first), data, checksum (the ones' complement of the sum of
// the count, address and data bytes).
void putSRecord(std::string &out, char type, size_t addressBytes, uint32_t address,
                const uint8_t *data, size_t n)
{
    uint8_t head[5];
    head[0] = static_cast<uint8_t>(addressBytes + n + 1);
    for (size_t i = 0; i < addressBytes; i++)
        head[1 + i] = static_cast<uint8_t>(address >> (8 * (addressBytes - 1 - i)));
    out += 'S';
    out += type;
    for (size_t i = 0; i <= addressBytes; i++)
        putHexByte(out, head[i]);
    for (size_t i = 0; i < n; i++)
        putHexByte(out, data[i]);
    putHexByte(out, static_cast<uint8_t>(~(imageRuns_byteSum(head, addressBytes + 1) + imageRuns_byteSum(data, n)) & 0xFF));
    out += '\n';
}

// 16 data bytes a record in both text formats: every reader takes that
// length, where some older tools stop at 16 for Intel HEX.
constexpr size_t RECORD_BYTES = 16;

// A run's length inside the 32-bit address space.
size_t boundedLength(const ImageRun &run)
{
    return static_cast<size_t>(
        std::min<uint64_t>(run.bytes.size(), IMAGE_ADDRESS_SPACE_END - run.address));
}

} // namespace

std::string imageWrite_intelHex(const std::vector<ImageRun> &runs)
{
    std::string out;
    size_t total = 0;
    for (const ImageRun &run : runs)
        total += run.bytes.size();
    // 45 characters for 16 data bytes, plus an address record per 64 KiB.
    out.reserve(total / RECORD_BYTES * 45 + total / 0x10000 * 16 + runs.size() * 60 + 16);
    bool haveUpper = false;
    uint32_t upper = 0;
    for (const ImageRun &run : runs) {
        const size_t n = boundedLength(run);
        for (size_t i = 0; i < n;) {
            const uint32_t address = run.address + static_cast<uint32_t>(i);
            if (!haveUpper || address >> 16 != upper) {
                upper = address >> 16;
                haveUpper = true;
                const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8),
                                          static_cast<uint8_t>(upper)};
                putIntelHexRecord(out, 0x04, 0, value, 2);
            }
            // A record never crosses a 64 KiB boundary: readers disagree on
            // where such a record's tail goes.
            const size_t k = std::min({RECORD_BYTES, n - i, 0x10000 - static_cast<size_t>(address & 0xFFFF)});
            putIntelHexRecord(out, 0x00, static_cast<uint16_t>(address), run.bytes.data() + i, k);
            i += k;
        }
    }
    putIntelHexRecord(out, 0x01, 0, nullptr, 0);
    return out;
}

// S3 records only: the flash blocks start at 0x03000000 and above, out of
// reach of S1 (16-bit) and S2 (24-bit) addresses, and one record type for
// every line keeps the file uniform; S7 is the end record that goes with S3.
std::string imageWrite_sRecord(const std::vector<ImageRun> &runs)
{
    static constexpr char HEADER[] = "kv_flashread";
    std::string out;
    size_t total = 0;
    for (const ImageRun &run : runs)
        total += run.bytes.size();
    out.reserve(total / RECORD_BYTES * 47 + runs.size() * 60 + 64);
    putSRecord(out, '0', 2, 0, reinterpret_cast<const uint8_t *>(HEADER), sizeof HEADER - 1);
    for (const ImageRun &run : runs) {
        const size_t n = boundedLength(run);
        for (size_t i = 0; i < n; i += RECORD_BYTES)
            putSRecord(out, '3', 4, run.address + static_cast<uint32_t>(i), run.bytes.data() + i,
                       std::min(RECORD_BYTES, n - i));
    }
    putSRecord(out, '7', 4, 0, nullptr, 0);
    return out;
}
