// Flash erase and image programming against a scripted module in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "flashErase.h"
#include "flashProgram.h"
#include "module_map.h"
#include "testutil.h"

namespace {

using kvtest::ScriptedLink;
using Bytes = std::vector<uint8_t>;

// Reads a little-endian word. The bytes are widened to unsigned before the shift, because a byte
// of 0x80 or more shifted by 24 as an int would run into the sign bit. The caller must make sure
// that off + 3 is inside the frame.
uint32_t le32(const Bytes &b, size_t off)
{
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// A module that answers every request: writes with 12 00, reads of a status
// register with bit 1 set after `statusReadsUntilDone` reads, downloads and
// copies with an acknowledgement of their sequence number.
struct Module {
    // Static because reply has no object to keep state in. The values outlive a test, so
    // FlashEraseTest::SetUp puts them back.
    static int statusReadsUntilDone;
    static int statusReads;
    // Byte 0 of a request holds the service and byte 6, the first after the header, the sub-code.
    // A request of another kind gets false and no frame in out.
    static bool reply(ScriptedLink *, const Bytes &req, Bytes &out)
    {
        uint8_t svc = req[0];
        uint8_t sub = req[6];
        if (svc == KHI_SVC_ROMDBG && sub == 0x02) {
            out = kvtest::makeFrame(7, {0x12, 0x00});
        } else if (svc == KHI_SVC_ROMDBG && sub == 0x01) {
            // Counted before the comparison, so 1 means ready at the first read, and 3 gives 0, 0,
            // 2. The count runs on across pages: once the bit has shown, later pages find it set
            // at their first read.
            statusReads++;
            uint8_t v = statusReads >= statusReadsUntilDone ? 0x02 : 0x00;
            out = kvtest::makeFrame(7, {0x11, 0x00, v, 0, 0, 0});
        } else if (svc == KHI_SVC_DL) {
            // Echoes the sequence number from byte 7, so that the acknowledgement belongs to the
            // request just sent.
            out = kvtest::makeFrame(2, {KHI_DL_ACK, req[7]});
        } else {
            return false;
        }
        return true;
    }
};
int Module::statusReadsUntilDone = 1;
int Module::statusReads = 0;

// One register access as seen on the wire. A read carries no value and is recorded with 0, so
// expected reads in the tables have 0 there too.
struct Access {
    char kind; // 'W' write, 'R' read
    uint32_t address;
    uint32_t value;
    bool operator==(const Access &o) const
    {
        return kind == o.kind && address == o.address && value == o.value;
    }
};

std::ostream &operator<<(std::ostream &os, const Access &a)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c 0x%08X 0x%08X", a.kind, a.address, a.value);
    return os << buf;
}

// Decodes the sent frames in order: address at byte 7, width at byte 11 and, for a write, the
// value at byte 12. A wrong service or width is reported without stopping, since a fatal assertion
// cannot be used in a function that returns a value.
std::vector<Access> accesses(const ScriptedLink &link)
{
    std::vector<Access> v;
    for (const auto &f : link.sent) {
        EXPECT_EQ(f[0], KHI_SVC_ROMDBG) << kvtest::describeFrame(f);
        EXPECT_EQ(f[11], 32) << "width: " << kvtest::describeFrame(f);
        if (f[6] == 0x02)
            v.push_back({'W', le32(f, 7), le32(f, 12)});
        else
            v.push_back({'R', le32(f, 7), 0});
    }
    return v;
}

// Starts each test with default parameters, empty masks and a module that is ready at the first
// status read. Tests that script their own replies switch auto_reply off.
class FlashEraseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        appDefaults(&appParams);
        Module::statusReads = 0;
        Module::statusReadsUntilDone = 1;
        link.auto_reply = Module::reply;
    }
    void TearDown() override { appParams.verbosity = 0; }
    ScriptedLink link;
};

