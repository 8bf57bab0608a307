// The emulated module's answers to dumps, its flip-after-copy fault, its
// stop on a flash block that cannot be saved, the flash-folder lock, and
// the serial receiver's reset on a hang-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "KHI.h"
#include "ModsimModel.h"
#include "ModsimUart.h"
#include "helpers.h"
#include "module_map.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Images are staged from this address, and the copy command names it as its source.
constexpr uint32_t SHARED_RAM = 0x04000000;
// Image bytes per download. With the 12 bytes in front of them a full request has 1508 payload
// bytes, within the limit of 1516.
constexpr uint32_t CHUNK = 1496;

// A request frame of the given service from a list of bytes and words.
struct Request {
    explicit Request(uint8_t service) { KHI_Frame_init(&f, service, 0); }
    // The adders return the request itself, so that a payload can be written as one chain in wire
    // order.
    Request &byte(uint8_t b)
    {
        KHI_Frame_add_Byte(&f, b);
        return *this;
    }
    Request &word(uint32_t w)
    {
        KHI_Frame_add_LE_U32(&f, w);
        return *this;
    }
    Request &bytes(const uint8_t *b, size_t n)
    {
        KHI_Frame_add(&f, b, n);
        return *this;
    }
    KHI_Frame f;
};

// A dump request is ten bytes: sub-command 0x04, the address, a width byte of 0 and the number of
// 32-bit words, not bytes.
Request dumpRequest(uint32_t address, uint32_t count)
{
    Request r(KHI_SVC_ROMDBG);
    r.byte(0x04).word(address).byte(0x00).word(count);
    return r;
}

// The module with a helper that stages an image in shared RAM and copies
// it into flash, as the tool's programming step does.
struct Emulated {
    explicit Emulated(const ModsimModel::Options &o = {}, ModsimTrace *trace = nullptr) : model(o, trace) {}

    // The action and the reply payload.
    ModsimModel::Action send(const Request &r, Bytes *payload = nullptr)
    {
        // The payload is copied out only when the module replies; for any other action the
        // caller's vector keeps its contents.
        KHI_Frame reply{};
        ModsimModel::Action a = model.handle(r.f, &reply);
        if (payload != nullptr && a == ModsimModel::Action::Reply)
            payload->assign(reply.payload, reply.payload + KHI_Frame_length(&reply));
        return a;
    }
    // Downloads the image in chunks; the action and reply of the copy.
    ModsimModel::Action program(uint32_t dest, const Bytes &image, Bytes *copyReply)
    {
        uint32_t sum = 0;
        for (uint8_t b : image)
            sum += b;
        // The last chunk takes what is left: 3001 bytes go out as 1496, 1496 and 9.
        for (uint32_t off = 0; off < image.size(); off += CHUNK) {
            const uint16_t n = static_cast<uint16_t>(std::min<size_t>(CHUNK, image.size() - off));
            uint8_t len[2];
            put_le16(len, n);
            Request dl(KHI_SVC_DL);
            // Field order is sub-command, sequence, total size, chunk length, address; only the
            // length is 16 bits wide, which is why it goes through bytes().
            dl.byte(0x01).byte(seq).word(static_cast<uint32_t>(image.size())).bytes(len, 2).word(SHARED_RAM + off);
            dl.bytes(image.data() + off, n);
            Bytes ack;
            EXPECT_EQ(send(dl, &ack), ModsimModel::Action::Reply);
            EXPECT_EQ(ack, (Bytes{0x05, seq})) << "download at offset " << off;
            // The counter is a byte and wraps from 255 to 0. It also runs on from one program()
            // call to the next.
            seq++;
        }
        Request copy(KHI_SVC_DL);
        copy.byte(0x02).byte(seq++).word(dest).word(static_cast<uint32_t>(image.size())).word(SHARED_RAM);
        // The checksum word is the complement of the byte sum: bytes 01 and 02 add up to 3 and are
        // sent as 0xFFFFFFFC.
        copy.word(~sum).word(0x08000000);
        return send(copy, copyReply);
    }
    ModsimModel model;
    uint8_t seq = 0;
};

