// The emulated module without any transport: requests in, replies out.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KHI.h"
#include "ModsimModel.h"
#include "module_map.h"
#include "helpers.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Shared RAM, where downloads are staged. The refusal cases below put its end at SRAM + 0x30000.
// AF0 and AF1 are the start addresses of flash blocks 1 and 2, the indices that flashBytes() and
// flashBlocks[] take.
constexpr uint32_t SRAM = 0x04000000;
constexpr uint32_t AF1 = 0x08000000;
constexpr uint32_t AF0 = 0x06000000;

KHI_Frame frame(uint8_t service, const Bytes &payload)
{
    KHI_Frame f;
    KHI_Frame_init(&f, service, 0);
    KHI_Frame_add(&f, payload.data(), payload.size());
    return f;
}

// The module's words travel low byte first: 0x12345678 becomes 78 56 34 12, as the read reply in
// ReadWriteModifyDump shows.
Bytes le32(uint32_t v)
{
    uint8_t b[4];
    put_le32(b, v);
    return Bytes(b, b + 4);
}

// Joins the fields of a request in the order given, so that a payload can be written field by
// field in one expression.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes payloadOf(const KHI_Frame &f)
{
    return Bytes(f.payload, f.payload + KHI_Frame_length(&f));
}

// The checksum a copy request must carry: the bytes added up modulo 2^32, then inverted. For {1,
// 2, 3, 4} the sum is 10 and the result 0xFFFFFFF5; for no bytes it is 0xFFFFFFFF.
uint32_t checksumOf(const Bytes &data)
{
    uint32_t sum = 0;
    for (uint8_t b : data)
        sum += b;
    return ~sum;
}

// Test data that differs between neighbouring 256-byte stretches. Because 256 * 7 is 0 modulo 256,
// the first two terms alone would repeat every 256 bytes; i >> 8 shifts each stretch by one. With
// seed 1, byte 0 is 1 and byte 256 is 2, so data stored at a wrong offset shows up.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// A model with one reply buffer and a helper for each kind of request. The buffer is overwritten
// by the next answer, so ask() hands out a copy of the payload.
struct Module {
    explicit Module(ModsimModel::Options o = {}) : model(o) {}
    ModsimModel model;
    KHI_Frame reply{};

    // The reply's payload; fails the test when there is none.
    Bytes ask(uint8_t service, const Bytes &payload)
    {
        // EXPECT is used because the ASSERT macros cannot be used in a function that returns a
        // value. After a failure the caller goes on with an empty payload and must cope with that.
        auto a = model.handle(frame(service, payload), &reply);
        EXPECT_EQ(a, ModsimModel::Action::Reply);
        if (a != ModsimModel::Action::Reply)
            return {};
        EXPECT_EQ(reply.service, service);
        return payloadOf(reply);
    }
    // Service 7, sub-command 2: address, access width in bits, value. The answer is {0x12, 0x00}
    // on success; many callers drop it and check the effect instead.
    Bytes write(uint32_t addr, uint32_t value) { return ask(7, cat({{0x02}, le32(addr), {32}, le32(value)})); }
    // The answer is 0x11, a status byte and then the word, hence the offset of 2. A short answer
    // has already failed the test; the marker value just keeps the read inside the buffer.
    uint32_t read(uint32_t addr)
    {
        Bytes r = ask(7, cat({{0x01}, le32(addr), {32}}));
        EXPECT_EQ(r.size(), 6u);
        return r.size() >= 6 ? get_le32(r.data() + 2) : 0xDEADBEEF;
    }
    // Service 2, sub-command 1: sequence, size of the whole image, length of this chunk in 16
    // bits, address, data. The length is taken from the chunk itself, so a request with a wrong
    // length has to be built by hand.
    Bytes download(uint8_t seq, uint32_t total, uint32_t addr, const Bytes &chunk)
    {
        uint8_t len[2];
        put_le16(len, static_cast<uint16_t>(chunk.size()));
        return ask(2, cat({{0x01, seq}, le32(total), {len[0], len[1]}, le32(addr), chunk}));
    }
    // The source lies in shared RAM and the checksum covers the staged bytes. The sub-command is a
    // parameter because the tests send both 0x02 and 0x82. The last word is AF1 whatever the
    // destination is.
    Bytes copy(uint8_t sub, uint8_t seq, uint32_t dest, uint32_t length, uint32_t src, uint32_t sum)
    {
        return ask(2, cat({{sub, seq}, le32(dest), le32(length), le32(src), le32(sum), le32(AF1)}));
    }
    // Stages the image and copies it; returns the copy's reply.
    Bytes program(uint32_t dest, const Bytes &image, uint8_t seq = 0)
    {
        // Each chunk takes one sequence number and the copy takes the next. 3000 bytes from
        // sequence 0 go out as 1496 + 1496 + 8 bytes under 0, 1 and 2, so the copy is 3; 5000
        // bytes need four chunks and the copy is 4. Tests that program twice on one module pass a
        // later start.
        for (size_t off = 0; off < image.size(); off += 1496) {
            Bytes chunk(image.begin() + static_cast<long>(off),
                        image.begin() + static_cast<long>(std::min(image.size(), off + 1496)));
            Bytes r = download(seq, static_cast<uint32_t>(image.size()), SRAM + static_cast<uint32_t>(off), chunk);
            EXPECT_EQ(r, (Bytes{0x05, seq}));
            seq++;
        }
        // The copy starts at SRAM and takes the image in one piece, so the image must fit into
        // shared RAM. An empty image sends no chunk and goes straight to this request.
        return copy(0x02, seq, dest, static_cast<uint32_t>(image.size()), SRAM, checksumOf(image));
    }
    // Looks into the model's memory directly, without a request, so it neither counts as a frame
    // nor depends on read replies. The range is not checked: offset + n must stay inside the
    // block.
    Bytes flashBytes(int block, uint32_t offset, size_t n)
    {
        const auto &f = model.flash(block);
        return Bytes(f.begin() + offset, f.begin() + offset + static_cast<long>(n));
    }
};