// The register accesses of one erase: a block, its mask, and after how many
// reads the status bit shows.
struct EraseCase {
    const char *name;
    // Also the index into the masks array of RegistersInOrder, so a table entry must stay within 1
    // to 3.
    int type; // 1 WF, 2 AF0, 3 AF1
    uint8_t mask[8];
    int statusReadsUntilDone;
    std::vector<Access> accesses;
};

void PrintTo(const EraseCase &c, std::ostream *os) { *os << c.name; }

// Each sequence opens with the unlock word and closes with 0 in the same register, at offset 0x18
// of the block's controller; commands go to offset 0 and status is read at 8. A full mask becomes
// a single command, 0x80000000, with no status read. Otherwise there is one command a page: page
// 63 is 63 * 2048 = 0x1F800, giving 0x1001F800. In the second case page 0 takes three reads and
// page 63 one, because the module's count runs on.
const EraseCase kEraseCases[] = {
    {"MassEraseAf1WritesThreeRegistersAndNeverPolls", 3, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1,
     {{'W', 0x07000418, FLASHCTL_UNLOCK_WORD}, {'W', 0x07000400, 0x80000000}, {'W', 0x07000418, 0}}},
    // Bit 1 shows at the third read.
    {"FirstAndLastPageOfWlanFlash", 1, {0x80, 0, 0, 0, 0, 0, 0, 0x01}, 3,
     {{'W', 0x05000D18, FLASHCTL_UNLOCK_WORD},
      {'W', 0x05000D00, 0x10000000},
      {'R', 0x05000D08, 0},
      {'R', 0x05000D08, 0},
      {'R', 0x05000D08, 0},
      {'W', 0x05000D00, 0x1001F800},
      {'R', 0x05000D08, 0},
      {'W', 0x05000D18, 0}}},
    // Pages 4, 56-59 and 63: the command carries the page's offset (2048
    // bytes a page) over 0x10000000.
    {"PageListOnAppFlash0OneReadPerPageWhenReady", 2, {0x08, 0, 0, 0, 0, 0, 0, 0xF1}, 1,
     {{'W', 0x07000318, FLASHCTL_UNLOCK_WORD},
      {'W', 0x07000300, 0x10002000}, {'R', 0x07000308, 0},
      {'W', 0x07000300, 0x1001C000}, {'R', 0x07000308, 0},
      {'W', 0x07000300, 0x1001C800}, {'R', 0x07000308, 0},
      {'W', 0x07000300, 0x1001D000}, {'R', 0x07000308, 0},
      {'W', 0x07000300, 0x1001D800}, {'R', 0x07000308, 0},
      {'W', 0x07000300, 0x1001F800}, {'R', 0x07000308, 0},
      {'W', 0x07000318, 0}}},
};

// WithParamInterface instead of TestWithParam, because FlashEraseTest already derives from Test
// and a second Test base would make the class ambiguous.
class FlashEraseAccesses : public FlashEraseTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(FlashEraseAccesses, RegistersInOrder)
{
    const EraseCase &c = GetParam();
    // Slot 0 is null because the types start at 1.
    uint8_t *masks[] = {nullptr, appParams.wfEraseMask, appParams.af0EraseMask, appParams.af1EraseMask};
    std::memcpy(masks[c.type], c.mask, 8);
    Module::statusReadsUntilDone = c.statusReadsUntilDone;
    EXPECT_EQ(flash_erase(link.handle(), c.type, &appParams), 1);
    EXPECT_EQ(accesses(link), c.accesses);
}

