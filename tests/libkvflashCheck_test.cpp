// kvflash_plan_check and kvflash_plan_description: a plan checked as a run
// checks it, with nothing opened or sent, and what it would do as JSON;
// and the limits and flash geometry that the library exports.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <kvflash.h>

#include "jsonReader.h"
#include "testutil.h"

namespace {

using kvtest::TempDir;

// Holds one library context for the length of a test. The destructor frees it even when a failed
// ASSERT leaves the test early. Copying it would free the same pointer twice, so it is only used
// in place.
struct Context {
    kvflash *m = kvflash_new();
    ~Context() { kvflash_free(m); }
};

// Holds one plan in the same way. Setters fill it through p and kvflash_plan_check reads it
// together with a context, so one context can check several plans in turn.
struct Plan {
    kvflash_plan *p = kvflash_plan_new();
    ~Plan() { kvflash_plan_free(p); }
};

// A plan that a run would refuse, and how it is refused.
struct Refusal {
    // Becomes the last part of the test's name, so it must be unique in the table and use letters,
    // digits and underscores only.
    std::string name;
    // Fills the plan inside the running test, once its temporary folder exists. The setters'
    // results are dropped here, since the refusal has to come from the check.
    std::function<void(kvflash_plan *, const TempDir &)> build;
    // The KVFLASH_STEP_ value that must be blamed: a fault in the images or data belongs to the
    // check step, one in the log path to the log step.
    int step;
    std::string message; // "" when only the step and result are checked
};

// Every row below leaves the message empty, so the test asks only that some message is there;
// exact wording is compared in LogRefusalNamesTheLog.
class PlanCheckRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(PlanCheckRefusal, RefusedAsARunWouldBeWithNothingOpened)
{
    TempDir dir;
    Context c;
    Plan plan;
    GetParam().build(plan.p, dir);
    EXPECT_EQ(kvflash_plan_check(c.m, plan.p), KVFLASH_ERR_PLAN_REFUSED);
    // The context must remember the same result that the call returned, because a caller may ask
    // for it later.
    EXPECT_EQ(kvflash_last_result(c.m), KVFLASH_ERR_PLAN_REFUSED);
    EXPECT_EQ(kvflash_last_step(c.m), GetParam().step);
    if (!GetParam().message.empty())
        EXPECT_EQ(kvflash_message(c.m), GetParam().message);
    else
        EXPECT_STRNE(kvflash_message(c.m), "");
    // A refused plan leaves an empty string, not a null pointer and not a half-made description.
    EXPECT_STREQ(kvflash_plan_description(c.m), "");
}

// Contents do not matter to the cases here, only the length does.
std::vector<uint8_t> bytes(size_t n)
{
    return kvtest::patternBytes(n, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanCheckRefusal,
    testing::Values(
        Refusal{"missing_image",
                [](kvflash_plan *p, const TempDir &d) {
                    // The path lies in the fresh folder but no file was written there, so the
                    // check has to look at the file system to refuse it.
                    kvflash_plan_image_block(p, KVFLASH_BLOCK_AF1, d.file("none.bin").c_str());
                },
                KVFLASH_STEP_CHECK, ""},
        Refusal{"raw_image_too_big_for_its_block",
                [](kvflash_plan *p, const TempDir &d) {
                    // The file is really written, one byte longer than a block, so that its size
                    // and not its absence is what gets refused.
                    kvflash_plan_image_block(p, KVFLASH_BLOCK_AF1,
                                             d.write("big.bin", bytes(KVFLASH_BLOCK_SIZE + 1)).c_str());
                },
                KVFLASH_STEP_CHECK, ""},
        Refusal{"two_images_overlap",
                [](kvflash_plan *p, const TempDir &) {
                    const std::vector<uint8_t> b = bytes(64);
                    // The first piece covers 0x08000000 to 0x0800003F and the second starts at
                    // 0x08000020, so they share 32 bytes. Each would be accepted alone.
                    kvflash_plan_data(p, 0x08000000, b.data(), b.size());
                    kvflash_plan_data(p, 0x08000020, b.data(), b.size());
                },
                KVFLASH_STEP_CHECK, ""},
        Refusal{"data_outside_flash",
                [](kvflash_plan *p, const TempDir &) {
                    const std::vector<uint8_t> b = bytes(4);
                    // The range table at the end of the file has this address as readable shared
                    // RAM in no flash block, so being readable is not enough for data to be
                    // programmed.
                    kvflash_plan_data(p, 0x04000000, b.data(), b.size());
                },
                KVFLASH_STEP_CHECK, ""},
        Refusal{"log_in_a_missing_folder",
                [](kvflash_plan *p, const TempDir &d) {
                    // The plan has no image or erase, so the log path is the only thing that can
                    // be refused.
                    kvflash_plan_log(p, d.file("no/such/folder/log.jsonl").c_str());
                },
                KVFLASH_STEP_LOG, ""},
        Refusal{"log_that_is_a_folder",
                [](kvflash_plan *p, const TempDir &d) { kvflash_plan_log(p, d.path.c_str()); },
                KVFLASH_STEP_LOG, ""}),
    [](const testing::TestParamInfo<Refusal> &info) { return info.param.name; });

TEST(PlanCheck, LogRefusalNamesTheLog)
{
    TempDir dir;
    Context c;
    Plan plan;
    const std::string log = dir.file("none/log.jsonl");
    kvflash_plan_log(plan.p, log.c_str());
    EXPECT_EQ(kvflash_plan_check(c.m, plan.p), KVFLASH_ERR_PLAN_REFUSED);
    // The whole text is compared: the path as it was given, then the system's wording for ENOENT.
    // The folder is therefore not created on the way.
    EXPECT_EQ(std::string(kvflash_message(c.m)), "Log " + log + ": No such file or directory");
}

TEST(PlanCheck, NullArgumentsAreInvalid)
{
    Context c;
    Plan plan;
    // Without a context there is nowhere to keep a result, so only the return value can be tested.
    // With a null plan the context does record the refusal, as the next lines show.
    EXPECT_EQ(kvflash_plan_check(nullptr, plan.p), KVFLASH_ERR_INVALID);
    EXPECT_EQ(kvflash_plan_check(c.m, nullptr), KVFLASH_ERR_INVALID);
    EXPECT_EQ(kvflash_last_result(c.m), KVFLASH_ERR_INVALID);
    EXPECT_STREQ(kvflash_message(c.m), "Check: Invalid argument");
}

TEST(PlanCheck, AGoodPlanIsDescribedAndNothingIsWritten)
{
    TempDir dir;
    Context c;
    Plan plan;
    const std::string image = dir.write("af1.bin", bytes(3000));
    const std::string log = dir.file("log.jsonl");
    const std::vector<uint8_t> data = bytes(16);
    ASSERT_EQ(kvflash_plan_serial(plan.p, "/dev/ttyUSB7", 0), KVFLASH_OK);
    // All 64 page bits set asks for the whole block, which the description must report as a mass
    // erase.
    ASSERT_EQ(kvflash_plan_erase(plan.p, KVFLASH_BLOCK_AF1, ~uint64_t{0}), KVFLASH_OK);
    // 0x5 is binary 101, so bits 0 and 2 select pages 0 and 2, and the erase is not a mass one.
    ASSERT_EQ(kvflash_plan_erase(plan.p, KVFLASH_BLOCK_WF, 0x5), KVFLASH_OK);
    ASSERT_EQ(kvflash_plan_image_block(plan.p, KVFLASH_BLOCK_AF1, image.c_str()), KVFLASH_OK);
    // This also lies in AF1 but does not overlap the image, whose 3000 bytes end before
    // 0x08000BB8.
    ASSERT_EQ(kvflash_plan_data(plan.p, 0x0801F800, data.data(), data.size()), KVFLASH_OK);
    ASSERT_EQ(kvflash_plan_verify(plan.p, KVFLASH_VERIFY_WRITTEN), KVFLASH_OK);
    // Zero stands for the default chunk; the description must show the resolved number, not the
    // zero.
    ASSERT_EQ(kvflash_plan_chunk(plan.p, 0), KVFLASH_OK);
    ASSERT_EQ(kvflash_plan_unit(plan.p, "SN-1"), KVFLASH_OK);
    ASSERT_EQ(kvflash_plan_log(plan.p, log.c_str()), KVFLASH_OK);

    ASSERT_EQ(kvflash_plan_check(c.m, plan.p), KVFLASH_OK) << kvflash_message(c.m);
    EXPECT_EQ(kvflash_last_step(c.m), KVFLASH_STEP_NONE);
    EXPECT_STREQ(kvflash_message(c.m), "");
    struct stat st;
    // stat fails when the file does not exist, which is what is wanted here: the log path is
    // judged without leaving a file behind.
    EXPECT_NE(stat(log.c_str(), &st), 0) << "a check creates no log";

    // The parsed tree has its own copies of the text, so it stays usable after a later check
    // replaces the context's description.
    const kvjson::Json d = kvjson::parse(kvflash_plan_description(c.m));
    // Keys are compared as a list, so their order counts as well as their presence.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"link", "erases", "images", "verify", "chunk",
                                                  "skip_blank", "unit", "log", "reads"}));
    EXPECT_EQ(d["link"]["kind"].text, "serial");
    EXPECT_EQ(d["link"]["device"].text, "/dev/ttyUSB7");
    EXPECT_FALSE(d["link"]["preamble"].boolean);
    // The size is asserted before the items are indexed, because reading past the end of the
    // vector would be undefined.
    ASSERT_EQ(d["erases"].items.size(), 2u);
    EXPECT_EQ(d["erases"].items[0]["block"].text, "AF1"); // the run's order: AF1, AF0, WF
    EXPECT_TRUE(d["erases"].items[0]["mass"].boolean);
    EXPECT_EQ(d["erases"].items[1]["block"].text, "WF");
    EXPECT_FALSE(d["erases"].items[1]["mass"].boolean);
    ASSERT_EQ(d["erases"].items[1]["pages"].items.size(), 2u);
    EXPECT_EQ(d["erases"].items[1]["pages"].items[0].text, "0");
    EXPECT_EQ(d["erases"].items[1]["pages"].items[1].text, "2");
    ASSERT_EQ(d["images"].items.size(), 2u);
    EXPECT_EQ(d["images"].items[0]["step"].text, "Program AF1");
    EXPECT_EQ(d["images"].items[0]["block"].text, "AF1");
    EXPECT_EQ(d["images"].items[0]["source"].text, image);
    // The reader keeps a number as it was written, so this expects plain decimal digits:
    // 0x08000000 must appear as 134217728.
    EXPECT_EQ(d["images"].items[0]["address"].text, std::to_string(0x08000000));
    EXPECT_EQ(d["images"].items[0]["size"].text, "3000");
    // The step name follows the address: this piece is in AF1 too, yet at 0x0801F800 it is named
    // for the user region.
    EXPECT_EQ(d["images"].items[1]["step"].text, "Program User Region");
    EXPECT_EQ(d["images"].items[1]["source"].text, "data");
    EXPECT_EQ(d["images"].items[1]["address"].text, std::to_string(0x0801F800));
    EXPECT_EQ(d["images"].items[1]["size"].text, "16");
    EXPECT_EQ(d["verify"].text, "written");
    EXPECT_EQ(d["chunk"].text, std::to_string(KVFLASH_CHUNK_DEFAULT));
    EXPECT_EQ(d["unit"].text, "SN-1");
    EXPECT_EQ(d["log"].text, log);

    // A refused check forgets the description it had.
    Plan bad;
    // The same context is used on purpose, since it still holds the good plan's description.
    kvflash_plan_image_block(bad.p, KVFLASH_BLOCK_WF, dir.file("none").c_str());
    EXPECT_EQ(kvflash_plan_check(c.m, bad.p), KVFLASH_ERR_PLAN_REFUSED);
    EXPECT_STREQ(kvflash_plan_description(c.m), "");
}

