// netSocket on POSIX: BSD sockets on file descriptors. No start-up call is
// needed, and SIGPIPE is not touched: every send passes MSG_NOSIGNAL, which
// leaves the process's signal dispositions alone.
#include "netSocket.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deadline.h"
#include "stopWait.h"

static_assert(AF_INET == NETSOCKET_AF_INET, "the IPv4 family is 2");

namespace {

// The descriptor behind a socket value; one that cannot be a descriptor
// gives -1, which every call refuses with EBADF.
int fdOf(intptr_t sock)
{
    if (sock < 0 || sock > INT_MAX)
        return -1;
    return static_cast<int>(sock);
}

// The error number for a lookup that found no IPv4 address. The resolver's
// own codes are not error numbers, and the failure line must name a cause.
int lookupErrno(int rc, int systemErrno)
{
    switch (rc) {
    case EAI_SYSTEM:
        return systemErrno;
    case EAI_AGAIN:
        return EAGAIN; // the name server did not answer in time
    case EAI_MEMORY:
        return ENOMEM;
    default:
        // No such name, or no IPv4 address for it: "No such device or
        // address" is the closest text the system has.
        return ENXIO;
    }
}

// One wait in poll until fd is ready for `events` (or hung up, or failed:
// the next call on it says which), at most until the deadline: 1 ready, 0
// when the wait ended without it (a signal, nothing else asked, or the
// poll's own time); -1 with ETIMEDOUT once the deadline has passed, or
// with EINTR once a stop was asked for.
int waitReady(int fd, short events, const Deadline &deadline)
{
    const int wait = deadline.pollMs();
    if (wait == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (!stopWait_mayWait())
        return -1;
    pollfd p{fd, events, 0};
    const int r = stopWait_poll(&p, wait);
    if (r < 0)
        return stopWait_restart(errno) ? 0 : -1;
    return r > 0 ? 1 : 0;
}

// A send or receive: blocking while no stop is asked for; afterwards it
// only moves what moves without waiting (an unregister message on the way
// out still goes), and gives up with EINTR where it would wait.
//
// A run with a wake descriptor (runStop.h: a stop may come from another
// thread, which interrupts no system call) never blocks inside the call:
// it tries without waiting and waits in poll for `events` on fd beside the
// wake descriptor, so that the stop ends the wait at once. The programs
// have none and block in the call, as they always have.
template <typename Io>
ssize_t ioUnlessStopped(int fd, short events, Io io)
{
    const bool wakeable = runStopWakeFd() >= 0;
    // A success without waiting in the call leaves errno as it was: the
    // EAGAIN of a try is no error, and must not end up in a later failure
    // line.
    const int saved = errno;
    for (;;) {
        if (!runStopRequested()) {
            ssize_t r = io(wakeable ? MSG_DONTWAIT : 0);
            if (r >= 0) {
                if (wakeable)
                    errno = saved;
                return r;
            }
            if (stopWait_restart(errno))
                continue;
            if (!wakeable || (errno != EAGAIN && errno != EWOULDBLOCK))
                return r;
            if (waitReady(fd, events, Deadline::never()) < 0)
                return -1;
            continue;
        }
        ssize_t r = io(MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            errno = EINTR;
        return r;
    }
}

// Waits for a connect under way on fd to finish, until the deadline: 0
// once it has (its result is the socket's error), or -1 as waitReady.
int waitConnected(int fd, const Deadline &deadline)
{
    for (;;) {
        const int r = waitReady(fd, POLLOUT, deadline);
        if (r != 0)
            return r > 0 ? 0 : -1;
    }
}

// The result of a connect that waitConnected saw finish: 0, or -1 with
// the connection's error.
int connectResult(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace

int netSocket_start(void)
{
    return 0;
}

int netSocket_lookupIPv4(const char *host, uint8_t address[4])
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    int lookupError = errno;

    const sockaddr_in *first = nullptr;
    if (rc == 0) {
        for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addr != nullptr &&
                ai->ai_addrlen >= sizeof(sockaddr_in)) {
                first = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
                break;
            }
        }
    }
    if (first == nullptr) {
        if (found != nullptr)
            freeaddrinfo(found);
        errno = rc == 0 ? ENXIO : lookupErrno(rc, lookupError);
        return -1;
    }
    // sin_addr is already in network byte order: copy its bytes as they are.
    std::memcpy(address, &first->sin_addr, 4);
    freeaddrinfo(found);
    return 0;
}

intptr_t netSocket_openTcp(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? -1 : fd;
}

int netSocket_connect(intptr_t sock, const uint8_t address[4], const uint8_t port[2])
{
    // A connect blocked in the system ends only with a signal: where a
    // stop may come from another thread the connect is made the way
    // netSocket_connectWithin makes it, waiting in poll, without a bound.
    if (runStopWakeFd() >= 0)
        return netSocket_connectWithin(sock, address, port, 0);
    const int fd = fdOf(sock);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_port, port, sizeof sa.sin_port);
    std::memcpy(&sa.sin_addr, address, sizeof sa.sin_addr);