INSTANTIATE_TEST_SUITE_P(FlashErase, FlashEraseAccesses, ::testing::ValuesIn(kEraseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A type outside 1 to 3 counts as success, and no frame goes out, not even the unlock.
TEST_F(FlashEraseTest, UnknownTypeDoesNothing)
{
    EXPECT_EQ(flash_erase(link.handle(), 4, &appParams), 1);
    EXPECT_EQ(flash_erase(link.handle(), 0, &appParams), 1);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(FlashEraseTest, StatusBitThatNeverSetsEndsWithZeroAndRelocks)
{
    appParams.af0EraseMask[0] = 0x80;
    // Out of reach within the test, so the 50 set for erasePollMs is what ends the polling.
    Module::statusReadsUntilDone = 1 << 30;
    RunContext ctx;
    ctx.timeouts.erasePollMs = 50;
    // Called directly instead of through flash_erase, so that the test can pass a context with its
    // own short time limit.
    EXPECT_EQ(flash_eraseBlock(&ctx, link.handle(), 2, appParams.af0EraseMask), 0);
    auto a = accesses(link);
    // Unlock, page command, at least one status read and the lock make four. The flash must be
    // locked again even though the erase failed, and errno must still tell of the timeout
    // afterwards.
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[1], (Access{'W', 0x07000300, 0x10000000}));
    EXPECT_EQ(a.back(), (Access{'W', 0x07000318, 0}));
    EXPECT_EQ(errno, ETIMEDOUT);
}

// Two pages are selected so that carrying on would show: after the failed status read neither the
// command for page 1 nor the lock write may be sent. This differs from a status bit that stays
// clear, where the link still works and the lock is written.
TEST_F(FlashEraseTest, LinkFailureDuringPollEndsWithZero)
{
    appParams.af1EraseMask[0] = 0xC0; // pages 0 and 1
    link.auto_reply = nullptr;
    link.reply(kvtest::makeFrame(7, {0x12, 0}));  // unlock
    link.reply(kvtest::makeFrame(7, {0x12, 0}));  // page 0 command
    link.fail(-2);                                // the status read times out
    EXPECT_EQ(flash_erase(link.handle(), 3, &appParams), 0);
    EXPECT_EQ(link.sent.size(), 3u) << "nothing may follow a failed poll";
}

struct WriteFailureCase {
    const char *name;
    // Doubles as the number of writes that are answered properly before the failing one.
    int failingWrite; // 0 unlock, 1 erase command, 2 lock
    int result;       // what the receive gives for that write
};

void PrintTo(const WriteFailureCase &c, std::ostream *os) { *os << c.name; }

class FlashEraseWriteFailure : public FlashEraseTest,
                               public ::testing::WithParamInterface<WriteFailureCase> {};

// A mass erase examines no status register, so a write that is not answered
// must fail the erase itself: otherwise a run that only erases would end
// with success for a block that was never erased.
TEST_P(FlashEraseWriteFailure, UnansweredWriteFailsTheMassErase)
{
    const auto &c = GetParam();
    // A full mask selects the mass erase, whose three writes are unlock, command and lock.
    std::memset(appParams.af1EraseMask, 0xFF, 8);
    link.auto_reply = nullptr;
    for (int i = 0; i < c.failingWrite; i++)
        link.reply(kvtest::makeFrame(7, {0x12, 0}));
    if (c.result < 0)
        link.fail(c.result);
    else
        link.reply(kvtest::makeFrame(7, {})); // recv gives 0: no usable reply
    // Cleared because a receive result of 0 is no system error; an EPROTO found afterwards must
    // come from the erase itself.
    errno = 0;
    EXPECT_EQ(flash_erase(link.handle(), 3, &appParams), 0);
    // With failingWrite 1 the unlock is answered and the command is not: two frames, and no lock
    // write.
    EXPECT_EQ(link.sent.size(), static_cast<size_t>(c.failingWrite + 1)) << "nothing may follow";
    if (c.result == 0) {
        EXPECT_EQ(errno, EPROTO) << "a failure line that would read \"Success\"";
    }
}

INSTANTIATE_TEST_SUITE_P(
    FlashErase, FlashEraseWriteFailure,
    ::testing::Values(WriteFailureCase{"unlockTimesOut", 0, -2},
                      WriteFailureCase{"commandUnanswered", 1, 0},
                      WriteFailureCase{"lockFails", 2, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashEraseTest, UnusableReplyDuringPollEndsWithZero)
{
    appParams.af1EraseMask[7] = 0x01;
    link.auto_reply = nullptr;
    link.reply(kvtest::makeFrame(7, {0x12, 0}));
    link.reply(kvtest::makeFrame(7, {0x12, 0}));
    // The payload is one byte where a status word is expected. The erase must fail instead of
    // taking a status from bytes that did not arrive.
    link.replies.push_back({0, kvtest::makeFrame(7, {0x11})}); // too short to hold a word
    EXPECT_EQ(flash_erase(link.handle(), 3, &appParams), 0);
}

struct VerbosityCase {
    int verbosity;
    std::string err;
};

// Level 1 adds the line with the mask as 16 hex digits, and level 2 adds the closing line as well.
// The three runs share one link; the module's count stays at or above 1, so it is ready in all of
// them.
TEST_F(FlashEraseTest, MessagesByVerbosity)
{
    const uint8_t m[8] = {0x08, 0, 0, 0, 0, 0, 0, 0xF1};
    std::memcpy(appParams.af0EraseMask, m, 8);
    for (const auto &c : {VerbosityCase{0, ""},
                          VerbosityCase{1, "Erasing AF0 with mask 08000000000000f1\n"},
                          VerbosityCase{2, "Erasing AF0 with mask 08000000000000f1\nErased AF0!\n"}}) {
        appParams.verbosity = c.verbosity;
        testing::internal::CaptureStderr();
        EXPECT_EQ(flash_erase(link.handle(), 2, &appParams), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << "verbosity " << c.verbosity;
    }
}

// ---------------------------------------------------------------------------

struct Download {
    uint8_t seq;
    uint32_t total;
    uint16_t chunk;
    uint32_t address;
    bool operator==(const Download &o) const
    {
        return seq == o.seq && total == o.total && chunk == o.chunk && address == o.address;
    }
};

// seq is a uint8_t, which a stream would print as a character; as a snprintf argument it is
// promoted and shows as a number.
std::ostream &operator<<(std::ostream &os, const Download &d)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "dl seq %u total %u chunk %u addr 0x%08X", d.seq, d.total, d.chunk, d.address);
    return os << buf;
}

// The request that ends an image, in wire order. sub is 0x02, with the top bit added when more
// images follow; seq goes on from the last download.
struct Copy {
    uint8_t sub, seq;
    uint32_t dst, len, src, sum, last;
    bool operator==(const Copy &o) const
    {
        return sub == o.sub && seq == o.seq && dst == o.dst && len == o.len && src == o.src && sum == o.sum &&
               last == o.last;
    }
};

std::ostream &operator<<(std::ostream &os, const Copy &c)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "copy sub 0x%02X seq %u dst 0x%08X len %u src 0x%08X sum 0x%08X last 0x%08X",
                  c.sub, c.seq, c.dst, c.len, c.src, c.sum, c.last);
    return os << buf;
}

// Ones' complement of the sum of all bytes, modulo 2^32. For {1, 2, 3} the sum is 6 and the result
// 0xFFFFFFF9; with no bytes it is 0xFFFFFFFF.
uint32_t checksumOf(const Bytes &b)
{
    uint32_t s = 0;
    for (auto x : b)
        s += x;
    return ~s;
}

class FlashProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        appDefaults(&appParams);
        link.auto_reply = Module::reply;
    }
    void TearDown() override { appParams.verbosity = 0; }

    // Picks the downloads out of the sent frames: sequence number at byte 7, total length at 8,
    // 16-bit chunk length at 12, target address at 14 and the data from 18.
    std::vector<Download> downloads() const
    {
        std::vector<Download> v;
        for (const auto &f : link.sent)
            if (f[0] == KHI_SVC_DL && f[6] == 0x01)
                v.push_back({f[7], le32(f, 8), static_cast<uint16_t>(f[12] | (f[13] << 8)), le32(f, 14)});
        return v;
    }
    // Expects the copy to be the last frame sent: a 6-byte header, then sub-code, sequence number
    // and five words, 22 bytes. On anything else it reports a failure and returns zeros, so no
    // field is read past the end of a short frame.
    Copy copy() const
    {
        if (link.sent.empty()) {
            ADD_FAILURE() << "nothing was sent";
            return {};
        }
        const auto &f = link.sent.back();
        if (f.size() != 6u + 22u || f[0] != KHI_SVC_DL) {
            ADD_FAILURE() << "the last frame is no copy: " << kvtest::describeFrame(f);
            return {};
        }
        return {f[6], f[7], le32(f, 8), le32(f, 12), le32(f, 16), le32(f, 20), le32(f, 24)};
    }
    // The bytes staged in shared RAM, in download order.
    Bytes staged() const
    {
        Bytes v;
        // Joined in sending order without regard to the addresses, which is why the tests compare
        // downloads() as well.
        for (const auto &f : link.sent)
            if (f[0] == KHI_SVC_DL && f[6] == 0x01)
                v.insert(v.end(), f.begin() + 18, f.end());
        return v;
    }

    kvtest::TempDir dir;
    ScriptedLink link;
};

