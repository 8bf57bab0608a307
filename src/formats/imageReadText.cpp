// The readers of the two text formats, Intel HEX and S-record: a file is
// lines, each line one record of hex digit pairs with its own checksum.
#include <array>
#include <cstdio>
#include <cerrno>
#include <string>
#include <string_view>

#include "imageReadSource.h"

namespace {

std::string hex8(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// Decodes the hex digit pairs of a record into out. The byte count, -1 for
// an odd number of digits, -2 for a character that is no hex digit.
int decodePairs(std::string_view digits, uint8_t *out)
{
    if (digits.size() % 2 != 0)
        return -1;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const uint8_t hi = imageRead_hexDigit(digits[i]);
        const uint8_t lo = imageRead_hexDigit(digits[i + 1]);
        if ((hi | lo) > 0x0F)
            return -2;
        out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return static_cast<int>(digits.size() / 2);
}

// What both text formats share: the lines, the record bytes, where we are.
struct TextReader {
    ImageRunSet *set;
    ImageFault *fault;
    std::string where;
    std::array<uint8_t, IMAGE_READ_MAX_LINE / 2> rec{};
    bool ended = false;

    // Decodes the digits after the record's lead characters; the byte count
    // or a failure (negative error number).
    int decode(std::string_view digits)
    {
        int n = decodePairs(digits, rec.data());
        if (n == -1)
            return -imageRead_fail(fault, EINVAL, where, "malformed record: odd number of hex digits");
        if (n == -2)
            return -imageRead_fail(fault, EINVAL, where, "malformed record: a character that is no hex digit");
        return n;
    }
    int malformed(const std::string &what)
    {
        return imageRead_fail(fault, EINVAL, where, "malformed record: " + what);
    }
};

// Intel HEX. The address of a data byte is the record's 16-bit offset plus
// the byte's index, combined with the last address record: after an
// extended segment address record (02) it is base + ((offset + index) mod
// 64 KiB), so a record that runs past the end of its 64 KiB segment wraps
// to the segment's start; after an extended linear address record (04) it is
// (base + offset + index) mod 4 GiB, so a record continues into the next
// 64 KiB. A file without either record is the plain 16-bit format: segment
// addressing with base 0.
struct IntelHexReader : TextReader {
    uint32_t base = 0;
    bool segmented = true;

    int record(std::string_view line)
    {
        if (line[0] != ':')
            return malformed("a record starts with ':'");
        int n = decode(line.substr(1));
        if (n < 0)
            return -n;
        const size_t count = static_cast<size_t>(n);
        if (count < 5)
            return malformed("shorter than a record's length, address, type and checksum");
        const size_t length = rec[0];
        if (count != 5 + length)
            return malformed("record length " + std::to_string(length) +
                             " but the line holds " + std::to_string(count - 5) + " data bytes");
        if (imageRuns_byteSum(rec.data(), count) != 0)
            return imageRead_fail(fault, EINVAL, where, "bad checksum");
        const uint32_t offset = (static_cast<uint32_t>(rec[1]) << 8) | rec[2];
        const uint8_t type = rec[3];
        const uint8_t *data = rec.data() + 4;
        switch (type) {
        case 0x00:
            return data00(offset, data, length);
        case 0x01:
            if (length != 0)
                return malformed("an end record carries no data");
            ended = true;
            return 0;
        case 0x02:
        case 0x04:
            if (length != 2)
                return malformed("an extended address record carries 2 bytes");
            segmented = type == 0x02;
            base = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) << (segmented ? 4 : 16);
            return 0;
        case 0x03:
        case 0x05:
            // A start address: where a CPU would begin. Flash has no use for it.
            if (length != 4)
                return malformed("a start address record carries 4 bytes");
            return 0;
        default:
            return imageRead_fail(fault, EINVAL, where, "unknown record type " + hex8(type));
        }
    }

    int data00(uint32_t offset, const uint8_t *data, size_t length)
    {
        // The bytes up to the wrap point go at start, the rest at wrapTo.
        const uint64_t start = static_cast<uint64_t>(base) + offset;
        const uint64_t limit = segmented ? static_cast<uint64_t>(base) + 0x10000 : IMAGE_ADDRESS_SPACE_END;
        const uint32_t wrapTo = segmented ? base : 0;
        const size_t before = static_cast<size_t>(std::min<uint64_t>(length, limit - start));
        int e = imageRead_addBytes(set, static_cast<uint32_t>(start), data, before, where, fault);
        if (e == 0 && before < length)
            e = imageRead_addBytes(set, wrapTo, data + before, length - before, where, fault);
        return e;
    }
};

// Motorola S-record: S0 header, S1/S2/S3 data with 16/24/32-bit addresses,
// S5/S6 the count of data records so far, S7/S8/S9 the end.
struct SRecordReader : TextReader {
    uint64_t dataRecords = 0;

