// How the runs of --image files are staged in shared RAM and where the
// pause goes: the runs that go to one block share one pause whichever file
// each comes from (two files whose runs take turns pay it once, not at
// every switch), and a plan with pauseEveryImage (--pause-every-image,
// kvflash_plan_pause_every_image) goes back to a pause after every image,
// each staged at the start of shared RAM: the frames of the same runs
// given one by one as bytes (--data), which were never staged together.
#include <gtest/gtest.h>

#include <kvflash.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "imageWrite.h"
#include "runPlan.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::TempDir;

constexpr uint32_t BLOCK = 0x20800;
constexpr uint32_t AF0 = 0x06000000, AF1 = 0x08000000;
constexpr uint32_t SHARED_RAM = 0x04000000;

class PauseCounter : public RunSink {
public:
    int pauses = 0;
    void pause() override { pauses++; }
};

// Two files whose runs take turns in AF0 (a, b, a, b, ...: none close
// enough to its file's next run to merge, and flash that is not erased),
// and one run of b in AF1.
struct TwoFiles {
    std::vector<ImageRun> a, b;
    std::vector<ImageRun> all; // by address
    TwoFiles()
    {
        for (uint32_t i = 0; i < 8; i++) {
            ImageRun run{AF0 + i * 0x200, kvtest::patternBytes(24 + i, 300 + i)};
            (i % 2 == 0 ? a : b).push_back(run);
            all.push_back(run);
        }
        ImageRun last{AF1 + 0x100, kvtest::patternBytes(40, 399)};
        b.push_back(last);
        all.push_back(last);
    }
};

// One whole run of a plan against a fresh emulator (AF0 and AF1 full of
// 0x5A): the frames the module received (without their times), the source
// address of every copy, the pauses, and the flash.
struct Outcome {
    bool ok = false;
    std::string failure;
    std::vector<std::string> rx;
    std::vector<uint32_t> copySources;
    int pauses = 0;
    Bytes af0, af1;
};

Outcome runOnce(const std::function<void(RunPlan *, const TempDir &)> &build)
{
    TempDir dir;
    dir.subdir("flash");
    dir.write("flash/af0.bin", Bytes(BLOCK, 0x5A));
    dir.write("flash/af1.bin", Bytes(BLOCK, 0x5A));
    Outcome o;
    kvtest::Emulator emu;
    if (!emu.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")})) {
        ADD_FAILURE() << emu.ready;
        return o;
    }
    RunPlan plan;
    plan.link.host = "127.0.0.1";
    plan.link.port = static_cast<uint16_t>(std::stoi(emu.port));
    build(&plan, dir);
    RunContext ctx;
    ctx.timeouts.imagePauseMs = 1; // counted here, not timed
    PauseCounter sink;
    ctx.sink = &sink;
    const ::RunResult result = runPlan_run(&ctx, plan);
    EXPECT_EQ(emu.stop(), 0);
    o.ok = result.ok();
    o.failure = ctx.failure.message();
    o.pauses = sink.pauses;
    for (const kvtest::TraceLine &t : kvtest::readTrace(dir.file("trace"), "RX")) {
        o.rx.push_back(t.text.substr(t.text.find(' ') + 1));
        // A copy names where in shared RAM it copies from.
        if (t["svc"] == "2" && !t["src"].empty())
            o.copySources.push_back(static_cast<uint32_t>(std::stoul(t["src"], nullptr, 16)));
    }
    o.af0 = kvtest::readFile(dir.file("flash/af0.bin"));
    o.af1 = kvtest::readFile(dir.file("flash/af1.bin"));
    return o;
}

void addFiles(RunPlan *plan, const TempDir &dir, const TwoFiles &files)
{
    for (const auto &[name, runs] : {std::pair{"a.hex", &files.a}, std::pair{"b.hex", &files.b}}) {
        const std::string hex = imageWrite_intelHex(*runs);
        RunPlanImage image;
        image.kind = RunPlanImage::File;
        image.path = dir.write(name, Bytes(hex.begin(), hex.end()));
        plan->images.push_back(image);
    }
}

