// The debug-server transport on Windows sockets: start-up, a connection
// refused (and how the failure line reads it), one identify and one
// register exchange with a loopback server in a thread, and a stop asked
// for from another thread while the transport waits (a console Ctrl-C
// handler, or the library's stop, runs on a thread of its own).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KHI_ZS.h"
#include "ZSMsg.h"
#include "runStop.h"
#include "testutil.h"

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

// Connections toward 127.0.0.1:port that are still being made (SYN sent,
// no answer), as the system's TCP table lists them; -1 when the table
// cannot be read.
int connectingTo(uint16_t port)
{
    ULONG size = 0;
    if (GetTcpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER)
        return -1;
    std::vector<uint8_t> buffer(size + 1024); // room for connections made meanwhile
    size = static_cast<ULONG>(buffer.size());
    auto *table = reinterpret_cast<MIB_TCPTABLE *>(buffer.data());
    if (GetTcpTable(table, &size, FALSE) != NO_ERROR)
        return -1;
    int n = 0;
    for (DWORD i = 0; i < table->dwNumEntries; i++) {
        const MIB_TCPROW &row = table->table[i];
        if (row.dwState == MIB_TCP_STATE_SYN_SENT &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == port)
            n++;
    }
    return n;
}

// A transport call on a thread of its own, under a stop request of its own
// (as the engine puts the run's request around its calls); the test thread
// asks for the stop.
struct StoppableCall {
    std::atomic<int> stop{0};
    std::atomic<bool> done{false};
    int result = 0;
    int error = 0;
    std::thread thread;

    template <typename Call>
    void start(Call call)
    {
        thread = std::thread([this, call] {
            RunStopScope scope(&stop);
            errno = 0;
            result = call();
            error = errno;
            done = true;
        });
    }
    // Asks for the stop and waits for the call to end; the bound only stops
    // a hang (a wait that never looks at the request), and then `unblock`
    // frees the call. True when the call ended by itself.
    template <typename Unblock>
    bool stopAndJoin(Unblock unblock)
    {
        stop.store(SIGINT);
        const bool ended = kvtest::waitUntil([&] { return done.load(); }, 20000);
        if (!ended)
            unblock();
        thread.join();
        return ended;
    }
};

// A listener whose backlog is full drops every further connection request
// on the floor: the connect waits with no end in sight (minutes, without
// --timeout). The stop ends it within a slice, with EINTR, and the socket
// of the connection that never completed is closed: no unregister goes to
// a server that never registered the tool.
TEST_F(ZsWin32, StopEndsAConnectToAFullBacklog)
{
    ASSERT_EQ(listen(listener, 0), 0);
    // One connection fills the backlog of 0 (it is never accepted); the
    // next ones stay unanswered.
    std::vector<SOCKET> fillers;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (int i = 0; i < 2; i++) {
        SOCKET f = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(f, INVALID_SOCKET);
        u_long on = 1;
        ioctlsocket(f, FIONBIO, &on);
        (void)connect(f, reinterpret_cast<sockaddr *>(&to), sizeof to);
        fillers.push_back(f);
    }
    ASSERT_TRUE(kvtest::waitUntil([&] { return connectingTo(port) >= 1; }))
        << "the backlog did not fill (TCP table: " << connectingTo(port) << ")";
    const int before = connectingTo(port);

    ASSERT_EQ(ZSIF_Init(&handle, "127.0.0.1", port), 0);
    StoppableCall call;
    call.start([this] { return ZSIF_Register(&handle, "kv_flashprogram", 190); });
    EXPECT_TRUE(kvtest::waitUntil([&] { return connectingTo(port) > before || call.done; }));
    EXPECT_FALSE(call.done) << "the connect ended before the stop: result " << call.result
                            << ", errno " << call.error;
    const intptr_t connecting = handle.serverSocket;
    const bool ended = call.stopAndJoin([&] { closesocket(static_cast<SOCKET>(connecting)); });
    for (SOCKET f : fillers)
        closesocket(f);
    EXPECT_TRUE(ended) << "the connect went on after the stop";
    EXPECT_EQ(call.result, -1);
    EXPECT_EQ(call.error, EINTR);
    EXPECT_EQ(handle.serverSocket, -1) << "the connection that never completed is closed";
}

// A server that takes the register message and never answers: the wait
// for its answer ends with the stop, EINTR, and the connection stays for
// the failure exit's unregister, which still goes out after the stop.
TEST_F(ZsWin32, StopEndsTheWaitForAnAnswer)
{
    ASSERT_EQ(listen(listener, 1), 0);
    std::atomic<SOCKET> accepted{INVALID_SOCKET};
    std::vector<uint8_t> after;
    server = std::thread([&] {
        SOCKET c = accept(listener, nullptr, nullptr);
        if (c == INVALID_SOCKET)
            return;
        ZSMsg msg;
        if (ZSMsg_recv(static_cast<intptr_t>(c), &msg) == 19) {
            const auto *b = reinterpret_cast<const uint8_t *>(&msg);
            received.assign(b, b + 4 + 19);
        }
        accepted = c;
        // Everything that comes after the register message, until the
        // client closes.
        char scratch[64];
        int n;
        while ((n = recv(c, scratch, sizeof scratch, 0)) > 0)
            after.insert(after.end(), scratch, scratch + n);
        closesocket(c);
    });
    ASSERT_EQ(ZSIF_Init(&handle, "127.0.0.1", port), 0);
    StoppableCall call;
    call.start([this] { return ZSIF_Register(&handle, "kv_flashprogram", 190); });
    ASSERT_TRUE(kvtest::waitUntil([&] { return accepted.load() != INVALID_SOCKET || call.done; }));
    EXPECT_FALSE(call.done) << "the receive ended before the stop";
    const bool ended = call.stopAndJoin([&] { shutdown(accepted.load(), SD_BOTH); });
    EXPECT_TRUE(ended) << "the receive went on after the stop";
    EXPECT_EQ(call.result, -1);
    EXPECT_EQ(call.error, EINTR);
    ASSERT_GE(handle.serverSocket, 0) << "a registered connection stays for its unregister";
    {
        std::atomic<int> stopped{SIGINT};
        RunStopScope scope(&stopped);
        EXPECT_EQ(ZSIF_Unregister(&handle), 0) << "the unregister goes out after a stop";
    }
    EXPECT_EQ(handle.serverSocket, -1);
    server.join();
    ASSERT_EQ(received.size(), 23u);
    EXPECT_EQ(after, (std::vector<uint8_t>{0xB4, 0x12, 0x00, 0x00}));
}

} // namespace