    int record(std::string_view line)
    {
        if (line[0] != 'S')
            return malformed("a record starts with 'S'");
        if (line.size() < 2 || line[1] < '0' || line[1] > '9')
            return malformed("no record type after 'S'");
        const int type = line[1] - '0';
        int n = decode(line.substr(2));
        if (n < 0)
            return -n;
        const size_t count = static_cast<size_t>(n);
        if (count < 1)
            return malformed("no byte count");
        if (count != 1 + static_cast<size_t>(rec[0]))
            return malformed("byte count " + std::to_string(rec[0]) + " but the line holds " +
                             std::to_string(count - 1) + " bytes");
        if (imageRuns_byteSum(rec.data(), count) != 0xFF)
            return imageRead_fail(fault, EINVAL, where, "bad checksum");
        static constexpr int ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        if (type == 4)
            return imageRead_fail(fault, EINVAL, where, "unknown record type S4");
        const size_t addressBytes = static_cast<size_t>(ADDRESS_BYTES[type]);
        if (count < 1 + addressBytes + 1)
            return malformed("too short for its address");
        uint32_t address = 0;
        for (size_t i = 0; i < addressBytes; i++)
            address = (address << 8) | rec[1 + i];
        const uint8_t *data = rec.data() + 1 + addressBytes;
        const size_t length = count - addressBytes - 2;
        switch (type) {
        case 0:
            return 0;
        case 1:
        case 2:
        case 3:
            dataRecords++;
            if (static_cast<uint64_t>(address) + length > IMAGE_ADDRESS_SPACE_END)
                return imageRead_fail(fault, EINVAL, where, "data past the top of the 32-bit address space");
            return imageRead_addBytes(set, address, data, length, where, fault);
        case 5:
        case 6:
            if (length != 0)
                return malformed("a record count record carries no data");
            if (address != dataRecords)
                return imageRead_fail(fault, EINVAL, where,
                            "record count " + std::to_string(address) + " but " +
                                std::to_string(dataRecords) + " data records before it");
            return 0;
        default:
            if (length != 0)
                return malformed("an end record carries no data");
            ended = true;
            return 0;
        }
    }
};

template <typename Reader>
int readRecords(LineSource &lines, ImageRunSet *set, ImageFault *fault)
{
    Reader reader;
    reader.set = set;
    reader.fault = fault;
    uint64_t number = lines.skipped();
    std::string_view line;
    for (;;) {
        const int r = lines.next(&line);
        if (r < 0)
            return imageRead_failSystem(fault, lines.error());
        if (r == 0)
            break;
        number++;
        // Spaces and tabs that an editor left at the end of a line do not
        // count, nor does a CR that a line end of another system left.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        reader.where = "line " + std::to_string(number);
        if (reader.ended)
            return imageRead_fail(fault, EINVAL, reader.where, "data after the end record");
        if (line.size() > IMAGE_READ_MAX_LINE || lines.cutText())
            return reader.malformed("longer than any record");
        const int e = reader.record(line);
        if (e != 0)
            return e;
    }
    if (!reader.ended)
        return imageRead_fail(fault, EINVAL, "", "missing end record");
    return 0;
}

} // namespace

int imageReadText_records(LineSource &lines, ImageFileFormat format, ImageRunSet *set,
                          ImageFault *fault)
{
    return format == ImageFileFormat::IntelHex ? readRecords<IntelHexReader>(lines, set, fault)
                                               : readRecords<SRecordReader>(lines, set, fault);
}
