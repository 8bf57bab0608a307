// The UART link over a pseudo-terminal pair: the link opens the slave side
// by its path; the test plays the module on the master.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KHI_UART.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A pseudo-terminal pair whose master plays the module.
using Module = kvtest::Pty;

// khiu itself is the tool's instance; the tests use their own records so
// that nothing depends on the order in which tests run.
struct Link {
    Module module;
    KHIU_Handle h{};
    int rc = -1;
    Link(uint32_t baud, int deepSleep)
    {
        KHIU_Init(&h, module.slave.c_str(), baud, deepSleep);
        if (!module.slave.empty())
            rc = KHIU_Open(&h.khi);
    }
    ~Link()
    {
        if (rc == 0)
            KHIU_Close(&h.khi);
    }
    KHI_Handle *khi() { return &h.khi; }
};

// The memory-read request used throughout: service 7, payload
// 01 9C 00 00 05 20.
KHI_Frame readRequest()
{
    KHI_Frame f;
    std::memset(&f, 0xEE, sizeof f);
    KHI_Frame_init(&f, KHI_SVC_ROMDBG, 0);
    const uint8_t payload[] = {0x01, 0x9C, 0x00, 0x00, 0x05, 0x20};
    KHI_Frame_add(&f, payload, sizeof payload);
    return f;
}

const Bytes kReadRequestOnLine = {0xA5, 0x07, 0x00, 0x00, 0x00, 0x06, 0x00,
                                  0xF2, 0x01, 0x9C, 0x00, 0x00, 0x05, 0x20};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes wake(size_t n) { return Bytes(n, 0xAA); }

std::string show(const Bytes &line)
{
    // Preamble counted, the frame after it decoded.
    size_t p = 0;
    while (p < line.size() && line[p] == 0xAA)
        p++;
    std::string s = std::to_string(p) + " wake bytes";
    if (p < line.size()) {
        s += ", sync " + kvtest::hex({line[p]});
        if (line.size() >= p + 8) {
            Bytes frame(line.begin() + static_cast<long>(p) + 1,
                        line.begin() + static_cast<long>(p) + 7);
            frame.insert(frame.end(), line.begin() + static_cast<long>(p) + 8, line.end());
            s += ", checksum " + kvtest::hex({line[p + 7]}) + ", " + kvtest::describeFrame(frame);
        } else {
            s += ", short: " + kvtest::hex(Bytes(line.begin() + static_cast<long>(p), line.end()));
        }
    }
    return s;
}

TEST(UartLinkPreamble, LengthFollowsBaudRate)
{
    struct Case {
        uint32_t baud;
        uint32_t length;
    } cases[] = {{9600, 48},     {19200, 96},    {57600, 288},   {115200, 576},
                 {230400, 1152}, {460800, 2304}, {300, 1},       {100, 0},
                 {101, 1},       {0, 0},         {819300, 4096}, {819301, 4097},
                 {0xFFFFFFFFu, 21474836}};
    for (const Case &c : cases)
        EXPECT_EQ(KHIU_preambleLength(c.baud), c.length) << "baud " << c.baud;
}

TEST(UartLinkHeader, ChecksumIsComplementOfSum)
{
    struct Case {
        const char *name;
        uint8_t header[6];
        uint8_t checksum;
    } cases[] = {
        {"ReadRequest", {0x07, 0x00, 0x00, 0x00, 0x06, 0x00}, 0xF2},
        {"SumWraps", {0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}, 0x00}, // sum 0x1FF
        {"Zeros", {0, 0, 0, 0, 0, 0}, 0xFF},
        // The length's high byte counts too: 300 is 2C 01, 1516 is EC 05.
        {"Length300", {0x02, 0x00, 0x00, 0x00, 0x2C, 0x01}, 0xD0},
        {"Length1516", {0x02, 0x00, 0x00, 0x00, 0xEC, 0x05}, 0x0C},
        {"EveryByteCounts", {0x01, 0x02, 0x04, 0x08, 0x10, 0x20}, 0xC0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KHIU_headerChecksum(c.header), c.checksum);
    }
}

