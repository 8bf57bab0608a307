// KHI_Frame: one host-interface frame and the builders that fill it.
//
// A frame is a fixed record of 1522 bytes whose first six bytes are the
// wire header that both transports carry byte for byte:
//   0     service   u8
//   1     reserved  u8, always 0
//   2-3   aux       u16 little-endian
//   4-5   length    u16 little-endian, payload bytes in use
//   6-    payload   1516 bytes
// The record keeps the 16-bit fields as little-endian bytes, so the record's
// first 6 + length bytes are exactly the frame on the wire; use
// KHI_Frame_length / KHI_Frame_aux to read them as numbers.
//
// Frames are plain values owned by the command that uses them; nothing here
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t KHI_FRAME_SIZE = 1522;
constexpr size_t KHI_HEADER_SIZE = 6;
constexpr size_t KHI_MAX_PAYLOAD = 1516;

// Service numbers.
constexpr uint8_t KHI_SVC_S2WF = 1;   // WLAN firmware channel
constexpr uint8_t KHI_SVC_DL = 2;     // download and copy to flash
constexpr uint8_t KHI_SVC_ROMDBG = 7; // boot-ROM memory access

struct KHI_Frame {
    uint8_t service;
    uint8_t reserved;
    uint8_t aux[2];    // u16 little-endian
    uint8_t length[2]; // u16 little-endian
    uint8_t payload[KHI_MAX_PAYLOAD];
};
static_assert(sizeof(KHI_Frame) == KHI_FRAME_SIZE, "KHI_Frame must be 1522 bytes");

// The record as raw bytes (header first); the wire image is its first
// KHI_HEADER_SIZE + KHI_Frame_length() bytes.
inline uint8_t *KHI_Frame_bytes(KHI_Frame *f) { return reinterpret_cast<uint8_t *>(f); }
inline const uint8_t *KHI_Frame_bytes(const KHI_Frame *f) { return reinterpret_cast<const uint8_t *>(f); }

uint16_t KHI_Frame_length(const KHI_Frame *f);
uint16_t KHI_Frame_aux(const KHI_Frame *f);
void KHI_Frame_setLength(KHI_Frame *f, uint16_t length);

// Builders. None returns a result. An append that would pass the 1516-byte
// payload writes nothing and leaves `length` as it was: a frame is never
// written past its end, and a field is never half stored. The commands
// check their sizes before building, so they never meet this case.
void KHI_Frame_init(KHI_Frame *f, uint8_t service, uint16_t aux);
void KHI_Frame_add(KHI_Frame *f, const void *src, size_t n);
void KHI_Frame_add_Byte(KHI_Frame *f, uint8_t value);
void KHI_Frame_add_LE_U16(KHI_Frame *f, uint16_t value);
void KHI_Frame_add_LE_U32(KHI_Frame *f, uint32_t value);
