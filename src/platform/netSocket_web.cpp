// netSocket in the browser: a page cannot open a TCP connection of its own,
// so the debug server cannot be reached from the browser build. Every call
// fails with EAFNOSUPPORT ("Address family not supported by protocol"), and
// the run fails at its first step with that line; the page offers the
// serial line only.
#include "netSocket.h"

#include <cerrno>

namespace {
int unsupported()
{
    errno = EAFNOSUPPORT;
    return -1;
}
} // namespace

int netSocket_start(void) { return 0; }
int netSocket_lookupIPv4(const char *, uint8_t[4]) { return unsupported(); }
intptr_t netSocket_openTcp(void) { return unsupported(); }
int netSocket_connect(intptr_t, const uint8_t[4], const uint8_t[2]) { return unsupported(); }
int netSocket_connectWithin(intptr_t, const uint8_t[4], const uint8_t[2], uint32_t)
{
    return unsupported();
}
int netSocket_pending(intptr_t) { return unsupported(); }
int netSocket_send(intptr_t, const void *, size_t) { return unsupported(); }
int netSocket_recv(intptr_t, void *, size_t) { return unsupported(); }
int netSocket_recvWithin(intptr_t, void *, size_t, uint32_t) { return unsupported(); }
int netSocket_close(intptr_t) { return unsupported(); }