TEST(UartLinkInit, DefaultsAndInterface)
{
    KHIU_Handle h;
    std::memset(&h, 0x5A, sizeof h);
    EXPECT_EQ(KHIU_Init(&h, nullptr, 0, 7), 0);
    EXPECT_STREQ(h.portName, "\\\\.\\COM1");
    EXPECT_EQ(h.baudRate, 115200u);
    EXPECT_EQ(h.deepSleep, 7);
    EXPECT_EQ(h.khi.open, &KHIU_Open);
    EXPECT_EQ(h.khi.close, &KHIU_Close);
    EXPECT_EQ(h.khi.send, &KHIU_Send);
    EXPECT_EQ(h.khi.recv, &KHIU_Recv);
    EXPECT_EQ(static_cast<void *>(&h.khi), static_cast<void *>(&h));

    const char *name = "\\\\.\\COM9";
    EXPECT_EQ(KHIU_Init(&h, name, 9600, 0), 0);
    EXPECT_EQ(h.portName, name); // the caller's text, not a copy
    EXPECT_EQ(h.baudRate, 9600u);
    EXPECT_EQ(h.deepSleep, 0);
}

TEST(UartLinkOpen, OpenAndCloseThroughTheInterface)
{
    Module module;
    ASSERT_FALSE(module.slave.empty());
    KHIU_Handle h;
    KHIU_Init(&h, module.slave.c_str(), 0, 1);
    ASSERT_EQ(KHI_Open(&h.khi), 0);
    EXPECT_EQ(h.port.timeouts.ReadTotalTimeoutConstant, 10000u);
    EXPECT_EQ(KHI_Close(&h.khi), 0);
    EXPECT_EQ(KHI_Close(&h.khi), -1); // already closed

    KHIU_Handle missing;
    KHIU_Init(&missing, "/dev/kv-no-such-port", 0, 0);
    missing.port.lastError = 0;
    EXPECT_EQ(KHIU_Open(&missing.khi), -1);
    EXPECT_EQ(missing.port.lastError, static_cast<uint32_t>(ENOENT));
}

