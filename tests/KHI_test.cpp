// The host-interface command set against a scripted in-memory link: the
// request bytes of every command, how each reads its reply, and what it
// returns when the link fails.
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "KHI.h"
#include "testutil.h"

using kvtest::ScriptedLink;
using Bytes = std::vector<uint8_t>;

namespace {

// Compares a sent wire image with the expected one, decoding both on failure.
void expectWire(const Bytes &actual, const Bytes &expected)
{
    EXPECT_EQ(actual, expected) << "  sent:     " << kvtest::describeFrame(actual)
                                << "\n  expected: " << kvtest::describeFrame(expected);
}

// Least significant byte first whatever the host's byte order: 0x5DC becomes DC 05 00 00.
Bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Joins the parts in the order given, so a case can mix literal bytes with le32 fields and still
// read in wire order.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------- requests

struct RequestCase {
    std::string name;
    // Issues one command on the handle it is given. The command's own result is dropped, since
    // these cases look at the sent bytes alone.
    std::function<void(KHI_Handle *)> issue;
    Bytes expected; // wire image: header and payload
};
// googletest finds this overload through the argument's namespace and prints the case name in
// place of a raw byte dump of the record.
void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

const Bytes kChunk3 = {0xAA, 0xBB, 0xCC};
const Bytes kS2wf3 = {0xDE, 0xAD, 0xBE};

// Each image is a six-byte header (service, three zero bytes, payload length low byte first)
// followed by the payload. For Read the length is 6: command 0x01, the address 0x05000D00 as 00 0D
// 00 05, and the width 32 as 0x20. The headers are written out by hand so that a wrong length
// field cannot hide behind a shared frame builder. No reply is scripted, so these commands must
// send before they look at any answer.
std::vector<RequestCase> requestCases()
{
    return {
        {"Read", [](KHI_Handle *h) { KHI_ROMDBG_Read(h, 0x05000D00, 32); },
         {7, 0, 0, 0, 6, 0, 0x01, 0x00, 0x0D, 0x00, 0x05, 0x20}},
        {"ReadChecked",
         [](KHI_Handle *h) {
             uint32_t w = 0;
             KHI_ROMDBG_ReadChecked(h, 0x05000D00, 32, &w);
         },
         {7, 0, 0, 0, 6, 0, 0x01, 0x00, 0x0D, 0x00, 0x05, 0x20}},
        {"WhoAreYou", [](KHI_Handle *h) { KHI_WhoAreYou(h); },
         {7, 0, 0, 0, 6, 0, 0x01, 0x9C, 0x00, 0x00, 0x05, 0x20}},
        {"Write", [](KHI_Handle *h) { KHI_ROMDBG_Write(h, 0x07000418, 32, 0x12345678); },
         {7, 0, 0, 0, 10, 0, 0x02, 0x18, 0x04, 0x00, 0x07, 0x20, 0x78, 0x56, 0x34, 0x12}},
        {"Modify",
         [](KHI_Handle *h) { KHI_ROMDBG_Modify(h, 0x01020304, 32, 0xAABBCCDD, 0x11223344); },
         {7, 0, 0, 0, 14, 0, 0x03, 0x04, 0x03, 0x02, 0x01, 0x20, 0xDD, 0xCC, 0xBB, 0xAA, 0x44,
          0x33, 0x22, 0x11}},
        {"Dump",
         [](KHI_Handle *h) {
             // Sized for the largest reply and not for the 0x20 words asked for, because the dump
             // stores as many words as the reply carries.
             uint32_t words[KHI_DUMP_MAX_WORDS];
             KHI_ROMDBG_Dump(h, 0x04000100, 0x20, words);
         },
         {7, 0, 0, 0, 10, 0, 0x04, 0x00, 0x01, 0x00, 0x04, 0x00, 0x20, 0x00, 0x00, 0x00}},
        {"DownloadChunk",
         [](KHI_Handle *h) { KHI_DL_DL(h, 7, 0x00012345, 3, 0x04000010, kChunk3.data()); },
         {2, 0, 0, 0, 15, 0, 0x01, 0x07, 0x45, 0x23, 0x01, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00,
          0x04, 0xAA, 0xBB, 0xCC}},
        {"DownloadEmptyChunk",
         [](KHI_Handle *h) { KHI_DL_DL(h, 1, 100, 0, 0x04000000, nullptr); },
         {2, 0, 0, 0, 12, 0, 0x01, 0x01, 100, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x04}},
        {"DownloadSeq255",
         [](KHI_Handle *h) { KHI_DL_DL(h, 255, 1, 0, 0x04000000, nullptr); },
         {2, 0, 0, 0, 12, 0, 0x01, 0xFF, 1, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x04}},
        {"CopyMoreFollow",
         [](KHI_Handle *h) {
             // The first argument shows up in the top bit of the command byte: 3 gives 0x82, while
             // 0 in the next case gives 0x02. The length 22 is these two leading bytes plus five
             // 32-bit fields, which go out in argument order.
             KHI_DL_Copy(h, 3, 9, 0x08010000, 0x5DC, 0x04000000, 0xCAFEF00D, 0x08000000);
         },
         cat({{2, 0, 0, 0, 22, 0, 0x82, 0x09}, le32(0x08010000), le32(0x5DC), le32(0x04000000),
              le32(0xCAFEF00D), le32(0x08000000)})},
        {"CopyLastImage",
         [](KHI_Handle *h) { KHI_DL_Copy(h, 0, 0, 0x07000000, 1, 0x04000000, 2, 3); },
         cat({{2, 0, 0, 0, 22, 0, 0x02, 0x00}, le32(0x07000000), le32(1), le32(0x04000000),
              le32(2), le32(3)})},
        {"MibGet", [](KHI_Handle *h) { KHI_KM_MibGet(h, 0x1234, 0x0001); },
         {1, 0, 0, 0, 7, 0, 0x01, 0x04, 0x01, 0x34, 0x12, 0x01, 0x00}},
        {"S2wfSendEmpty", [](KHI_Handle *h) { KHI_S2WF_Send(h, nullptr, 0); },
         {1, 0, 0, 0, 0, 0}},
        {"S2wfSendBytes", [](KHI_Handle *h) { KHI_S2WF_Send(h, kS2wf3.data(), 3); },
         {1, 0, 0, 0, 3, 0, 0xDE, 0xAD, 0xBE}},
    };
}

class KhiRequestBytes : public testing::TestWithParam<RequestCase> {};

TEST_P(KhiRequestBytes, SendsExactlyTheseBytes)
{
    ScriptedLink link;
    GetParam().issue(link.handle());
    // Has to stop the test on failure, because the next line indexes the first sent frame.
    ASSERT_EQ(link.sent.size(), 1u);
    expectWire(link.sent[0], GetParam().expected);
}

// The name becomes part of the test's name, so within a suite it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, KhiRequestBytes, testing::ValuesIn(requestCases()),
                         [](const auto &info) { return info.param.name; });

