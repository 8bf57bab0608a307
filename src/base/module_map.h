// module_map: the Korvalan module as both sides of the link see it. The
// memory map, the flash geometry, the flash controllers and their unlock
// word, and the one table that ties each flash block to everything that
// names it. The tool's erase, programming and read-back steps and the
// emulator all take their numbers from here, so that the two sides cannot
// drift apart; the emulator includes this header and nothing of the tool's
// application.
#pragma once

#include <cstddef>
#include <cstdint>

// One region of the module's address space.
struct MemBlock {
    uint32_t start;
    uint32_t size; // 0 for a user region, whose length is not given
    const char *name;
    const char *shortName;
};

// The module's memory map, used by index.
inline constexpr MemBlock memBlocks[9] = {
    {0x02000000, 0x2000, "Boot ROM", "br"},
    {0x03000000, 0x20800, "WLAN Flash", "wf"},
    {0x06000000, 0x20800, "APP Flash 0", "af0"},
    {0x08000000, 0x20800, "APP Flash 1", "af1"},
    {0x07001000, 0x2A0, "RTC RAM", "rtc"},
    {0x01000000, 0x8000, "WLAN RAM", "wram"},
    {0x04000000, 0x30000, "Shared RAM", "sram"},
    {0x05000000, 0x1500, "WLAN Dedicated Peripherals", "wdp"},
    {0x07000000, 0x1400, "Shared Peripherals", "sp"},
};
constexpr size_t MEMBLOCK_COUNT = sizeof memBlocks / sizeof memBlocks[0];
constexpr size_t MEMBLOCK_BOOT_ROM = 0;
constexpr size_t MEMBLOCK_SHARED_RAM = 6; // downloads are staged from its start

// Flash geometry: 64 erasable pages of 2048 bytes at the start of each
// flash block; the block's last 2048 bytes (0x20800 in all) have no bit in
// an erase mask.
constexpr uint32_t FLASH_PAGE_SIZE = 2048;
constexpr uint32_t FLASH_PAGES = 64;

// Flash controller registers, as offsets from a controller's base; every
// access is 32 bits wide.
constexpr uint32_t FLASHCTL_CMD = 0x00;
constexpr uint32_t FLASHCTL_STATUS = 0x08;
constexpr uint32_t FLASHCTL_UNLOCK = 0x18;

constexpr uint32_t FLASHCTL_STATUS_PAGE_DONE = 0x2; // bit 1: page erase complete

constexpr uint32_t FLASHCTL_CMD_MASS_ERASE = 0x80000000u;
constexpr uint32_t FLASHCTL_CMD_PAGE_ERASE = 0x10000000u; // + page * 2048

// The word that must sit in a controller's unlock register before it takes
// erase commands. Any fixed value works as long as the tool and the module
// agree; this one spells "KVFL" so that it stands out in a trace.
constexpr uint32_t FLASHCTL_UNLOCK_WORD = 0x4B56464Cu;

inline constexpr uint32_t flashctl_pageEraseCommand(uint32_t page)
{
    return FLASHCTL_CMD_PAGE_ERASE + ((page & 0x1FFu) * FLASH_PAGE_SIZE);
}

// The sync byte that opens every frame on the module's serial line, in
// both directions.
constexpr uint8_t MODULE_UART_SYNC = 0xA5;

// One flash block and every number and word that names it. Entry i is erase
// type i + 1 and `memBlocks` entry i + 1; the emulator numbers its blocks
// by the entry index i.
struct FlashBlock {
    int eraseType;           // 1 WF, 2 AF0, 3 AF1
    char letter;             // the block letter of -e and of the file options
    size_t memBlock;         // index into memBlocks
    uint32_t controllerBase; // the block's flash controller
    const char *name;        // "WF", "AF0", "AF1" in messages
    const char *headline;    // the programming headline's words
    const char *eraseContext;
    const char *programContext;
    const char *verifyContext;
    const char *verifyEraseContext;
};

inline constexpr FlashBlock flashBlocks[3] = {
    {1, 'w', 1, 0x05000D00, "WF", "WLAN Flash (WF)", "Erase WF", "Program WF", "Verify WF",
     "Verify Erase WF"},
    {2, '0', 2, 0x07000300, "AF0", "APP Flash 0 (AF0)", "Erase AF0", "Program AF0", "Verify AF0",
     "Verify Erase AF0"},
    {3, '1', 3, 0x07000400, "AF1", "APP Flash 1 (AF1)", "Erase AF1", "Program AF1", "Verify AF1",
     "Verify Erase AF1"},
};
constexpr size_t FLASH_BLOCK_COUNT = sizeof flashBlocks / sizeof flashBlocks[0];

// The entry of an erase type, or nullptr for any other value.
inline constexpr const FlashBlock *flashBlockOfType(int eraseType)
{
    return eraseType >= 1 && eraseType <= static_cast<int>(FLASH_BLOCK_COUNT)
               ? &flashBlocks[eraseType - 1]
               : nullptr;
}

// The flash block that holds an address, or nullptr.
inline constexpr const FlashBlock *flashBlockAt(uint32_t address)
{
    for (const FlashBlock &b : flashBlocks) {
        const MemBlock &m = memBlocks[b.memBlock];
        if (address >= m.start && address - m.start < m.size)
            return &b;
    }
    return nullptr;
}

// The memBlocks entry that holds an address, or -1.
inline constexpr int memBlockAt(uint32_t address)
{
    for (size_t i = 0; i < MEMBLOCK_COUNT; i++)
        if (address >= memBlocks[i].start && address - memBlocks[i].start < memBlocks[i].size)
            return static_cast<int>(i);
    return -1;
}

static_assert(flashBlocks[0].memBlock == 1 && flashBlocks[1].memBlock == 2 &&
                  flashBlocks[2].memBlock == 3,
              "flash block i is memBlocks entry i + 1");
static_assert(memBlocks[1].size == FLASH_PAGES * FLASH_PAGE_SIZE + FLASH_PAGE_SIZE,
              "a flash block is its 64 pages and 2048 bytes more");