TEST(UartLinkSend, FramesOnTheLine)
{
    KHI_Frame empty;
    std::memset(&empty, 0x33, sizeof empty); // stale payload must not leak out
    KHI_Frame_init(&empty, KHI_SVC_ROMDBG, 0);
    const Bytes emptyOnLine = {0xA5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8};

    struct Case {
        const char *name;
        uint32_t baud;
        int deepSleep;
        KHI_Frame frame;
        Bytes line;
    } cases[] = {
        {"Plain", 115200, 0, readRequest(), kReadRequestOnLine},
        {"WakeAt115200", 115200, 1, readRequest(), cat({wake(576), kReadRequestOnLine})},
        {"WakeAt9600", 9600, 1, readRequest(), cat({wake(48), kReadRequestOnLine})},
        {"WakeAnyNonzeroFlag", 19200, -3, readRequest(), cat({wake(96), kReadRequestOnLine})},
        {"WakeHalfRoundsDownAt300", 300, 1, readRequest(), cat({wake(1), kReadRequestOnLine})},
        {"NoWakeBelow101Baud", 50, 1, readRequest(), kReadRequestOnLine},
        {"PlainAboveWakeLimit", 921600, 0, readRequest(), kReadRequestOnLine},
        {"EmptyFrame", 115200, 0, empty, emptyOnLine},
        {"EmptyFrameWithWake", 9600, 1, empty, cat({wake(48), emptyOnLine})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link link(c.baud, c.deepSleep);
        ASSERT_EQ(link.rc, 0);
        EXPECT_EQ(KHIU_Send(link.khi(), &c.frame), static_cast<int>(c.line.size()));
        const Bytes got = link.module.received();
        EXPECT_TRUE(got == c.line) << "sent:     " << show(got) << "\nexpected: " << show(c.line);
    }
}

TEST(UartLinkSend, EveryFrameGetsItsOwnWakeUp)
{
    Link link(115200, 1);
    ASSERT_EQ(link.rc, 0);
    const KHI_Frame f = readRequest();
    EXPECT_EQ(KHIU_Send(link.khi(), &f), 590);
    EXPECT_EQ(KHIU_Send(link.khi(), &f), 590);
    const Bytes one = cat({wake(576), kReadRequestOnLine});
    const Bytes got = link.module.received();
    EXPECT_TRUE(got == cat({one, one})) << got.size() << " bytes: " << show(got);
}

TEST(UartLinkSend, RefusedSendsWriteNothing)
{
    KHI_Frame oversized = readRequest();
    KHI_Frame_setLength(&oversized, KHI_MAX_PAYLOAD + 1);
    KHI_Frame fullest = readRequest();
    KHI_Frame_setLength(&fullest, KHI_MAX_PAYLOAD);

    struct Case {
        const char *name;
        uint32_t baud;
        int deepSleep;
        KHI_Frame frame;
        int result;
    } cases[] = {
        {"WakeLongerThanItsArea", 921600, 1, readRequest(), -1},
        {"LengthPastRecord", 115200, 0, oversized, -1},
        {"LargestFrameWithWake", 460800, 1, fullest, 2304 + 8 + 1516},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link link(c.baud, c.deepSleep);
        ASSERT_EQ(link.rc, 0);
        link.h.port.lastError = 0;
        EXPECT_EQ(KHIU_Send(link.khi(), &c.frame), c.result);
        const Bytes got = link.module.received();
        if (c.result < 0) {
            EXPECT_EQ(link.h.port.lastError, static_cast<uint32_t>(EINVAL));
            EXPECT_TRUE(got.empty()) << show(got);
        } else {
            EXPECT_EQ(got.size(), static_cast<size_t>(c.result));
        }
    }
}

TEST(UartLinkSend, HungUpLineFails)
{
    Link link(115200, 1);
    ASSERT_EQ(link.rc, 0);
    link.module.hangUp();
    const KHI_Frame f = readRequest();
    EXPECT_EQ(KHIU_Send(link.khi(), &f), -1);
}

// A frame record with a guard behind it: nothing may be stored past the
// record.
struct GuardedFrame {
    KHI_Frame frame;
    uint8_t guard[64];
    GuardedFrame()
    {
        std::memset(&frame, 0xEE, sizeof frame);
        std::memset(guard, 0x5A, sizeof guard);
    }
    bool guardIntact() const
    {
        for (uint8_t b : guard)
            if (b != 0x5A)
                return false;
        return true;
    }
};

const Bytes kPayloadA = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Bytes kPayloadB = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const Bytes kHeader6 = {0x07, 0x00, 0x00, 0x00, 0x06, 0x00};

Bytes reply(const Bytes &payload) { return cat({{0xA5}, kHeader6, {0xF2}, payload}); }

TEST(UartLinkRecv, ReceiveCases)
{
    struct Case {
        const char *name;
        Bytes line;
        int result;
        Bytes header; // the record's bytes 0 to 5 after a good frame
        Bytes payload;
    } cases[] = {
        {"GoodFrame", reply(kPayloadA), 6, kHeader6, kPayloadA},
        {"GarbageBeforeSync", cat({{0x00, 0xAA, 0xFF}, reply(kPayloadA)}), 6, kHeader6, kPayloadA},
        {"BadChecksumThenGoodFrame",
         cat({{0xA5}, kHeader6, {0xF3}, kPayloadA, reply(kPayloadB)}), 6, kHeader6, kPayloadB},
        // The dropped header holds a sync byte that, taken as a start,
        // would make a good frame of payload 55. It must not be found again.
        {"SyncInsideDroppedHeaderNotFoundAgain",
         cat({{0xA5, 0xA5, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0xF7, 0x55}, reply(kPayloadB)}), 6,
         kHeader6, kPayloadB},
        // Length 1520 with a correct checksum: more than the record holds.
        {"OversizedLengthDropped",
         cat({{0xA5, 0x07, 0x00, 0x00, 0x00, 0xF0, 0x05, 0x03}, reply(kPayloadB)}), 6, kHeader6,
         kPayloadB},
        {"EmptyFrame", {0xA5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8}, 0,
         {0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, {}},
        {"LargestFrame",
         cat({{0xA5, 0x02, 0x00, 0x00, 0x00, 0xEC, 0x05, 0x0C}, kvtest::patternBytes(1516, 3)}),
         1516, {0x02, 0x00, 0x00, 0x00, 0xEC, 0x05}, kvtest::patternBytes(1516, 3)},
        // 300 bytes (2C 01): the checksum covers the length's high byte.
        {"LengthAbove255",
         cat({{0xA5, 0x02, 0x00, 0x00, 0x00, 0x2C, 0x01, 0xD0}, kvtest::patternBytes(300, 4)}), 300,
         {0x02, 0x00, 0x00, 0x00, 0x2C, 0x01}, kvtest::patternBytes(300, 4)},
        {"ChecksumWithoutHighLengthByteDropped",
         cat({{0xA5, 0x02, 0x00, 0x00, 0x00, 0x2C, 0x01, 0xD1}, Bytes(300, 0x5C), reply(kPayloadB)}), 6,
         kHeader6, kPayloadB},
        {"Silence", {}, -2, {}, {}},
        {"GarbageOnly", {0x00, 0x01, 0x02}, -2, {}, {}},
        {"CutInHeader", {0xA5, 0x07, 0x00, 0x00}, -2, {}, {}},
        {"CutInPayload", cat({{0xA5}, kHeader6, {0xF2}, {0x11, 0x22}}), -2, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link link(115200, 1);
        ASSERT_EQ(link.rc, 0);
        // Silence ends a case after 300 ms instead of 10 s.
        ASSERT_EQ(serialPort_setRxTimeouts(&link.h.port, 1, 300, 0), 0);
        link.module.send(c.line);
        GuardedFrame g;
        EXPECT_EQ(KHIU_Recv(link.khi(), &g.frame), c.result);
        EXPECT_TRUE(g.guardIntact());
        if (c.result >= 0) {
            const uint8_t *rec = KHI_Frame_bytes(&g.frame);
            EXPECT_EQ(Bytes(rec, rec + 6), c.header);
            EXPECT_EQ(Bytes(g.frame.payload, g.frame.payload + c.payload.size()), c.payload);
        }
    }
}

TEST(UartLinkRecv, FollowingFrameIsLeftForNextReceive)
{
    Link link(115200, 0);
    ASSERT_EQ(link.rc, 0);
    ASSERT_EQ(serialPort_setRxTimeouts(&link.h.port, 1, 300, 0), 0);
    link.module.send(cat({{0xA5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8}, reply(kPayloadA),
                          reply(kPayloadB)}));
    KHI_Frame f;
    EXPECT_EQ(KHIU_Recv(link.khi(), &f), 0);
    EXPECT_EQ(KHIU_Recv(link.khi(), &f), 6);
    EXPECT_EQ(Bytes(f.payload, f.payload + 6), kPayloadA);
    EXPECT_EQ(KHIU_Recv(link.khi(), &f), 6);
    EXPECT_EQ(Bytes(f.payload, f.payload + 6), kPayloadB);
    EXPECT_EQ(KHIU_Recv(link.khi(), &f), -2);
}

TEST(UartLinkRecv, FrameInPiecesWithPauses)
{
    Link link(115200, 1);
    ASSERT_EQ(link.rc, 0);
    const Bytes line = cat({{0x00}, reply(kPayloadA)});
    // Byte by byte with pauses far longer than the 1 ms interval, so the
    // port returns short reads in every state. Default time-outs.
    std::thread module([&] {
        for (uint8_t b : line) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            link.module.send({b});
        }
    });
    KHI_Frame f;
    const int rc = KHIU_Recv(link.khi(), &f);
    module.join();
    EXPECT_EQ(rc, 6);
    EXPECT_EQ(Bytes(f.payload, f.payload + 6), kPayloadA);
    EXPECT_EQ(KHI_Frame_length(&f), 6);
}

TEST(UartLinkRecv, HungUpLineIsFailure)
{
    struct Case {
        const char *name;
        Bytes before;
    } cases[] = {
        {"WhileHunting", {0x00}},
        {"InHeader", {0xA5, 0x07}},
        {"InPayload", {0xA5, 0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0xF2, 0x11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link link(115200, 1);
        ASSERT_EQ(link.rc, 0);
        link.module.send(c.before);
        KHI_Frame f;
        std::atomic<int> tid{0};
        auto pending = std::async(std::launch::async, [&] {
            tid = kvtest::currentThreadId();
            return KHIU_Recv(link.khi(), &f);
        });
        // Hang up once the receive has taken the bytes and waits for more.
        const bool waiting = kvtest::waitUntil([&] { return tid != 0; }) &&
                             kvtest::waitUntilBlockedIn(tid, kvtest::BlockingCall::Poll);
        link.module.hangUp();
        EXPECT_TRUE(waiting) << "the receive never waited for the line";
        EXPECT_EQ(pending.get(), -1);
    }
}

// Bytes already on the line when a request goes out answer no request of
// this exchange (a run that was killed mid-exchange left them): they are
// thrown away, and the reply that follows the request is the one received.
TEST(UartLinkSend, BytesWaitingBeforeARequestAreDiscarded)
{
    Link link(115200, 0);
    ASSERT_EQ(link.rc, 0);
    const Bytes stale = reply({0x12, 0x00, 0xDE, 0xAD, 0xBE, 0xEF});
    link.module.send(stale);
    // Wait until the stale reply is in the driver, on the tool's side.
    ASSERT_TRUE(kvtest::waitUntil([&] {
        int n = 0;
        return ioctl(static_cast<int>(link.h.port.handle), FIONREAD, &n) == 0 &&
               n == static_cast<int>(stale.size());
    }));
    KHI_Frame request = readRequest();
    ASSERT_GE(KHIU_Send(link.khi(), &request), 0);
    EXPECT_EQ(link.module.take(kReadRequestOnLine.size()), kReadRequestOnLine);
    const Bytes fresh = {0x12, 0x00, 0x01, 0x02, 0x03, 0x04};
    link.module.send(reply(fresh));
    KHI_Frame reply;
    ASSERT_EQ(KHIU_Recv(link.khi(), &reply), 6);
    EXPECT_EQ(Bytes(reply.payload, reply.payload + 6), fresh);
}

// What a send throws away is looked at first: a whole frame among it is a
// reply that came twice or late, and the link counts it; noise, a header
// that a receive would drop and a frame cut short are not counted. Either
// way the bytes are gone, the request goes out as it always did, and the
// reply that follows it is the one received.
TEST(UartLinkSend, WholeFramesThrownAwayAreCounted)
{
    const Bytes oversize = {0xA5, 0x07, 0x00, 0x00, 0x00, 0xF0, 0x05, 0x03}; // 1520 bytes announced
    const Bytes empty = {0xA5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8};
    const Bytes stale = reply({0x12, 0x00, 0xDE, 0xAD, 0xBE, 0xEF});
    const Bytes cut(stale.begin(), stale.end() - 1);
    struct Case {
        const char *name;
        Bytes waiting;
        uint32_t counted;
    } cases[] = {
        {"WholeReply", stale, 1},
        {"TwoReplies", cat({stale, stale}), 2},
        {"ReplyAfterNoise", cat({{0x00, 0xAA, 0x13}, stale}), 1},
        {"EmptyFrame", empty, 1},
        {"Noise", {0x00, 0xAA, 0xFF, 0x13, 0x55}, 0},
        {"WakeBytes", wake(64), 0},
        {"BadChecksum", cat({{0xA5}, kHeader6, {0xF3}, kPayloadA}), 0},
        {"LengthPastTheRecord", cat({oversize, kPayloadA}), 0},
        {"ReplyCutShort", cut, 0},
        // A sync byte inside a dropped header is not looked at again, as a
        // receive would not.
        {"FrameOnlyInsideADroppedHeader",
         {0xA5, 0xA5, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0xF7, 0x55}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link link(115200, 0);
        ASSERT_EQ(link.rc, 0);
        EXPECT_EQ(KHIU_discardedFrames(link.khi()), 0u);
        link.module.send(c.waiting);
        ASSERT_TRUE(kvtest::waitUntil([&] {
            int n = 0;
            return ioctl(static_cast<int>(link.h.port.handle), FIONREAD, &n) == 0 &&
                   n == static_cast<int>(c.waiting.size());
        }));
        KHI_Frame request = readRequest();
        ASSERT_EQ(KHIU_Send(link.khi(), &request), static_cast<int>(kReadRequestOnLine.size()));
        EXPECT_EQ(KHIU_discardedFrames(link.khi()), c.counted);
        EXPECT_EQ(link.module.take(kReadRequestOnLine.size()), kReadRequestOnLine);
        link.module.send(reply(kPayloadB));
        KHI_Frame answer;
        ASSERT_EQ(KHIU_Recv(link.khi(), &answer), 6);
        EXPECT_EQ(Bytes(answer.payload, answer.payload + 6), kPayloadB);
        // Nothing waits before the next request: the count stays.
        ASSERT_GE(KHIU_Send(link.khi(), &request), 0);
        EXPECT_EQ(KHIU_discardedFrames(link.khi()), c.counted);
        // The port's read time-outs are as the open left them.
        EXPECT_EQ(link.h.port.timeouts.ReadIntervalTimeout, 1u);
        EXPECT_EQ(link.h.port.timeouts.ReadTotalTimeoutConstant, KHIU_SILENCE_MS);
        EXPECT_EQ(link.h.port.timeouts.ReadTotalTimeoutMultiplier, 1u);
    }
}

// A reply that is still arriving when a request is about to go out is a
// reply, not noise: the send waits for its rest (as long as the line takes
// to carry it, and a little more) and counts it, instead of cutting it in
// two and letting its tail go by unseen.
TEST(UartLinkSend, AReplyStillArrivingIsWaitedForAndCounted)
{
    Link link(115200, 0);
    ASSERT_EQ(link.rc, 0);
    const Bytes stale = reply({0x12, 0x00, 0xDE, 0xAD, 0xBE, 0xEF});
    for (size_t split : {size_t{3}, size_t{10}}) { // inside the header, inside the payload
        SCOPED_TRACE(split);
        const uint32_t before = KHIU_discardedFrames(link.khi());
        link.module.send(Bytes(stale.begin(), stale.begin() + static_cast<long>(split)));
        ASSERT_TRUE(kvtest::waitUntil([&] {
            int n = 0;
            return ioctl(static_cast<int>(link.h.port.handle), FIONREAD, &n) == 0 &&
                   n == static_cast<int>(split);
        }));
        std::atomic<int> tid{0};
        auto sent = std::async(std::launch::async, [&] {
            tid = kvtest::currentThreadId();
            KHI_Frame request = readRequest();
            return KHIU_Send(link.khi(), &request);
        });
        ASSERT_TRUE(kvtest::waitUntil([&] { return tid.load() != 0; }));
        ASSERT_TRUE(kvtest::waitUntilBlockedIn(tid, kvtest::BlockingCall::Poll));
        link.module.send(Bytes(stale.begin() + static_cast<long>(split), stale.end()));
        EXPECT_EQ(sent.get(), static_cast<int>(kReadRequestOnLine.size()));
        EXPECT_EQ(KHIU_discardedFrames(link.khi()), before + 1);
        EXPECT_EQ(link.module.take(kReadRequestOnLine.size()), kReadRequestOnLine);
    }
}

// Only a UART link counts; another transport, or none, reads 0.
TEST(UartLinkSend, DiscardedFramesOfAnotherLinkAreNone)
{
    kvtest::ScriptedLink other;
    EXPECT_EQ(KHIU_discardedFrames(other.handle()), 0u);
    EXPECT_EQ(KHIU_discardedFrames(nullptr), 0u);
}

// A line that keeps delivering bytes that never form a frame: every byte
// would restart the silence limit, so the reply has a bound of its own,
// counted from the start of the receive. A frame that comes after some
// noise, within the bound, is received as usual.
TEST(UartLinkRecv, NoiseThatNeverFormsAFrameEndsWithinTheBound)
{
    for (bool frameAfterNoise : {false, true}) {
        Link link(115200, 0);
        ASSERT_EQ(link.rc, 0);
        link.h.silenceMs = 300;
        std::atomic<bool> stop{false};
        std::thread noise([&] {
            const Bytes chunk(32, 0x00);
            int rounds = 0;
            while (!stop) {
                link.module.send(chunk);
                if (frameAfterNoise && ++rounds == 3)
                    link.module.send(reply({0x12, 0x00, 9, 9, 9, 9}));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        KHI_Frame reply;
        errno = 0;
        const auto start = Clock::now();
        const int r = KHIU_Recv(link.khi(), &reply);
        const int err = errno;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        stop = true;
        noise.join();
        if (frameAfterNoise) {
            EXPECT_EQ(r, 6);
            EXPECT_EQ(reply.payload[2], 9);
        } else {
            EXPECT_EQ(r, -2);
            EXPECT_EQ(err, ETIMEDOUT);
            EXPECT_GE(elapsed, 300);
        }
    }
}

// A line that dribbles the bytes of a good frame, each well within the
// silence limit, must not hold the receive for as long as the frame takes:
// the bound on the whole reply holds inside the header and inside the
// payload, not only while hunting.
TEST(UartLinkRecv, AFrameThatDribblesEndsWithinTheBound)
{
    struct Case {
        const char *name;
        size_t atOnce; // bytes of the frame sent at once, before the dribble
    } cases[] = {
        {"InsideTheHeader", 1},  // the sync byte, then the header byte by byte
        {"InsideThePayload", 8}, // sync and header, then the payload byte by byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link link(115200, 0);
        ASSERT_EQ(link.rc, 0);
        link.h.silenceMs = 300; // the bound, through the record's own field
        Bytes payload(40, 0x5A);
        payload[0] = 0x11;
        const uint8_t header[6] = {0x07, 0x00, 0x00, 0x00, static_cast<uint8_t>(payload.size()), 0x00};
        // 48 bytes: some 4.8 s at one byte per 100 ms.
        const Bytes frame = cat({{0xA5}, Bytes(header, header + 6), {KHIU_headerChecksum(header)}, payload});
        std::atomic<bool> stop{false};
        std::thread dribble([&] {
            link.module.send(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.atOnce)));
            for (size_t i = c.atOnce; i < frame.size() && !stop; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                link.module.send({frame[i]});
            }
        });
        KHI_Frame f;
        errno = 0;
        const int r = KHIU_Recv(link.khi(), &f);
        const int err = errno;
        stop = true;
        dribble.join();
        EXPECT_EQ(r, -2) << "the receive waited for the whole dribbled frame";
        EXPECT_EQ(err, ETIMEDOUT);
    }
}

// The one test that waits out the real default: nothing on the line ends
// the receive after 10 s (10000 ms plus 1 ms for the one byte asked for).
TEST(UartLinkRecv, SilenceEndsAfterDefaultTimeout)
{
    Link link(115200, 1);
    ASSERT_EQ(link.rc, 0);
    KHI_Frame f;
    const auto start = Clock::now();
    auto pending = std::async(std::launch::async, [&] { return KHIU_Recv(link.khi(), &f); });
    if (pending.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
        link.module.hangUp(); // unblock the receive so the test ends
        pending.wait();
        FAIL() << "receive did not end on its own";
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(pending.get(), -2);
    EXPECT_GE(elapsed, 10001);
}

} // namespace
