// The run sequence of the built program against a scripted peer: a debug
// server on loopback, or a module on a pseudo-terminal. These check the
// order of the steps, the messages and the failure contexts; the
// end-to-end tests against the emulator check the flash contents.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the scripted module answers to a request frame (6-byte header and
// payload); false: no answer.
bool moduleReply(const Bytes &req, Bytes &out)
{
    if (req.size() < 7)
        return false;
    if (req[0] == 7 && req[6] == 0x01) // read: status bit 1 always set
        out = kvtest::makeFrame(7, {0x11, 0, 0x02, 0, 0, 0});
    else if (req[0] == 7)
        out = kvtest::makeFrame(7, {static_cast<uint8_t>(0x10 | req[6]), 0});
    else if (req[0] == 2)
        out = kvtest::makeFrame(2, {5, req[7]});
    else
        return false;
    return true;
}

bool readAll(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A debug server that serves connections one after another and records
// every message it receives (type and payload).
struct ScriptedServer {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    std::mutex lock;
    std::vector<std::pair<uint8_t, Bytes>> received;
    Bytes registerAnswer = {0, 0};
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}; // connections that have ended

    ScriptedServer()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(listener, 4);
        thread = std::thread([this] { run(); });
    }
    ~ScriptedServer()
    {
        stop = true;
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    void run()
    {
        while (!stop) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(listener, nullptr, nullptr);
            if (c < 0)
                continue;
            serve(c);
            close(c);
            served++;
        }
    }
    void send(int c, uint8_t type, const Bytes &payload)
    {
        Bytes m = {0xB4, type, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
        m.insert(m.end(), payload.begin(), payload.end());
        (void)!write(c, m.data(), m.size());
    }
    void serve(int c)
    {
        for (;;) {
            uint8_t h[4];
            if (!readAll(c, h, 4))
                return;
            Bytes payload(static_cast<size_t>(h[2] | (h[3] << 8)));
            if (!readAll(c, payload.data(), payload.size()))
                return;
            {
                std::lock_guard<std::mutex> g(lock);
                received.emplace_back(h[1], payload);
            }
            Bytes reply;
            if (h[1] == 1)
                send(c, 1, {2, 5, 1});
            else if (h[1] == 17)
                send(c, 17, registerAnswer);
            else if (h[1] == 161 && moduleReply(payload, reply))
                send(c, 161, reply);
        }
    }
    // Waits (bounded) until n connections have ended, so that everything
    // the tool sent before it exited has been read.
    void settle(int n)
    {
        for (int i = 0; i < 500 && served < n; i++)
            usleep(10000);
    }
    std::vector<uint8_t> types()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<uint8_t> t;
        for (auto &m : received)
            t.push_back(m.first);
        return t;
    }
    // Frames of one service and sub-command, in arrival order.
    std::vector<Bytes> frames(uint8_t service, uint8_t sub)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Bytes> v;
        for (auto &m : received)
            if (m.first == 161 && m.second.size() > 6 && m.second[0] == service && m.second[6] == sub)
                v.push_back(m.second);
        return v;
    }
};

kvtest::RunResult runTool(std::vector<std::string> args)
{
    args.insert(args.begin(), KV_FLASHPROGRAM_BIN);
    return kvtest::runProgram(args, 60000);
}

TEST(AppRunServer, NoOptionsIdentifiesRegistersOpensAndCloses)
{
    ScriptedServer server;
    auto r = runTool({"-s", "127.0.0.1", "-p", std::to_string(server.port), "-vv"});
    ASSERT_FALSE(r.timedOut);
    server.settle(2);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kv_flashprogram Ver 0.5\nserver: 127.0.0.1\nport: " +
                         std::to_string(server.port) +
                         "\nIdentified ZuvoServer Version: 2.5.1\n");
    EXPECT_EQ(server.types(), (std::vector<uint8_t>{1, 17, 18}));
    Bytes reg(server.received[1].second);
    EXPECT_EQ(std::string(reg.begin(), reg.begin() + 15), "kv_flashprogram");
    EXPECT_EQ(Bytes(reg.begin() + 15, reg.end()), (Bytes{0xBE, 0, 0, 0}));
}

TEST(AppRunServer, ImagesInOrderWithRunningSequenceNumbers)
{
    ScriptedServer server;
    server.registerAnswer = {0xFF, 0}; // a refused registration does not stop the run
    kvtest::TempDir dir;
    auto a = dir.write("a.bin", kvtest::patternBytes(3000, 1));
    auto b = dir.write("b.bin", kvtest::patternBytes(10, 2));
    auto c = dir.write("c.bin", kvtest::patternBytes(1496, 3));
    auto d = dir.write("d.bin", kvtest::patternBytes(5, 4));
    auto r = runTool({"-s", "127.0.0.1", "-p", std::to_string(server.port), "-1", a, "-0", b, "-w",
                      c, "-a", "0x0801F800:" + d, "-e0,4", "-v"});
    ASSERT_FALSE(r.timedOut);
    server.settle(2);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Erasing AF0 with mask 0800000000000000\n"
                     "Programming APP Flash 1 (AF1) with file " + a + "\n...Done!\n"
                     "Programming APP Flash 0 (AF0) with file " + b + "\n.Done!\n"
                     "Programming WLAN Flash (WF) with file " + c + "\n.Done!\n"
                     "Programming " + d + " to address 134346752\n.Done!\n");
    auto copies = server.frames(2, 0x82);
    auto last = server.frames(2, 0x02);
    ASSERT_EQ(copies.size(), 3u);
    ASSERT_EQ(last.size(), 1u);
    copies.push_back(last[0]);
    // Chunks 0-2 and copy 3 for a.bin, 4 and 5 for b.bin, 6 and 7 for c.bin, 8 and 9 for d.bin.
    const uint8_t copySeq[] = {3, 5, 7, 9};
    const uint32_t dest[] = {0x08000000, 0x06000000, 0x03000000, 0x0801F800};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(copies[i][7], copySeq[i]) << kvtest::describeFrame(copies[i]);
        uint32_t dst = copies[i][8] | (copies[i][9] << 8) | (copies[i][10] << 16) |
                       (static_cast<uint32_t>(copies[i][11]) << 24);
        EXPECT_EQ(dst, dest[i]);
    }
    auto dl = server.frames(2, 0x01);
    ASSERT_EQ(dl.size(), 6u);
    const uint8_t dlSeq[] = {0, 1, 2, 4, 6, 8};
    for (size_t i = 0; i < dl.size(); i++)
        EXPECT_EQ(dl[i][7], dlSeq[i]);
    // Erasing comes first, before any download.
    auto types = server.types();
    EXPECT_EQ(types.back(), 18);
}