    if (!stopWait_mayWait())
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    if (!stopWait_restart(errno))
        return -1;
    // An interrupted connect goes on in the background: wait for it to
    // finish rather than calling connect again (the server connection has
    // no time-out).
    if (waitConnected(fd, Deadline::never()) < 0)
        return -1;
    return connectResult(fd);
}

int netSocket_connectWithin(intptr_t sock, const uint8_t address[4], const uint8_t port[2],
                            uint32_t ms)
{
    // No bound, and no stop that could come from another thread: the
    // plain blocking connect.
    if (ms == 0 && runStopWakeFd() < 0)
        return netSocket_connect(sock, address, port);
    const int fd = fdOf(sock);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_port, port, sizeof sa.sin_port);
    std::memcpy(&sa.sin_addr, address, sizeof sa.sin_addr);

    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    // The socket goes back to blocking on every path: the exchanges that
    // follow rely on it.
    struct Blocking {
        int fd, flags;
        ~Blocking()
        {
            const int saved = errno;
            (void)fcntl(fd, F_SETFL, flags);
            errno = saved;
        }
    } blocking{fd, flags};

    const Deadline deadline = ms == 0 ? Deadline::never() : Deadline::in(uint64_t{ms} + 1);
    if (!stopWait_mayWait())
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    if (errno != EINPROGRESS && !stopWait_restart(errno))
        return -1;
    if (waitConnected(fd, deadline) < 0)
        return -1;
    return connectResult(fd);
}

int netSocket_pending(intptr_t sock)
{
    const int saved = errno;
    uint8_t byte = 0;
    ssize_t r;
    do
        r = recv(fdOf(sock), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r > 0) {
        errno = saved;
        return 1;
    }
    if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        errno = saved;
        return 0;
    }
    return -1;
}

int netSocket_send(intptr_t sock, const void *bytes, size_t count)
{
    const int fd = fdOf(sock);
    // MSG_NOSIGNAL: a server that has gone away must give the caller -1
    // (EPIPE), not end the tool with SIGPIPE. The bytes are the same.
    // Without waiting in the call (a run with a wake descriptor) a send
    // may take part of the bytes; the rest follow, as a blocking send
    // would have taken them all.
    const auto *from = static_cast<const uint8_t *>(bytes);
    size_t sent = 0;
    do {
        ssize_t r = ioUnlessStopped(fd, POLLOUT, [&](int flags) {
            return send(fd, from + sent, count - sent, MSG_NOSIGNAL | flags);
        });
        if (r < 0)
            return -1;
        sent += static_cast<size_t>(r);
    } while (sent < count && runStopWakeFd() >= 0 && !runStopRequested());
    return static_cast<int>(sent);
}

int netSocket_recv(intptr_t sock, void *buffer, size_t count)
{
    const int fd = fdOf(sock);
    ssize_t r =
        ioUnlessStopped(fd, POLLIN, [&](int flags) { return recv(fd, buffer, count, flags); });
    return r < 0 ? -1 : static_cast<int>(r);
}

int netSocket_recvWithin(intptr_t sock, void *buffer, size_t count, uint32_t ms)
{
    if (ms == 0)
        return netSocket_recv(sock, buffer, count);
    const int fd = fdOf(sock);
    const int saved = errno;
    // One millisecond more than asked: the clock counts whole milliseconds,
    // and a wait must never end before its time-out.
    const Deadline idle = Deadline::in(uint64_t{ms} + 1);
    for (;;) {
        // The receive comes first and does not wait: bytes that are already
        // there cost this one call, as they do without a time-out.
        ssize_t r = recv(fd, buffer, count, MSG_DONTWAIT);
        if (r >= 0) {
            errno = saved;
            return static_cast<int>(r);
        }
        if (stopWait_restart(errno))
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;

        // Readable, hung up or failed: the next receive says which. A wait
        // that ends with nothing is looked at again against the deadline.
        if (waitReady(fd, POLLIN, idle) < 0)
            return -1;
    }
}

int netSocket_close(intptr_t sock)
{
    // Not retried on EINTR: Linux has released the descriptor by then.
    return close(fdOf(sock)) == 0 ? 0 : -1;
}