// One image: its bytes, the chunk size, the first sequence number and the
// images still to come, and what goes to the module: the downloads (the
// staged bytes are the image's in order), the copy, the result and, when
// given, the messages at that verbosity.
struct ProgramCase {
    const char *name;
    const MemBlock *block;
    Bytes image;
    uint32_t chunk;
    int seq;
    int toCome;
    // The next free sequence number: seq plus one for each download and one for the copy. Three
    // downloads from 0 give 4; an empty image from 5 gives 6.
    int result;
    std::vector<Download> downloads;
    Copy copy;
    int verbosity;
    const char *err; // nullptr: not looked at
};

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

// Size 0, as in the regions that -a creates: the length comes from the file.
const MemBlock kUserRegion = {0x0801F800, 0, "User Block", "usr"};

std::vector<ProgramCase> programCases()
{
    const Bytes a = kvtest::patternBytes(3000, 1), b = kvtest::patternBytes(1496, 2),
                w = kvtest::patternBytes(20, 3), u = kvtest::patternBytes(100, 4);
    // 3000 bytes split into 1496, 1496 and 8, staged at offsets 0, 0x5D8 and 0xBB0. An empty file
    // still sends a copy, of length 0. From 254 the downloads carry 254 and 255 and the copy 0,
    // since the wire has 8 bits, while the result goes on to 257. At verbosity 2 a download adds
    // one dot, so the empty file shows none.
    return {
        {"ThreeThousandBytesInThreeChunks", &memBlocks[3], a, 1496, 0, 0, 4,
         {{0, 3000, 1496, 0x04000000}, {1, 3000, 1496, 0x040005D8}, {2, 3000, 8, 0x04000BB0}},
         {0x02, 3, 0x08000000, 3000, 0x04000000, checksumOf(a), 0x08000000}, 0, nullptr},
        {"ExactlyOneChunk", &memBlocks[2], b, 1496, 7, 0, 9, {{7, 1496, 1496, 0x04000000}},
         {0x02, 8, 0x06000000, 1496, 0x04000000, checksumOf(b), 0x08000000}, 0, nullptr},
        {"EmptyFileCopiesNothingWithAllOnesChecksum", &memBlocks[1], {}, 1496, 5, 0, 6, {},
         {0x02, 5, 0x03000000, 0, 0x04000000, 0xFFFFFFFF, 0x08000000}, 2,
         "fileLength: 0\nchecksum: FFFFFFFF\nDone!\n"},
        {"ChecksumOfThreeBytes", &memBlocks[3], {1, 2, 3}, 1496, 0, 0, 2, {{0, 3, 3, 0x04000000}},
         {0x02, 1, 0x08000000, 3, 0x04000000, 0xFFFFFFF9, 0x08000000}, 2,
         "fileLength: 3\nchecksum: FFFFFFF9\n.Done!\n"},
        {"SequenceNumbersWrapOnTheWire", &memBlocks[3], w, 10, 254, 0, 257,
         {{254, 20, 10, 0x04000000}, {255, 20, 10, 0x0400000A}},
         {0x02, 0, 0x08000000, 20, 0x04000000, checksumOf(w), 0x08000000}, 0, nullptr},
        // The copy says that more images follow; the image still succeeds.
        {"MoreImagesToComeMarksTheCopyAndStillSucceeds", &kUserRegion, u, 1496, 0, 2, 2,
         {{0, 100, 100, 0x04000000}}, {0x82, 1, 0x0801F800, 100, 0x04000000, checksumOf(u), 0x08000000}, 0,
         nullptr},
    };
}

