// netSocket on Windows: Windows sockets 2.2. A SOCKET is kept in the
// intptr_t as it is, and INVALID_SOCKET as -1. Sends and receives pass no
// flags: there is no SIGPIPE to keep away, and a gone peer fails the call.
//
// Windows sockets report their errors through WSAGetLastError, not errno;
// every failure here maps that code to the closest C error number, so that
// the tool's failure line reads as it does on POSIX ("Connection refused").
//
// Interrupts: Windows has no signals that break into a blocking call. The
// console's Ctrl-C handler, and the library's stop from another thread,
// only store the stop request of the run (runStop.h) while the main thread
// waits. So no call here blocks in the system for longer than a short
// slice: connect is made non-blocking and waited for in select, and a send
// or receive first waits in select until the socket is ready; between two
// slices the stop request is looked at, and once it is set the wait gives
// up with -1 and EINTR, as a signal does on POSIX. Once a stop was asked
// for no wait begins: a send or receive moves only what moves at once (a
// last unregister message on the way out still goes), and otherwise fails
// with EINTR. The socket itself stays blocking between the calls; select
// only waits and changes nothing about it.
#include "netSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "deadline.h"
#include "runStop.h"

static_assert(AF_INET == NETSOCKET_AF_INET, "the IPv4 family is 2");

namespace {

int errnoFor(int wsaError)
{
    switch (wsaError) {
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
        return EHOSTUNREACH;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAENOTCONN:
    case WSAESHUTDOWN:
        return ENOTCONN;
    case WSAENOTSOCK:
        return ENOTSOCK;
    case WSAEMSGSIZE:
        return EMSGSIZE;
    case WSAENOBUFS:
    case WSAEMFILE:
        return ENOBUFS;
    case WSAEINTR:
        return EINTR;
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSA_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    case WSAEINVAL:
    case WSAEFAULT:
        return EINVAL;
    default:
        return EIO;
    }
}

// Takes the sockets layer's error, before any other call, into errno.
int socketError()
{
    errno = errnoFor(WSAGetLastError());
    return -1;
}

SOCKET socketOf(intptr_t sock)
{
    return sock < 0 ? INVALID_SOCKET : static_cast<SOCKET>(sock);
}

// The length argument of send and recv is an int; the tool's messages are
// far below that, a larger count moves what fits.
int lengthOf(size_t count)
{
    return count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

// How long one wait in select lasts before the stop request is looked at
// again: a stop ends a wait within this, and an idle wait costs ten
// wake-ups a second, nothing that shows.
constexpr int kStopSliceMs = 100;

enum class Ready { Read, Write };

// Waits in select, in slices, until s is ready to be read (bytes, or the
// peer closed, or failed: the next call on it says which) or written (for a
// connect under way: connected, or refused, in the exception set), at most
// until the deadline. 0 when ready; -1 with ETIMEDOUT once the deadline has
// passed, with EINTR once the run was asked to stop, or with the socket's
// error. After a stop one more look is taken, without waiting: what can
// move at once still moves.
int waitReady(SOCKET s, Ready want, const Deadline &deadline)
{
    for (;;) {
        const bool stopping = runStopRequested();
        int wait = 0;
        if (!stopping) {
            wait = deadline.pollMs();
            if (wait == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            if (wait < 0 || wait > kStopSliceMs)
                wait = kStopSliceMs;
        }
        // select with one socket has no limit that matters here: a Windows
        // fd_set is a list of handles, not a bit map indexed by value.
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        timeval tv{};
        tv.tv_sec = wait / 1000;
        tv.tv_usec = (wait % 1000) * 1000;
        int r = want == Ready::Read ? select(0, &ready, nullptr, nullptr, &tv)
                                    : select(0, nullptr, &ready, &failed, &tv);
        if (r == SOCKET_ERROR)
            return socketError();
        if (r > 0)
            return 0;
        if (stopping) {
            errno = EINTR;
            return -1;
        }
    }
}

// One send or receive (io, a Windows sockets call) that never blocks in the
// system: the socket is non-blocking for the length of the call, and where
// the call would block the wait is made in select (waitReady), so that a
// stop ends it. The count moved, or -1 with errno (EINTR after a stop
// where the call would have had to wait; ETIMEDOUT once the deadline has
// passed). A success leaves errno as it was: the would-block of a try is
// no error.
template <typename Io>
int moveOrWait(SOCKET s, Ready want, const Deadline &deadline, Io io)
{
    const int saved = errno;
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0)
        return socketError();
    // Blocking again on every path: the socket is handed between calls as
    // a blocking one.
    struct Blocking {
        SOCKET s;
        ~Blocking()
        {
            const int e = errno;
            u_long off = 0;
            (void)ioctlsocket(s, FIONBIO, &off);
            errno = e;
        }
    } blocking{s};
    for (;;) {
        const int r = io();
        if (r != SOCKET_ERROR) {
            errno = saved;
            return r;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return socketError();
        if (waitReady(s, want, deadline) < 0)
            return -1;
    }
}

sockaddr_in addressOf(const uint8_t address[4], const uint8_t port[2])
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_port, port, sizeof sa.sin_port);
    std::memcpy(&sa.sin_addr, address, sizeof sa.sin_addr);
    return sa;
}

} // namespace

