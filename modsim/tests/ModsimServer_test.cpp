// The emulated debug server with real sockets on 127.0.0.1, in a thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ModsimLoop.h"
#include "ModsimServer.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct ServerFixture : ::testing::Test {
    void SetUp() override
    {
        ModsimTcpServer::Options o;
        o.port = 0;
        o.version[0] = 3;
        o.version[1] = 1;
        o.version[2] = 4;
        server = std::make_unique<ModsimTcpServer>(model, trace, o);
        std::string err;
        ASSERT_TRUE(loop.start(*server, &err)) << err;
    }
    void TearDown() override { EXPECT_EQ(loop.stop(), 0); }
    // small: a receive buffer and segment size that keep the kernel from
    // holding more than a few KiB of the client's answers.
    int connectClient(bool small = false)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (small) {
            int buffer = 4096, segment = 536;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(server->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    }
    // Reads until n bytes or the peer closes, bounded by 5 s.
    static Bytes readBytes(int fd, size_t n)
    {
        Bytes out;
        while (out.size() < n) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            uint8_t buf[256];
            ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    static void send(int fd, const Bytes &b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    ModsimTrace trace;
    ModsimModel model{ModsimModel::Options{}};
    std::unique_ptr<ModsimTcpServer> server;
    ModsimLoop loop;
};

TEST_F(ServerFixture, SilentClientDoesNotBlockOthers)
{
    int silent = connectClient();
    send(silent, {0xB4, 0x11}); // half a header, then nothing

    int id = connectClient();
    send(id, {0xB4, 0x01, 0x00, 0x00});
    EXPECT_EQ(readBytes(id, 7), (Bytes{0xB4, 0x01, 0x03, 0x00, 3, 1, 4}));
    close(id);

    // The silent client finishes its register message; a frame follows in
    // the same write and is answered after the registration.
    Bytes msg = {0x05, 0x00, 'x', 190, 0, 0, 0};
    const Bytes read = {0xB4, 0xA1, 12, 0, 0x07, 0, 0, 0, 6, 0, 0x01, 0x9C, 0x00, 0x00, 0x05, 0x20};
    msg.insert(msg.end(), read.begin(), read.end());
    send(silent, msg);
    EXPECT_EQ(readBytes(silent, 6), (Bytes{0xB4, 0x11, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(readBytes(silent, 16), (Bytes{0xB4, 0xA1, 12, 0, 0x07, 0, 0, 0, 6, 0, 0x11, 0x00, 2, 0, 0, 0}));
    close(silent);
}

TEST_F(ServerFixture, BadMagicOrOversizeClosesOnlyThatClient)
{
    for (const Bytes &bad : {Bytes{0xB5, 0x01, 0x00, 0x00}, Bytes{0xB4, 0xA1, 0xFF, 0xFF}}) {
        int fd = connectClient();
        send(fd, bad);
        EXPECT_EQ(readBytes(fd, 1), Bytes{}) << "closed without an answer";
        close(fd);
    }
    int ok = connectClient();
    send(ok, {0xB4, 0x01, 0x00, 0x00});
    EXPECT_EQ(readBytes(ok, 7).size(), 7u);
    close(ok);
}

// A client costs no buffer until it sends; it keeps only a message it has
// not finished sending and answers it has not taken, a burst's buffer goes
// back once drained, and whatever a client held goes with it.
TEST_F(ServerFixture, BuffersComeWithTheBytesAndGoWithTheClient)
{
    constexpr size_t IDLE = 200;
    std::vector<int> idle;
    // A few at a time, so that the listen queue (16) never overflows into
    // retried connections.
    while (idle.size() < IDLE) {
        for (int i = 0; i < 8; i++)
            idle.push_back(connectClient());
        ASSERT_TRUE(kvtest::waitUntil([&] { return server->clientCount() == idle.size(); }));
    }
    EXPECT_EQ(server->bufferBytes(), 0u) << "buffers for " << IDLE << " clients that sent nothing";

    const Bytes identify = {0xB4, 0x01, 0x00, 0x00};
    const Bytes answer = {0xB4, 0x01, 0x03, 0x00, 3, 1, 4};
    int talker = idle.back();
    idle.pop_back();
    send(talker, {identify[0], identify[1]});
    ASSERT_TRUE(kvtest::waitUntil([&] { return server->bufferBytes() != 0; })) << "half a message is kept";
    send(talker, {identify[2], identify[3]});
    EXPECT_EQ(readBytes(talker, answer.size()), answer);
    close(talker);
    ASSERT_TRUE(kvtest::waitUntil([&] { return server->clientCount() == IDLE - 1; }));
    EXPECT_EQ(server->bufferBytes(), 0u) << "after the client that sent has gone";

    // 30000 answers (210000 bytes, under the backlog's bound) that the
    // client takes only once they are all asked for.
    constexpr size_t REQUESTS = 30000;
    int burst = connectClient(true);
    Bytes requests;
    for (size_t i = 0; i < REQUESTS; i++)
        requests.insert(requests.end(), identify.begin(), identify.end());
    send(burst, requests);
    ASSERT_TRUE(kvtest::waitUntil([&] { return server->bufferBytes() > 16 * ModsimTcpServer::OUT_KEEP; }))
        << "the burst's answers wait in the server: " << server->bufferBytes() << " bytes";
    Bytes all = readBytes(burst, REQUESTS * answer.size());
    ASSERT_EQ(all.size(), REQUESTS * answer.size());
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), all.end() - static_cast<long>(answer.size())));
    EXPECT_TRUE(kvtest::waitUntil([&] { return server->bufferBytes() == 0; }))
        << "still held once the burst was taken: " << server->bufferBytes() << " bytes";
    close(burst);
    for (int fd : idle)
        close(fd);
    EXPECT_TRUE(kvtest::waitUntil([&] { return server->clientCount() == 0 && server->bufferBytes() == 0; }));
}

} // namespace
