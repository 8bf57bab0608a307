// The module's side of the serial framing, and the line clock arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "ModsimUart.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the bytes in pieces of `piece` and collects the frames, each as
// its 6 header bytes and payload.
std::vector<Bytes> receive(const Bytes &line, size_t piece = 1 << 20)
{
    ModsimUartRx rx;
    std::vector<Bytes> frames;
    for (size_t at = 0; at < line.size(); at += piece) {
        size_t n = std::min(piece, line.size() - at);
        size_t off = 0;
        while (off < n) {
            bool complete = false;
            off += rx.feed(line.data() + at + off, n - off, &complete);
            if (complete) {
                const KHI_Frame &f = rx.frame();
                const uint8_t *b = KHI_Frame_bytes(&f);
                frames.emplace_back(b, b + KHI_HEADER_SIZE + KHI_Frame_length(&f));
            }
        }
    }
    return frames;
}

const Bytes readRequest = {0xA5, 0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0xF2, 0x01, 0x9C, 0x00, 0x00, 0x05, 0x20};
const Bytes readFrame = {0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x9C, 0x00, 0x00, 0x05, 0x20};

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RxCase {
    const char *name;
    Bytes line;
    std::vector<Bytes> frames;
};

void PrintTo(const RxCase &c, std::ostream *os)
{
    *os << c.name;
}

const RxCase rxCases[] = {
    {"PlainFrame", readRequest, {readFrame}},
    {"PreambleAndJunkDropped", Bytes(576, 0xAA) + Bytes{0x00, 0xFF} + readRequest, {readFrame}},
    {"TwoFramesBackToBack", readRequest + readRequest, {readFrame, readFrame}},
    // A bad checksum drops 7 bytes; the A5 inside them is not looked at again.
    {"BadHeaderNotRescanned",
     Bytes{0xA5, 0x07, 0x00, 0xA5, 0x07, 0x00, 0x00, 0x00} + readRequest, {readFrame}},
    {"BadHeaderSwallowsAFrameStart",
     // ... and a good frame that starts inside the 7 dropped bytes is lost.
     Bytes{0xA5, 0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0xF3} + Bytes(readRequest.begin(), readRequest.begin() + 7) +
         readRequest + readRequest,
     {readFrame}},
    // 1517 bytes announced, checksum valid: dropped like a bad header.
    {"OversizeHeaderDropped", Bytes{0xA5, 0x07, 0x00, 0x00, 0x00, 0xED, 0x05, 0x06} + readRequest, {readFrame}},
    {"EmptyPayload", Bytes{0xA5, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE}, {Bytes{0x01, 0, 0, 0, 0, 0}}},
    // 300 bytes (2C 01): the checksum covers the length's high byte as well.
    {"LengthAbove255", Bytes{0xA5, 0x02, 0x00, 0x00, 0x00, 0x2C, 0x01, 0xD0} + Bytes(300, 0x5C),
     {Bytes{0x02, 0x00, 0x00, 0x00, 0x2C, 0x01} + Bytes(300, 0x5C)}},
    {"HighLengthByteLeftOutOfTheChecksum",
     Bytes{0xA5, 0x02, 0x00, 0x00, 0x00, 0x2C, 0x01, 0xD1} + Bytes(300, 0x5C) + readRequest, {readFrame}},
};

class ModsimUartRxCase : public ::testing::TestWithParam<RxCase> {};

TEST_P(ModsimUartRxCase, WholeAndByteByByte)
{
    EXPECT_EQ(receive(GetParam().line), GetParam().frames);
    EXPECT_EQ(receive(GetParam().line, 1), GetParam().frames);
    EXPECT_EQ(receive(GetParam().line, 5), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimUartRxCase, ::testing::ValuesIn(rxCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ModsimUartTx, EncodeMatchesTheLineImage)
{
    KHI_Frame f;
    KHI_Frame_init(&f, 7, 0);
    const uint8_t p[] = {0x01, 0x9C, 0x00, 0x00, 0x05, 0x20};
    KHI_Frame_add(&f, p, sizeof p);
    Bytes out;
    ModsimUart_encode(f, out);
    EXPECT_EQ(out, readRequest);
}

// The fault bytes go in front of a real reply; a receiver that hunts for A5
// and never rescans a dropped header must still find exactly that reply,
// while the fault bytes must really contain a dropped header.
TEST(ModsimUartTx, FaultBytesLeaveTheRealFrameFindable)
{
    for (auto add : {ModsimUart_garbage, ModsimUart_badHeader, ModsimUart_oversizeHeader}) {
        Bytes line;
        add(line);
        ModsimUartRx probe;
        size_t off = 0;
        while (off < line.size()) {
            bool complete = false;
            off += probe.feed(line.data() + off, line.size() - off, &complete);
            EXPECT_FALSE(complete);
        }
        EXPECT_EQ(probe.droppedHeaders() + probe.oversizeHeaders(), 1u);
        EXPECT_EQ(receive(line + readRequest), std::vector<Bytes>{readFrame});
    }
}

TEST(ModsimLineClock, BooksBothDirectionsIndependently)
{
    ModsimLineClock c(115200);
    EXPECT_EQ(c.lineNs(1152), 100000000u); // 1152 bytes = 11520 bits = 100 ms
    EXPECT_EQ(c.chunkBytes(), 11u);
    // Bytes read while the line is still busy queue behind the earlier ones.
    EXPECT_EQ(c.arrive(1000, 1152), 1000u);
    EXPECT_EQ(c.arrive(2000, 10), 1000u + 100000000u);
    // An idle line starts at the time of reading.
    EXPECT_EQ(c.arrive(500000000, 1), 500000000u);
    EXPECT_EQ(c.depart(1000, 1152), 1000u);
    EXPECT_EQ(c.depart(1000, 1), 1000u + 100000000u);
    ModsimLineClock slow(9600);
    EXPECT_EQ(slow.chunkBytes(), 1u);
    ModsimLineClock unpaced(0);
    EXPECT_FALSE(unpaced.paced());
    EXPECT_EQ(unpaced.lineNs(5000), 0u);
}

} // namespace
