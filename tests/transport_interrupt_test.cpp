// Prompt stops: a blocking wait of the serial port or of the server socket
// that a signal interrupts starts again while no stop was asked for, and
// gives up at once with EINTR once the signal's handler has set the run's
// stop request, as the programs' handler does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ZSMsg.h"
#include "netSocket.h"
#include "runStop.h"
#include "serialPort.h"
#include "tcp_pair.h"
#include "testutil.h"

namespace {

// The handler of the test's signal: installed without SA_RESTART, so that
// it interrupts the wait; it asks for a stop when told to, as the
// application's handler always does.
std::atomic<int> g_signals{0};
volatile std::sig_atomic_t g_stopOnSignal = 0;
// The stop request of the calls under test, made current on the thread
// that makes them.
std::atomic<int> g_stop{0};

void onSignal(int sig)
{
    if (g_stopOnSignal)
        g_stop = sig;
    g_signals++;
}

// The system calls that a thread waits in, in the forms the C library may
// use.
using Calls = std::vector<long>;
const Calls kPollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};
const Calls kRecvCalls = {
#ifdef SYS_recv
    SYS_recv,
#endif
    SYS_recvfrom};
const Calls kSendCalls = {
#ifdef SYS_send
    SYS_send,
#endif
    SYS_sendto};
const Calls kConnectCalls = {SYS_connect};

// True when thread tid waits in one of calls now: its
// /proc/self/task/TID/syscall starts with the number of the call it is in
// ("running" while it runs).
bool blockedIn(int tid, const Calls &calls)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long n = -1;
    if (!(f >> n))
        return false;
    return std::find(calls.begin(), calls.end(), n) != calls.end();
}

