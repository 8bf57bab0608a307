// The regular expressions behind the option parsing and the text helpers:
// the sub-match offsets of the tool's four patterns on texts where more
// than one split would match. The table holds what the GNU engine answers;
// on Linux it checks the C library, on Windows the std::regex shim
// (kvRegex_win32.cpp), so both builds read the options alike.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kvRegex.h"

namespace {

const char *const kErase = "^([01w]):?(([0-9a-f]{2,2}:?){8,8})?,?([-,0-9]*)?$";
const char *const kPages = "^([0-9]+)-?([0-9]+?)(,[-,0-9]*)?$";
const char *const kHex = "^([0-9a-f]{2}):?(([0-9a-f]{2}:?)*).*$";
const char *const kIp = "^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?){1,1}\\."
                        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?){1,1}\\."
                        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?){1,1}\\."
                        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?){1,1}$";

using Span = std::pair<int, int>; // rm_so, rm_eo; {-1, -1} took no part
const Span kNone{-1, -1};

struct RegexCase {
    const char *name;
    const char *pattern;
    bool icase;
    const char *text;
    bool matches;
    std::vector<Span> spans; // whole match first, then each sub-expression
};

void PrintTo(const RegexCase &c, std::ostream *os) { *os << c.name; }

class KvRegexTable : public ::testing::TestWithParam<RegexCase> {};

TEST_P(KvRegexTable, SubMatchOffsets)
{
    const auto &c = GetParam();
    regex_t re;
    ASSERT_EQ(regcomp(&re, c.pattern, REG_EXTENDED | (c.icase ? REG_ICASE : 0)), 0);
    regmatch_t m[6];
    int r = regexec(&re, c.text, 6, m, 0);
    if (!c.matches) {
        EXPECT_EQ(r, REG_NOMATCH);
    } else {
        ASSERT_EQ(r, 0);
        ASSERT_EQ(re.re_nsub + 1, c.spans.size());
        for (size_t i = 0; i < c.spans.size(); i++)
            EXPECT_EQ(Span(m[i].rm_so, m[i].rm_eo), c.spans[i]) << "sub-match " << i;
    }
    regfree(&re);
}

INSTANTIATE_TEST_SUITE_P(
    KvRegex, KvRegexTable,
    ::testing::Values(
        RegexCase{"eraseLetterOnly", kErase, true, "W", true, {{0, 1}, {0, 1}, kNone, kNone, {1, 1}}},
        RegexCase{"eraseList", kErase, true, "0,4,56-59,63", true,
                  {{0, 12}, {0, 1}, kNone, kNone, {2, 12}}},
        RegexCase{"eraseHexAndList", kErase, true, "1:FF00000000000000,8-9", true,
                  {{0, 22}, {0, 1}, {2, 18}, {16, 18}, {19, 22}}},
        // Sixteen digits after the letter: the hex part takes them all,
        // not the page list.
        RegexCase{"eraseSixteenDigits", kErase, true, "11000000000000000", true,
                  {{0, 17}, {0, 1}, {1, 17}, {15, 17}, {17, 17}}},
        RegexCase{"eraseShortDigits", kErase, true, "12", true, {{0, 2}, {0, 1}, kNone, kNone, {1, 2}}},
        RegexCase{"eraseBadHex", kErase, true, "1:GG00000000000000", false, {}},
        // "+?" makes the second number optional; it is not a lazy "+".
        RegexCase{"pagesSingle", kPages, false, "4,56-59,63", true, {{0, 10}, {0, 1}, {1, 1}, {1, 10}}},
        RegexCase{"pagesRange", kPages, false, "56-59,63", true, {{0, 8}, {0, 2}, {3, 5}, {5, 8}}},
        RegexCase{"pagesFirstTakesAllDigits", kPages, false, "10", true, {{0, 2}, {0, 2}, {2, 2}, kNone}},
        RegexCase{"pagesBadItem", kPages, false, "-,5", false, {}},
        RegexCase{"hexColons", kHex, true, "aB:Cd:eF", true, {{0, 8}, {0, 2}, {3, 8}, {6, 8}}},
        RegexCase{"hexBadSeparator", kHex, true, "00-11", true, {{0, 5}, {0, 2}, {2, 2}, kNone}},
        RegexCase{"ipOctets", kIp, false, "192.168.1.20", true,
                  {{0, 12}, {0, 3}, {4, 7}, {8, 9}, {10, 12}}},
        RegexCase{"ipOver255", kIp, false, "256.1.1.1", false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KvRegex, CaseMattersWithoutIcase)
{
    regex_t re;
    ASSERT_EQ(regcomp(&re, "^[0-9a-f]{2}$", REG_EXTENDED), 0);
    regmatch_t m[1];
    EXPECT_EQ(regexec(&re, "ab", 1, m, 0), 0);
    EXPECT_EQ(regexec(&re, "AB", 1, m, 0), REG_NOMATCH);
    regfree(&re);
}

TEST(KvRegex, BadPatternIsRefused)
{
    regex_t re;
    EXPECT_NE(regcomp(&re, "([0-9]", REG_EXTENDED), 0);
}

} // namespace
