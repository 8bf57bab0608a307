// Reliability of whole runs: kv_flashprogram against kv_modsim with faults
// injected at every point of a run, bad command lines and image paths, and
// many runs at once. The emulator's flash files and trace are the evidence;
// every case has its own emulator (port 0 or its own pseudo-terminal) and
// its own temporary directory, so that ctest can run the cases in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "inprocess.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::RunResult;
using kvtest::TempDir;

constexpr size_t BLOCK = 0x20800;
constexpr size_t USER_OFFSET = 0x1F800; // 0x0801F800 within AF1
// Bounds a run only so that a hang cannot stall the suite.
constexpr int HANG_GUARD_MS = 20000;

using SimProcess = kvtest::Emulator;

struct Timed {
    RunResult r;
    long ms = 0;
};

Timed runTool(const std::vector<std::string> &args, int guardMs = HANG_GUARD_MS)
{
    std::vector<std::string> argv = {KV_FLASHPROGRAM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto t0 = std::chrono::steady_clock::now();
    Timed t;
    t.r = kvtest::runProgram(argv, guardMs);
    t.ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    return t;
}

std::string describe(const RunResult &r)
{
    return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err;
}

std::string lastLine(const std::string &text)
{
    std::string s = text;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

size_t countOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// The trace lines of a tag and, if given, an event (tests/testutil.h).
std::vector<kvtest::TraceLine> traceLines(const std::string &path, const std::string &tag,
                                          const std::string &event = "")
{
    return kvtest::readTrace(path, tag, event);
}

Bytes slice(const Bytes &b, size_t off, size_t n)
{
    if (off + n > b.size())
        return {};
    return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

Bytes erasedWith(std::initializer_list<std::pair<size_t, const Bytes *>> parts)
{
    Bytes b(BLOCK, 0xFF);
    for (const auto &[off, img] : parts)
        std::copy(img->begin(), img->end(), b.begin() + static_cast<long>(off));
    return b;
}

// ---------------------------------------------------------------------------
// Fault matrix over TCP: the connection dropped on each frame in turn.
//
// The run: -e1 -e0 -ew (three mass erases of three writes each), then AF1
// (2 chunks + copy), AF0 (1 + copy), WF (1 + copy) and the user region at
// 0x0801F800 (1 + copy): 18 frames. The emulator drops the connection on the
// K-th frame without acting on it or answering.

struct Frame {
    const char *context; // the step the frame belongs to
    bool examined;       // the tool looks at the reply
    int erases;          // 1..3: the mass-erase command of AF1, AF0, WF
    int copies;          // 1..4: the copy of AF1, AF0, WF, user region
};

const std::vector<Frame> &runFrames()
{
    static const std::vector<Frame> frames = {
        {"Erase AF1", true, 0, 0}, {"Erase AF1", true, 1, 0}, {"Erase AF1", true, 0, 0},
        {"Erase AF0", true, 0, 0}, {"Erase AF0", true, 2, 0}, {"Erase AF0", true, 0, 0},
        {"Erase WF", true, 0, 0},  {"Erase WF", true, 3, 0},  {"Erase WF", true, 0, 0},
        {"Program AF1", true, 0, 0}, {"Program AF1", true, 0, 0}, {"Program AF1", true, 0, 1},
        {"Program AF0", true, 0, 0}, {"Program AF0", true, 0, 2},
        {"Program WF", true, 0, 0},  {"Program WF", true, 0, 3},
        {"Program User Region", true, 0, 0}, {"Program User Region", true, 0, 4},
    };
    return frames;
}

struct MatrixFixture {
    TempDir dir;
    Bytes a = kvtest::patternBytes(2000, 21), b = kvtest::patternBytes(1000, 22), c = kvtest::patternBytes(1000, 23),
          u = kvtest::patternBytes(500, 24);
    // What the blocks hold before the run: neither erased nor the images.
    Bytes before = Bytes(BLOCK, 0x5A);
    std::string aPath = dir.write("a.bin", a), bPath = dir.write("b.bin", b), cPath = dir.write("c.bin", c),
                uPath = dir.write("u.bin", u);

    MatrixFixture()
    {
        dir.subdir("flash");
        for (const char *f : {"flash/wf.bin", "flash/af0.bin", "flash/af1.bin"})
            dir.write(f, before);
    }
    std::vector<std::string> toolArgs(const std::string &port) const
    {
        return {"-s", "127.0.0.1", "-p", port, "-e1", "-e0", "-ew", "-1", aPath, "-0", bPath, "-w", cPath,
                "-a", "0x0801F800:" + uPath, "-v"};
    }
};

TEST(ReliabilityTcp, CleanRunHasTheFramesOfTheMatrix)
{
    MatrixFixture fx;
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--flash-dir", fx.dir.file("flash"), "--trace", fx.dir.file("trace")}));
    Timed t = runTool(fx.toolArgs(sim.port));
    EXPECT_EQ(sim.stop(), 0);
    ASSERT_EQ(t.r.status, 0) << describe(t.r);
    auto rx = traceLines(fx.dir.file("trace"), "RX");
    ASSERT_EQ(rx.size(), runFrames().size());
    for (size_t i = 0; i < rx.size(); i++) {
        bool write = rx[i]["svc"] == "7" && rx[i]["sub"] == "0x02";
        bool copy = rx[i]["svc"] == "2" && (rx[i]["sub"] == "0x82" || rx[i]["sub"] == "0x02");
        bool erase = std::string(runFrames()[i].context).rfind("Erase", 0) == 0;
        EXPECT_EQ(write, erase) << "frame " << i + 1 << ": " << rx[i].text;
        EXPECT_EQ(copy, runFrames()[i].copies != 0) << "frame " << i + 1 << ": " << rx[i].text;
    }
    EXPECT_EQ(countOf(t.r.err, "Done!\n"), 4u);
}

class ReliabilityDisconnect : public ::testing::TestWithParam<int> {};

TEST_P(ReliabilityDisconnect, EndsWithTheContextAndFlashMatchesWhatWasReported)
{
    const int K = GetParam();
    const auto &frames = runFrames();
    const int N = static_cast<int>(frames.size());
    MatrixFixture fx;
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--flash-dir", fx.dir.file("flash"), "--fault",
                           "disconnect-after=" + std::to_string(K)}));
    Timed t = runTool(fx.toolArgs(sim.port));
    EXPECT_EQ(sim.stop(), 0);
    ASSERT_FALSE(t.r.timedOut) << describe(t.r);

    // What the module acted on: every frame before the K-th.
    int erased = 0, copied = 0;
    for (int i = 0; i < std::min(K - 1, N); i++) {
        erased = std::max(erased, frames[static_cast<size_t>(i)].erases);
        copied = std::max(copied, frames[static_cast<size_t>(i)].copies);
    }
    // Where the tool notices: the first frame from K on whose reply it examines.
    std::string context;
    for (int i = K - 1; i < N && context.empty(); i++)
        if (frames[static_cast<size_t>(i)].examined)
            context = frames[static_cast<size_t>(i)].context;

    size_t done = countOf(t.r.err, "Done!\n");
    std::printf("[matrix] K=%d status=%d done=%zu elapsed_ms=%ld last=\"%s\"\n", K, t.r.status, done, t.ms,
                lastLine(t.r.err).c_str());
    if (K > N) {
        EXPECT_EQ(t.r.status, 0) << describe(t.r);
    } else {
        EXPECT_EQ(t.r.status, 1) << describe(t.r);
        EXPECT_EQ(lastLine(t.r.err).rfind(context + ": ", 0), 0u) << "wanted " << context << "\n" << describe(t.r);
    }
    EXPECT_EQ(done, static_cast<size_t>(copied)) << "\"Done!\" for exactly the copies the module made\n"
                                                 << describe(t.r);
    // A couple of seconds for the exchanges plus the 1000 ms pause after
    // each finished image that had more to come; generous for a loaded host.
    long pauses = std::min<long>(static_cast<long>(done), 3);
    EXPECT_LT(t.ms, 5000 + 1000 * pauses) << describe(t.r);

    Bytes af1 = kvtest::readFile(fx.dir.file("flash/af1.bin"));
    Bytes af0 = kvtest::readFile(fx.dir.file("flash/af0.bin"));
    Bytes wf = kvtest::readFile(fx.dir.file("flash/wf.bin"));
    Bytes af1Want = erased < 1   ? fx.before
                    : copied >= 4 ? erasedWith({{0, &fx.a}, {USER_OFFSET, &fx.u}})
                    : copied >= 1 ? erasedWith({{0, &fx.a}})
                                  : Bytes(BLOCK, 0xFF);
    Bytes af0Want = erased < 2 ? fx.before : copied >= 2 ? erasedWith({{0, &fx.b}}) : Bytes(BLOCK, 0xFF);
    Bytes wfWant = erased < 3 ? fx.before : copied >= 3 ? erasedWith({{0, &fx.c}}) : Bytes(BLOCK, 0xFF);
    EXPECT_TRUE(af1 == af1Want) << "AF1 (erased " << (erased >= 1) << ", copies " << copied << ")";
    EXPECT_TRUE(af0 == af0Want) << "AF0 (erased " << (erased >= 2) << ", copies " << copied << ")";
    EXPECT_TRUE(wf == wfWant) << "WF (erased " << (erased >= 3) << ", copies " << copied << ")";
}

