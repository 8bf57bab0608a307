// Reading the module's memory back, against a scripted link that answers
// dump requests from an emulated memory: how a range is split into
// requests (addresses and counts on the wire), unaligned starts and ends,
// comparisons, blank checks and page maps, and what a failed or unfit
// reply gives.
#include <gtest/gtest.h>

#include <atomic>

#include <cerrno>
#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "readback.h"
#include "runStop.h"
#include "testutil.h"

namespace {

// The dump requests a range costs: the whole words that cover it,
// KHI_DUMP_MAX_WORDS at a time.
size_t requestsFor(uint32_t address, uint32_t length)
{
    const uint64_t first = address & ~3ull;
    const uint64_t end = (static_cast<uint64_t>(address) + length + 3) & ~3ull;
    const uint64_t words = (end - first) / 4;
    return static_cast<size_t>((words + KHI_DUMP_MAX_WORDS - 1) / KHI_DUMP_MAX_WORDS);
}

using Bytes = std::vector<uint8_t>;

uint32_t le32(const Bytes &b, size_t off)
{
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// A dump request on the wire: 6 header bytes, then 04, address, 00, count.
struct Request {
    uint32_t address;
    uint32_t count;
    bool operator==(const Request &o) const { return address == o.address && count == o.count; }
};
void PrintTo(const Request &r, std::ostream *os)
{
    char b[48];
    std::snprintf(b, sizeof b, "{0x%08X, %u}", r.address, r.count);
    *os << b;
}

// A scripted link whose empty queue is answered like the module does: a
// dump reply with the words asked for, from a memory in which every byte
// follows from its address (or is 0xFF when `erased`), with patches on top.
struct MemoryLink : kvtest::ScriptedLink {
    bool erased = false;
    std::map<uint32_t, uint8_t> patches;

    MemoryLink() { auto_reply = answer; }

    uint8_t byteAt(uint32_t a) const
    {
        if (auto it = patches.find(a); it != patches.end())
            return it->second;
        return erased ? 0xFF : static_cast<uint8_t>((a * 7u) ^ (a >> 8) ^ (a >> 16));
    }
    Bytes bytes(uint32_t address, uint32_t length) const
    {
        Bytes b(length);
        for (uint32_t i = 0; i < length; i++)
            b[i] = byteAt(address + i);
        return b;
    }
    // The read of the identity word that closes every walk.
    static bool isClosingRead(const Bytes &w)
    {
        return w == Bytes{7, 0, 0, 0, 6, 0, 0x01, 0x9C, 0x00, 0x00, 0x05, 0x20};
    }
    // The dump requests sent (the closing reads left out).
    size_t dumps() const { return requests().size(); }
    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        for (const auto &w : sent) {
            if (isClosingRead(w))
                continue;
            EXPECT_EQ(w.size(), 16u) << kvtest::describeFrame(w);
            EXPECT_EQ(w[0], 7) << kvtest::describeFrame(w);
            EXPECT_EQ(w[6], 0x04) << kvtest::describeFrame(w);
            if (w.size() >= 16)
                out.push_back({le32(w, 7), le32(w, 12)});
        }
        return out;
    }

    static bool answer(ScriptedLink *self, const Bytes &request, Bytes &reply)
    {
        const auto *m = static_cast<MemoryLink *>(self);
        if (isClosingRead(request)) {
            reply = kvtest::makeFrame(7, {0x11, 0x00, 0x02, 0x00, 0x00, 0x00});
            return true;
        }
        if (request.size() < 16 || request[6] != 0x04)
            return false;
        const uint32_t address = le32(request, 7), count = le32(request, 12);
        Bytes payload = {0x14, 0x00};
        for (uint32_t i = 0; i < count * 4; i++)
            payload.push_back(m->byteAt(address + i));
        // The module's dump reply is longer than 6 bytes: a single word
        // comes with a byte more.
        if (payload.size() <= 6)
            payload.push_back(0x00);
        reply = kvtest::makeFrame(7, payload);
        return true;
    }
};

// ------------------------------------------------------------ splitting

struct SplitCase {
    std::string name;
    uint32_t address;
    uint32_t length;
    std::vector<Request> expected;
};
void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

std::vector<Request> fullRequests(uint32_t address, uint32_t n, uint32_t lastCount)
{
    std::vector<Request> out;
    for (uint32_t i = 0; i < n; i++)
        out.push_back({address + i * 1512, 378});
    if (lastCount != 0)
        out.push_back({address + n * 1512, lastCount});
    return out;
}

std::vector<SplitCase> splitCases()
{
    return {
        // 0x20800 bytes are 33280 words: 88 requests of 378 and one of 16.
        {"WholeFlashBlock", 0x08000000, 0x20800, fullRequests(0x08000000, 88, 16)},
        {"OneWord", 0x08000000, 4, {{0x08000000, 1}}},
        {"OneByteAtTheEndOfAWord", 0x08000003, 1, {{0x08000000, 1}}},
        {"TwoBytesAcrossAWordBoundary", 0x08000003, 2, {{0x08000000, 2}}},
        {"UnalignedBothEnds", 0x08000001, 6, {{0x08000000, 2}}},
        {"ExactlyOneRequest", 0x08000000, 1512, {{0x08000000, 378}}},
        {"OneByteMoreThanARequest", 0x08000000, 1513, {{0x08000000, 378}, {0x080005E8, 1}}},
        {"UnalignedStartNeedsASecondRequest", 0x08000002, 1512, {{0x08000000, 378}, {0x080005E8, 1}}},
        {"TopOfTheAddressSpace", 0xFFFFFFFD, 3, {{0xFFFFFFFC, 1}}},
        {"Empty", 0x08000000, 0, {}},
    };
}

class ReadbackSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ReadbackSplit, RequestsOnTheWireAndTheBytesOfTheRange)
{
    const SplitCase &c = GetParam();
    MemoryLink link;
    Bytes out(c.length, 0xEE);
    ASSERT_EQ(readback_range(link.handle(), c.address, c.length, out.data()), 0);
    EXPECT_EQ(link.requests(), c.expected);
    EXPECT_EQ(out, link.bytes(c.address, c.length));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadbackSplit, ::testing::ValuesIn(splitCases()),
                         [](const auto &info) { return info.param.name; });

