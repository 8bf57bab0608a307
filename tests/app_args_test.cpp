// The command line: defaults, every option, the erase masks and page lists
// as the C library's regular expressions read them, and user regions, all in
// process. The exits of the built program are in app_exit_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "testutil.h"

namespace {

using Mask = std::vector<uint8_t>;

// Runs the first phase on a command line; the strings stay alive with the
// object, since the parameters point into them.
struct Parsed {
    // Own the text that argv points into. Short strings may be stored inside the string objects
    // themselves, so args must not change, and a Parsed must not be copied or moved, once argv is
    // filled.
    std::vector<std::string> args;
    std::vector<char *> argv;
    explicit Parsed(std::vector<std::string> a) : args(std::move(a))
    {
        // The program name goes in before any pointer is taken, because the insertion moves the
        // strings and would leave earlier pointers dangling.
        args.insert(args.begin(), "kv_flashprogram");
        for (auto &s : args)
            argv.push_back(s.data());
        // The closing null pointer follows the convention for argv in main; argc is taken from
        // args and so does not count it.
        argv.push_back(nullptr);
        // appParams is shared by the whole process, so it goes back to its defaults first;
        // otherwise options from an earlier test would leak into this one.
        appDefaults(&appParams);
        RunOptions options;
        CmdlineEnd end;
        EXPECT_EQ(parseArgs(&appParams, &options, static_cast<int>(args.size()), argv.data(), &end),
                  0)
            << end.failure.message();
    }
};

// Copies the eight bytes into a vector, so that an EXPECT_EQ compares and prints contents instead
// of pointers.
Mask mask(const uint8_t m[8]) { return Mask(m, m + 8); }

TEST(AppArgs, DefaultsWithNoOptions)
{
    Parsed p({});
    EXPECT_STREQ(appParams.serverHost, "localhost");
    EXPECT_EQ(appParams.serverPort, 7413);
    EXPECT_EQ(appParams.serialDevice[0], '\0');
    EXPECT_EQ(appParams.baudRate, 115200);
    EXPECT_EQ(appParams.deepSleep, 1);
    EXPECT_EQ(appParams.wfFile, nullptr);
    EXPECT_EQ(appParams.af0File, nullptr);
    EXPECT_EQ(appParams.af1File, nullptr);
    // The region list is circular around a sentinel inside appParams; it is empty when the
    // sentinel points to itself both ways.
    EXPECT_EQ(appParams.regions.next, &appParams.regions);
    EXPECT_EQ(appParams.regions.prev, &appParams.regions);
    EXPECT_EQ(appParams.chunkSize, 1496u);
    EXPECT_EQ(appParams.verbosity, 0);
    EXPECT_EQ(mask(appParams.wfEraseMask), Mask(8, 0));
    EXPECT_EQ(mask(emptyMask), Mask(8, 0x00));
    EXPECT_EQ(mask(fullMask), Mask(8, 0xFF));
}

TEST(AppArgs, ValueOptions)
{
    // Values come attached to the letter or as the next word. Numbers may be hex: 0x9C40 is 40000.
    // Serial port 3 becomes a Windows device path, and three -v add up to verbosity 3.
    Parsed p({"-s", "modsim.lan", "-p0x9C40", "-S", "3", "-d0", "-w", "wf.bin", "-0", "a0.bin",
              "-1a1.bin", "-z", "1000", "-v", "-v", "-v"});
    EXPECT_STREQ(appParams.serverHost, "modsim.lan");
    EXPECT_EQ(appParams.serverPort, 40000);
    EXPECT_STREQ(appParams.serialDevice, "\\\\.\\COM3");
    EXPECT_EQ(appParams.deepSleep, 0);
    EXPECT_STREQ(appParams.wfFile, "wf.bin");
    EXPECT_STREQ(appParams.af0File, "a0.bin");
    EXPECT_STREQ(appParams.af1File, "a1.bin");
    EXPECT_EQ(appParams.chunkSize, 1000u);
    EXPECT_EQ(appParams.verbosity, 3);
}

struct SmallCase {
    const char *name;
    std::vector<std::string> args;
    int deepSleep;
    uint16_t port;
};

// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// a raw byte dump.
void PrintTo(const SmallCase &c, std::ostream *os) { *os << c.name; }

class AppArgsSmall : public ::testing::TestWithParam<SmallCase> {};

TEST_P(AppArgsSmall, DeepSleepAndPort)
{
    Parsed p(GetParam().args);
    EXPECT_EQ(appParams.deepSleep, GetParam().deepSleep);
    EXPECT_EQ(appParams.serverPort, GetParam().port);
}

// A letter after -d gives 0, and of two -d options the last one counts. The port follows C number
// prefixes, so 017 is octal for 15; 65535 is the top of the 16-bit field.
INSTANTIATE_TEST_SUITE_P(
    AppArgs, AppArgsSmall,
    ::testing::Values(SmallCase{"d1", {"-d1"}, 1, 7413}, SmallCase{"dx", {"-dx"}, 0, 7413},
                      SmallCase{"dLast", {"-d0", "-d", "1"}, 1, 7413},
                      SmallCase{"portOctal", {"-p", "017"}, 1, 15},
                      SmallCase{"portHex", {"-p", "0x1CF5"}, 1, 0x1CF5},
                      SmallCase{"portHighest", {"-p", "65535"}, 1, 65535}),
    [](const auto &info) { return std::string(info.param.name); });

struct EraseCase {
    const char *name;
    std::vector<std::string> args;
    // The expected masks of all three blocks, so a case also fails when an option touches a block
    // it did not name.
    Mask wf, af0, af1;
};

void PrintTo(const EraseCase &c, std::ostream *os) { *os << c.name; }

class AppEraseTable : public ::testing::TestWithParam<EraseCase> {};

// Z selects no page and F selects all 64.
const Mask Z(8, 0x00);
const Mask F(8, 0xFF);

TEST_P(AppEraseTable, SetsMasks)
{
    const auto &c = GetParam();
    Parsed p(c.args);
    EXPECT_EQ(mask(appParams.wfEraseMask), c.wf);
    EXPECT_EQ(mask(appParams.af0EraseMask), c.af0);
    EXPECT_EQ(mask(appParams.af1EraseMask), c.af1);
}

// Page n is bit 0x80 >> (n % 8) of byte n / 8. In "0,4,56-59,63" the leading 0 names the block;
// page 4 gives 0x08 in byte 0, pages 56-59 give 0xF0 and page 63 gives 0x01 in byte 7, together
// 0xF1. Hex and list are ORed within one option, but a later option for the same block replaces
// the mask: "-e1" then "-e1,3" leaves just page 3, 0x10. Page numbers follow C prefixes too, so
// 010 is page 8.
INSTANTIATE_TEST_SUITE_P(
    AppArgs, AppEraseTable,
    ::testing::Values(
        EraseCase{"massAf1", {"-e1"}, Z, Z, F}, EraseCase{"massWfUpper", {"-eW"}, F, Z, Z},
        EraseCase{"massAf0Separate", {"-e", "0"}, Z, F, Z},
        EraseCase{"pageList", {"-e0,4,56-59,63"}, Z, {0x08, 0, 0, 0, 0, 0, 0, 0xF1}, Z},
        EraseCase{"hexAndList", {"-e1:FF00000000000000,8-9"}, Z, Z, {0xFF, 0xC0, 0, 0, 0, 0, 0, 0}},
        EraseCase{"hexColonsAndList",
                  {"-e1:FF:00:00:00:00:00:00:00,8-9"},
                  Z,
                  Z,
                  {0xFF, 0xC0, 0, 0, 0, 0, 0, 0}},
        EraseCase{"firstAndLastPage", {"-ew:80:00:00:00:00:00:00:01"}, {0x80, 0, 0, 0, 0, 0, 0, 1}, Z, Z},
        EraseCase{"laterReplaces", {"-e1", "-e1,3"}, Z, Z, {0x10, 0, 0, 0, 0, 0, 0, 0}},
        EraseCase{"allPagesIsFull", {"-e0,0-63"}, Z, F, Z},
        EraseCase{"sixteenFs", {"-e0:FFFFFFFFFFFFFFFF"}, Z, F, Z},
        EraseCase{"sixteenDigitsAreHex", {"-e11000000000000000"}, Z, Z, {0x10, 0, 0, 0, 0, 0, 0, 0}},
        EraseCase{"octalPage", {"-e1,010"}, Z, Z, {0, 0x80, 0, 0, 0, 0, 0, 0}},
        EraseCase{"noCommaAfterLetter", {"-e12"}, Z, Z, {0x20, 0, 0, 0, 0, 0, 0, 0}},
        EraseCase{"threeBlocks", {"-e1", "-e0", "-ew"}, F, F, F}),
    [](const auto &info) { return std::string(info.param.name); });

// The last -a on the command line is the first node after the sentinel. The walk checks the back
// link of each node's successor as well, which for the last node is the sentinel's own prev.
TEST(AppArgs, RegionsWalkInReverseOrder)
{
    Parsed p({"-a", "0x1000:a.bin", "-a", "0x0801F800:facDefs.bin", "-a0x7FFFFFFFFF:big.bin"});
    std::vector<std::pair<uint32_t, std::string>> walk;
    for (RegionNode *n = appParams.regions.next; n != &appParams.regions; n = n->next) {
        walk.emplace_back(n->block.start, n->file);
        EXPECT_EQ(n->block.size, 0u);
        EXPECT_STREQ(n->block.name, "User Block");
        EXPECT_STREQ(n->block.shortName, "usr");
        EXPECT_EQ(n->next->prev, n);
    }
    // Stops the test here on a wrong count, since the lines below index the vector.
    ASSERT_EQ(walk.size(), 3u);
    // An address past the signed 32-bit range is held at its top.
    EXPECT_EQ(walk[0], std::make_pair(0x7FFFFFFFu, std::string("big.bin")));
    EXPECT_EQ(walk[1], std::make_pair(0x0801F800u, std::string("facDefs.bin")));
    EXPECT_EQ(walk[2], std::make_pair(0x1000u, std::string("a.bin")));
}

// The order matters: the AF1 mask is looked at after the refused hex and before the accepted "1",
// which shows that a refused option leaves the mask untouched. Success is 1 and refusal is -1.
TEST(AppArgs, EraseOptionResults)
{
    appDefaults(&appParams);
    EXPECT_EQ(parseEraseOption(&appParams, "x"), -1);
    EXPECT_EQ(parseEraseOption(&appParams, "1:GG00000000000000"), -1);
    EXPECT_EQ(mask(appParams.af1EraseMask), Z);
    EXPECT_EQ(parseEraseOption(&appParams, "1"), 1);
    EXPECT_EQ(mask(appParams.af1EraseMask), F);
    RegionNode sentinel;
    // A list head of the test's own, linked to itself as an empty list; a refused address must
    // leave it that way.
    sentinel.next = sentinel.prev = &sentinel;
    EXPECT_EQ(parseAddressOption(&sentinel, "facDefs.bin"), -1);
    EXPECT_EQ(sentinel.next, &sentinel);
}

// A message passes when its level is not above the verbosity: at 1, levels 0 and 1 are printed and
// 2 is dropped.
TEST(AppLog, VerbosityFilter)
{
    appDefaults(&appParams);
    appParams.verbosity = 1;
    testing::internal::CaptureStderr();
    v_printf(0, "zero %d\n", 0);
    v_printf(1, "one\n");
    v_printf(2, "two\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zero 0\none\n");
    appParams.verbosity = 0;
}

TEST(AppArgs, LongestSerialNameAndLargestChunkAccepted)
{
    // The device prefix takes 7 characters, so 248 more make 255; one more character is refused.
    std::string name(248, 'y');
    Parsed p({"-S", name, "-z", "1504"});
    EXPECT_EQ(std::strlen(appParams.serialDevice), 255u);
    EXPECT_EQ(std::string(appParams.serialDevice).substr(7), name);
    EXPECT_EQ(appParams.chunkSize, 1504u);
}

// The well-formed neighbours of the refused words: option arguments that
// look like words, options in any order, a region file whose name starts
// with a digit, a "--" with nothing after it, a mask of exactly 16 digits
// followed by a list after a comma.
TEST(AppArgs, OptionArgumentsThatLookLikeWordsAreAccepted)
{
    // The word "-1" is an option here although it looks like a number, and "app.bin" is its
    // argument. The mask ",8" adds page 8, the top bit of byte 1, to pages 0-7 from the hex
    // digits.
    Parsed p({"-v", "-1", "app.bin", "-s", "host", "-e", "1", "-a", "0x0801F800:9lives.bin", "-z",
              "0x10", "-e0:FF00000000000000,8", "-d2", "--"});
    EXPECT_STREQ(appParams.af1File, "app.bin");
    EXPECT_STREQ(appParams.serverHost, "host");
    EXPECT_EQ(mask(appParams.af1EraseMask), F);
    EXPECT_EQ(mask(appParams.af0EraseMask), (Mask{0xFF, 0x80, 0, 0, 0, 0, 0, 0}));
    EXPECT_STREQ(appParams.regions.next->file, "9lives.bin");
    EXPECT_EQ(appParams.chunkSize, 16u);
    EXPECT_EQ(appParams.deepSleep, 0) << "-d2 turns the preamble off, as -d always did";
}

} // namespace