// ------------------------------------------------------- transport results

struct ResultCase {
    std::string name;
    // Counts sends from 0, so 0 makes the first one fail.
    int failSendAt;            // -1: every send succeeds
    int sendResult;            // the failing send's code
    // Handed out in order, one for each receive.
    std::vector<ScriptedLink::Reply> replies;
    std::function<int(KHI_Handle *)> call;
    int expected;
    // Tells a command that stops after a failed send (0) from one that goes on to receive
    // regardless (1).
    int expectedRecvCalls;
};
void PrintTo(const ResultCase &c, std::ostream *os) { *os << c.name; }

// Holds the largest dump, so a reply of any length a case might script stays inside it.
uint32_t g_dumpWords[KHI_DUMP_MAX_WORDS];

int callDump(KHI_Handle *h) { return KHI_ROMDBG_Dump(h, 0x04000000, 4, g_dumpWords); }
int callWrite(KHI_Handle *h) { return KHI_ROMDBG_Write(h, 0x07000418, 32, 1); }
int callMib(KHI_Handle *h) { return KHI_KM_MibGet(h, 0x1234, 0x0001); }
int callDl(KHI_Handle *h) { return KHI_DL_DL(h, 3, 3, 3, 0x04000000, kChunk3.data()); }
// Sequence number 3 has to match byte 1 of the acknowledgement in the CopyAcknowledged case, or
// that case would turn into a refusal.
int callCopy(KHI_Handle *h) { return KHI_DL_Copy(h, 0, 3, 0x08000000, 3, 0x04000000, 0, 0); }
int callS2wfSend(KHI_Handle *h) { return KHI_S2WF_Send(h, kS2wf3.data(), 3); }
// A result of 0 in the record makes the link report the payload's length: a four-byte payload
// makes the receive return 4. A non-zero result is returned as it stands.
ScriptedLink::Reply payloadReply(uint8_t service, const Bytes &payload)
{
    return {0, kvtest::makeFrame(service, payload)};
}