TEST(Readback, RequestFrameIsTheDumpCommand)
{
    MemoryLink link;
    uint8_t out[8];
    ASSERT_EQ(readback_range(link.handle(), 0x0801F802, 6, out), 0);
    ASSERT_EQ(link.sent.size(), 2u);
    const Bytes expected = {7, 0, 0, 0, 10, 0, 0x04, 0x00, 0xF8, 0x01, 0x08, 0x00, 2, 0, 0, 0};
    EXPECT_EQ(link.sent[0], expected) << "  sent:     " << kvtest::describeFrame(link.sent[0])
                                      << "\n  expected: " << kvtest::describeFrame(expected);
    EXPECT_TRUE(MemoryLink::isClosingRead(link.sent[1])) << kvtest::describeFrame(link.sent[1]);
}

// Dump replies carry no address: the walk ends with a read of the identity
// word, and a dump reply in its place (one left over from the dumps) fails
// the read instead of passing it.
TEST(Readback, ADumpReplyLeftOverFailsTheRead)
{
    for (bool leftOver : {false, true}) {
        SCOPED_TRACE(leftOver ? "left over" : "in step");
        kvtest::ScriptedLink link;
        Bytes dump = {0x14, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
        link.replyPayload(7, dump);
        link.replyPayload(7, leftOver ? dump : Bytes{0x11, 0x00, 0x02, 0x00, 0x00, 0x00});
        uint8_t out[8];
        errno = 0;
        const int r = readback_range(link.handle(), 0x08000000, 8, out);
        EXPECT_EQ(link.sent.size(), 2u);
        if (leftOver) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, EPROTO);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(Bytes(out, out + 8), Bytes(dump.begin() + 2, dump.end()));
        }
    }
}

TEST(Readback, WordsAreLittleEndian)
{
    kvtest::ScriptedLink link;
    link.replyPayload(7, {0x14, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    link.replyPayload(7, {0x11, 0x00, 0x02, 0x00, 0x00, 0x00}); // the closing read
    uint8_t out[5] = {};
    ASSERT_EQ(readback_range(link.handle(), 0x06000002, 5, out), 0);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x33, 0x44, 0x55, 0x66, 0x77}));
}