// ---- Flash controllers ----

TEST(ModsimFlashController, LockedCommandIsIgnored)
{
    // Programming works on a controller that was never unlocked; the lock concerns the erase
    // commands. The image is there so that an erase that slipped through would turn its bytes into
    // 0xFF.
    Module m;
    Bytes image = pattern(3000, 1);
    ASSERT_EQ(m.program(AF1, image), (Bytes{0x05, 3})); // chunks 0-2, copy 3
    // Unlock register holds 0 (never written), then a wrong word.
    m.write(flashBlocks[2].controllerBase + FLASHCTL_CMD, FLASHCTL_CMD_MASS_ERASE);
    // A word that is off by one must not unlock, so the page erase after it has to be ignored like
    // the mass erase before.
    m.write(flashBlocks[2].controllerBase + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD + 1);
    m.write(flashBlocks[2].controllerBase + FLASHCTL_CMD, flashctl_pageEraseCommand(0));
    EXPECT_EQ(m.flashBytes(2, 0, image.size()), image);
}

TEST(ModsimFlashController, MassEraseWithoutPollThenRelock)
{
    // The erase takes effect when the command is handled: the status register is not read at all,
    // and the controller is locked again before the contents are checked.
    Module m;
    ASSERT_EQ(m.program(AF0, pattern(5000, 3)), (Bytes{0x05, 4}));
    EXPECT_EQ(m.write(flashBlocks[1].controllerBase + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD), (Bytes{0x12, 0x00}));
    EXPECT_EQ(m.write(flashBlocks[1].controllerBase + FLASHCTL_CMD, FLASHCTL_CMD_MASS_ERASE), (Bytes{0x12, 0x00}));
    m.write(flashBlocks[1].controllerBase + FLASHCTL_UNLOCK, 0);
    // 0x20800 bytes is the whole block, not just the 5000 that were programmed.
    EXPECT_EQ(m.flashBytes(1, 0, 0x20800), Bytes(0x20800, 0xFF));
    // Locked again: the next command does nothing.
    ASSERT_EQ(m.program(AF0, Bytes(16, 0x00), 10), (Bytes{0x05, 11}));
    // Zeros were programmed just above because they cannot be mistaken for erased flash, which
    // reads 0xFF.
    m.write(flashBlocks[1].controllerBase + FLASHCTL_CMD, FLASHCTL_CMD_MASS_ERASE);
    EXPECT_EQ(m.flashBytes(1, 0, 16), Bytes(16, 0x00));
}

