// Every exchange is one request and one reply. A debug server that sends a
// reply twice would have the extra one taken for the answer to the next
// request; the tool notices the message waiting before it sends and fails
// the step instead of writing a file that differs from flash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tcp_pair.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::RunResult;
using kvtest::TempDir;

// A proxy between the tool and the emulator that hands every frame reply
// (type-161 message) from the emulator to the tool twice, or late.
class ReplyProxy {
public:
    ReplyProxy(uint16_t emulatorPort, bool twice, int delayMs)
        : target_(emulatorPort), twice_(twice), delayMs_(delayMs)
    {
        sockaddr_in where{};
        listener_ = kvtest::listenOnLoopback(4, &where);
        port = std::to_string(ntohs(where.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    ~ReplyProxy()
    {
        done_ = true;
        thread_.join();
        close(listener_);
    }
    std::string port;

private:
    void serve()
    {
        kvtest::proxyConnections(listener_, target_, done_,
                                 [this](int client, int server) { relay(client, server); });
    }
    // Until either side closes: the tool's bytes as they are; the
    // emulator's message by message.
    void relay(int client, int server)
    {
        Bytes fromServer;
        while (!done_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            uint8_t buf[4096];
            if (p[0].revents) {
                ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0 || send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
            if (p[1].revents) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                fromServer.insert(fromServer.end(), buf, buf + n);
                while (fromServer.size() >= 4) {
                    const size_t size = 4 + (fromServer[2] | (fromServer[3] << 8));
                    if (fromServer.size() < size)
                        break;
                    const Bytes message(fromServer.begin(), fromServer.begin() + static_cast<long>(size));
                    fromServer.erase(fromServer.begin(), fromServer.begin() + static_cast<long>(size));
                    if (delayMs_ > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
                    // Both copies in one write, as a server that answers
                    // twice sends them.
                    Bytes out = message;
                    if (twice_ && message[1] == 0xA1)
                        out.insert(out.end(), message.begin(), message.end());
                    if (send(client, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                        return;
                }
            }
        }
    }

    uint16_t target_;
    bool twice_;
    int delayMs_;
    int listener_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Case {
    const char *name;
    bool twice;
    int delayMs;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class RepliesInStep : public testing::TestWithParam<Case> {};

TEST_P(RepliesInStep, ReadBackMatchesFlashOrFails)
{
    const Case &c = GetParam();
    TempDir dir;
    kvtest::Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")}));
    const Bytes image = kvtest::patternBytes(6000, 21);
    const std::string path = dir.write("image.bin", image);
    ASSERT_EQ(kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emu.port, "-e1", "-1", path})
                  .status,
              0);
    ReplyProxy proxy(static_cast<uint16_t>(std::stoi(emu.port)), c.twice, c.delayMs);
    const std::string out = dir.file("out.bin");
    // Two dump requests: 3000 bytes are more than one dump reply holds.
    RunResult r = kvtest::runProgram(
        {KV_FLASHREAD_BIN, "-s", "127.0.0.1", "-p", proxy.port, "-a", "0x08000000:3000:" + out}, 60000);
    EXPECT_EQ(emu.stop(), 0);
    if (c.twice) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "Read Region: Protocol error\n");
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "a file that differs from flash was written";
    } else {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(kvtest::readFile(out) == Bytes(image.begin(), image.begin() + 3000));
    }
}

INSTANTIATE_TEST_SUITE_P(Server, RepliesInStep,
                         testing::Values(Case{"EveryReplyTwice", true, 0}, Case{"SlowServer", false, 30}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
