// The POSIX fixtures: runProgram (a built program in a child process with
// its output on pipes), Pty (a pseudo-terminal pair) and Emulator
// (kv_modsim as a child process). The rest of the fixtures are portable
// (testutil.cpp).
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace kvtest
