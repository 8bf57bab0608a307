// sha256: the SHA-256 digest of an image, for the run record.
//
// A portable implementation that needs nothing of the platform: the message
// goes in through any number of updates, in pieces of any size, and the
// final call pads it and gives the 32-byte digest; sha256_hex does all of
// that for one buffer and spells the digest as 64 lowercase hexadecimal
// digits, the form that the run record and the `sha256sum` tool show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_HEX_SIZE = 2 * SHA256_DIGEST_SIZE;

// The state of one digest under way. Fill it with sha256_init; copy it to
// fork a digest.
struct Sha256 {
    uint32_t state[8];
    uint64_t length;   // message bytes taken so far
    uint8_t block[64]; // the part of a block not yet compressed
    size_t fill;       // bytes in block
};

// Starts a new message.
void sha256_init(Sha256 *ctx);
// Adds n bytes (n may be 0; data may then be null).
void sha256_update(Sha256 *ctx, const void *data, size_t n);
// Ends the message and writes its digest. The state is used up: start again
// with sha256_init for another message.
void sha256_final(Sha256 *ctx, uint8_t digest[SHA256_DIGEST_SIZE]);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256_toHex(const uint8_t digest[SHA256_DIGEST_SIZE]);
// The digest of n bytes at data, as 64 lowercase hexadecimal digits.
std::string sha256_hex(const void *data, size_t n);
