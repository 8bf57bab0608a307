// Whole runs: the built kv_flashprogram against the built kv_modsim, over the
// debug-server transport and over a pseudo-terminal, with the emulator's
// flash files and trace as the evidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "inprocess.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::RunResult;
using kvtest::TempDir;

// 133120 bytes, which is 65 pages of the 2048 bytes that the page erase test counts in. A flash
// file of a whole block has exactly this size.
constexpr size_t BLOCK = 0x20800;

using kvtest::Emulator;

using kvtest::readTrace;
using kvtest::TraceLine;

// The requests of service 2, in arrival order.
std::vector<TraceLine> downloadRequests(const std::vector<TraceLine> &trace)
{
    std::vector<TraceLine> out;
    // Service 2 carries both the chunks of an image and the copies to flash. The sub field tells
    // them apart: 0x01 is a chunk, other values are copies.
    for (const auto &t : trace)
        if (t.tag == "RX" && t["svc"] == "2")
            out.push_back(t);
    return out;
}

Bytes slice(const Bytes &b, size_t off, size_t n)
{
    // A range past the end gives an empty result instead of iterators beyond the buffer. A flash
    // file that is missing or too short therefore fails the comparison with the expected bytes and
    // does not crash the test.
    if (off + n > b.size())
        return {};
    return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

bool allErased(const Bytes &b, size_t off, size_t n)
{
    Bytes s = slice(b, off, n);
    // The size check has to come first: all_of is true for an empty range, so a slice that fell
    // outside the file would otherwise count as erased.
    return s.size() == n && std::all_of(s.begin(), s.end(), [](uint8_t x) { return x == 0xFF; });
}

// Runs the built program as a separate process, with 60000 as the bound that ends a hanging run.
// Limits inside the program cannot be changed this way; the test of the stuck erase status runs in
// process for that reason.
RunResult tool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KV_FLASHPROGRAM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::runProgram(argv, 60000);
}

std::string describe(const RunResult &r)
{
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Four images as bytes and as files in the test's folder, so that flash can be compared with what
// was written. The sizes differ on purpose for the checks: a and b leave room behind them in their
// blocks, c fills one completely, and d is small enough for the end of AF1. The seeds differ too,
// so an image in the wrong block shows up.
struct Images {
    explicit Images(const TempDir &d)
        : a(kvtest::patternBytes(40000, 1)), b(kvtest::patternBytes(70000, 2)), c(kvtest::patternBytes(BLOCK, 3)),
          d(kvtest::patternBytes(1000, 4)), aPath(d.write("a.bin", a)), bPath(d.write("b.bin", b)),
          cPath(d.write("c.bin", c)), dPath(d.write("d.bin", this->d))
    {
    }
    // The bytes must stay declared before the paths: members are initialized in declaration order,
    // and each path comes from writing bytes that have to exist by then. In the constructor d is
    // the folder, hence this->d for the fourth image.
    Bytes a, b, c, d;
    std::string aPath, bPath, cPath, dPath;
};

// ---------------------------------------------------------------------------

TEST(E2EModsimTcp, FullRunErasesProgramsInOrderWithRunningSequence)
{
    TempDir dir;
    Images img(dir);
    Emulator emu;
    // With port 0 the number is not known beforehand, so the tool's arguments take it from
    // emu.port, and only after the start has succeeded.
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")}))
        << emu.ready;
    // The user image goes to 0x0801F800, offset 0x1F800 (129024) of AF1, which starts at
    // 0x08000000. It lies in the block that -e1 erases and ends at 130024, inside the 133120
    // bytes. In decimal the address is the 134346752 that the progress line must show.
    RunResult r = tool({"-s", "127.0.0.1", "-p", emu.port, "-e1", "-e0", "-ew", "-1", img.aPath, "-0", img.bPath,
                        "-w", img.cPath, "-a", "0x0801F800:" + img.dPath, "-v"});
    // Stopped before the tool's status is asserted and before flash and trace are read: a failed
    // run does not leave early with the emulator running, and the files no longer change under the
    // checks.
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("Programming " + img.dPath + " to address 134346752\n"), std::string::npos) << r.err;

    Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    Bytes af0 = kvtest::readFile(dir.file("flash/af0.bin"));
    Bytes wf = kvtest::readFile(dir.file("flash/wf.bin"));
    ASSERT_EQ(af1.size(), BLOCK);
    EXPECT_EQ(slice(af1, 0, img.a.size()), img.a);
    // Between the end of a at 40000 and the user image at 129024, 89024 bytes must still read
    // 0xFF, so neither image spilled into the gap.
    EXPECT_TRUE(allErased(af1, img.a.size(), 0x1F800 - img.a.size()));
    EXPECT_EQ(slice(af1, 0x1F800, img.d.size()), img.d);
    EXPECT_EQ(slice(af0, 0, img.b.size()), img.b);
    EXPECT_TRUE(allErased(af0, img.b.size(), BLOCK - img.b.size()));
    EXPECT_EQ(wf, img.c);

    auto trace = readTrace(dir.file("trace"));
    // All three mass erases, AF1 first, before the first download.
    std::vector<std::string> erased;
    // Turns true at the first service 2 request. A mass erase later in the trace then fails, which
    // proves that the erases come before all downloads and not just before their own image.
    bool downloadSeen = false;
    for (const auto &t : trace) {
        if (t.tag == "FLASH" && t.event == "erase-mass") {
            EXPECT_FALSE(downloadSeen);
            erased.push_back(t["block"]);
        }
        if (t.tag == "RX" && t["svc"] == "2")
            downloadSeen = true;
    }
    EXPECT_EQ(erased, (std::vector<std::string>{"AF1", "AF0", "WF"}));

    // Sequence numbers run on across images; copies say which images follow.
    auto dl = downloadRequests(trace);
    std::vector<std::string> copySubs, copyDests;
    for (size_t i = 0; i < dl.size(); i++) {
        // The index runs over chunks and copies together, so a copy uses up a number as well and
        // the next image goes on from there. The 168 requests of this run use 0 to 167.
        EXPECT_EQ(dl[i]["seq"], std::to_string(i % 256)) << "request " << i;
        if (dl[i]["sub"] != "0x01") {
            copySubs.push_back(dl[i]["sub"]);
            copyDests.push_back(dl[i]["dest"]);
        }
    }
    // Bit 0x80 is set in the first three copies, which have another image after them, and clear in
    // the last one.
    EXPECT_EQ(copySubs, (std::vector<std::string>{"0x82", "0x82", "0x82", "0x02"}));
    EXPECT_EQ(copyDests, (std::vector<std::string>{"0x08000000", "0x06000000", "0x03000000", "0x0801f800"}));
    // 27 + 47 + 89 + 1 chunks and 4 copies.
    EXPECT_EQ(dl.size(), 27u + 47u + 89u + 1u + 4u);
}

