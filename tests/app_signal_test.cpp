// A run that is signalled ends through the ordinary failure path: the
// failure line names the step under way with EINTR, the registration at
// the debug server is ended, and the exit status is 128 plus the signal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

using kvtest::Emulator;
using kvtest::TempDir;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits (bounded, only to stop a hang) until the file holds the text.
bool waitForText(const std::string &path, const std::string &text)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (slurp(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// kv_flashprogram in the background, its standard error in a file.
struct BackgroundRun {
    pid_t pid = -1;
    std::string errPath;
    bool start(std::vector<std::string> args, const std::string &errFile)
    {
        errPath = errFile;
        args.insert(args.begin(), KV_FLASHPROGRAM_BIN);
        pid = kvtest::spawnWithStderr(args, errPath);
        return pid > 0;
    }
    // The exit status, or -1 when it did not exit normally.
    int wait()
    {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~BackgroundRun()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(AppSignal, InterruptDuringADownloadOverASlowLine)
{
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--uart", "--link", dir.file("tty"), "--baud", "9600", "--trace",
                           dir.file("trace")}));
    auto img = dir.write("img.bin", kvtest::patternBytes(30000, 2));
    BackgroundRun run;
    ASSERT_TRUE(run.start({"-S", dir.file("tty"), "-d0", "-1", img}, dir.file("err")));
    // Signalled once the download is under way (the module saw a chunk).
    ASSERT_TRUE(waitForText(dir.file("trace"), "RX svc=2 sub=0x01"));
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(), 128 + SIGINT);
    std::string err = slurp(dir.file("err"));
    const std::string last = "Program AF1: Interrupted system call\n";
    ASSERT_GE(err.size(), last.size()) << err;
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
    // The port was released: another run can open it at once.
    auto again = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-S", dir.file("tty"), "-d0"}, 30000);
    EXPECT_EQ(again.status, 0) << again.err;
}

// SIGTERM and SIGHUP (the terminal closed) stop a run as SIGINT does: the
// step's line, the registration ended, 128 plus the signal.
class AppStopSignal : public testing::TestWithParam<int> {};

TEST_P(AppStopSignal, WhileTheServerIsSilentEndsTheRegistration)
{
    const int signo = GetParam();
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--trace", dir.file("trace"), "--fault", "silence-after=2"}));
    BackgroundRun run;
    ASSERT_TRUE(run.start({"-s", "127.0.0.1", "-p", emu.port, "-e1"}, dir.file("err")));
    // The second register write goes unanswered: the tool waits for ever.
    ASSERT_TRUE(waitForText(dir.file("trace"), "value=0x80000000"));
    kill(run.pid, signo);
    EXPECT_EQ(run.wait(), 128 + signo);
    EXPECT_EQ(slurp(dir.file("err")), "Erase AF1: Interrupted system call\n");
    EXPECT_TRUE(waitForText(dir.file("trace"), "LINK unregister client="));
}

INSTANTIATE_TEST_SUITE_P(AppSignal, AppStopSignal, testing::Values(SIGTERM, SIGHUP),
                         [](const auto &info) { return std::string(info.param == SIGTERM ? "Terminate" : "HangUp"); });

// A run started with SIGHUP ignored (nohup) keeps it ignored: the hang-up
// of the terminal does not stop it.
TEST(AppSignal, IgnoredHangUpStaysIgnored)
{
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--uart", "--link", dir.file("tty"), "--baud", "38400", "--trace",
                           dir.file("trace")}));
    auto img = dir.write("img.bin", kvtest::patternBytes(6000, 3));
    // The test process has a process of its own: ignoring SIGHUP here is
    // what nohup does before it starts a program.
    signal(SIGHUP, SIG_IGN);
    BackgroundRun run;
    bool started = run.start({"-S", dir.file("tty"), "-d0", "-1", img}, dir.file("err"));
    signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitForText(dir.file("trace"), "RX svc=2 sub=0x01"));
    kill(run.pid, SIGHUP);
    EXPECT_EQ(run.wait(), 0) << slurp(dir.file("err"));
}

} // namespace
