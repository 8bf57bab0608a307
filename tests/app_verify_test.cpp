// --verify against the emulator, over TCP and over a pseudo-terminal: a
// normal run passes and reads every image and erased page back; an image
// programmed over a block that was not erased, and a byte of flash that the
// emulator corrupts after a copy, end the run with the exact lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::Emulator;
using kvtest::TempDir;

std::string hexLine(uint32_t address, uint8_t flash, uint8_t image)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "Verify: flash 0x%08x holds 0x%02x, image has 0x%02x\n", address,
                  flash, image);
    return buf;
}

enum class Link { Tcp, Uart };

// An emulator on either link, and the options that reach it.
struct Bench {
    TempDir dir;
    Emulator emu;
    std::vector<std::string> linkArgs;
    bool start(Link link, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--flash-dir", dir.file("flash"), "--trace", dir.file("trace")};
        if (link == Link::Tcp)
            args.insert(args.end(), {"--port", "0"});
        else
            args.insert(args.end(), {"--uart", "--link", dir.file("tty")});
        args.insert(args.end(), extra.begin(), extra.end());
        if (!emu.start(args))
            return false;
        if (link == Link::Tcp)
            linkArgs = {"-s", "127.0.0.1", "-p", emu.port};
        else
            linkArgs = {"-S", dir.file("tty"), "-d0"};
        return true;
    }
    kvtest::RunResult run(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {KV_FLASHPROGRAM_BIN};
        all.insert(all.end(), linkArgs.begin(), linkArgs.end());
        all.insert(all.end(), args.begin(), args.end());
        return kvtest::runProgram(all, 60000);
    }
};

void PrintTo(Link l, std::ostream *os)
{
    *os << (l == Link::Tcp ? "Tcp" : "Uart");
}

class Verify : public ::testing::TestWithParam<Link> {};

TEST_P(Verify, NormalRunPassesAndReadsEverythingBack)
{
    Bench b;
    ASSERT_TRUE(b.start(GetParam()));
    Bytes img = kvtest::patternBytes(5000, 3);
    Bytes region = kvtest::patternBytes(100, 4);
    auto a = b.dir.write("a.bin", img);
    auto u = b.dir.write("u.bin", region);
    auto r = b.run({"-e1", "-e0,3", "-1", a, "-a", "0x06001800:" + u, "--verify", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fixed log lines, and one line per verified erase and image.
    EXPECT_EQ(r.err, "Erasing AF1 with mask ffffffffffffffff\n"
                     "Verified erase of AF1 (131072 bytes)\n"
                     "Erasing AF0 with mask 1000000000000000\n"
                     "Verified erase of AF0 (2048 bytes)\n"
                     "Programming APP Flash 1 (AF1) with file " + a + "\n....Done!\n"
                     "Verified AF1 (5000 bytes)\n"
                     "Programming " + u + " to address 100669440\n.Done!\n"
                     "Verified " + u + " (100 bytes)\n");
    // Reading back took as few dump requests of at most 378 words as the
    // ranges allow: 64 pages of AF1 (32768 words: 87 requests), one page
    // of AF0 (512 words: 2), the image (1250 words: 4), the region (25: 1).
    size_t dumps = 0, full = 0;
    for (const auto &t : kvtest::readTrace(b.dir.file("trace"), "RX"))
        if (t["svc"] == "7" && t["sub"] == "0x04") {
            dumps++;
            full += t["count"] == "378";
        }
    EXPECT_EQ(dumps, 87u + 2u + 4u + 1u);
    EXPECT_EQ(dumps - full, 4u);
}

TEST_P(Verify, ImageOverUnerasedFlashFails)
{
    Bench b;
    ASSERT_TRUE(b.start(GetParam()));
    Bytes first = kvtest::patternBytes(3000, 11);
    Bytes second = kvtest::patternBytes(3000, 12);
    auto p1 = b.dir.write("first.bin", first);
    auto p2 = b.dir.write("second.bin", second);
    ASSERT_EQ(b.run({"-e1", "-1", p1}).status, 0);
    // NOR flash only clears bits: the second image lands as first & second.
    size_t i = 0;
    while (i < second.size() && (first[i] & second[i]) == second[i])
        i++;
    ASSERT_LT(i, second.size());
    auto r = b.run({"-1", p2, "--verify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Programming APP Flash 1 (AF1) with file " + p2 + "\n" +
                         hexLine(0x08000000u + static_cast<uint32_t>(i),
                                 static_cast<uint8_t>(first[i] & second[i]), second[i]) +
                         "Verify AF1: Input/output error\n");
}

TEST_P(Verify, CorruptedByteAfterTheCopyFails)
{
    Bench b;
    ASSERT_TRUE(b.start(GetParam(), {"--fault", "flip-after-copy=1"}));
    Bytes img = kvtest::patternBytes(4000, 21);
    auto p = b.dir.write("img.bin", img);
    auto r = b.run({"-e0", "-0", p, "--verify"});
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "Programming APP Flash 0 (AF0) with file " + p + "\nVerify: flash 0x";
    ASSERT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_NE(r.err.find(", image has 0x"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 31), "Verify AF0: Input/output error\n");
    // Without --verify the same run reports success: only reading back
    // tells.
    Bench plain;
    ASSERT_TRUE(plain.start(GetParam(), {"--fault", "flip-after-copy=1"}));
    EXPECT_EQ(plain.run({"-e0", "-0", p}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, Verify, ::testing::Values(Link::Tcp, Link::Uart),
                         [](const auto &info) {
                             return std::string(info.param == Link::Tcp ? "Tcp" : "Uart");
                         });

} // namespace
