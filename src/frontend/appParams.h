// appParams: the command line's records. What the short options set
// (AppParams), what the long options ask for (RunOptions) and the
// user-region list; the command line fills one record of each and builds
// the engine's RunPlan from them (app_planOf). The engine never sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvLimits.h"
#include "module_map.h"
#include "runParams.h"

constexpr const char *APP_NAME = RUN_CLIENT_DEFAULT;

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
    bool pauseEveryImage = false;  // --pause-every-image
};

// Every field at its default; the region list empty.
void appDefaults(AppParams *params);

// The erase mask and the image file (nullptr when none was given) that the
// run parameters hold for a flash block.
uint8_t *eraseMaskOf(AppParams *params, const FlashBlock &block);
const uint8_t *eraseMaskOf(const AppParams *params, const FlashBlock &block);
const char *imageFileOf(const AppParams *params, const FlashBlock &block);

