// Text helpers: whole-text numbers, dotted IPv4 addresses, hexadecimal pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util.h"

namespace {

// One row of the number table. A row with result -1 carries 777 in `value`, since a refused text
// must leave the caller's number as it was.
struct NumberCase {
    const char *name;
    const char *text;
    // A negative base picks parseNumber, which takes the base from the prefix (0x1F gives 31, 017
    // gives 15). Other values go to parseNumberRadix as they are.
    int base;
    int result;
    int32_t value; // expected out (or the untouched sentinel on failure)
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// NumberCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const NumberCase &c, std::ostream *os) { *os << c.name; }

class ParseNumberTable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTable, ConvertsWholeTextOnly)
{
    const auto &c = GetParam();
    // No successful row yields 777, so finding it afterwards proves that nothing was written.
    int32_t out = 777;
    int r = c.base < 0 ? parseNumber(c.text, &out) : parseNumberRadix(c.text, &out, c.base);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out, c.value);
}

// An empty text counts as 0, while "12abc" is refused whole rather than read as 12. Numbers beyond
// 32 bits still return 1 and stop at the nearest limit: 99999999999 becomes 2147483647. The low
// limit is written as a subtraction because 2147483648 does not fit an int. Bases 1 and 37 lie
// just outside the 2 to 36 that strtol takes.
INSTANTIATE_TEST_SUITE_P(
    Util, ParseNumberTable,
    ::testing::Values(NumberCase{"hex", "0x1F", -1, 1, 31}, NumberCase{"octal", "017", -1, 1, 15},
                      NumberCase{"decimal", "42", -1, 1, 42},
                      NumberCase{"empty", "", -1, 1, 0},
                      NumberCase{"trailing", "12abc", -1, -1, 777},
                      NumberCase{"negative", "-5", -1, 1, -5},
                      NumberCase{"clampHigh", "99999999999", -1, 1, 2147483647},
                      NumberCase{"clampLow", "-99999999999", -1, 1, -2147483647 - 1},
                      NumberCase{"base16", "ff", 16, 1, 255},
                      NumberCase{"base10RefusesHex", "ff", 10, -1, 777},
                      NumberCase{"baseOneRefused", "12", 1, -1, 777},
                      NumberCase{"base37Refused", "12", 37, -1, 777}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UtilParseString, BoundsAndPattern)
{
    // Both length bounds are inclusive: with 3 and 5, two and six characters fail, three and five
    // pass.
    EXPECT_EQ(parseString("ab", 3, 5, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(parseString("abcdef", 3, 5, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(parseString("abc", 3, 5, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(parseString("abcde", 3, 5, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(parseString("", 0, 0, nullptr, 0, nullptr, 0), 1);
    // A minimum of -1 with a maximum of 0 sets no limit, so these 15 characters pass.
    EXPECT_EQ(parseString("anything at all", -1, 0, nullptr, 0, nullptr, 0), 1);
    // Null is refused even with bounds that let the empty text through.
    EXPECT_EQ(parseString(nullptr, 0, 0, nullptr, 0, nullptr, 0), -1);

    regex_t re;
    // Fatal on failure, because a pattern that did not compile may be neither matched nor freed.
    ASSERT_EQ(regcomp(&re, "^a(b+)c$", REG_EXTENDED), 0);
    regmatch_t m[2];
    EXPECT_EQ(parseString("abbbc", 0, 0, &re, 2, m, 0), 1);
    // m[0] is the whole match and m[1] the group. In "abbbc" the b's stand at offsets 1 to 3, and
    // rm_eo is one past the last, so 4.
    EXPECT_EQ(m[1].rm_so, 1);
    EXPECT_EQ(m[1].rm_eo, 4);
    EXPECT_EQ(parseString("abx", 0, 0, &re, 2, m, 0), -1);
    regfree(&re);
}

struct IpCase {
    const char *name;
    const char *text;
    // parseIP ORs its bytes into the output instead of assigning, so the starting value is part of
    // the case.
    uint32_t initial;
    int result;
    uint32_t value;
};

void PrintTo(const IpCase &c, std::ostream *os) { *os << c.name; }

class ParseIpTable : public ::testing::TestWithParam<IpCase> {};

TEST_P(ParseIpTable, Converts)
{
    const auto &c = GetParam();
    uint32_t out = c.initial;
    EXPECT_EQ(parseIP(c.text, &out), c.result);
    EXPECT_EQ(out, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Util, ParseIpTable,
    ::testing::Values(IpCase{"plain", "192.168.1.2", 0, 1, 0xC0A80102},
                      IpCase{"octalPart", "10.0.0.010", 0, 1, 0x0A000008},
                      IpCase{"badOctal", "10.0.0.08", 0, -1, 0x0A000000},
                      IpCase{"threeParts", "1.2.3", 0, -1, 0},
                      IpCase{"over255", "256.1.1.1", 0, -1, 0},
                      IpCase{"fiveParts", "1.2.3.4.5", 0, -1, 0},
                      IpCase{"tooLong", "1234567890123456", 0, -1, 0},
                      IpCase{"max", "255.255.255.255", 0, 1, 0xFFFFFFFF},
                      IpCase{"orsIntoOut", "1.2.3.4", 0xFF, 1, 0x010203FF}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UtilParseIp, MissingArguments)
{
    uint32_t out = 0;
    EXPECT_EQ(parseIP(nullptr, &out), -1);
    EXPECT_EQ(parseIP("1.2.3.4", nullptr), -1);
}

TEST(UtilFormatIp, Texts)
{
    char buf[16];
    EXPECT_STREQ(formatIP(buf, 0xC0A80102), "192.168.1.2");
    EXPECT_STREQ(formatIP(buf, 0xFFFFFFFF), "255.255.255.255");
    EXPECT_STREQ(formatIP(buf, 0), "0.0.0.0");
    EXPECT_EQ(formatIP(buf, 0), buf);
}

struct HexCase {
    const char *name;
    const char *text;
    int count;
    int result;
    // Pairs converted before a failure stay in the output, so failing rows list them too.
    std::vector<uint8_t> bytes; // expected first bytes of out (rest stay 0xEE)
};

void PrintTo(const HexCase &c, std::ostream *os) { *os << c.name; }

class ParseHexTable : public ::testing::TestWithParam<HexCase> {};

TEST_P(ParseHexTable, ReadsPairs)
{
    const auto &c = GetParam();
    // Longer than the largest count in the table, 3, so that a write past the count shows up in
    // the tail.
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(parseHexString(c.text, out, c.count), c.result);
    for (size_t i = 0; i < sizeof out; i++)
        EXPECT_EQ(out[i], i < c.bytes.size() ? c.bytes[i] : 0xEE) << "byte " << i;
}

// Colons may be left out, even between some pairs and not others. "00-11" stores 0x00 before the
// dash stops it. Text after `count` pairs is not looked at, which is why "zz" passes with a count
// of 0.
INSTANTIATE_TEST_SUITE_P(
    Util, ParseHexTable,
    ::testing::Values(HexCase{"colons", "00:11:22", 3, 1, {0x00, 0x11, 0x22}},
                      HexCase{"plain", "001122", 3, 1, {0x00, 0x11, 0x22}},
                      HexCase{"mixed", "0011:22", 3, 1, {0x00, 0x11, 0x22}},
                      HexCase{"caseless", "aB:Cd:eF", 3, 1, {0xAB, 0xCD, 0xEF}},
                      HexCase{"tooFew", "0011", 3, -1, {0x00, 0x11}},
                      HexCase{"badSeparator", "00-11", 3, -1, {0x00}},
                      HexCase{"restIgnored", "001122", 2, 1, {0x00, 0x11}},
                      HexCase{"countZero", "zz", 0, 1, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UtilParseHex, MissingArguments)
{
    uint8_t out[1];
    EXPECT_EQ(parseHexString(nullptr, out, 1), -1);
    EXPECT_EQ(parseHexString("00", nullptr, 1), -1);
}

} // namespace
