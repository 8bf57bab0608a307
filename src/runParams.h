// runParams: the run parameters. What the short options set (AppParams),
// what the long options ask for (RunOptions), the user-region list and the
// two constant erase masks. The command line fills one record of each; the
// engine only reads them, through its run context.
#pragma once

#include <cstdint>
#include <vector>

#include "module_map.h"

constexpr const char *APP_NAME = "kv_flashprogram";
constexpr int APP_VERSION_MAJOR = 0;
constexpr int APP_VERSION_MINOR = 5;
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
    char serialDevice[256];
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

// What the long options ask for; none of them changes what the short
// options do.
struct RunOptions {
    bool verify = false;          // --verify: read back every image and erase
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
    // --skip-blank: 0xFF bytes over erased flash are not sent.
    bool skipBlank = false;
};

// Erase nothing (all 0x00) and mass erase (all 0xFF). Constant-initialised,
// so that they hold their meaning before the first phase fills them again.
extern uint8_t emptyMask[8];
extern uint8_t fullMask[8];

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
