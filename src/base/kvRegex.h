// kvRegex: the POSIX regular expressions that the tool's text parsing uses
// (regcomp and regexec, REG_EXTENDED and REG_ICASE).
//
// Where the C library has them (<regex.h>), they are used as they are: their
// matching is the tool's reference behaviour. Windows' C runtime has none;
// there the same names are declared here and implemented over std::regex
// in kvRegex_win32.cpp, close enough for the tool's few patterns (see that
// file for what it rewrites and where it may differ).
#pragma once

#if !defined(_WIN32)

#include <regex.h>

#else

#include <cstddef>

typedef int regoff_t;

struct regmatch_t {
    regoff_t rm_so; // start of the sub-match, -1 when it took no part
    regoff_t rm_eo; // one past its end, -1 when it took no part
};

struct regex_t {
    size_t re_nsub; // number of parenthesised sub-expressions
    void *kv_impl;  // the compiled std::regex, owned
};

// regcomp flags (the ones the tool uses)
constexpr int REG_EXTENDED = 1;
constexpr int REG_ICASE = 2;

// regexec flags
constexpr int REG_NOTBOL = 1;
constexpr int REG_NOTEOL = 2;

// results
constexpr int REG_NOMATCH = 1;
constexpr int REG_BADPAT = 2;
constexpr int REG_ESPACE = 12;

int regcomp(regex_t *preg, const char *pattern, int cflags);
int regexec(const regex_t *preg, const char *string, size_t nmatch, regmatch_t pmatch[],
            int eflags);
void regfree(regex_t *preg);

#endif
