// Faults of the C library's interface, each kept by a case: a call on a
// context without a link says KVFLASH_ERR_NOT_OPEN, a refused plan setter
// says why, and the event struct keeps its members' places.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <kvflash.h>

#include "testutil.h"

namespace {

// A context that is created and freed but never given a link, which is the state that the NotOpen
// cases need.
struct Context {
    kvflash *m = kvflash_new();
    ~Context() { kvflash_free(m); }
};

// Frees its plan at the end of the scope, so it can also be used inside a single lambda of a
// table.
struct Plan {
    kvflash_plan *p = kvflash_plan_new();
    ~Plan() { kvflash_plan_free(p); }
};

struct NotOpenCall {
    // Used as the test's name suffix: unique, with letters, digits and underscores only.
    std::string name;
    // Makes one library call on the context it is given and hands back that call's own return
    // value.
    std::function<int(kvflash *)> call;
    int returns; // -ENOTCONN for the first interface, the result for plan calls
    // The step name the context must report afterwards, which shows that the call named its step
    // although it was refused.
    const char *step;
};

class NotOpen : public testing::TestWithParam<NotOpenCall> {};

// A call that needs the link, on a context that never had one: refused with
// KVFLASH_ERR_NOT_OPEN, not as a link that failed.
TEST_P(NotOpen, TheResultIsNotOpen)
{
    Context c;
    const NotOpenCall &call = GetParam();
    // The call has to come first: the three checks after it read what it left in the context.
    EXPECT_EQ(call.call(c.m), call.returns);
    EXPECT_EQ(kvflash_last_result(c.m), KVFLASH_ERR_NOT_OPEN);
    // The errno is the same for both interfaces, even where the call itself returned
    // KVFLASH_ERR_NOT_OPEN instead of a negative errno.
    EXPECT_EQ(kvflash_errno(c.m), ENOTCONN);
    EXPECT_STREQ(kvflash_step(c.m), call.step);
}

// Source for the program and verify calls and destination for the read. At file scope the lambdas
// can use it without a capture; they pass 16 of its 64 bytes.
uint8_t buffer[64];

// Calls that take a block name report that name in their step. Those that take an address report a
// region: 0x0801F800 gives "User Region" for program and verify, while a read is just "Read
// Region".
INSTANTIATE_TEST_SUITE_P(
    Calls, NotOpen,
    testing::Values(
        NotOpenCall{"erase", [](kvflash *m) { return kvflash_erase(m, "AF1"); }, -ENOTCONN,
                    "Erase AF1"},
        NotOpenCall{"erase_pages", [](kvflash *m) { return kvflash_erase_pages(m, "WF", 1); },
                    -ENOTCONN, "Erase WF"},
        NotOpenCall{"program",
                    [](kvflash *m) { return kvflash_program(m, "AF0", buffer, 16, 0, 0); },
                    -ENOTCONN, "Program AF0"},
        NotOpenCall{"program_at",
                    [](kvflash *m) { return kvflash_program_at(m, 0x0801F800, buffer, 16, 0, 0); },
                    -ENOTCONN, "Program User Region"},
        NotOpenCall{"verify", [](kvflash *m) { return kvflash_verify(m, "AF1", buffer, 16); },
                    -ENOTCONN, "Verify AF1"},
        NotOpenCall{"verify_at",
                    [](kvflash *m) { return kvflash_verify_at(m, 0x0801F800, buffer, 16); },
                    -ENOTCONN, "Verify User Region"},
        NotOpenCall{"read", [](kvflash *m) { return kvflash_read(m, 0x08000000, buffer, 16); },
                    -ENOTCONN, "Read Region"},
        NotOpenCall{"page_map",
                    [](kvflash *m) {
                        // Only needed as a place for the result; its value after the refusal is
                        // not tested.
                        uint64_t pages = 0;
                        return kvflash_page_map(m, "AF1", &pages);
                    },
                    -ENOTCONN, "Map AF1"},
        NotOpenCall{"run",
                    [](kvflash *m) {
                        // An empty plan has nothing to refuse in itself, so the missing link is
                        // what stops the run, and it does so under the step "Check".
                        Plan plan;
                        return kvflash_run(m, plan.p);
                    },
                    KVFLASH_ERR_NOT_OPEN, "Check"},
        NotOpenCall{"read_file",
                    [](kvflash *m) {
                        // The folder lives only as long as this call, and gives the output a path
                        // that could be written, so the path cannot be the reason for the refusal.
                        kvtest::TempDir dir;
                        return kvflash_read_file(m, 0x08000000, 16, dir.file("out.bin").c_str(),
                                                 KVFLASH_FORMAT_RAW);
                    },
                    KVFLASH_ERR_NOT_OPEN, "Read Region"}),
    [](const testing::TestParamInfo<NotOpenCall> &info) { return info.param.name; });

// One setter call with arguments it must refuse, and the exact reason that the plan must then
// hold.
struct SetterRefusal {
    std::string name;
    std::function<int(kvflash_plan *)> call;
    // Compared in full, so a change of wording in the library needs the same change in the table.
    const char *reason;
};

class PlanSetterRefusal : public testing::TestWithParam<SetterRefusal> {};

// A refused setter says why in the plan; the setter after it that takes
// its arguments clears the reason.
TEST_P(PlanSetterRefusal, TheReasonIsKeptInThePlan)
{
    Plan plan;
    // An accepted call first shows that success leaves the reason empty, so the text found later
    // comes from the refused call.
    ASSERT_EQ(kvflash_plan_chunk(plan.p, KVFLASH_CHUNK_MAX), KVFLASH_OK);
    EXPECT_STREQ(kvflash_plan_error(plan.p), "");
    EXPECT_EQ(GetParam().call(plan.p), KVFLASH_ERR_INVALID);
    EXPECT_STREQ(kvflash_plan_error(plan.p), GetParam().reason);
    // Zero picks the default chunk and is accepted, which must clear the reason. A caller
    // therefore has to read it before the next setter call.
    EXPECT_EQ(kvflash_plan_chunk(plan.p, 0), KVFLASH_OK);
    EXPECT_STREQ(kvflash_plan_error(plan.p), "");
}

// Several reasons spell out limits and block numbers in digits, such as 1504, 128 and 255, so
// changing one of those constants means changing the text here too.
INSTANTIATE_TEST_SUITE_P(
    Setters, PlanSetterRefusal,
    testing::Values(
        SetterRefusal{"chunk", [](kvflash_plan *p) { return kvflash_plan_chunk(p, 5000); },
                      "Chunk: 5000 bytes is not 1 to 1504 (0 for 1496)"},
        SetterRefusal{"erase_block", [](kvflash_plan *p) { return kvflash_plan_erase(p, 7, 1); },
                      "Erase: no flash block 7 (0 WF, 1 AF0, 2 AF1)"},
        SetterRefusal{"image_block",
                      [](kvflash_plan *p) { return kvflash_plan_image_block(p, -1, "a.bin"); },
                      "Image: no flash block -1 (0 WF, 1 AF0, 2 AF1)"},
        SetterRefusal{"image_block_twice",
                      [](kvflash_plan *p) {
                          // The first call is the accepted one and sets up the duplicate. The
                          // reason names both files, the refused b.bin and the a.bin that was
                          // kept. The setter does not complain that a.bin is missing, as files are
                          // looked at by the check.
                          kvflash_plan_image_block(p, KVFLASH_BLOCK_AF1, "a.bin");
                          return kvflash_plan_image_block(p, KVFLASH_BLOCK_AF1, "b.bin");
                      },
                      "Image b.bin: AF1 has an image already (a.bin)"},
        SetterRefusal{"image_file", [](kvflash_plan *p) { return kvflash_plan_image_file(p, ""); },
                      "Image: no file given"},
        SetterRefusal{"image_at",
                      [](kvflash_plan *p) { return kvflash_plan_image_at(p, 0x08000000, nullptr); },
                      "Image: no file given"},
        SetterRefusal{"data",
                      [](kvflash_plan *p) { return kvflash_plan_data(p, 0x08000000, nullptr, 4); },
                      "Data: no bytes given"},
        SetterRefusal{"verify", [](kvflash_plan *p) { return kvflash_plan_verify(p, 3); },
                      "Verify: no level 3 (0 none, 1 all, 2 written)"},
        SetterRefusal{"unit",
                      [](kvflash_plan *p) {
                          // One byte over the limit. The temporary string lives until the whole
                          // expression ends, so its pointer is valid during the call.
                          return kvflash_plan_unit(p, std::string(KVFLASH_UNIT_MAX + 1, 'u').c_str());
                      },
                      "Unit: more than 128 bytes"},
        SetterRefusal{"log", [](kvflash_plan *p) { return kvflash_plan_log(p, ""); },
                      "Log: an empty path"},
        SetterRefusal{"server_host",
                      [](kvflash_plan *p) { return kvflash_plan_server(p, "", 7413, nullptr, 0); },
                      "Server: no host given"},
        SetterRefusal{"server_port",
                      [](kvflash_plan *p) { return kvflash_plan_server(p, "h", 0, nullptr, 0); },
                      "Server: port 0"},
        SetterRefusal{"server_client",
                      [](kvflash_plan *p) { return kvflash_plan_server(p, "h", 1, "", 0); },
                      "Server: an empty client name"},
        SetterRefusal{"serial", [](kvflash_plan *p) { return kvflash_plan_serial(p, nullptr, 0); },
                      "Serial: no device given"},
        SetterRefusal{"serial_long",
                      [](kvflash_plan *p) {
                          // One byte over the device limit, 256 where 255 is the most.
                          return kvflash_plan_serial(p, std::string(KVFLASH_DEVICE_MAX + 1, 'd').c_str(), 0);
                      },
                      "Serial: a device name of more than 255 bytes"}),
    [](const testing::TestParamInfo<SetterRefusal> &info) { return info.param.name; });

TEST(PlanSetterRefusal, NoPlanHasNoReason)
{
    // Without a plan the reason has nowhere to be kept, so the call only returns the result, and
    // asking a null plan for its reason gives an empty string that can be printed as it is.
    EXPECT_EQ(kvflash_plan_chunk(nullptr, 5000), KVFLASH_ERR_INVALID);
    EXPECT_STREQ(kvflash_plan_error(nullptr), "");
}

// kvflash_event grows only at its end: the members that callers were built
// against keep their places (the header's rule). The places as the
// 64-bit Linux ABI lays them out.
TEST(EventLayout, MembersKeepTheirPlaces)
{
    // With 4-byte pointers the members after step_name would move, so the numbers below would not
    // hold.
    if (sizeof(void *) != 8)
        GTEST_SKIP() << "the places are those of a 64-bit ABI";
    // The two 4-byte members fill the first 8 bytes, which puts the pointer at 8 without padding.
    // Moving, widening or inserting a member before pages shifts at least one of these places and
    // fails the test.
    EXPECT_EQ(offsetof(kvflash_event, kind), 0u);
    EXPECT_EQ(offsetof(kvflash_event, step), 4u);
    EXPECT_EQ(offsetof(kvflash_event, step_name), 8u);
    EXPECT_EQ(offsetof(kvflash_event, done), 16u);
    EXPECT_EQ(offsetof(kvflash_event, total), 24u);
    EXPECT_EQ(offsetof(kvflash_event, image), 32u);
    EXPECT_EQ(offsetof(kvflash_event, address), 40u);
    EXPECT_EQ(offsetof(kvflash_event, seq), 44u);
    EXPECT_EQ(offsetof(kvflash_event, pages), 48u);
    // A lower bound and not an exact size, because new members may follow pages, which takes bytes
    // 48 to 55.
    EXPECT_GE(sizeof(kvflash_event), 56u);
    // The kinds keep their numbers.
    EXPECT_EQ(KVFLASH_EVENT_STEP, 0);
    // Callers built earlier have these numbers compiled in, so a new kind needs a number that is
    // not taken here.
    EXPECT_EQ(KVFLASH_EVENT_PROGRESS, 1);
    EXPECT_EQ(KVFLASH_EVENT_RESEND, 2);
    EXPECT_EQ(KVFLASH_EVENT_MAP, 3);
    EXPECT_EQ(KVFLASH_EVENT_IMAGE, 4);
}

} // namespace
