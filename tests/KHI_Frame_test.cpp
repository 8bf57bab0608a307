// The frame builder and the transport-interface calls that only forward.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "KHI.h"
#include "KHI_Frame.h"
#include "testutil.h"

using Bytes = std::vector<uint8_t>;

namespace {

// A frame whose every byte starts as 0xEE, so stray writes show.
KHI_Frame dirtyFrame()
{
    // The fill also covers the length field, so the frame is unusable until KHI_Frame_init has
    // run: its length would read 0xEEEE, far past the payload.
    KHI_Frame f;
    std::memset(&f, 0xEE, sizeof f);
    return f;
}

TEST(KhiFrameBuilder, InitKeepsThePayloadAndRestartsTheLength)
{
    KHI_Frame f = dirtyFrame();
    KHI_Frame_init(&f, 2, 0x1234);
    // Service 2 and 0x1234 each take two bytes, low byte first, and the stale 0xEEEE length is now
    // 0, so only the six header bytes come back.
    EXPECT_EQ(kvtest::frameBytes(f), (Bytes{0x02, 0x00, 0x34, 0x12, 0x00, 0x00}));
    EXPECT_EQ(f.payload[0], 0xEE);
    EXPECT_EQ(f.payload[KHI_MAX_PAYLOAD - 1], 0xEE);
    // The next append starts from payload byte 0.
    KHI_Frame_add_Byte(&f, 0x42);
    EXPECT_EQ(KHI_Frame_length(&f), 1);
    EXPECT_EQ(f.payload[0], 0x42);
    // Still the fill value, so the one-byte append stored nothing behind itself.
    EXPECT_EQ(f.payload[1], 0xEE);
}

struct AppendCase {
    std::string name;
    // A plain function pointer, so the lambdas in the case table can't capture anything; each gets
    // all it needs from the frame argument.
    void (*append)(KHI_Frame *);
    Bytes expected; // the payload bytes appended after one leading 0x01
};
// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const AppendCase &c, std::ostream *os) { *os << c.name; }

class KhiFrameAppend : public testing::TestWithParam<AppendCase> {};

TEST_P(KhiFrameAppend, WritesLittleEndianFromTheCurrentLength)
{
    KHI_Frame f = dirtyFrame();
    KHI_Frame_init(&f, 7, 0);
    // The leading byte moves the append under test to offset 1. An append that ignored the current
    // length would overwrite this 0x01, and multi-byte fields are also exercised at an odd offset.
    KHI_Frame_add_Byte(&f, 0x01);
    GetParam().append(&f);
    Bytes want = {0x01};
    want.insert(want.end(), GetParam().expected.begin(), GetParam().expected.end());
    EXPECT_EQ(KHI_Frame_length(&f), want.size());
    EXPECT_EQ(Bytes(f.payload, f.payload + want.size()), want);
    EXPECT_EQ(f.payload[want.size()], 0xEE) << "wrote past the appended field";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, KhiFrameAppend,
    testing::Values(
        AppendCase{"U32", [](KHI_Frame *f) { KHI_Frame_add_LE_U32(f, 0x0500009C); },
                   {0x9C, 0x00, 0x00, 0x05}},
        AppendCase{"U16", [](KHI_Frame *f) { KHI_Frame_add_LE_U16(f, 0x05D8); }, {0xD8, 0x05}},
        AppendCase{"Byte", [](KHI_Frame *f) { KHI_Frame_add_Byte(f, 0xFE); }, {0xFE}},
        AppendCase{"Bytes",
                   [](KHI_Frame *f) {
                       const uint8_t b[] = {1, 2, 3};
                       KHI_Frame_add(f, b, sizeof b);
                   },
                   {1, 2, 3}},
        AppendCase{"CountZero",
                   [](KHI_Frame *f) {
                       // The source holds a non-zero byte so that a copy made despite the count of
                       // 0 would show, both in the length and in the 0xEE behind the leading byte.
                       const uint8_t b[] = {9};
                       KHI_Frame_add(f, b, 0);
                   },
                   {}}),
    [](const auto &info) { return info.param.name; });

TEST(KhiFrameBuilder, ReadRequestHeader)
{
    KHI_Frame f = dirtyFrame();
    KHI_Frame_init(&f, KHI_SVC_ROMDBG, 0);
    KHI_Frame_add_Byte(&f, 1);
    KHI_Frame_add_LE_U32(&f, 0x05000D08);
    KHI_Frame_add_Byte(&f, 32);
    // Service 7 gives 07 00, the next field 00 00, and the length 06 00 counts 1 + 4 + 1 payload
    // bytes. The payload is 01, then 0x05000D08 as 08 0D 00 05, then 32 as 0x20.
    Bytes want = {0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x08, 0x0D, 0x00, 0x05, 0x20};
    Bytes got = kvtest::frameBytes(f);
    EXPECT_EQ(got, want) << kvtest::describeFrame(got) << "\nexpected " << kvtest::describeFrame(want);
}

TEST(KhiFrameBuilder, ExactFillToThePayloadEndWorks)
{
    KHI_Frame f = dirtyFrame();
    KHI_Frame_init(&f, 1, 0);
    // Leaves exactly four bytes free, so the U32 below ends on the last payload byte: a length
    // equal to the capacity must still be accepted.
    Bytes data = kvtest::patternBytes(KHI_MAX_PAYLOAD - 4, 5);
    KHI_Frame_add(&f, data.data(), data.size());
    KHI_Frame_add_LE_U32(&f, 0xA1B2C3D4);
    EXPECT_EQ(KHI_Frame_length(&f), KHI_MAX_PAYLOAD);
    EXPECT_EQ(Bytes(f.payload, f.payload + data.size()), data);
    EXPECT_EQ(Bytes(f.payload + data.size(), f.payload + KHI_MAX_PAYLOAD),
              (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
}

struct OverflowCase {
    std::string name;
    size_t prefill;
    void (*append)(KHI_Frame *);
};
void PrintTo(const OverflowCase &c, std::ostream *os) { *os << c.name; }

class KhiFrameOverflow : public testing::TestWithParam<OverflowCase> {};

// An append that doesn't fit must be refused whole: neither the length nor any free payload byte
// may change, even where part of the field would have fitted.
TEST_P(KhiFrameOverflow, AppendPastThePayloadWritesNothing)
{
    KHI_Frame f = dirtyFrame();
    KHI_Frame_init(&f, 1, 0);
    Bytes fill(GetParam().prefill, 0x11);
    KHI_Frame_add(&f, fill.data(), fill.size());
    ASSERT_EQ(KHI_Frame_length(&f), GetParam().prefill);
    GetParam().append(&f);
    EXPECT_EQ(KHI_Frame_length(&f), GetParam().prefill);
    // Scans all the free space, so a partly written field is caught too. When the prefill takes
    // the whole payload there is nothing to scan and the length check alone decides.
    for (size_t i = GetParam().prefill; i < KHI_MAX_PAYLOAD; i++)
        ASSERT_EQ(f.payload[i], 0xEE) << "payload byte " << i << " written";
}

INSTANTIATE_TEST_SUITE_P(
    Appends, KhiFrameOverflow,
    testing::Values(
        OverflowCase{"U32WithThreeLeft", KHI_MAX_PAYLOAD - 3,
                     [](KHI_Frame *f) { KHI_Frame_add_LE_U32(f, 0x01020304); }},
        OverflowCase{"U16WithOneLeft", KHI_MAX_PAYLOAD - 1,
                     [](KHI_Frame *f) { KHI_Frame_add_LE_U16(f, 0x0102); }},
        OverflowCase{"ByteWhenFull", KHI_MAX_PAYLOAD,
                     [](KHI_Frame *f) { KHI_Frame_add_Byte(f, 0x01); }},
        OverflowCase{"BytesPastTheEnd", 10,
                     [](KHI_Frame *f) {
                         // With 10 bytes in use, 10 + (KHI_MAX_PAYLOAD - 9) is one byte more than
                         // the payload holds, the smallest overflow possible.
                         static const Bytes big(KHI_MAX_PAYLOAD - 9, 0x22);
                         KHI_Frame_add(f, big.data(), big.size());
                     }}),
    [](const auto &info) { return info.param.name; });

// ---------------------------------------------------- interface forwarding

int g_calls[4];
// Open and close return different non-zero values, so a swapped slot or a result replaced by 0
// shows up in the forwarding test.
int fakeOpen(KHI_Handle *) { g_calls[0]++; return 7; }
int fakeClose(KHI_Handle *) { g_calls[1]++; return 12; }
int fakeSend(KHI_Handle *, const KHI_Frame *) { g_calls[2]++; return 0; }
int fakeRecv(KHI_Handle *, KHI_Frame *) { g_calls[3]++; return 0; }
int failingOpen(KHI_Handle *) { return -9; }

TEST(KhiHandleOps, InitStoresTheSlotsInOrder)
{
    KHI_Handle h{};
    EXPECT_EQ(KHI_Init(&h, fakeOpen, fakeClose, fakeSend, fakeRecv), 0);
    EXPECT_EQ(h.open, fakeOpen);
    EXPECT_EQ(h.close, fakeClose);
    EXPECT_EQ(h.send, fakeSend);
    EXPECT_EQ(h.recv, fakeRecv);
    EXPECT_EQ(KHI_Init(&h, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(KhiHandleOps, OpenAndClosePassResultsUnchanged)
{
    KHI_Handle h{};
    KHI_Init(&h, fakeOpen, fakeClose, fakeSend, fakeRecv);
    // The counters are globals shared by the fakes, so they are cleared here to count only the
    // calls made below.
    std::memset(g_calls, 0, sizeof g_calls);
    EXPECT_EQ(KHI_Open(&h), 7);
    EXPECT_EQ(KHI_Close(&h), 12);
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(g_calls[1], 1);
    EXPECT_EQ(g_calls[2] + g_calls[3], 0);
    // Replacing the slot directly shows that KHI_Open uses the handle's current pointer at each
    // call, and that a negative result comes through as it is.
    h.open = failingOpen;
    EXPECT_EQ(KHI_Open(&h), -9);
}

} // namespace