// Three conventions are pinned here. Write passes the receive result through and ignores a failed
// send, so a send result of -5 followed by a two-byte reply still gives 2. Dump, MibGet, download
// and copy return a send failure unchanged but lower a receive failure by one. MibGet gives -1
// even when a reply arrives. The WLAN send returns the bytes sent, 6 of header plus 3 of data
// making 9.
std::vector<ResultCase> resultCases()
{
    // With -2 the outcomes stay distinct: passed through it is -2, lowered by one it is -3, and
    // neither can be mistaken for the plain -1 used for refusals.
    const ScriptedLink::Reply recvFails2{-2, {}};
    return {
        {"WriteReturnsRecvLength", -1, 0, {payloadReply(7, {0x12, 0, 0, 0})}, callWrite, 4, 1},
        {"WriteRecvFailureUnchanged", -1, 0, {recvFails2}, callWrite, -2, 1},
        {"WriteIgnoresSendFailure", 0, -5, {payloadReply(7, {0x12, 0})}, callWrite, 2, 1},
        {"DumpSendFailureUnchanged", 0, -7, {}, callDump, -7, 0},
        {"DumpRecvFailureMinusOne", -1, 0, {recvFails2}, callDump, -3, 1},
        {"MibGetSendFailureNoRecv", 0, -1, {}, callMib, -1, 0},
        {"MibGetRecvFailureMinusOne", -1, 0, {recvFails2}, callMib, -3, 1},
        {"MibGetReplyArrived", -1, 0, {payloadReply(1, {0x02, 0x04, 0x01, 0, 0})}, callMib, -1, 1},
        {"DownloadSendFailureUnchanged", 0, -4, {}, callDl, -4, 0},
        {"DownloadRecvFailureMinusOne", -1, 0, {recvFails2}, callDl, -3, 1},
        {"CopySendFailureUnchanged", 0, -4, {}, callCopy, -4, 0},
        {"CopyRecvFailureMinusOne", -1, 0, {recvFails2}, callCopy, -3, 1},
        {"CopyAcknowledged", -1, 0, {payloadReply(2, {0x05, 0x03})}, callCopy, 1, 1},
        {"S2wfSendFailureUnchanged", 0, -3, {}, callS2wfSend, -3, 0},
        {"S2wfSendResultUnchanged", -1, 0, {}, callS2wfSend, 9, 0},
    };
}

class KhiTransportResults : public testing::TestWithParam<ResultCase> {};

TEST_P(KhiTransportResults, FollowTheResultConvention)
{
    const ResultCase &c = GetParam();
    ScriptedLink link;
    link.failSendAt = c.failSendAt;
    link.sendResult = c.sendResult;
    for (const auto &r : c.replies)
        link.replies.push_back(r);
    EXPECT_EQ(c.call(link.handle()), c.expected);
    EXPECT_EQ(link.recvCalls, c.expectedRecvCalls);
    // Holds for the failing sends too, because the link records a frame even when it reports an
    // error. A count of 2 would mean the command had retried.
    EXPECT_EQ(link.sent.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, KhiTransportResults, testing::ValuesIn(resultCases()),
                         [](const auto &info) { return info.param.name; });

// ------------------------------------------------------------ read words

TEST(KhiRomdbgRead, ReturnsTheReplyWordAndIgnoresTheRest)
{
    ScriptedLink link;
    // Service, length and bytes 0-1 are not examined.
    link.replyPayload(9, {0xEE, 0xEE, 0x78, 0x56, 0x34, 0x12});
    // The word is payload bytes 2 to 5, low byte first: 78 56 34 12 reads as 0x12345678.
    EXPECT_EQ(KHI_ROMDBG_Read(link.handle(), 0x05000D08, 32), 0x12345678u);
}

// Request and reply share one record, so after a failed receive the word is taken from what was
// sent. The caller gets no sign of the failure; ReadChecked is the variant that reports it.
TEST(KhiRomdbgRead, FailedReceiveLeavesTheRequestBytesAsTheWord)
{
    ScriptedLink link;
    link.fail(-1);
    // Payload bytes 2-5 of the request: address bytes 0D 00 05 and width 0x20.
    EXPECT_EQ(KHI_ROMDBG_Read(link.handle(), 0x05000D00, 32), 0x2005000Du);
}

TEST(KhiRomdbgModify, ReturnsTheReplyWord)
{
    ScriptedLink link;
    // The word starts at payload byte 2, as for Read, so 44 33 22 11 gives 0x11223344.
    link.replyPayload(7, {0x03, 0x00, 0x44, 0x33, 0x22, 0x11});
    EXPECT_EQ(KHI_ROMDBG_Modify(link.handle(), 0x100, 32, 1, 2), 0x11223344u);
}

struct CheckedCase {
    std::string name;
    int failSendAt;
    int sendResult;
    std::vector<ScriptedLink::Reply> replies;
    // What the receive returns once no scripted reply is left. It matters only for a case whose
    // reply list is empty and whose send succeeds.
    int emptyRecvResult;
    int expected;
    uint32_t expectedWord;
    int expectedRecvCalls;
};
void PrintTo(const CheckedCase &c, std::ostream *os) { *os << c.name; }

class KhiRomdbgReadChecked : public testing::TestWithParam<CheckedCase> {};

TEST_P(KhiRomdbgReadChecked, ReportsTheExchange)
{
    const CheckedCase &c = GetParam();
    ScriptedLink link;
    link.failSendAt = c.failSendAt;
    link.sendResult = c.sendResult;
    link.emptyRecvResult = c.emptyRecvResult;
    for (const auto &r : c.replies)
        link.replies.push_back(r);
    // Filled beforehand so that a write to the output on a failing path shows. The value must stay
    // equal to kUntouched, which the cases expect back.
    uint32_t word = 0xA5A5A5A5;
    EXPECT_EQ(KHI_ROMDBG_ReadChecked(link.handle(), 0x05000D08, 32, &word), c.expected);
    EXPECT_EQ(word, c.expectedWord);
    EXPECT_EQ(link.recvCalls, c.expectedRecvCalls);
}

// Must match the initial value of the word in the test above, or the failure cases would compare
// against the wrong filler.
const uint32_t kUntouched = 0xA5A5A5A5;

// Success is reported as 0, not as a length, and only then is the word stored: 02 00 00 80 gives
// 0x80000002. A failed send keeps its code, and a failed receive of -2 becomes -3. A reply needs
// two leading bytes plus four of word, so one of five bytes gives -1, as does a receive that
// returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, KhiRomdbgReadChecked,
    testing::Values(
        CheckedCase{"Success", -1, 0, {payloadReply(7, {0x11, 0, 0x02, 0, 0, 0x80})}, -1, 0,
                    0x80000002u, 1},
        CheckedCase{"SendFails", 0, -4, {}, -1, -4, kUntouched, 0},
        CheckedCase{"RecvFails", -1, 0, {{-2, {}}}, -1, -3, kUntouched, 1},
        // Nothing usable arrived: the record still holds the request.
        CheckedCase{"RecvGivesZero", -1, 0, {}, 0, -1, kUntouched, 1},
        CheckedCase{"ReplyTooShort", -1, 0, {payloadReply(7, {0x11, 0, 0x02, 0, 0})}, -1, -1,
                    kUntouched, 1}),
    [](const auto &info) { return info.param.name; });

