// SHA-256 as the standard defines it: 64-byte blocks, big-endian words, the
// message length in bits at the end of the padding. Words are built from
// bytes with shifts, so the host's byte order never matters.
#include "sha256.h"

#include <cstring>

namespace {

// Indexed by round number in compress, so the order of the words matters as much as their values.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

// n must stay from 1 to 31: with 0 the left shift would be 32 bits wide, which is undefined for a
// 32-bit value. The callers here pass constants from 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t get_be32(const uint8_t *p)
{
    // Each byte is widened before its shift; as a promoted int, a byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Folds one block into state in place. Each result depends on the state before it, so blocks must
// come in message order.
void compress(uint32_t state[8], const uint8_t block[64])
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = get_be32(block + 4 * i);
    // Each new word draws on those 16, 15, 7 and 2 places back, so the array has to be filled
    // upwards.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down one place, starting from h so that each old value is copied
        // before it is overwritten; t1 and t2 already hold what the round needs of them.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds worked on copies because the old state is still needed for these sums, which wrap
    // modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

void sha256_init(Sha256 *ctx)
{
    static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx->state, kInitial, sizeof kInitial);
    ctx->length = 0;
    ctx->fill = 0;
}

// Between calls fill stays below 64. With fill 60 and n 100, 4 bytes complete the held block, 64
// are compressed directly and 32 are kept.
void sha256_update(Sha256 *ctx, const void *data, size_t n)
{
    if (n == 0)
        return; // data may be null
    const uint8_t *p = static_cast<const uint8_t *>(data);
    ctx->length += n;
    if (ctx->fill > 0) {
        size_t take = n < 64 - ctx->fill ? n : 64 - ctx->fill;
        std::memcpy(ctx->block + ctx->fill, p, take);
        ctx->fill += take;
        p += take;
        n -= take;
        // The input ran out before the block was full. Going on would set fill to n, now 0, and
        // lose the held bytes.
        if (ctx->fill < 64)
            return;
        compress(ctx->state, ctx->block);
        ctx->fill = 0;
    }
    // Whole blocks straight from the caller's buffer, without a copy.
    for (; n >= 64; p += 64, n -= 64)
        compress(ctx->state, p);
    if (n > 0)
        std::memcpy(ctx->block, p, n);
    ctx->fill = n;
}

void sha256_final(Sha256 *ctx, uint8_t digest[SHA256_DIGEST_SIZE])
{
    uint64_t bits = ctx->length * 8;
    // There is room for this byte, since update leaves fill at 63 at most.
    ctx->block[ctx->fill++] = 0x80;
    // The length takes the last 8 bytes of a block: when they are not free,
    // the padding runs on into one more block.
    if (ctx->fill > 56) {
        // 55 held bytes become 56 with the marker and still fit one block; 56 become 57 and need a
        // second.
        std::memset(ctx->block + ctx->fill, 0, 64 - ctx->fill);
        compress(ctx->state, ctx->block);
        ctx->fill = 0;
    }
    std::memset(ctx->block + ctx->fill, 0, 56 - ctx->fill);
    put_be32(ctx->block + 56, static_cast<uint32_t>(bits >> 32));
    put_be32(ctx->block + 60, static_cast<uint32_t>(bits));
    compress(ctx->state, ctx->block);
    for (int i = 0; i < 8; i++)
        put_be32(digest + 4 * i, ctx->state[i]);
}

std::string sha256_toHex(const uint8_t digest[SHA256_DIGEST_SIZE])
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(SHA256_HEX_SIZE, '0');
    for (size_t i = 0; i < SHA256_DIGEST_SIZE; i++) {
        // The high half comes first: 0xA5 gives "a5".
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return hex;
}

std::string sha256_hex(const void *data, size_t n)
{
    Sha256 ctx;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, data, n);
    sha256_final(&ctx, digest);
    return sha256_toHex(digest);
}
