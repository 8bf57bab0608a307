// helpers: small shared pieces of the server-message layer and of every
// module that puts numbers on the wire.
//
// - PrintBuffer is the hex-dump hook that every server message passes
//   through when it is sent or received. In the tool it prints nothing; a
//   build configured with KV_HEXDUMP=ON makes it dump to standard error.
// - put_le16 / put_le32 / get_le16 / get_le32 write and read little-endian
//   fields byte by byte, so that no byte on the wire depends on the host's
//   byte order or on structure packing.
#pragma once

#include <cstdint>

void PrintBuffer(const void *bytes, unsigned count);

inline void put_le16(uint8_t *dst, uint16_t value)
{
    dst[0] = static_cast<uint8_t>(value & 0xFFu);
    dst[1] = static_cast<uint8_t>((value >> 8) & 0xFFu);
}

inline void put_le32(uint8_t *dst, uint32_t value)
{
    dst[0] = static_cast<uint8_t>(value & 0xFFu);
    dst[1] = static_cast<uint8_t>((value >> 8) & 0xFFu);
    dst[2] = static_cast<uint8_t>((value >> 16) & 0xFFu);
    dst[3] = static_cast<uint8_t>((value >> 24) & 0xFFu);
}

inline uint16_t get_le16(const uint8_t *src)
{
    return static_cast<uint16_t>(static_cast<uint16_t>(src[0]) |
                                 (static_cast<uint16_t>(src[1]) << 8));
}

inline uint32_t get_le32(const uint8_t *src)
{
    return static_cast<uint32_t>(src[0]) |
           (static_cast<uint32_t>(src[1]) << 8) |
           (static_cast<uint32_t>(src[2]) << 16) |
           (static_cast<uint32_t>(src[3]) << 24);
}