TEST(ModsimFlashController, PageEraseTouchesOnlyItsPage)
{
    Module m;
    Bytes image = pattern(3 * FLASH_PAGE_SIZE, 9);
    // memBlocks[1] is the region of flash block 0; the two tables count differently. Just the
    // first reply byte is checked, since the sequence number of the copy depends on how many
    // chunks the three pages take.
    ASSERT_EQ(m.program(memBlocks[1].start, image)[0], 0x05);
    m.write(flashBlocks[0].controllerBase + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD);
    m.write(flashBlocks[0].controllerBase + FLASHCTL_CMD, flashctl_pageEraseCommand(1));
    // Three pages with different contents show both neighbours of the erased page 1 intact, so an
    // erase that starts early or runs on is caught.
    EXPECT_EQ(m.flashBytes(0, 0, FLASH_PAGE_SIZE), Bytes(image.begin(), image.begin() + FLASH_PAGE_SIZE));
    EXPECT_EQ(m.flashBytes(0, FLASH_PAGE_SIZE, FLASH_PAGE_SIZE), Bytes(FLASH_PAGE_SIZE, 0xFF));
    EXPECT_EQ(m.flashBytes(0, 2 * FLASH_PAGE_SIZE, FLASH_PAGE_SIZE),
              Bytes(image.begin() + 2 * FLASH_PAGE_SIZE, image.end()));
    // Page 64 and a command with stray bits are not erase commands.
    m.write(flashBlocks[0].controllerBase + FLASHCTL_CMD, flashctl_pageEraseCommand(64));
    m.write(flashBlocks[0].controllerBase + FLASHCTL_CMD, flashctl_pageEraseCommand(0) | 0x4);
    // Page 0 still holds the image, so the stray bit made the whole command void instead of being
    // masked off.
    EXPECT_EQ(m.flashBytes(0, 0, 4), Bytes(image.begin(), image.begin() + 4));
}

TEST(ModsimFlashController, StatusBitFollowsEraseTime)
{
    ModsimModel::Options o;
    o.erasePageMs = 30;
    o.eraseMassMs = 500;
    Module m(o);
    uint64_t now = 1000;
    // The model reads the time through this function, and the lambda refers to now, so adding to
    // now moves the module's clock without any waiting.
    m.model.setClock([&] { return now; });
    const uint32_t status = flashBlocks[2].controllerBase + FLASHCTL_STATUS;
    EXPECT_EQ(m.read(status) & FLASHCTL_STATUS_PAGE_DONE, FLASHCTL_STATUS_PAGE_DONE) << "idle at start";
    m.write(flashBlocks[2].controllerBase + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD);
    // Given at 1000 with a page time of 30: still busy at 1029, done at exactly 1030.
    m.write(flashBlocks[2].controllerBase + FLASHCTL_CMD, flashctl_pageEraseCommand(5));
    EXPECT_EQ(m.read(status) & FLASHCTL_STATUS_PAGE_DONE, 0u);
    now += 29;
    EXPECT_EQ(m.read(status) & FLASHCTL_STATUS_PAGE_DONE, 0u);
    now += 1;
    EXPECT_EQ(m.read(status) & FLASHCTL_STATUS_PAGE_DONE, FLASHCTL_STATUS_PAGE_DONE);
    // No new unlock is needed: the word written before the page erase still holds. The mass erase
    // starts at 1030, is busy at 1529 and done at 1530.
    m.write(flashBlocks[2].controllerBase + FLASHCTL_CMD, FLASHCTL_CMD_MASS_ERASE);
    now += 499;
    EXPECT_EQ(m.read(status) & FLASHCTL_STATUS_PAGE_DONE, 0u);
    now += 1;
    EXPECT_EQ(m.read(status) & FLASHCTL_STATUS_PAGE_DONE, FLASHCTL_STATUS_PAGE_DONE);
}

TEST(ModsimFlashController, StuckStatusOnlyOnTheChosenBlock)
{
    ModsimModel::Options o;
    std::string err;
    ASSERT_EQ(ModsimFaults_parse(&o.faults, "stuck-status=af0", &err), 0);
    Module m(o);
    uint64_t now = 0;
    m.model.setClock([&] { return now; });
    // Both blocks get the same erase, so the difference in their status bits can come from the
    // fault alone. No erase time is set, and the clock still moves far ahead to show that waiting
    // does not help af0.
    for (uint32_t base : {flashBlocks[1].controllerBase, flashBlocks[2].controllerBase}) {
        m.write(base + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD);
        m.write(base + FLASHCTL_CMD, flashctl_pageEraseCommand(0));
    }
    now += 100000;
    EXPECT_EQ(m.read(flashBlocks[1].controllerBase + FLASHCTL_STATUS) & FLASHCTL_STATUS_PAGE_DONE, 0u);
    EXPECT_EQ(m.read(flashBlocks[2].controllerBase + FLASHCTL_STATUS) & FLASHCTL_STATUS_PAGE_DONE, FLASHCTL_STATUS_PAGE_DONE);
}

// ---- NOR programming ----