TEST(E2EModsimUart, PageEraseAndUserRegionOverThePseudoTerminal)
{
    TempDir dir;
    // AF0 starts fully programmed (all zero): only the erased pages can take an image.
    dir.subdir("flash");
    // Must be in place before the emulator starts, since it is the flash content that the run
    // begins with.
    dir.write("flash/af0.bin", Bytes(BLOCK, 0x00));
    Bytes small = kvtest::patternBytes(2000, 7);
    std::string smallPath = dir.write("small.bin", small);
    Emulator emu;
    ASSERT_TRUE(emu.start({"--uart", "--link", dir.file("ttyKV"), "--flash-dir", dir.file("flash"), "--trace",
                           dir.file("trace"), "--erase-page-ms", "3"}))
        << emu.ready;
    // Address 0x06002000 is offset 8192 of AF0, the start of page 4 (4 * 2048). The 2000 bytes
    // stay within that page and leave 48 erased bytes behind them.
    RunResult r = tool({"-S", dir.file("ttyKV"), "-e0,4,56-59,63", "-a", "0x06002000:" + smallPath, "-vv"});
    EXPECT_EQ(emu.stop(), 0);
    EXPECT_NE(access(dir.file("ttyKV").c_str(), F_OK), 0) << "link removed on exit";
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("Erased AF0!"), std::string::npos) << r.err;

    Bytes af0 = kvtest::readFile(dir.file("flash/af0.bin"));
    ASSERT_EQ(af0.size(), BLOCK);
    for (uint32_t page = 0; page < 64; page++) {
        // The same pages as in the -e0 option, with the range 56-59 spelled out. A page outside
        // this list must keep its zeros, which shows that the erase touched no neighbour.
        bool erased = page == 4 || (page >= 56 && page <= 59) || page == 63;
        Bytes p = slice(af0, page * 2048, 2048);
        if (page == 4) {
            EXPECT_EQ(slice(p, 0, small.size()), small);
            EXPECT_TRUE(allErased(p, small.size(), 2048 - small.size()));
        } else if (erased) {
            EXPECT_TRUE(allErased(p, 0, 2048)) << "page " << page;
        } else {
            EXPECT_EQ(p, Bytes(2048, 0x00)) << "page " << page;
        }
    }
    std::vector<std::string> pages;
    for (const auto &t : readTrace(dir.file("trace")))
        if (t.tag == "FLASH" && t.event == "erase-page")
            pages.push_back(t["page"]);
    // The range arrives as one erase per page, in the order of the option.
    EXPECT_EQ(pages, (std::vector<std::string>{"4", "56", "57", "58", "59", "63"}));
}

