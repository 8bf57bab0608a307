#include "util.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// strtol yields a long; on this platform that is 64 bits wide, so clamp to
// the 32-bit range the way a 32-bit long would.
int32_t clampToI32(long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A compiled pattern that frees itself.
struct Pattern {
    regex_t re;
    bool ok;
    Pattern(const char *source, int flags) { ok = regcomp(&re, source, flags) == 0; }
    ~Pattern()
    {
        if (ok)
            regfree(&re);
    }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;
};

// Copies a sub-match of at most 3 characters into a zeroed 4-byte buffer.
void copySub(char out[4], const char *text, const regmatch_t &m)
{
    std::memset(out, 0, 4);
    if (m.rm_so < 0 || m.rm_eo <= m.rm_so)
        return;
    size_t n = static_cast<size_t>(m.rm_eo - m.rm_so);
    if (n > 3)
        n = 3;
    std::memcpy(out, text + m.rm_so, n);
}

} // namespace

int parseNumberRadix(const char *text, int32_t *out, int base)
{
    // strtol takes 0 or 2 to 36; with any other base the C library leaves
    // the end pointer unset, so such a base is refused here.
    if (base != 0 && (base < 2 || base > 36))
        return -1;
    char *end = nullptr;
    long value = std::strtol(text, &end, base);
    if (*end != '\0')
        return -1;
    *out = clampToI32(value);
    return 1;
}

int parseNumber(const char *text, int32_t *out)
{
    return parseNumberRadix(text, out, 0);
}

int parseString(const char *text, int minLength, int maxLength, const regex_t *pattern,
                size_t slots, regmatch_t *matches, int flags)
{
    if (text == nullptr)
        return -1;
    size_t len = std::strlen(text);
    if (maxLength > 0 && len > static_cast<size_t>(maxLength))
        return -1;
    if (minLength > 0 && len < static_cast<size_t>(minLength))
        return -1;
    if (pattern != nullptr && regexec(pattern, text, slots, matches, flags) != 0)
        return -1;
    return 1;
}

int parseIP(const char *text, uint32_t *out)
{
    if (text == nullptr || out == nullptr)
        return -1;
    size_t len = std::strlen(text);
    if (len < 7 || len > 15)
        return -1;
    Pattern p("^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?){1,1}\\."
              "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?){1,1}\\."
              "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?){1,1}\\."
              "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?){1,1}$",
              REG_EXTENDED);
    regmatch_t m[5];
    if (!p.ok || regexec(&p.re, text, 5, m, 0) != 0)
        return -1;
    for (int k = 1; k <= 4; k++) {
        char digits[4];
        copySub(digits, text, m[k]);
        char *end = nullptr;
        long value = std::strtol(digits, &end, 0);
        if (*end != '\0')
            return -1;
        *out |= static_cast<uint32_t>(value) << (8 * (4 - k));
    }
    return 1;
}

char *formatIP(char *buffer, uint32_t address)
{
    std::snprintf(buffer, 16, "%0d.%0d.%0d.%0d", static_cast<int>((address >> 24) & 0xFF),
                  static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                  static_cast<int>(address & 0xFF));
    return buffer;
}

int parseHexString(const char *text, uint8_t *out, int count)
{
    if (text == nullptr || out == nullptr)
        return -1;
    Pattern p("^([0-9a-f]{2}):?(([0-9a-f]{2}:?)*).*$", REG_EXTENDED | REG_ICASE);
    if (!p.ok)
        return -1;
    const char *pos = text;
    for (int i = 0; i < count; i++) {
        regmatch_t m[3];
        if (regexec(&p.re, pos, 3, m, 0) != 0)
            return -1;
        char pair[4];
        copySub(pair, pos, m[1]);
        out[i] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16));
        // Past the pair and the ':' that may follow it.
        pos += m[2].rm_so;
    }
    return 1;
}
