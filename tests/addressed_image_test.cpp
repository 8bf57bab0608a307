// Addressed images end to end: files that build systems write (Intel HEX,
// S-record, ELF, made here by GNU objcopy and ld) programmed with --image
// into the emulator, --erase-touched, the refusals before the link, and
// kv_flashread writing HEX and S-record and comparing an addressed file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "elfWriter.h"
#include "imageRead.h"
#include "imageWrite.h"
#include "runPlan.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::RunResult;
using kvtest::TempDir;

constexpr uint32_t BLOCK = 0x20800;

std::string describe(const RunResult &r)
{
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

RunResult run(const char *program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::runProgram(argv, 60000);
}

RunResult flashprogram(const std::vector<std::string> &args) { return run(KV_FLASHPROGRAM_BIN, args); }
RunResult flashread(const std::vector<std::string> &args) { return run(KV_FLASHREAD_BIN, args); }

// A shell command in the folder; true when it exited 0.
bool shell(const TempDir &dir, const std::string &command)
{
    const std::string line = "cd '" + dir.path + "' && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

Bytes slice(const Bytes &b, size_t at, size_t n) { return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)); }

// An emulator whose AF1 starts out filled with 0x5A (neither erased nor
// programmed), reached over TCP.
struct Module {
    TempDir dir;
    kvtest::Emulator emu;
    std::vector<std::string> link;
    bool start()
    {
        dir.subdir("flash");
        dir.write("flash/af1.bin", Bytes(BLOCK, 0x5A));
        if (!emu.start({"--port", "0", "--flash-dir", dir.file("flash")}))
            return false;
        link = {"-s", "127.0.0.1", "-p", emu.port};
        return true;
    }
    Bytes af1() const { return kvtest::readFile(dir.file("flash/af1.bin")); }
    std::vector<std::string> with(std::vector<std::string> args) const
    {
        args.insert(args.begin(), link.begin(), link.end());
        return args;
    }
};

struct ObjcopyCase {
    const char *name;
    const char *make; // the shell command that makes app.out from app.bin
};

void PrintTo(const ObjcopyCase &c, std::ostream *os) { *os << c.name; }

class AddressedImageFromBuildTools : public testing::TestWithParam<ObjcopyCase> {};

TEST_P(AddressedImageFromBuildTools, ProgramsTheSourceBinary)
{
    Module m;
    const Bytes source = kvtest::patternBytes(5000, 77);
    m.dir.write("app.bin", source);
    ASSERT_TRUE(shell(m.dir, GetParam().make)) << GetParam().make;
    ASSERT_TRUE(m.start());
    RunResult r = flashprogram(m.with({"-e1", "--image", m.dir.file("app.out"), "--verify"}));
    EXPECT_EQ(m.emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "Programming " + m.dir.file("app.out") + " to address 134217728\n");
    const Bytes af1 = m.af1();
    EXPECT_TRUE(slice(af1, 0, source.size()) == source);
    EXPECT_TRUE(slice(af1, source.size(), 4000) == Bytes(4000, 0xFF)) << "gaps are not written";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, AddressedImageFromBuildTools,
    testing::Values(
        ObjcopyCase{"IntelHex", "objcopy -I binary -O ihex --change-addresses 0x08000000 app.bin app.out"},
        ObjcopyCase{"SRecord", "objcopy -I binary -O srec --change-addresses 0x08000000 app.bin app.out"},
        ObjcopyCase{"SRecordS3",
                    "objcopy -I binary -O srec --srec-forceS3 --change-addresses 0x08000000 app.bin app.out"},
        ObjcopyCase{"Elf",
                    "objcopy -I binary -O elf32-i386 -B i386 app.bin app.o && "
                    "printf 'SECTIONS { . = 0x20000000; .text : AT(0x08000000) { app.o(.data) } }' > app.ld && "
                    "ld -m elf_i386 -T app.ld -o app.out app.o"}),
    [](const auto &info) { return std::string(info.param.name); });

