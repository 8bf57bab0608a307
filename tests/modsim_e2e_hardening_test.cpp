// The built kv_modsim under clients and conditions that a well-behaved tool
// never brings: a client that never reads, a crowd of idle clients,
// descriptors running out, a port closed in the middle of a frame, two
// emulators on one flash folder, a flash folder that cannot be written, a
// USB adapter's latency timer, and a client that left the serial line with
// requests unanswered (and, beside it, the tool run after a normal run).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using kvtest::RunResult;
using kvtest::TempDir;

long msSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls the trace until it holds `text`; the bound only stops a hang.
bool traceShows(const std::string &path, const std::string &text, int boundMs = 5000)
{
    const auto t0 = Clock::now();
    while (fileText(path).find(text) == std::string::npos) {
        if (msSince(t0) > boundMs)
            return false;
        usleep(5000);
    }
    return true;
}

RunResult tool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KV_FLASHPROGRAM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::runProgram(argv, 30000);
}

std::string describe(const RunResult &r)
{
    return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err;
}

// kv_modsim as a child whose process the test looks into (memory, CPU
// time, descriptor limit) and whose standard error goes to a file.
// kvtest::Emulator keeps its pid to itself, hence this one.
class Sim {
public:
    Sim() = default;
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;
    ~Sim()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    bool start(const std::vector<std::string> &args, const std::string &errPath)
    {
        // Everything is made before fork: the child only redirects and execs.
        std::string bin = KV_MODSIM_BIN;
        std::vector<char *> argv = {bin.data()};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int p[2];
        if (err < 0 || pipe2(p, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            dup2(err, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        close(err);
        out_ = p[0];
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd fd = {out_, POLLIN, 0};
            char buf[256];
            ssize_t n = poll(&fd, 1, 10000) > 0 ? read(out_, buf, sizeof buf) : -1;
            if (n <= 0)
                return false;
            line.append(buf, static_cast<size_t>(n));
        }
        line.resize(line.find('\n'));
        port = line.substr(line.rfind(':') + 1);
        return true;
    }
    // The exit status once it has ended by itself, -1 when it is still
    // running after boundMs or did not exit normally.
    int waitExit(int boundMs)
    {
        const auto t0 = Clock::now();
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (msSince(t0) > boundMs)
                return -1;
            usleep(5000);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), -1 if absent.
    long statusKiB(const char *field) const
    {
        std::istringstream in(fileText("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0)
                return std::stol(line.substr(std::strlen(field)));
        return -1;
    }
    // User and system CPU time so far, in clock ticks.
    long cpuTicks() const
    {
        std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        // After the command: state is field 3; utime and stime are 14 and 15.
        for (int i = 3; i <= 15 && in >> field; i++) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return utime + stime;
    }
    pid_t pid = -1;
    std::string port;

private:
    int out_ = -1;
};

// small: a client whose small receive buffer and segment size keep the
// kernel on both ends from holding more than a few KiB of its answers.
int connectLoopback(const std::string &port, bool nonBlocking, bool small = false)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    if (small) {
        int buffer = 4096, segment = 536;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

const Bytes IDENTIFY = {0xB4, 0x01, 0x00, 0x00};

// Sends an identify message and reads the 7-byte answer, bounded.
bool identifies(int fd, int boundMs = 5000)
{
    pollfd w = {fd, POLLOUT, 0};
    if (poll(&w, 1, boundMs) != 1 || send(fd, IDENTIFY.data(), IDENTIFY.size(), MSG_NOSIGNAL) != 4)
        return false;
    Bytes got;
    const auto t0 = Clock::now();
    while (got.size() < 7 && msSince(t0) < boundMs) {
        pollfd r = {fd, POLLIN, 0};
        uint8_t buf[16];
        ssize_t n = poll(&r, 1, 100) == 1 ? recv(fd, buf, 7 - got.size(), MSG_DONTWAIT) : 0;
        if (n < 0 && errno != EAGAIN)
            return false;
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
    }
    return got.size() == 7 && got[0] == 0xB4 && got[1] == 0x01;
}

// ---- A client that never reads ----

TEST(ModsimHardening, ClientThatNeverReadsIsDroppedAndOthersGoOn)
{
    TempDir dir;
    Sim sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")},
                          dir.file("err")));
    const long rssBefore = sim.statusKiB("VmRSS:");
    ASSERT_GT(rssBefore, 0);

    // The kernel soaks up few of the answers, so that they pile up in the
    // emulator from the first few thousand on.
    int flood = connectLoopback(sim.port, false, true);
    ASSERT_GE(flood, 0);
    fcntl(flood, F_SETFL, fcntl(flood, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> dropped{false};
    std::atomic<size_t> sent{0};
    std::thread flooder([&] {
        Bytes batch;
        for (int i = 0; i < 16384; i++)
            batch.insert(batch.end(), IDENTIFY.begin(), IDENTIFY.end());
        // Without a bound the emulator would queue 56 MiB of answers for
        // these 32 MiB of requests.
        const auto t0 = Clock::now();
        while (sent < (32u << 20) && msSince(t0) < 10000) {
            ssize_t n = send(flood, batch.data(), batch.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p = {flood, POLLOUT, 0};
                poll(&p, 1, 100);
            } else {
                dropped = n < 0 && (errno == ECONNRESET || errno == EPIPE);
                return;
            }
        }
    });
    Bytes image = kvtest::patternBytes(20000, 5);
    std::string imagePath = dir.write("app.bin", image);
    RunResult r = tool({"-s", "127.0.0.1", "-p", sim.port, "-e1", "-1", imagePath});
    flooder.join();
    close(flood);

    EXPECT_EQ(r.status, 0) << describe(r);
    Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    EXPECT_TRUE(af1.size() >= image.size() && std::equal(image.begin(), image.end(), af1.begin()));
    EXPECT_TRUE(dropped) << "the flooding client was not disconnected after " << sent << " bytes";
    EXPECT_NE(fileText(dir.file("trace")).find("reason=backlog"), std::string::npos);
    const long peak = sim.statusKiB("VmHWM:");
    EXPECT_LT(peak - rssBefore, 8 * 1024) << "resident memory grew from " << rssBefore << " KiB to a peak of "
                                          << peak << " KiB";
}

// ---- A crowd of idle clients ----

TEST(ModsimHardening, IdleClientsCostNoMemoryAndLeaveNoneBehind)
{
    constexpr size_t CLIENTS = 1000;
    rlimit fdLimit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &fdLimit), 0);
    if (fdLimit.rlim_cur < CLIENTS + 100)
        GTEST_SKIP() << "needs " << CLIENTS + 100 << " descriptors (ulimit -n)";
    TempDir dir;
    Sim sim;
    const std::string trace = dir.file("trace");
    ASSERT_TRUE(sim.start({"--port", "0", "--trace", trace}, dir.file("err")));
    const long before = sim.statusKiB("VmRSS:");
    ASSERT_GT(before, 0);

    // A few at a time, each batch taken before the next comes, so that the
    // listen queue never overflows into retried connections.
    std::vector<int> conns;
    while (conns.size() < CLIENTS) {
        for (int i = 0; i < 8 && conns.size() < CLIENTS; i++) {
            int fd = connectLoopback(sim.port, false);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            conns.push_back(fd);
        }
        ASSERT_TRUE(kvtest::waitUntil(
            [&] { return kvtest::readTrace(trace, "LINK", "connect").size() == conns.size(); }));
    }
    // Each client used to cost a 64 KiB read buffer from the moment it was
    // taken: 62.5 MiB for these, most of it still resident after they left.
    const long with = sim.statusKiB("VmRSS:");
    EXPECT_LT(with - before, 8 * 1024) << "resident memory went from " << before << " KiB to " << with
                                       << " KiB with " << CLIENTS << " idle clients";
    for (int fd : conns)
        close(fd);
    ASSERT_TRUE(kvtest::waitUntil(
        [&] { return kvtest::readTrace(trace, "LINK", "disconnect").size() == CLIENTS; }));
    int next = connectLoopback(sim.port, false);
    EXPECT_TRUE(identifies(next)) << "a client after the crowd is served";
    close(next);
    const long after = sim.statusKiB("VmRSS:");
    EXPECT_LT(after - before, 4 * 1024) << "resident memory went from " << before << " KiB to " << after
                                        << " KiB once the idle clients had left";
}

// ---- Descriptors running out ----

TEST(ModsimHardening, OutOfDescriptorsNeitherSpinsNorStopsServing)
{
    TempDir dir;
    Sim sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--trace", dir.file("trace")}, dir.file("err")));
    const rlimit low = {32, 32};
    ASSERT_EQ(prlimit(sim.pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    // More connections than the emulator has descriptors for; those it
    // cannot take wait in the listen queue (or retry their SYN).
    std::vector<int> conns;
    for (int i = 0; i < 40; i++) {
        int fd = connectLoopback(sim.port, true);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        conns.push_back(fd);
    }
    EXPECT_TRUE(traceShows(dir.file("trace"), "accept-paused")) << fileText(dir.file("trace"));
    EXPECT_TRUE(identifies(conns[0])) << "a client it already has is still served";

    // A spinning loop would burn every tick of the window; a waiting one
    // none. The window ends early once the emulator has shown it spins.
    const long ticks0 = sim.cpuTicks();
    const long perSecond = sysconf(_SC_CLK_TCK);
    const auto t0 = Clock::now();
    while (msSince(t0) < 400 && sim.cpuTicks() - ticks0 <= perSecond / 10)
        usleep(10000);
    EXPECT_LE(sim.cpuTicks() - ticks0, perSecond / 20) << "CPU time used while out of descriptors";

    for (int i = 0; i < 30; i++)
        close(conns[static_cast<size_t>(i)]);
    conns.erase(conns.begin(), conns.begin() + 30);
    int fresh = connectLoopback(sim.port, true);
    ASSERT_GE(fresh, 0);
    EXPECT_TRUE(identifies(fresh)) << "a new client is served once others have left";
    EXPECT_TRUE(traceShows(dir.file("trace"), "accept-resumed"));
    close(fresh);
    for (int fd : conns)
        close(fd);
}

// ---- The serial port closed in the middle of a frame ----

TEST(ModsimHardening, PortClosedInTheMiddleOfAFrameLeavesTheNextRunAFreshLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only an emulator run as root sees the port close (see kv_modsim(1), NOTES)";
    TempDir dir;
    kvtest::Emulator emu;
    const std::string tty = dir.file("tty");
    ASSERT_TRUE(emu.start({"--uart", "--link", tty, "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")}));
    // A copy request's header (22 payload bytes announced) and 4 of them.
    const Bytes half = {0xA5, 0x02, 0x00, 0x00, 0x00, 0x16, 0x00, 0xE7, 0x02, 0x00, 0x00, 0x00};
    int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    close(fd);
    EXPECT_TRUE(traceShows(dir.file("trace"), "rx-reset partial-bytes=12")) << fileText(dir.file("trace"));

    // The tool's wake-up preamble would otherwise have completed the copy.
    Bytes image = kvtest::patternBytes(5000, 9);
    std::string imagePath = dir.write("app.bin", image);
    RunResult r = tool({"-S", tty, "-e1", "-1", imagePath});
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    EXPECT_TRUE(af1.size() >= image.size() && std::equal(image.begin(), image.end(), af1.begin()));
}

// ---- One emulator per flash folder ----

TEST(ModsimHardening, SecondEmulatorOnAFlashFolderExitsAtOnce)
{
    TempDir dir;
    const std::string flash = dir.file("flash");
    {
        kvtest::Emulator first;
        ASSERT_TRUE(first.start({"--port", "0", "--flash-dir", flash}));
        for (const std::vector<std::string> &transport :
             {std::vector<std::string>{"--port", "0"}, std::vector<std::string>{"--uart", "--link", dir.file("tty")}}) {
            std::vector<std::string> argv = {KV_MODSIM_BIN};
            argv.insert(argv.end(), transport.begin(), transport.end());
            argv.insert(argv.end(), {"--flash-dir", flash});
            RunResult second = kvtest::runProgram(argv, 10000);
            EXPECT_EQ(second.status, 1) << describe(second);
            EXPECT_EQ(second.out, "") << "no ready line";
            EXPECT_EQ(second.err, "kv_modsim: another emulator holds the flash folder " + flash + "\n");
        }
        EXPECT_EQ(first.stop(), 0);
    }
    kvtest::Emulator next;
    EXPECT_TRUE(next.start({"--port", "0", "--flash-dir", flash})) << "the folder is free once the first has gone";
}

// ---- A flash folder that cannot be written ----

// The first change that the emulator has to save is the one that fails.
struct SaveFailureCase {
    const char *name;
    std::vector<std::string> steps; // the tool's steps; the image follows
    std::string lastRequest;        // the unanswered frame: a piece of its RX line
    std::string toolErr;            // the tool's standard error, IMAGE for the image's path
};

void PrintTo(const SaveFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

const SaveFailureCase saveFailureCases[] = {
    {"EraseCommand", {"-e1", "-1"}, "addr=0x07000400 width=32 value=0x80000000",
     "Erase AF1: Connection reset by peer\n"},
    // No erase in the run: the copy is the first change to flash.
    {"CopyWithoutErase", {"-1"}, "sub=0x02 seq=3 dest=0x08000000 len=3000",
     "Programming APP Flash 1 (AF1) with file IMAGE\n\nError Programming Flash (error: -1)\n"
     "Program AF1: Connection reset by peer\n"},
};

class ModsimSaveFailureRun : public ::testing::TestWithParam<SaveFailureCase> {};

TEST_P(ModsimSaveFailureRun, EndsTheEmulatorUnansweredAndTheRunFails)
{
    const SaveFailureCase &c = GetParam();
    TempDir dir;
    const std::string flash = dir.file("flash"); // made by the emulator
    Sim sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--flash-dir", flash, "--trace", dir.file("trace")}, dir.file("err")));
    // Read-only for anyone but root, who writes through permissions; for
    // root the block's file is a folder, which no rename can replace.
    const bool root = geteuid() == 0;
    ASSERT_EQ(root ? mkdir((flash + "/af1.bin").c_str(), 0755) : chmod(flash.c_str(), 0555), 0);
    const std::string why = std::strerror(root ? EISDIR : EACCES);

    const std::string imagePath = dir.write("app.bin", kvtest::patternBytes(3000, 2));
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", sim.port};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    args.push_back(imagePath);
    RunResult r = tool(args);
    const int status = sim.waitExit(5000);
    if (!root)
        chmod(flash.c_str(), 0755);
    EXPECT_EQ(r.status, 1) << describe(r);
    std::string toolErr = c.toolErr;
    if (size_t at = toolErr.find("IMAGE"); at != std::string::npos)
        toolErr.replace(at, 5, imagePath);
    EXPECT_EQ(r.err, toolErr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(fileText(dir.file("err")), "kv_modsim: cannot save " + flash + "/af1.bin: " + why + "\n");
    // The request that changed the block is the last frame, and it got no
    // answer.
    std::string trace = fileText(dir.file("trace"));
    size_t failed = trace.find("FLASH save-failed block=AF1");
    ASSERT_NE(failed, std::string::npos) << trace;
    size_t lastRx = trace.rfind(" RX ");
    EXPECT_NE(trace.find(c.lastRequest, lastRx), std::string::npos) << trace;
    EXPECT_LT(lastRx, failed) << trace;
    EXPECT_EQ(trace.find(" TX ", lastRx), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimSaveFailureRun, ::testing::ValuesIn(saveFailureCases),
                         [](const ::testing::TestParamInfo<SaveFailureCase> &i) { return i.param.name; });

// ---- A USB serial adapter's latency timer ----

Bytes uartFrame(const Bytes &frame)
{
    Bytes out = {0xA5};
    unsigned sum = 0;
    for (size_t i = 0; i < 6; i++) {
        out.push_back(frame[i]);
        sum += frame[i];
    }
    out.push_back(static_cast<uint8_t>(~sum));
    out.insert(out.end(), frame.begin() + 6, frame.end());
    return out;
}

struct LatencyCase {
    const char *name;
    Bytes payload;     // a service-7 request
    size_t replyBytes; // the whole answer on the line
    size_t whole;      // of them in full 62-byte packets, which go at once
};

void PrintTo(const LatencyCase &c, std::ostream *os)
{
    *os << c.name;
}

const LatencyCase latencyCases[] = {
    {"ReadOf14Bytes", {0x01, 0x9C, 0x00, 0x00, 0x05, 0x20}, 14, 0},
    {"DumpOf1522Bytes", {0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x7A, 0x01, 0x00, 0x00}, 1522, 24 * 62},
};

class ModsimAdapterLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(ModsimAdapterLatency, OnlyThePartialPacketWaits)
{
    constexpr int MS = 300;
    const LatencyCase &c = GetParam();
    TempDir dir;
    kvtest::Emulator emu;
    const std::string tty = dir.file("tty");
    ASSERT_TRUE(emu.start({"--uart", "--link", tty, "--adapter-latency", std::to_string(MS)}));
    int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Bytes frame = {0x07, 0x00, 0x00, 0x00, static_cast<uint8_t>(c.payload.size()), 0x00};
    frame.insert(frame.end(), c.payload.begin(), c.payload.end());
    const Bytes request = uartFrame(frame);

    Bytes got;
    auto collect = [&](size_t upTo, Clock::time_point until) {
        while (got.size() < upTo && Clock::now() < until) {
            pollfd p = {fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) != 1)
                continue;
            uint8_t buf[2048];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
    };
    const auto t0 = Clock::now();
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Up to half the latency: the whole packets, and not a byte more.
    collect(c.replyBytes, t0 + std::chrono::milliseconds(MS / 2));
    EXPECT_EQ(got.size(), c.whole) << "bytes within " << MS / 2 << " ms";
    collect(c.replyBytes, t0 + std::chrono::milliseconds(MS + 5000));
    const long ms = msSince(t0);
    ASSERT_EQ(got.size(), c.replyBytes) << "after " << ms << " ms";
    EXPECT_GE(ms, MS / 2);
    EXPECT_EQ(got[0], 0xA5);
    EXPECT_EQ(got[1], 0x07);
    EXPECT_EQ(got[8], static_cast<uint8_t>(c.payload[0] | 0x10));
    EXPECT_EQ(got[9], 0x00) << "answered, not refused";
    close(fd);
    EXPECT_EQ(emu.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimAdapterLatency, ::testing::ValuesIn(latencyCases),
                         [](const ::testing::TestParamInfo<LatencyCase> &i) { return i.param.name; });

// ---- The serial line from one client to the next ----

// A client that wrote many requests and went away without reading them,
// and the tool right after it, as a run started again after a killed one.
TEST(ModsimHardening, ToolAfterAClientThatLeftRequestsUnansweredGetsOnlyItsOwnReplies)
{
    TempDir dir;
    kvtest::Emulator emu;
    const std::string tty = dir.file("tty"), trace = dir.file("trace");
    ASSERT_TRUE(emu.start({"--uart", "--link", tty, "--flash-dir", dir.file("flash"), "--trace", trace}));
    // Dumps of 378 words: 60 replies of 1522 bytes are more than the
    // client's side of the line holds.
    const Bytes dump = uartFrame({0x07, 0x00, 0x00, 0x00, 10, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x7A, 0x01, 0x00, 0x00});
    constexpr size_t REQUESTS = 60;
    Bytes requests;
    for (size_t i = 0; i < REQUESTS; i++)
        requests.insert(requests.end(), dump.begin(), dump.end());
    int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    // At work on them (one write: all in hand), and then the client goes.
    ASSERT_TRUE(kvtest::waitUntil([&] { return !kvtest::readTrace(trace, "TX").empty(); }));
    close(fd);
    // Dropped before the tool comes (at once as root, who sees the close;
    // after a second of replies that nobody takes otherwise).
    ASSERT_TRUE(kvtest::waitUntil([&] { return !kvtest::readTrace(trace, "LINK", "line-reset").empty(); }))
        << fileText(trace);

    Bytes image = kvtest::patternBytes(5000, 11);
    std::string imagePath = dir.write("app.bin", image);
    RunResult r = tool({"-S", tty, "-e1", "-1", imagePath, "--verify"});
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    EXPECT_TRUE(af1.size() >= image.size() && std::equal(image.begin(), image.end(), af1.begin()));
    const auto resets = kvtest::readTrace(trace, "LINK", "line-reset");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NE(resets[0]["requests"], "0") << resets[0].text;
}

struct NeighbourCase {
    const char *name;
    std::vector<std::string> line; // the emulator's line options
};

void PrintTo(const NeighbourCase &c, std::ostream *os)
{
    *os << c.name;
}

const NeighbourCase neighbourCases[] = {
    {"Unpaced", {}},
    // The read-back of the erased page comes in replies of 1522 bytes,
    // 1.6 s each on the line, longer than the emulator waits for replies
    // that nobody takes: the tool takes them as they come.
    {"Paced9600Baud", {"--baud", "9600"}},
};

class ModsimNeighbour : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(ModsimNeighbour, ToolRunAfterANormalRunWorksAsBefore)
{
    TempDir dir;
    kvtest::Emulator emu;
    const std::string tty = dir.file("tty"), trace = dir.file("trace");
    std::vector<std::string> args = {"--uart", "--link", tty, "--flash-dir", dir.file("flash"), "--trace", trace};
    args.insert(args.end(), GetParam().line.begin(), GetParam().line.end());
    ASSERT_TRUE(emu.start(args));
    RunResult first;
    for (uint32_t run = 1; run <= 2; run++) {
        Bytes image = kvtest::patternBytes(400, run);
        std::string imagePath = dir.write("app.bin", image);
        // Page 0 only: a whole block read back at 9600 baud takes minutes.
        RunResult r = tool({"-S", tty, "-d0", "-e1,0", "-1", imagePath, "--verify"});
        ASSERT_EQ(r.status, 0) << "run " << run << ": " << describe(r);
        Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
        EXPECT_TRUE(af1.size() >= image.size() && std::equal(image.begin(), image.end(), af1.begin()))
            << "run " << run;
        if (run == 1) {
            first = r;
        } else {
            EXPECT_EQ(r.out, first.out);
            EXPECT_EQ(r.err, first.err);
        }
    }
    EXPECT_EQ(emu.stop(), 0);
    EXPECT_EQ(kvtest::readTrace(trace, "LINK", "line-reset").size(), 0u) << fileText(trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimNeighbour, ::testing::ValuesIn(neighbourCases),
                         [](const ::testing::TestParamInfo<NeighbourCase> &i) { return i.param.name; });

} // namespace
