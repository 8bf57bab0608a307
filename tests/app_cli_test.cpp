// The conventions of the ecosystem around the fixed command line:
// --help and --version on standard output with status 0, while -h keeps
// its text on standard error with status 1.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

TEST(AppCli, HelpIsTheUsageTextAndTheLongOptionsOnStandardOutput)
{
    auto h = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-h"});
    auto help = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "--help"});
    ASSERT_EQ(h.status, 1);
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The usage text, byte for byte as -h prints it, then the long options.
    ASSERT_EQ(help.out.substr(0, h.err.size()), h.err);
    std::string tail = help.out.substr(h.err.size());
    EXPECT_EQ(tail.rfind("Long options:\n", 0), 0u) << tail;
    for (const char *opt : {"--verify", "--timeout SECONDS", "--no-progress", "--help", "--version",
                            "--image FILE", "--erase-touched", "-z bytes", "-vv", "-S device"})
        EXPECT_NE(tail.find(std::string("  ") + opt), std::string::npos) << opt;
}

TEST(AppCli, VersionOnStandardOutput)
{
    auto r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kv_flashprogram 0.5\n");
    EXPECT_EQ(r.err, "");
}

TEST(AppCli, UnknownLongOptionGivesTheUsageText)
{
    auto r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "--frobnicate"});
    EXPECT_EQ(r.status, 1);
    auto h = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-h"});
    ASSERT_GT(r.err.size(), h.err.size());
    EXPECT_EQ(r.err.substr(r.err.size() - h.err.size()), h.err);
}

} // namespace
