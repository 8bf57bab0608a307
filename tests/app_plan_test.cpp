// kv_flashprogram -n (--dry-run) and --verify=written: the plan a run
// would follow, checked whole and printed without opening anything, and a
// read-back of only the bytes that were written.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using kvtest::runProgram;

// A listening socket on 127.0.0.1 that nobody should connect to.
struct Listener {
    // Stays -1 until a socket exists; the destructor closes only a descriptor that is not
    // negative.
    int fd = -1;
    std::string port;
    // Binds to port 0, so the kernel picks a free port and getsockname reads it back into a. The
    // steps short-circuit in order, and a failed one marks the test failed without ending it.
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            ADD_FAILURE() << "no listening socket";
        port = std::to_string(ntohs(a.sin_port));
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    // Whether a connection is waiting.
    bool connected() const
    {
        // On a listening socket POLLIN means that a finished connection waits to be accepted. The
        // zero timeout gives the state at this moment, so ask only after the tool has ended.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
};

// One command line and what it must produce. Output lines are searched for one by one, while err
// must match standard error whole.
struct DryRunCase {
    const char *name;
    std::vector<std::string> args; // after -n and the link; FILE and HEX are replaced
    int status;
    std::vector<std::string> outLines; // lines standard output must hold
    std::string err;
};

std::vector<DryRunCase> dryRunCases()
{
    // In the first case each 3000-byte image takes 3 downloads (1496 + 1496 + 8) and the 3 data
    // bytes take one, which gives 7 downloads and 6003 bytes. In ImageTooLarge, AF1 starts at
    // 0x08000000 and is 0x20800 long, so only 2048 bytes remain from 0x08020000.
    return {
        {"EraseAndImages",
         {"-e1", "-e0,0-1,63", "-1", "FILE", "-a", "0x0801F800:FILE", "--data", "0x08020400:001A2B",
          "--verify=written"},
         0,
         {"Dry run: nothing is opened or sent.", "Erase AF1: mass erase",
          "Erase AF0: pages 0-1,63 (3 pages)",
          "Program 1: APP Flash 1 (AF1) with file FILE, 3000 bytes at 0x08000000",
          "Program 2: FILE, 3000 bytes at 0x0801F800", "Program 3: data, 3 bytes at 0x08020400",
          "Read back: the bytes written", "In all: 3 images, 6003 bytes in 7 downloads of up to 1496 bytes",
          "Line time: unknown (TCP), and 2 s of pauses between images"},
         ""},
        {"NothingToDo", {}, 0, {"Erase: nothing", "Program: nothing", "Read back: nothing"}, ""},
        {"VerifyAll", {"-ew", "--verify"}, 0, {"Erase WF: mass erase", "Read back: every erased page and every image"}, ""},
        {"MissingFile", {"-e1", "-1", "NOFILE"}, 1, {}, "ERROR reading NOFILE: Program AF1: No such file or directory\n"},
        {"ImageTooLarge", {"-a", "0x08020000:FILE"}, 1, {}, "Program User Region: File too large\n"},
        {"DataOutsideFlash", {"--data", "0x09000000:00"}, 1, {}, "Program User Region: Bad address\n"},
    };
}

class DryRun : public ::testing::TestWithParam<DryRunCase> {};

// Replaces each occurrence of from, which must not be empty: an empty string is found at every
// position and the loop would not end.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // The search resumes behind the inserted text, so a replacement that itself contains from is
    // not expanded again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_P(DryRun, ChecksAndPrintsThePlanAndSendsNothing)
{
    const DryRunCase &c = GetParam();
    kvtest::TempDir dir;
    const std::string file = dir.write("af1.bin", kvtest::patternBytes(3000, 5));
    const std::string missing = dir.file("missing.bin");
    Listener server;
    std::vector<std::string> args = {KV_FLASHPROGRAM_BIN, "-n", "-s", "127.0.0.1", "-p", server.port};
    // NOFILE goes first because it contains FILE; the other way round it would become "NO"
    // followed by the image's path.
    for (const std::string &a : c.args)
        args.push_back(replaced(replaced(a, "NOFILE", missing), "FILE", file));
    auto r = runProgram(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, replaced(c.err, "NOFILE", missing));
    // The added newline ties the match to the end of a line, so a longer line with the same
    // beginning does not pass.
    for (const std::string &line : c.outLines)
        EXPECT_NE(r.out.find(replaced(line, "FILE", file) + "\n"), std::string::npos)
            << line << "\nin:\n" << r.out;
    // A refused plan prints no part of itself, even when the steps before the bad image were fine.
    if (c.status != 0) {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(server.connected()) << "a dry run connected to the server";
}

// The suite runs as Cases/DryRun, which leaves the name DryRun free for the plain tests below.
INSTANTIATE_TEST_SUITE_P(Cases, DryRun, ::testing::ValuesIn(dryRunCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DryRun, SerialLineTimeAndAMissingDevice)
{
    kvtest::TempDir dir;
    const std::string file = dir.write("af1.bin", kvtest::patternBytes(3000, 5));
    kvtest::Pty pty;
    auto r = runProgram({KV_FLASHPROGRAM_BIN, "--dry-run", "-S", pty.slave, "-d0", "-1", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Link: serial line " + pty.slave + " at 115200 baud, wake-up preamble off\n"),
              std::string::npos)
        << r.out;
    // At ten bits a byte, 3000 bytes take about 0.26 s at 115200 baud. Only the leading "0." is
    // compared, so the estimate may count framing too.
    EXPECT_NE(r.out.find("Line time: about 0."), std::string::npos) << r.out;
    EXPECT_TRUE(pty.received(50).empty()) << "a dry run wrote to the line";

    // Nothing is opened in a dry run, yet a device that does not exist is still refused, with the
    // message a real run gives.
    auto missing = runProgram({KV_FLASHPROGRAM_BIN, "-n", "-S", dir.file("ttyNONE"), "-1", file});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "KHI_Open: No such file or directory\n");
}

TEST(DryRun, HelpNamesItAndTheUsageTextStaysAsItWas)
{
    auto help = runProgram({KV_FLASHPROGRAM_BIN, "--help"});
    EXPECT_NE(help.out.find("  -n, --dry-run\t"), std::string::npos);
    EXPECT_NE(help.out.find("  --verify=written\n"), std::string::npos);
    // The short usage text goes to standard error, the long help to standard output.
    auto h = runProgram({KV_FLASHPROGRAM_BIN, "-h"});
    EXPECT_EQ(h.err.find("-n"), std::string::npos);
    EXPECT_EQ(h.err.find("dry"), std::string::npos);
}

TEST(VerifyOption, AnUnknownLevelIsRefused)
{
    auto r = runProgram({KV_FLASHPROGRAM_BIN, "--verify=some"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Bad --verify Option: Invalid argument\n");
    // The accepted neighbour: with -n it needs neither a server nor a device.
    auto all = runProgram({KV_FLASHPROGRAM_BIN, "-n", "--verify=all"});
    EXPECT_EQ(all.status, 0) << all.err;
}

// --verify reads back the erased pages and the image; --verify=written only
// the image: the emulator sees the dumps of the image's bytes alone.
TEST(VerifyOption, WrittenReadsBackOnlyTheImage)
{
    kvtest::TempDir dir;
    const std::string file = dir.write("af1.bin", kvtest::patternBytes(3000, 5));
    struct Level {
        const char *option;
        bool erasedPagesRead;
    };
    for (Level level : {Level{"--verify", true}, Level{"--verify=written", false}}) {
        kvtest::Emulator emu;
        // The option is part of the name, so each level has its own trace file in the shared
        // folder.
        const std::string trace = dir.file(std::string("trace") + level.option);
        ASSERT_TRUE(emu.start({"--port", "0", "--trace", trace}));
        auto r = runProgram({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emu.port, "-e1,0-9", "-1",
                             file, level.option, "-v"});
        emu.stop();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Verified AF1 (3000 bytes)\n"), std::string::npos) << r.err;
        // One comparison covers both levels: the erase line must appear with --verify and must be
        // absent with --verify=written.
        EXPECT_EQ(r.err.find("Verified erase of AF1") != std::string::npos, level.erasedPagesRead)
            << level.option << "\n" << r.err;
    }
}

} // namespace
