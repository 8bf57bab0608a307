// perror on Windows: the tool's failure line is perror with the context, and
// the C runtime that MinGW links (msvcrt) knows the texts of the classic C
// error numbers only; for the socket and protocol numbers that the tool
// reports (ECONNREFUSED, ETIMEDOUT, EPROTO, ...) it prints "Unknown error".
// This perror, which the linker takes in place of the runtime's, prints the
// same line with a real text for those numbers and the runtime's own text
// for every other one.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errorText.h"

namespace {

struct ErrorText {
    int number;
    const char *text;
};

// The numbers that msvcrt has no text for, with the texts the tool prints
// on Linux.
constexpr ErrorText kTexts[] = {
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EALREADY, "Operation already in progress"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EHOSTUNREACH, "No route to host"},
    {EINPROGRESS, "Operation now in progress"},
    {EISCONN, "Transport endpoint is already connected"},
    {EMSGSIZE, "Message too long"},
    {ENETDOWN, "Network is down"},
    {ENETRESET, "Network dropped connection on reset"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOBUFS, "No buffer space available"},
    {ENODATA, "No data available"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EOPNOTSUPP, "Operation not supported"},
    {EPROTO, "Protocol error"},
    {ETIMEDOUT, "Connection timed out"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
};

} // namespace

const char *kv_errorText(int number)
{
    for (const ErrorText &e : kTexts) {
        if (e.number == number)
            return e.text;
    }
    return std::strerror(number);
}

extern "C" void perror(const char *context)
{
    const int number = errno; // read before any call that may change it
    if (context != nullptr && context[0] != '\0')
        std::fprintf(stderr, "%s: %s\n", context, kv_errorText(number));
    else
        std::fprintf(stderr, "%s\n", kv_errorText(number));
    errno = number;
}
