// The POSIX fixtures: runProgram (a built program in a child process with
// its output on pipes), Pty (a pseudo-terminal pair), Emulator (kv_modsim
// as a child process), DebugServer (a scripted debug server on loopback) and
// the look at a thread's blocking call. The rest of the fixtures are
// portable (testutil.cpp).
#include "testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kvtest {

RunResult runProgram(const std::vector<std::string> &args, int timeoutMs)
{
    RunResult r;
    // Everything the child needs is built before fork: tests run tools from
    // several threads at once, and a child of a threaded process may only
    // make async-signal-safe calls until exec (an allocation can block for
    // ever on a lock that another thread held at the fork).
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open_ = 2;
    while (open_ > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            }
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}


Pty::Pty()
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return;
    const char *name = ptsname(master);
    if (name)
        slave = name;
}

void Pty::hangUp()
{
    if (master >= 0)
        close(master);
    master = -1;
}

void Pty::send(const std::vector<uint8_t> &bytes) const
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> Pty::received(int quietMs) const
{
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN))
            break;
        ssize_t r = read(master, buf, sizeof buf);
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

std::vector<uint8_t> Pty::take(size_t n, int waitMs) const
{
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (got.size() < n) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN))
            break;
        ssize_t r = read(master, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

Emulator::~Emulator()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
}

bool Emulator::start(const std::vector<std::string> &args)
{
    // Built before fork, as in runProgram: the child only redirects and
    // execs.
    std::string bin = KV_MODSIM_BIN;
    std::vector<char *> argv;
    argv.push_back(bin.data());
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    out_ = p[0];
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd fd = {out_, POLLIN, 0};
        if (poll(&fd, 1, 10000) <= 0)
            return false;
        char buf[256];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        line.append(buf, static_cast<size_t>(n));
    }
    ready = line.substr(0, line.find('\n'));
    const std::string tcp = "kv_modsim: listening on ", uart = "kv_modsim: uart on /dev/";
    if (ready.rfind(tcp, 0) == 0) {
        port = ready.substr(ready.rfind(':') + 1);
        return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    }
    return ready.rfind(uart, 0) == 0;
}

int Emulator::stop()
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int currentThreadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}

// /proc/self/task/TID/syscall holds "running" while the thread runs, else
// the number of the call it waits in (-1: not in a call) and its arguments.
static long blockedSyscall(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(f >> first) || first == "running")
        return -1;
    char *end = nullptr;
    long n = std::strtol(first.c_str(), &end, 10);
    return end && *end == '\0' ? n : -1;
}

bool waitUntilBlockedIn(int tid, BlockingCall call, int timeoutMs)
{
    // The C library may wait in either form of each call.
    std::vector<long> calls;
    if (call == BlockingCall::Poll) {
#ifdef SYS_poll
        calls.push_back(SYS_poll);
#endif
        calls.push_back(SYS_ppoll);
    } else {
#ifdef SYS_recv
        calls.push_back(SYS_recv);
#endif
        calls.push_back(SYS_recvfrom);
    }
    return waitUntil(
        [&] {
            long n = blockedSyscall(tid);
            return std::find(calls.begin(), calls.end(), n) != calls.end();
        },
        timeoutMs);
}

// A TCP socket bound to 127.0.0.1 at a port that the system picks; -1 with
// errno set when there is none.
static int boundLoopbackSocket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        int saved = errno;
        if (fd >= 0)
            close(fd);
        errno = saved;
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

uint16_t unusedLoopbackPort()
{
    uint16_t port = 0;
    int fd = boundLoopbackSocket(&port);
    if (fd < 0)
        throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(errno));
    close(fd); // the port is free again and nobody listens on it
    return port;
}

// ---- DebugServer ----

// How long a step waits for the client's next bytes, and the first
// connection for its accept, before it gives up: only a hang guard.
constexpr int kStepWaitMs = 10000;

DebugServer::DebugServer(std::vector<Step> script, int connections, Responder responder)
    : script_(std::move(script)), connections_(connections), responder_(std::move(responder))
{
    listener_ = boundLoopbackSocket(&port_);
    if (listener_ < 0 || listen(listener_, 8) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        int saved = errno;
        if (listener_ >= 0)
            close(listener_);
        throw std::runtime_error(std::string("debug server: ") + std::strerror(saved));
    }
    thread_ = std::thread([this] { run(); });
}

