// flash_regs: the flash controllers as the tool drives them, shared by the
// tool's erase procedure and by the module emulator, so that both sides
// agree on every address, command and on the unlock word.
#pragma once

#include <cstdint>

// Controller base addresses, by erase type (1 WF, 2 AF0, 3 AF1).
constexpr uint32_t FLASHCTL_BASE_WF = 0x05000D00;
constexpr uint32_t FLASHCTL_BASE_AF0 = 0x07000300;
constexpr uint32_t FLASHCTL_BASE_AF1 = 0x07000400;

// Register offsets from the base; every access is 32 bits wide.
constexpr uint32_t FLASHCTL_CMD = 0x00;
constexpr uint32_t FLASHCTL_STATUS = 0x08;
constexpr uint32_t FLASHCTL_UNLOCK = 0x18;

constexpr uint32_t FLASHCTL_STATUS_PAGE_DONE = 0x2; // bit 1: page erase complete

constexpr uint32_t FLASHCTL_CMD_MASS_ERASE = 0x80000000u;
constexpr uint32_t FLASHCTL_CMD_PAGE_ERASE = 0x10000000u; // + page * 2048

constexpr uint32_t FLASH_PAGE_SIZE = 2048;
constexpr uint32_t FLASH_PAGES = 64;

// The word that must sit in a controller's unlock register before it takes
// erase commands. Any fixed value works as long as the tool and the module
// agree; this one spells "KVFL" so that it stands out in a trace.
constexpr uint32_t FLASHCTL_UNLOCK_WORD = 0x4B56464Cu;

inline constexpr uint32_t flashctl_pageEraseCommand(uint32_t page)
{
    return FLASHCTL_CMD_PAGE_ERASE + ((page & 0x1FFu) * FLASH_PAGE_SIZE);
}
