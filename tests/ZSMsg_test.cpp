// Server messages: building, the exact bytes written, and reading one
// message off a real loopback TCP connection in whatever pieces it comes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ZSMsg.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A connected loopback TCP pair: `client` is what the code under test uses,
// `server` is the far end that the test drives.
struct LoopbackPair {
    int client = -1;
    int server = -1;

    LoopbackPair()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = 0;
        socklen_t len = sizeof sa;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            throw std::runtime_error("loopback listener");
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            throw std::runtime_error("loopback connect");
        server = accept(listener, nullptr, nullptr);
        close(listener);
        if (server < 0)
            throw std::runtime_error("loopback accept");
    }
    ~LoopbackPair()
    {
        if (client >= 0)
            close(client);
        if (server >= 0)
            close(server);
    }
    LoopbackPair(const LoopbackPair &) = delete;
    LoopbackPair &operator=(const LoopbackPair &) = delete;
};

// Bytes waiting unread in fd's receive queue.
int pendingBytes(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Writes bytes from the server end in pieces of `piece` bytes (0: all at
// once), letting the client drain each piece before the next goes out so
// that the reader really sees them one by one; then ends the stream.
void feed(const LoopbackPair &p, const Bytes &bytes, size_t piece)
{
    size_t step = piece == 0 ? bytes.size() : piece;
    for (size_t off = 0; off < bytes.size(); off += step) {
        size_t n = std::min(step, bytes.size() - off);
        ASSERT_EQ(send(p.server, bytes.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        // Bounded only so that a reader that stopped early cannot stall us.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (piece != 0 && pendingBytes(p.client) > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    shutdown(p.server, SHUT_WR);
}

// Everything the client end can still read until the far end's shutdown.
Bytes readRest(int fd)
{
    Bytes out;
    uint8_t buf[512];
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0)
            break;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

Bytes header(uint8_t magic, uint8_t type, uint16_t length)
{
    return {magic, type, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes recordBytes(const ZSMsg &m, size_t n)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&m);
    return Bytes(p, p + n);
}

// ---- Building ----

TEST(ZSMsgBuild, InitSetsHeaderAndKeepsPayload)
{
    ZSMsg m;
    std::memset(&m, 0x77, sizeof m);
    ZSMsg_init(&m, 0x1A1); // only the low 8 bits are the type
    EXPECT_EQ(m.magic, 0xB4);
    EXPECT_EQ(m.type, 0xA1);
    EXPECT_EQ(ZSMsg_length(&m), 0);
    EXPECT_EQ(m.payload[0], 0x77);
}

TEST(ZSMsgBuild, TwoAddsAppendInCallOrder)
{
    ZSMsg m;
    ZSMsg_init(&m, ZSMSG_KHI_FRAME);
    const uint8_t a[3] = {1, 2, 3};
    const uint8_t b[5] = {4, 5, 6, 7, 8};
    EXPECT_EQ(ZSMsg_add(&m, a, 3), 0);
    EXPECT_EQ(ZSMsg_add(&m, b, 5), 3);
    EXPECT_EQ(ZSMsg_length(&m), 8);
    EXPECT_EQ(recordBytes(m, 12), (Bytes{0xB4, 0xA1, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ZSMsgBuild, AddNeverWritesPastTheRecord)
{
    ZSMsg m;
    std::memset(&m, 0x5A, sizeof m);
    ZSMsg_init(&m, ZSMSG_KHI_FRAME);
    Bytes big(ZSMSG_MAX_PAYLOAD - 2, 0x11);
    EXPECT_EQ(ZSMsg_add(&m, big.data(), static_cast<int>(big.size())), 0);

    // Three more bytes do not fit: nothing is copied and length stays.
    const uint8_t three[3] = {0xE1, 0xE2, 0xE3};
    EXPECT_EQ(ZSMsg_add(&m, three, 3), ZSMSG_MAX_PAYLOAD - 2);
    EXPECT_EQ(ZSMsg_length(&m), ZSMSG_MAX_PAYLOAD - 2);
    EXPECT_EQ(m.payload[ZSMSG_MAX_PAYLOAD - 2], 0x5A);
    EXPECT_EQ(m.payload[ZSMSG_MAX_PAYLOAD - 1], 0x5A);

    // A negative count copies nothing either.
    EXPECT_EQ(ZSMsg_add(&m, three, -1), ZSMSG_MAX_PAYLOAD - 2);
    EXPECT_EQ(ZSMsg_length(&m), ZSMSG_MAX_PAYLOAD - 2);

    // Two bytes fill the payload exactly.
    EXPECT_EQ(ZSMsg_add(&m, three, 2), ZSMSG_MAX_PAYLOAD - 2);
    EXPECT_EQ(ZSMsg_length(&m), ZSMSG_MAX_PAYLOAD);
    EXPECT_EQ(m.payload[ZSMSG_MAX_PAYLOAD - 1], 0xE2);
}

// ---- Sending ----

TEST(ZSMsgSend, EmptyPayloadIsFourBytes)
{
    LoopbackPair p;
    ZSMsg m;
    ZSMsg_init(&m, ZSMSG_UNREGISTER);
    EXPECT_EQ(ZSMsg_send(p.client, &m), 4);
    shutdown(p.client, SHUT_WR);
    EXPECT_EQ(readRest(p.server), (Bytes{0xB4, 0x12, 0x00, 0x00}));
}

TEST(ZSMsgSend, RegisterRequestBytes)
{
    LoopbackPair p;
    ZSMsg m;
    ZSMsg_init(&m, ZSMSG_REGISTER);
    const char name[] = "kv_flashprogram";
    const uint8_t word[4] = {190, 0, 0, 0};
    EXPECT_EQ(ZSMsg_add(&m, name, 15), 0);
    EXPECT_EQ(ZSMsg_add(&m, word, 4), 15);
    EXPECT_EQ(ZSMsg_send(p.client, &m), 23);
    shutdown(p.client, SHUT_WR);

    Bytes expected = cat(cat({0xB4, 0x11, 0x13, 0x00}, Bytes(name, name + 15)), {0xBE, 0x00, 0x00, 0x00});
    EXPECT_EQ(readRest(p.server), expected);
}

TEST(ZSMsgSend, RecordWithLengthPastPayloadIsNotSent)
{
    LoopbackPair p;
    ZSMsg m;
    ZSMsg_init(&m, ZSMSG_KHI_FRAME);
    m.length[0] = 0xFF; // as left by a refused header
    m.length[1] = 0xFF;
    errno = 0;
    EXPECT_EQ(ZSMsg_send(p.client, &m), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    shutdown(p.client, SHUT_WR);
    EXPECT_TRUE(readRest(p.server).empty());
}

TEST(ZSMsgSend, SocketErrorsAreNegative)
{
    ZSMsg m;
    ZSMsg_init(&m, ZSMSG_IDENTIFY);
    EXPECT_EQ(ZSMsg_send(-1, &m), -1);
    EXPECT_EQ(ZSMsg_recv(-1, &m), -1);
}

// A server that has gone away must give a negative result, never SIGPIPE.
// Run in a child with the default SIGPIPE action, so that a missing guard
// shows up as a signal death instead of taking the test binary down.
TEST(ZSMsgSend, GoneServerGivesNegativeResultWithoutSignal)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        int code = 3;
        {
            LoopbackPair p;
            close(p.server);
            p.server = -1;
            ZSMsg m;
            ZSMsg_init(&m, ZSMSG_KHI_FRAME);
            Bytes filler(1000, 0x42);
            ZSMsg_add(&m, filler.data(), static_cast<int>(filler.size()));
            // The first sends may still be buffered; the reset follows.
            for (int i = 0; i < 200 && code == 3; i++) {
                int r = ZSMsg_send(p.client, &m);
                if (r < 0)
                    code = 0;
                else if (r != 1004)
                    code = 4;
                else
                    usleep(1000);
            }
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no send failed, 4: short or odd send result";
}

// ---- Receiving ----

struct RecvCase {
    const char *name;
    Bytes wire;     // what the server writes, then it ends the stream
    size_t piece;   // 0: in one write; otherwise bytes per piece
    int result;     // expected ZSMsg_recv result
    Bytes leftover; // what must still be unread afterwards
};

void PrintTo(const RecvCase &c, std::ostream *os) { *os << c.name; }

Bytes pattern(size_t n) { return kvtest::patternBytes(n, 7); }

const RecvCase kRecvCases[] = {
    {"OneByteAtATime", cat(header(0xB4, 0xA1, 5), {1, 2, 3, 4, 5}), 1, 5, {}},
    {"ThreeHundredInPieces", cat(header(0xB4, 0xA1, 300), pattern(300)), 7, 300, {}},
    {"FullCapacity", cat(header(0xB4, 0xA1, 1640), pattern(1640)), 0, 1640, {}},
    {"BadMagicLeavesPayloadUnread", {0xB5, 0x01, 0x03, 0x00, 0xAA, 0xBB, 0xCC}, 0, -2, {0xAA, 0xBB, 0xCC}},
    {"LengthFFFFIsRefused", cat(header(0xB4, 0xA1, 0xFFFF), pattern(10)), 0, -2, pattern(10)},
    {"OneOverCapacityIsRefused", cat(header(0xB4, 0xA1, 1641), pattern(5)), 0, -2, pattern(5)},
    {"EmptyPayloadReadsNoFurther", cat(header(0xB4, 0xA1, 0), {0xB4, 0x01, 0x01, 0x00, 0x07}), 0, 0,
     {0xB4, 0x01, 0x01, 0x00, 0x07}},
    {"OnlyOneMessagePerCall", cat(cat(header(0xB4, 0x01, 2), {0x0A, 0x0B}), {0xB4, 0x11, 0x01, 0x00, 0x0C}),
     0, 2, {0xB4, 0x11, 0x01, 0x00, 0x0C}},
    {"ClosedAfterTwoHeaderBytes", {0xB4, 0xA1}, 0, 0, {}},
    {"ClosedInsidePayload", cat(header(0xB4, 0xA1, 300), pattern(100)), 0, 0, {}},
};

class ZSMsgRecv : public testing::TestWithParam<RecvCase> {};

TEST_P(ZSMsgRecv, ReadsExactlyOneMessage)
{
    const RecvCase &c = GetParam();
    LoopbackPair p;
    ZSMsg m;
    std::memset(&m, 0x5A, sizeof m);

    std::thread writer([&] { feed(p, c.wire, c.piece); });
    int r = ZSMsg_recv(p.client, &m);
    writer.join();

    EXPECT_EQ(r, c.result);
    if (r > 0) {
        EXPECT_EQ(recordBytes(m, 4 + static_cast<size_t>(r)), Bytes(c.wire.begin(), c.wire.begin() + 4 + r))
            << "payload at offset 4";
        if (r < static_cast<int>(ZSMSG_MAX_PAYLOAD)) {
            EXPECT_EQ(m.payload[r], 0x5A) << "nothing written past the payload";
        }
    }
    if (r == -2) {
        EXPECT_EQ(recordBytes(m, 4), Bytes(c.wire.begin(), c.wire.begin() + 4));
        EXPECT_EQ(Bytes(m.payload, m.payload + ZSMSG_MAX_PAYLOAD), Bytes(ZSMSG_MAX_PAYLOAD, 0x5A))
            << "a refused header writes no payload";
    }
    EXPECT_EQ(readRest(p.client), c.leftover);
}

INSTANTIATE_TEST_SUITE_P(ZSMsg, ZSMsgRecv, testing::ValuesIn(kRecvCases),
                         [](const testing::TestParamInfo<RecvCase> &i) { return std::string(i.param.name); });

std::atomic<int> g_usr1Count{0};
void onUsr1(int) { g_usr1Count++; }

// A signal that arrives while the read waits for the server must not end
// it: the read is resumed and the message still arrives whole.
TEST(ZSMsgRecvSignal, InterruptedReadIsResumed)
{
    LoopbackPair p;
    struct sigaction sa{}, old{};
    sa.sa_handler = onUsr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the read really is interrupted
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_usr1Count = 0;

    std::atomic<int> tid{0};
    int r = 99;
    ZSMsg m;
    std::thread reader([&] {
        tid = kvtest::currentThreadId();
        r = ZSMsg_recv(p.client, &m);
    });
    // The signal must find the reader inside its receive; sent earlier, it
    // would be handled before the receive starts and prove nothing.
    const bool waiting = kvtest::waitUntil([&] { return tid != 0; }) &&
                         kvtest::waitUntilBlockedIn(tid, kvtest::BlockingCall::Recv);
    if (waiting) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        EXPECT_TRUE(kvtest::waitUntil([&] { return g_usr1Count > 0; })) << "the signal was not handled";
        // Back in the receive after the interruption, before anything came.
        EXPECT_TRUE(kvtest::waitUntilBlockedIn(tid, kvtest::BlockingCall::Recv)) << "the receive was not resumed";
    }
    feed(p, {0xB4, 0x01, 0x02, 0x00, 0x21, 0x22}, 0);
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(waiting) << "the reader never waited in its receive";

    EXPECT_EQ(r, 2);
    EXPECT_EQ(m.payload[1], 0x22);
}

} // namespace
