// The reads of a run plan: the library's kvflash_read_file runs a plan of
// one read on its open link and writes the very file kv_flashread writes;
// a read refused by the plan's check sends nothing; a comparison that
// differs ends the engine's run with FlashDiffers and no failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kvflash.h>

#include "runPlan.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Emulator;
using kvtest::TempDir;

constexpr uint32_t AF1 = 0x08000000;
// A range that starts and ends inside AF1's pages, on no word boundary.
constexpr uint32_t RANGE = AF1 + 0x101;
constexpr size_t RANGE_SIZE = 3001;

struct Module {
    TempDir dir;
    Emulator emu;
    std::string trace() const { return dir.file("trace"); }
    size_t requests() const { return kvtest::readTrace(trace(), "RX").size(); }
    size_t unregistered() const { return kvtest::readTrace(trace(), "LINK", "unregister").size(); }
};

// An emulated module whose AF1 holds a pattern, programmed with
// kv_flashprogram.
void startProgrammed(Module *m)
{
    ASSERT_TRUE(m->emu.start({"--port", "0", "--flash-dir", m->dir.file("flash"), "--trace",
                              m->trace()}))
        << m->emu.ready;
    const std::string image = m->dir.write("af1.bin", kvtest::patternBytes(8000, 7));
    const kvtest::RunResult r = kvtest::runProgram(
        {KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", m->emu.port, "-e1", "-1", image});
    ASSERT_EQ(r.status, 0) << r.err;
    // The emulator notes the end of the registration after the program
    // has gone.
    ASSERT_TRUE(kvtest::waitUntil([m] { return m->unregistered() == 1; }));
}

struct FormatCase {
    std::string name;
    const char *option; // kv_flashread's --format
    int format;         // kvflash_read_file's
};

class LibraryReadFile : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LibraryReadFile, WritesTheFileKvFlashreadWrites)
{
    const FormatCase &c = GetParam();
    Module m;
    ASSERT_NO_FATAL_FAILURE(startProgrammed(&m));
    char region[64];
    std::snprintf(region, sizeof region, "0x%08X:%zu:%s", RANGE, RANGE_SIZE,
                  m.dir.file("program.out").c_str());
    const kvtest::RunResult read = kvtest::runProgram({KV_FLASHREAD_BIN, "-s", "127.0.0.1", "-p",
                                                       m.emu.port, "--format", c.option, "-a",
                                                       region});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err, "");

    kvflash *k = kvflash_new();
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(kvflash_open_server(k, "127.0.0.1", static_cast<uint16_t>(std::stoi(m.emu.port)),
                                  nullptr, 5000),
              KVFLASH_OK)
        << kvflash_message(k);
    const std::string out = m.dir.file("library.out");
    EXPECT_EQ(kvflash_read_file(k, RANGE, RANGE_SIZE, out.c_str(), c.format), KVFLASH_OK)
        << kvflash_message(k);
    EXPECT_EQ(kvflash_close(k), 0);
    kvflash_free(k);

    const Bytes expected = kvtest::readFile(m.dir.file("program.out"));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(kvtest::readFile(out), expected);
    if (c.format == KVFLASH_FORMAT_RAW) {
        const Bytes pattern = kvtest::patternBytes(8000, 7);
        EXPECT_EQ(expected, Bytes(pattern.begin() + (RANGE - AF1),
                                  pattern.begin() + (RANGE - AF1) + RANGE_SIZE));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LibraryReadFile,
                         ::testing::Values(FormatCase{"Raw", "bin", KVFLASH_FORMAT_RAW},
                                           FormatCase{"IntelHex", "ihex", KVFLASH_FORMAT_IHEX},
                                           FormatCase{"SRecord", "srec", KVFLASH_FORMAT_SREC}),
                         [](const auto &info) { return info.param.name; });

// A read that the plan's check refuses: nothing goes to the module, the
// failure names the step, and the well-formed neighbour goes through on
// the same context.
struct RefusalCase {
    std::string name;
    uint32_t address;
    size_t size;
    bool directory; // the path is a folder
    int result;
    int step;
};

class LibraryReadFileRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LibraryReadFileRefused, SendsNothing)
{
    const RefusalCase &c = GetParam();
    Module m;
    ASSERT_TRUE(m.emu.start({"--port", "0", "--trace", m.trace()})) << m.emu.ready;
    kvflash *k = kvflash_new();
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(kvflash_open_server(k, "127.0.0.1", static_cast<uint16_t>(std::stoi(m.emu.port)),
                                  nullptr, 5000),
              KVFLASH_OK)
        << kvflash_message(k);
    const std::string good = m.dir.file("out.bin");
    const std::string path = c.directory ? m.dir.subdir("folder") : good;
    const size_t before = m.requests();
    EXPECT_EQ(kvflash_read_file(k, c.address, c.size, path.c_str(), KVFLASH_FORMAT_RAW), c.result)
        << kvflash_message(k);
    EXPECT_EQ(kvflash_last_step(k), c.step) << kvflash_step(k);
    EXPECT_EQ(m.requests(), before) << "a refused read sent a request";
    // The neighbour: a range inside AF1 into a file.
    EXPECT_EQ(kvflash_read_file(k, AF1, 16, good.c_str(), KVFLASH_FORMAT_RAW), KVFLASH_OK)
        << kvflash_message(k);
    EXPECT_EQ(kvtest::readFile(good), Bytes(16, 0xFF));
    EXPECT_GT(m.requests(), before);
    EXPECT_EQ(kvflash_close(k), 0);
    kvflash_free(k);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryReadFileRefused,
    ::testing::Values(
        RefusalCase{"OutputIsAFolder", AF1, 16, true, KVFLASH_ERR_PLAN_REFUSED, KVFLASH_STEP_CHECK},
        // AF1's last byte and the first one past it: two entries of the map.
        RefusalCase{"RangeCrossesTheMap", AF1 + 0x20800 - 1, 2, false, KVFLASH_ERR_PLAN_REFUSED,
                    KVFLASH_STEP_CHECK},
        RefusalCase{"AddressOutsideTheMap", 0xF0000000u, 16, false, KVFLASH_ERR_PLAN_REFUSED,
                    KVFLASH_STEP_CHECK},
        RefusalCase{"SizeZero", AF1, 0, false, KVFLASH_ERR_INVALID, KVFLASH_STEP_READ}),
    [](const auto &info) { return info.param.name; });