// --erase-touched erases exactly the pages the runs touch: pages 1 and 4
// here; every other page keeps what it held.
TEST(AddressedImage, EraseTouchedErasesOnlyThePagesTheRunsTouch)
{
    Module m;
    const Bytes a = kvtest::patternBytes(100, 3), b = kvtest::patternBytes(10, 4);
    const std::string hex =
        imageWrite_intelHex({{0x08000900, a}, {0x08002000, b}});
    m.dir.write("two.hex", Bytes(hex.begin(), hex.end()));
    ASSERT_TRUE(m.start());
    RunResult r = flashprogram(m.with({"--image", m.dir.file("two.hex"), "--erase-touched", "-v"}));
    EXPECT_EQ(m.emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("Erasing AF1 with mask 4800000000000000\n"), std::string::npos) << r.err;
    const Bytes af1 = m.af1();
    Bytes page1(2048, 0xFF);
    std::copy(a.begin(), a.end(), page1.begin() + 0x100);
    Bytes page4(2048, 0xFF);
    std::copy(b.begin(), b.end(), page4.begin());
    EXPECT_TRUE(slice(af1, 0, 2048) == Bytes(2048, 0x5A));
    EXPECT_TRUE(slice(af1, 2048, 2048) == page1);
    EXPECT_TRUE(slice(af1, 4096, 4096) == Bytes(4096, 0x5A));
    EXPECT_TRUE(slice(af1, 8192, 2048) == page4);
    EXPECT_TRUE(slice(af1, 10240, BLOCK - 10240) == Bytes(BLOCK - 10240, 0x5A));
}

// The last 2048 bytes of a block have no erase page: with the block
// mass-erased in the same run, --erase-touched takes a run there.
TEST(AddressedImage, LastTwoKiBWithTheBlockMassErased)
{
    Module m;
    const Bytes tail = kvtest::patternBytes(600, 6);
    const std::string hex = imageWrite_intelHex({{0x08020100, tail}});
    m.dir.write("tail.hex", Bytes(hex.begin(), hex.end()));
    ASSERT_TRUE(m.start());
    RunResult r = flashprogram(m.with({"-e1", "--image", m.dir.file("tail.hex"), "--erase-touched"}));
    EXPECT_EQ(m.emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    const Bytes af1 = m.af1();
    EXPECT_TRUE(slice(af1, 0x20100, tail.size()) == tail);
    EXPECT_TRUE(slice(af1, 0, 0x20100) == Bytes(0x20100, 0xFF));
}

// Read a block back as Intel HEX, program that file into an erased module,
// compare it with flash: equal. A file with other bytes compares different.
TEST(AddressedImage, HexRoundTripThroughBothPrograms)
{
    Module first;
    const Bytes image = kvtest::patternBytes(3000, 9);
    first.dir.write("image.bin", image);
    ASSERT_TRUE(first.start());
    ASSERT_EQ(flashprogram(first.with({"-e1", "-a", "0x08000400:" + first.dir.file("image.bin")})).status, 0);
    RunResult saved = flashread(first.with({"-a", "0x08000400:3000:" + first.dir.file("out.hex"), "--format", "ihex"}));
    ASSERT_EQ(saved.status, 0) << describe(saved);
    RunResult srec = flashread(first.with({"-a", "0x08000400:3000:" + first.dir.file("out.srec"), "--format", "srec"}));
    ASSERT_EQ(srec.status, 0) << describe(srec);
    EXPECT_EQ(first.emu.stop(), 0);
    for (const char *name : {"out.hex", "out.srec"}) {
        std::vector<ImageRun> runs;
        ASSERT_EQ(imageRead_file(first.dir.file(name).c_str(), &runs, nullptr, nullptr), 0) << name;
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].address, 0x08000400u);
        EXPECT_TRUE(runs[0].bytes == image) << name;
    }

    Module second;
    ASSERT_TRUE(second.start());
    RunResult programmed = flashprogram(second.with({"-e1", "--image", first.dir.file("out.hex")}));
    ASSERT_EQ(programmed.status, 0) << describe(programmed);
    RunResult same = flashread(second.with({"-c", "--image", first.dir.file("out.hex")}));
    EXPECT_EQ(same.status, 0) << describe(same);
    Bytes other = image;
    other[17] ^= 0xFF;
    const std::string otherHex = imageWrite_intelHex({{0x08000400, other}});
    second.dir.write("other.hex", Bytes(otherHex.begin(), otherHex.end()));
    RunResult differ = flashread(second.with({"-c", "--image", second.dir.file("other.hex")}));
    EXPECT_EQ(second.emu.stop(), 0);
    EXPECT_EQ(differ.status, 1) << describe(differ);
    char line[128];
    std::snprintf(line, sizeof line, "Compare Image: flash 0x08000411 holds 0x%02x, file has 0x%02x\n",
                  image[17], other[17]);
    EXPECT_EQ(differ.err, line);
}

