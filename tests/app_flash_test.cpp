// Flash erase and image programming against a scripted module in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "module_map.h"
#include "testutil.h"

namespace {

using kvtest::ScriptedLink;
using Bytes = std::vector<uint8_t>;

uint32_t le32(const Bytes &b, size_t off)
{
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// A module that answers every request: writes with 12 00, reads of a status
// register with bit 1 set after `statusReadsUntilDone` reads, downloads and
// copies with an acknowledgement of their sequence number.
struct Module {
    static int statusReadsUntilDone;
    static int statusReads;
    static bool reply(ScriptedLink *, const Bytes &req, Bytes &out)
    {
        uint8_t svc = req[0];
        uint8_t sub = req[6];
        if (svc == KHI_SVC_ROMDBG && sub == 0x02) {
            out = kvtest::makeFrame(7, {0x12, 0x00});
        } else if (svc == KHI_SVC_ROMDBG && sub == 0x01) {
            statusReads++;
            uint8_t v = statusReads >= statusReadsUntilDone ? 0x02 : 0x00;
            out = kvtest::makeFrame(7, {0x11, 0x00, v, 0, 0, 0});
        } else if (svc == KHI_SVC_DL) {
            out = kvtest::makeFrame(2, {KHI_DL_ACK, req[7]});
        } else {
            return false;
        }
        return true;
    }
};
int Module::statusReadsUntilDone = 1;
int Module::statusReads = 0;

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

class FlashEraseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(emptyMask, 0, 8);
        std::memset(fullMask, 0xFF, 8);
        appDefaults(&appParams);
        Module::statusReads = 0;
        Module::statusReadsUntilDone = 1;
        link.auto_reply = Module::reply;
    }
    void TearDown() override
    {
        flash_setErasePollTimeout(FLASH_ERASE_POLL_TIMEOUT_MS);
        appParams.verbosity = 0;
    }
    ScriptedLink link;
};

TEST_F(FlashEraseTest, MassEraseAf1WritesThreeRegistersAndNeverPolls)
{
    std::memset(appParams.af1EraseMask, 0xFF, 8);
    EXPECT_EQ(flash_erase(link.handle(), 3, &appParams), 1);
    std::vector<Access> want = {{'W', 0x07000418, FLASHCTL_UNLOCK_WORD},
                                {'W', 0x07000400, 0x80000000},
                                {'W', 0x07000418, 0}};
    EXPECT_EQ(accesses(link), want);
}

TEST_F(FlashEraseTest, FirstAndLastPageOfWlanFlash)
{
    const uint8_t m[8] = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
    std::memcpy(appParams.wfEraseMask, m, 8);
    Module::statusReadsUntilDone = 3; // bit 1 shows at the third read
    EXPECT_EQ(flash_erase(link.handle(), 1, &appParams), 1);
    std::vector<Access> want = {{'W', 0x05000D18, FLASHCTL_UNLOCK_WORD},
                                {'W', 0x05000D00, 0x10000000},
                                {'R', 0x05000D08, 0},
                                {'R', 0x05000D08, 0},
                                {'R', 0x05000D08, 0},
                                {'W', 0x05000D00, 0x1001F800},
                                {'R', 0x05000D08, 0},
                                {'W', 0x05000D18, 0}};
    EXPECT_EQ(accesses(link), want);
}

TEST_F(FlashEraseTest, PageListOnAppFlash0OneReadPerPageWhenReady)
{
    const uint8_t m[8] = {0x08, 0, 0, 0, 0, 0, 0, 0xF1};
    std::memcpy(appParams.af0EraseMask, m, 8);
    EXPECT_EQ(flash_erase(link.handle(), 2, &appParams), 1);
    std::vector<Access> want = {{'W', 0x07000318, FLASHCTL_UNLOCK_WORD}};
    for (uint32_t page : {4u, 56u, 57u, 58u, 59u, 63u}) {
        want.push_back({'W', 0x07000300, 0x10000000 + page * 2048});
        want.push_back({'R', 0x07000308, 0});
    }
    want.push_back({'W', 0x07000318, 0});
    EXPECT_EQ(accesses(link), want);
    EXPECT_EQ(want[1].value, 0x10002000u);
}