TEST(PlanCheck, ADefaultPlanIsTheServerOnLocalhost)
{
    // No setter is called, so the values below are those of a new plan.
    Context c;
    Plan plan;
    ASSERT_EQ(kvflash_plan_check(c.m, plan.p), KVFLASH_OK);
    const kvjson::Json d = kvjson::parse(kvflash_plan_description(c.m));
    EXPECT_EQ(d["link"]["kind"].text, "server");
    EXPECT_EQ(d["link"]["host"].text, "localhost");
    EXPECT_EQ(d["link"]["port"].text, "7413");
    EXPECT_EQ(d["link"]["client"].text, "kv_flashprogram");
    EXPECT_TRUE(d["erases"].items.empty());
    EXPECT_TRUE(d["images"].items.empty());
    EXPECT_EQ(d["verify"].text, "none");
    // A missing key would also read as null, but the reader's lookup then reports a failure, so
    // the key must be present with a null value.
    EXPECT_EQ(d["unit"].kind, kvjson::Json::Null);
    EXPECT_EQ(d["log"].kind, kvjson::Json::Null);
}

// The limits as the library reports them are the header's constants, and
// each is the bound the calls keep.
TEST(Limits, TheHeaderConstantsAndTheCallAgree)
{
    const struct {
        int which;
        uint64_t value;
    } limits[] = {
        {KVFLASH_LIMIT_CHUNK_MIN, KVFLASH_CHUNK_MIN},     {KVFLASH_LIMIT_CHUNK_MAX, KVFLASH_CHUNK_MAX},
        {KVFLASH_LIMIT_CHUNK_DEFAULT, KVFLASH_CHUNK_DEFAULT}, {KVFLASH_LIMIT_UNIT_MAX, KVFLASH_UNIT_MAX},
        {KVFLASH_LIMIT_DEVICE_MAX, KVFLASH_DEVICE_MAX},   {KVFLASH_LIMIT_BLOCK_SIZE, KVFLASH_BLOCK_SIZE},
        {KVFLASH_LIMIT_PAGE_SIZE, KVFLASH_PAGE_SIZE},     {KVFLASH_LIMIT_PAGES, KVFLASH_PAGES},
        {KVFLASH_LIMIT_BLOCK_COUNT, KVFLASH_BLOCK_COUNT}, {KVFLASH_LIMIT_SERIAL_BAUD, KVFLASH_SERIAL_BAUD},
    };
    for (const auto &l : limits)
        EXPECT_EQ(kvflash_limit(l.which), l.value) << l.which;
    // Zero means there is no such limit. The upper probe relies on the serial baud having the
    // highest number, so a limit added after it would have to take its place here.
    EXPECT_EQ(kvflash_limit(-1), 0u);
    EXPECT_EQ(kvflash_limit(KVFLASH_LIMIT_SERIAL_BAUD + 1), 0u);
}

