// util: small, stateless conversions from text. Every operation that can
// fail returns 1 for success and -1 for failure. Patterns are compiled on
// each call with the C library's POSIX regular expressions (kvRegex.h).
#pragma once

#include <cstdint>
#include "kvRegex.h"

int parseNumberRadix(const char *text, int32_t *out, int base);
int parseNumber(const char *text, int32_t *out);
int parseString(const char *text, int minLength, int maxLength, const regex_t *pattern,
                size_t slots, regmatch_t *matches, int flags);
int parseIP(const char *text, uint32_t *out);
char *formatIP(char *buffer, uint32_t address);
int parseHexString(const char *text, uint8_t *out, int count);