// -------------------------------------------------------------- whoareyou

struct WhoCase {
    std::string name;
    uint32_t word;
    int expected;
};
void PrintTo(const WhoCase &c, std::ostream *os) { *os << c.name; }

class KhiWhoAreYou : public testing::TestWithParam<WhoCase> {};

TEST_P(KhiWhoAreYou, MapsTheIdentityWord)
{
    ScriptedLink link;
    // Puts the word at payload bytes 2 to 5, where the read underneath picks it up.
    link.replyPayload(7, cat({{0x01, 0x00}, le32(GetParam().word)}));
    EXPECT_EQ(KHI_WhoAreYou(link.handle()), GetParam().expected);
}

// The word is judged as a signed number: anything above 2 becomes -1, while 0 to 2 and negative
// values come back as they are. That is why 0x80000000 gives INT_MIN, whereas 0xFFFFFFFF is
// already -1 and looks the same as an unknown identity.
INSTANTIATE_TEST_SUITE_P(Words, KhiWhoAreYou,
                         testing::Values(WhoCase{"Zero", 0, 0}, WhoCase{"One", 1, 1},
                                         WhoCase{"Two", 2, 2}, WhoCase{"Three", 3, -1},
                                         WhoCase{"LargestPositive", 0x7FFFFFFF, -1},
                                         WhoCase{"TopBitSet", 0x80000000u, INT_MIN},
                                         WhoCase{"AllOnes", 0xFFFFFFFFu, -1}),
                         [](const auto &info) { return info.param.name; });

// ------------------------------------------------------------------- dump

struct DumpCase {
    std::string name;
    Bytes frame;               // reply wire image
    size_t expectedWords;      // words stored from payload byte 2
};
void PrintTo(const DumpCase &c, std::ostream *os) { *os << c.name; }

// Builds a reply whose bytes from offset 2 on differ from their neighbours, so a shifted or
// swapped word is noticed. Bytes 2 to 5 are 0F 16 1D 24, making the first word 0x241D160F. Byte 1
// stays zero.
Bytes dumpReply(uint8_t service, uint8_t first, size_t length)
{
    Bytes payload(length);
    // Indexing an empty vector would be undefined, so a length of 0 leaves the payload alone.
    if (length > 0)
        payload[0] = first;
    for (size_t i = 2; i < length; i++)
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    return kvtest::makeFrame(service, payload);
}