TEST(Limits, TheCallsKeepThem)
{
    Plan plan;
    // Each limit is tried from both sides: the largest value is accepted and one more is refused.
    EXPECT_EQ(kvflash_plan_chunk(plan.p, KVFLASH_CHUNK_MAX), KVFLASH_OK);
    EXPECT_EQ(kvflash_plan_chunk(plan.p, KVFLASH_CHUNK_MAX + 1), KVFLASH_ERR_INVALID);
    const std::string unit(KVFLASH_UNIT_MAX, 'u');
    EXPECT_EQ(kvflash_plan_unit(plan.p, unit.c_str()), KVFLASH_OK);
    EXPECT_EQ(kvflash_plan_unit(plan.p, (unit + "u").c_str()), KVFLASH_ERR_INVALID);
    const std::string device(KVFLASH_DEVICE_MAX, 'd');
    EXPECT_EQ(kvflash_plan_serial(plan.p, device.c_str(), 0), KVFLASH_OK);
    EXPECT_EQ(kvflash_plan_serial(plan.p, (device + "d").c_str(), 0), KVFLASH_ERR_INVALID);
}

TEST(Limits, BlocksByIndexAndName)
{
    const struct {
        int block;
        const char *name;
        uint32_t address;
    } blocks[] = {{KVFLASH_BLOCK_WF, "WF", 0x03000000},
                  {KVFLASH_BLOCK_AF0, "AF0", 0x06000000},
                  {KVFLASH_BLOCK_AF1, "AF1", 0x08000000}};
    for (const auto &b : blocks) {
        EXPECT_EQ(kvflash_block_address(b.block), b.address);
        EXPECT_STREQ(kvflash_block_name(b.block), b.name);
        EXPECT_EQ(kvflash_block_named(b.name), b.block);
    }
    // Names are matched without regard to case, but as a whole: "AF" is too short and "AF11" too
    // long.
    EXPECT_EQ(kvflash_block_named("af0"), KVFLASH_BLOCK_AF0);
    for (const char *bad : {"AF2", "", "AF", "AF11"})
        EXPECT_EQ(kvflash_block_named(bad), -1) << bad;
    EXPECT_EQ(kvflash_block_named(nullptr), -1);
    // No block starts at address 0, so 0 can stand for an unknown index; 3 is one past AF1.
    EXPECT_EQ(kvflash_block_address(3), 0u);
    EXPECT_STREQ(kvflash_block_name(-1), "");
}