// What the engine's sink hears of a comparison.
struct CompareSink : RunSink {
    std::vector<std::string> steps;
    std::vector<std::string> differences;
    int failures = 0;
    void step(const char *name) override { steps.push_back(name); }
    void readBack(bool equal, const char *difference) override
    {
        if (!equal)
            differences.push_back(difference);
    }
    void failed(const RunFailure &) override { failures++; }
};

// A plan of comparisons: one that differs does not stop the next, and the
// run ends with FlashDiffers, no failure, and the link closed as usual.
TEST(RunPlanReads, ComparisonThatDiffersEndsWithFlashDiffers)
{
    Module m;
    ASSERT_NO_FATAL_FAILURE(startProgrammed(&m));
    Bytes other = kvtest::patternBytes(8000, 7);
    other[100] ^= 0x01;
    const std::string differs = m.dir.write("differs.bin", Bytes(other.begin(), other.begin() + 200));
    const std::string same = m.dir.write("same.bin", Bytes(other.begin() + 200, other.begin() + 400));

    RunPlan plan;
    plan.link.host = "127.0.0.1";
    plan.link.port = static_cast<uint16_t>(std::stoi(m.emu.port));
    for (const auto &[address, path] : {std::pair{AF1, differs}, std::pair{AF1 + 200, same}}) {
        RunPlanRead read;
        read.kind = RunPlanRead::Compare;
        read.address = address;
        read.path = path;
        plan.reads.push_back(read);
    }
    char line[128];
    std::snprintf(line, sizeof line, "Compare Region: flash 0x%08x holds 0x%02x, file has 0x%02x",
                  AF1 + 100, other[100] ^ 0x01, other[100]);
    RunContext ctx;
    CompareSink sink;
    ctx.sink = &sink;
    const RunResult result = runPlan_run(&ctx, plan);
    EXPECT_EQ(result.outcome, RunOutcome::FlashDiffers);
    EXPECT_FALSE(result.failure.failed()) << result.failure.message();
    EXPECT_EQ(sink.failures, 0);
    EXPECT_EQ(sink.steps, (std::vector<std::string>{"Connect", "Compare Region", "Compare Region"}));
    EXPECT_EQ(sink.differences, std::vector<std::string>{line});
    EXPECT_TRUE(kvtest::waitUntil([&m] { return m.unregistered() == 2; }))
        << "the link was closed as usual";
}

} // namespace
