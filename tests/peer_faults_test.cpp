// Whole runs against peers that misbehave the way real lines and servers
// do: a loopback plug or an echoing server that hands every request back, a
// proxy whose replies run one step behind, a listener that never completes
// a connection. The run must fail with its step's context, never end with
// status 0 while flash holds something else, and a stop must end it at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ModsimModel.h"
#include "ModsimUart.h"
#include "tcp_pair.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::DebugServer;
using kvtest::RunResult;
using kvtest::TempDir;

std::vector<std::string> split(const std::string &words)
{
    std::vector<std::string> out;
    std::istringstream in(words);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// ---- A peer that hands every request back ----

// A debug server that identifies itself and accepts the client as a real
// one does, then sends every frame message back as it came.
DebugServer::Responder echoingServer()
{
    return [](const DebugServer::Message &m, uint8_t &type, Bytes &payload) {
        type = m.type;
        if (m.type == 0x01)
            payload = {2, 5, 1};
        else if (m.type == 0x11)
            payload = {0, 0};
        else if (m.type == 0xA1)
            payload = m.payload;
        else
            return false; // the unregister gets no answer
        return true;
    };
}

// A loopback plug on a serial port: every byte written comes back.
struct LoopbackPlug {
    kvtest::Pty pty;
    std::atomic<bool> done{false};
    std::thread thread;
    LoopbackPlug()
    {
        thread = std::thread([this] {
            uint8_t buf[4096];
            while (!done) {
                pollfd p{pty.master, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                ssize_t n = read(pty.master, buf, sizeof buf);
                if (n > 0)
                    (void)!write(pty.master, buf, static_cast<size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // nobody holds the slave
            }
        });
    }
    ~LoopbackPlug()
    {
        done = true;
        thread.join();
    }
};

struct EchoCase {
    const char *name;
    const char *program; // "program" or "read"
    const char *args;    // %I: an image file, %O: an output file
    const char *failure; // the last line of standard error
};

void PrintTo(const EchoCase &c, std::ostream *os) { *os << c.name; }

const EchoCase echoCases[] = {
    {"MassEraseAf1", "program", "-e1", "Erase AF1: Protocol error"},
    {"MassEraseAf0", "program", "-e0", "Erase AF0: Protocol error"},
    {"MassEraseWf", "program", "-ew", "Erase WF: Protocol error"},
    {"AllPagesAf1", "program", "-e1,0-63", "Erase AF1: Protocol error"},
    {"ThreeBlocks", "program", "-e1 -e0 -ew", "Erase AF1: Protocol error"},
    {"PageErase", "program", "-e1,3", "Erase AF1: Protocol error"},
    {"Download", "program", "-1 %I", "Program AF1: Protocol error"},
    {"ReadBack", "read", "-a 0x08000000:64:%O", "Read Region: Protocol error"},
};

std::vector<std::string> echoArgs(const EchoCase &c, const TempDir &dir)
{
    std::vector<std::string> args = {std::string(c.program) == "read" ? KV_FLASHREAD_BIN
                                                                      : KV_FLASHPROGRAM_BIN};
    for (std::string w : split(c.args)) {
        if (auto at = w.find("%I"); at != std::string::npos)
            w.replace(at, 2, dir.file("image.bin"));
        if (auto at = w.find("%O"); at != std::string::npos)
            w.replace(at, 2, dir.file("out.bin"));
        args.push_back(w);
    }
    return args;
}

class EchoPeer : public testing::TestWithParam<EchoCase> {
protected:
    void SetUp() override { dir.write("image.bin", kvtest::patternBytes(3000, 5)); }
    void expectProtocolError(const RunResult &r)
    {
        const EchoCase &c = GetParam();
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1) << r.err;
        const auto lines = kvtest::linesOf(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.failure) << r.err;
        EXPECT_NE(access(dir.file("out.bin").c_str(), F_OK), 0) << "a file was written from echoes";
    }
    TempDir dir;
};

TEST_P(EchoPeer, AnEchoingServerIsNoModule)
{
    DebugServer server{{DebugServer::serve()}, 0, echoingServer()};
    auto args = echoArgs(GetParam(), dir);
    args.insert(args.begin() + 1, {"-s", "127.0.0.1", "-p", server.portText()});
    expectProtocolError(kvtest::runProgram(args, 60000));
}

TEST_P(EchoPeer, ALoopbackPlugIsNoModule)
{
    LoopbackPlug plug;
    auto args = echoArgs(GetParam(), dir);
    args.insert(args.begin() + 1, {"-S", plug.pty.slave});
    expectProtocolError(kvtest::runProgram(args, 60000));
}

// The same runs against the emulator succeed: a module's replies are
// taken as they always were.
TEST_P(EchoPeer, TheModuleStillAnswers)
{
    kvtest::Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")}));
    auto args = echoArgs(GetParam(), dir);
    args.insert(args.begin() + 1, {"-s", "127.0.0.1", "-p", emu.port});
    RunResult r = kvtest::runProgram(args, 60000);
    EXPECT_EQ(emu.stop(), 0);
    EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, EchoPeer, testing::ValuesIn(echoCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Replies one step behind ----

// Between the tool and the emulator. Up to the second dump request it
// passes everything through; then it falls one reply behind: before that
// request it hands the tool the first dump reply once more, and from then
// on each reply of the emulator waits until the tool's next message comes
// (a message the tool sends is preceded by the oldest reply held). A dump
// reply carries no address, so the copy reads as the answer to the second
// request.
class LaggingProxy {
public:
    explicit LaggingProxy(const std::string &emulatorPort) : target_(static_cast<uint16_t>(std::stoi(emulatorPort)))
    {
        sockaddr_in where{};
        listener_ = kvtest::listenOnLoopback(4, &where);
        port = std::to_string(ntohs(where.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    ~LaggingProxy()
    {
        done_ = true;
        thread_.join();
        close(listener_);
    }
    std::string port;
    std::atomic<int> duplicates{0};

private:
    // Whole messages from buf, in order; what is left stays in buf.
    static std::vector<Bytes> messages(Bytes &buf)
    {
        std::vector<Bytes> out;
        while (buf.size() >= 4) {
            const size_t size = 4 + (buf[2] | (buf[3] << 8));
            if (buf.size() < size)
                break;
            out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(size));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(size));
        }
        return out;
    }
    static bool isDump(const Bytes &m) { return m.size() > 10 && m[1] == 0xA1 && m[4] == 0x07 && m[10] == 0x04; }
    static bool sendAll(int fd, const Bytes &b)
    {
        return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    // Hands the tool the replies that its messages have let go, as far as
    // they are in.
    static bool release(int client, std::deque<Bytes> &held, size_t &owed)
    {
        for (; owed > 0 && !held.empty(); owed--, held.pop_front())
            if (!sendAll(client, held.front()))
                return false;
        return true;
    }

    void serve()
    {
        kvtest::proxyConnections(listener_, target_, done_,
                                 [this](int client, int server) { relay(client, server); });
    }
    void relay(int client, int server)
    {
        Bytes fromClient, fromServer, lastReply;
        std::deque<Bytes> held;
        size_t owed = 0; // replies the tool's messages since the lag have let go
        int dumps = 0;
        bool lagging = false;
        while (!done_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            uint8_t buf[4096];
            if (p[0].revents) {
                ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                fromClient.insert(fromClient.end(), buf, buf + n);
                for (const Bytes &m : messages(fromClient)) {
                    if (isDump(m) && ++dumps == 2 && !lagging) {
                        lagging = true;
                        duplicates++;
                        if (!sendAll(client, lastReply))
                            return;
                    } else if (lagging) {
                        owed++; // the oldest reply held, or the next one once it is in
                    }
                    if (!release(client, held, owed) || !sendAll(server, m))
                        return;
                }
            }
            if (p[1].revents) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                fromServer.insert(fromServer.end(), buf, buf + n);
                for (const Bytes &m : messages(fromServer)) {
                    if (m[1] == 0xA1)
                        lastReply = m;
                    if (lagging && m[1] == 0xA1)
                        held.push_back(m);
                    else if (!sendAll(client, m))
                        return;
                }
                if (!release(client, held, owed))
                    return;
            }
        }
    }

    uint16_t target_;
    int listener_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct LagCase {
    const char *name;
    bool verify; // kv_flashprogram --verify instead of kv_flashread
    const char *failure;
};

void PrintTo(const LagCase &c, std::ostream *os) { *os << c.name; }

const LagCase lagCases[] = {
    {"Read", false, "Read Region: Protocol error"},
    {"Verify", true, "Verify AF1: Protocol error"},
};

class RepliesBehind : public testing::TestWithParam<LagCase> {};

TEST_P(RepliesBehind, AReplyLeftOverFailsTheStep)
{
    const LagCase &c = GetParam();
    TempDir dir;
    kvtest::Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")}));
    // Two dumps of 378 words each: both replies have the same length.
    const Bytes image = kvtest::patternBytes(3024, 33);
    const std::string path = dir.write("image.bin", image);
    if (!c.verify) {
        ASSERT_EQ(kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emu.port, "-1", path})
                      .status,
                  0);
    }
    LaggingProxy proxy(emu.port);
    const std::string out = dir.file("out.bin");
    RunResult r = c.verify ? kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", proxy.port,
                                                 "-1", path, "--verify"},
                                                60000)
                           : kvtest::runProgram({KV_FLASHREAD_BIN, "-s", "127.0.0.1", "-p", proxy.port, "-a",
                                                 "0x08000000:3024:" + out},
                                                60000);
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(proxy.duplicates, 1) << "the proxy never fell behind";
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = kvtest::linesOf(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.failure) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "a file that differs from flash was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, RepliesBehind, testing::ValuesIn(lagCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Replies left over on the serial line ----

// The emulated module (its own model and UART framing, in this process) on
// the far side of a pseudo-terminal, with a fault of the line's: a dump
// reply that comes twice, or noise behind every reply.
class SerialPeer {
public:
    enum class Fault {
        None,
        RepeatFirstDump, // dump reply 1 once more, right after dump request 2 arrives
        NoiseAfterReplies, // junk and a header that fails its checksum behind every reply
    };

    SerialPeer(const std::string &flashDir, Fault fault) : fault_(fault)
    {
        ModsimModel::Options options;
        options.flashDir = flashDir;
        model_ = std::make_unique<ModsimModel>(options);
        std::string error;
        if (model_->load(&error) < 0)
            return;
        // The slave held open too, so that the master never reads a
        // hang-up between the tool's runs; raw, so that no byte is changed.
        keeper_ = open(pty_.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (keeper_ < 0 || tcgetattr(keeper_, &t) != 0)
            return;
        cfmakeraw(&t);
        tcsetattr(keeper_, TCSANOW, &t);
        if (pipe2(stop_, O_CLOEXEC) == 0)
            thread_ = std::thread([this] { run(); });
    }
    ~SerialPeer()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {keeper_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    bool ready() const { return thread_.joinable(); }
    const std::string &device() const { return pty_.slave; }
    int repeated() const { return repeated_; }

private:
    void run()
    {
        ModsimUartRx rx;
        uint8_t buf[4096];
        for (;;) {
            pollfd p[2] = {{pty_.master, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents & POLLIN)
                return;
            ssize_t n = read(pty_.master, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return;
            for (size_t off = 0; off < static_cast<size_t>(n);) {
                bool complete = false;
                off += rx.feed(buf + off, static_cast<size_t>(n) - off, &complete);
                if (complete && !answer(rx.frame()))
                    return;
            }
        }
    }
    // Answers one request as the module does, with the fault; false when
    // the line is gone.
    bool answer(const KHI_Frame &request)
    {
        KHI_Frame reply{};
        if (model_->handle(request, &reply) != ModsimModel::Action::Reply)
            return true;
        Bytes line;
        const bool dump = request.service == 7 && KHI_Frame_length(&request) > 0 &&
                          request.payload[0] == 0x04;
        // The repeated reply goes out in the same write as the reply it
        // stands in front of: both have arrived before the tool, having
        // taken the first for its answer, sends its next request.
        if (dump && ++dumps_ == 2 && fault_ == Fault::RepeatFirstDump) {
            line = lastDump_;
            repeated_++;
        }
        Bytes own;
        ModsimUart_encode(reply, own);
        if (dump)
            lastDump_ = own;
        line.insert(line.end(), own.begin(), own.end());
        if (fault_ == Fault::NoiseAfterReplies)
            ModsimUart_garbage(line);
        for (size_t done = 0; done < line.size();) {
            ssize_t w = write(pty_.master, line.data() + done, line.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    Fault fault_;
    kvtest::Pty pty_;
    std::unique_ptr<ModsimModel> model_;
    int keeper_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    int dumps_ = 0;
    Bytes lastDump_;
    std::atomic<int> repeated_{0};
};

struct SerialLeftOverCase {
    const char *name;
    SerialPeer::Fault fault;
    bool verify;         // kv_flashprogram -1 --verify instead of kv_flashread
    const char *failure; // the last line of standard error; "" for success
};

void PrintTo(const SerialLeftOverCase &c, std::ostream *os) { *os << c.name; }

const SerialLeftOverCase serialLeftOverCases[] = {
    {"ReadRepeatedReply", SerialPeer::Fault::RepeatFirstDump, false, "Read Region: Protocol error"},
    {"VerifyRepeatedReply", SerialPeer::Fault::RepeatFirstDump, true, "Verify AF1: Protocol error"},
    {"ReadNoiseBetweenReplies", SerialPeer::Fault::NoiseAfterReplies, false, ""},
    {"VerifyNoiseBetweenReplies", SerialPeer::Fault::NoiseAfterReplies, true, ""},
    {"ReadInStep", SerialPeer::Fault::None, false, ""},
};

class SerialLeftOver : public testing::TestWithParam<SerialLeftOverCase> {};

// Every request on the serial line first throws away what is waiting: a
// dump reply that came twice and had fully arrived by the next request
// would go with it unnoticed while the replies before it had shifted by
// one, and the read would end with status 0 and the wrong bytes. The whole
// reply among what was thrown away fails the read instead; noise does not.
TEST_P(SerialLeftOver, AWholeReplyThrownAwayFailsTheRead)
{
    const SerialLeftOverCase &c = GetParam();
    TempDir dir;
    // Two dumps of 378 words each: both replies have the same length, and
    // different bytes.
    const Bytes image = kvtest::patternBytes(3024, 33);
    const std::string path = dir.write("image.bin", image);
    const std::string flash = dir.subdir("flash");
    if (!c.verify)
        dir.write("flash/af1.bin", image);
    SerialPeer peer(flash, c.fault);
    ASSERT_TRUE(peer.ready());
    const std::string out = dir.file("out.bin");
    RunResult r = c.verify ? kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-S", peer.device(), "-d0",
                                                 "-1", path, "--verify"},
                                                60000)
                           : kvtest::runProgram({KV_FLASHREAD_BIN, "-S", peer.device(), "-a",
                                                 "0x08000000:3024:" + out},
                                                60000);
    if (c.fault == SerialPeer::Fault::RepeatFirstDump) {
        ASSERT_EQ(peer.repeated(), 1) << "the reply was never repeated";
    }
    if (*c.failure != '\0') {
        EXPECT_EQ(r.status, 1) << r.err;
        const auto lines = kvtest::linesOf(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.failure) << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "a file that differs from flash was written";
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    if (!c.verify) {
        EXPECT_EQ(kvtest::readFile(out), image);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialLeftOver, testing::ValuesIn(serialLeftOverCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A cell that the erase does not clear ----

// Every page that the erase mask marks is read back with --verify, the last
// page of the block too; a page that was not marked is not looked at.
struct EraseCheckCase {
    const char *name;
    const char *erase;    // the -e option
    uint32_t stuck;       // the flash byte that no erase clears
    const char *failure;  // the last line of standard error; "" for success
};

void PrintTo(const EraseCheckCase &c, std::ostream *os) { *os << c.name; }

const EraseCheckCase eraseCheckCases[] = {
    {"LastPageAlone", "-e1,63", 0x0801F810, "Verify Erase AF1: Input/output error"},
    {"LastPageAfterOthers", "-e1,0-3,63", 0x0801FFFF, "Verify Erase AF1: Input/output error"},
    {"FirstPageOfAf0", "-e0,0", 0x06000005, "Verify Erase AF0: Input/output error"},
    {"UnmarkedPageIsNotRead", "-e1,63", 0x0801F7FF, ""},
    {"MarkedPageBeforeTheLast", "-e1,0-3,63", 0x08001800, "Verify Erase AF1: Input/output error"},
};

class EraseCheck : public testing::TestWithParam<EraseCheckCase> {};

TEST_P(EraseCheck, EveryMarkedPageIsReadBack)
{
    const EraseCheckCase &c = GetParam();
    TempDir dir;
    kvtest::Emulator emu;
    char fault[40];
    std::snprintf(fault, sizeof fault, "erase-misses=0x%08x", c.stuck);
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash"), "--fault", fault}));
    RunResult r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emu.port, c.erase, "--verify"},
                                     60000);
    EXPECT_EQ(emu.stop(), 0);
    if (*c.failure == '\0') {
        EXPECT_EQ(r.status, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    char diff[96];
    std::snprintf(diff, sizeof diff, "Verify: flash 0x%08x holds 0x00, erased flash has 0xff", c.stuck);
    EXPECT_EQ(kvtest::linesOf(r.err), (std::vector<std::string>{diff, c.failure})) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, EraseCheck, testing::ValuesIn(eraseCheckCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A connection that never completes ----

// Sockets toward port in the SYN-SENT state (/proc/net/tcp state 02).
int connectingTo(uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the heading
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        if (state == "02" && colon != std::string::npos &&
            std::stoul(remote.substr(colon + 1), nullptr, 16) == port)
            n++;
    }
    return n;
}

struct ConnectCase {
    const char *name;
    const char *program;
    const char *args;
};

void PrintTo(const ConnectCase &c, std::ostream *os) { *os << c.name; }

const ConnectCase connectCases[] = {
    {"Program", KV_FLASHPROGRAM_BIN, "-e1"},
    {"Read", KV_FLASHREAD_BIN, "-a 0x08000000:16:%O"},
};

class ConnectInterrupted : public testing::TestWithParam<ConnectCase> {};

// A listener whose backlog is full drops every further SYN (Linux): the
// connect would go on for minutes. A SIGINT ends the run at once with 130,
// and no unregister is sent on a connection that never completed.
TEST_P(ConnectInterrupted, ASignalEndsTheRunAtOnce)
{
    const ConnectCase &c = GetParam();
    TempDir dir;
    sockaddr_in where{};
    int listener = kvtest::listenOnLoopback(0, &where);
    const uint16_t port = ntohs(where.sin_port);
    // One connection fills the backlog of 0 (it is never accepted); one
    // more stays connecting, which shows that SYNs are dropped now.
    std::vector<int> fillers;
    for (int i = 0; i < 2; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(s, 0);
        (void)connect(s, reinterpret_cast<sockaddr *>(&where), sizeof where);
        fillers.push_back(s);
    }
    ASSERT_TRUE(kvtest::waitUntil([&] { return connectingTo(port) >= 1; })) << "the backlog did not fill";
    const int before = connectingTo(port);

    std::vector<std::string> args = {c.program, "-s", "127.0.0.1", "-p", std::to_string(port)};
    for (std::string w : split(c.args)) {
        if (auto at = w.find("%O"); at != std::string::npos)
            w.replace(at, 2, dir.file("out.bin"));
        args.push_back(w);
    }
    pid_t pid = kvtest::spawnWithStderr(args, dir.file("err"));
    ASSERT_GT(pid, 0);
    const bool connecting = kvtest::waitUntil([&] { return connectingTo(port) > before; });
    EXPECT_TRUE(connecting) << "the program never started to connect";
    kill(pid, SIGINT);
    int status = 0;
    // The bound only stops a hang (the fault held the run for minutes).
    const bool ended = kvtest::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    for (int s : fillers)
        close(s);
    close(listener);
    ASSERT_TRUE(ended) << "still running after the interrupt";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    std::ifstream err(dir.file("err"));
    std::stringstream text;
    text << err.rdbuf();
    EXPECT_NE(text.str().find("Interrupted system call"), std::string::npos) << text.str();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectInterrupted, testing::ValuesIn(connectCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