TEST(Limits, RangesInsideABlockOrARegion)
{
    // The rows sit on the edges. AF1's last byte is 0x080207FF, so one byte there is inside and
    // one byte at 0x08020800 is not. The final row ends at 2^32, where a sum kept in 32 bits would
    // wrap round to 0 and could look like a valid range.
    const struct {
        uint32_t address;
        uint64_t size;
        int block;
        int readable;
    } ranges[] = {
        {0x08000000, KVFLASH_BLOCK_SIZE, KVFLASH_BLOCK_AF1, 1},
        {0x08000000, KVFLASH_BLOCK_SIZE + 1, -1, 0},
        {0x0801F800, 2048, KVFLASH_BLOCK_AF1, 1},
        {0x080207FF, 1, KVFLASH_BLOCK_AF1, 1},
        {0x08020800, 1, -1, 0},
        {0x03000000, 16, KVFLASH_BLOCK_WF, 1},
        {0x04000000, 16, -1, 1}, // shared RAM: readable, no flash
        {0x04000000, 0x30001, -1, 0},
        {0x00000000, 1, -1, 0},
        {0xFFFFFFFF, 1, -1, 0},
    };
    for (const auto &r : ranges) {
        // A block of -1 means the range does not lie wholly inside one flash block.
        EXPECT_EQ(kvflash_range_block(r.address, r.size), r.block) << std::hex << r.address;
        EXPECT_EQ(kvflash_range_readable(r.address, r.size), r.readable) << std::hex << r.address;
    }
}

} // namespace