TEST_F(FlashEraseTest, UnknownTypeDoesNothing)
{
    EXPECT_EQ(flash_erase(link.handle(), 4, &appParams), 1);
    EXPECT_EQ(flash_erase(link.handle(), 0, &appParams), 1);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(FlashEraseTest, StatusBitThatNeverSetsEndsWithZeroAndRelocks)
{
    appParams.af0EraseMask[0] = 0x80;
    Module::statusReadsUntilDone = 1 << 30;
    flash_setErasePollTimeout(50);
    EXPECT_EQ(flash_erase(link.handle(), 2, &appParams), 0);
    auto a = accesses(link);
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[1], (Access{'W', 0x07000300, 0x10000000}));
    EXPECT_EQ(a.back(), (Access{'W', 0x07000318, 0}));
    EXPECT_EQ(errno, ETIMEDOUT);
}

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
    int failingWrite; // 0 unlock, 1 erase command, 2 lock
    int result;       // what the receive gives for that write
};

class FlashEraseWriteFailure : public FlashEraseTest,
                               public ::testing::WithParamInterface<WriteFailureCase> {};

// A mass erase examines no status register, so a write that is not answered
// must fail the erase itself: otherwise a run that only erases would end
// with success for a block that was never erased.
TEST_P(FlashEraseWriteFailure, UnansweredWriteFailsTheMassErase)
{
    const auto &c = GetParam();
    std::memset(appParams.af1EraseMask, 0xFF, 8);
    link.auto_reply = nullptr;
    for (int i = 0; i < c.failingWrite; i++)
        link.reply(kvtest::makeFrame(7, {0x12, 0}));
    if (c.result < 0)
        link.fail(c.result);
    else
        link.reply(kvtest::makeFrame(7, {})); // recv gives 0: no usable reply
    errno = 0;
    EXPECT_EQ(flash_erase(link.handle(), 3, &appParams), 0);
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
    link.replies.push_back({0, kvtest::makeFrame(7, {0x11})}); // too short to hold a word
    EXPECT_EQ(flash_erase(link.handle(), 3, &appParams), 0);
}

struct VerbosityCase {
    int verbosity;
    std::string err;
};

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
};

struct Copy {
    uint8_t sub, seq;
    uint32_t dst, len, src, sum, last;
};

class FlashProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        appDefaults(&appParams);
        link.auto_reply = Module::reply;
    }
    void TearDown() override { appParams.verbosity = 0; }

    std::vector<Download> downloads() const
    {
        std::vector<Download> v;
        for (const auto &f : link.sent)
            if (f[0] == KHI_SVC_DL && f[6] == 0x01)
                v.push_back({f[7], le32(f, 8), static_cast<uint16_t>(f[12] | (f[13] << 8)), le32(f, 14)});
        return v;
    }
    Copy copy() const
    {
        const auto &f = link.sent.back();
        EXPECT_EQ(f[0], KHI_SVC_DL);
        EXPECT_EQ(f.size(), 6u + 22u) << kvtest::describeFrame(f);
        return {f[6], f[7], le32(f, 8), le32(f, 12), le32(f, 16), le32(f, 20), le32(f, 24)};
    }
    // The bytes staged in shared RAM, in download order.
    Bytes staged() const
    {
        Bytes v;
        for (const auto &f : link.sent)
            if (f[0] == KHI_SVC_DL && f[6] == 0x01)
                v.insert(v.end(), f.begin() + 18, f.end());
        return v;
    }

    kvtest::TempDir dir;
    ScriptedLink link;
};

uint32_t checksumOf(const Bytes &b)
{
    uint32_t s = 0;
    for (auto x : b)
        s += x;
    return ~s;
}