TEST(ModsimNorFlash, ProgrammingOnlyClearsBitsAndFlagsConflicts)
{
    Module m;
    ASSERT_EQ(m.program(AF1 + 0x100, Bytes{0xF0, 0xFF, 0x3C}), (Bytes{0x05, 1}));
    EXPECT_EQ(m.model.norConflicts(), 0u);
    // Programming ANDs the new byte into the old one: F0 & 0F = 00, FF & AA = AA, 3C & 3C = 3C.
    // The copy is acknowledged although the first byte does not end up as requested; the conflict
    // shows in the counter.
    ASSERT_EQ(m.program(AF1 + 0x100, Bytes{0x0F, 0xAA, 0x3C}, 2), (Bytes{0x05, 3}));
    EXPECT_EQ(m.flashBytes(2, 0x100, 3), (Bytes{0x00, 0xAA, 0x3C}));
    EXPECT_EQ(m.model.norConflicts(), 1u) << "only F0 -> 0F needs bits that are not there";
}

// ---- Download and copy ----

TEST(ModsimDownload, StoresChunkAndAcknowledges)
{
    Module m;
    Bytes chunk = pattern(100, 5);
    // The sequence number is echoed, and a fresh module does not insist on starting at 0.
    EXPECT_EQ(m.download(200, 100, SRAM + 0x10, chunk), (Bytes{0x05, 200}));
    EXPECT_EQ(m.read(SRAM + 0x10), get_le32(chunk.data()));
}

// One request the module must refuse. run() may send others first to set the stage, but the
// refused one has to be the last and carry sequence 7, which the test expects in the reply.
struct RefusalCase {
    const char *name;
    Bytes (*run)(Module &m);
};

// Lets GoogleTest show the case by its name in messages instead of dumping the bytes of the
// struct.
void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

const RefusalCase refusals[] = {
    {"ChunkLengthFieldDisagrees",
     [](Module &m) {
         // The length field says 11 while 10 bytes follow. Built by hand because download()
         // derives the field from the chunk.
         KHI_Frame f = frame(2, cat({{0x01, 7}, le32(10), {11, 0}, le32(SRAM), Bytes(10, 1)}));
         m.model.handle(f, &m.reply);
         return payloadOf(m.reply);
     }},
    {"ChunkPastSharedRam", [](Module &m) { return m.download(7, 16, SRAM + 0x30000 - 8, Bytes(16, 1)); }},
    {"ChunkBelowSharedRam", [](Module &m) { return m.download(7, 16, SRAM - 4, Bytes(16, 1)); }},
    {"CopyChecksumMismatch",
     [](Module &m) {
         // The bytes are staged properly, so the checksum, one too high, is the sole reason left
         // to refuse.
         m.download(6, 4, SRAM, {1, 2, 3, 4});
         return m.copy(0x02, 7, AF1, 4, SRAM, checksumOf({1, 2, 3, 4}) + 1);
     }},
    {"CopySourceOutsideSharedRam",
     [](Module &m) { return m.copy(0x82, 7, AF1, 16, SRAM + 0x30000 - 8, 0); }},
    {"CopyAcrossFlashBlockEnd",
     [](Module &m) {
         // The last two of the four bytes would fall behind the block's end at 0x20800. Source and
         // checksum are right, so it is the destination that gets refused.
         m.download(6, 4, SRAM, {1, 2, 3, 4});
         return m.copy(0x02, 7, AF1 + 0x20800 - 2, 4, SRAM, checksumOf({1, 2, 3, 4}));
     }},
    {"CopyToRam",
     [](Module &m) {
         m.download(6, 4, SRAM, {1, 2, 3, 4});
         return m.copy(0x02, 7, 0x01000000, 4, SRAM, checksumOf({1, 2, 3, 4}));
     }},
    {"CopyOfBytesNeverDownloaded",
     [](Module &m) {
         // Zeros in shared RAM would match this checksum, but nothing was staged.
         return m.copy(0x02, 7, AF1, 8, SRAM + 0x100, ~0u);
     }},
    {"SecondCopyOfTheSameStaging",
     [](Module &m) {
         // A successful copy uses up what was staged: the first one goes to AF1, and the second,
         // with the same source and checksum, finds nothing to copy.
         m.download(5, 4, SRAM, {1, 2, 3, 4});
         m.copy(0x02, 6, AF1, 4, SRAM, checksumOf({1, 2, 3, 4}));
         return m.copy(0x02, 7, AF0, 4, SRAM, checksumOf({1, 2, 3, 4}));
     }},
};

class ModsimRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ModsimRefusal, AnswersRefusedAndLeavesFlash)
{
    // A fresh module for each case, so nothing staged or programmed by one can influence another.
    Module m;
    Bytes r = GetParam().run(m);
    // 0x04 is the negative answer, followed by the sequence of the refused request and the reason
    // 0x12.
    EXPECT_EQ(r, (Bytes{0x04, 7, 0x12}));
    // Block 1 (AF0) is checked because the second-copy case rightly programs AF1 first; AF0 must
    // stay erased in every case.
    EXPECT_EQ(m.flashBytes(1, 0, 4), Bytes(4, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimRefusal, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ModsimDownload, EmptyImageCopyIsAcknowledged)
{
    Module m;
    // The checksum of no bytes is 0xFFFFFFFF. Length 0 needs nothing staged, whereas the same
    // checksum with length 8 is refused in CopyOfBytesNeverDownloaded.
    EXPECT_EQ(m.copy(0x02, 9, AF1, 0, SRAM, 0xFFFFFFFFu), (Bytes{0x05, 9}));
}

TEST(ModsimDownload, UnknownSubCommand)
{
    Module m;
    // An unknown sub-command gets a reason of its own, 0x13, and the sequence byte is still
    // echoed.
    EXPECT_EQ(m.ask(2, {0x33, 4}), (Bytes{0x04, 4, 0x13}));
}

// ---- Memory access ----

TEST(ModsimRomdbg, ReadWriteModifyDump)
{
    Module m;
    const uint32_t a = 0x01000010; // WLAN RAM
    EXPECT_EQ(m.write(a, 0x12345678), (Bytes{0x12, 0x00}));
    EXPECT_EQ(m.ask(7, cat({{0x01}, le32(a), {32}})), (Bytes{0x11, 0x00, 0x78, 0x56, 0x34, 0x12}));
    // modify: new = (old & op1) | op2, old word handed back
    EXPECT_EQ(m.ask(7, cat({{0x03}, le32(a), {32}, le32(0xFFFF0000), le32(0x000000AB)})),
              cat({{0x13, 0x00}, le32(0x12345678)}));
    // 0x12345678 & 0xFFFF0000 is 0x12340000, and OR 0xAB gives 0x123400AB. The reply above carried
    // the old word, so the new one has to be read back.
    EXPECT_EQ(m.read(a), 0x123400ABu);
    m.write(a + 4, 0xCAFEF00D);
    // A dump takes a count of words, not bytes, and returns them one after the other behind the
    // status byte. A refused dump answers with status 0x01 and no data.
    EXPECT_EQ(m.ask(7, cat({{0x04}, le32(a), {0}, le32(2)})),
              cat({{0x14, 0x00}, le32(0x123400AB), le32(0xCAFEF00D)}));
    EXPECT_EQ(m.ask(7, cat({{0x04}, le32(a), {0}, le32(0)})), (Bytes{0x14, 0x01})) << "no word: refused";
    EXPECT_EQ(m.ask(7, cat({{0x04}, le32(a), {0}, le32(100000)})), (Bytes{0x14, 0x01})) << "more than one reply holds";
}

TEST(ModsimRomdbg, IdentityWordAndUnmappedAddresses)
{
    ModsimModel::Options o;
    o.identity = 1;
    Module m(o);
    EXPECT_EQ(m.read(KHI_WHOAREYOU_ADDR), 1u);
    m.write(KHI_WHOAREYOU_ADDR, 7);
    EXPECT_EQ(m.read(KHI_WHOAREYOU_ADDR), 1u) << "read-only";
    // A write outside the regions is still answered, but nothing is kept: the word reads as 0
    // afterwards.
    m.write(0x0F000000, 0x11111111);
    EXPECT_EQ(m.read(0x0F000000), 0u) << "outside every region";
    m.write(AF1, 0);
    EXPECT_EQ(m.read(AF1), 0xFFFFFFFFu) << "flash changes only through erase and copy";
}

TEST(ModsimRomdbg, ShortRequestIsAnsweredWithAnError)
{
    Module m;
    // An error answer keeps the form of a normal one: the sub-command plus 0x10, then status 0x01.
    // That holds for a truncated read (0x01 gives 0x11) and for an unknown sub-command (0x09 gives
    // 0x19).
    EXPECT_EQ(m.ask(7, {0x01, 0x00}), (Bytes{0x11, 0x01}));
    EXPECT_EQ(m.ask(7, {0x09}), (Bytes{0x19, 0x01}));
}

// ---- WLAN firmware channel ----

TEST(ModsimWlan, OnlyMibGetIsAnswered)
{
    Module m;
    // The answer is 0x02, the rest of the request unchanged, and four zero bytes.
    EXPECT_EQ(m.ask(1, {0x01, 0x04, 0x01, 0x34, 0x12, 0x01, 0x00}),
              (Bytes{0x02, 0x04, 0x01, 0x34, 0x12, 0x01, 0x00, 0, 0, 0, 0}));
    // An empty payload, a request cut short and another first byte: each is passed over in
    // silence, as is the unknown service 9 below. handle() is called directly because ask() would
    // fail without a reply.
    for (const Bytes &p : {Bytes{}, Bytes{0x01, 0x04, 0x01, 0x34}, Bytes{0x05, 0x04, 0x01, 1, 2, 3, 4}})
        EXPECT_EQ(m.model.handle(frame(1, p), &m.reply), ModsimModel::Action::None);
    EXPECT_EQ(m.model.handle(frame(9, {1, 2}), &m.reply), ModsimModel::Action::None);
}

// ---- Faults ----

TEST(ModsimFaults, ResendBadSeqRefuseAndDisconnect)
{
    ModsimModel::Options o;
    std::string err;
    // The options add up in one ModsimFaults. Download numbers count each download frame, repeats
    // included, so "2x2" hits downloads 2 and 3; copies have a count of their own, while
    // disconnect-after counts frames of every kind.
    for (const char *fault : {"resend-dl=2x2", "bad-seq=5", "refuse-dl=6", "refuse-copy=1", "disconnect-after=9"})
        ASSERT_EQ(ModsimFaults_parse(&o.faults, fault, &err), 0) << fault << ": " << err;
    Module m(o);
    Bytes c = {1, 2, 3, 4};
    EXPECT_EQ(m.download(0, 4, SRAM, c), (Bytes{0x05, 0}));       // frame 1, download 1
    EXPECT_EQ(m.download(1, 4, SRAM, c), (Bytes{0x04, 1, 0x11})); // download 2
    EXPECT_EQ(m.download(1, 4, SRAM, c), (Bytes{0x04, 1, 0x11})); // download 3
    EXPECT_EQ(m.download(1, 4, SRAM, c), (Bytes{0x05, 1}));       // download 4
    EXPECT_EQ(m.download(2, 4, SRAM, c), (Bytes{0x05, 3}));       // download 5: wrong sequence
    EXPECT_EQ(m.download(3, 4, SRAM, c), (Bytes{0x04, 3, 0x12})); // download 6
    EXPECT_EQ(m.copy(0x02, 4, AF1, 4, SRAM, checksumOf(c)), (Bytes{0x04, 4, 0x12})); // copy 1
    // A refused copy leaves the staged bytes in place, so the retry succeeds without a new
    // download.
    EXPECT_EQ(m.copy(0x02, 5, AF1, 4, SRAM, checksumOf(c)), (Bytes{0x05, 5}));       // frame 8
    // The ninth frame itself brings the disconnect and gets no answer.
    EXPECT_EQ(m.model.handle(frame(7, cat({{0x01}, le32(AF1), {32}})), &m.reply), ModsimModel::Action::Disconnect);
}

TEST(ModsimFaults, ResendAllAsksForEveryChunkOnce)
{
    ModsimModel::Options o;
    std::string err;
    ASSERT_EQ(ModsimFaults_parse(&o.faults, "resend-all", &err), 0);
    Module m(o);
    // The three chunks share address and data and differ just in their sequence number, yet each
    // is asked for again once and then accepted.
    for (uint8_t seq = 0; seq < 3; seq++) {
        EXPECT_EQ(m.download(seq, 4, SRAM, {1, 2, 3, 4}), (Bytes{0x04, seq, 0x11}));
        EXPECT_EQ(m.download(seq, 4, SRAM, {1, 2, 3, 4}), (Bytes{0x05, seq}));
    }
}

TEST(ModsimFaults, SilenceAfter)
{
    ModsimModel::Options o;
    std::string err;
    ASSERT_EQ(ModsimFaults_parse(&o.faults, "silence-after=2", &err), 0);
    Module m(o);
    // Frame 1, answered as usual. With silence-after=2 the second frame is already ignored.
    m.write(0x01000000, 5);
    EXPECT_EQ(m.model.handle(frame(7, cat({{0x02}, le32(0x01000000), {32}, le32(6)})), &m.reply),
              ModsimModel::Action::None);
    EXPECT_EQ(m.model.handle(frame(7, cat({{0x01}, le32(0x01000000), {32}})), &m.reply), ModsimModel::Action::None);
    // Read from the model directly, since a silent module no longer answers a read request. The 5
    // from frame 1 shows that the write of 6 was not carried out.
    EXPECT_EQ(m.model.readWord(0x01000000), 5u) << "a silent module does nothing";
}

TEST(ModsimFaults, MalformedFaultOptionsAreRefused)
{
    for (const char *fault : {"", "resend-dl", "resend-dl=0", "resend-dl=2x", "resend-dl=2x0", "refuse-dl=-1",
                             "bad-seq=abc", "garbage=1", "stuck-status=af2", "explode", "oversize-header="}) {
        ModsimFaults f;
        std::string err;
        EXPECT_EQ(ModsimFaults_parse(&f, fault, &err), -1) << fault;
        EXPECT_FALSE(err.empty()) << fault;
    }
}

// ---- Persistence ----

// Every entry but . and .. (temporary files start with a dot), sorted.
std::vector<std::string> listDirectory(const std::string &path)
{
    std::vector<std::string> out;
    // A directory that cannot be opened gives an empty list, which then fails the caller's
    // comparison.
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    // readdir() returns entries in no particular order.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ModsimPersistence, SavedBlocksReloadAndNoTemporaryFilesRemain)
{
    kvtest::TempDir dir;
    ModsimModel::Options o;
    o.flashDir = dir.path + "/flash";
    Bytes image = pattern(5000, 11);
    {
        // The module is gone before the files are looked at, so what the second module finds can
        // only have come from the disk.
        Module m(o);
        std::string err;
        ASSERT_EQ(m.model.load(&err), 0) << err;
        ASSERT_EQ(m.program(AF0 + 0x800, image), (Bytes{0x05, 4}));
        // An erase is saved as well: page 0 of AF1 was erased already, so
        // programme it first.
        ASSERT_EQ(m.program(AF1, Bytes(8, 0x00), 10), (Bytes{0x05, 11}));
        m.write(flashBlocks[2].controllerBase + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD);
        m.write(flashBlocks[2].controllerBase + FLASHCTL_CMD, flashctl_pageEraseCommand(0));
    }
    EXPECT_EQ(listDirectory(o.flashDir), (std::vector<std::string>{"af0.bin", "af1.bin"})) << "changed blocks only, no temporaries";
    struct stat st;
    ASSERT_EQ(stat((o.flashDir + "/af0.bin").c_str(), &st), 0);
    // The file holds the whole block, although just 5000 bytes of it were programmed.
    EXPECT_EQ(st.st_size, 0x20800);

    Module again(o);
    std::string err;
    ASSERT_EQ(again.model.load(&err), 0) << err;
    EXPECT_EQ(again.flashBytes(1, 0x800, image.size()), image);
    EXPECT_EQ(again.flashBytes(1, 0, 0x800), Bytes(0x800, 0xFF));
    // 0xFF here proves the erase reached the file: without that save the zeros programmed before
    // it would come back.
    EXPECT_EQ(again.flashBytes(2, 0, 8), Bytes(8, 0xFF));
}

TEST(ModsimPersistence, ShortFileLoadsWhatItHasAndTheRestIsErased)
{
    kvtest::TempDir dir;
    {
        std::ofstream f(dir.path + "/wf.bin", std::ios::binary);
        // The length is given explicitly, as these are raw bytes and not text. The files of the
        // other two blocks are missing, and load() must accept that too.
        f.write("\x01\x02\x03", 3);
    }
    ModsimModel::Options o;
    o.flashDir = dir.path;
    Module m(o);
    std::string err;
    ASSERT_EQ(m.model.load(&err), 0) << err;
    EXPECT_EQ(m.flashBytes(0, 0, 5), (Bytes{1, 2, 3, 0xFF, 0xFF}));
}

TEST(ModsimPersistence, CopyThatCannotBeSavedIsNotAcknowledged)
{
    kvtest::TempDir dir;
    ModsimModel::Options o;
    o.flashDir = dir.path + "/flash";
    Module m(o);
    std::string err;
    ASSERT_EQ(m.model.load(&err), 0) << err;
    ASSERT_EQ(rmdir(o.flashDir.c_str()), 0); // gone, for root as well
    // Staging in shared RAM needs no file, so the download still succeeds; the trouble starts with
    // the copy, which has to save.
    EXPECT_EQ(m.download(0, 3, SRAM, {1, 2, 3}), (Bytes{0x05, 0}));
    // Sent by hand, because copy() goes through ask(), which demands a reply. Here the model must
    // ask to be stopped, so that the sender is not told of a success that a restart would lose.
    EXPECT_EQ(m.model.handle(frame(2, cat({{0x02, 1}, le32(AF1), le32(3), le32(SRAM), le32(checksumOf({1, 2, 3})),
                                           le32(AF1)})),
                             &m.reply),
              ModsimModel::Action::Stop);
}

} // namespace

// ---- The module's own flash times ----

struct TimingCase {
    const char *name;
    const char *text;
    int result;
    ModsimFlashTiming want; // when parsed
};

void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.name; }

class ModsimFlashTimingParse : public testing::TestWithParam<TimingCase> {};

TEST_P(ModsimFlashTimingParse, Parses)
{
    const TimingCase &c = GetParam();
    ModsimFlashTiming t;
    t.eraseMs = 77; // a refusal leaves it alone
    std::string error;
    ASSERT_EQ(ModsimFlashTiming_parse(&t, c.text, &error), c.result) << error;
    if (c.result < 0) {
        EXPECT_EQ(t.eraseMs, 77u);
        // rfind() with position 0 finds the text only at the very start, so this checks that the
        // message begins with the option's name.
        EXPECT_EQ(error.rfind("--flash-timing: ", 0), 0u) << error;
        return;
    }
    EXPECT_EQ(t.eraseMs, c.want.eraseMs);
    EXPECT_EQ(t.massMs, c.want.massMs);
    EXPECT_EQ(t.programUs, c.want.programUs);
    EXPECT_EQ(t.copyNs, c.want.copyNs);
}

// The arguments follow the order of the option text in the first case: erase and mass in
// milliseconds, program in microseconds, copy in nanoseconds.
ModsimFlashTiming timing(uint32_t erase, uint32_t mass, uint32_t program, uint32_t copy)
{
    ModsimFlashTiming t;
    t.eraseMs = erase;
    t.massMs = mass;
    t.programUs = program;
    t.copyNs = copy;
    return t;
}

// Without mass-ms the mass erase takes the value of erase-ms, but not the other way round:
// mass-ms=5 leaves the page erase at 0. The limit of 3600000 is still accepted, one more is not,
// and a key may be given once.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModsimFlashTimingParse,
    testing::Values(TimingCase{"All", "erase-ms=20,mass-ms=40,program-us=3000,copy-ns=50", 0, timing(20, 40, 3000, 50)},
                    TimingCase{"MassFollowsErase", "erase-ms=20", 0, timing(20, 20, 0, 0)},
                    TimingCase{"AnyOrder", "copy-ns=9,erase-ms=1", 0, timing(1, 1, 0, 9)},
                    TimingCase{"MassAlone", "mass-ms=5", 0, timing(0, 5, 0, 0)},
                    TimingCase{"Limit", "program-us=3600000", 0, timing(0, 0, 3600000, 0)},
                    TimingCase{"OverLimit", "program-us=3600001", -1, {}},
                    TimingCase{"UnknownKey", "erase=20", -1, {}},
                    TimingCase{"Twice", "erase-ms=1,erase-ms=2", -1, {}},
                    TimingCase{"NoValue", "erase-ms=", -1, {}},
                    TimingCase{"NotANumber", "erase-ms=2x", -1, {}},
                    TimingCase{"Negative", "erase-ms=-2", -1, {}},
                    TimingCase{"Empty", "", -1, {}},
                    TimingCase{"TrailingComma", "erase-ms=2,", -1, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The flash times keep the module busy: a copy from its acknowledgement for
// its pages and bytes, an erase for its time, one after the other; without
// them the module is never busy.
TEST(ModsimFlashTiming, EraseAndCopyKeepTheModuleBusy)
{
    ModsimModel::Options o;
    std::string error;
    ASSERT_EQ(ModsimFlashTiming_parse(&o.timing, "erase-ms=20,mass-ms=300,program-us=4000,copy-ns=100", &error), 0);
    Module m(o);
    uint64_t now = 1000000000;
    m.model.setClockNs([&] { return now; });
    // 0 stands for a module that has not been busy yet.
    EXPECT_EQ(m.model.busyUntilNs(), 0u);

    // 3000 bytes from 1000 bytes into a page: pages 0 and 1 (2 x 4 ms) and
    // 3000 x 100 ns.
    ASSERT_EQ(m.program(AF1 + 1000, pattern(3000, 3)), (Bytes{0x05, 3}));
    // 1000000000 + 8000000 + 300000 = 1008300000. The three downloads before the copy add nothing.
    EXPECT_EQ(m.model.busyUntilNs(), now + 2 * 4000000u + 3000 * 100u);

    // Moves past the end of the copy, so the page erase counts from now and not from the end of
    // earlier work. The unlock takes no time.
    now = m.model.busyUntilNs() + 5;
    m.write(flashBlocks[2].controllerBase + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD);
    m.write(flashBlocks[2].controllerBase + FLASHCTL_CMD, flashctl_pageEraseCommand(9));
    EXPECT_EQ(m.model.busyUntilNs(), now + 20000000u);
    // A mass erase given while the page erase is still going on follows it.
    m.write(flashBlocks[2].controllerBase + FLASHCTL_CMD, FLASHCTL_CMD_MASS_ERASE);
    // The times are added because now has not moved: 20 ms for the page, then 300 ms for the
    // block.
    EXPECT_EQ(m.model.busyUntilNs(), now + 20000000u + 300000000u);

    Module plain;
    plain.model.setClockNs([&] { return now; });
    ASSERT_EQ(plain.program(AF1, pattern(3000, 3)), (Bytes{0x05, 3}));
    // The same programming without flash times leaves the value at 0, even though the clock is far
    // beyond it.
    EXPECT_EQ(plain.model.busyUntilNs(), 0u);
}