class KhiRomdbgDump : public testing::TestWithParam<DumpCase> {};

TEST_P(KhiRomdbgDump, StoresWordsByReplyLength)
{
    const DumpCase &c = GetParam();
    ScriptedLink link;
    link.reply(c.frame);
    const uint32_t sentinel = 0xDEADBEEF;
    // One word more than the maximum, so that the element after the last stored word exists even
    // for a full reply and can be checked for an overrun.
    std::vector<uint32_t> words(KHI_DUMP_MAX_WORDS + 1, sentinel);
    // Asks for one word whatever the reply carries: the store follows the reply.
    EXPECT_EQ(KHI_ROMDBG_Dump(link.handle(), 0x04000000, 1, words.data()), 0);
    for (size_t i = 0; i < c.expectedWords; i++) {
        // Skips the 6 header bytes and the 2 leading payload bytes; word 1 therefore starts at
        // frame offset 12.
        size_t off = 6 + 2 + 4 * i;
        uint32_t want = static_cast<uint32_t>(c.frame[off]) |
                        (static_cast<uint32_t>(c.frame[off + 1]) << 8) |
                        (static_cast<uint32_t>(c.frame[off + 2]) << 16) |
                        (static_cast<uint32_t>(c.frame[off + 3]) << 24);
        ASSERT_EQ(words[i], want) << "word " << i;
    }
    EXPECT_EQ(words[c.expectedWords], sentinel) << "stored past word " << c.expectedWords;
}

Bytes oversizedDumpReply()
{
    // A length field of 0xFFFF over a full payload: at most 378 words fit.
    Bytes f = dumpReply(7, 0x14, KHI_MAX_PAYLOAD);
    // Bytes 4 and 5 are the length field. Only the claim changes; the frame keeps its real size,
    // so a dump that trusted the field would run past the record.
    f[4] = 0xFF;
    f[5] = 0xFF;
    return f;
}

// Length 6 stores nothing. Above that the count is (length - 2) / 4 rounded down: 7, 8 and 9 give
// 1, 10 gives 2, and the full 1516 gives 1514 / 4 = 378. A reply with another service or another
// first byte than 0x14 stores nothing either, yet the result is still 0, so the return value alone
// does not tell whether words arrived.
INSTANTIATE_TEST_SUITE_P(
    Replies, KhiRomdbgDump,
    testing::Values(DumpCase{"Length6", dumpReply(7, 0x14, 6), 0},
                    DumpCase{"Length7", dumpReply(7, 0x14, 7), 1},
                    DumpCase{"Length8", dumpReply(7, 0x14, 8), 1},
                    DumpCase{"Length9", dumpReply(7, 0x14, 9), 1},
                    DumpCase{"Length10", dumpReply(7, 0x14, 10), 2},
                    DumpCase{"FullPayload", dumpReply(7, 0x14, KHI_MAX_PAYLOAD), 378},
                    DumpCase{"LengthFieldPastPayload", oversizedDumpReply(), 378},
                    DumpCase{"WrongService", dumpReply(2, 0x14, 10), 0},
                    DumpCase{"WrongReplyCode", dumpReply(7, 0x15, 10), 0}),
    [](const auto &info) { return info.param.name; });

// --------------------------------------------------------------- download

