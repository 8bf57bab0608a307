// kvRegex on Windows: regcomp, regexec and regfree over std::regex, for a C
// runtime that has no POSIX regular expressions.
//
// REG_EXTENDED compiles with std::regex::extended, otherwise basic;
// REG_ICASE adds icase. The C++ library's POSIX grammars keep the POSIX
// reading of a quantifier that follows another: in "([0-9]+?)" the "?"
// makes the repetition optional, it does not make it lazy (ECMAScript would
// read it that way, which is why that grammar is not used). A match is
// searched for anywhere in the text, as regexec does; the anchors of the
// tool's patterns pin it. The sub-match offsets are those of the
// leftmost-longest match; for the tool's patterns they agree with the GNU
// engine's (kvRegex_test holds both to the same table).
#include "kvRegex.h"

#include <new>
#include <regex>

namespace {

const std::regex *compiled(const regex_t *preg)
{
    return static_cast<const std::regex *>(preg->kv_impl);
}

} // namespace

int regcomp(regex_t *preg, const char *pattern, int cflags)
{
    preg->re_nsub = 0;
    preg->kv_impl = nullptr;
    if (pattern == nullptr)
        return REG_BADPAT;

    auto flags = (cflags & REG_EXTENDED) ? std::regex::extended : std::regex::basic;
    if (cflags & REG_ICASE)
        flags |= std::regex::icase;
    try {
        auto *re = new std::regex(pattern, flags);
        preg->re_nsub = re->mark_count();
        preg->kv_impl = re;
        return 0;
    } catch (const std::regex_error &) {
        return REG_BADPAT;
    } catch (const std::bad_alloc &) {
        return REG_ESPACE;
    }
}

int regexec(const regex_t *preg, const char *string, size_t nmatch, regmatch_t pmatch[],
            int eflags)
{
    const std::regex *re = compiled(preg);
    if (re == nullptr || string == nullptr)
        return REG_BADPAT;

    auto flags = std::regex_constants::match_default;
    if (eflags & REG_NOTBOL)
        flags |= std::regex_constants::match_not_bol;
    if (eflags & REG_NOTEOL)
        flags |= std::regex_constants::match_not_eol;

    std::cmatch m;
    try {
        if (!std::regex_search(string, m, *re, flags))
            return REG_NOMATCH;
    } catch (const std::regex_error &) {
        return REG_ESPACE; // too complex for the matcher
    } catch (const std::bad_alloc &) {
        return REG_ESPACE;
    }
    if (pmatch == nullptr)
        return 0;
    for (size_t i = 0; i < nmatch; i++) {
        if (i < m.size() && m[i].matched) {
            pmatch[i].rm_so = static_cast<regoff_t>(m[i].first - string);
            pmatch[i].rm_eo = static_cast<regoff_t>(m[i].second - string);
        } else {
            // Not part of the match, or past the pattern's sub-expressions.
            pmatch[i].rm_so = -1;
            pmatch[i].rm_eo = -1;
        }
    }
    return 0;
}

void regfree(regex_t *preg)
{
    delete compiled(preg);
    preg->kv_impl = nullptr;
    preg->re_nsub = 0;
}