// Bytes waiting unread at fd.
int queued(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Ends a blocking receive (SO_RCVTIMEO) or send and connect (SO_SNDTIMEO)
// on fd after 10 s with EAGAIN, so that a call that should have given up
// at once fails loudly instead of hanging the test.
void setHangGuard(int fd, int option)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One blocking call on a far end that never lets it finish by itself.
class Blocked {
public:
    virtual ~Blocked() = default;
    // The call; errno is read right after it.
    virtual int call() = 0;
    // The system calls it waits in at first, and after a restart.
    virtual Calls waitsIn() const = 0;
    virtual Calls waitsAfterRestart() const { return waitsIn(); }
    // Ends the call whatever it does, so that a failing test cannot hang.
    virtual void release() = 0;
    // Checks after the stop, beyond the -1 and EINTR.
    virtual void checkStopped() {}
};

class SerialBlocked : public Blocked {
public:
    SerialBlocked()
    {
        if (pty_.slave.empty() || serialPort_open(&port_, pty_.slave.c_str(), 115200) != 0)
            throw std::runtime_error("pseudo-terminal");
        open_ = true;
    }
    ~SerialBlocked() override
    {
        if (open_)
            serialPort_close(&port_);
    }
    Calls waitsIn() const override { return kPollCalls; }
    void release() override { pty_.hangUp(); }
    void checkStopped() override { EXPECT_EQ(port_.lastError, static_cast<uint32_t>(EINTR)); }

protected:
    kvtest::Pty pty_;
    SerialPort port_{};
    bool open_ = false;
};

// A read with a long time-out (ten minutes) on a silent line.
class SerialRead : public SerialBlocked {
public:
    explicit SerialRead(uint32_t timeoutMs = 600000)
    {
        if (serialPort_setRxTimeouts(&port_, 0, timeoutMs, 0) != 0)
            throw std::runtime_error("time-outs");
    }
    int call() override
    {
        uint8_t b;
        return serialPort_read(&port_, &b, 1);
    }
};

// A write, without a write time-out, to a far end that reads nothing.
class SerialWrite : public SerialBlocked {
public:
    int call() override
    {
        const std::vector<uint8_t> data(1 << 20, 0x55);
        return serialPort_write(&port_, data.data(), static_cast<uint32_t>(data.size()));
    }
};

// A message awaited from a server that never answers, with or without the
// idle time-out (a ten-minute one: then the wait is a poll).
class ServerReceive : public Blocked {
public:
    explicit ServerReceive(uint32_t idleMs) : idleMs_(idleMs)
    {
        setHangGuard(pair_.client, SO_RCVTIMEO);
    }
    int call() override
    {
        ZSMsg m;
        return ZSMsg_recvWithin(pair_.client, &m, idleMs_);
    }
    Calls waitsIn() const override { return idleMs_ != 0 ? kPollCalls : kRecvCalls; }
    void release() override { shutdown(pair_.server, SHUT_RDWR); }

private:
    uint32_t idleMs_;
    kvtest::TcpPair pair_;
};

// A send to a server that reads nothing, once the socket's buffers are
// full, so that the send waits with no byte taken.
class ServerSend : public Blocked {
public:
    ServerSend()
    {
        // Fixed buffer sizes: the system grows them on its own otherwise,
        // and a send that finds room takes part of its bytes and succeeds.
        const int size = 16384;
        setsockopt(pair_.client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(pair_.server, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // Full when not even one byte fits and the server's queue has
        // stopped growing (the bytes in flight have landed).
        const std::vector<uint8_t> filler(65536, 0x42);
        auto fits = [&](size_t n) {
            return send(pair_.client, filler.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
        };
        if (!kvtest::waitUntil([&] {
                while (fits(filler.size())) {
                }
                while (fits(1)) {
                }
                const int before = queued(pair_.server);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return queued(pair_.server) == before && !fits(1);
            }))
            throw std::runtime_error("the socket's buffers do not fill");
    }
    int call() override
    {
        const uint8_t bytes[1000] = {};
        return netSocket_send(pair_.client, bytes, sizeof bytes);
    }
    Calls waitsIn() const override { return kSendCalls; }
    void release() override { pair_.closeServer(); }

private:
    kvtest::TcpPair pair_;
};

// A connect to a listener whose queue of pending connections is full: the
// system drops the connection request, and the connect waits for its
// retry. Once interrupted, the connect goes on in the background and the
// wait for it is a poll.
class ServerConnect : public Blocked {
public:
    ServerConnect()
    {
        sockaddr_in sa{};
        listener_ = kvtest::listenOnLoopback(0, &sa);
        std::memcpy(address_, &sa.sin_addr, 4);
        std::memcpy(port_, &sa.sin_port, 2);
        for (int i = 0; i < 4; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            queued_.push_back(fd);
        }
        sock_ = netSocket_openTcp();
        setHangGuard(static_cast<int>(sock_), SO_SNDTIMEO); // bounds a connect too
    }
    ~ServerConnect() override
    {
        for (int fd : queued_)
            close(fd);
        if (sock_ >= 0)
            netSocket_close(sock_);
        if (listener_ >= 0)
            close(listener_);
    }
    int call() override { return netSocket_connect(sock_, address_, port_); }
    Calls waitsIn() const override { return kConnectCalls; }
    Calls waitsAfterRestart() const override { return kPollCalls; }
    void release() override
    {
        // The far end goes: the connection's next retry is refused.
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }

private:
    int listener_ = -1;
    std::vector<int> queued_;
    intptr_t sock_ = -1;
    uint8_t address_[4] = {};
    uint8_t port_[2] = {};
};

struct Case {
    const char *name;
    std::unique_ptr<Blocked> (*make)();
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"SerialRead", [] { return std::unique_ptr<Blocked>(new SerialRead); }},
    {"SerialWrite", [] { return std::unique_ptr<Blocked>(new SerialWrite); }},
    {"ServerReceive", [] { return std::unique_ptr<Blocked>(new ServerReceive(0)); }},
    {"ServerReceiveWithIdleTimeout", [] { return std::unique_ptr<Blocked>(new ServerReceive(600000)); }},
    {"ServerSend", [] { return std::unique_ptr<Blocked>(new ServerSend); }},
    {"ServerConnect", [] { return std::unique_ptr<Blocked>(new ServerConnect); }},
};

class TransportInterrupt : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART, as the application installs it
        ASSERT_EQ(sigaction(SIGUSR2, &sa, &old_), 0);
        g_signals = 0;
        g_stopOnSignal = 0;
    }
    void TearDown() override
    {
        sigaction(SIGUSR2, &old_, nullptr);
        g_stopOnSignal = 0;
        g_stop = 0;
    }
    struct sigaction old_{};
};

// blocked.call() on a thread of its own, through `body`, which makes the
// stop request (and its wake descriptor) current there first. Whatever
// goes wrong in the test, the call ends before the thread is joined.
class Caller {
public:
    Caller(Blocked &blocked, std::function<int(Blocked &)> body)
        : blocked_(blocked), thread_([this, body] {
              tid = kvtest::currentThreadId();
              result = body(blocked_);
              err = errno;
              done = true;
          })
    {
    }
    ~Caller()
    {
        if (!kvtest::waitUntil([&] { return done.load(); }, 5000))
            blocked_.release();
        thread_.join();
    }
    Caller(const Caller &) = delete;
    Caller &operator=(const Caller &) = delete;

    pthread_t handle() { return thread_.native_handle(); }
    // Waits (bounded) until the call is done or waits in one of calls.
    bool doneOrBlocked(const Calls &calls)
    {
        return kvtest::waitUntil([&] { return tid != 0; }) &&
               kvtest::waitUntil([&] { return done || blockedIn(tid, calls); });
    }

    std::atomic<bool> done{false};
    std::atomic<int> tid{0};
    int result = 99;
    int err = 0;

private:
    Blocked &blocked_;
    std::thread thread_; // last: starts once the rest is there
};

TEST_P(TransportInterrupt, RestartsUntilAStopIsAskedFor)
{
    std::unique_ptr<Blocked> blocked = GetParam().make();
    Caller caller(*blocked, [](Blocked &b) {
        RunStopScope scope(&g_stop);
        return b.call();
    });
    ASSERT_TRUE(caller.doneOrBlocked(blocked->waitsIn()));
    ASSERT_FALSE(caller.done) << "the call did not wait: " << caller.result << " "
                              << std::strerror(caller.err);

    // A signal without a stop: the wait goes on.
    pthread_kill(caller.handle(), SIGUSR2);
    ASSERT_TRUE(kvtest::waitUntil([&] { return g_signals == 1; }));
    EXPECT_TRUE(caller.doneOrBlocked(blocked->waitsAfterRestart()));
    EXPECT_FALSE(caller.done) << "gave up without a stop: " << caller.result << " "
                              << std::strerror(caller.err);

    // A signal that asks for a stop: the call gives up at once.
    g_stopOnSignal = 1;
    pthread_kill(caller.handle(), SIGUSR2);
    ASSERT_TRUE(kvtest::waitUntil([&] { return caller.done.load(); }, 5000))
        << "the call did not give up";
    EXPECT_EQ(g_stop.load(), SIGUSR2);
    EXPECT_EQ(caller.result, -1);
    EXPECT_EQ(caller.err, EINTR) << std::strerror(caller.err);
    blocked->checkStopped();
}

// A stop asked for from another thread interrupts no system call: with
// the run's wake descriptor every one of these waits is a poll beside it,
// and writing to it ends the wait at once, with EINTR as a signal's stop.
TEST_P(TransportInterrupt, AStopFromAnotherThreadEndsTheWaitThroughItsWakeDescriptor)
{
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    struct Pipe {
        int *fds;
        ~Pipe()
        {
            close(fds[0]);
            close(fds[1]);
        }
    } pipeCloser{pipeFds};
    const RunStopWake wake{&g_stop, pipeFds[0]};

    std::unique_ptr<Blocked> blocked = GetParam().make();
    Caller caller(*blocked, [&wake](Blocked &b) {
        RunStopWakeScope scope(&wake);
        return b.call();
    });
    ASSERT_TRUE(caller.doneOrBlocked(kPollCalls));
    ASSERT_FALSE(caller.done) << "the call did not wait: " << caller.result << " "
                              << std::strerror(caller.err);

    g_stop = SIGTERM;
    ASSERT_EQ(write(pipeFds[1], "s", 1), 1);
    ASSERT_TRUE(kvtest::waitUntil([&] { return caller.done.load(); }, 5000))
        << "the call did not give up";
    EXPECT_EQ(caller.result, -1);
    EXPECT_EQ(caller.err, EINTR) << std::strerror(caller.err);
    blocked->checkStopped();
}

INSTANTIATE_TEST_SUITE_P(Transport, TransportInterrupt, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A stop that came while no call was waiting (the signal hit between two
// calls): no wait begins any more, while what moves at once still moves,
// such as the unregister message on the way out.
void askForStop() { g_stop = SIGINT; }

int serialReadSilent()
{
    SerialRead port(10000); // a wait that began would end with 0 after 10 s
    askForStop();
    return port.call();
}

int serialReadWaiting()
{
    kvtest::Pty pty;
    SerialPort port{};
    if (pty.slave.empty() || serialPort_open(&port, pty.slave.c_str(), 115200) != 0)
        return 99;
    pty.send({1, 2, 3});
    uint8_t b[3];
    pollfd readable{static_cast<int>(port.handle), POLLIN, 0};
    if (!kvtest::waitUntil([&] { return poll(&readable, 1, 0) == 1; }))
        return 98;
    askForStop();
    int r = serialPort_read(&port, b, 3);
    const int err = errno;
    serialPort_close(&port);
    errno = err;
    return r;
}

int serialWriteThatFits()
{
    kvtest::Pty pty;
    SerialPort port{};
    if (pty.slave.empty() || serialPort_open(&port, pty.slave.c_str(), 115200) != 0)
        return 99;
    askForStop();
    const uint8_t frame[14] = {0xA5, 0x07};
    int r = serialPort_write(&port, frame, sizeof frame);
    const int err = errno;
    serialPort_close(&port);
    errno = err;
    return r;
}

int serverReceiveSilent(uint32_t idleMs)
{
    ServerReceive server(idleMs);
    askForStop();
    return server.call();
}

int serverReceiveWaiting()
{
    kvtest::TcpPair p;
    const std::vector<uint8_t> m = kvtest::serverMessage(1, {2, 5, 1});
    send(p.server, m.data(), m.size(), MSG_NOSIGNAL);
    if (!kvtest::waitUntil([&] { return queued(p.client) == static_cast<int>(m.size()); }))
        return 98;
    askForStop();
    ZSMsg msg;
    int r = ZSMsg_recv(p.client, &msg);
    return r;
}

int serverSendUnregister()
{
    kvtest::TcpPair p;
    askForStop();
    ZSMsg msg;
    ZSMsg_init(&msg, ZSMSG_UNREGISTER);
    int r = ZSMsg_send(p.client, &msg);
    uint8_t got[4] = {};
    if (recv(p.server, got, sizeof got, MSG_WAITALL) != 4 || got[0] != 0xB4 || got[1] != 0x12)
        return 97;
    return r;
}

int serverConnect()
{
    ServerConnect connecting;
    askForStop();
    return connecting.call();
}

struct BeforehandCase {
    const char *name;
    int (*run)();
    int result;
    int err; // errno after a failure
};

void PrintTo(const BeforehandCase &c, std::ostream *os) { *os << c.name; }

const BeforehandCase kBeforehandCases[] = {
    {"SerialReadOnASilentLine", serialReadSilent, -1, EINTR},
    {"SerialReadOfBytesThatWait", serialReadWaiting, 3, 0},
    {"SerialWriteThatFits", serialWriteThatFits, 14, 0},
    {"ServerReceiveFromASilentServer", [] { return serverReceiveSilent(0); }, -1, EINTR},
    {"ServerReceiveWithIdleTimeout", [] { return serverReceiveSilent(10000); }, -1, EINTR},
    {"ServerReceiveOfAWaitingMessage", serverReceiveWaiting, 3, 0},
    {"ServerSendOfTheUnregister", serverSendUnregister, 4, 0},
    {"ServerConnect", serverConnect, -1, EINTR},
};

class TransportStopBeforehand : public testing::TestWithParam<BeforehandCase> {
protected:
    void TearDown() override { g_stop = 0; }
};

TEST_P(TransportStopBeforehand, NoWaitBeginsWhatMovesAtOnceMoves)
{
    const BeforehandCase &c = GetParam();
    errno = 0;
    RunStopScope scope(&g_stop);
    const int r = c.run();
    const int err = errno;
    EXPECT_EQ(r, c.result) << std::strerror(err);
    if (c.result < 0) {
        EXPECT_EQ(err, c.err) << std::strerror(err);
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, TransportStopBeforehand, testing::ValuesIn(kBeforehandCases),
                         [](const testing::TestParamInfo<BeforehandCase> &i) { return std::string(i.param.name); });

} // namespace