class FlashProgramImage : public FlashProgramTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(FlashProgramImage, DownloadsThenCopies)
{
    const ProgramCase &c = GetParam();
    auto path = dir.write("image.bin", c.image);
    appParams.verbosity = c.verbosity;
    // Captured for every case, also where the text is not compared, to keep messages out of the
    // test's own output. The capture ends before the checks, so their failure reports are not
    // swallowed.
    testing::internal::CaptureStderr();
    const int r = flash_program(link.handle(), c.block, path.c_str(), c.chunk, c.seq, c.toCome);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
    if (c.err != nullptr) {
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(downloads(), c.downloads);
    EXPECT_EQ(staged(), c.image);
    EXPECT_EQ(copy(), c.copy);
}

INSTANTIATE_TEST_SUITE_P(FlashProgram, FlashProgramImage, ::testing::ValuesIn(programCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashProgramTest, MissingFileSendsNothing)
{
    std::string path = dir.file("missing.bin");
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // The line stops after the colon with no newline, and the reason is left to the caller in
    // errno.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR reading " + path + ": ");
    EXPECT_TRUE(link.sent.empty());
}

// An image is staged whole in shared RAM: an endless device is refused
// after at most that much, and nothing is sent.
TEST_F(FlashProgramTest, EndlessDeviceIsRefusedUnsent)
{
    errno = 0;
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], "/dev/zero", 1496, 0, 0), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(FlashProgramTest, RefusedDownloadStopsTheImage)
{
    auto path = dir.write("r.bin", kvtest::patternBytes(3000, 5));
    link.auto_reply = nullptr;
    link.replyPayload(2, {KHI_DL_ACK, 0});
    // The second chunk is refused, so the third chunk and the copy must not go out: two frames in
    // all.
    link.replyPayload(2, {KHI_DL_NAK, 1, 0x12});
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError Uploading Image (error: -1)\n");
    EXPECT_EQ(link.sent.size(), 2u);
}

TEST_F(FlashProgramTest, RefusedCopyFailsTheImage)
{
    auto path = dir.write("c.bin", kvtest::patternBytes(10, 6));
    link.auto_reply = nullptr;
    link.replyPayload(2, {KHI_DL_ACK, 0});
    // The download is acknowledged and the copy gets no answer. The link's -2 shows up as error -3
    // in the message, while the caller sees -1. The dot before the message is the progress mark of
    // the finished download.
    link.fail(-2);
    appParams.verbosity = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ".\nError Programming Flash (error: -3)\n");
}

TEST_F(FlashProgramTest, ChunkSizeOutsideAFrameIsRefused)
{
    auto path = dir.write("z.bin", kvtest::patternBytes(10, 7));
    // Zero could not advance through the image, and 1505 is one more than the command line
    // accepts. Both must be refused before anything is sent.
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 0, 0, 0), -1);
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1505, 0, 0), -1);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(FlashProgramTest, DirectoryIsAReadErrorNotAnEmptyImage)
{
    std::string path = dir.path;
    errno = 0;
    // On POSIX systems a directory can be opened for reading and fails at the read. Taken for an
    // empty file, it would send a copy of length 0 and count as success.
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(link.sent.empty());
}

} // namespace
