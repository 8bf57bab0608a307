#include "helpers.h"

#ifdef KV_HEXDUMP
#include <cstdio>
#endif

void PrintBuffer(const void *bytes, unsigned count)
{
#ifdef KV_HEXDUMP
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (unsigned i = 0; i < count; i++)
        std::fprintf(stderr, "%02X%s", p[i], (i % 16 == 15 || i + 1 == count) ? "\n" : " ");
#else
    // The tool steps through the bytes and prints nothing: the hook exists
    // so that a diagnostic build can see every server message.
    (void)bytes;
    (void)count;
#endif
}
