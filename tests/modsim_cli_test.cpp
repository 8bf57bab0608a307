// kv_modsim's own command line: --help and --version answer on standard
// output with status 0 (and 1 when that output cannot be written), a usage
// error is status 2 with a hint on standard error. Each case runs the built
// emulator; one that did not end at the option would start serving and be
// stopped by the run's bound instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runParams.h"
#include "testutil.h"

namespace {

// The version the package carries; kv_flashprogram and kv_flashread print
// the same number.
std::string packageVersion()
{
    return std::to_string(APP_VERSION_MAJOR) + "." + std::to_string(APP_VERSION_MINOR);
}

struct ModsimCliCase {
    std::string name;
    std::vector<std::string> args; // after the program
    int status;
    std::string outStart; // standard output must start with this ("" : be empty)
    std::string errPart;  // standard error must contain this ("" : be empty)
};
void PrintTo(const ModsimCliCase &c, std::ostream *os) { *os << c.name; }

class ModsimCli : public testing::TestWithParam<ModsimCliCase> {};

TEST_P(ModsimCli, AnswersAndEnds)
{
    const ModsimCliCase &c = GetParam();
    std::vector<std::string> argv = {KV_MODSIM_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kvtest::RunResult r = kvtest::runProgram(argv, 20000);
    ASSERT_FALSE(r.timedOut) << "kv_modsim did not end at the option: it went on serving";
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.outStart.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart) << r.out;
    if (c.errPart.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, ModsimCli,
    testing::Values(
        ModsimCliCase{"help", {"--help"}, 0, "Usage: kv_modsim [OPTION]...\n", ""},
        ModsimCliCase{"shortHelp", {"-h"}, 0, "Usage: kv_modsim [OPTION]...\n", ""},
        ModsimCliCase{"version", {"--version"}, 0, "kv_modsim " + packageVersion() + "\n", ""},
        // The option ends the program where it stands: no listener is opened
        // on the port that follows it.
        ModsimCliCase{"versionBeforeOtherOptions",
                      {"--version", "--port", "0"},
                      0,
                      "kv_modsim " + packageVersion() + "\n",
                      ""},
        ModsimCliCase{"helpAfterOtherOptions",
                      {"--port", "0", "--help"},
                      0,
                      "Usage: kv_modsim [OPTION]...\n",
                      ""},
        ModsimCliCase{"versionTakesNoValue", {"--version=1"}, 2, "", "Try 'kv_modsim --help'"},
        ModsimCliCase{"unknownOption", {"--frobnicate"}, 2, "", "unknown option '--frobnicate'"},
        ModsimCliCase{"unexpectedWord", {"extra"}, 2, "", "unexpected argument 'extra'"},
        ModsimCliCase{"flashTimingWithHelp", {"--flash-timing", "erase-ms=20,copy-ns=50", "--help"}, 0,
                      "Usage: kv_modsim [OPTION]...\n", ""},
        ModsimCliCase{"flashTimingUnknownPart", {"--flash-timing", "erase=20"}, 2, "",
                      "--flash-timing: unknown part 'erase=20'"}),
    [](const testing::TestParamInfo<ModsimCliCase> &info) { return info.param.name; });

TEST(ModsimCliVersion, IsThePackageVersionThatTheToolPrints)
{
    kvtest::RunResult sim = kvtest::runProgram({KV_MODSIM_BIN, "--version"});
    kvtest::RunResult tool = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "--version"});
    ASSERT_EQ(tool.status, 0);
    ASSERT_EQ(tool.out.rfind("kv_flashprogram ", 0), 0u) << tool.out;
    EXPECT_EQ(sim.out, "kv_modsim " + tool.out.substr(std::string("kv_flashprogram ").size()));
}

TEST(ModsimCliVersion, HelpListsVersion)
{
    kvtest::RunResult r = kvtest::runProgram({KV_MODSIM_BIN, "--help"});
    EXPECT_NE(r.out.find("\n  --version "), std::string::npos) << r.out;
}

// Output that cannot be written is a failure: a script that asks for the
// version into a full disk must not read status 0.
class ModsimCliFullOutput : public testing::TestWithParam<std::string> {};

TEST_P(ModsimCliFullOutput, IsStatusOne)
{
    kvtest::RunResult r = kvtest::runProgram(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", KV_MODSIM_BIN, GetParam()}, 20000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kv_modsim: cannot write standard output: No space left on device"),
              std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Options, ModsimCliFullOutput, testing::Values("--help", "--version"),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param.substr(2);
                         });

} // namespace
