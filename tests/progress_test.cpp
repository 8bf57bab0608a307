// The progress line: its text, and that it shows only on a terminal. A run
// whose standard error is a pseudo-terminal gets the line, rewritten in
// place and cleared before the failure line or the summary; the same run
// into a pipe prints exactly the fixed output (the other end-to-end
// tests hold that output byte for byte).
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "progress.h"
#include "testutil.h"

namespace {

using kvtest::Emulator;
using kvtest::TempDir;

TEST(ProgressText, DownloadLine)
{
    struct Case {
        uint64_t done, total;
        double seconds;
        const char *text;
    };
    const Case cases[] = {
        {61440, 136294, 5.36, "Programming AF1 45 % 60.0/133.1 KiB 11.2 KiB/s 7 s left"},
        // Nothing to measure a rate by yet.
        {0, 136294, 0.0, "Programming AF1 0 % 0.0/133.1 KiB"},
        {136294, 136294, 12.0, "Programming AF1 100 % 133.1/133.1 KiB 11.1 KiB/s 0 s left"},
    };
    for (const auto &c : cases) {
        char out[160];
        appProgress_formatDownload(out, sizeof out, "AF1", c.done, c.total, c.seconds);
        EXPECT_STREQ(out, c.text);
    }
}

// kv_flashprogram with its standard error on a new pseudo-terminal; what
// the terminal showed, once the program has ended.
struct TerminalRun {
    std::string screen;
    int status = -1;
};

TerminalRun runOnTerminal(std::vector<std::string> args)
{
    TerminalRun t;
    kvtest::Pty pty;
    if (pty.master < 0 || pty.slave.empty())
        return t;
    args.insert(args.begin(), KV_FLASHPROGRAM_BIN);
    // O_TRUNC does nothing to a terminal: the slave is opened as it is.
    pid_t pid = kvtest::spawnWithStderr(args, pty.slave);
    if (pid < 0)
        return t;
    // Read until the program has ended and the terminal is drained; the
    // bound only stops a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{pty.master, POLLIN, 0};
        int n = poll(&p, 1, 50);
        if (n > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t got = read(pty.master, buf, sizeof buf);
            if (got > 0) {
                t.screen.append(buf, static_cast<size_t>(got));
                continue;
            }
        }
        if (ended)
            break;
        if (waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return t;
}

TEST(ProgressTerminal, LineIsRewrittenAndEndsWithASummary)
{
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0"}));
    auto img = dir.write("a.bin", kvtest::patternBytes(20000, 1));
    auto t = runOnTerminal({"-s", "127.0.0.1", "-p", emu.port, "-e1", "-1", img});
    ASSERT_EQ(t.status, 0) << t.screen;
    EXPECT_NE(t.screen.find("\rErasing AF1 (mass erase)\033[K"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("\rProgramming AF1 100 % 19.5/19.5 KiB"), std::string::npos) << t.screen;
    // The headline stands on its own line, and the run ends with one
    // summary line after the status line was cleared.
    EXPECT_NE(t.screen.find("Programming APP Flash 1 (AF1) with file " + img), std::string::npos);
    const std::string summary = "\r\033[KProgrammed 1 image, 19.5 KiB in ";
    EXPECT_NE(t.screen.find(summary), std::string::npos) << t.screen;
}

TEST(ProgressTerminal, FailureLineStandsAlone)
{
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--fault", "refuse-copy=1"}));
    auto img = dir.write("a.bin", kvtest::patternBytes(5000, 1));
    auto t = runOnTerminal({"-s", "127.0.0.1", "-p", emu.port, "-1", img});
    EXPECT_EQ(t.status, 1);
    // The status line is cleared before the error lines.
    EXPECT_NE(t.screen.find("\r\033[K\r\nError Programming Flash (error: -1)\r\n"),
              std::string::npos)
        << t.screen;
    EXPECT_EQ(t.screen.find("Programmed 1 image"), std::string::npos);
}

TEST(ProgressTerminal, NoProgressAndVerboseKeepThePlainOutput)
{
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0"}));
    auto img = dir.write("a.bin", kvtest::patternBytes(3000, 1));
    for (const char *opt : {"--no-progress", "-v"}) {
        auto t = runOnTerminal({"-s", "127.0.0.1", "-p", emu.port, "-1", img, opt});
        ASSERT_EQ(t.status, 0) << t.screen;
        EXPECT_EQ(t.screen.find('\033'), std::string::npos) << opt << ": " << t.screen;
    }
}

// At -vv on a terminal, the serial path says when the driver did not take
// the request for short reply latency (a pseudo-terminal has no such
// setting), and names the device that is actually opened.
TEST(ProgressTerminal, SerialLinesNameTheDeviceAndLowLatency)
{
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--uart", "--link", dir.file("tty")}));
    auto t = runOnTerminal({"-S", dir.file("tty"), "-d0", "-vv"});
    ASSERT_EQ(t.status, 0) << t.screen;
    EXPECT_NE(t.screen.find("Serial Port: " + dir.file("tty") + "\r\n"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("Low latency: not available (Inappropriate ioctl for device)\r\n"),
              std::string::npos)
        << t.screen;
}

// What a person at a terminal is shown beyond the fixed lines: the pages
// the user named, a user region's address in hexadecimal, a summary that
// says what an erase-only run erased, a run that had nothing to do, and
// one more line after a failure that names what was tried.
TEST(ProgressTerminal, NamesPagesAddressesAndWhatWasDone)
{
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0"}));
    auto user = dir.write("facDefs.bin", kvtest::patternBytes(100, 2));
    const std::vector<std::string> link = {"-s", "127.0.0.1", "-p", emu.port};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), link.begin(), link.end());
        return runOnTerminal(args);
    };

    auto pages = with({"-e0,56-59"});
    ASSERT_EQ(pages.status, 0) << pages.screen;
    EXPECT_NE(pages.screen.find("\rErasing AF0 page 56, 1 of 4\033[K"), std::string::npos) << pages.screen;
    EXPECT_NE(pages.screen.find("\r\033[KErased AF0 (4 pages) in "), std::string::npos) << pages.screen;
    EXPECT_EQ(pages.screen.find("Programmed"), std::string::npos) << pages.screen;

    auto region = with({"-a", "0x0801F800:" + user});
    ASSERT_EQ(region.status, 0) << region.screen;
    EXPECT_NE(region.screen.find("\rProgramming " + user + " at 0x0801F800 "), std::string::npos)
        << region.screen;

    auto nothing = with({});
    ASSERT_EQ(nothing.status, 0) << nothing.screen;
    EXPECT_NE(nothing.screen.find("Nothing to erase or program"), std::string::npos) << nothing.screen;
    EXPECT_EQ(emu.stop(), 0);

    // Nothing listens on port 1: the fixed line, then what was tried.
    auto refused = runOnTerminal({"-s", "127.0.0.1", "-p", "1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.screen.find("ZSIF_Identify: Connection refused\r\n"
                                  "Nothing listens at 127.0.0.1 port 1: is the debug server running "
                                  "there? (-s HOST, -p PORT)\r\n"),
              std::string::npos)
        << refused.screen;
}

// The hint is for a person at a terminal: a log gets the fixed line alone.
TEST(ProgressTerminal, HintIsNotWrittenToALog)
{
    kvtest::RunResult r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ZSIF_Identify: Connection refused\n");
}

} // namespace
