// errorText: the system's text for an error number, as the failure lines
// print it. On Windows the C runtime knows the classic numbers only; the
// socket and protocol numbers the tool reports get the texts they have on
// Linux (perror_win32.cpp).
#pragma once

#ifdef _WIN32
const char *kv_errorText(int number);
#else
#include <cstring>
inline const char *kv_errorText(int number)
{
    return std::strerror(number);
}
#endif
