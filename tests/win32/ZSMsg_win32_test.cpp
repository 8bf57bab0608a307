// Server messages over Windows sockets: the idle time-out (a wait in
// select) and messages that arrive together, handed out one per receive.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "KHI_ZS.h"
#include "ZSMsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one message: the byte 0xB4, the type, the payload length in two bytes with the low one
// first, then the payload. Type 17 with {0, 0} becomes B4 11 02 00 00 00.
Bytes message(uint8_t type, const Bytes &payload)
{
    Bytes b{0xB4, type, static_cast<uint8_t>(payload.size() & 0xFF),
            static_cast<uint8_t>(payload.size() >> 8)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A connected loopback pair: `client` for the code under test, `server`
// for the test.
class ZSMsgWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Winsock has to be started before the first socket call.
        ASSERT_EQ(ZSIF_StartSockets(), 0);
        SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listener, INVALID_SOCKET);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof sa;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        // The port was left 0 in the bind, so the system chose a free one. This reads it back into
        // `sa` for the connect below.
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(client, INVALID_SOCKET);
        // Completes without a waiting accept, since the listener's backlog takes the connection.
        // That lets one thread play both ends.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        server = accept(listener, nullptr, nullptr);
        // The accepted connection lives on without its listener. Closing before the check keeps
        // the listener from leaking when accept fails.
        closesocket(listener);
        ASSERT_NE(server, INVALID_SOCKET);
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that stopped halfway, so either socket may still be
        // unset.
        if (client != INVALID_SOCKET)
            closesocket(client);
        if (server != INVALID_SOCKET)
            closesocket(server);
    }
    void serverSends(const Bytes &b)
    {
        ASSERT_EQ(send(server, reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size()), 0),
                  static_cast<int>(b.size()));
    }
    int receive(ZSMsg *m, uint32_t idleMs = 0)
    {
        return ZSMsg_recvWithin(static_cast<intptr_t>(client), m, idleMs);
    }

    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
};

TEST_F(ZSMsgWin32, SilentServerTimesOutAndALateAnswerIsReadNext)
{
    ZSMsg m;
    // Cleared first, so that ETIMEDOUT can come only from this receive.
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(&m, 60), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Checks the lower bound alone; a slow machine may take longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

    // Type 1 with three payload bytes. Reading it whole shows that the time-out neither closed the
    // connection nor lost its place in the stream.
    serverSends({0xB4, 0x01, 0x03, 0x00, 2, 5, 1});
    ASSERT_EQ(receive(&m), 3);
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(m.payload[2], 1);
}

TEST_F(ZSMsgWin32, MessagesSentTogetherComeOnePerReceive)
{
    Bytes both = message(1, {2, 5, 1});
    const Bytes second = message(17, {0, 0});
    // 7 and 6 bytes go out in one send. TCP keeps no message boundaries, so the receive has to
    // stop after the first 7 by the length in the header.
    both.insert(both.end(), second.begin(), second.end());
    serverSends(both);
    // The end of the stream follows the data, so both messages can still be read before it.
    shutdown(server, SD_SEND);

    ZSMsg m;
    ASSERT_EQ(receive(&m), 3);
    EXPECT_EQ(m.type, 1);
    ASSERT_EQ(receive(&m), 2);
    EXPECT_EQ(m.type, 17);
    errno = 0;
    // With both messages taken, the closed stream gives 0 and sets errno to ECONNRESET.
    EXPECT_EQ(receive(&m), 0);
    EXPECT_EQ(errno, ECONNRESET);
}

} // namespace
