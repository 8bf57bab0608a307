// SHA-256: the standard's test vectors, fed whole and in pieces of every
// awkward size; every split of a message between two updates; and
// agreement with the system's sha256sum on files of each length around the
// padding's block edges and on a random megabyte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sha256.h"
#include "testutil.h"

namespace {

// The digest of message, handed to sha256_update `piece` bytes at a time
// (0: all at once).
std::string digestInPieces(const std::string &message, size_t piece)
{
    Sha256 ctx;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    if (piece == 0)
        piece = message.size();
    for (size_t at = 0; at < message.size(); at += piece)
        sha256_update(&ctx, message.data() + at, std::min(piece, message.size() - at));
    sha256_final(&ctx, digest);
    return sha256_toHex(digest);
}

TEST(Sha256, StandardVectors)
{
    struct Case {
        const char *name;
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"Message448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"Message896Bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
         "nopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"MillionA", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Whole, byte by byte, and pieces that straddle the 64-byte blocks.
    const size_t pieces[] = {0, 1, 3, 55, 63, 64, 65, 1000};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha256_hex(c.message.data(), c.message.size()), c.digest);
        for (size_t piece : pieces)
            EXPECT_EQ(digestInPieces(c.message, piece), c.digest) << "pieces of " << piece;
    }
}

TEST(Sha256, EverySplitBetweenTwoUpdates)
{
    const std::vector<uint8_t> bytes = kvtest::patternBytes(200, 7);
    const std::string message(bytes.begin(), bytes.end());
    const std::string whole = sha256_hex(message.data(), message.size());
    for (size_t split = 0; split <= message.size(); split++) {
        Sha256 ctx;
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_init(&ctx);
        sha256_update(&ctx, message.data(), split);
        sha256_update(&ctx, message.data() + split, message.size() - split);
        sha256_final(&ctx, digest);
        EXPECT_EQ(sha256_toHex(digest), whole) << "split at " << split;
    }
}

// Files of 0 to 129 bytes (every place the padding and the length can fall
// in one or two blocks) and a random 1 MiB + 3, all digested by one
// sha256sum run.
TEST(Sha256, AgreesWithSha256sum)
{
    kvtest::TempDir dir;
    std::mt19937 random(20261218);
    std::vector<std::string> paths;
    std::vector<std::string> ours;
    std::vector<size_t> sizes;
    for (size_t n = 0; n < 130; n++)
        sizes.push_back(n);
    sizes.push_back((1u << 20) + 3);
    for (size_t n : sizes) {
        std::vector<uint8_t> bytes(n);
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(random());
        paths.push_back(dir.write("f" + std::to_string(n), bytes));
        ours.push_back(sha256_hex(bytes.data(), bytes.size()));
    }
    std::vector<std::string> args = {"/usr/bin/sha256sum"};
    args.insert(args.end(), paths.begin(), paths.end());
    kvtest::RunResult run = kvtest::runProgram(args);
    ASSERT_EQ(run.status, 0) << run.err;

    std::istringstream lines(run.out);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line) && i < paths.size(); i++) {
        // "<digest>  <path>"
        ASSERT_EQ(line.substr(SHA256_HEX_SIZE + 2), paths[i]);
        EXPECT_EQ(line.substr(0, SHA256_HEX_SIZE), ours[i]) << sizes[i] << " bytes";
    }
    EXPECT_EQ(i, paths.size());
}

} // namespace
