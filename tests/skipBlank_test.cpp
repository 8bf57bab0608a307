// --skip-blank: the plan of an image's downloads (a table of byte needs),
// and whole runs against the emulator over TCP and the serial line: flash
// ends up as without the option, pages the run does not erase are sent
// whole, and the record says how many bytes were left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashProgram.h"
#include "imageWrite.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::RunResult;
using kvtest::TempDir;

// Needs as text: 'S' send, 'o' optional, '-' skip; each letter stands for
// `unit` bytes.
std::vector<FlashByteNeed> needsOf(const std::string &text, size_t unit)
{
    std::vector<FlashByteNeed> needs;
    for (char c : text)
        needs.insert(needs.end(), unit,
                     c == 'S' ? FlashByteNeed::Send : c == 'o' ? FlashByteNeed::Optional : FlashByteNeed::Skip);
    return needs;
}

std::string segmentsText(const std::vector<FlashSegment> &segments, size_t unit)
{
    std::string out;
    for (const FlashSegment &s : segments)
        out += "[" + std::to_string(s.offset / unit) + "," + std::to_string((s.offset + s.size) / unit) + ")";
    return out;
}

struct PlanCase {
    const char *name;
    std::string needs;   // each letter 100 bytes
    double splitSeconds; // at 1 ms a byte: a stretch of k letters costs k / 10 s
    std::string segments;
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class SkipBlankPlan : public testing::TestWithParam<PlanCase> {};

TEST_P(SkipBlankPlan, SegmentsFollowTheCostModel)
{
    const PlanCase &c = GetParam();
    const FlashLinkCost cost{0.001, c.splitSeconds};
    EXPECT_EQ(segmentsText(flash_planSegments(needsOf(c.needs, 100), cost), 100), c.segments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipBlankPlan,
    testing::Values(PlanCase{"AllSent", "SSSS", 1.0, "[0,4)"},
                    PlanCase{"LeadingMovesTheStart", "ooSS", 1.0, "[2,4)"},
                    PlanCase{"TrailingShortens", "SSoo", 1.0, "[0,2)"},
                    PlanCase{"InnerCheaperThanASplitIsSent", "SooS", 0.25, "[0,4)"},
                    PlanCase{"InnerDearerThanASplitIsLeftOut", "SoooS", 0.25, "[0,1)[4,5)"},
                    PlanCase{"InnerEqualToASplitIsSent", "SoooS", 0.3, "[0,5)"},
                    PlanCase{"AllOptionalSendsNothing", "oooo", 0.1, ""},
                    PlanCase{"SkipAlwaysSplits", "S-S", 100.0, "[0,1)[2,3)"},
                    PlanCase{"OptionalNextToSkipIsAnEnd", "SoS-oS", 100.0, "[0,3)[5,6)"},
                    PlanCase{"Empty", "", 1.0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

constexpr uint32_t BLOCK = 0x20800;
constexpr uint32_t AF1 = 0x08000000;

// 6144 bytes over AF1's pages 0 to 2: 1000 of 0xFF, 1000 of data, 3000 of
// 0xFF, 500 of data, 644 of 0xFF.
Bytes blankyImage()
{
    Bytes b(6144, 0xFF);
    const Bytes d1 = kvtest::patternBytes(1000, 31), d2 = kvtest::patternBytes(500, 32);
    std::copy(d1.begin(), d1.end(), b.begin() + 1000);
    std::copy(d2.begin(), d2.end(), b.begin() + 5000);
    return b;
}

struct RunCase {
    const char *name;
    bool serial;
    std::vector<std::string> erase;
    std::vector<std::string> copies; // with --skip-blank: "offset+length" from AF1's start
    uint64_t skipped;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class SkipBlankRun : public testing::TestWithParam<RunCase> {};

struct Outcome {
    RunResult result;
    Bytes af1;
    std::vector<std::string> copies;
    std::string log;
    std::string dir;
};

std::string withoutDir(std::string text, const std::string &dir)
{
    for (size_t at; (at = text.find(dir)) != std::string::npos;)
        text.replace(at, dir.size(), "DIR");
    return text;
}

Outcome programOnce(const RunCase &c, bool skip)
{
    TempDir dir;
    dir.subdir("flash");
    dir.write("flash/af1.bin", Bytes(BLOCK, 0x5A));
    const std::string image = dir.write("app.bin", blankyImage());
    std::vector<std::string> emuArgs = {"--flash-dir", dir.file("flash"), "--trace", dir.file("trace")};
    if (c.serial)
        emuArgs.insert(emuArgs.end(), {"--uart", "--link", dir.file("tty")});
    else
        emuArgs.insert(emuArgs.end(), {"--port", "0"});
    kvtest::Emulator emu;
    Outcome o;
    o.dir = dir.path;
    if (!emu.start(emuArgs)) {
        ADD_FAILURE() << emu.ready;
        return o;
    }
    std::vector<std::string> args = {KV_FLASHPROGRAM_BIN};
    if (c.serial)
        args.insert(args.end(), {"-S", dir.file("tty")});
    else
        args.insert(args.end(), {"-s", "127.0.0.1", "-p", emu.port});
    args.insert(args.end(), c.erase.begin(), c.erase.end());
    args.insert(args.end(), {"-1", image, "--log", dir.file("log")});
    // Read back where flash can hold the image: over erased pages.
    if (c.erase.size() > 0 && c.erase[0] == "-e1")
        args.push_back("--verify");
    if (skip)
        args.push_back("--skip-blank");
    o.result = kvtest::runProgram(args, 60000);
    EXPECT_EQ(emu.stop(), 0);
    o.af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    for (const kvtest::TraceLine &t : kvtest::readTrace(dir.file("trace"), "FLASH", "program"))
        o.copies.push_back(std::to_string(std::stoul(t["addr"], nullptr, 16) - AF1) + "+" + t["len"]);
    const Bytes log = kvtest::readFile(dir.file("log"));
    o.log.assign(log.begin(), log.end());
    return o;
}

TEST_P(SkipBlankRun, SameFlashFewerBytes)
{
    const RunCase &c = GetParam();
    const Outcome plain = programOnce(c, false);
    const Outcome skip = programOnce(c, true);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    ASSERT_EQ(skip.result.status, 0) << skip.result.err;
    EXPECT_EQ(plain.copies, std::vector<std::string>{"0+6144"});
    EXPECT_EQ(skip.copies, c.copies);
    EXPECT_TRUE(plain.af1 == skip.af1) << "flash differs with --skip-blank";
    EXPECT_EQ(withoutDir(skip.result.err, skip.dir), withoutDir(plain.result.err, plain.dir))
        << "the same lines";
    EXPECT_EQ(plain.log.find("skippedBytes"), std::string::npos) << plain.log;
    EXPECT_NE(skip.log.find("\"skippedBytes\":" + std::to_string(c.skipped) + "}"),
              std::string::npos)
        << skip.log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipBlankRun,
    testing::Values(
        RunCase{"TcpMassErase", false, {"-e1"}, {"1000+1000", "5000+500"}, 4644},
        RunCase{"SerialMassErase", true, {"-e1"}, {"1000+1000", "5000+500"}, 4644},
        RunCase{"SerialNoPreamble", true, {"-e1", "-d0"}, {"1000+1000", "5000+500"}, 4644},
        RunCase{"TcpNoErase", false, {}, {"0+6144"}, 0},
        // Page 1 is not erased: its 0xFF go out, since 0xFF over old data
        // is not 0xFF; only the leading run in page 0 stays behind.
        RunCase{"TcpPageOneNotErased", false, {"-e1,0,2"}, {"1000+3096", "5000+500"}, 2548},
        RunCase{"SerialOnlyPageZeroErased", true, {"-e1,0"}, {"1000+5144"}, 1000}),
    [](const auto &info) { return std::string(info.param.name); });

// Every source of bytes with --skip-blank, over TCP and the serial line,
// with mass erases, page lists and --erase-touched: flash ends up as
// without the option, in all three blocks; the record's skippedBytes add up
// to what the erased pages let go; a page that the run does not erase gets
// its 0xFF sent.
struct SourceCase {
    const char *name;
    bool serial;
    // The options after the link's; FILE is the blank-laden image of
    // blankyImage() as a raw file, HEX the same bytes as an Intel HEX file
    // at 0x06002000.
    std::vector<std::string> args;
    uint64_t skipped; // summed over the record's images
};

void PrintTo(const SourceCase &c, std::ostream *os) { *os << c.name; }

class SkipBlankSources : public testing::TestWithParam<SourceCase> {};

struct SourceOutcome {
    RunResult result;
    std::vector<Bytes> flash; // WF, AF0, AF1
    std::vector<std::string> rx; // the frames the module received, without times
    uint64_t skipped = 0;
    bool anySkippedKey = false;
    std::string dir;
};

SourceOutcome programSources(const SourceCase &c, bool skip)
{
    TempDir dir;
    dir.subdir("flash");
    for (const char *block : {"wf.bin", "af0.bin", "af1.bin"})
        dir.write(std::string("flash/") + block, Bytes(BLOCK, 0x5A));
    const std::string raw = dir.write("app.bin", blankyImage());
    const std::string hexText = imageWrite_intelHex({{0x06002000, blankyImage()}});
    const std::string hex = dir.write("app.hex", Bytes(hexText.begin(), hexText.end()));
    std::vector<std::string> emuArgs = {"--flash-dir", dir.file("flash"), "--trace", dir.file("trace")};
    if (c.serial)
        emuArgs.insert(emuArgs.end(), {"--uart", "--link", dir.file("tty")});
    else
        emuArgs.insert(emuArgs.end(), {"--port", "0"});
    kvtest::Emulator emu;
    SourceOutcome o;
    o.dir = dir.path;
    if (!emu.start(emuArgs)) {
        ADD_FAILURE() << emu.ready;
        return o;
    }
    std::vector<std::string> args = {KV_FLASHPROGRAM_BIN};
    if (c.serial)
        args.insert(args.end(), {"-S", dir.file("tty")});
    else
        args.insert(args.end(), {"-s", "127.0.0.1", "-p", emu.port});
    for (const std::string &a : c.args)
        args.push_back(a == "FILE" ? raw : a == "HEX" ? hex : a.find(":FILE") != std::string::npos ? a.substr(0, a.find(':') + 1) + raw : a);
    args.insert(args.end(), {"--log", dir.file("log")});
    if (skip)
        args.push_back("--skip-blank");
    o.result = kvtest::runProgram(args, 60000);
    EXPECT_EQ(emu.stop(), 0);
    for (const char *block : {"wf.bin", "af0.bin", "af1.bin"})
        o.flash.push_back(kvtest::readFile(dir.file(std::string("flash/") + block)));
    for (const kvtest::TraceLine &t : kvtest::readTrace(dir.file("trace"), "RX"))
        o.rx.push_back(t.text.substr(t.text.find(' ') + 1));
    const Bytes logBytes = kvtest::readFile(dir.file("log"));
    const std::string log(logBytes.begin(), logBytes.end());
    const std::string key = "\"skippedBytes\":";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        o.anySkippedKey = true;
        o.skipped += std::stoull(log.substr(at + key.size()));
    }
    return o;
}

TEST_P(SkipBlankSources, SameFlashInEveryBlock)
{
    const SourceCase &c = GetParam();
    const SourceOutcome plain = programSources(c, false);
    const SourceOutcome skip = programSources(c, true);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    ASSERT_EQ(skip.result.status, 0) << skip.result.err;
    ASSERT_EQ(plain.flash.size(), 3u);
    for (size_t b = 0; b < 3; b++)
        EXPECT_TRUE(plain.flash[b] == skip.flash[b]) << "flash block " << b << " differs";
    EXPECT_EQ(withoutDir(skip.result.err, skip.dir), withoutDir(plain.result.err, plain.dir));
    EXPECT_FALSE(plain.anySkippedKey);
    EXPECT_EQ(skip.skipped, c.skipped);
    if (c.skipped == 0)
        EXPECT_EQ(skip.rx, plain.rx) << "nothing to leave out: the same frames";
    else
        EXPECT_LT(skip.rx.size(), plain.rx.size() + 3) << "at most a split's frames more";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipBlankSources,
    testing::Values(
        SourceCase{"WfMassEraseTcp", false, {"-ew", "-w", "FILE"}, 4644},
        SourceCase{"Af0PageListSerial", true, {"-e0,0-2", "-0", "FILE"}, 4644},
        SourceCase{"Af1NotErasedTcp", false, {"-1", "FILE"}, 0},
        SourceCase{"RegionPageListTcp", false, {"-e1,2-4", "-a", "0x08001000:FILE"}, 4644},
        // Page 3 (the middle of the image's 3000 blank bytes) is not
        // erased: its 0xFF go out, and the download stays whole from the
        // first data byte to the last.
        SourceCase{"RegionPageNotErasedSerial", true, {"-e1,2,4", "-a", "0x08001000:FILE"}, 1644},
        SourceCase{"ImageEraseTouchedSerial", true, {"--erase-touched", "--image", "HEX"}, 4644},
        SourceCase{"ImageEraseTouchedTcp", false, {"--erase-touched", "--image", "HEX"}, 4644},
        SourceCase{"ImageNotErasedTcp", false, {"--image", "HEX"}, 0},
        SourceCase{"DataPageErasedTcp", false, {"-e1,0", "--data", "0x08000000:FFFFFFFF0102FFFF"}, 6},
        SourceCase{"DataPageErasedSerial", true, {"-e1,0", "--data", "0x08000000:FFFFFFFF0102FFFF"}, 6},
        SourceCase{"DataNotErasedTcp", false, {"-e1,1", "--data", "0x08000000:FFFFFFFF0102FFFF"}, 0},
        // The 2048 bytes past page 63 are erased by a mass erase only:
        // the four 0xFF there go out after page erases or none.
        SourceCase{"PastPage63PageErasesOnlyTcp", false,
                   {"-e1,62-63", "--data", "0x0801FFFC:FFFF0102FFFFFFFF"}, 2},
        SourceCase{"PastPage63NotErasedTcp", false, {"--data", "0x08020000:FFFF0102"}, 0},
        SourceCase{"PastPage63MassEraseSerial", true,
                   {"-e1", "--data", "0x0801FFFC:FFFF0102FFFFFFFF"}, 6},
        SourceCase{"AllSourcesSerial",
                   true,
                   {"-ew", "-e0,0-2", "-e1", "-w", "FILE", "-0", "FILE", "-a", "0x08004000:FILE",
                    "--data", "0x08010000:FFFF01FF"},
                   3 * 4644 + 3}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