// What the runs leave in flash that held 0x5A.
void expectFlash(const Outcome &o, const TwoFiles &files)
{
    Bytes af0(BLOCK, 0x5A), af1(BLOCK, 0x5A);
    for (const ImageRun &run : files.all) {
        Bytes &block = run.address >= AF1 ? af1 : af0;
        const uint32_t start = run.address - (run.address >= AF1 ? AF1 : AF0);
        for (size_t i = 0; i < run.bytes.size(); i++)
            block[start + i] = static_cast<uint8_t>(run.bytes[i] & 0x5A);
    }
    EXPECT_TRUE(o.af0 == af0);
    EXPECT_TRUE(o.af1 == af1);
}

TEST(ImageStaging, RunsOfTwoFilesInOneBlockShareOnePause)
{
    const TwoFiles files;
    const Outcome o = runOnce([&](RunPlan *plan, const TempDir &dir) { addFiles(plan, dir, files); });
    ASSERT_TRUE(o.ok) << o.failure;
    EXPECT_EQ(o.pauses, 1) << "one pause, between AF0's runs and AF1's";
    ASSERT_EQ(o.copySources.size(), files.all.size());
    uint32_t staged = 0;
    for (size_t i = 0; i + 1 < files.all.size(); i++) {
        EXPECT_EQ(o.copySources[i], SHARED_RAM + staged) << "run " << i << " staged after the ones before it";
        staged += static_cast<uint32_t>(files.all[i].bytes.size());
    }
    EXPECT_EQ(o.copySources.back(), SHARED_RAM) << "after the pause, the staging area from its start";
    expectFlash(o, files);
}

// The seed's order: every run its own image, staged at the start of shared
// RAM, a pause after each but the last; exactly the frames of the same runs
// given as bytes one by one.
TEST(ImageStaging, PauseEveryImageGivesTheFramesOfOneImageARun)
{
    const TwoFiles files;
    const Outcome every = runOnce([&](RunPlan *plan, const TempDir &dir) {
        addFiles(plan, dir, files);
        plan->pauseEveryImage = true;
    });
    ASSERT_TRUE(every.ok) << every.failure;
    const Outcome oneByOne = runOnce([&](RunPlan *plan, const TempDir &) {
        for (const ImageRun &run : files.all) {
            RunPlanImage image;
            image.kind = RunPlanImage::Data;
            image.address = run.address;
            image.bytes = run.bytes;
            plan->images.push_back(image);
        }
    });
    ASSERT_TRUE(oneByOne.ok) << oneByOne.failure;
    EXPECT_EQ(every.pauses, static_cast<int>(files.all.size()) - 1);
    EXPECT_EQ(oneByOne.pauses, every.pauses);
    EXPECT_EQ(every.copySources, std::vector<uint32_t>(files.all.size(), SHARED_RAM));
    EXPECT_EQ(every.rx, oneByOne.rx) << "the same frames in the same order";
    expectFlash(every, files);
}

// A single file keeps its frames: the option changes nothing where there
// was one pause anyway (one run), and the default still stages one file's
// runs in one block together (AddressedImage.ManyTinyRunsOfOneFileShareOnePause).
TEST(ImageStaging, OneRunIsTheSameEitherWay)
{
    const std::vector<ImageRun> one = {{AF1, kvtest::patternBytes(3000, 5)}};
    auto build = [&](bool every) {
        return [&, every](RunPlan *plan, const TempDir &dir) {
            const std::string hex = imageWrite_intelHex(one);
            RunPlanImage image;
            image.kind = RunPlanImage::File;
            image.path = dir.write("one.hex", Bytes(hex.begin(), hex.end()));
            plan->images.push_back(image);
            plan->pauseEveryImage = every;
        };
    };
    const Outcome staged = runOnce(build(false));
    const Outcome every = runOnce(build(true));
    ASSERT_TRUE(staged.ok) << staged.failure;
    ASSERT_TRUE(every.ok) << every.failure;
    EXPECT_EQ(staged.rx, every.rx);
    EXPECT_EQ(staged.pauses, 0);
}

