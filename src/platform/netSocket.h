// netSocket: the few TCP socket calls of the debug-server transport.
//
// KHI_ZS and ZSMsg talk to the server through these functions only, so that
// their logic is the same on every platform; the platform code lives in one
// source file per platform (netSocket_posix.cpp, netSocket_win32.cpp).
//
// A socket is held as an intptr_t, -1 when there is none (the value that
// ZSIF_Handle keeps in serverSocket). Every call blocks; only
// netSocket_recvWithin has a time-out. A failing call returns -1 and leaves
// the cause in errno, as the C library's error number (platforms whose
// sockets report their errors elsewhere map them to the closest one), so
// that the tool's failure line names it.
//
// Interrupts (POSIX): a wait that a signal interrupts starts again, unless
// the run was asked to stop (runStop.h); then the call gives up at once
// with -1 and errno EINTR, so that a stop never waits for the server. Once
// a stop was asked for, no call begins a wait: a send or receive moves
// only what moves at once (a last message on the way out still goes) and
// otherwise fails with EINTR. On Windows, where nothing interrupts a
// socket call, the waits are made in short slices that look at the stop
// request between them, with the same results (see netSocket_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// The IPv4 address family as ZSIF_SockAddrIn stores it (AF_INET).
constexpr uint16_t NETSOCKET_AF_INET = 2;

// Starts the sockets layer where the platform needs a start-up call (the
// Windows sockets, version 2.2). 0 when started; otherwise the platform's
// nonzero code, with errno set.
int netSocket_start(void);

// Looks host up (a name or a dotted IPv4 address) and writes the first IPv4
// address found, in network byte order. 0; -1 when the name has no IPv4
// address (errno ENXIO), or the lookup itself failed (EAGAIN, ENOMEM, or the
// system's error).
int netSocket_lookupIPv4(const char *host, uint8_t address[4]);

// A new TCP stream socket (IPv4), not inherited by programs the tool might
// start. The socket, or -1.
intptr_t netSocket_openTcp(void);

// Connects sock to the IPv4 address and port, both in network byte order.
// A connect interrupted by a signal is waited for, not started again
// (unless the run is stopping: -1, EINTR). 0, or -1.
int netSocket_connect(intptr_t sock, const uint8_t address[4], const uint8_t port[2]);

// netSocket_connect that gives up after ms milliseconds: -1 with errno
// ETIMEDOUT when the connection was not made by then (a listener whose
// backlog is full never answers). ms 0 waits as netSocket_connect does.
int netSocket_connectWithin(intptr_t sock, const uint8_t address[4], const uint8_t port[2],
                            uint32_t ms);

// Whether bytes are waiting to be received on sock, looked at without
// waiting and without taking them: 1 when at least one is, 0 when none is
// (or the peer closed: a receive would say so), -1 on a socket error.
int netSocket_pending(intptr_t sock);

// One send of count bytes, retried only when a signal interrupts it. Never
// raises SIGPIPE: a peer that has gone away gives -1. The number of bytes
// handed to the socket, or -1.
int netSocket_send(intptr_t sock, const void *bytes, size_t count);

// One receive of at most count bytes, retried only when a signal interrupts
// it. The number of bytes read, 0 when the peer closed the connection, or -1.
int netSocket_recv(intptr_t sock, void *buffer, size_t count);

// netSocket_recv that waits at most ms milliseconds for the first byte:
// -1 with errno ETIMEDOUT when none came; an interrupted wait goes on with
// what is left of the ms. ms 0 waits without a time-out, as netSocket_recv.
// When bytes are already waiting this is one receive call, as
// netSocket_recv; a success leaves errno as it was.
int netSocket_recvWithin(intptr_t sock, void *buffer, size_t count, uint32_t ms);

// Closes sock, once: not retried even when interrupted, since the socket is
// gone by then and a second close could hit one opened meanwhile. 0, or -1.
int netSocket_close(intptr_t sock);