// Runs that succeed although the emulator misbehaves: the image lands in
// flash, standard output holds exactly the resend notices, standard error
// what the case names.
struct FaultedRunCase {
    const char *name;
    bool uart;                      // a pseudo-terminal, else TCP
    std::vector<std::string> emu;   // the emulator's options besides transport and flash
    std::vector<std::string> tool;  // the tool's options before the image's (-d0 ...)
    const char *imageOption;        // -1 or -0
    const char *block;              // the flash file the image goes to
    size_t imageSize;
    uint32_t seed;
    std::string out;                // all of standard output
    std::string errHas;             // in standard error ("": not looked at)
};

// GoogleTest finds this overload by the type of its argument and prints the case's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const FaultedRunCase &c, std::ostream *os)
{
    *os << c.name;
}

// The resend case asks for the second download twice; numbering starts at 0, so both notices name
// seqNbr 1. Two cases pass no erase option and rely on the new, empty flash folder that each run
// gets.
const FaultedRunCase faultedRuns[] = {
    {"RepliesBehindGarbageAndBadHeadersStillArrive", true, {"--fault", "garbage", "--fault", "bad-header"},
     {"-d0", "-e1"}, "-1", "af1.bin", 5000, 9, "", ""},
    {"ResendRequestsRepeatTheChunk", false, {"--fault", "resend-dl=2x2"}, {}, "-1", "af1.bin", 5000, 5,
     "resending seqNbr: 1\nresending seqNbr: 1\n", ""},
    {"RefusedRegistrationStillRuns", false, {"--refuse-register", "--server-version", "2.5.1"}, {"-vv"}, "-0",
     "af0.bin", 3000, 6, "", "Identified ZuvoServer Version: 2.5.1\n"},
};

class E2EModsimFaultedRun : public ::testing::TestWithParam<FaultedRunCase> {};

