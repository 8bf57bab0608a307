// runParams: the run parameters. What the short options set (AppParams),
// what the long options ask for (RunOptions), the user-region list and the
// two constant erase masks. The command line fills one record of each; the
// engine only reads them, through its run context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvflash_version.h"
#include "kvLimits.h"
#include "module_map.h"

constexpr const char *APP_NAME = "kv_flashprogram";
// The project's version (CMakeLists.txt), through the generated header.
constexpr int APP_VERSION_MAJOR = KVFLASH_VERSION_MAJOR;
constexpr int APP_VERSION_MINOR = KVFLASH_VERSION_MINOR;
constexpr uint32_t APP_REGISTRATION_WORD = 190;

struct RegionNode {
    RegionNode *next;
    RegionNode *prev;
    MemBlock block;
    const char *file;
};

struct AppParams {
    const char *serverHost;
    uint16_t serverPort;
    char serialDevice[KV_DEVICE_SIZE];
    int32_t baudRate;
    int32_t deepSleep;
    const char *wfFile;
    const char *af0File;
    const char *af1File;
    RegionNode regions; // sentinel of the circular user-region list
    uint32_t chunkSize;
    int32_t verbosity;
    uint8_t wfEraseMask[8];
    uint8_t af0EraseMask[8];
    uint8_t af1EraseMask[8];
};

// --data ADDRESS:HEXBYTES: bytes given on the command line, programmed as
// a user region.
struct RunData {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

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

// What the long options ask for; none of them changes what the short
// options do.
struct RunOptions {
    RunVerify verify = RunVerify::None; // --verify[=written]
    uint32_t timeoutSeconds = 0;  // --timeout: 0 = server waits have no bound
    bool noProgress = false;      // --no-progress
    // --image: addressed files (Intel HEX, S-record, ELF), in the order given.
    std::vector<const char *> imageFiles;
    // --erase-touched: erase the pages that the --image files touch.
    bool eraseTouched = false;
    const char *logPath = nullptr; // --log FILE: append the run's record
    const char *unit = nullptr;    // --unit ID, for the record and the events
    bool json = false;             // --json: events on standard output
    std::vector<RunData> data;     // --data, in command-line order
    // --data-layout FILE and --field NAME=VALUE, in command-line order: the
    // blocks are rendered once the command line is read and go after the
    // --data bytes (dataLayoutOption.h).
    std::vector<const char *> dataLayouts;
    std::vector<const char *> layoutFields;
    std::vector<RunOptionsFile> optionsFiles; // @FILE, in the order read
    bool dryRun = false;           // -n, --dry-run: check and print the plan only
    // --skip-blank: 0xFF bytes over erased flash are not sent.
    bool skipBlank = false;
};

// Erase nothing (all 0x00) and mass erase (all 0xFF): constants, which no
// step of a run can change.
inline constexpr uint8_t emptyMask[8] = {0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t fullMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Every field at its default; the region list empty.
void appDefaults(AppParams *params);

// The erase mask and the image file (nullptr when none was given) that the
// run parameters hold for a flash block.
uint8_t *eraseMaskOf(AppParams *params, const FlashBlock &block);
const uint8_t *eraseMaskOf(const AppParams *params, const FlashBlock &block);
const char *imageFileOf(const AppParams *params, const FlashBlock &block);

// Whether page p's bit is set in a mask (bit 0x80 >> p % 8 of byte p / 8).
inline bool maskHasPage(const uint8_t mask[8], uint32_t page)
{
    return (mask[page / 8] & (0x80u >> (page % 8))) != 0;
}
