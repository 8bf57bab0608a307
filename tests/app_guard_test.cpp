// What the tool refuses before anything reaches the link: images that
// cannot be read whole, are empty or do not fit their place in flash, and
// option values that cannot mean what the user wrote. Each refusal is
// checked against the emulator, whose trace must show that no client ever
// connected; each has a well-formed neighbour that still programs.
#include <gtest/gtest.h>

#include <chrono>

#include <poll.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "KHI.h"
#include "app.h"
#include "flashProgram.h"
#include "inprocess.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Emulator;
using kvtest::TempDir;

constexpr uint32_t BLOCK = 0x20800;

kvtest::RunResult runTool(std::vector<std::string> args)
{
    args.insert(args.begin(), KV_FLASHPROGRAM_BIN);
    return kvtest::runProgram(args, 30000);
}

// A TCP emulator with a trace and a flash folder.
struct TracedEmulator {
    TempDir dir;
    Emulator emu;
    std::string trace = dir.file("trace");
    std::string flash = dir.file("flash");
    bool start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--port", "0", "--flash-dir", flash, "--trace", trace};
        args.insert(args.end(), extra.begin(), extra.end());
        return emu.start(args);
    }
    std::vector<std::string> server() const { return {"-s", "127.0.0.1", "-p", emu.port}; }
    // True when no client connected before a probe run, which connects
    // twice (identify, then register) once the refused run has ended: the
    // emulator traces connections in the order they were accepted.
    bool nothingConnectedBefore()
    {
        auto probe = runTool(server());
        if (probe.status != 0)
            return false;
        return kvtest::readTrace(trace, "LINK", "connect").size() == 2;
    }
};

// ---- Refusals: exact stderr, status 1, no connection ----

struct Refusal {
    const char *name;
    std::vector<std::string> args; // "@" in an argument stands for the temp folder
    const char *err;               // "@" likewise
};

std::string expand(const std::string &s, const std::string &dir)
{
    std::string out;
    for (char c : s)
        out += c == '@' ? dir : std::string(1, c);
    return out;
}

void PrintTo(const Refusal &r, std::ostream *os)
{
    *os << r.name;
}

class RefusedBeforeTheLink : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedBeforeTheLink, ExactLineAndNoConnection)
{
    TracedEmulator t;
    ASSERT_TRUE(t.start());
    const std::string &d = t.dir.path;
    t.dir.write("empty.bin", {});
    t.dir.write("big.bin", Bytes(BLOCK + 1, 0x11));
    t.dir.write("block.bin", Bytes(BLOCK, 0x22));
    t.dir.write("page2.bin", Bytes(4097, 0x33));
    t.dir.write("ok.bin", Bytes(16, 0x44));
    mkdir((d + "/adir").c_str(), 0755);
    // A sparse file of 4 GiB + 4096 bytes: its 32-bit length would wrap.
    {
        int fd = open((d + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (static_cast<off_t>(1) << 32) + 4096), 0);
        close(fd);
    }