struct RefusalCase {
    std::string name;
    uint8_t seq;
    Bytes reply;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class KhiDownloadRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(KhiDownloadRefused, ReturnsMinusOneWithoutResending)
{
    const RefusalCase &c = GetParam();
    ScriptedLink link;
    link.reply(c.reply);
    // Output is captured because a refusal must print no resend notice, which separates it from a
    // reply that triggers a resend.
    testing::internal::CaptureStdout();
    int r = KHI_DL_DL(link.handle(), c.seq, 3, 3, 0x04000000, kChunk3.data());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(out, "");
}

// An acknowledgement counts only with service 2, a length of at least 2, first byte 0x05 and the
// request's own sequence number; each of the first three cases breaks one of these. A reply
// starting with 0x04 asks for a resend only if byte 2 is 0x11, so 0x12 ends the download at once.
INSTANTIATE_TEST_SUITE_P(
    Replies, KhiDownloadRefused,
    testing::Values(
        // Sequence 0 so that a cleared byte 1 would match if the length were ignored.
        RefusalCase{"AckOfLengthOne", 0, kvtest::makeFrame(2, {0x05})},
        RefusalCase{"AckOfOtherSeq", 4, kvtest::makeFrame(2, {0x05, 0x05})},
        RefusalCase{"AckOnOtherService", 4, kvtest::makeFrame(7, {0x05, 0x04})},
        RefusalCase{"NakOtherReason", 4, kvtest::makeFrame(2, {0x04, 0x04, 0x12})},
        RefusalCase{"EmptyReply", 0, kvtest::makeFrame(2, {})}),
    [](const auto &info) { return info.param.name; });

// Downloads that end acknowledged: every frame sent (the first and each
// resend) is the same download request, one notice per resend request on
// standard output, result 1.
struct AcceptedCase {
    std::string name;
    uint8_t seq;
    uint32_t total;
    Bytes chunk;
    uint32_t address;
    std::vector<Bytes> replies; // reply wire images, in order
    // The exact text expected on standard output, so an extra notice fails as well as a missing
    // one.
    std::string out;
    // The first send plus one for each resend request among the replies.
    size_t sends;
};
void PrintTo(const AcceptedCase &c, std::ostream *os) { *os << c.name; }

// Lays out the request fields in wire order: command, sequence number, 32-bit total, 16-bit chunk
// size, 32-bit address, then the data. The fixed fields take 1 + 1 + 4 + 2 + 4 = 12 bytes.
Bytes downloadWire(uint8_t seq, uint32_t total, const Bytes &chunk, uint32_t address)
{
    // Low byte first, so the largest chunk of 1504 bytes (0x5E0) is written E0 05.
    const Bytes size = {static_cast<uint8_t>(chunk.size()), static_cast<uint8_t>(chunk.size() >> 8)};
    return kvtest::makeFrame(2, cat({{0x01, seq}, le32(total), size, le32(address), chunk}));
}

std::vector<AcceptedCase> acceptedCases()
{
    // The notice prints the sequence number in decimal; the acknowledgement that ends this case
    // carries the same 200 as 0xC8.
    const std::string resend = "resending seqNbr: 200\n";
    return {
        {"AcknowledgedAtOncePrintsNothing", 9, 3, kChunk3, 0x04000000, {kvtest::makeFrame(2, {0x05, 0x09})}, "", 1},
        {"Seq255MatchesItsAcknowledgement", 255, 3, kChunk3, 0x04000000, {kvtest::makeFrame(2, {0x05, 0xFF})}, "",
         1},
        // Service, length and byte 1 of a resend request are not examined.
        {"ResendsTheSameFrameOnEachResendRequest",
         200,
         0x1000,
         kChunk3,
         0x04000600,
         {kvtest::makeFrame(2, {0x04, 0x00, 0x11}), kvtest::makeFrame(7, {0x04, 0x99, 0x11, 0x00}),
          kvtest::makeFrame(1, {0x04, 0xC8, 0x11}), kvtest::makeFrame(2, {0x05, 0xC8})},
         resend + resend + resend,
         4},
        // The largest chunk fills the frame: 12 bytes of fields and 1504 bytes.
        {"ChunkOfMostBytesFillsTheFrame", 0, KHI_DL_MAX_CHUNK, kvtest::patternBytes(KHI_DL_MAX_CHUNK, 3),
         0x04000000, {kvtest::makeFrame(2, {0x05, 0x00})}, "", 1},
    };
}

class KhiDownloadAccepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(KhiDownloadAccepted, SendsTheSameRequestUntilAcknowledged)
{
    const AcceptedCase &c = GetParam();
    ScriptedLink link;
    for (const Bytes &r : c.replies)
        link.reply(r);
    testing::internal::CaptureStdout();
    int r = KHI_DL_DL(link.handle(), c.seq, c.total, static_cast<uint16_t>(c.chunk.size()), c.address,
                      c.chunk.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(link.sent.size(), c.sends);
    const Bytes expected = downloadWire(c.seq, c.total, c.chunk, c.address);
    // Looks at the resends as well as the first frame, which would expose a resend carrying bytes
    // left behind by a reply.
    for (const Bytes &sent : link.sent)
        expectWire(sent, expected);
}

INSTANTIATE_TEST_SUITE_P(Replies, KhiDownloadAccepted, testing::ValuesIn(acceptedCases()),
                         [](const auto &info) { return info.param.name; });

// The resends of one chunk are bounded: a module that asks for the chunk
// again and again ends the download instead of holding the tool for ever.
// The bound itself still goes through: a noisy line may need many resends.
TEST(KhiDownload, ResendsOfOneChunkAreBounded)
{
    struct Case {
        uint32_t resendRequests;
        int result;
        int err;
    };
    // With exactly the maximum number of requests the acknowledgement is still reached and the
    // result is 1. One request more gives -1 with EAGAIN, and the queued acknowledgement is left
    // unread.
    for (Case c : {Case{KHI_DL_MAX_RESENDS, 1, 0}, Case{KHI_DL_MAX_RESENDS + 1, -1, EAGAIN}}) {
        ScriptedLink link;
        for (uint32_t i = 0; i < c.resendRequests; i++)
            link.replyPayload(2, {0x04, 0x07, 0x11});
        link.replyPayload(2, {0x05, 0x07});
        testing::internal::CaptureStdout();
        errno = 0;
        int r = KHI_DL_DL(link.handle(), 7, 3, 3, 0x04000000, kChunk3.data());
        // Saved before the captured output is fetched, since that involves file operations which
        // may change errno.
        const int err = errno;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << c.resendRequests << " resend requests";
        // errno means something only after a failure; a successful call may leave any value there.
        if (c.result < 0) {
            EXPECT_EQ(err, c.err);
        }
        // One send more than the resends that were honoured.
        EXPECT_EQ(link.sent.size(), std::min<size_t>(c.resendRequests, KHI_DL_MAX_RESENDS) + 1);
        size_t notices = 0;
        for (size_t at = out.find("resending seqNbr: 7\n"); at != std::string::npos;
             at = out.find("resending seqNbr: 7\n", at + 1))
            notices++;
        // The request that goes over the limit prints no notice, so both cases expect the maximum.
        EXPECT_EQ(notices, std::min<size_t>(c.resendRequests, KHI_DL_MAX_RESENDS));
    }
}

TEST(KhiDownload, ClearsTheReplyBeforeEveryReceive)
{
    ScriptedLink link;
    link.replyPayload(2, {0x04, 0x00, 0x11});
    // Only the header and two payload bytes arrive; byte 2 of the earlier
    // resend request would still read 0x11 had the record not been cleared.
    link.reply({0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00});
    testing::internal::CaptureStdout();
    int r = KHI_DL_DL(link.handle(), 1, 3, 3, 0x04000000, kChunk3.data());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    // A stale 0x11 would have passed for another resend request and led to a third send.
    EXPECT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(link.recvCalls, 2);
    EXPECT_EQ(out, "resending seqNbr: 1\n");
}

// Wraps a scripted link's recv to note whether every byte of the record it
// is handed is zero.
std::vector<bool> g_zeroOnEntry;
// The replacement receives only the handle and the frame, so the function it wraps and the notes
// it takes have to live outside it.
KHI_RecvFn g_innerRecv = nullptr;

int probeRecv(KHI_Handle *h, KHI_Frame *f)
{
    const uint8_t *b = KHI_Frame_bytes(f);
    bool zero = true;
    // Covers header and payload alike, so a leftover service or length counts as not cleared.
    for (size_t i = 0; i < KHI_FRAME_SIZE; i++)
        zero = zero && b[i] == 0;
    // Has to be noted before the call is passed on, because the inner receive fills the record.
    g_zeroOnEntry.push_back(zero);
    return g_innerRecv(h, f);
}

// Call it once per link and before the command runs. The original function is saved before it is
// replaced; a second call on the same link would save the probe itself, which would then call
// itself without end.
void installProbe(ScriptedLink &link)
{
    g_zeroOnEntry.clear();
    g_innerRecv = link.khi.recv;
    link.khi.recv = probeRecv;
}

TEST(KhiDownload, ReceivesIntoAWhollyClearedRecord)
{
    ScriptedLink link;
    installProbe(link);
    // The two extra bytes after the resend request leave more behind in the record, so clearing
    // just the fields the download examines would not be enough.
    link.replyPayload(2, {0x04, 0x00, 0x11, 0xEE, 0xEE});
    link.replyPayload(2, {0x05, 0x02});
    testing::internal::CaptureStdout();
    EXPECT_EQ(KHI_DL_DL(link.handle(), 2, 3, 3, 0x04000000, kChunk3.data()), 1);
    // Ends the capture and drops the resend notice, which other tests check.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_zeroOnEntry, (std::vector<bool>{true, true}));
}

TEST(KhiDownload, OversizedChunkIsRefusedUnsent)
{
    ScriptedLink link;
    // One byte over the limit, and really that large, so the refusal comes from the size argument
    // and not from a short buffer.
    Bytes chunk(KHI_DL_MAX_CHUNK + 1, 0x5A);
    errno = 0;
    EXPECT_EQ(KHI_DL_DL(link.handle(), 0, 2000, KHI_DL_MAX_CHUNK + 1, 0x04000000, chunk.data()),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(link.recvCalls, 0);
}

TEST(KhiCopy, ResendRequestIsARefusal)
{
    ScriptedLink link;
    // The sequence number matches the request and the bytes are the ones that make a chunk
    // download resend. Copy gives up on them instead, with no notice and no second send.
    link.replyPayload(2, {0x04, 0x05, 0x11});
    testing::internal::CaptureStdout();
    int r = KHI_DL_Copy(link.handle(), 1, 5, 0x08000000, 10, 0x04000000, 0, 0x08000000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(link.sent.size(), 1u);
}

TEST(KhiCopy, ReceivesIntoAWhollyClearedRecord)
{
    ScriptedLink link;
    installProbe(link);
    link.replyPayload(2, {0x05, 0x06});
    EXPECT_EQ(KHI_DL_Copy(link.handle(), 0, 6, 0x08000000, 10, 0x04000000, 0x77, 0x08000000), 1);
    // A single entry, because copy receives once and does not loop as the chunk download does.
    EXPECT_EQ(g_zeroOnEntry, (std::vector<bool>{true}));
}

// ------------------------------------------------ WLAN firmware channel

TEST(KhiS2wfSend, FullPayloadGoesOut)
{
    ScriptedLink link;
    Bytes data = kvtest::patternBytes(KHI_MAX_PAYLOAD, 9);
    // The result counts the header too: 6 + 1516 = 1522 bytes.
    EXPECT_EQ(KHI_S2WF_Send(link.handle(), data.data(), KHI_MAX_PAYLOAD),
              static_cast<int>(KHI_FRAME_SIZE));
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(Bytes(link.sent[0].begin() + 6, link.sent[0].end()), data);
    // Sending on this channel does not wait for any answer.
    EXPECT_EQ(link.recvCalls, 0);
}

TEST(KhiS2wfSend, OversizedIsRefusedUnsent)
{
    ScriptedLink link;
    Bytes data(KHI_MAX_PAYLOAD + 1, 0x33);
    errno = 0;
    EXPECT_EQ(KHI_S2WF_Send(link.handle(), data.data(), KHI_MAX_PAYLOAD + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(link.sent.empty());
}

struct S2wfRecvCase {
    std::string name;
    ScriptedLink::Reply reply;
    uint32_t capacity;
    int expected;
    // The smallest of the capacity, the reported length and the size of the payload area.
    size_t expectedCopied;
};
void PrintTo(const S2wfRecvCase &c, std::ostream *os) { *os << c.name; }

class KhiS2wfRecv : public testing::TestWithParam<S2wfRecvCase> {};

TEST_P(KhiS2wfRecv, CopiesUpToCapacityAndReturnsTheLength)
{
    const S2wfRecvCase &c = GetParam();
    ScriptedLink link;
    link.replies.push_back(c.reply);
    const uint8_t sentinel = 0xA7;
    // Larger than the biggest capacity used, 1900, so the byte after the copy exists and an
    // overrun lands inside the buffer where the sentinel reveals it.
    Bytes dest(2000, sentinel);
    EXPECT_EQ(KHI_S2WF_Recv(link.handle(), dest.data(), c.capacity), c.expected);
    for (size_t i = 0; i < c.expectedCopied; i++)
        ASSERT_EQ(dest[i], c.reply.frame[6 + i]) << "byte " << i;
    EXPECT_EQ(dest[c.expectedCopied], sentinel) << "copied past byte " << c.expectedCopied;
}

// A pattern byte equal to the sentinel could be copied one place too far without being noticed, so
// such bytes are replaced. The length doubles as the pattern's seed.
Bytes patternFrame(uint8_t service, size_t n)
{
    Bytes p = kvtest::patternBytes(n, static_cast<uint32_t>(n));
    for (auto &b : p)
        if (b == 0xA7)
            b = 0x17; // never equal to the sentinel
    return kvtest::makeFrame(service, p);
}

// The result is the length the transport reported, even when less was copied: 100 bytes into a
// capacity of 40 copies 40 and returns 100, so a caller must compare the two to notice a cut. A
// receive failure comes back unchanged as -2, not lowered by one as in the download commands.
INSTANTIATE_TEST_SUITE_P(
    Cases, KhiS2wfRecv,
    testing::Values(
        S2wfRecvCase{"CapacityCutsTheCopy", {0, patternFrame(1, 100)}, 40, 100, 40},
        S2wfRecvCase{"CapacityZero", {0, patternFrame(1, 100)}, 0, 100, 0},
        S2wfRecvCase{"WholePayloadFits", {0, patternFrame(1, 100)}, 200, 100, 100},
        S2wfRecvCase{"OtherServiceCopiedAlike", {0, patternFrame(7, 50)}, 200, 50, 50},
        // A transport claiming more than a payload's worth: the copy stops at
        // the payload area, the result stays what the transport said.
        S2wfRecvCase{"ResultPastPayload", {1800, patternFrame(1, KHI_MAX_PAYLOAD)}, 1900, 1800,
                     KHI_MAX_PAYLOAD},
        S2wfRecvCase{"RecvFails", {-2, {}}, 200, -2, 0}),
    [](const auto &info) { return info.param.name; });

} // namespace
