// The run sequence of the built program against a scripted peer: a debug
// server on loopback, or a module on a pseudo-terminal. These check the
// order of the steps, the messages, the pauses and the failure contexts;
// the end-to-end tests against the emulator check the flash contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ModsimUart.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::DebugServer;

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

uint32_t le32(const Bytes &b, size_t off)
{
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// A debug server that serves the tool's connections one after another,
// answers identify (2.5.1), register (registerAnswer) and every tunnelled
// frame as the module would, and records every message it receives.
struct Server {
    Bytes registerAnswer = {0, 0};
    bool refuseDownloads = false; // answer download requests with 04 seq 12
    DebugServer server{{DebugServer::serve()}, 0,
                       [this](const DebugServer::Message &m, uint8_t &type, Bytes &payload) {
                           type = m.type;
                           if (m.type == 1)
                               payload = {2, 5, 1};
                           else if (m.type == 17)
                               payload = registerAnswer;
                           else if (refuseDownloads && isFrame(m, 2, 0x01))
                               payload = kvtest::makeFrame(2, {0x04, m.payload[7], 0x12});
                           else
                               return m.type == 161 && moduleReply(m.payload, payload);
                           return true;
                       }};

    std::string port() const { return server.portText(); }
    std::vector<DebugServer::Message> messages() const { return server.messages(); }
    std::vector<uint8_t> types() const
    {
        std::vector<uint8_t> t;
        for (const auto &m : server.messages())
            t.push_back(m.type);
        return t;
    }
    // Tunnelled frames of one service and sub-command, in arrival order.
    std::vector<Bytes> frames(uint8_t service, uint8_t sub) const
    {
        std::vector<Bytes> v;
        for (const auto &m : server.messages())
            if (isFrame(m, service, sub))
                v.push_back(m.payload);
        return v;
    }
    static bool isFrame(const DebugServer::Message &m, uint8_t service, uint8_t sub)
    {
        return m.type == 161 && m.payload.size() > 6 && m.payload[0] == service && m.payload[6] == sub;
    }
    static bool isCopy(const DebugServer::Message &m)
    {
        return isFrame(m, 2, 0x82) || isFrame(m, 2, 0x02);
    }
};

kvtest::RunResult runTool(std::vector<std::string> args)
{
    args.insert(args.begin(), KV_FLASHPROGRAM_BIN);
    return kvtest::runProgram(args, 60000);
}

// Everything the tool sent before it exited has been read once its two
// connections (identify, then the registered one) have ended.
testing::AssertionResult bothConnectionsEnded(Server &s)
{
    if (s.server.waitServed(2))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the tool's two connections did not end";
}

long msBetween(DebugServer::Clock::time_point from, DebugServer::Clock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

TEST(AppRunServer, NoOptionsIdentifiesRegistersOpensAndCloses)
{
    Server server;
    auto r = runTool({"-s", "127.0.0.1", "-p", server.port(), "-vv"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(bothConnectionsEnded(server));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kv_flashprogram Ver 0.5\nserver: 127.0.0.1\nport: " + server.port() +
                         "\nIdentified ZuvoServer Version: 2.5.1\n");
    EXPECT_EQ(server.types(), (std::vector<uint8_t>{1, 17, 18}));
    Bytes reg(server.messages()[1].payload);
    ASSERT_EQ(reg.size(), 19u);
    EXPECT_EQ(std::string(reg.begin(), reg.begin() + 15), "kv_flashprogram");
    EXPECT_EQ(Bytes(reg.begin() + 15, reg.end()), (Bytes{0xBE, 0, 0, 0}));
}

TEST(AppRunServer, ImagesInOrderWithRunningSequenceNumbers)
{
    Server server;
    server.registerAnswer = {0xFF, 0}; // a refused registration does not stop the run
    kvtest::TempDir dir;
    auto a = dir.write("a.bin", kvtest::patternBytes(3000, 1));
    auto b = dir.write("b.bin", kvtest::patternBytes(10, 2));
    auto c = dir.write("c.bin", kvtest::patternBytes(1496, 3));
    auto d = dir.write("d.bin", kvtest::patternBytes(5, 4));
    auto r = runTool({"-s", "127.0.0.1", "-p", server.port(), "-1", a, "-0", b, "-w", c, "-a",
                      "0x0801F800:" + d, "-e0,4", "-v"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(bothConnectionsEnded(server));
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
        EXPECT_EQ(le32(copies[i], 8), dest[i]) << kvtest::describeFrame(copies[i]);
    }
    auto dl = server.frames(2, 0x01);
    ASSERT_EQ(dl.size(), 6u);
    const uint8_t dlSeq[] = {0, 1, 2, 4, 6, 8};
    for (size_t i = 0; i < dl.size(); i++)
        EXPECT_EQ(dl[i][7], dlSeq[i]);

    // Identify and register first, unregister last; in between, the erase
    // (page 4 of AF0: unlock, command, status read, lock) comes before any
    // download.
    auto types = server.types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 1);
    EXPECT_EQ(types[1], 17);
    EXPECT_EQ(types.back(), 18);
    auto messages = server.messages();
    std::vector<uint8_t> services;
    for (const auto &m : messages)
        if (m.type == 161 && !m.payload.empty())
            services.push_back(m.payload[0]);
    const auto firstDownload = std::find(services.begin(), services.end(), 2);
    EXPECT_EQ(std::count(services.begin(), firstDownload, 7), 4) << "the whole erase before the first download";
    EXPECT_EQ(std::count(firstDownload, services.end(), 7), 0) << "no memory access after the first download";
}

// The tool pauses after an image that has more after it (the module is
// still writing its flash), and not after the last one. The user regions
// are programmed last-given first.
TEST(AppRunServer, PausesBetweenImagesOnlyAndTakesRegionsLastGivenFirst)
{
    Server server;
    kvtest::TempDir dir;
    auto d = dir.write("d.bin", kvtest::patternBytes(100, 5));
    auto e = dir.write("e.bin", kvtest::patternBytes(200, 6));
    auto r = runTool({"-s", "127.0.0.1", "-p", server.port(), "-a", "0x0801F800:" + d, "-a",
                      "0x0601F800:" + e, "-v"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(bothConnectionsEnded(server));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Programming " + e + " to address 100792320\n.Done!\n"
                     "Programming " + d + " to address 134346752\n.Done!\n");

    // One chunk and one copy each, then the unregister.
    auto m = server.messages();
    std::vector<DebugServer::Message> run;
    for (const auto &x : m)
        if (x.connection == 1 && x.type != 17)
            run.push_back(x);
    ASSERT_EQ(run.size(), 5u);
    ASSERT_TRUE(Server::isFrame(run[0], 2, 0x01) && Server::isFrame(run[1], 2, 0x82) &&
                Server::isFrame(run[2], 2, 0x01) && Server::isFrame(run[3], 2, 0x02) && run[4].type == 18)
        << "download, copy (more to come), download, copy (last), unregister";
    EXPECT_EQ(le32(run[1].payload, 8), 0x0601F800u) << "the region given last goes first";
    EXPECT_EQ(le32(run[3].payload, 8), 0x0801F800u);

    // Measured at the server from the copy's answer on: the tool can only
    // send the next download after it has read that answer and paused, so
    // this bound cannot be undercut by a slow host.
    EXPECT_GE(msBetween(run[1].answered, run[2].received), 1000)
        << "no pause between the images";
    // A pause after the last image would put the unregister at least a
    // second after the last copy's answer; the whole second is the margin.
    EXPECT_LT(msBetween(run[3].answered, run[4].received), 1000) << "a pause after the last image";
}

TEST(AppRunServer, FailureAfterRegistrationUnregisters)
{
    Server server;
    server.refuseDownloads = true;
    kvtest::TempDir dir;
    auto a = dir.write("a.bin", {1, 2, 3});
    auto b = dir.write("b.bin", {4, 5, 6});
    auto r = runTool({"-s", "127.0.0.1", "-p", server.port(), "-1", a, "-0", b, "-e1"});
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(bothConnectionsEnded(server));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Programming APP Flash 1 (AF1) with file " + a + "\n\nError Uploading Image (error: -1)\n"
                          "Program AF1: ", 0),
              0u)
        << r.err;
    // The erase was done and stays done; AF0 was never programmed; the
    // failure exit ended the registration.
    EXPECT_EQ(server.frames(7, 0x02).size(), 3u);
    EXPECT_EQ(server.frames(2, 0x01).size(), 1u) << "only AF1's refused chunk";
    EXPECT_TRUE(server.frames(2, 0x02).empty() && server.frames(2, 0x82).empty()) << "no copy";
    EXPECT_EQ(server.types().back(), 18);
}

TEST(AppRunServer, NobodyListening)
{
    auto r = runTool({"-s", "127.0.0.1", "-p", std::to_string(kvtest::unusedLoopbackPort())});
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

// A module on the far side of a pseudo-terminal, framed by the emulator's
// own UART code (ModsimUartRx, ModsimUart_encode): it answers every frame
// and notes the bytes on the line in front of each frame, which belong to no
// frame (the wake-up preamble).
struct PtyModule {
    kvtest::Pty pty;
    int keeper = -1; // the slave, held open so that the master never reads a hang-up
    int stop[2] = {-1, -1};
    std::thread thread;
    std::vector<Bytes> frames;
    std::vector<Bytes> before; // the bytes in front of each frame

    PtyModule()
    {
        keeper = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw, so that no byte is translated on the way.
        termios t{};
        if (keeper >= 0 && tcgetattr(keeper, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(keeper, TCSANOW, &t);
        }
        if (pipe2(stop, O_CLOEXEC) == 0)
            thread = std::thread([this] { run(); });
    }
    ~PtyModule()
    {
        finish();
        for (int fd : {keeper, stop[0], stop[1]})
            if (fd >= 0)
                close(fd);
    }
    bool ready() const { return keeper >= 0 && thread.joinable(); }
    // Stops the module so that what it recorded can be read.
    void finish()
    {
        if (thread.joinable()) {
            (void)!write(stop[1], "x", 1);
            thread.join();
        }
    }
    void run()
    {
        ModsimUartRx rx;
        Bytes pending; // the bytes since the end of the last frame
        uint8_t buf[4096];
        for (;;) {
            pollfd p[2] = {{pty.master, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents & POLLIN)
                return;
            ssize_t n = read(pty.master, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return;
            for (size_t off = 0; off < static_cast<size_t>(n);) {
                bool complete = false;
                size_t used = rx.feed(buf + off, static_cast<size_t>(n) - off, &complete);
                pending.insert(pending.end(), buf + off, buf + off + used);
                off += used;
                if (complete)
                    frameArrived(rx.frame(), pending);
            }
        }
    }
    void frameArrived(const KHI_Frame &f, Bytes &pending)
    {
        Bytes frame = kvtest::frameBytes(f);
        // On the line: A5, the 6 header bytes, the checksum, the payload.
        const size_t onLine = frame.size() + 2;
        before.emplace_back(pending.begin(), pending.end() - static_cast<long>(onLine));
        pending.clear();
        frames.push_back(frame);
        Bytes reply;
        if (!moduleReply(frame, reply))
            return;
        KHI_Frame r{};
        std::memcpy(KHI_Frame_bytes(&r), reply.data(), reply.size());
        Bytes line;
        ModsimUart_encode(r, line);
        (void)!write(pty.master, line.data(), line.size());
    }
};

TEST(AppRunSerial, ProgramsOverThePseudoTerminalWithPreamble)
{
    PtyModule module;
    ASSERT_TRUE(module.ready());
    kvtest::TempDir dir;
    auto wf = dir.write("wf.bin", kvtest::patternBytes(2000, 9));
    auto r = runTool({"-S", module.pty.slave, "-w", wf, "-vv"});
    ASSERT_FALSE(r.timedOut);
    module.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kv_flashprogram Ver 0.5\nSerial Port: \\\\.\\COM" + module.pty.slave +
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
    // Each frame has its own wake-up preamble of 576 bytes of AA at 115200
    // baud, and nothing else goes on the line.
    for (size_t i = 0; i < module.before.size(); i++)
        EXPECT_EQ(module.before[i], Bytes(576, 0xAA)) << "in front of frame " << i;
}

TEST(AppRunSerial, MissingDeviceFailsToOpen)
{
    auto r = runTool({"-S", "/dev/kv-no-such-tty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "KHI_Open: No such file or directory\n");
}

} // namespace
