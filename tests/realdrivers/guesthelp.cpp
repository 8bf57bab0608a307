// guesthelp: the few things the guest's check script needs that busybox
// does not offer. Built static, it runs in the test's virtual machine
// (scripts/realdrivers.sh).
//
//   guesthelp lowlatency DEVICE   "on" or "off": the serial driver's
//                                 ASYNC_LOW_LATENCY flag (TIOCGSERIAL)
//   guesthelp ms                  milliseconds on the monotonic clock
//   guesthelp sigdfl PROGRAM ARG...
//                                 runs PROGRAM with SIGINT at its default
//
// sigdfl exists because a shell without job control starts a background
// job with SIGINT ignored, and kv_flashprogram keeps a stop signal that it
// was started to ignore ignored (as nohup wants): a check that interrupts
// a run must hand it SIGINT as a terminal would.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int lowLatency(const char *device)
{
    // O_NONBLOCK: the open must not wait for a carrier; O_NOCTTY: the
    // script's session must not take the port as its terminal.
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "guesthelp: %s: %s\n", device, std::strerror(errno));
        return 1;
    }
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        std::fprintf(stderr, "guesthelp: TIOCGSERIAL %s: %s\n", device, std::strerror(errno));
        close(fd);
        return 1;
    }
    close(fd);
    std::printf("%s\n", (ss.flags & ASYNC_LOW_LATENCY) != 0 ? "on" : "off");
    return 0;
}

int milliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    return 0;
}

int withDefaultSigint(char **argv)
{
    std::signal(SIGINT, SIG_DFL);
    execv(argv[0], argv);
    std::fprintf(stderr, "guesthelp: %s: %s\n", argv[0], std::strerror(errno));
    return 127;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "lowlatency") == 0)
        return lowLatency(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "ms") == 0)
        return milliseconds();
    if (argc >= 3 && std::strcmp(argv[1], "sigdfl") == 0)
        return withDefaultSigint(argv + 2);
    std::fprintf(stderr, "usage: guesthelp lowlatency DEVICE | ms | sigdfl PROGRAM [ARG]...\n");
    return 2;
}