TEST(Readback, ProgressCountsTheBytesOfTheRange)
{
    MemoryLink link;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    readback_Progress progress = {
        [](void *context, uint32_t done, uint32_t total) {
            static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(context)->push_back({done, total});
        },
        &calls};
    Bytes out(3000);
    ASSERT_EQ(readback_range(link.handle(), 0x08000002, 3000, out.data(), &progress), 0);
    // Words from 0x08000000 to 0x08000BBC: 378 + 373 words, whose first two
    // and last two bytes lie outside the range.
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{{1510, 3000}, {3000, 3000}}));
}

// ------------------------------------------------------------ failures

struct FailureCase {
    std::string name;
    void (*script)(kvtest::ScriptedLink *link); // sets up the replies
    int result;
    int error; // errno afterwards
    size_t requests;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// A reply of the given service whose payload starts with `first` and
// carries `words` words.
void dumpReply(kvtest::ScriptedLink *link, uint8_t service, uint8_t first, size_t words)
{
    Bytes payload = {first, 0x00};
    payload.resize(2 + words * 4, 0xAB);
    link->replyPayload(service, payload);
}

void goodReply(kvtest::ScriptedLink *link)
{
    dumpReply(link, 7, 0x14, 378);
}

std::vector<FailureCase> failureCases()
{
    return {
        {"ShortDumpReply", [](kvtest::ScriptedLink *l) { dumpReply(l, 7, 0x14, 377); }, -1, EPROTO, 1},
        {"ReplyOfAnotherService", [](kvtest::ScriptedLink *l) { dumpReply(l, 2, 0x14, 378); }, -1, EPROTO, 1},
        {"ReplyThatIsNoDump", [](kvtest::ScriptedLink *l) { dumpReply(l, 7, 0x11, 378); }, -1, EPROTO, 1},
        {"NothingUsableArrived", [](kvtest::ScriptedLink *l) { l->emptyRecvResult = 0; }, -1, EPROTO, 1},
        {"ReceiveFails", [](kvtest::ScriptedLink *l) { l->fail(-1); }, -2, EPROTO, 1},
        {"SendFails",
         [](kvtest::ScriptedLink *l) {
             l->failSendAt = 0;
             l->sendResult = -5;
         },
         -5, EPROTO, 1},
        {"SecondRequestFailsAndNoThirdIsSent",
         [](kvtest::ScriptedLink *l) {
             goodReply(l);
             l->fail(-3);
         },
         -4, EPROTO, 2},
    };
}

class ReadbackFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReadbackFailure, ResultAndErrno)
{
    const FailureCase &c = GetParam();
    kvtest::ScriptedLink link;
    c.script(&link);
    Bytes out(3 * 1512);
    errno = 0;
    EXPECT_EQ(readback_range(link.handle(), 0x08000000, static_cast<uint32_t>(out.size()), out.data()), c.result);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(link.sent.size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadbackFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto &info) { return info.param.name; });

