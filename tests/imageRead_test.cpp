// Addressed image files: the Intel HEX, S-record and ELF readers record by
// record and header by header, files made by GNU objcopy and ld, the writers
// read back (and read by objcopy), and the placement of runs in the flash
// blocks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "elfWriter.h"
#include "imagePlace.h"
#include "imageRead.h"
#include "imageWrite.h"
#include "module_map.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Runs = std::vector<ImageRun>;

// ---- building records by hand ----

Bytes fromHex(const std::string &digits)
{
    // An odd trailing digit is dropped, since the loop stops when no full pair is left: "55A"
    // gives the single byte 0x55. Digits are paired from the left, and std::stoul throws where a
    // pair starts with a character that is no hex digit, so a mistyped case fails loudly.
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Masks to eight bits before printing, so callers may pass a value just outside the byte range.
// hex() relies on this when the sum of its bytes is a multiple of 256: 0x100 - 0 is 0x100 and
// prints as "00".
std::string hexByte(unsigned b)
{
    char t[4];
    std::snprintf(t, sizeof t, "%02X", b & 0xFFu);
    return t;
}

// An Intel HEX line of the given digits (length, offset, type, data) with
// its checksum appended.
std::string hex(const std::string &digits)
{
    // The checksum is the two's complement of the low byte of the sum, so that a whole record adds
    // up to 0 modulo 256. For "020000040800" the sum is 0x0E and 0x100 - 0x0E = 0xF2, giving
    // ":020000040800F2". The length in the digits is taken as given, which lets the fault cases
    // build a record with a wrong length but a right checksum.
    unsigned sum = 0;
    for (uint8_t b : fromHex(digits))
        sum += b;
    return ":" + digits + hexByte(0x100 - (sum & 0xFF)) + "\n";
}

// An S-record line: type digit, then the digits of address and data; the
// byte count and checksum are worked out here.
std::string srec(char type, const std::string &digits)
{
    // The count covers address, data and the checksum byte, hence size + 1, and it is part of the
    // sum itself. The checksum is the ones' complement: for srec('5', "0002") the count is 3, the
    // sum 3 + 0 + 2 = 5, and ~5 & 0xFF = 0xFA, so the line is "S5030002FA". The width of the
    // address is up to the caller, who must match it to the type digit.
    const Bytes b = fromHex(digits);
    unsigned sum = static_cast<unsigned>(b.size() + 1);
    for (uint8_t x : b)
        sum += x;
    return std::string("S") + type + hexByte(static_cast<unsigned>(b.size() + 1)) + digits +
           hexByte(~sum & 0xFF) + "\n";
}

// Both end records are written out in full rather than built by the helpers, so they also serve as
// fixed points: the writer test compares its output with HEX_END.
const std::string HEX_END = ":00000001FF\n";
const std::string SREC_END = "S9030000FC\n";

// What one call to the reader left behind, gathered so that the tests can compare reading from
// memory with reading from a file. The runs start empty, which the fault tests need to see that a
// refused text file hands out nothing.
struct Outcome {
    int result = 0;
    int error = 0;
    ImageFileFormat format = ImageFileFormat::Binary;
    Runs runs;
    ImageFault fault;
};

// errno is cleared before the call and copied straight after it, because building messages or
// touching files later in a test may overwrite it. On success o.error therefore doesn't carry a
// value from an earlier test.
Outcome readBytes(const Bytes &bytes)
{
    Outcome o;
    errno = 0;
    o.result = imageRead_memory(bytes.data(), bytes.size(), &o.runs, &o.format, &o.fault);
    o.error = errno;
    return o;
}

// Goes through the bytes of the string, its length included, so text with a NUL in it, as in the
// RawBinary case, reaches the reader whole.
Outcome readText(const std::string &text) { return readBytes(Bytes(text.begin(), text.end())); }

// The same steps as readBytes() with the reader that takes a path, so that an Outcome from one can
// be held against an Outcome from the other.
Outcome readPath(const std::string &path)
{
    Outcome o;
    errno = 0;
    o.result = imageRead_file(path.c_str(), &o.runs, &o.format, &o.fault);
    o.error = errno;
    return o;
}

// Runs as "0x08000000+16 0x08000020+4", for messages and comparisons.
std::string describe(const Runs &runs)
{
    // Only addresses and lengths go into the text. Comparing two of these strings shows a
    // misplaced or split run in one short line, where printing thousands of bytes would hide it.
    std::ostringstream s;
    for (const ImageRun &r : runs) {
        char t[32];
        std::snprintf(t, sizeof t, "0x%08X+%zu ", r.address, r.bytes.size());
        s << t;
    }
    return s.str();
}

// Equal runs: same addresses, same lengths (told first, readably), same bytes.
void expectRuns(const Runs &got, const Runs &want)
{
    // Equal descriptions mean equal counts, so the loop may index want by the positions of got.
    // The ASSERT leaves only this helper, not the test that called it; code after a call to
    // expectRuns() still runs. The order of the runs counts too, and the readers give them by
    // rising address, so want must be listed that way.
    ASSERT_EQ(describe(got), describe(want));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(got[i].bytes == want[i].bytes) << "bytes of run " << i << " differ";
}

// Number and system text together, so that a failed comparison prints both errors readably instead
// of two bare integers.
std::string errorName(int e) { return std::to_string(e) + " (" + std::strerror(e) + ")"; }

// ---- malformed text files ----

struct FaultCase {
    // Becomes the test's name through the lambda at the end of the instantiation, so it must be
    // unique within the table and made of characters GoogleTest allows in names: letters and
    // digits here.
    const char *name;
    std::string text;
    int error;
    // The line at fault, counted from 1, or empty where the fault belongs to the file as a whole,
    // such as a missing end record.
    const char *where;
    const char *reason; // a part of the reason
};

// GoogleTest looks this up by the parameter's type when it prints a case; without it the output
// would be a dump of the struct's raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class ImageTextFaults : public ::testing::TestWithParam<FaultCase> {};

// Beyond the error, a refused file must leave the runs empty: a file that is good up to its last
// line must not leave the records before the fault behind as if they were an image.
TEST_P(ImageTextFaults, RefusedWithWhereAndWhy)
{
    const FaultCase &c = GetParam();
    Outcome o = readText(c.text);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(errorName(o.error), errorName(c.error));
    EXPECT_EQ(o.fault.where, c.where);
    EXPECT_NE(o.fault.reason.find(c.reason), std::string::npos) << "reason: " << o.fault.reason;
    EXPECT_TRUE(o.runs.empty());
}

const std::string DATA16 = hex("10000000" "000102030405060708090A0B0C0D0E0F");

INSTANTIATE_TEST_SUITE_P(
    ImageFormat, ImageTextFaults,
    ::testing::Values(
        FaultCase{"HexBadChecksum", ":0100000055AB\n" + HEX_END, EINVAL, "line 1", "bad checksum"},
        FaultCase{"HexOddDigitCount", DATA16 + ":0100100055A\n" + HEX_END, EINVAL, "line 2",
                  "odd number of hex digits"},
        FaultCase{"HexLengthLongerThanLine", hex("02000000" "55") + HEX_END, EINVAL, "line 1",
                  "record length 2 but the line holds 1 data bytes"},
        FaultCase{"HexLengthShorterThanLine", hex("01000000" "5566") + HEX_END, EINVAL, "line 1",
                  "record length 1 but the line holds 2 data bytes"},
        FaultCase{"HexShorterThanAnyRecord", DATA16 + ":0000\n" + HEX_END, EINVAL, "line 2",
                  "malformed record"},
        FaultCase{"HexNotAHexDigit", DATA16 + ":01000000G5AA\n" + HEX_END, EINVAL, "line 2",
                  "no hex digit"},
        FaultCase{"HexLineWithoutColon", DATA16 + "10000000\n" + HEX_END, EINVAL, "line 2",
                  "a record starts with ':'"},
        FaultCase{"HexUnknownType06", DATA16 + hex("00000006") + HEX_END, EINVAL, "line 2",
                  "unknown record type 06"},
        FaultCase{"HexMissingEndRecord", DATA16 + DATA16, EINVAL, "", "missing end record"},
        FaultCase{"HexDataAfterEnd", DATA16 + HEX_END + "\n" + DATA16, EINVAL, "line 4",
                  "data after the end record"},
        FaultCase{"HexEndRecordWithData", DATA16 + hex("01000001" "00"), EINVAL, "line 2",
                  "an end record carries no data"},
        FaultCase{"HexExtendedAddressOfOneByte", hex("01000004" "08") + DATA16 + HEX_END, EINVAL,
                  "line 1", "an extended address record carries 2 bytes"},
        FaultCase{"HexStartAddressOfTwoBytes", DATA16 + hex("02000005" "0000") + HEX_END, EINVAL,
                  "line 2", "a start address record carries 4 bytes"},
        FaultCase{"HexLineLongerThanAnyRecord", DATA16 + ":" + std::string(1100, '0') + "\n" + HEX_END,
                  EINVAL, "line 2", "longer than any record"},
        FaultCase{"HexOverlapWithDifferentBytes",
                  hex("04000000" "00000001") + hex("04000000" "00000002") + HEX_END, EINVAL, "line 2",
                  "overlapping runs with different bytes at 0x00000003"},
        FaultCase{"HexOnlyAnEndRecord", HEX_END, ENODATA, "", "no loadable bytes"},
        FaultCase{"HexOnlyEmptyDataRecords", hex("00001000") + HEX_END, ENODATA, "",
                  "no loadable bytes"},
        FaultCase{"SrecBadChecksum", "S1050000AABB00\n" + SREC_END, EINVAL, "line 1", "bad checksum"},
        FaultCase{"SrecOddDigitCount", srec('1', "0000AA") + "S1050000AABB0\n" + SREC_END, EINVAL,
                  "line 2", "odd number of hex digits"},
        FaultCase{"SrecCountLongerThanLine", "S1060000AA4F\n" + SREC_END, EINVAL, "line 1",
                  "byte count 6 but the line holds 4 bytes"},
        FaultCase{"SrecNoTypeDigit", srec('1', "0000AA") + "SX030000FC\n" + SREC_END, EINVAL,
                  "line 2", "no record type"},
        FaultCase{"SrecUnknownTypeS4", srec('1', "0000AA") + srec('4', "0000") + SREC_END, EINVAL,
                  "line 2", "unknown record type S4"},
        FaultCase{"SrecTooShortForItsAddress", srec('3', "0800") + SREC_END, EINVAL, "line 1",
                  "too short for its address"},
        FaultCase{"SrecMissingEndRecord", srec('1', "0000AA"), EINVAL, "", "missing end record"},
        FaultCase{"SrecDataAfterEnd", srec('1', "0000AA") + SREC_END + srec('1', "0001BB"), EINVAL,
                  "line 3", "data after the end record"},
        FaultCase{"SrecEndRecordWithData", srec('1', "0000AA") + srec('9', "000055"), EINVAL,
                  "line 2", "an end record carries no data"},
        FaultCase{"SrecRecordCountWrong",
                  srec('1', "0000AA") + srec('5', "0002") + SREC_END, EINVAL, "line 2",
                  "record count 2 but 1 data records before it"},
        FaultCase{"SrecS6RecordCountWrong",
                  srec('1', "0000AA") + srec('1', "0001BB") + srec('6', "000001") + SREC_END,
                  EINVAL, "line 3", "record count 1 but 2 data records before it"},
        FaultCase{"SrecPastTheTopOfTheSpace", srec('3', "FFFFFFFFAABB") + "S70500000000FA\n", EINVAL,
                  "line 1", "past the top of the 32-bit address space"},
        FaultCase{"SrecOverlapWithDifferentBytes",
                  srec('2', "100000AABBCC") + srec('3', "00100002DD") + "S804000000FB\n", EINVAL,
                  "line 2", "overlapping runs with different bytes at 0x00100002"},
        FaultCase{"RawBinary", std::string("\x00\x01\x02\xFF", 4), ENOEXEC, "", "-a ADDRESS:FILE"},
        FaultCase{"TextThatIsNoRecord", "hello\n", ENOEXEC, "", "raw binary"},
        FaultCase{"EmptyFile", "", ENODATA, "", "empty"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- well-formed text files ----

struct RunsCase {
    // As in FaultCase, the name turns into part of the test's name and has to be unique in its
    // table.
    const char *name;
    std::string text;
    ImageFileFormat format;
    // The expected runs by rising address, with touching or equally overlapping records already
    // merged into one.
    Runs runs;
};

void PrintTo(const RunsCase &c, std::ostream *os) { *os << c.name; }

// The counterpart of ImageTextFaults: the same reader, fed texts it must accept.
class ImageTextRuns : public ::testing::TestWithParam<RunsCase> {};

// The fault has to stay empty on success, since a caller could otherwise show a leftover message.
// The result is asserted first, with the fault as its message, because the later checks say
// nothing useful about a file that was refused.
TEST_P(ImageTextRuns, ReadAsRuns)
{
    const RunsCase &c = GetParam();
    Outcome o = readText(c.text);
    ASSERT_EQ(o.result, 0) << o.fault.where << ": " << o.fault.reason;
    EXPECT_EQ(o.format, c.format);
    EXPECT_TRUE(o.fault.where.empty() && o.fault.reason.empty());
    expectRuns(o.runs, c.runs);
}

// Counts up from the given value and wraps after 255, so every byte within a stretch of 256
// differs from the others. A byte put at the wrong place then shows, which a constant fill would
// not reveal.
Bytes seq(uint8_t from, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Short names for the two text formats, to keep the rows of the tables below on few lines.
constexpr ImageFileFormat IHEX = ImageFileFormat::IntelHex;
constexpr ImageFileFormat SREC = ImageFileFormat::SRecord;

// Type 04 gives the upper 16 address bits: 0x0800 and offset 0x1234 make 0x08001234, and a record
// at offset 0xFFFE runs on past 64 KiB. Type 02 gives a segment times 16: 0x1234 and offset 0x10
// make 0x12350. Here the offset wraps inside the segment: with segment 0x1000, eight bytes from
// 0xFFFC put four at 0x1FFFC and the other four back at 0x10000. Without an address record the
// offset wraps at 64 KiB as well. Type 04 at 0xFFFF wraps to address 0, which splits the record
// into two runs, the lower one listed first.
INSTANTIATE_TEST_SUITE_P(
    ImageFormat, ImageTextRuns,
    ::testing::Values(
        RunsCase{"HexPlain", DATA16 + HEX_END, IHEX, {{0x0000, seq(0, 16)}}},
        RunsCase{"HexLowerCaseDigits", ":04001000aabbccddde\n" + HEX_END, IHEX,
                 {{0x0010, {0xAA, 0xBB, 0xCC, 0xDD}}}},
        RunsCase{"HexCrLfBlankLinesAndTrailingSpace",
                 "\r\n:020000040800F2\r\n\r\n:020000001122CB  \r\n\t\n:00000001FF\r\n\r\n",
                 IHEX, {{0x08000000, {0x11, 0x22}}}},
        RunsCase{"HexLastLineWithoutLineEnd", DATA16 + ":00000001FF", IHEX, {{0, seq(0, 16)}}},
        RunsCase{"HexStartAddressesIgnored",
                 hex("0400000300001234") + DATA16 + hex("0400000508000000") + HEX_END, IHEX,
                 {{0, seq(0, 16)}}},
        RunsCase{"HexType04CombinesWithTheOffset",
                 hex("020000040800") + hex("03123400" "010203") + HEX_END, IHEX,
                 {{0x08001234, {1, 2, 3}}}},
        RunsCase{"HexType04RecordRunsOnPast64KiB",
                 hex("020000040800") + hex("04FFFE00" "01020304") + HEX_END, IHEX,
                 {{0x0800FFFE, {1, 2, 3, 4}}}},
        RunsCase{"HexType04WrapsAtTheTopOfTheSpace",
                 hex("02000004FFFF") + hex("04FFFE00" "01020304") + HEX_END, IHEX,
                 {{0x00000000, {3, 4}}, {0xFFFFFFFE, {1, 2}}}},
        RunsCase{"HexType02SegmentTimes16PlusOffset",
                 hex("020000021234") + hex("02001000" "AABB") + HEX_END, IHEX,
                 {{0x12350, {0xAA, 0xBB}}}},
        RunsCase{"HexType02RecordWrapsToTheSegmentStart",
                 hex("020000021000") + hex("08FFFC00" "0102030405060708") + HEX_END, IHEX,
                 {{0x10000, {5, 6, 7, 8}}, {0x1FFFC, {1, 2, 3, 4}}}},
        RunsCase{"HexType02ThenType04", hex("020000021000") + hex("01000000" "AA") +
                     hex("020000040800") + hex("01000000" "BB") + HEX_END,
                 IHEX, {{0x10000, {0xAA}}, {0x08000000, {0xBB}}}},
        RunsCase{"HexNoAddressRecordWrapsWithin64KiB", hex("02FFFF00" "AABB") + HEX_END, IHEX,
                 {{0x0000, {0xBB}}, {0xFFFF, {0xAA}}}},
        RunsCase{"HexJumpsAroundTheWholeSpace",
                 hex("02000004FFFF") + hex("01FFF000" "01") + hex("020000040000") +
                     hex("01000000" "02") + hex("020000048000") + hex("01000000" "03") + HEX_END,
                 IHEX, {{0x00000000, {2}}, {0x80000000, {3}}, {0xFFFFFFF0, {1}}}},
        RunsCase{"HexSameBytesTwice", DATA16 + DATA16 + HEX_END, IHEX, {{0, seq(0, 16)}}},
        RunsCase{"HexPartialOverlapWithSameBytes",
                 hex("08000000" "0001020304050607") + hex("08000400" "0405060708090A0B") + HEX_END,
                 IHEX, {{0, seq(0, 12)}}},
        RunsCase{"HexContiguousRecordsOutOfOrderJoin",
                 hex("04000800" "08090A0B") + hex("04000400" "04050607") +
                     hex("04000000" "00010203") + HEX_END,
                 IHEX, {{0, seq(0, 12)}}},
        RunsCase{"HexRecordBridgingTwoRunsWithSameBytes",
                 hex("04000000" "00010203") + hex("04000800" "08090A0B") +
                     hex("08000200" "0203040506070809") + HEX_END,
                 IHEX, {{0, seq(0, 12)}}},
        RunsCase{"SrecS1S2S3AndS9", srec('0', "0000414243") + srec('1', "1000AABB") +
                     srec('2', "123456CC") + srec('3', "08000000DDEE") + SREC_END,
                 SREC, {{0x1000, {0xAA, 0xBB}}, {0x123456, {0xCC}}, {0x08000000, {0xDD, 0xEE}}}},
        RunsCase{"SrecS5CountAndS7", srec('3', "0800000011") + srec('3', "0800000122") +
                     srec('5', "0002") + "S70500000000FA\n",
                 SREC, {{0x08000000, {0x11, 0x22}}}},
        RunsCase{"SrecS6CountAndS8", srec('2', "00000011") + srec('6', "000001") +
                     "S804000000FB\n",
                 SREC, {{0x0000, {0x11}}}},
        RunsCase{"SrecLowerCaseCrLfBlankLines",
                 "\n" + std::string("S1050010aabb85\r\n") + "\r\n" + "S9030000FC\r\n", SREC,
                 {{0x0010, {0xAA, 0xBB}}}},
        RunsCase{"SrecRunEndingAtTheTopOfTheSpace", srec('3', "FFFFFFFEAABB") + "S70500000000FA\n",
                 SREC, {{0xFFFFFFFE, {0xAA, 0xBB}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- ELF ----

// Program header fields, by offset in a 32-bit and in a 64-bit entry.
enum class Ph { Type, Offset, VirtAddr, PhysAddr, FileSize, MemSize };

// Overwrites one field of one program header in a finished ELF image, so that a case can spoil or
// move a segment without a second writer. It works on files whose header table directly follows
// the ELF header, as the fixed 52 and 64 below assume.
void setPh(Bytes &elf, size_t segment, Ph field, uint64_t value)
{
    // Byte 4 of the ELF identification is the class: 1 for 32-bit, 2 for 64-bit. A case that
    // changes this byte must do so after its calls to setPh().
    const bool is64 = elf[4] == 2;
    // Both tables are indexed by the enumerators of Ph, so their order has to stay the same as the
    // enum's. The 64-bit entry has its flags at offset 4, right behind the type, which is why the
    // file offset moves to 8 there.
    static constexpr size_t AT32[] = {0, 4, 8, 12, 16, 20};
    static constexpr size_t AT64[] = {0, 8, 16, 24, 32, 40};
    const size_t index = static_cast<size_t>(field);
    // The type stays four bytes wide in both classes; the other fields used here grow to eight in
    // a 64-bit file. Writing eight bytes at the type would wipe out the flags next to it.
    const size_t width = is64 && field != Ph::Type ? 8 : 4;
    // Header size plus whole entries plus the field: for the physical address of segment 1 that is
    // 52 + 32 + 12 = 96 in a 32-bit file and 64 + 56 + 24 = 144 in a 64-bit one.
    const size_t at = (is64 ? 64 + 56 * segment + AT64[index] : 52 + 32 * segment + AT32[index]);
    // Lowest byte first, for the little-endian files the cases start from. at() throws on a
    // position outside the image, so a wrong segment number can't write past the vector.
    for (size_t i = 0; i < width; i++)
        elf.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// The higher address comes first on purpose: segment 0 is the 40-byte run and segment 1 the 9-byte
// run, and a reader that kept file order would fail against SORTED_TWO. The cases below count on
// these lengths and byte values.
const Runs TWO_RUNS = {{0x08000000, seq(1, 40)}, {0x06000100, seq(100, 9)}};

struct ElfCase {
    const char *name;
    unsigned bits;
    // A plain function pointer, so the lambdas in the table can't capture anything; they work on
    // the bytes they are given. It is called even where nothing is to change, so it must not be
    // null.
    void (*change)(Bytes &elf); // made from TWO_RUNS, then changed
    int result;
    int error;
    const char *where;
    const char *reason; // a part of the reason on failure
    // Has a default so that the refused cases can leave it out; the test doesn't look at it for
    // them.
    Runs runs = {};     // the runs on success
};

void PrintTo(const ElfCase &c, std::ostream *os) { *os << c.name; }

class ImageElf : public ::testing::TestWithParam<ElfCase> {};

// The format is checked before the result, and for refused files as well: once the magic is there
// the file counts as ELF, and the user is told what is wrong with it rather than that it is a raw
// binary. Success ends the test early because errno and fault are compared for failures only.
TEST_P(ImageElf, Reads)
{
    const ElfCase &c = GetParam();
    Bytes elf = elfWriter_write(TWO_RUNS, c.bits);
    c.change(elf);
    Outcome o = readBytes(elf);
    EXPECT_EQ(o.format, ImageFileFormat::Elf);
    ASSERT_EQ(o.result, c.result) << o.fault.where << ": " << o.fault.reason;
    if (c.result == 0) {
        expectRuns(o.runs, c.runs);
        return;
    }
    EXPECT_EQ(errorName(o.error), errorName(c.error));
    EXPECT_EQ(o.fault.where, c.where);
    EXPECT_NE(o.fault.reason.find(c.reason), std::string::npos) << "reason: " << o.fault.reason;
}

// Copied from TWO_RUNS while the program starts, so it has to stay below it: objects in one source
// file are set up in the order they are written.
const Runs SORTED_TWO = {TWO_RUNS[1], TWO_RUNS[0]};

// Sizes sit right at the limits: 51 and 63 bytes are one short of a 32-bit and a 64-bit ELF
// header, and 39 bytes of memory one short of the 40 in the file. A segment of 9 bytes at
// 0xFFFFFFF8 would end at 0x100000001. With the huge offset, 0xFFFFFFFFFFFFFFF0 + 40 wraps round
// to 24 in 64 bits, so a check that simply adds offset and size would let it through. Bytes 56 and
// 57 are the count of program headers in a 64-bit file, byte 42 the low byte of their size in a
// 32-bit one.
INSTANTIATE_TEST_SUITE_P(
    ImageFormat, ImageElf,
    ::testing::Values(
        ElfCase{"Elf32", 32, [](Bytes &) {}, 0, 0, "", "", SORTED_TWO},
        ElfCase{"Elf64", 64, [](Bytes &) {}, 0, 0, "", "", SORTED_TWO},
        ElfCase{"PhysicalNotVirtualAddress", 32,
                [](Bytes &e) { setPh(e, 0, Ph::VirtAddr, 0x20000000); }, 0, 0, "", "", SORTED_TWO},
        ElfCase{"BssOnlySegmentPlacesNothing", 64,
                [](Bytes &e) { setPh(e, 1, Ph::FileSize, 0); }, 0, 0, "", "", {TWO_RUNS[0]}},
        ElfCase{"BssTailNotPlaced", 32,
                [](Bytes &e) {
                    // Eight bytes in the file, 0x1000 in memory: the rest is memory the program
                    // zeroes when it starts, so only the eight bytes belong in flash.
                    setPh(e, 0, Ph::FileSize, 8);
                    setPh(e, 0, Ph::MemSize, 0x1000);
                },
                0, 0, "", "", {TWO_RUNS[1], {0x08000000, seq(1, 8)}}},
        ElfCase{"OtherSegmentTypesIgnored", 64, [](Bytes &e) { setPh(e, 0, Ph::Type, 4); }, 0, 0,
                "", "", {TWO_RUNS[1]}},
        ElfCase{"OverlappingSegmentsWithSameBytes", 32,
                [](Bytes &e) {
                    // Points segment 1 into the data of segment 0: 52 + 64 is where the data
                    // starts behind the header and two entries, and ten more is its eleventh byte,
                    // value 11. Placed at 0x0800000A, its nine bytes 11 to 19 fall on the same
                    // values in segment 0, so the two merge into that one run.
                    setPh(e, 1, Ph::Offset, 52 + 64 + 10);
                    setPh(e, 1, Ph::PhysAddr, 0x0800000A);
                },
                0, 0, "", "", {TWO_RUNS[0]}},
        ElfCase{"OverlappingSegmentsWithDifferentBytes", 64,
                [](Bytes &e) { setPh(e, 1, Ph::PhysAddr, 0x08000004); }, -1, EINVAL, "segment 1",
                "overlapping runs with different bytes at 0x08000004"},
        ElfCase{"OnlyBssSegments", 32,
                [](Bytes &e) {
                    // Both segments have to lose their file bytes; one left over would make the
                    // file loadable, as BssOnlySegmentPlacesNothing shows. A file with nothing to
                    // place is an error, not an empty success.
                    setPh(e, 0, Ph::FileSize, 0);
                    setPh(e, 1, Ph::FileSize, 0);
                },
                -1, ENODATA, "", "no loadable bytes"},
        ElfCase{"NoProgramHeaders", 64, [](Bytes &e) { e[56] = e[57] = 0; }, -1, ENODATA, "",
                "no loadable bytes"},
        ElfCase{"BigEndian", 32, [](Bytes &e) { e[5] = 2; }, -1, EINVAL, "", "big-endian ELF"},
        ElfCase{"UnknownByteOrder", 64, [](Bytes &e) { e[5] = 0; }, -1, EINVAL, "",
                "unknown ELF byte order 0"},
        ElfCase{"NeitherClass", 32, [](Bytes &e) { e[4] = 3; }, -1, EINVAL, "",
                "neither a 32- nor a 64-bit ELF (class 3)"},
        ElfCase{"Elf32HeaderCutInIdent", 32, [](Bytes &e) { e.resize(15); }, -1, EINVAL, "",
                "truncated ELF header"},
        ElfCase{"Elf32HeaderCutShort", 32, [](Bytes &e) { e.resize(51); }, -1, EINVAL, "",
                "truncated ELF header"},
        ElfCase{"Elf64HeaderCutShort", 64, [](Bytes &e) { e.resize(63); }, -1, EINVAL, "",
                "truncated ELF header"},
        ElfCase{"Elf64HeaderOnlyTheMagic", 64, [](Bytes &e) { e.resize(4); }, -1, EINVAL, "",
                "truncated ELF header"},
        ElfCase{"ProgramHeaderCutShort", 32, [](Bytes &e) { e.resize(52 + 32 + 20); }, -1,
                EINVAL, "segment 1", "program header cut short"},
        ElfCase{"ProgramHeaderTablePastTheEnd", 64,
                [](Bytes &e) { e[32] = 0xF0; /* e_phoff */ }, -1, EINVAL, "segment 0",
                "program header cut short"},
        ElfCase{"ProgramHeadersTooSmall", 32, [](Bytes &e) { e[42] = 16; }, -1, EINVAL, "",
                "program headers of 16 bytes"},
        ElfCase{"SegmentDataPastTheEnd", 64,
                [](Bytes &e) { setPh(e, 1, Ph::Offset, e.size() - 4); }, -1, EINVAL, "segment 1",
                "data past the end of the file"},
        ElfCase{"SegmentDataCutWithTheFile", 32, [](Bytes &e) { e.resize(e.size() - 1); }, -1,
                EINVAL, "segment 1", "data past the end of the file"},
        ElfCase{"SegmentOffsetHuge", 64,
                [](Bytes &e) { setPh(e, 0, Ph::Offset, 0xFFFFFFFFFFFFFFF0ull); }, -1, EINVAL,
                "segment 0", "data past the end of the file"},
        ElfCase{"SegmentAbove32Bits", 64,
                [](Bytes &e) { setPh(e, 0, Ph::PhysAddr, 0x100000000ull); }, -1, EINVAL,
                "segment 0", "32-bit address space"},
        ElfCase{"SegmentPastTheTopOfTheSpace", 32,
                [](Bytes &e) { setPh(e, 1, Ph::PhysAddr, 0xFFFFFFF8u); }, -1, EINVAL,
                "segment 1", "32-bit address space"},
        ElfCase{"MoreFileBytesThanMemory", 32, [](Bytes &e) { setPh(e, 0, Ph::MemSize, 39); },
                -1, EINVAL, "segment 0", "more bytes in the file than in memory"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- through files ----

TEST(ImageFormatFiles, LargeTextFilesAcrossReadChunks)
{
    // Whole flash blocks are written as text, which makes files of thousands of lines, so that
    // records also fall across the borders of the pieces a file is read in. A line cut there and
    // not put together again would show as a fault or as different bytes.
    kvtest::TempDir dir;
    Runs runs;
    // The runs are compared in this order with what the reader gives, so flashBlocks has to be
    // sorted by rising start address. The block number is the seed of the pattern, which tells the
    // bytes of one block from those of another.
    for (const FlashBlock &b : flashBlocks)
        runs.push_back({memBlocks[b.memBlock].start,
                        kvtest::patternBytes(memBlocks[b.memBlock].size, b.memBlock)});
    // The second round overwrites image.txt, so both formats go through the same path and the
    // format is told from the content, not from the name.
    for (const std::string &text : {imageWrite_intelHex(runs), imageWrite_sRecord(runs)}) {
        const std::string path = dir.write("image.txt", Bytes(text.begin(), text.end()));
        Outcome o = readPath(path);
        ASSERT_EQ(o.result, 0) << o.fault.where << ": " << o.fault.reason;
        expectRuns(o.runs, runs);
    }
}

// The second line is made of valid digits, an even number of them, so its length is the fault to
// be found. It is far longer than any record, and the reader must still give the right line number
// from a file.
TEST(ImageFormatFiles, LongLineRefusedFromAFileAsFromMemory)
{
    kvtest::TempDir dir;
    const std::string text = DATA16 + ":" + std::string(200000, 'A') + "\n" + HEX_END;
    Outcome fromFile = readPath(dir.write("long.hex", Bytes(text.begin(), text.end())));
    Outcome fromMemory = readText(text);
    EXPECT_EQ(fromFile.result, -1);
    EXPECT_EQ(fromFile.error, EINVAL);
    EXPECT_EQ(fromFile.fault.where, "line 2");
    // Compared with the other reader's reason and not with a fixed text: this test is about the
    // two agreeing, while the wording is pinned down by the tables.
    EXPECT_EQ(fromFile.fault.reason, fromMemory.fault.reason);
}

// Seeks, never slurps: 200 MB after the segments (a sparse file, so it costs
// no disk) are never read.
TEST(ImageFormatFiles, ElfWithLargeTailReadBySeeking)
{
    kvtest::TempDir dir;
    const std::string path = dir.write("big.elf", elfWriter_write(TWO_RUNS, 64));
    // Growing the file leaves the headers and segments as they were. Bytes behind the last segment
    // are no fault; only a segment reaching past the end of the file is one.
    std::filesystem::resize_file(path, 200u * 1000 * 1000);
    Outcome o = readPath(path);
    ASSERT_EQ(o.result, 0) << o.fault.where << ": " << o.fault.reason;
    EXPECT_EQ(o.format, ImageFileFormat::Elf);
    expectRuns(o.runs, SORTED_TWO);
}

// The last byte of the file belongs to segment 1, so dropping it cuts that segment's data while
// both headers stay whole. The same cut is made in memory by SegmentDataCutWithTheFile; here the
// reader has to learn the size from the file.
TEST(ImageFormatFiles, ElfFaultsFromAFile)
{
    kvtest::TempDir dir;
    Bytes elf = elfWriter_write(TWO_RUNS, 32);
    elf.resize(elf.size() - 1);
    Outcome o = readPath(dir.write("cut.elf", elf));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, EINVAL);
    EXPECT_EQ(o.fault.where, "segment 1");
    EXPECT_EQ(o.fault.reason, "data past the end of the file");
}

// Errors from the system itself, where errno alone has to tell what happened: ENOENT for a path
// that isn't there and EISDIR for a folder given in place of a file.
TEST(ImageFormatFiles, SystemErrors)
{
    kvtest::TempDir dir;
    Outcome missing = readPath(dir.file("missing.hex"));
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(errorName(missing.error), errorName(ENOENT));
    // The failure line adds the system's text for errno: the reason does
    // not say it again.
    EXPECT_EQ(missing.fault.reason, "");
    // With where and reason both empty, the context is the file's name alone, with no stray
    // separator behind it.
    EXPECT_EQ(imageRuns_faultContext("missing.hex", missing.fault), "Image missing.hex");
    Outcome folder = readPath(dir.subdir("folder"));
    EXPECT_EQ(folder.result, -1);
    EXPECT_EQ(errorName(folder.error), errorName(EISDIR));
}

// Raw bytes carry no address, so the reader can't place them. The reason must point to -a
// ADDRESS:FILE, the option by which the user supplies the address.
TEST(ImageFormatFiles, RawBinaryRefusedWithFormat)
{
    kvtest::TempDir dir;
    Outcome o = readPath(dir.write("app.bin", kvtest::patternBytes(5000, 7)));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(errorName(o.error), errorName(ENOEXEC));
    EXPECT_EQ(o.format, ImageFileFormat::Binary);
    EXPECT_NE(o.fault.reason.find("-a ADDRESS:FILE"), std::string::npos) << o.fault.reason;
}

// ---- recognising the format ----

struct DetectCase {
    // Used as the test's name, so unique within its table.
    const char *name;
    // The beginning of a file and not necessarily a whole one: detection has to decide from what
    // it is given, even if that is cut off or empty.
    std::string head;
    ImageFileFormat format;
};

void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.name; }

class ImageDetect : public ::testing::TestWithParam<DetectCase> {};

// Compares the names of the formats, so a failure prints words where the enumerators would print
// as numbers.
TEST_P(ImageDetect, ByContent)
{
    const DetectCase &c = GetParam();
    const auto *p = reinterpret_cast<const uint8_t *>(c.head.data());
    EXPECT_EQ(imageRuns_formatName(imageRead_detect(p, c.head.size())), imageRuns_formatName(c.format));
}

// The magic is written as two literals because a hex escape takes in every hex digit that follows,
// and the E of ELF is one. Blank lines and spaces before the first record are skipped. The start
// mark needs hex digits behind it: ":10zz" passes and is left for the reader to refuse with a line
// number, while ":hello" and "S1 is" are no records. In the last case ":10" comes after a NUL
// byte, which already makes it binary.
INSTANTIATE_TEST_SUITE_P(
    ImageFormat, ImageDetect,
    ::testing::Values(DetectCase{"ElfMagic", "\x7F" "ELF\x01\x01", ImageFileFormat::Elf},
                      DetectCase{"ElfMagicCut", "\x7F" "EL", ImageFileFormat::Binary},
                      DetectCase{"IntelHex", ":020000040800F2\n", IHEX},
                      DetectCase{"IntelHexAfterBlankLines", "\r\n\n  :10", IHEX},
                      DetectCase{"IntelHexDamagedLaterOn", ":10zz", IHEX},
                      DetectCase{"ColonThenText", ":hello", ImageFileFormat::Binary},
                      DetectCase{"SRecord", "S00F0000", SREC},
                      DetectCase{"SRecordLowerCaseDigits", "\nS3150800ab", SREC},
                      DetectCase{"SThenLetter", "Some text", ImageFileFormat::Binary},
                      DetectCase{"SDigitThenText", "S1 is", ImageFileFormat::Binary},
                      DetectCase{"OnlyBlankLines", "\n\r\n  \n", ImageFileFormat::Binary},
                      DetectCase{"Empty", "", ImageFileFormat::Binary},
                      DetectCase{"Binary", std::string("\x00\x3A\x31\x30", 4),
                                 ImageFileFormat::Binary}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- writers ----

struct WriteCase {
    // Ends up in the test's name, so it has to be unique in the table.
    const char *name;
    Runs runs;   // given to the writers
    Runs joined; // what a reader gives back
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class ImageRoundTrip : public ::testing::TestWithParam<WriteCase> {};

// One list of runs goes through both text writers and both ELF classes, and the four readings must
// agree on the joined runs. A reader and a writer sharing one mistake would still agree here,
// which is why the binutils tests further down bring in an independent program.
TEST_P(ImageRoundTrip, WriterOutputReadsBackAsTheSameRuns)
{
    const WriteCase &c = GetParam();
    const std::string ihex = imageWrite_intelHex(c.runs);
    const std::string srecText = imageWrite_sRecord(c.runs);
    const struct {
        const char *what;
        Bytes bytes;
        ImageFileFormat format;
    } files[] = {{"Intel HEX", Bytes(ihex.begin(), ihex.end()), IHEX},
                 {"S-record", Bytes(srecText.begin(), srecText.end()), SREC},
                 {"ELF32", elfWriter_write(c.runs, 32), ImageFileFormat::Elf},
                 {"ELF64", elfWriter_write(c.runs, 64), ImageFileFormat::Elf}};
    // SCOPED_TRACE adds the format to any failure in the round, since the checks are the same for
    // the four files. A refused file ends the test at the ASSERT and the formats after it are not
    // tried.
    for (const auto &f : files) {
        SCOPED_TRACE(f.what);
        Outcome o = readBytes(f.bytes);
        ASSERT_EQ(o.result, 0) << o.fault.where << ": " << o.fault.reason;
        EXPECT_EQ(o.format, f.format);
        expectRuns(o.runs, c.joined);
    }
}

// Long enough for hundreds of records in the text formats. Also used by the objcopy test, which
// needs an image of exactly one run.
const Runs ONE_RUN = {{0x08000000, kvtest::patternBytes(5000, 1)}};

// Across64KiB puts 16 bytes before 0x08010000 and 24 behind it, so Intel HEX needs a second
// address record while the run must come back in one piece. In TouchingRunsJoin the first run ends
// where the other starts, which no reader can tell from a single run. The top run ends at
// 0xFFFFFFF0 + 16 = 2^32, one more than 32 bits hold, and must not be taken to continue at address
// 0.
INSTANTIATE_TEST_SUITE_P(
    ImageFormat, ImageRoundTrip,
    ::testing::Values(
        WriteCase{"OneRun", ONE_RUN, ONE_RUN},
        WriteCase{"Across64KiB", {{0x0800FFF0, seq(0, 40)}}, {{0x0800FFF0, seq(0, 40)}}},
        WriteCase{"OddLengthsAndAddresses",
                  {{0x06000003, seq(9, 17)}, {0x03000001, {0x55}}},
                  {{0x03000001, {0x55}}, {0x06000003, seq(9, 17)}}},
        WriteCase{"TouchingRunsJoin",
                  {{0x08000010, seq(16, 16)}, {0x08000000, seq(0, 16)}},
                  {{0x08000000, seq(0, 32)}}},
        WriteCase{"BottomAndTopOfTheSpace",
                  {{0xFFFFFFF0, seq(0, 16)}, {0, seq(7, 3)}},
                  {{0, seq(7, 3)}, {0xFFFFFFF0, seq(0, 16)}}}),
    [](const auto &info) { return std::string(info.param.name); });

using kvtest::linesOf;

// Pins the exact layout, which the round trip leaves open: a reader would accept shorter records
// or needless address records just as well. The number of lines is asserted first because the
// checks below index them.
TEST(ImageFormatWriters, IntelHexRecordsAndAddressRecords)
{
    const auto lines = linesOf(imageWrite_intelHex({{0x0800FFF8, seq(0, 24)}}));
    // 04 for 0x0800, 8 bytes up to the 64 KiB boundary, 04 for 0x0801, 16
    // bytes, the end.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], ":020000040800F2");
    // Nine characters are the colon, length, offset and type. The data and checksum behind them
    // are covered by reading the output back.
    EXPECT_EQ(lines[1].substr(0, 9), ":08FFF800");
    EXPECT_EQ(lines[2], ":020000040801F1");
    EXPECT_EQ(lines[3].substr(0, 9), ":10000000");
    EXPECT_EQ(lines[4], ":00000001FF");
}

// Twenty bytes split into 16 and 4. The count byte covers four address bytes, the data and the
// checksum: 4 + 16 + 1 = 21 = 0x15 and 4 + 4 + 1 = 9. The start address in the S7 record is 0, so
// its sum is just the count 5 and the checksum 0xFA.
TEST(ImageFormatWriters, SRecordHeaderS3AndS7)
{
    const auto lines = linesOf(imageWrite_sRecord({{0x08000000, seq(0, 20)}}));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 8), "S00F0000");
    EXPECT_EQ(lines[1].substr(0, 12), "S31508000000");
    EXPECT_EQ(lines[2].substr(0, 12), "S30908000010");
    EXPECT_EQ(lines[3], "S70500000000FA");
}

// The writers take an empty list without complaint, and the S-record still gets its header line.
// Reading such a file back is refused with ENODATA, so an empty image can be written but not
// loaded.
TEST(ImageFormatWriters, EmptyListGivesEndRecordsOnly)
{
    EXPECT_EQ(imageWrite_intelHex({}), HEX_END);
    const auto lines = linesOf(imageWrite_sRecord({}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "S70500000000FA");
    EXPECT_EQ(readText(imageWrite_intelHex({})).error, ENODATA);
}

// ---- GNU binutils ----

// A program on the PATH, by its full name (runProgram takes no search).
std::string onPath(const std::string &name)
{
    // Goes through the folders in order and takes the first match, as a shell would. An empty
    // entry stands for the current folder, by the usual rule for PATH, and an unset PATH falls
    // back to the two standard folders. An empty result means the program was not found; the
    // callers assert on it so that a machine without binutils gives a clear message.
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    return "";
}

// One way of making an image with the GNU tools. The commands run in order, and a later one may
// use files an earlier one made, as ld does with the object from objcopy.
struct BinutilsCase {
    const char *name;
    std::vector<std::vector<std::string>> commands; // programs on the PATH; @name: a file in the folder
    // The file to read afterwards, without the @ that marks files inside the commands.
    const char *output;
    ImageFileFormat format;
};

void PrintTo(const BinutilsCase &c, std::ostream *os) { *os << c.name; }

class ImageBinutils : public ::testing::TestWithParam<BinutilsCase> {};

// A linker script that puts the data at a run-time address in RAM and loads
// it into AF1: the reader must take the load (physical) address.
const char *const LINK_SCRIPT = "SECTIONS { .data 0x20000000 : AT(0x08000000) { *(.data) } }\n";

// Every case starts from the same 5000 bytes and must end as one run of them at 0x08000000,
// whichever tools and formats lie between. The folder is new for each case, so no output of
// another case can be picked up by mistake.
TEST_P(ImageBinutils, FileReadsBackAsTheBinaryAtAf1)
{
    const BinutilsCase &c = GetParam();
    kvtest::TempDir dir;
    const Bytes app = kvtest::patternBytes(5000, 0x5EED);
    dir.write("app.bin", app);
    // Takes the characters of the script without the closing NUL, which would otherwise land in
    // the file that ld parses.
    dir.write("image.ld", Bytes(LINK_SCRIPT, LINK_SCRIPT + std::strlen(LINK_SCRIPT)));
    // Works on a copy of each command, because the program's name and the @ names are replaced by
    // full paths, and the case itself is shared and constant.
    for (std::vector<std::string> args : c.commands) {
        const std::string program = onPath(args[0]);
        ASSERT_FALSE(program.empty()) << args[0] << " is not on the PATH (Debian: binutils)";
        args[0] = program;
        for (std::string &a : args)
            if (a[0] == '@')
                a = dir.file(a.substr(1));
        kvtest::RunResult r = kvtest::runProgram(args);
        // Stops at the first tool that fails and shows its own message; going on would only report
        // a missing output file.
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    Outcome o = readPath(dir.file(c.output));
    ASSERT_EQ(o.result, 0) << o.fault.where << ": " << o.fault.reason;
    EXPECT_EQ(o.format, c.format);
    expectRuns(o.runs, {{0x08000000, app}});
    ImageFault fault;
    // Ties reading and placing together: 5000 bytes from the start of AF1 lie inside that block,
    // so the runs can go to the flash as they are.
    EXPECT_EQ(imagePlace_check(o.runs, &fault), 0) << fault.where << ": " << fault.reason;
}

// Builds the objcopy command for a text format. A raw input starts at address 0, so
// --change-addresses moves the bytes up to the start of AF1.
std::vector<std::string> toText(const char *format, const char *out, bool forceS3 = false)
{
    std::vector<std::string> a = {"objcopy", "-I", "binary", "-O", format, "--change-addresses",
                                  "0x08000000", "@app.bin", out};
    // Index 5 is the place right behind the output format, ahead of the file names, which must
    // stay last.
    if (forceS3)
        a.insert(a.begin() + 5, "--srec-forceS3");
    return a;
}

// The ELF cases take two steps: objcopy wraps the raw bytes into the .data section of an object,
// naming the architecture with -B since raw input has none, and ld then gives that section its two
// addresses through the script. A reader that took the virtual address would put the run at
// 0x20000000 and fail.
INSTANTIATE_TEST_SUITE_P(
    ImageFormat, ImageBinutils,
    ::testing::Values(
        BinutilsCase{"ObjcopyIntelHex", {toText("ihex", "@app.hex")}, "app.hex", IHEX},
        BinutilsCase{"ObjcopySRecord", {toText("srec", "@app.srec")}, "app.srec", SREC},
        BinutilsCase{"ObjcopySRecordForceS3", {toText("srec", "@app.s3", true)}, "app.s3", SREC},
        BinutilsCase{"LdElf32",
                     {{"objcopy", "-I", "binary", "-O", "elf32-i386", "-B", "i386", "@app.bin",
                       "@app.o"},
                      {"ld", "-m", "elf_i386", "-T", "@image.ld", "@app.o", "-o", "@app.elf"}},
                     "app.elf", ImageFileFormat::Elf},
        BinutilsCase{"LdElf64",
                     {{"objcopy", "-I", "binary", "-O", "elf64-x86-64", "-B", "i386:x86-64",
                       "@app.bin", "@app.o"},
                      {"ld", "-m", "elf_x86_64", "-T", "@image.ld", "@app.o", "-o", "@app.elf"}},
                     "app.elf", ImageFileFormat::Elf}),
    [](const auto &info) { return std::string(info.param.name); });

// What the writers make, objcopy reads as the same bytes.
TEST(ImageFormatWriters, ObjcopyReadsWhatTheWritersMake)
{
    // Found once before the loop, so that a missing tool ends the test with one message instead of
    // failing in each round.
    const std::string objcopy = onPath("objcopy");
    ASSERT_FALSE(objcopy.empty()) << "objcopy is not on the PATH (Debian: binutils)";
    kvtest::TempDir dir;
    // The first part of each pair is both the name objcopy knows the format by and the file's
    // extension. Only the first pair needs its type spelled out; the rest of the list is converted
    // to match it.
    for (const auto &[input, text] : {std::pair<std::string, std::string>{"ihex", imageWrite_intelHex(ONE_RUN)},
                                      {"srec", imageWrite_sRecord(ONE_RUN)}}) {
        SCOPED_TRACE(input);
        const std::string in = dir.write("ours." + input, Bytes(text.begin(), text.end()));
        const std::string out = dir.file("ours.bin");
        kvtest::RunResult r = kvtest::runProgram({objcopy, "-I", input, "-O", "binary", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        // Binary output starts at the lowest address of the input and holds no addresses, so the
        // file equals the run's bytes just because ONE_RUN is a single run. Several runs would
        // come out with the gaps between them filled.
        EXPECT_TRUE(kvtest::readFile(out) == ONE_RUN[0].bytes);
    }
}

// ---- placement ----

struct PlaceCase {
    // Part of the test's name and therefore unique in the table.
    const char *name;
    Runs runs;
    int result;
    int error;
    // The first and last address of the run at fault, both inclusive, or empty when the runs fit.
    const char *where;
    const char *reason; // a part of the reason on failure
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

class ImagePlace : public ::testing::TestWithParam<PlaceCase> {};

// Placement is checked here on its own, with runs built by hand, so no reader is involved and the
// limits of the blocks can be met to the byte.
TEST_P(ImagePlace, RunsInsideTheFlashBlocks)
{
    const PlaceCase &c = GetParam();
    // Filled with old text beforehand: where a case expects success, where must come back empty,
    // which shows that the check resets it and doesn't merely leave it alone.
    ImageFault fault{"stale", "stale"};
    errno = 0;
    const int r = imagePlace_check(c.runs, &fault);
    // Saved at once, before the checks and their messages get a chance to change errno. It is
    // compared for failures only, as a call that succeeds makes no promise about it.
    const int e = errno;
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(fault.where, c.where);
    EXPECT_NE(fault.reason.find(c.reason), std::string::npos) << "reason: " << fault.reason;
    if (c.result != 0) {
        EXPECT_EQ(errorName(e), errorName(c.error));
    }
}

// EFAULT means that the run starts in no block, EFBIG that it starts in one and leaves it. A run
// of 0x900 bytes at 0x08020000 ends before 0x08020900, 0x100 = 256 bytes past the end of AF1 at
// 0x08020800. The 0x802 bytes from 0x0601FFFF reach 0x06020800, which is just one byte too many.
// The address right behind a block already counts as outside, and a block filled to its last byte
// is accepted.
INSTANTIATE_TEST_SUITE_P(
    ImageFormat, ImagePlace,
    ::testing::Values(
        PlaceCase{"NoRuns", {}, 0, 0, "", ""},
        PlaceCase{"InsideAf1", {{0x08001000, Bytes(0x100)}}, 0, 0, "", ""},
        PlaceCase{"EachBlockWhole",
                  {{0x03000000, Bytes(0x20800)}, {0x06000000, Bytes(0x20800)},
                   {0x08000000, Bytes(0x20800)}},
                  0, 0, "", ""},
        PlaceCase{"StartsOutsideEveryBlock", {{0x08020800, Bytes(1)}}, -1, EFAULT,
                  "0x08020800-0x08020800", "starts outside the flash blocks (WF 0x03000000-0x030207FF"},
        PlaceCase{"StartsInTheBootRom", {{0x02000000, Bytes(16)}}, -1, EFAULT,
                  "0x02000000-0x0200000F", "AF1 0x08000000-0x080207FF)"},
        PlaceCase{"RunsPastAf1End", {{0x08020000, Bytes(0x900)}}, -1, EFBIG,
                  "0x08020000-0x080208FF", "runs 256 bytes past the end of AF1 at 0x08020800"},
        PlaceCase{"SecondRunNamed", {{0x06000000, Bytes(4)}, {0x0601FFFF, Bytes(0x802)}}, -1,
                  EFBIG, "0x0601FFFF-0x06020800", "1 bytes past the end of AF0 at 0x06020800"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- line ends, long lines and blank lines, from a file and from memory ----

struct LineCase {
    // Gives the test its name; unique within the table.
    const char *name;
    std::string text;
    int result;             // 0, or the errno
    std::string where;      // of the fault
    // The whole reason, unlike in FaultCase, since the file and memory readers are held to the
    // same wording.
    std::string reason;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class ImageFormatLines : public testing::TestWithParam<LineCase> {};

// 01 02 03 04 at 0x08000000, the lines joined by `end`.
std::string goodHex(const std::string &end)
{
    // The checksums are fixed in the text, as the line ends are what varies: 04 + 01 + 02 + 03 +
    // 04 = 0x0E, which gives F2, the same value the address record happens to have.
    return ":020000040800F2" + end + ":0400000001020304F2" + end + ":00000001FF" + end;
}

// Runs one set of checks over both ways of reading, so a difference between them shows as a
// failure in one of the two. The case holds an errno where the reader returns -1, hence the
// translation in the first check.
TEST_P(ImageFormatLines, FileAndMemoryAgree)
{
    const LineCase &c = GetParam();
    kvtest::TempDir dir;
    const std::string path = dir.write("lines.hex", Bytes(c.text.begin(), c.text.end()));
    for (const Outcome &o : {readPath(path), readText(c.text)}) {
        EXPECT_EQ(o.result, c.result == 0 ? 0 : -1) << o.fault.where << ": " << o.fault.reason;
        if (c.result == 0) {
            expectRuns(o.runs, {{0x08000000, {1, 2, 3, 4}}});
        } else {
            EXPECT_EQ(errorName(o.error), errorName(c.result));
            EXPECT_EQ(o.fault.where, c.where);
            EXPECT_EQ(o.fault.reason, c.reason);
        }
    }
}

// More than 64 KiB of nothing but line ends, so the first record lies far into the file. Both
// readers have to skip them and keep counting.
const std::string kBlankLines(70000, '\n');
const std::string kRecord = ":0400000001020304F2";

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFormatLines,
    testing::Values(
        LineCase{"LineFeeds", goodHex("\n"), 0, "", ""},
        LineCase{"CarriageReturnLineFeeds", goodHex("\r\n"), 0, "", ""},
        LineCase{"CarriageReturnsAlone", goodHex("\r"), 0, "", ""},
        LineCase{"CarriageReturnsAloneCountLines",
                 ":020000040800F2\r\r:0400000001020304F3\r:00000001FF\r", EINVAL, "line 3", "bad checksum"},
        LineCase{"ManyBlankLinesFirst", kBlankLines + goodHex("\n"), 0, "", ""},
        LineCase{"ManyBlankCrLfLinesFirst", std::string(140000, '\r') + goodHex("\r\n"), 0, "", ""},
        LineCase{"ManyBlankLinesFirstCountInLineNumbers",
                 kBlankLines + ":020000040800F2\n:0400000001020304F3\n:00000001FF\n", EINVAL,
                 "line 70002", "bad checksum"},
        LineCase{"BlanksPastAnyRecordAreBlanks",
                 ":020000040800F2\n" + kRecord + std::string(3000, ' ') + "\n:00000001FF\n", 0, "", ""},
        LineCase{"TextAfterBlanksPastAnyRecord",
                 ":020000040800F2\n" + kRecord + std::string(3000, ' ') + "FF\n:00000001FF\n", EINVAL,
                 "line 2", "malformed record: longer than any record"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- raw images that are unmistakably addressed files ----

struct RawCase {
    // Names the test, so it may appear just once in the table.
    const char *name;
    Bytes bytes;
    ImageFileFormat format;
};

void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }

class ImageFormatRaw : public testing::TestWithParam<RawCase> {};

// This asks a stricter question than imageRead_detect(), which is content with how a file begins.
// Here a raw image that merely looks like a record at its start has to stay Binary, so the content
// must hold up as a whole file of its format. A bad checksum or a missing end record is enough to
// say no.
TEST_P(ImageFormatRaw, AddressedOnlyWhenUnmistakable)
{
    const RawCase &c = GetParam();
    EXPECT_EQ(imageRuns_formatName(imageRead_addressedFormat(c.bytes.data(), c.bytes.size())),
              imageRuns_formatName(c.format));
}

// Turns text into the bytes a RawCase holds, with no NUL added at the end.
Bytes textBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A valid 32-bit ELF with a single byte changed, so that the one property under test decides the
// outcome. The position is an offset into the file and has to lie inside it, as it isn't checked.
Bytes elfWith(size_t at, uint8_t value)
{
    Bytes elf = elfWriter_write({{0x08000000, {1, 2, 3}}}, 32);
    elf[at] = value;
    return elf;
}

// The shape of a typical flash dump: 1000 bytes of pattern at the front, and the rest up to 4096
// left at 0xFF like erased flash.
Bytes padded()
{
    Bytes b(4096, 0xFF);
    const Bytes code = kvtest::patternBytes(1000, 5);
    std::copy(code.begin(), code.end(), b.begin());
    return b;
}

// The changed ELF bytes are the class at 4, the version at 6 and one of the padding bytes at 12,
// which are zero in a proper file. Seventeen bytes with a good identification are still too few
// for a header. An end record alone is well formed but places nothing, so it doesn't count as an
// addressed file. The text case starts with S, as an S-record does, but a letter follows where the
// type digit would be.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFormatRaw,
    testing::Values(
        RawCase{"Elf32", elfWriter_write({{0x08000000, {1, 2, 3}}}, 32), ImageFileFormat::Elf},
        RawCase{"Elf64", elfWriter_write({{0x08000000, {1, 2, 3}}}, 64), ImageFileFormat::Elf},
        RawCase{"IntelHex", textBytes(":020000040800F2\r\n:0400000001020304F2\r\n:00000001FF\r\n"),
                ImageFileFormat::IntelHex},
        RawCase{"SRecord", textBytes(srec('3', "0800000001020304") + SREC_END), ImageFileFormat::SRecord},
        RawCase{"ElfMagicWithBadClass", elfWith(4, 3), ImageFileFormat::Binary},
        RawCase{"ElfMagicWithBadVersion", elfWith(6, 0), ImageFileFormat::Binary},
        RawCase{"ElfMagicWithPadding", elfWith(12, 0x41), ImageFileFormat::Binary},
        RawCase{"ElfMagicTooShort", Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                ImageFileFormat::Binary},
        RawCase{"HexWithABadChecksum",
                textBytes(":020000040800F2\n:0400000001020304F3\n:00000001FF\n"), ImageFileFormat::Binary},
        RawCase{"HexWithoutAnEndRecord", textBytes(":020000040800F2\n:0400000001020304F2\n"),
                ImageFileFormat::Binary},
        RawCase{"HexEndRecordAlone", textBytes(HEX_END), ImageFileFormat::Binary},
        RawCase{"BinaryStartingWithColon", Bytes{':', '1', '0', 0x00, 0xFF, 0x12}, ImageFileFormat::Binary},
        RawCase{"BinaryStartingWithS", Bytes{'S', '3', '1', '5', 0x80, 0x00, 0x01}, ImageFileFormat::Binary},
        RawCase{"TextFile", textBytes("Serial 0042\nMAC 00:1A:2B:3C:4D:5E\n"), ImageFileFormat::Binary},
        RawCase{"PaddedBinary", padded(), ImageFileFormat::Binary}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