// K = 1..18 drop on each frame; K = 19 is past the end: a clean run.
INSTANTIATE_TEST_SUITE_P(K, ReliabilityDisconnect, ::testing::Range(1, 20),
                         [](const auto &info) { return "After" + std::to_string(info.param); });

// A run that only erases must still notice a dropped connection: the erase
// writes are answered one by one, and an unanswered one fails the erase.
TEST(ReliabilityTcp, EraseOnlyRunNoticesADroppedConnection)
{
    TempDir dir;
    dir.subdir("flash");
    Bytes before(BLOCK, 0x5A);
    dir.write("flash/af1.bin", before);
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--flash-dir", dir.file("flash"), "--fault", "disconnect-after=2"}));
    Timed t = runTool({"-s", "127.0.0.1", "-p", sim.port, "-e1", "-vv"});
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(t.r.status, 1) << describe(t.r);
    EXPECT_EQ(t.r.err.find("Erased AF1!\n"), std::string::npos) << describe(t.r);
    EXPECT_EQ(lastLine(t.r.err).rfind("Erase AF1: ", 0), 0u) << describe(t.r);
    EXPECT_TRUE(kvtest::readFile(dir.file("flash/af1.bin")) == before) << "the erase command never arrived";
}

// ---------------------------------------------------------------------------
// Resend requests: success, one notice per request, the flash verified.

