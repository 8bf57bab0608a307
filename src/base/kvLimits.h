// kvLimits: every bound and default that the command lines, the engine,
// the C library and (through it) the Python package share, in one place.
// The C interface (include/kvflash.h) carries the same numbers as
// KVFLASH_* constants and kvflash_limit(); the library checks at compile
// time that they are these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module_map.h"

// Bytes per download: every chunk travels in one download frame (1516
// payload bytes minus 12 of fields), and 0 would never advance.
constexpr uint32_t KV_CHUNK_MIN = 1;
constexpr uint32_t KV_CHUNK_MAX = 1504;
// The chunk a job downloads in when none is asked for.
constexpr uint32_t KV_CHUNK_DEFAULT = 1496;

// The longest unit id a record carries, in bytes.
constexpr size_t KV_UNIT_MAX = 128;

// The room for a serial device's name, its terminating NUL included: the
// longest name is one byte less.
constexpr size_t KV_DEVICE_SIZE = 256;
constexpr size_t KV_DEVICE_MAX = KV_DEVICE_SIZE - 1;

// The serial line's rate: the programs' only one (-S has no rate).
constexpr uint32_t KV_SERIAL_BAUD = 115200;

// A flash block: its pages and the bytes past them.
constexpr uint32_t KV_BLOCK_SIZE = FLASH_PAGES * FLASH_PAGE_SIZE + FLASH_PAGE_SIZE;
static_assert(KV_BLOCK_SIZE == 0x20800, "a flash block holds 133,120 bytes");

// The bytes from `address` to the end of the memory map's entry that holds
// it; 0 when no entry does.
inline constexpr uint32_t kv_roomAt(uint32_t address)
{
    const int entry = memBlockAt(address);
    if (entry < 0)
        return 0;
    const MemBlock &m = memBlocks[entry];
    return m.start + m.size - address;
}

// Whether [address, address + size) lies inside one entry of the memory
// map (a read may not cross entries). An empty range lies inside one when
// its address does.
inline constexpr bool kv_rangeInsideOneRegion(uint32_t address, uint64_t size)
{
    const uint32_t room = kv_roomAt(address);
    return room != 0 && size <= room;
}

// Whether [address, address + size) lies inside one flash block, with
// nullptr when it does not: the block.
inline constexpr const FlashBlock *kv_rangeInsideOneBlock(uint32_t address, uint64_t size)
{
    const FlashBlock *block = flashBlockAt(address);
    if (block == nullptr)
        return nullptr;
    const MemBlock &m = memBlocks[block->memBlock];
    return size <= uint64_t{m.start} + m.size - address ? block : nullptr;
}
