// app: the tool itself. Run parameters and the command line, the run
// sequence, the flash erase and the image programming procedures, and the
// two shared helpers v_printf (the one logging call) and panic (the one
// failure exit).
//
// main has two phases: appFirstPhase fills the masks and appParams and
// parses the command line (a bad option ends the tool there); appRun brings
// up one transport, erases, programs and closes, and returns the exit
// status (every failure ends the tool through panic).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "KHI.h"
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

extern AppParams appParams;
extern uint8_t emptyMask[8];
extern uint8_t fullMask[8];

// The erase mask and the image file (nullptr when none was given) that the
// run parameters hold for a flash block.
uint8_t *eraseMaskOf(AppParams *params, const FlashBlock &block);
const uint8_t *eraseMaskOf(const AppParams *params, const FlashBlock &block);
const char *imageFileOf(const AppParams *params, const FlashBlock &block);

enum IMAGE_TYPE { IMAGE_TYPE_BIN = 0, IMAGE_TYPE_TXT = 1, IMAGE_TYPE_SREC = 2, IMAGE_TYPE_HEX = 3 };
const char *IMAGE_TYPE_ToString(int type);

int v_printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void panic(const char *context);
// panic for a cause that may have left no error number behind: the line
// then names `fallback` instead of reading "Success".
[[noreturn]] void fail(const char *context, int fallback);

// Reads an image file whole into bytes, refusing what cannot be an image:
// 0; or -1 with errno: the system's reason when the file cannot be opened
// or read (*readable false), EFBIG when it holds more than limit bytes,
// ENODATA when it is empty (*readable true for both). Reads at most one
// block past the limit, so an endless device ends too.
int loadImage(const char *path, uint64_t limit, std::vector<uint8_t> *bytes, bool *readable);

// What the long options ask for; none of them changes what the short
// options do. Filled by parseArgs.
struct RunOptions {
    bool verify = false;          // --verify: read back every image and erase
    uint32_t timeoutSeconds = 0;  // --timeout: 0 = server waits have no bound
    bool noProgress = false;      // --no-progress
};
extern RunOptions runOptions;

// Command line.
void appDefaults(AppParams *params);
// -p: a whole number from 1 to 65535 in the C constant forms. 0, or -1 with
// *port untouched.
int parsePortOption(const char *text, uint16_t *port);
// -S: the device name "\\.\COMn" from the argument. 0, or -1 when it does
// not fit serialDevice.
int parseSerialOption(AppParams *params, const char *text);
void parseArgs(AppParams *params, int argc, char **argv);
int parseEraseOption(AppParams *params, const char *arg);
int parseAddressOption(RegionNode *sentinel, const char *text);
[[noreturn]] void printUsage(const char *invocationName);
// The head of a usage text that both programs share: the banner of
// `program`, the usage line, the one-line purpose and the connection
// options.
void writeUsageHead(FILE *out, const char *program, const char *invocationName,
                    const char *purpose);
// --help: the usage text and the long options on standard output, exit 0.
[[noreturn]] void printHelp(const char *invocationName);
// --version: the name and version on standard output, exit 0.
[[noreturn]] void printVersion(void);

// Erase and programming.
int flash_erase(KHI_Handle *link, int type, const AppParams *params);
int flash_program(KHI_Handle *link, const MemBlock *destination, const char *path,
                  uint32_t chunkSize, int seq, int toCome);

// How long the erase poll waits for a page's status bit before it gives up
// (milliseconds); tests shorten it.
constexpr uint32_t FLASH_ERASE_POLL_TIMEOUT_MS = 10000;
void flash_setErasePollTimeout(uint32_t ms);
// The pause after an image that has more images after it (milliseconds);
// tests shorten it.
constexpr uint32_t FLASH_IMAGE_PAUSE_MS = 1000;
void flash_setImagePause(uint32_t ms);

// Brings up the transport that appParams choose, exactly as a run does
// (socket start-up, the server's identify and register with clientName, or
// the serial port; KHI_Open; the -vv lines), and returns the open link.
// Every failure ends the tool through panic with the run's contexts; from
// the server's first socket on, panic also ends the registration.
KHI_Handle *appConnect(const char *clientName);
// KHI_Close on the link; once it succeeded a failure has nothing left to
// undo. Its result.
int appDisconnect(KHI_Handle *link);

// The two phases of main.
void appFirstPhase(int argc, char **argv);
int appRun(void);
int appMain(int argc, char **argv);