struct RefusalCase {
    const char *name;
    std::vector<std::string> files; // name, then its text ("@bin" for raw bytes)
    std::vector<std::string> extra;
    std::string err;                // %D is the folder
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class AddressedImageRefused : public testing::TestWithParam<RefusalCase> {};

std::string expand(std::string s, const std::string &dir)
{
    for (size_t at; (at = s.find("%D")) != std::string::npos;)
        s.replace(at, 2, dir);
    return s;
}

// Refused before the link opens: nothing listens on port 1.
TEST_P(AddressedImageRefused, BeforeTheLinkWithTheFileAndWhere)
{
    const RefusalCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", "1"};
    for (size_t i = 0; i + 1 < c.files.size(); i += 2) {
        const std::string &text = c.files[i + 1];
        dir.write(c.files[i], text == "@bin" ? Bytes{1, 2, 3, 4} : Bytes(text.begin(), text.end()));
        args.insert(args.end(), {"--image", dir.file(c.files[i])});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = flashprogram(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, expand(c.err, dir.path));
}

// A folder given as a file: the system's text once, not as the reason too.
TEST(AddressedImage, FolderSaysIsADirectoryOnce)
{
    TempDir dir;
    const RunResult r = flashprogram({"-s", "127.0.0.1", "-p", "1", "--image", dir.subdir("folder")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Image " + dir.file("folder") + ": Is a directory\n");
}

// An addressed file given where a raw image goes is refused before the
// link opens (nothing listens on port 1), whichever option gave it.
TEST(AddressedImage, AddressedFileAsRawImageIsRefused)
{
    TempDir dir;
    const std::string hex = imageWrite_intelHex({{0x08000000, {1, 2, 3, 4}}});
    const std::string srec = imageWrite_sRecord({{0x08000000, {1, 2, 3, 4}}});
    const std::string hexPath = dir.write("app.hex", Bytes(hex.begin(), hex.end()));
    const std::string srecPath = dir.write("app.srec", Bytes(srec.begin(), srec.end()));
    const std::string elfPath = dir.write("app.elf", elfWriter_write({{0x08000000, {1, 2, 3, 4}}}, 32));
    const std::string link[] = {"-s", "127.0.0.1", "-p", "1"};
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-1", hexPath}, "Image " + hexPath + ": an Intel HEX file carries its own addresses: give it with --image: Invalid argument\n"},
        {{"-0", srecPath}, "Image " + srecPath + ": an S-record file carries its own addresses: give it with --image: Invalid argument\n"},
        {{"-w", elfPath}, "Image " + elfPath + ": an ELF file carries its own addresses: give it with --image: Invalid argument\n"},
        {{"-a", "0x08001000:" + hexPath}, "Image " + hexPath + ": an Intel HEX file carries its own addresses: give it with --image: Invalid argument\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args(std::begin(link), std::end(link));
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = flashprogram(args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
}

// Its neighbours are raw images still: a binary that starts with ':' and
// a text file program byte for byte.
TEST(AddressedImage, RawImagesThatStartLikeTextStillProgram)
{
    Module m;
    const Bytes colon = {':', '1', '0', '0', '0', 0x00, 0xFF, 0x12};
    const std::string text = "Serial 0042\n";
    m.dir.write("colon.bin", colon);
    m.dir.write("serial.txt", Bytes(text.begin(), text.end()));
    ASSERT_TRUE(m.start());
    RunResult r = flashprogram(m.with({"-e1", "-1", m.dir.file("colon.bin"), "-a", "0x08001000:" + m.dir.file("serial.txt")}));
    EXPECT_EQ(m.emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    const Bytes af1 = m.af1();
    EXPECT_TRUE(slice(af1, 0, colon.size()) == colon);
    EXPECT_TRUE(slice(af1, 0x1000, text.size()) == Bytes(text.begin(), text.end()));
}

// An addressed file of many small runs close together: over an erased
// block they go in one download (the gaps, shorter than the frames of
// another download, filled with 0xFF, which the erase left there anyway);
// over a block the run does not erase every run is its own download and
// the gaps keep what they held.
TEST(AddressedImage, ManySmallRunsMergeOnlyOverErasedPages)
{
    for (const bool erase : {true, false}) {
        TempDir dir;
        dir.subdir("flash");
        dir.write("flash/af1.bin", Bytes(BLOCK, 0x5A));
        std::vector<ImageRun> runs;
        for (uint32_t i = 0; i < 4; i++)
            runs.push_back({0x08000000 + i * 64, kvtest::patternBytes(16, 40 + i)});
        const std::string hex = imageWrite_intelHex(runs);
        const std::string path = dir.write("many.hex", Bytes(hex.begin(), hex.end()));
        kvtest::Emulator emu;
        ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")}));
        std::vector<std::string> args = {"-s", "127.0.0.1", "-p", emu.port, "--image", path};
        if (erase)
            args.push_back("-e1");
        RunResult r = flashprogram(args);
        EXPECT_EQ(emu.stop(), 0);
        ASSERT_EQ(r.status, 0) << describe(r);
        const size_t copies = kvtest::readTrace(dir.file("trace"), "FLASH", "program").size();
        EXPECT_EQ(copies, erase ? 1u : 4u);
        const Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
        for (const ImageRun &run : runs) {
            const size_t at = run.address - 0x08000000;
            EXPECT_TRUE(slice(af1, at, 16) == (erase ? run.bytes : [&] {
                Bytes b(16);
                for (size_t i = 0; i < 16; i++)
                    b[i] = static_cast<uint8_t>(run.bytes[i] & 0x5A);
                return b;
            }()));
            EXPECT_TRUE(slice(af1, at + 16, 48) == Bytes(48, erase ? 0xFF : 0x5A)) << "gap after " << at;
        }
        EXPECT_TRUE(kvtest::readTrace(dir.file("trace"), "FLASH", "nor-conflict").empty() || !erase);
    }
}

// Two --image files whose runs overlap are compared at the bytes they
// share: a later run that starts inside an earlier one is held against the
// earlier run's bytes at that offset, never against its first bytes. The
// same bytes there program once; other bytes are refused before the link
// opens, naming the shared range.
struct OverlapCase {
    const char *name;
    Bytes b;          // b.hex's bytes at 0x08000002; a.hex holds 01 02 03 04 at 0x08000000
    std::string err;  // empty: accepted, flash then holds `flash` from 0x08000000
    Bytes flash;
};

void PrintTo(const OverlapCase &c, std::ostream *os) { *os << c.name; }

class AddressedImageOverlap : public testing::TestWithParam<OverlapCase> {};

TEST_P(AddressedImageOverlap, ComparedWhereTheyMeet)
{
    const OverlapCase &c = GetParam();
    Module m;
    const std::string a = imageWrite_intelHex({{0x08000000, {1, 2, 3, 4}}});
    const std::string b = imageWrite_intelHex({{0x08000002, c.b}});
    m.dir.write("a.hex", Bytes(a.begin(), a.end()));
    m.dir.write("b.hex", Bytes(b.begin(), b.end()));
    ASSERT_TRUE(m.start());
    RunResult r = flashprogram(
        m.with({"-e1", "--image", m.dir.file("a.hex"), "--image", m.dir.file("b.hex"), "--verify"}));
    EXPECT_EQ(m.emu.stop(), 0);
    if (!c.err.empty()) {
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.err, expand(c.err, m.dir.path));
        EXPECT_TRUE(m.af1() == Bytes(BLOCK, 0x5A)) << "refused before anything was erased";
        return;
    }
    ASSERT_EQ(r.status, 0) << describe(r);
    const Bytes af1 = m.af1();
    EXPECT_TRUE(slice(af1, 0, c.flash.size()) == c.flash);
    EXPECT_TRUE(slice(af1, c.flash.size(), 16) == Bytes(16, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressedImageOverlap,
    testing::Values(
        OverlapCase{"SameBytesAtAnOffset", {3, 4}, "", {1, 2, 3, 4}},
        OverlapCase{"SameBytesThenMore", {3, 4, 5, 6}, "", {1, 2, 3, 4, 5, 6}},
        // 01 02 are a.hex's first bytes, but not the ones at 0x08000002.
        OverlapCase{"OtherBytesThatMatchTheEarlierStart", {1, 2}, 
                    "Image %D/b.hex 0x08000002-0x08000003: overlaps %D/a.hex with other bytes: Invalid argument\n",
                    {}},
        OverlapCase{"OtherBytesPastTheSharedOnes", {1, 2, 5},
                    "Image %D/b.hex 0x08000002-0x08000003: overlaps %D/a.hex with other bytes: Invalid argument\n",
                    {}},
        OverlapCase{"LastSharedByteDiffers", {3, 9}, 
                    "Image %D/b.hex 0x08000002-0x08000003: overlaps %D/a.hex with other bytes: Invalid argument\n",
                    {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The block's last 2048 bytes (0x08020000-0x080207FF), past page 63, are
// erased by a mass erase only. Two runs of one file with a gap there merge
// into one download with a 0xFF fill only when the block is mass-erased:
// over page erases or no erase the gap keeps what it holds (0x5A here, and
// --verify would find a fill there different). The rest of AF1 starts out
// blank, so the runs program and read back in every case.
struct PastTheLastPageCase {
    const char *name;
    std::vector<std::string> erase;
    size_t copies;
    uint8_t gap; // what the gap holds afterwards
};

void PrintTo(const PastTheLastPageCase &c, std::ostream *os) { *os << c.name; }

class AddressedImagePastTheLastPage : public testing::TestWithParam<PastTheLastPageCase> {};

TEST_P(AddressedImagePastTheLastPage, MergesOnlyOverAMassErase)
{
    const PastTheLastPageCase &c = GetParam();
    TempDir dir;
    dir.subdir("flash");
    Bytes start(BLOCK, 0xFF);
    std::fill(start.begin() + 0x20000, start.begin() + 0x20010, 0x5A);
    dir.write("flash/af1.bin", start);
    const Bytes one = kvtest::patternBytes(16, 61), two = kvtest::patternBytes(16, 62);
    const std::string hex = imageWrite_intelHex({{0x0801FFF0, one}, {0x08020010, two}});
    const std::string path = dir.write("tail.hex", Bytes(hex.begin(), hex.end()));
    kvtest::Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")}));
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", emu.port};
    args.insert(args.end(), c.erase.begin(), c.erase.end());
    args.insert(args.end(), {"--image", path, "--verify"});
    RunResult r = flashprogram(args);
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(kvtest::readTrace(dir.file("trace"), "FLASH", "program").size(), c.copies);
    const Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    EXPECT_TRUE(slice(af1, 0x1FFF0, 16) == one);
    EXPECT_TRUE(slice(af1, 0x20000, 16) == Bytes(16, c.gap));
    EXPECT_TRUE(slice(af1, 0x20010, 16) == two);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressedImagePastTheLastPage,
    testing::Values(PastTheLastPageCase{"PageErasesOnly", {"-e1,62-63"}, 2, 0x5A},
                    PastTheLastPageCase{"NoErase", {}, 2, 0x5A},
                    PastTheLastPageCase{"MassErase", {"-e1"}, 1, 0xFF}),
    [](const auto &info) { return std::string(info.param.name); });

// Counts the pauses between images.
class PauseCounter : public RunSink {
public:
    int pauses = 0;
    void pause() override { pauses++; }
};

// An ELF of many tiny runs over flash that the run does not erase (so no
// run can be merged with the next): every run is its own download and
// copy, staged one after another in shared RAM, and only the file's last
// copy in the block is followed by the pause. Flash is what the runs one by
// one would leave.
TEST(AddressedImage, ManyTinyRunsOfOneFileShareOnePause)
{
    TempDir dir;
    dir.subdir("flash");
    dir.write("flash/af0.bin", Bytes(BLOCK, 0x5A));
    dir.write("flash/af1.bin", Bytes(BLOCK, 0x5A));
    constexpr uint32_t AF0 = 0x06000000, RUNS = 300, STRIDE = 400, SIZE = 8;
    std::vector<ImageRun> runs;
    for (uint32_t i = 0; i < RUNS; i++)
        runs.push_back({AF0 + i * STRIDE, kvtest::patternBytes(SIZE, 100 + i)});
    const std::string elf = dir.write("many.elf", elfWriter_write(runs, 32));
    const Bytes tailBytes = kvtest::patternBytes(16, 7);
    const std::string tailHex = imageWrite_intelHex({{0x08000000, tailBytes}});
    const std::string tail = dir.write("tail.hex", Bytes(tailHex.begin(), tailHex.end()));
    kvtest::Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")}));

    RunPlan plan;
    plan.link.host = "127.0.0.1";
    plan.link.port = static_cast<uint16_t>(std::stoi(emu.port));
    for (const std::string &file : {elf, tail}) {
        RunPlanImage image;
        image.kind = RunPlanImage::File;
        image.path = file;
        plan.images.push_back(image);
    }
    RunContext ctx;
    ctx.timeouts.imagePauseMs = 1; // counted here, not timed
    PauseCounter sink;
    ctx.sink = &sink;
    const ::RunResult result = runPlan_run(&ctx, plan);
    EXPECT_EQ(emu.stop(), 0);
    ASSERT_TRUE(result.ok()) << ctx.failure.message();

    EXPECT_EQ(sink.pauses, 1) << "one pause after the ELF's runs, before tail.hex";
    std::vector<uint32_t> sources;
    for (const kvtest::TraceLine &t : kvtest::readTrace(dir.file("trace"), "RX"))
        if (t["svc"] == "2" && (t["sub"] == "0x82" || t["sub"] == "0x02"))
            sources.push_back(static_cast<uint32_t>(std::stoul(t["src"], nullptr, 16)));
    ASSERT_EQ(sources.size(), RUNS + 1);
    for (uint32_t i = 0; i < RUNS; i++)
        EXPECT_EQ(sources[i], 0x04000000 + i * SIZE) << "run " << i << " staged after the ones before it";
    EXPECT_EQ(sources[RUNS], 0x04000000u) << "after the pause, the staging area from its start";

    const Bytes af0 = kvtest::readFile(dir.file("flash/af0.bin"));
    Bytes want(BLOCK, 0x5A);
    for (const ImageRun &run : runs)
        for (size_t i = 0; i < SIZE; i++)
            want[run.address - AF0 + i] = static_cast<uint8_t>(run.bytes[i] & 0x5A);
    EXPECT_TRUE(af0 == want);
    const Bytes af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    for (size_t i = 0; i < tailBytes.size(); i++)
        EXPECT_EQ(af1[i], tailBytes[i] & 0x5A);
}

const std::string kGood = ":020000040800F2\n:0400000001020304F2\n:00000001FF\n"; // 01 02 03 04 at 0x08000000

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressedImageRefused,
    testing::Values(
        RefusalCase{"RawBinary", {"app.bin", "@bin"}, {},
                    "Image %D/app.bin: a raw binary file has no addresses: give it with -a ADDRESS:FILE: Exec format error\n"},
        RefusalCase{"BadChecksum",
                    {"bad.hex", ":020000040800F2\n\n:0400000001020304F3\n:00000001FF\n"},
                    {},
                    "Image %D/bad.hex line 3: bad checksum: Invalid argument\n"},
        RefusalCase{"OverlapWithOtherBytes",
                    {"a.hex", kGood, "b.hex", ":020000040800F2\n:020002000909EA\n:00000001FF\n"},
                    {},
                    "Image %D/b.hex 0x08000002-0x08000003: overlaps %D/a.hex with other bytes: Invalid argument\n"},
        RefusalCase{"OutsideEveryBlock",
                    {"ram.hex", ":020000040400F6\n:0400000001020304F2\n:00000001FF\n"},
                    {},
                    "Image %D/ram.hex 0x04000000-0x04000003: starts outside the flash blocks (WF "
                    "0x03000000-0x030207FF, AF0 0x06000000-0x060207FF, AF1 0x08000000-0x080207FF): Bad address\n"},
        RefusalCase{"LastTwoKiBWithoutMassErase",
                    {"tail.hex", ":020000040802F0\n:0400000001020304F2\n:00000001FF\n"},
                    {"--erase-touched"},
                    "Image %D/tail.hex 0x08020000-0x08020003: the last 2048 bytes of AF1 have no erase page: "
                    "mass-erase the block with -e1: Invalid argument\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
