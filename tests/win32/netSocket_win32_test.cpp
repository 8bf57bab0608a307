// The debug-server transport on Windows sockets: start-up, a connection
// refused (and how the failure line reads it), and one identify and one
// register exchange with a loopback server in a thread.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KHI_ZS.h"
#include "ZSMsg.h"

namespace {

class ZsWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZSIF_StartSockets(), 0);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listener, INVALID_SOCKET);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        int len = sizeof sa;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        port = ntohs(sa.sin_port);
        handle = {};
        handle.serverSocket = -1;
    }
    void TearDown() override
    {
        if (server.joinable())
            server.join();
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        if (handle.serverSocket >= 0)
            closesocket(static_cast<SOCKET>(handle.serverSocket));
    }

    // Serves one connection: reads one message, answers with `answer`
    // (header and payload), and keeps what it read.
    void serveOnce(std::vector<uint8_t> answer)
    {
        ASSERT_EQ(listen(listener, 1), 0);
        server = std::thread([this, answer] {
            SOCKET c = accept(listener, nullptr, nullptr);
            if (c == INVALID_SOCKET)
                return;
            ZSMsg msg;
            int n = ZSMsg_recv(static_cast<intptr_t>(c), &msg);
            if (n >= 0) {
                const auto *b = reinterpret_cast<const uint8_t *>(&msg);
                received.assign(b, b + 4 + n);
                send(c, reinterpret_cast<const char *>(answer.data()),
                     static_cast<int>(answer.size()), 0);
            }
            // Wait for the client to close before closing this end.
            char scratch[64];
            while (recv(c, scratch, sizeof scratch, 0) > 0) {
            }
            closesocket(c);
        });
    }

    SOCKET listener = INVALID_SOCKET;
    uint16_t port = 0;
    ZSIF_Handle handle;
    std::thread server;
    std::vector<uint8_t> received;
};

TEST_F(ZsWin32, RefusedConnectionReadsAsConnectionRefused)
{
    // Bound but not listening: nobody accepts on the port.
    ASSERT_EQ(ZSIF_Init(&handle, "127.0.0.1", port), 0);
    uint8_t version[3] = {9, 9, 9};
    errno = 0;
    EXPECT_EQ(ZSIF_Identify(&handle, version), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_GE(handle.serverSocket, 0) << "the socket stays stored after a failed connect";
    EXPECT_EQ(version[0], 9);

    testing::internal::CaptureStderr();
    std::perror("ZSIF_Identify");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZSIF_Identify: Connection refused\n");
}

TEST_F(ZsWin32, IdentifyOverLoopback)
{
    serveOnce({0xB4, 0x01, 0x03, 0x00, 0x02, 0x05, 0x01});
    ASSERT_EQ(ZSIF_Init(&handle, "localhost", port), 0);
    EXPECT_EQ(handle.serverAddress.family, AF_INET);
    uint8_t version[3] = {0, 0, 0};
    EXPECT_EQ(ZSIF_Identify(&handle, version), 0);
    EXPECT_EQ(version[0], 2);
    EXPECT_EQ(version[1], 5);
    EXPECT_EQ(version[2], 1);
    EXPECT_EQ(handle.serverSocket, -1) << "the identify connection is closed";
    server.join();
    EXPECT_EQ(received, (std::vector<uint8_t>{0xB4, 0x01, 0x00, 0x00}));
}

TEST_F(ZsWin32, RegisterThenCloseUnregisters)
{
    serveOnce({0xB4, 0x11, 0x02, 0x00, 0x00, 0x00});
    ASSERT_EQ(ZSIF_Init(&handle, "127.0.0.1", port), 0);
    EXPECT_EQ(ZSIF_Register(&handle, "kv_flashprogram", 190), 1);
    EXPECT_GE(handle.serverSocket, 0);
    EXPECT_EQ(KHI_Close(&handle.khi), 0);
    EXPECT_EQ(handle.serverSocket, -1);
    EXPECT_EQ(ZSIF_Unregister(&handle), -1) << "no socket: nothing is sent";
    server.join();
    ASSERT_EQ(received.size(), 23u);
    EXPECT_EQ(std::string(received.begin() + 4, received.begin() + 19), "kv_flashprogram");
    EXPECT_EQ(received[19], 190);
}

} // namespace