DebugServer::~DebugServer()
{
    (void)!write(stopPipe_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

void DebugServer::finish()
{
    if (thread_.joinable())
        thread_.join();
}

bool DebugServer::waitServed(int n, int timeoutMs)
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return served_ >= n; });
}

DebugServer::Bytes DebugServer::received() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

std::vector<DebugServer::Message> DebugServer::messages() const
{
    std::lock_guard<std::mutex> g(lock_);
    return messages_;
}

bool DebugServer::sawEof() const
{
    std::lock_guard<std::mutex> g(lock_);
    return sawEof_;
}

// fd has bytes (or its end) within timeoutMs (-1: no bound); false on
// time-out or when the server is being stopped.
bool DebugServer::readable(int fd, int timeoutMs) const
{
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        int r = poll(p, 2, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && !(p[1].revents & POLLIN) && p[0].revents != 0;
    }
}

// Up to n bytes, waiting at most timeoutMs (-1: no bound) for them; 0 on
// time-out, stop or the client's end (which sawEof notes). What arrives is
// recorded.
size_t DebugServer::readSome(int fd, uint8_t *p, size_t n, int timeoutMs)
{
    for (;;) {
        if (!readable(fd, timeoutMs))
            return 0;
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> g(lock_);
        if (r <= 0) {
            sawEof_ = r == 0;
            return 0;
        }
        received_.insert(received_.end(), p, p + r);
        return static_cast<size_t>(r);
    }
}

bool DebugServer::readExactly(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        // A connection being served has no bound of its own: the client's
        // own run is bounded, and its end closes the connection.
        size_t got = readSome(fd, p, n, -1);
        if (got == 0)
            return false;
        p += got;
        n -= got;
    }
    return true;
}

void DebugServer::writeAll(int fd, const Bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        ssize_t w = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; // the client has gone: what it does next shows that
        done += static_cast<size_t>(w);
    }
}

void DebugServer::run()
{
    for (int c = 0; connections_ == 0 || c < connections_; c++) {
        // A bounded count waits for its first connection only so long.
        if (!readable(listener_, connections_ == 0 || c > 0 ? -1 : kStepWaitMs))
            return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        play(fd, c);
        close(fd);
        {
            std::lock_guard<std::mutex> g(lock_);
            served_++;
        }
        changed_.notify_all();
    }
}

void DebugServer::play(int fd, int connection)
{
    for (const Step &s : script_) {
        switch (s.kind) {
        case Step::Reply:
            writeAll(fd, s.bytes);
            break;
        case Step::HangUp:
            return;
        case Step::Expect:
        case Step::Drain: {
            size_t want = s.kind == Step::Expect ? s.count : SIZE_MAX;
            uint8_t buf[2048];
            while (want > 0) {
                size_t got = readSome(fd, buf, std::min(want, sizeof buf), kStepWaitMs);
                if (got == 0)
                    break;
                want -= got;
            }
            break;
        }
        case Step::Serve:
            for (;;) {
                uint8_t h[4];
                if (!readExactly(fd, h, sizeof h))
                    break;
                Message m;
                m.connection = connection;
                m.type = h[1];
                m.payload.resize(static_cast<size_t>(h[2] | (h[3] << 8)));
                if (!readExactly(fd, m.payload.data(), m.payload.size()))
                    break;
                m.received = m.answered = Clock::now();
                uint8_t type = 0;
                Bytes payload;
                if (responder_ && responder_(m, type, payload)) {
                    writeAll(fd, serverMessage(type, payload));
                    m.answered = Clock::now();
                }
                std::lock_guard<std::mutex> g(lock_);
                messages_.push_back(std::move(m));
            }
            break;
        }
    }
}

int spawnWithStderr(const std::vector<std::string> &args, const std::string &errPath)
{
    return spawnWithOutputs(args, "", errPath);
}

int spawnWithOutputs(const std::vector<std::string> &args, const std::string &outPath,
                     const std::string &errPath)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY,
                                     0644);
    if (!outPath.empty())
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

} // namespace kvtest
