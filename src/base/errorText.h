// errorText: the system's text for an error number, as the failure lines
// print it. On Windows the C runtime knows the classic numbers only; the
// socket and protocol numbers the tool reports get the texts they have on
// Linux (perror_win32.cpp). The browser build's C library words many
// numbers its own way; it takes the Linux texts too (errorText_web.cpp).
#pragma once

#if defined(_WIN32) || defined(__EMSCRIPTEN__)
const char *kv_errorText(int number);
#else
#include <cstring>
inline const char *kv_errorText(int number)
{
    return std::strerror(number);
}
#endif