// Repeatable pseudo-random bytes: the same seed gives the same image on each run, so expected
// contents can be computed again. The unsigned arithmetic wraps by design.
Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1u;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after a short
        // cycle.
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// ---- Dumps ----

// Every flash block holds a distinct pattern, except a gap of erased bytes
// at 0x100-0x1FF of each, so that a dump shows programmed and erased words
// side by side.
struct DumpFixture {
    // Programs each block in two copies, around the gap. The gap is never written, so its 0xFF
    // comes from the module's own erased state and not from the image.
    DumpFixture()
    {
        for (size_t b = 0; b < FLASH_BLOCK_COUNT; b++) {
            const MemBlock &m = memBlocks[flashBlocks[b].memBlock];
            // The seeds 7, 8 and 9 keep the blocks apart, so a dump answered from the wrong block
            // fails the comparison.
            content[b] = pattern(m.size, static_cast<uint32_t>(b) + 7);
            std::fill(content[b].begin() + 0x100, content[b].begin() + 0x200, 0xFF);
            Bytes head(content[b].begin(), content[b].begin() + 0x100);
            Bytes tail(content[b].begin() + 0x200, content[b].end());
            Bytes r1, r2;
            EXPECT_EQ(module.program(m.start, head, &r1), ModsimModel::Action::Reply);
            EXPECT_EQ(module.program(m.start + 0x200, tail, &r2), ModsimModel::Action::Reply);
            EXPECT_EQ(r1.at(0), 0x05);
            EXPECT_EQ(r2.at(0), 0x05);
        }
    }
    // Built on the first call and then shared by the dump cases, which only read. A failed
    // expectation in the constructor is reported under whichever case runs first.
    static DumpFixture &shared()
    {
        static DumpFixture f; // programming three whole blocks once is enough
        return f;
    }
    Emulated module;
    Bytes content[FLASH_BLOCK_COUNT];
};

enum class At { BlockStart, LastWordAtBlockEnd, AcrossErasedGap };

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct DumpCase {
    const char *name;
    size_t block;
    At at;
    uint32_t count;
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const DumpCase &c, std::ostream *os)
{
    *os << c.name;
}

// 378 words are the most one reply can hold: 2 + 4 * 378 = 1514 bytes, where 379 would need 1518
// and the limit is 1516. The cases use one, two, almost full and full replies at both edges of
// blocks.
const DumpCase dumpCases[] = {
    {"WF_Start_1", 0, At::BlockStart, 1},
    {"WF_Start_2", 0, At::BlockStart, 2},
    {"WF_Start_377", 0, At::BlockStart, 377},
    {"WF_Start_378", 0, At::BlockStart, 378},
    {"WF_End_1", 0, At::LastWordAtBlockEnd, 1},
    {"WF_End_378", 0, At::LastWordAtBlockEnd, 378},
    {"AF0_Start_2", 1, At::BlockStart, 2},
    {"AF0_End_2", 1, At::LastWordAtBlockEnd, 2},
    {"AF0_End_377", 1, At::LastWordAtBlockEnd, 377},
    {"AF1_Start_1", 2, At::BlockStart, 1},
    {"AF1_Start_378", 2, At::BlockStart, 378},
    {"AF1_End_1", 2, At::LastWordAtBlockEnd, 1},
    {"AF1_End_2", 2, At::LastWordAtBlockEnd, 2},
    {"AF1_End_378", 2, At::LastWordAtBlockEnd, 378},
    {"AF1_AcrossErasedGap_100", 2, At::AcrossErasedGap, 100},
};

class ModsimDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(ModsimDump, AnswersExactlyTheWordsAskedFor)
{
    const DumpCase &c = GetParam();
    DumpFixture &fx = DumpFixture::shared();
    const MemBlock &m = memBlocks[flashBlocks[c.block].memBlock];
    // At the end of a block the start is moved back so that the last word asked for is the block's
    // last: two words in a block of 0x20800 bytes start at 0x207F8. From 0xC0, 100 words cover 16
    // programmed, 64 erased and 20 programmed ones.
    uint32_t offset = c.at == At::BlockStart           ? 0
                      : c.at == At::LastWordAtBlockEnd ? m.size - 4 * c.count
                                                       : 0xC0;
    Bytes reply;
    ASSERT_EQ(fx.module.send(dumpRequest(m.start + offset, c.count), &reply), ModsimModel::Action::Reply);
    // The size is asserted first, since the loop below indexes the reply up to the last word.
    ASSERT_EQ(reply.size(), 2 + 4 * size_t{c.count});
    EXPECT_EQ(reply[0], 0x14);
    EXPECT_EQ(reply[1], 0x00);
    for (uint32_t i = 0; i < c.count; i++) {
        const uint32_t expected = get_le32(fx.content[c.block].data() + offset + 4 * i);
        ASSERT_EQ(get_le32(reply.data() + 2 + 4 * i), expected)
            << "word " << i << " at 0x" << std::hex << m.start + offset + 4 * i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimDump, ::testing::ValuesIn(dumpCases),
                         [](const ::testing::TestParamInfo<DumpCase> &i) { return i.param.name; });

TEST(ModsimDumpErased, AFreshBlockReadsAllOnes)
{
    // A module of its own, because the shared fixture has already been programmed.
    Emulated module;
    Bytes reply;
    ASSERT_EQ(module.send(dumpRequest(memBlocks[1].start, 378), &reply), ModsimModel::Action::Reply);
    EXPECT_EQ(Bytes(reply.begin() + 2, reply.end()), Bytes(4 * 378, 0xFF));
}

struct RefusedDump {
    const char *name;
    uint32_t address;
    uint32_t count;
};

void PrintTo(const RefusedDump &d, std::ostream *os)
{
    *os << d.name;
}

// Each entry breaks one rule, several by the smallest step: 379 is one word too many, and two
// words from 4 bytes before the block's end overrun it by one. The huge count and the last entry
// would slip through a range check whose 32-bit sum wraps: 0xFFFFFFFC + 8 is 4.
const RefusedDump refusedDumps[] = {
    {"CountZero", 0x08000000, 0},
    {"CountOverOneReply", 0x08000000, 379},
    {"CountHuge", 0x08000000, 0xFFFFFFFF},
    {"AddressOffTheWordGrid", 0x08000002, 1},
    {"LastWordPastTheBlockEnd", 0x08000000 + 0x20800 - 4, 2},
    {"RangePastSharedRamEnd", 0x04000000 + 0x30000 - 8, 3},
    {"Unmapped", 0x0F000000, 1},
    {"WrapsPastTheTopOfTheAddressSpace", 0xFFFFFFFC, 2},
};

class ModsimDumpRefused : public ::testing::TestWithParam<RefusedDump> {};

TEST_P(ModsimDumpRefused, LikeAnyBadRequest)
{
    Emulated module;
    Bytes reply;
    ASSERT_EQ(module.send(dumpRequest(GetParam().address, GetParam().count), &reply), ModsimModel::Action::Reply);
    // A refusal is still a reply: the usual 0x14, status 0x01 and no data words.
    EXPECT_EQ(reply, (Bytes{0x14, 0x01}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimDumpRefused, ::testing::ValuesIn(refusedDumps),
                         [](const ::testing::TestParamInfo<RefusedDump> &i) { return i.param.name; });

// ---- Faults ----

std::string readText(const std::string &path)
{
    // A missing file gives an empty string, so a search in it fails the test. The trace can be
    // read while still open because its lines are flushed as they are written.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ModsimFlipAfterCopy, FlipsOneBitOfTheMiddleByteOfTheChosenCopyOnly)
{
    kvtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ModsimTrace trace;
    ASSERT_EQ(trace.open(dir.path + "/trace"), 0);
    ModsimModel::Options o;
    std::string err;
    // Copies count from 1, so the first program() below must stay untouched and the second is hit.
    ASSERT_EQ(ModsimFaults_parse(&o.faults, "flip-after-copy=2", &err), 0) << err;
    Emulated module(o, &trace);
    // With the odd length 3001 the middle byte is 3001 / 2 = 1500, counted from 0.
    const Bytes first = pattern(3001, 1), second = pattern(3001, 2);
    Bytes reply;
    ASSERT_EQ(module.program(0x08000000, first, &reply), ModsimModel::Action::Reply);
    ASSERT_EQ(reply.at(0), 0x05);
    ASSERT_EQ(module.program(0x06000800, second, &reply), ModsimModel::Action::Reply);
    EXPECT_EQ(reply.at(0), 0x05) << "the copy is acknowledged as usual";

    // Index 2 is the block at 0x08000000 and index 1 the one at 0x06000000, where the second copy
    // starts 0x800 bytes in.
    EXPECT_EQ(Bytes(module.model.flash(2).begin(), module.model.flash(2).begin() + 3001), first);
    Bytes got(module.model.flash(1).begin() + 0x800, module.model.flash(1).begin() + 0x800 + 3001);
    Bytes expected = second;
    expected[1500] ^= 0x01;
    EXPECT_EQ(got, expected) << "byte 1500 of 3001, bit 0";

    // The read-back sees it: the dump word that holds the byte differs.
    Bytes dump;
    // 1500 is a multiple of 4, so the address lies on the word grid and the flipped byte is the
    // lowest of the dumped word.
    ASSERT_EQ(module.send(dumpRequest(0x06000800 + 1500, 1), &dump), ModsimModel::Action::Reply);
    EXPECT_NE(get_le32(dump.data() + 2), get_le32(second.data() + 1500));
    // The traced address is that of the flipped byte: 0x06000800 + 1500 = 0x06000ddc.
    EXPECT_NE(readText(dir.path + "/trace").find("FAULT flip-after-copy copy=2 block=AF0 addr=0x06000ddc"),
              std::string::npos);
}

TEST(ModsimFlipAfterCopy, NeedsACopyNumber)
{
    // No value, an empty one, zero and a word: copies count from 1, so none of them names a copy.
    for (const char *fault : {"flip-after-copy", "flip-after-copy=", "flip-after-copy=0", "flip-after-copy=x"}) {
        ModsimFaults f;
        std::string err;
        EXPECT_EQ(ModsimFaults_parse(&f, fault, &err), -1) << fault;
    }
}

// ---- A change that cannot be saved ----

// The first change to AF1, made once its folder has gone (no save can
// succeed then, even as root); the action of the request that changed it.
struct SaveFailureCase {
    const char *name;
    // A plain function pointer; the lambdas in the table capture nothing and so convert to it.
    ModsimModel::Action (*change)(Emulated &module);
};

void PrintTo(const SaveFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

Request unlockAf1()
{
    // A word write: sub-command 0x02, the register's address, the width of 32 bits and the value.
    // It changes a controller register and no flash byte, so it can be answered even when the
    // folder is gone.
    Request r(KHI_SVC_ROMDBG);
    r.byte(0x02).word(flashBlocks[2].controllerBase + FLASHCTL_UNLOCK).byte(32).word(FLASHCTL_UNLOCK_WORD);
    return r;
}

const SaveFailureCase saveFailureCases[] = {
    {"EraseCommand",
     [](Emulated &module) {
         Request erase(KHI_SVC_ROMDBG);
         erase.byte(0x02).word(flashBlocks[2].controllerBase + FLASHCTL_CMD).byte(32).word(FLASHCTL_CMD_MASS_ERASE);
         Bytes reply;
         EXPECT_EQ(module.send(unlockAf1(), &reply), ModsimModel::Action::Reply) << "nothing to save yet";
         return module.send(erase, &reply);
     }},
    {"CopyWithoutErase",
     [](Emulated &module) {
         Bytes reply;
         // The 3000 bytes need three downloads, which only fill shared RAM and are acknowledged;
         // the copy is the first step that has something to save.
         return module.program(0x08000000, pattern(3000, 4), &reply);
     }},
};

class ModsimSaveFailure : public ::testing::TestWithParam<SaveFailureCase> {};

TEST_P(ModsimSaveFailure, IsNotAnsweredAndTheFailureNamesTheFile)
{
    kvtest::TempDir dir;
    ModsimModel::Options o;
    o.flashDir = dir.path + "/flash";
    Emulated module(o);
    std::string err;
    ASSERT_EQ(module.model.load(&err), 0) << err;
    // rmdir removes only an empty directory, so this also shows that load() made the folder and
    // left no files in it.
    ASSERT_EQ(rmdir(o.flashDir.c_str()), 0); // gone: no save can succeed, even as root
    EXPECT_EQ(GetParam().change(module), ModsimModel::Action::Stop);
    // The text must name the file and give the system's reason, here ENOENT because the folder no
    // longer exists.
    EXPECT_EQ(module.model.failure(), "cannot save " + o.flashDir + "/af1.bin: " + std::strerror(ENOENT));
    Bytes reply;
    // The same unlock request that is answered before the failure is now refused, so the stop is
    // lasting and not tied to the request that caused it.
    EXPECT_EQ(module.send(unlockAf1(), &reply), ModsimModel::Action::Stop) << "nothing is answered afterwards";
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimSaveFailure, ::testing::ValuesIn(saveFailureCases),
                         [](const ::testing::TestParamInfo<SaveFailureCase> &i) { return i.param.name; });

// ---- The flash folder's lock ----

TEST(ModsimFlashLock, OneModelPerFolder)
{
    kvtest::TempDir dir;
    ModsimModel::Options o;
    o.flashDir = dir.path + "/flash";
    std::string err;
    {
        // The inner block ends the life of both models, which releases the folder for the third
        // one below.
        ModsimModel first(o);
        ASSERT_EQ(first.lock(&err), 0) << err;
        ModsimModel second(o);
        // The lock also excludes a second model in the same process, so the test needs no child
        // process.
        EXPECT_EQ(second.lock(&err), -1);
        EXPECT_EQ(err, "another emulator holds the flash folder " + o.flashDir);
    }
    ModsimModel third(o);
    EXPECT_EQ(third.lock(&err), 0) << "free again once the holder is gone: " << err;
    // Without a flash folder there is nothing to hold, and lock() succeeds.
    ModsimModel memoryOnly(ModsimModel::Options{});
    EXPECT_EQ(memoryOnly.lock(&err), 0);
}

// ---- The serial receiver after a hang-up ----

TEST(ModsimUartRxReset, DropsAHalfReceivedFrame)
{
    // A copy request's header (22 payload bytes announced) and 4 of them.
    const Bytes head = {0xA5, 0x02, 0x00, 0x00, 0x00, 0x16, 0x00, 0xE7, 0x02, 0x00, 0x00, 0x00};
    // A complete read request for the identity word. The header adds up to 0x07 + 0x06 + 0xF2 =
    // 0xFF, and the payload is sub-command 0x01, address 0x0500009C and width 32.
    const Bytes read = {0xA5, 0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0xF2, 0x01, 0x9C, 0x00, 0x00, 0x05, 0x20};
    ModsimUartRx rx;
    bool complete = false;
    EXPECT_EQ(rx.feed(head.data(), head.size(), &complete), head.size());
    EXPECT_FALSE(complete);
    // All 12 bytes count as partial: the sync byte, 7 header bytes and 4 of the payload.
    EXPECT_EQ(rx.partial(), head.size());
    // Without the reset, the 18 payload bytes still owed would be taken from the next opener's
    // preamble, and feed() would hand over a false copy request.
    rx.reset();
    EXPECT_EQ(rx.partial(), 0u);
    // The next opener's preamble is hunted past, and its frame arrives whole.
    Bytes line(576 + read.size(), 0xAA);
    std::copy(read.begin(), read.end(), line.end() - static_cast<long>(read.size()));
    // The whole line is consumed because the frame's last byte is also the line's last; feed()
    // stops right after a complete frame.
    EXPECT_EQ(rx.feed(line.data(), line.size(), &complete), line.size());
    ASSERT_TRUE(complete);
    EXPECT_EQ(rx.frame().service, KHI_SVC_ROMDBG);
    EXPECT_EQ(get_le32(rx.frame().payload + 1), KHI_WHOAREYOU_ADDR);
}

} // namespace
