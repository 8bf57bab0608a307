// The opt-in bound on the server waits: with an idle bound given, a
// receive that sees no byte for that long gives up with ETIMEDOUT, and the
// bytes of the message that did arrive stay for the next receive. 0 (the
// default) waits for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include "ZSMsg.h"
#include "tcp_pair.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using kvtest::TcpPair;

constexpr uint32_t kIdleMs = 60;

long msSince(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

void sendAll(int fd, const Bytes &b)
{
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

class ZSMsgIdleTimeout : public testing::Test {
protected:
    TcpPair pair;
};

struct SilenceCase {
    const char *name;
    size_t before; // bytes of the message that arrive before the server goes silent
};

void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.name; }

const SilenceCase kSilenceCases[] = {
    {"ServerNeverAnswers", 0},
    {"SilentInsideTheHeader", 2},
    {"SilentInsideThePayload", 4 + 100},
};

class ZSMsgIdleTimeoutCases : public ZSMsgIdleTimeout,
                              public testing::WithParamInterface<SilenceCase> {};

TEST_P(ZSMsgIdleTimeoutCases, SilenceEndsTheReceive)
{
    const SilenceCase &c = GetParam();
    const Bytes payload = kvtest::patternBytes(300, 9);
    const Bytes wire = kvtest::serverMessage(0xA1, payload);

    sendAll(pair.server, Bytes(wire.begin(), wire.begin() + static_cast<long>(c.before)));
    ZSMsg m;
    errno = 0;
    const auto start = Clock::now();
    EXPECT_EQ(ZSMsg_recvWithin(pair.client, &m, kIdleMs), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(msSince(start), static_cast<long>(kIdleMs));

    if (c.before > 0)
        return; // what did arrive is consumed: the run ends on the time-out
    // A server that answers late is read as usual by the next receive.
    sendAll(pair.server, wire);
    ASSERT_EQ(ZSMsg_recvWithin(pair.client, &m, kIdleMs), 300);
    EXPECT_EQ(Bytes(m.payload, m.payload + 300), payload);
}

INSTANTIATE_TEST_SUITE_P(ZSMsg, ZSMsgIdleTimeoutCases, testing::ValuesIn(kSilenceCases),
                         [](const testing::TestParamInfo<SilenceCase> &i) { return std::string(i.param.name); });

// The bound is on each wait for a byte, not on the whole message: a
// message that trickles in for longer than the time-out, with short
// pauses, arrives whole.
TEST_F(ZSMsgIdleTimeout, BytesThatKeepComingAreNoTimeout)
{
    constexpr uint32_t kLongIdleMs = 400;
    constexpr int kPieces = 12;
    constexpr auto kPause = std::chrono::milliseconds(50); // 600 ms in all
    const Bytes payload = kvtest::patternBytes(kPieces * 10 - 4, 4);
    const Bytes wire = kvtest::serverMessage(0xA1, payload);
    std::thread writer([&] {
        for (int i = 0; i < kPieces; i++) {
            if (i > 0)
                std::this_thread::sleep_for(kPause);
            send(pair.server, wire.data() + i * 10, 10, MSG_NOSIGNAL);
        }
    });
    ZSMsg m;
    const auto start = Clock::now();
    const int r = ZSMsg_recvWithin(pair.client, &m, kLongIdleMs);
    writer.join();
    EXPECT_EQ(r, static_cast<int>(payload.size())) << std::strerror(errno);
    EXPECT_GT(msSince(start), static_cast<long>(kLongIdleMs)) << "the pauses add up past the time-out";
}

// 0 is no bound: the receive waits until the server answers, however long
// that takes.
TEST_F(ZSMsgIdleTimeout, ZeroWaitsForEver)
{
    std::atomic<bool> done{false};
    std::atomic<int> tid{0};
    int r = 99;
    ZSMsg m;
    std::thread reader([&] {
        tid = kvtest::currentThreadId();
        r = ZSMsg_recv(pair.client, &m);
        done = true;
    });
    ASSERT_TRUE(kvtest::waitUntil([&] { return tid != 0; }));
    EXPECT_TRUE(kvtest::waitUntilBlockedIn(tid, kvtest::BlockingCall::Recv));
    // Several times the old time-out, and still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kIdleMs));
    EXPECT_FALSE(done);
    sendAll(pair.server, kvtest::serverMessage(1, {2, 5, 1}));
    reader.join();
    EXPECT_EQ(r, 3);
}

} // namespace