TEST(Readback, RangePastTheTopOfTheAddressSpaceSendsNothing)
{
    MemoryLink link;
    uint8_t out[8];
    errno = 0;
    EXPECT_EQ(readback_range(link.handle(), 0xFFFFFFFC, 5, out), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(readback_range(link.handle(), 0x08000000, 4, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(link.sent.empty());
}

// A stop asked for between two requests ends the walk before the next one.
TEST(Readback, StopRequestEndsTheWalkBeforeTheNextRequest)
{
    MemoryLink link;
    std::atomic<int> stop{0};
    RunStopScope scope(&stop);
    readback_Progress stopAfterFirst = {
        [](void *request, uint32_t, uint32_t) { static_cast<std::atomic<int> *>(request)->store(SIGINT); },
        &stop};
    Bytes out(3 * 1512);
    errno = 0;
    int r = readback_range(link.handle(), 0x08000000, static_cast<uint32_t>(out.size()), out.data(), &stopAfterFirst);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(link.dumps(), 1u);
}

// ------------------------------------------------------------ comparisons

TEST(ReadbackCompare, EqualRangeReadsItAll)
{
    MemoryLink link;
    const Bytes expected = link.bytes(0x06000003, 4000);
    readback_Diff diff{0x1234, 1, 2};
    EXPECT_EQ(readback_compare(link.handle(), 0x06000003, expected.data(), 4000, &diff), 0);
    EXPECT_EQ(link.dumps(), requestsFor(0x06000003, 4000));
    EXPECT_EQ(diff.address, 0x1234u) << "untouched when equal";
}

struct DiffCase {
    std::string name;
    uint32_t offset; // of the differing byte within the range
    size_t requests; // sent until the difference was seen
};
void PrintTo(const DiffCase &c, std::ostream *os) { *os << c.name; }

class ReadbackCompareDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(ReadbackCompareDiff, FirstDifferenceAndNoFurtherRequests)
{
    const DiffCase &c = GetParam();
    MemoryLink link;
    const uint32_t address = 0x08000002, length = 5000;
    Bytes expected = link.bytes(address, length);
    expected[c.offset] = static_cast<uint8_t>(expected[c.offset] ^ 0x5A);
    // A later difference must not be the one reported.
    expected[length - 1] = static_cast<uint8_t>(expected[length - 1] ^ 0x01);
    readback_Diff diff{};
    ASSERT_EQ(readback_compare(link.handle(), address, expected.data(), length, &diff), 1);
    EXPECT_EQ(diff.address, address + c.offset);
    EXPECT_EQ(diff.flash, link.byteAt(address + c.offset));
    EXPECT_EQ(diff.expected, expected[c.offset]);
    EXPECT_EQ(link.dumps(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadbackCompareDiff,
                         ::testing::Values(DiffCase{"FirstByte", 0, 1}, DiffCase{"LastByteOfFirstRequest", 1509, 1},
                                           DiffCase{"FirstByteOfSecondRequest", 1510, 2},
                                           DiffCase{"LastByte", 4999, 4}),
                         [](const auto &info) { return info.param.name; });

TEST(ReadbackCompare, FailureIsPassedOn)
{
    kvtest::ScriptedLink link;
    link.fail(-1);
    const Bytes expected(100, 0);
    readback_Diff diff{};
    EXPECT_EQ(readback_compare(link.handle(), 0x08000000, expected.data(), 100, &diff), -2);
}

TEST(ReadbackBlank, ErasedRangeIsBlank)
{
    MemoryLink link;
    link.erased = true;
    EXPECT_EQ(readback_blank(link.handle(), 0x03000000, 0x20800, nullptr), 0);
    EXPECT_EQ(link.dumps(), 89u);
}

TEST(ReadbackBlank, ProgrammedByteIsNamed)
{
    MemoryLink link;
    link.erased = true;
    link.patches[0x03001001] = 0xFE;
    readback_Diff diff{};
    ASSERT_EQ(readback_blank(link.handle(), 0x03000000, 0x2000, &diff), 1);
    EXPECT_EQ(diff.address, 0x03001001u);
    EXPECT_EQ(diff.flash, 0xFE);
    EXPECT_EQ(diff.expected, 0xFF);
}

// ------------------------------------------------------------ page map

TEST(ReadbackPages, PagesThatHoldAByteOtherThanFF)
{
    MemoryLink link;
    link.erased = true;
    const uint32_t base = 0x08000000;
    link.patches[base] = 0x00;                    // page 0, first byte
    link.patches[base + 6 * 2048 - 1] = 0x7F;      // page 5, last byte
    link.patches[base + 63 * 2048 + 2047] = 0x00;  // page 63, last byte
    link.patches[base + 64 * 2048] = 0x00;         // past the pages: not read
    uint8_t inUse[64];
    ASSERT_EQ(readback_pagesInUse(link.handle(), base, 2048, 64, inUse), 3);
    for (uint32_t p = 0; p < 64; p++)
        EXPECT_EQ(inUse[p], (p == 0 || p == 5 || p == 63) ? 1 : 0) << "page " << p;
    EXPECT_EQ(link.dumps(), requestsFor(base, 64 * 2048));
    for (const Request &r : link.requests())
        EXPECT_LE(r.address + 4 * r.count, base + 64 * 2048);
}

TEST(ReadbackPages, FailureIsPassedOn)
{
    kvtest::ScriptedLink link;
    goodReply(&link);
    link.fail(-2);
    uint8_t inUse[64];
    EXPECT_EQ(readback_pagesInUse(link.handle(), 0x08000000, 2048, 64, inUse), -3);
    errno = 0;
    EXPECT_EQ(readback_pagesInUse(link.handle(), 0x08000000, 0, 64, inUse), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