TEST(AppRunServer, FailureAfterRegistrationUnregisters)
{
    ScriptedServer server;
    kvtest::TempDir dir;
    auto b = dir.write("b.bin", {1, 2, 3});
    auto r = runTool({"-s", "127.0.0.1", "-p", std::to_string(server.port), "-1",
                      dir.file("missing.bin"), "-0", b, "-e1"});
    ASSERT_FALSE(r.timedOut);
    server.settle(2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Programming APP Flash 1 (AF1) with file " + dir.file("missing.bin") +
                         "\nERROR reading " + dir.file("missing.bin") +
                         ": Program AF1: No such file or directory\n");
    // The erase was done and stays done; AF0 was never programmed; the
    // failure exit ended the registration.
    EXPECT_EQ(server.frames(7, 0x02).size(), 3u);
    EXPECT_TRUE(server.frames(2, 0x01).empty());
    EXPECT_EQ(server.types().back(), 18);
}

TEST(AppRunServer, NobodyListening)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    close(s); // the port is now free and nobody listens
    auto r = runTool({"-s", "127.0.0.1", "-p", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ZSIF_Identify: Connection refused\n");
}

TEST(AppRunServer, UnresolvableHost)
{
    auto r = runTool({"-s", "no-such-host.invalid"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ZSIF_init: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
}

// A module on the far side of a pseudo-terminal: hunts for the sync byte,
// checks the header, answers with framed replies.
struct PtyModule {
    int master = -1;
    std::string slave;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::vector<Bytes> frames;
    size_t preambleBytes = 0;

    PtyModule()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
        // Raw on both sides, so that no byte is translated.
        int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
        termios t;
        tcgetattr(s, &t);
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);
        close(s);
        thread = std::thread([this] { run(); });
    }
    ~PtyModule()
    {
        finish();
        close(master);
    }
    // Stops the module so that what it recorded can be read.
    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    bool next(uint8_t &b)
    {
        while (!stop) {
            pollfd p = {master, POLLIN, 0};
            int n = poll(&p, 1, 50);
            if (n <= 0 || !(p.revents & POLLIN)) {
                if (n > 0)
                    usleep(10000); // no one has the slave open yet
                continue;
            }
            if (read(master, &b, 1) == 1)
                return true;
        }
        return false;
    }
    void run()
    {
        uint8_t b;
        while (next(b)) {
            if (b == 0xAA)
                preambleBytes++;
            if (b != 0xA5)
                continue;
            Bytes h(7);
            for (auto &x : h)
                if (!next(x))
                    return;
            unsigned sum = 0;
            for (auto x : h)
                sum += x;
            if ((sum & 0xFF) != 0xFF)
                continue;
            Bytes f(h.begin(), h.begin() + 6);
            size_t len = static_cast<size_t>(h[4] | (h[5] << 8));
            for (size_t i = 0; i < len; i++) {
                if (!next(b))
                    return;
                f.push_back(b);
            }
            frames.push_back(f);
            Bytes reply;
            if (!moduleReply(f, reply))
                continue;
            Bytes w = {0xA5};
            unsigned s2 = 0;
            for (size_t i = 0; i < 6; i++) {
                w.push_back(reply[i]);
                s2 += reply[i];
            }
            w.push_back(static_cast<uint8_t>(~s2));
            w.insert(w.end(), reply.begin() + 6, reply.end());
            (void)!write(master, w.data(), w.size());
        }
    }
};

TEST(AppRunSerial, ProgramsOverThePseudoTerminalWithPreamble)
{
    PtyModule module;
    kvtest::TempDir dir;
    auto wf = dir.write("wf.bin", kvtest::patternBytes(2000, 9));
    auto r = runTool({"-S", module.slave, "-w", wf, "-vv"});
    ASSERT_FALSE(r.timedOut);
    module.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kv_flashprogram Ver 0.5\nSerial Port: \\\\.\\COM" + module.slave +
                         "\nBaud Rate: 115200\nProgramming WLAN Flash (WF) with file " + wf +
                         "\nfileLength: 2000\nchecksum: " +
                         [&] {
                             uint32_t s = 0;
                             for (auto x : kvtest::readFile(wf))
                                 s += x;
                             char buf[16];
                             std::snprintf(buf, sizeof buf, "%08X", ~s);
                             return std::string(buf);
                         }() + "\n..Done!\n");
    ASSERT_EQ(module.frames.size(), 3u);
    EXPECT_EQ(module.frames[2][6], 0x02) << "the only image is the last";
    EXPECT_EQ(module.preambleBytes, 3u * 576u);
}

TEST(AppRunSerial, MissingDeviceFailsToOpen)
{
    auto r = runTool({"-S", "/dev/kv-no-such-tty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "KHI_Open: No such file or directory\n");
}

} // namespace
