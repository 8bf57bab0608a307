// runParams: what the engine takes from the tool besides a plan: its
// version and registration word, the name a link registers by default, the
// files of options a job was read from, the verify levels and the two
// constant erase masks. The command line's own records (AppParams,
// RunOptions, the user-region list) are the front end's (appParams.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvflash_version.h"
#include "kvLimits.h"
#include "module_map.h"

// The project's version (CMakeLists.txt), through the generated header.
constexpr int APP_VERSION_MAJOR = KVFLASH_VERSION_MAJOR;
constexpr int APP_VERSION_MINOR = KVFLASH_VERSION_MINOR;
constexpr uint32_t APP_REGISTRATION_WORD = 190;
// The client name a link registers at the debug server when none is given.
constexpr const char *RUN_CLIENT_DEFAULT = "kv_flashprogram";

// A file of options (@FILE) that the command line was read from.
struct RunOptionsFile {
    std::string file;   // the name as given after '@'
    std::string sha256; // of its bytes, in hexadecimal
};

// How much of flash a run reads back.
enum class RunVerify {
    None,    // nothing
    All,     // every page an erase marked and every image (--verify)
    Written, // the bytes the images wrote, and nothing else (--verify=written)
};

// Erase nothing (all 0x00) and mass erase (all 0xFF): constants, which no
// step of a run can change.
inline constexpr uint8_t emptyMask[8] = {0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t fullMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Whether page p's bit is set in a mask (bit 0x80 >> p % 8 of byte p / 8).
inline bool maskHasPage(const uint8_t mask[8], uint32_t page)
{
    return (mask[page / 8] & (0x80u >> (page % 8))) != 0;
}