// The C library's setter reaches the plan: its run sends the frames of the
// engine's run with pauseEveryImage (the library pauses for real: three
// runs, two seconds).
TEST(ImageStaging, LibrarySetterGivesThePlansFrames)
{
    std::vector<ImageRun> a = {{AF0, kvtest::patternBytes(20, 1)}, {AF0 + 0x400, kvtest::patternBytes(20, 2)}};
    std::vector<ImageRun> b = {{AF0 + 0x200, kvtest::patternBytes(20, 3)}};
    auto files = [&](const TempDir &dir) {
        const std::string ha = imageWrite_intelHex(a), hb = imageWrite_intelHex(b);
        return std::pair{dir.write("a.hex", Bytes(ha.begin(), ha.end())),
                         dir.write("b.hex", Bytes(hb.begin(), hb.end()))};
    };
    const Outcome engine = runOnce([&](RunPlan *plan, const TempDir &dir) {
        const auto [pa, pb] = files(dir);
        for (const std::string &p : {pa, pb}) {
            RunPlanImage image;
            image.kind = RunPlanImage::File;
            image.path = p;
            plan->images.push_back(image);
        }
        plan->pauseEveryImage = true;
    });
    ASSERT_TRUE(engine.ok) << engine.failure;
    EXPECT_EQ(engine.pauses, 2);

    TempDir dir;
    dir.subdir("flash");
    dir.write("flash/af0.bin", Bytes(BLOCK, 0x5A));
    dir.write("flash/af1.bin", Bytes(BLOCK, 0x5A));
    const auto [pa, pb] = files(dir);
    kvtest::Emulator emu;
    ASSERT_TRUE(emu.start({"--port", "0", "--flash-dir", dir.file("flash"), "--trace", dir.file("trace")}));
    kvflash *m = kvflash_new();
    kvflash_plan *plan = kvflash_plan_new();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(kvflash_plan_pause_every_image(nullptr, 1), KVFLASH_ERR_INVALID);
    EXPECT_EQ(kvflash_plan_server(plan, "127.0.0.1", static_cast<uint16_t>(std::stoi(emu.port)), nullptr, 0),
              KVFLASH_OK);
    EXPECT_EQ(kvflash_plan_image_file(plan, pa.c_str()), KVFLASH_OK);
    EXPECT_EQ(kvflash_plan_image_file(plan, pb.c_str()), KVFLASH_OK);
    EXPECT_EQ(kvflash_plan_pause_every_image(plan, 1), KVFLASH_OK);
    EXPECT_EQ(kvflash_run_link(m, plan), KVFLASH_OK) << kvflash_message(m);
    kvflash_plan_free(plan);
    kvflash_free(m);
    EXPECT_EQ(emu.stop(), 0);
    std::vector<std::string> rx;
    for (const kvtest::TraceLine &t : kvtest::readTrace(dir.file("trace"), "RX"))
        rx.push_back(t.text.substr(t.text.find(' ') + 1));
    // The library registers under its own name; the frames to the module
    // are the engine's.
    std::vector<std::string> engineModule, libraryModule;
    for (const std::string &f : engine.rx)
        if (f.find("svc=2 ") != std::string::npos)
            engineModule.push_back(f);
    for (const std::string &f : rx)
        if (f.find("svc=2 ") != std::string::npos)
            libraryModule.push_back(f);
    EXPECT_FALSE(libraryModule.empty());
    EXPECT_EQ(libraryModule, engineModule);
}

} // namespace