TEST_F(FlashProgramTest, ThreeThousandBytesInThreeChunks)
{
    Bytes image = kvtest::patternBytes(3000, 1);
    auto path = dir.write("a.bin", image);
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0), 4);
    auto d = downloads();
    ASSERT_EQ(d.size(), 3u);
    const uint16_t sizes[] = {1496, 1496, 8};
    const uint32_t addrs[] = {0x04000000, 0x040005D8, 0x04000BB0};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(d[i].seq, i);
        EXPECT_EQ(d[i].total, 3000u);
        EXPECT_EQ(d[i].chunk, sizes[i]);
        EXPECT_EQ(d[i].address, addrs[i]);
    }
    EXPECT_EQ(staged(), image);
    Copy c = copy();
    EXPECT_EQ(c.sub, 0x02);
    EXPECT_EQ(c.seq, 3);
    EXPECT_EQ(c.dst, 0x08000000u);
    EXPECT_EQ(c.len, 3000u);
    EXPECT_EQ(c.src, 0x04000000u);
    EXPECT_EQ(c.sum, checksumOf(image));
    EXPECT_EQ(c.last, 0x08000000u);
}

TEST_F(FlashProgramTest, ExactlyOneChunk)
{
    auto path = dir.write("a.bin", kvtest::patternBytes(1496, 2));
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[2], path.c_str(), 1496, 7, 0), 9);
    EXPECT_EQ(downloads().size(), 1u);
    EXPECT_EQ(copy().dst, 0x06000000u);
}

TEST_F(FlashProgramTest, EmptyFileCopiesNothingWithAllOnesChecksum)
{
    auto path = dir.write("empty.bin", {});
    appParams.verbosity = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[1], path.c_str(), 1496, 5, 0), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fileLength: 0\nchecksum: FFFFFFFF\nDone!\n");
    EXPECT_TRUE(downloads().empty());
    Copy c = copy();
    EXPECT_EQ(c.seq, 5);
    EXPECT_EQ(c.len, 0u);
    EXPECT_EQ(c.sum, 0xFFFFFFFFu);
}

TEST_F(FlashProgramTest, ChecksumOfThreeBytes)
{
    auto path = dir.write("s.bin", {1, 2, 3});
    appParams.verbosity = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fileLength: 3\nchecksum: FFFFFFF9\n.Done!\n");
    EXPECT_EQ(copy().sum, 0xFFFFFFF9u);
}

TEST_F(FlashProgramTest, SequenceNumbersWrapOnTheWire)
{
    auto path = dir.write("w.bin", kvtest::patternBytes(20, 3));
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 10, 254, 0), 257);
    auto d = downloads();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].seq, 254);
    EXPECT_EQ(d[1].seq, 255);
    EXPECT_EQ(copy().seq, 0);
}

TEST_F(FlashProgramTest, MoreImagesToComeMarksTheCopyAndStillSucceeds)
{
    auto path = dir.write("u.bin", kvtest::patternBytes(100, 4));
    MemBlock region = {0x0801F800, 0, "User Block", "usr"};
    EXPECT_EQ(flash_program(link.handle(), &region, path.c_str(), 1496, 0, 2), 2);
    Copy c = copy();
    EXPECT_EQ(c.sub, 0x82);
    EXPECT_EQ(c.dst, 0x0801F800u);
}

TEST_F(FlashProgramTest, MissingFileSendsNothing)
{
    std::string path = dir.file("missing.bin");
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR reading " + path + ": ");
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(FlashProgramTest, RefusedDownloadStopsTheImage)
{
    auto path = dir.write("r.bin", kvtest::patternBytes(3000, 5));
    link.auto_reply = nullptr;
    link.replyPayload(2, {KHI_DL_ACK, 0});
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
    link.fail(-2);
    appParams.verbosity = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ".\nError Programming Flash (error: -3)\n");
}

TEST_F(FlashProgramTest, ChunkSizeOutsideAFrameIsRefused)
{
    auto path = dir.write("z.bin", kvtest::patternBytes(10, 7));
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 0, 0, 0), -1);
    EXPECT_EQ(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1505, 0, 0), -1);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(FlashProgramTest, DirectoryIsAReadErrorNotAnEmptyImage)
{
    std::string path = dir.path;
    EXPECT_EXIT(flash_program(link.handle(), &memBlocks[3], path.c_str(), 1496, 0, 0),
                ::testing::ExitedWithCode(1), "fread: Is a directory");
}

} // namespace
