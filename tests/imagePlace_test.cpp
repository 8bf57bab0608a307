// Images of one run laid over one another: the pure check of their bytes,
// and every pair of sources on the command line refused before the link
// opens, next to the neighbours that keep working (equal bytes, and bytes
// over an earlier image's 0xFF padding).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagePlace.h"
#include "imageWrite.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::RunResult;
using kvtest::TempDir;

struct SpanCase {
    const char *name;
    std::vector<std::pair<uint32_t, Bytes>> spans; // in programming order
    int result;
    ImageConflict conflict;
};

void PrintTo(const SpanCase &c, std::ostream *os) { *os << c.name; }

class ImagePlaceConflict : public testing::TestWithParam<SpanCase> {};

TEST_P(ImagePlaceConflict, FindsTheFirstAddressWhereFlashWouldHoldNeither)
{
    const SpanCase &c = GetParam();
    std::vector<ImageSpan> spans;
    for (const auto &[address, bytes] : c.spans)
        spans.push_back({"x", address, bytes.data(), bytes.size()});
    ImageConflict got{99, 99, 0};
    ASSERT_EQ(imagePlace_conflict(spans, &got), c.result);
    if (c.result == 1) {
        EXPECT_EQ(got.earlier, c.conflict.earlier);
        EXPECT_EQ(got.later, c.conflict.later);
        EXPECT_EQ(got.address, c.conflict.address);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePlaceConflict,
    testing::Values(
        SpanCase{"Apart", {{0x100, {1, 2}}, {0x102, {3, 4}}}, 0, {}},
        SpanCase{"EqualBytes", {{0x100, {1, 2, 3}}, {0x101, {2, 3}}}, 0, {}},
        SpanCase{"EarlierErased", {{0x100, {0xFF, 0xFF, 0xFF}}, {0x101, {7, 8}}}, 0, {}},
        SpanCase{"LaterErasedOverData", {{0x100, {1, 2, 3}}, {0x101, {0xFF}}}, 1, {0, 1, 0x101}},
        SpanCase{"DifferentBytes", {{0x100, {1, 2, 3, 4}}, {0x102, {3, 9}}}, 1, {0, 1, 0x103}},
        // Programming order, not address order, says which one is earlier:
        // the later image at the lower address keeps its 0xFF exemption
        // only where it was written first.
        SpanCase{"LaterAtLowerAddress", {{0x102, {0xFF, 5}}, {0x100, {1, 2, 3, 4}}}, 1, {0, 1, 0x103}},
        SpanCase{"LowestAddressOfManyPairs",
                 {{0x100, Bytes(16, 0xFF)}, {0x108, {1, 1}}, {0x104, {2, 2, 2, 2, 2, 2}}},
                 1,
                 {1, 2, 0x108}},
        SpanCase{"EmptySpan", {{0x100, {}}, {0x100, {1}}}, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Command lines whose images overlap with other bytes: refused with one
// line before the link opens (nothing listens on port 1).
struct OverlapCase {
    const char *name;
    std::vector<std::string> args; // %D is the folder
    std::string err;
};

void PrintTo(const OverlapCase &c, std::ostream *os) { *os << c.name; }

class ImagesLaidOver : public testing::TestWithParam<OverlapCase> {};

std::string expand(std::string s, const std::string &dir)
{
    for (size_t at; (at = s.find("%D")) != std::string::npos;)
        s.replace(at, 2, dir);
    return s;
}

TEST_P(ImagesLaidOver, RefusedBeforeTheLinkNamingBothAndTheAddress)
{
    const OverlapCase &c = GetParam();
    TempDir dir;
    dir.write("a.bin", Bytes(64, 0x11));
    dir.write("b.bin", Bytes(64, 0x22));
    const std::string hex = imageWrite_intelHex({{0x08000010, Bytes(8, 0x33)}});
    dir.write("b.hex", Bytes(hex.begin(), hex.end()));
    std::vector<std::string> args = {KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", "1"};
    for (const std::string &a : c.args)
        args.push_back(expand(a, dir.path));
    const RunResult r = kvtest::runProgram(args, 60000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, expand(c.err, dir.path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagesLaidOver,
    testing::Values(
        OverlapCase{"BlockFileAndImage",
                    {"-e1", "-1", "%D/a.bin", "--image", "%D/b.hex"},
                    "Images %D/a.bin and %D/b.hex differ at 0x08000010: Invalid argument\n"},
        OverlapCase{"BlockFileAndData",
                    {"-1", "%D/a.bin", "--data", "0x08000020:00"},
                    "Images %D/a.bin and --data 0x08000020 differ at 0x08000020: Invalid argument\n"},
        OverlapCase{"RegionAndData",
                    {"-a", "0x06000000:%D/a.bin", "--data", "0x0600003F:0102"},
                    "Images %D/a.bin and --data 0x0600003F differ at 0x0600003F: Invalid argument\n"},
        OverlapCase{"TwoData",
                    {"--data", "0x08000000:AABBCC", "--data", "0x08000001:BB00"},
                    "Images --data 0x08000000 and --data 0x08000001 differ at 0x08000002: Invalid "
                    "argument\n"},
        // The last -a is programmed first.
        OverlapCase{"TwoRegions",
                    {"-a", "0x08000000:%D/a.bin", "-a", "0x08000030:%D/b.bin"},
                    "Images %D/b.bin and %D/a.bin differ at 0x08000030: Invalid argument\n"},
        OverlapCase{"RegionAndImage",
                    {"-a", "0x08000000:%D/a.bin", "--image", "%D/b.hex"},
                    "Images %D/a.bin and %D/b.hex differ at 0x08000010: Invalid argument\n"},
        OverlapCase{"DataAndImage",
                    {"--data", "0x08000017:00", "--image", "%D/b.hex"},
                    "Images --data 0x08000017 and %D/b.hex differ at 0x08000017: Invalid argument\n"},
        OverlapCase{"BlockFiles",
                    {"-1", "%D/a.bin", "-a", "0x08000000:%D/b.bin"},
                    "Images %D/a.bin and %D/b.bin differ at 0x08000000: Invalid argument\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The neighbours that keep working: an AF1 image padded with 0xFF over the
// factory page, with the factory defaults programmed there by -a; and
// --data equal to the bytes an image already holds.
TEST(ImagesLaidOver, PaddedImageAndEqualBytesStillProgram)
{
    TempDir dir;
    Bytes af1(0x20000, 0xFF);
    const Bytes code = kvtest::patternBytes(5000, 21);
    std::copy(code.begin(), code.end(), af1.begin());
    const Bytes fac = kvtest::patternBytes(300, 22);
    dir.write("af1.bin", af1);
    dir.write("fac.bin", fac);
    kvtest::Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--trace", dir.file("trace")})) << emu.ready;
    char same[32];
    std::snprintf(same, sizeof same, "0x08000002:%02X%02X", code[2], code[3]);
    const RunResult r = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", emu.port,
                                            "-e1", "-1", dir.file("af1.bin"), "-a",
                                            "0x0801F800:" + dir.file("fac.bin"), "--data", same},
                                           60000);
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Programming APP Flash 1 (AF1) with file " + dir.file("af1.bin") +
                         "\nProgramming " + dir.file("fac.bin") +
                         " to address 134346752\nProgramming data to address 134217730\n");
    std::vector<std::string> copies;
    for (const kvtest::TraceLine &t : kvtest::readTrace(dir.file("trace"), "FLASH", "program"))
        copies.push_back(t["addr"] + ":" + t["len"]);
    EXPECT_EQ(copies, (std::vector<std::string>{"0x08000000:131072", "0x0801f800:300",
                                                "0x08000002:2"}));
    EXPECT_TRUE(kvtest::readTrace(dir.file("trace"), "FLASH", "nor-conflict").empty());
}

} // namespace