int netSocket_start(void)
{
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0)
        errno = errnoFor(rc); // the start-up returns its error instead of setting it
    return rc;
}

int netSocket_lookupIPv4(const char *host, uint8_t address[4])
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);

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
        // As on POSIX: a name server that did not answer, no memory, or
        // else "No such device or address" for a name without an IPv4
        // address.
        if (rc == EAI_AGAIN)
            errno = EAGAIN;
        else if (rc == EAI_MEMORY)
            errno = ENOMEM;
        else
            errno = ENXIO;
        return -1;
    }
    std::memcpy(address, &first->sin_addr, 4);
    freeaddrinfo(found);
    return 0;
}

intptr_t netSocket_openTcp(void)
{
    // Windows sockets are not inherited unless asked for.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        socketError();
        return -1;
    }
    return static_cast<intptr_t>(s);
}

int netSocket_connect(intptr_t sock, const uint8_t address[4], const uint8_t port[2])
{
    // A connect blocked in the system would not see a stop: it is made the
    // way netSocket_connectWithin makes it, without a bound.
    return netSocket_connectWithin(sock, address, port, 0);
}

int netSocket_connectWithin(intptr_t sock, const uint8_t address[4], const uint8_t port[2],
                            uint32_t ms)
{
    const sockaddr_in sa = addressOf(address, port);
    const SOCKET s = socketOf(sock);
    // Once a stop was asked for, no connection is begun.
    if (runStopRequested()) {
        errno = EINTR;
        return -1;
    }
    u_long on = 1, off = 0;
    if (ioctlsocket(s, FIONBIO, &on) != 0)
        return socketError();
    int result = 0;
    if (connect(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            result = socketError();
        } else {
            // Writable when connected, in the exception set when refused. A
            // connection that a stop or the bound gave up on goes on in the
            // background until the socket is closed.
            const Deadline deadline = ms == 0 ? Deadline::never() : Deadline::in(uint64_t{ms} + 1);
            if (waitReady(s, Ready::Write, deadline) < 0) {
                result = -1;
            } else {
                int err = 0;
                int len = sizeof err;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) {
                    result = socketError();
                } else if (err != 0) {
                    errno = errnoFor(err);
                    result = -1;
                }
            }
        }
    }
    // Back to blocking on every path: the exchanges that follow rely on it.
    const int saved = errno;
    ioctlsocket(s, FIONBIO, &off);
    errno = saved;
    return result;
}

int netSocket_pending(intptr_t sock)
{
    u_long waiting = 0;
    if (ioctlsocket(socketOf(sock), FIONREAD, &waiting) != 0)
        return socketError();
    return waiting > 0 ? 1 : 0;
}

int netSocket_send(intptr_t sock, const void *bytes, size_t count)
{
    // A non-blocking send may take part of the bytes; the rest follow, as a
    // blocking send would have taken them all, unless a stop came.
    const SOCKET s = socketOf(sock);
    const auto *from = static_cast<const char *>(bytes);
    size_t sent = 0;
    do {
        int r = moveOrWait(s, Ready::Write, Deadline::never(),
                           [&] { return send(s, from + sent, lengthOf(count - sent), 0); });
        if (r < 0)
            return -1;
        sent += static_cast<size_t>(r);
    } while (sent < count && !runStopRequested());
    return sent > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(sent);
}

int netSocket_recv(intptr_t sock, void *buffer, size_t count)
{
    return netSocket_recvWithin(sock, buffer, count, 0);
}

int netSocket_recvWithin(intptr_t sock, void *buffer, size_t count, uint32_t ms)
{
    // select and not SO_RCVTIMEO: a receive that SO_RCVTIMEO ends leaves the
    // connection in an undefined state by Microsoft's own account, while
    // select only waits and leaves the socket as it was. A slice that ends
    // with nothing waits again for what is left of the time-out.
    const SOCKET s = socketOf(sock);
    const Deadline idle = ms == 0 ? Deadline::never() : Deadline::in(uint64_t{ms} + 1);
    return moveOrWait(s, Ready::Read, idle, [&] {
        return recv(s, static_cast<char *>(buffer), lengthOf(count), 0);
    });
}

int netSocket_close(intptr_t sock)
{
    return closesocket(socketOf(sock)) != 0 ? socketError() : 0;
}