TEST_P(E2EModsimFaultedRun, SucceedsWithTheImageInFlash)
{
    const FaultedRunCase &c = GetParam();
    TempDir dir;
    Bytes img = kvtest::patternBytes(c.imageSize, c.seed);
    std::string path = dir.write("img.bin", img);
    std::vector<std::string> emuArgs = {"--flash-dir", dir.file("flash")};
    if (c.uart)
        emuArgs.insert(emuArgs.end(), {"--uart", "--link", dir.file("tty")});
    else
        emuArgs.insert(emuArgs.end(), {"--port", "0"});
    emuArgs.insert(emuArgs.end(), c.emu.begin(), c.emu.end());
    Emulator emu;
    ASSERT_TRUE(emu.start(emuArgs)) << emu.ready;
    // Built only after the start, because emu.port has no usable value before it.
    std::vector<std::string> args = c.uart ? std::vector<std::string>{"-S", dir.file("tty")}
                                           : std::vector<std::string>{"-s", "127.0.0.1", "-p", emu.port};
    args.insert(args.end(), c.tool.begin(), c.tool.end());
    args.insert(args.end(), {c.imageOption, path});
    RunResult r = tool(args);
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    // Compared as a whole, so an empty expectation means that the run must print nothing on
    // standard output.
    EXPECT_EQ(r.out, c.out);
    if (!c.errHas.empty()) {
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
    EXPECT_EQ(slice(kvtest::readFile(dir.file(std::string("flash/") + c.block)), 0, img.size()), img);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, E2EModsimFaultedRun, ::testing::ValuesIn(faultedRuns),
                         [](const auto &info) { return std::string(info.param.name); });

// Failures end the run with status 1 and the context of the failing step;
// what was done before stays done.
struct FailureCase {
    const char *name;
    std::vector<std::string> faults;
    bool missingAf1;        // -1 names a file that does not exist
    std::string expected;   // in standard error; %A stands for the AF1 path
    bool af1Programmed;     // AF1 holds its image afterwards
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

// Cases that fail on AF1 leave it unprogrammed. In the second copy's case AF1 is complete before
// AF0 is refused, so its image must survive. The disconnect case checks only the context, not the
// error text after it.
const FailureCase failures[] = {
    {"RefusedCopy", {"--fault", "refuse-copy=1"}, false,
     "\nError Programming Flash (error: -1)\nProgram AF1: ", false},
    {"RefusedSecondCopyKeepsTheFirst", {"--fault", "refuse-copy=2"}, false,
     "\nError Programming Flash (error: -1)\nProgram AF0: ", true},
    {"RefusedDownload", {"--fault", "refuse-dl=2"}, false, "\nError Uploading Image (error: -1)\nProgram AF1: ",
     false},
    {"WrongSequenceInAcknowledgement", {"--fault", "bad-seq=3"}, false,
     "\nError Uploading Image (error: -1)\nProgram AF1: ", false},
    {"MissingFile", {}, true, "ERROR reading %A: Program AF1: No such file or directory\n", false},
    {"DisconnectMidRun", {"--fault", "disconnect-after=5"}, false, "Program AF1: ", false},
};

class E2EModsimFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(E2EModsimFailure, ExitsOneWithContext)
{
    const FailureCase &c = GetParam();
    TempDir dir;
    Bytes a = kvtest::patternBytes(5000, 1), b = kvtest::patternBytes(3000, 2);
    // The missing path lies in the test's own folder but is never written, so opening it fails
    // with the expected error.
    std::string aPath = c.missingAf1 ? dir.file("missing.bin") : dir.write("a.bin", a);
    std::string bPath = dir.write("b.bin", b);
    std::vector<std::string> args = {"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    Emulator emu;
    ASSERT_TRUE(emu.start(args));
    RunResult r = tool({"-s", "127.0.0.1", "-p", emu.port, "-1", aPath, "-0", bPath});
    EXPECT_EQ(emu.stop(), 0);
    EXPECT_EQ(r.status, 1) << describe(r);
    std::string expected = c.expected;
    if (auto at = expected.find("%A"); at != std::string::npos)
        expected.replace(at, 2, aPath);
    EXPECT_NE(r.err.find(expected), std::string::npos) << "wanted: " << expected << "\n" << describe(r);
    Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    // Without an expected image, AF1 may have no file at all or a fully erased one; both mean that
    // nothing was programmed.
    if (c.af1Programmed)
        EXPECT_EQ(slice(af1, 0, a.size()), a);
    else
        EXPECT_TRUE(af1.empty() || allErased(af1, 0, BLOCK)) << "AF1 was not to be programmed";
    // Holds in each case, also when the chunks for AF0 went through and only its copy was refused.
    EXPECT_TRUE(kvtest::readFile(dir.file("flash/af0.bin")).empty()) << "AF0 was never programmed";
}

INSTANTIATE_TEST_SUITE_P(Cases, E2EModsimFailure, ::testing::ValuesIn(failures),
                         [](const auto &info) { return std::string(info.param.name); });

// A status bit that never comes: the erase gives up (after the tool's poll
// bound of about 10 s) and the run ends with the erase context.
TEST(E2EModsimTcp, StuckEraseStatusEndsWithEraseContext)
{
    TempDir dir;
    Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--fault", "stuck-status=af0", "--trace", dir.file("trace")}));
    // In the test's process, with a short bound on the status poll.
    RunTimeouts timeouts;
    // Cuts the wait to 200 ms, so the test need not sit through the tool's own bound.
    timeouts.erasePollMs = 200;
    RunResult r = kvtest::runInProcess({"-s", "127.0.0.1", "-p", emu.port, "-e1", "-e0,3", "-ew"}, timeouts);
    EXPECT_EQ(emu.stop(), 0);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "Erase AF0: Connection timed out\n");
    std::vector<std::string> erased;
    // The prefix matches mass and page erases alike. The erase of AF0 is in the trace although its
    // status never comes: the request went out, and only the wait for its end failed.
    for (const auto &t : readTrace(dir.file("trace"), "FLASH"))
        if (t.event.rfind("erase-", 0) == 0)
            erased.push_back(t.event + ":" + t["block"]);
    EXPECT_EQ(erased, (std::vector<std::string>{"erase-mass:AF1", "erase-page:AF0"})) << "WF is never reached";
}

TEST(E2EModsimTcp, FlashSurvivesAnEmulatorRestart)
{
    TempDir dir;
    Bytes a = kvtest::patternBytes(8000, 11), d = kvtest::patternBytes(700, 12);
    std::string aPath = dir.write("a.bin", a), dPath = dir.write("d.bin", d);
    {
        Emulator emu;
        ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash")}));
        RunResult r = tool({"-s", "127.0.0.1", "-p", emu.port, "-1", aPath});
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(emu.stop(), 0);
    }
    Emulator emu;
    // The same flash folder carries the content over. Only this second emulator writes a trace, so
    // the check for conflicts below looks at the second run alone.
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")}));
    // No erase option: the image needs the 0xFF bytes that the first run left at offset 0x1F800,
    // far behind its own 8000 bytes.
    RunResult r = tool({"-s", "127.0.0.1", "-p", emu.port, "-a", "0x0801F800:" + dPath});
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    EXPECT_EQ(slice(af1, 0, a.size()), a) << "the first run's image was kept";
    EXPECT_EQ(slice(af1, 0x1F800, d.size()), d);
    for (const auto &t : readTrace(dir.file("trace")))
        EXPECT_NE(t.event, "nor-conflict") << "the user region was still erased after the restart";
}

} // namespace