struct ResendCase {
    const char *name;
    const char *fault;
    size_t imageSize;
    std::string expectedOut; // empty: one notice per chunk, in order
};

void PrintTo(const ResendCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string repeatLine(const std::string &line, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += line;
    return s;
}

const ResendCase resendCases[] = {
    // 20 chunks of 1496 bytes (the last one short): each asked for once more.
    {"EveryChunk", "resend-all", 29000, ""},
    // The second download request and the 31 resends after it are refused:
    // as many in a row as the tool takes for one chunk.
    {"ThirtyTwoInARowOnOneChunk", "resend-dl=2x32", 5000, repeatLine("resending seqNbr: 1\n", 32)},
};

class ReliabilityResend : public ::testing::TestWithParam<ResendCase> {};

TEST_P(ReliabilityResend, SucceedsWithTheNoticesAndTheImage)
{
    const ResendCase &c = GetParam();
    TempDir dir;
    Bytes img = kvtest::patternBytes(c.imageSize, 31);
    std::string path = dir.write("img.bin", img);
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace"), "--fault",
                           c.fault}));
    Timed t = runTool({"-s", "127.0.0.1", "-p", sim.port, "-1", path});
    EXPECT_EQ(sim.stop(), 0);
    ASSERT_EQ(t.r.status, 0) << describe(t.r);
    std::string expected = c.expectedOut;
    size_t chunks = (c.imageSize + 1495) / 1496;
    if (expected.empty())
        for (size_t i = 0; i < chunks; i++)
            expected += "resending seqNbr: " + std::to_string(i) + "\n";
    EXPECT_EQ(t.r.out, expected);
    std::printf("[resend] %s notices=%zu elapsed_ms=%ld\n", c.name, countOf(t.r.out, "resending"), t.ms);
    EXPECT_EQ(traceLines(dir.file("trace"), "RX").size(), chunks + countOf(expected, "resending") + 1);
    Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    EXPECT_TRUE(slice(af1, 0, img.size()) == img);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityResend, ::testing::ValuesIn(resendCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A module that asks for one chunk again and again: the run ends after the
// bounded resends with the download's lines, instead of holding the tool
// (and filling a log) for ever.
TEST(ReliabilityResendForEver, EndsAfterTheBoundWithTheDownloadsLines)
{
    TempDir dir;
    std::string path = dir.write("img.bin", kvtest::patternBytes(5000, 31));
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--flash-dir", dir.file("flash"), "--fault", "resend-dl=2x100000"}));
    Timed t = runTool({"-s", "127.0.0.1", "-p", sim.port, "-1", path});
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(t.r.status, 1) << describe(t.r);
    EXPECT_EQ(t.r.out, repeatLine("resending seqNbr: 1\n", 32));
    EXPECT_EQ(t.r.err, "Programming APP Flash 1 (AF1) with file " + path +
                           "\n\nError Uploading Image (error: -1)\nProgram AF1: Resource temporarily "
                           "unavailable\n");
}

// ---------------------------------------------------------------------------
// Serial line faults. Junk and bad headers before every reply are covered by
// the end-to-end tests; here: an announced length past the largest frame,
// before a reply at a few points of a run, and a module that falls silent.
//
// The run: -e1,0 (a page erase: unlock, command, status read, lock) and a
// 2000-byte AF1 image into that page (2 chunks, copy): 7 frames. AF1 starts
// neither erased nor programmed.

struct SerialCase {
    const char *name;
    const char *fault;
    const char *context; // empty: the run succeeds
};

void PrintTo(const SerialCase &c, std::ostream *os)
{
    *os << c.name;
}

const SerialCase serialCases[] = {
    {"OversizeHeaderBeforeFirstReply", "oversize-header=1", ""},
    {"OversizeHeaderBeforeStatusReply", "oversize-header=3", ""},
    {"OversizeHeaderBeforeDownloadReply", "oversize-header=5", ""},
    {"OversizeHeaderBeforeCopyReply", "oversize-header=7", ""},
    {"SilentDuringErasePoll", "silence-after=3", "Erase AF1"},
    {"SilentDuringDownload", "silence-after=6", "Program AF1"},
    {"SilentOnCopy", "silence-after=7", "Program AF1"},
};

class ReliabilitySerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(ReliabilitySerial, RunEndsAsExpected)
{
    const SerialCase &c = GetParam();
    TempDir dir;
    Bytes img = kvtest::patternBytes(2000, 41);
    std::string path = dir.write("img.bin", img);
    dir.subdir("flash");
    Bytes before(BLOCK, 0x5A);
    dir.write("flash/af1.bin", before);
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--uart", "--link", dir.file("tty"), "--flash-dir", dir.file("flash"), "--trace",
                           dir.file("trace"), "--fault", c.fault}));
    // In the test's process, with a short silence limit: a silent line costs
    // a fifth of a second instead of the tool's ten.
    RunTimeouts timeouts;
    timeouts.serialSilenceMs = 200;
    const auto t0 = std::chrono::steady_clock::now();
    Timed t;
    t.r = kvtest::runInProcess({"-S", dir.file("tty"), "-d0", "-e1,0", "-1", path, "-v"}, timeouts);
    t.ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
    EXPECT_EQ(sim.stop(), 0);
    ASSERT_FALSE(t.r.timedOut) << describe(t.r);
    std::printf("[serial] %s status=%d elapsed_ms=%ld last=\"%s\"\n", c.name, t.r.status, t.ms,
                lastLine(t.r.err).c_str());
    Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    if (std::string(c.fault).rfind("oversize-header", 0) == 0) {
        EXPECT_EQ(traceLines(dir.file("trace"), "FAULT", "oversize-header").size(), 1u) << "the header went out";
    }
    EXPECT_TRUE(slice(af1, 2048, BLOCK - 2048) == Bytes(BLOCK - 2048, 0x5A)) << "only page 0 was erased";
    if (std::string(c.context).empty()) {
        ASSERT_EQ(t.r.status, 0) << describe(t.r);
        EXPECT_TRUE(slice(af1, 0, img.size()) == img);
        EXPECT_TRUE(slice(af1, img.size(), 2048 - img.size()) == Bytes(2048 - img.size(), 0xFF));
        return;
    }
    EXPECT_EQ(t.r.status, 1) << describe(t.r);
    EXPECT_EQ(lastLine(t.r.err).rfind(std::string(c.context) + ": ", 0), 0u) << describe(t.r);
    EXPECT_EQ(t.r.err.find("Done!"), std::string::npos) << "no image reported done";
    EXPECT_TRUE(slice(af1, 0, 2048) == Bytes(2048, 0xFF)) << "page 0 erased (its command went through), never copied";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilitySerial, ::testing::ValuesIn(serialCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Bad input. A bad command line, and an image that cannot be read, end the
// run before anything reaches the module (no connection at all).

struct BadInputCase {
    const char *name;
    std::vector<std::string> args; // %D stands for the case's directory
    int status;
    std::string lastLine;   // the last line of standard error (%D as above); "usage": the help text
    int connections;        // connections the emulator saw (a run makes two: identify, then register)
    int frames;             // frames the emulator received
    bool needsNonRoot;      // file permissions must hold
};

void PrintTo(const BadInputCase &c, std::ostream *os)
{
    *os << c.name;
}

const BadInputCase badInputs[] = {
    {"UnknownOption", {"-e1", "-x"}, 1, "usage", 0, 0, false},
    {"MissingArgument", {"-e1", "-1"}, 1, "usage", 0, 0, false},
    {"Help", {"-h"}, 1, "usage", 0, 0, false},
    {"BadEraseAfterAGoodOne", {"-e1", "-e2"}, 1, "Bad -e Option: Invalid argument", 0, 0, false},
    {"AddressWithoutFile", {"-e1", "-a", "0x0801F800"}, 1, "Bad -a Option: Invalid argument", 0, 0, false},
    {"ChunkSizeZero", {"-e1", "-z", "0"}, 1, "Bad -z Option: Invalid argument", 0, 0, false},
    {"ChunkSizeTooLarge", {"-e1", "-z", "1505"}, 1, "Bad -z Option: Invalid argument", 0, 0, false},
    {"SerialNameTooLong", {"-e1", "-S", std::string(300, 'x')}, 1, "Bad -S Option: Invalid argument", 0, 0, false},
    {"MissingFile", {"-1", "%D/missing.bin"}, 1, "ERROR reading %D/missing.bin: Program AF1: No such file or directory",
     0, 0, false},
    // The image is checked before the erase: the erase never happens.
    {"MissingFileAfterErase", {"-e1", "-1", "%D/missing.bin"}, 1,
     "ERROR reading %D/missing.bin: Program AF1: No such file or directory", 0, 0, false},
    {"Directory", {"-0", "%D"}, 1, "ERROR reading %D: Program AF0: Is a directory", 0, 0, false},
    {"UnreadableFile", {"-w", "%D/secret.bin"}, 1, "ERROR reading %D/secret.bin: Program WF: Permission denied", 0, 0,
     true},
    {"MissingUserRegionFile", {"-a", "0x0801F800:%D/missing.bin"}, 1,
     "ERROR reading %D/missing.bin: Program User Region: No such file or directory", 0, 0, false},
    // An empty image would program nothing while the run reports success.
    {"EmptyFile", {"-e1", "-w", "%D/empty.bin"}, 1, "Program WF: No data available", 0, 0, false},
};

std::string substituteDir(std::string s, const std::string &dir)
{
    for (auto at = s.find("%D"); at != std::string::npos; at = s.find("%D"))
        s.replace(at, 2, dir);
    return s;
}

class ReliabilityBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(ReliabilityBadInput, OutcomeAndNothingSentEarly)
{
    const BadInputCase &c = GetParam();
    if (c.needsNonRoot && geteuid() == 0)
        GTEST_SKIP() << "running as root: file permissions do not stop a read";
    TempDir dir;
    dir.write("empty.bin", {});
    dir.write("secret.bin", kvtest::patternBytes(100, 51));
    chmod(dir.file("secret.bin").c_str(), 0);
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")}));
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", sim.port};
    for (const auto &a : c.args)
        args.push_back(substituteDir(a, dir.path));
    Timed t = runTool(args);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(t.r.status, c.status) << describe(t.r);
    if (c.lastLine == "usage")
        EXPECT_NE(t.r.err.find("Primary Usage: "), std::string::npos) << describe(t.r);
    else
        EXPECT_EQ(lastLine(t.r.err), substituteDir(c.lastLine, dir.path)) << describe(t.r);
    EXPECT_EQ(traceLines(dir.file("trace"), "LINK", "connect").size(), static_cast<size_t>(c.connections));
    auto rx = traceLines(dir.file("trace"), "RX");
    EXPECT_EQ(rx.size(), static_cast<size_t>(c.frames));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliabilityBadInput, ::testing::ValuesIn(badInputs),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Parallel load: sixteen emulators, half on TCP and half on pseudo-terminals,
// and sixteen tools started at once from threads.

TEST(ReliabilityLoad, SixteenRunsAtOnce)
{
    constexpr int RUNS = 16;
    struct Run {
        TempDir dir;
        Bytes img;
        std::string path;
        SimProcess sim;
        Timed t;
        bool tcp = false;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (int i = 0; i < RUNS; i++) {
        auto r = std::make_unique<Run>();
        r->tcp = i % 2 == 0;
        r->img = kvtest::patternBytes(30000 + static_cast<size_t>(i) * 101, 60u + static_cast<uint32_t>(i));
        r->path = r->dir.write("img.bin", r->img);
        std::vector<std::string> simArgs = {"--flash-dir", r->dir.file("flash")};
        if (r->tcp)
            simArgs.insert(simArgs.end(), {"--port", "0"});
        else
            simArgs.insert(simArgs.end(), {"--uart", "--link", r->dir.file("tty")});
        ASSERT_TRUE(r->sim.start(simArgs)) << "emulator " << i;
        runs.push_back(std::move(r));
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto &r : runs) {
        Run *run = r.get();
        threads.emplace_back([run] {
            std::vector<std::string> args = run->tcp
                                                ? std::vector<std::string>{"-s", "127.0.0.1", "-p", run->sim.port}
                                                : std::vector<std::string>{"-S", run->dir.file("tty")};
            args.insert(args.end(), {"-e0", "-0", run->path});
            run->t = runTool(args, 60000);
        });
    }
    for (auto &th : threads)
        th.join();
    long total = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    long slowest = 0;
    for (int i = 0; i < RUNS; i++) {
        Run &r = *runs[static_cast<size_t>(i)];
        EXPECT_EQ(r.sim.stop(), 0);
        EXPECT_EQ(r.t.r.status, 0) << "run " << i << (r.tcp ? " (tcp)\n" : " (serial)\n") << describe(r.t.r);
        Bytes af0 = kvtest::readFile(r.dir.file("flash/af0.bin"));
        EXPECT_TRUE(af0 == erasedWith({{0, &r.img}})) << "run " << i;
        slowest = std::max(slowest, r.t.ms);
    }
    std::printf("[load] runs=%d wall_ms=%ld slowest_ms=%ld\n", RUNS, total, slowest);
}

// Two tools on one serial device at once: the first runs to the end, the
// second is refused at the open and exits cleanly. The second starts once
// the first has a frame at the module and must end while the first is
// still running, so that the two really overlapped.
TEST(ReliabilityLoad, SecondRunOnABusySerialDeviceFails)
{
    TempDir dir;
    Bytes img = kvtest::patternBytes(20000, 71);
    std::string path = dir.write("img.bin", img);
    SimProcess sim;
    // 115200 baud: 20 KB take close to two seconds.
    ASSERT_TRUE(sim.start({"--uart", "--link", dir.file("tty"), "--baud", "115200", "--flash-dir", dir.file("flash"),
                           "--trace", dir.file("trace")}));
    Timed first;
    std::atomic<bool> firstEnded{false};
    std::thread th([&] {
        first = runTool({"-S", dir.file("tty"), "-1", path}, 60000);
        firstEnded = true;
    });
    const bool firstInFlight =
        kvtest::waitUntil([&] { return firstEnded || !traceLines(dir.file("trace"), "RX").empty(); }, 20000) &&
        !firstEnded;
    Timed second;
    bool firstStillInFlight = false;
    if (firstInFlight) {
        second = runTool({"-S", dir.file("tty"), "-0", path});
        firstStillInFlight = !firstEnded;
    }
    th.join();
    EXPECT_EQ(sim.stop(), 0);
    ASSERT_TRUE(firstInFlight) << "the first run never reached the module\n" << describe(first.r);
    ASSERT_TRUE(firstStillInFlight) << "the first run had ended before the second did: no overlap";
    EXPECT_EQ(second.r.status, 1) << describe(second.r);
    EXPECT_EQ(lastLine(second.r.err), "KHI_Open: Device or resource busy") << describe(second.r);
    ASSERT_EQ(first.r.status, 0) << describe(first.r);
    std::printf("[busy] first_ms=%ld second_ms=%ld\n", first.ms, second.ms);
    EXPECT_TRUE(slice(kvtest::readFile(dir.file("flash/af1.bin")), 0, img.size()) == img);
    EXPECT_TRUE(kvtest::readFile(dir.file("flash/af0.bin")).empty() ||
                kvtest::readFile(dir.file("flash/af0.bin")) == Bytes(BLOCK, 0xFF))
        << "the refused run sent nothing";
}

} // namespace