    std::vector<std::string> args = t.server();
    for (const auto &a : GetParam().args)
        args.push_back(expand(a, d));
    args.insert(args.end(), {"-e1"}); // a block that a run would erase first
    auto r = runTool(args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expand(GetParam().err, d));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(t.nothingConnectedBefore());
    // Nothing was erased: the flash files, if any, are still blank.
    for (const char *f : {"/wf.bin", "/af0.bin", "/af1.bin"}) {
        Bytes b = kvtest::readFile(t.flash + f);
        EXPECT_EQ(std::count(b.begin(), b.end(), 0xFF), static_cast<long>(b.size())) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, RefusedBeforeTheLink,
    ::testing::Values(
        Refusal{"MissingFile", {"-1", "@/ap.bin"},
                "ERROR reading @/ap.bin: Program AF1: No such file or directory\n"},
        Refusal{"Directory", {"-w", "@/adir"},
                "ERROR reading @/adir: Program WF: Is a directory\n"},
        Refusal{"Empty", {"-0", "@/empty.bin"}, "Program AF0: No data available\n"},
        Refusal{"LargerThanItsBlock", {"-1", "@/big.bin"}, "Program AF1: File too large\n"},
        Refusal{"EndlessDevice", {"-1", "/dev/zero"}, "Program AF1: File too large\n"},
        Refusal{"LengthPast32Bits", {"-0", "@/huge.bin"}, "Program AF0: File too large\n"},
        Refusal{"RegionOutsideFlash", {"-a", "0x04000000:@/ok.bin"},
                "Program User Region: Bad address\n"},
        Refusal{"RegionPastItsBlock", {"-a", "0x0801F800:@/page2.bin"},
                "Program User Region: File too large\n"},
        // The checks run in programming order: a good AF1 image does not
        // hide a bad region behind it, and a bad AF1 is named first.
        Refusal{"LaterImageChecked", {"-1", "@/block.bin", "-a", "0x0801F800:@/missing.bin"},
                "ERROR reading @/missing.bin: Program User Region: No such file or directory\n"},
        Refusal{"FirstInOrderNamed", {"-w", "@/empty.bin", "-1", "@/big.bin"},
                "Program AF1: File too large\n"}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedBeforeTheLink,
    ::testing::Values(
        Refusal{"EraseEmptyItem", {"-e1,,5"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"EraseLeadingDash", {"-e1,-5"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"EraseDoubleDash", {"-e1,5--6"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"EraseTwoDashes", {"-e1,4,5-6-7"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"ErasePageAbove63", {"-e1,64"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"EraseRangePast63", {"-e1,60-70"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"EraseRangeBackwards", {"-e1,9-5"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"EraseOctalEight", {"-e0,08"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"EraseOctalNineteen", {"-e0,019"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"AddressNoNumber", {"-a", "zz:app.bin"}, "Bad -a Option: Invalid argument\n"},
        Refusal{"AddressTrailingLetters", {"-a", "12abc:app.bin"},
                "Bad -a Option: Invalid argument\n"},
        Refusal{"AddressLetterO", {"-a", "0x0801F80O:app.bin"},
                "Bad -a Option: Invalid argument\n"},
        Refusal{"AddressNoFile", {"-a", "0x0801F800:"}, "Bad -a Option: Invalid argument\n"},
        Refusal{"PortNoNumber", {"-p", "abc"}, "Bad -p Option: Invalid argument\n"},
        Refusal{"PortPast16Bits", {"-p", "70000"}, "Bad -p Option: Invalid argument\n"},
        Refusal{"PortZero", {"-p", "0"}, "Bad -p Option: Invalid argument\n"},
        Refusal{"TimeoutZero", {"--timeout", "0"}, "Bad --timeout Option: Invalid argument\n"},
        Refusal{"TimeoutNoNumber", {"--timeout", "soon"},
                "Bad --timeout Option: Invalid argument\n"},
        Refusal{"TimeoutNegative", {"--timeout", "-1"},
                "Bad --timeout Option: Invalid argument\n"},
        // A word that is no option: the -1 before a file name forgotten.
        Refusal{"StrayWord", {"@/ok.bin", "-v"}, "Bad Argument @/ok.bin: Invalid argument\n"},
        Refusal{"WordAfterDoubleDash", {"-v", "--", "@/ok.bin"},
                "Bad Argument @/ok.bin: Invalid argument\n"},
        // "-e 1 4,5": -e takes 1, and the pages would have been dropped.
        Refusal{"EraseBlockThenPagesApart", {"-e", "1", "4,5"}, "Bad Argument 4,5: Invalid argument\n"},
        Refusal{"EraseNineHexPairs", {"-e1:FF0000000000000011"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"EraseRangeWithoutEnd", {"-e1,5-"}, "Bad -e Option: Invalid argument\n"},
        Refusal{"ChunkTrailingLetters", {"-z", "1abc"}, "Bad -z Option: Invalid argument\n"},
        Refusal{"ChunkNegative", {"-z", "-18446744073709551615"}, "Bad -z Option: Invalid argument\n"},
        Refusal{"ChunkZero", {"-z", "0"}, "Bad -z Option: Invalid argument\n"},
        Refusal{"ChunkPastAFrame", {"-z", "1505"}, "Bad -z Option: Invalid argument\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Well-formed neighbours ----

// The masks that well-formed page lists keep, octal included.
TEST(GuardNeighbours, PageListsKeepTheirMeaning)
{
    struct Case {
        const char *arg;
        uint8_t mask[8];
    };
    const Case cases[] = {
        {"0,010", {0x00, 0x80, 0, 0, 0, 0, 0, 0}},   // octal 010 is page 8
        {"0,0-63", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"0,4,56-59,63", {0x08, 0, 0, 0, 0, 0, 0, 0xF1}},
        {"0,5,", {0x04, 0, 0, 0, 0, 0, 0, 0}},       // one trailing comma
        {"0:FF00000000000000,8-9", {0xFF, 0xC0, 0, 0, 0, 0, 0, 0}},
        {"0,7-7", {0x01, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        appDefaults(&appParams);
        ASSERT_EQ(parseEraseOption(&appParams, c.arg), 1) << c.arg;
        EXPECT_EQ(Bytes(appParams.af0EraseMask, appParams.af0EraseMask + 8), Bytes(c.mask, c.mask + 8))
            << c.arg;
    }
}

TEST(GuardNeighbours, RefusedEraseOptionChangesNoMask)
{
    appDefaults(&appParams);
    ASSERT_EQ(parseEraseOption(&appParams, "1,3"), 1);
    EXPECT_EQ(parseEraseOption(&appParams, "1,3,64"), -1);
    EXPECT_EQ(appParams.af1EraseMask[0], 0x10);
}

TEST(GuardNeighbours, FullBlockImageAndRegionToTheBlockEndProgram)
{
    TracedEmulator t;
    ASSERT_TRUE(t.start());
    Bytes block = kvtest::patternBytes(BLOCK, 5);
    Bytes tail = kvtest::patternBytes(0x1000, 9); // ends exactly at AF0's end
    auto a = t.dir.write("block.bin", block);
    auto b = t.dir.write("tail.bin", tail);
    auto args = t.server();
    args.insert(args.end(), {"-e1", "-e0,010", "-1", a, "-a", "0x0601F800:" + b});
    auto r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Programming APP Flash 1 (AF1) with file " + a + "\nProgramming " + b +
                         " to address 100792320\n");
    EXPECT_EQ(kvtest::readFile(t.flash + "/af1.bin"), block);
    Bytes af0 = kvtest::readFile(t.flash + "/af0.bin");
    ASSERT_EQ(af0.size(), BLOCK);
    EXPECT_EQ(Bytes(af0.end() - 0x1000, af0.end()), tail);
}

// ---- The copy's "more images follow" flag ----

TEST(GuardCopyFlag, AnyImageStillToComeMarksTheCopy)
{
    const uint8_t image[] = {1, 2, 3};
    RunContext ctx;
    // No pause after the copy: the test needs no second image.
    ctx.timeouts.imagePauseMs = 0;
    struct Case {
        int toCome;
        uint8_t sub;
    };
    // 0: the last image; 256 and 512 used to be cut to 0 in 8 bits.
    for (Case c : {Case{0, 0x02}, Case{1, 0x82}, Case{255, 0x82}, Case{256, 0x82}, Case{512, 0x82}}) {
        kvtest::ScriptedLink link;
        link.replyPayload(2, {5, 0});
        link.replyPayload(2, {5, 1});
        ASSERT_EQ(flash_programBytes(&ctx, link.handle(), &memBlocks[3], image, sizeof image, 1496,
                                     0, c.toCome),
                  2);
        ASSERT_EQ(link.sent.size(), 2u);
        EXPECT_EQ(link.sent[1][6], c.sub) << "images to come: " << c.toCome;
    }
}

// ---- Whole replies only ----

// A server whose status reads come back as a bare frame header: the frame
// says 6 payload bytes and carries none, so the rest of the tool's record
// would still hold its own request. The erase must fail, not report the
// page erased.
TEST(GuardTunnel, StatusReadAnsweredByABareHeaderFailsTheErase)
{
    using Message = kvtest::DebugServer::Message;
    kvtest::DebugServer server(
        {kvtest::DebugServer::serve()}, 0, [](const Message &m, uint8_t &type, Bytes &payload) {
            type = m.type;
            if (m.type == 1) {
                payload = {1, 0, 0};
                return true;
            }
            if (m.type == 17) {
                payload = {0, 0};
                return true;
            }
            if (m.type != 161 || m.payload.size() < 7)
                return false;
            if (m.payload[0] == 7 && m.payload[6] == 0x01)
                payload = {0x07, 0x00, 0x00, 0x00, 0x06, 0x00}; // the header alone
            else
                payload = kvtest::makeFrame(7, {static_cast<uint8_t>(0x10 | m.payload[6]), 0});
            return true;
        });
    auto r = runTool({"-s", "127.0.0.1", "-p", server.portText(), "-e0,5"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Erase AF0: Protocol error\n");
}

// ---- --timeout ----

// A listener that never accepts. With room in its backlog the connection
// completes in the kernel and the identify request is never answered; with
// a full backlog the connection itself never completes. --timeout bounds
// both, and counts in seconds.
struct SilentListener {
    int listener = -1;
    std::vector<int> fillers;
    std::string port;
    explicit SilentListener(bool fullBacklog)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener, fullBacklog ? 0 : 4), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port = std::to_string(ntohs(a.sin_port));
        // Connections that fill the backlog: made until one no longer
        // completes.
        while (fullBacklog && fillers.size() < 8) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers.push_back(c);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0)
                break;
        }
    }
    ~SilentListener()
    {
        for (int c : fillers)
            close(c);
        close(listener);
    }
};

struct SilentCase {
    const char *name;
    bool fullBacklog;
};

class GuardTimeoutSilent : public testing::TestWithParam<SilentCase> {};

TEST_P(GuardTimeoutSilent, EndsTheIdentifyAfterTheTimeout)
{
    SilentListener server(GetParam().fullBacklog);
    const auto start = std::chrono::steady_clock::now();
    kvtest::RunResult r = kvtest::runInProcess({"-s", "127.0.0.1", "-p", server.port, "--timeout", "1"}, RunTimeouts{});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ZSIF_Identify: Connection timed out\n");
    // One second, not a tenth of it nor ten.
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 2000);
}

INSTANTIATE_TEST_SUITE_P(GuardTimeout, GuardTimeoutSilent,
                         testing::Values(SilentCase{"Unanswered", false}, SilentCase{"FullBacklog", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The program itself takes --timeout the same way.
TEST(GuardTimeout, SilentServerEndsTheIdentify)
{
    SilentListener server(false);
    auto r = runTool({"-s", "127.0.0.1", "-p", server.port, "--timeout", "1"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ZSIF_Identify: Connection timed out\n");
}

TEST(GuardTimeout, SilentModuleEndsTheEraseWithItsContext)
{
    TracedEmulator t;
    ASSERT_TRUE(t.start({"--fault", "silence-after=1"}));
    auto args = t.server();
    // A bound the emulator's answers to the identify and the register stay
    // well inside on a loaded machine: only the module's silence may end it.
    args.insert(args.end(), {"-e1", "--timeout", "4"});
    auto r = runTool(args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Erase AF1: Connection timed out\n");
    // The failure exit ended the registration. The emulator notes it once
    // it has read the unregister, which may be after the tool has ended.
    EXPECT_TRUE(kvtest::waitUntil(
        [&t] { return !kvtest::readTrace(t.trace, "LINK", "unregister").empty(); }));
    EXPECT_EQ(kvtest::readTrace(t.trace, "LINK", "unregister").size(), 1u);
}

} // namespace
