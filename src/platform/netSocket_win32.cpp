// netSocket on Windows: Windows sockets 2.2. A SOCKET is kept in the
// intptr_t as it is, and INVALID_SOCKET as -1. Sends and receives pass no
// flags: there is no SIGPIPE to keep away, and a gone peer fails the call.
//
// Windows sockets report their errors through WSAGetLastError, not errno;
// every failure here maps that code to the closest C error number, so that
// the tool's failure line reads as it does on POSIX ("Connection refused").
//
// Interrupts: Windows has no signals that break into a blocking call. The
// console's Ctrl-C handler runs on a thread of its own while recv, send or
// connect go on waiting on the main thread, so these calls do not look at
// the stop request (runStop.h); a wait ends when the server answers or
// goes away, or with the idle time-out of netSocket_recvWithin when one is
// set. Giving up at once would take the application's handler closing the
// socket under the waiting call (which then fails with WSAEINTR or
// WSAENOTSOCK, read as EINTR or ENOTSOCK); this layer leaves that choice to
// the application.
#include "netSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "deadline.h"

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
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_port, port, sizeof sa.sin_port);
    std::memcpy(&sa.sin_addr, address, sizeof sa.sin_addr);
    if (connect(socketOf(sock), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0)
        return socketError();
    return 0;
}

int netSocket_connectWithin(intptr_t sock, const uint8_t address[4], const uint8_t port[2],
                            uint32_t ms)
{
    if (ms == 0)
        return netSocket_connect(sock, address, port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_port, port, sizeof sa.sin_port);
    std::memcpy(&sa.sin_addr, address, sizeof sa.sin_addr);
    const SOCKET s = socketOf(sock);
    u_long on = 1, off = 0;
    if (ioctlsocket(s, FIONBIO, &on) != 0)
        return socketError();
    int result = 0;
    if (connect(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            result = socketError();
        } else {
            // Writable when connected, in the exception set when refused;
            // select as in netSocket_recvWithin.
            const Deadline deadline = Deadline::in(uint64_t{ms} + 1);
            for (;;) {
                const int wait = deadline.pollMs();
                if (wait == 0) {
                    errno = ETIMEDOUT;
                    result = -1;
                    break;
                }
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                FD_SET(s, &failed);
                timeval tv{};
                tv.tv_sec = wait / 1000;
                tv.tv_usec = (wait % 1000) * 1000;
                int r = select(0, nullptr, &writable, &failed, &tv);
                if (r == SOCKET_ERROR) {
                    result = socketError();
                    break;
                }
                if (r > 0) {
                    int err = 0;
                    int len = sizeof err;
                    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) {
                        result = socketError();
                    } else if (err != 0) {
                        errno = errnoFor(err);
                        result = -1;
                    }
                    break;
                }
            }
        }
    }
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
    int r = send(socketOf(sock), static_cast<const char *>(bytes), lengthOf(count), 0);
    return r == SOCKET_ERROR ? socketError() : r;
}

int netSocket_recv(intptr_t sock, void *buffer, size_t count)
{
    int r = recv(socketOf(sock), static_cast<char *>(buffer), lengthOf(count), 0);
    return r == SOCKET_ERROR ? socketError() : r;
}

int netSocket_recvWithin(intptr_t sock, void *buffer, size_t count, uint32_t ms)
{
    if (ms == 0)
        return netSocket_recv(sock, buffer, count);
    // select and not SO_RCVTIMEO: a receive that SO_RCVTIMEO ends leaves the
    // connection in an undefined state by Microsoft's own account, while
    // select only waits and leaves the socket as it was. WSAPoll would do
    // as well; select with one socket has no limit that matters here (a
    // Windows fd_set is a list of handles, not a bit map indexed by value).
    // A wait that the system cuts short ends no sooner than its time-out:
    // the loop waits again for what is left.
    const int saved = errno;
    const SOCKET s = socketOf(sock);
    const Deadline idle = Deadline::in(uint64_t{ms} + 1);
    for (;;) {
        const int wait = idle.pollMs();
        if (wait == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval tv{};
        tv.tv_sec = wait / 1000;
        tv.tv_usec = (wait % 1000) * 1000;
        int r = select(0, &readable, nullptr, nullptr, &tv);
        if (r == SOCKET_ERROR)
            return socketError();
        if (r > 0)
            break;
    }
    int r = netSocket_recv(sock, buffer, count);
    if (r >= 0)
        errno = saved;
    return r;
}

int netSocket_close(intptr_t sock)
{
    return closesocket(socketOf(sock)) != 0 ? socketError() : 0;
}
