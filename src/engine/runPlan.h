// runPlan: one value that describes a whole job, and the engine that runs
// it. Every front end (kv_flashprogram's command line, the C library, the
// Python package over it) only builds a RunPlan; runPlan_run checks all of
// it before the link opens, brings the link up, erases, programs and reads
// back as the plan asks, reports typed events to the run's sink and returns
// one RunResult. No front end checks or sequences a job itself.
//
// A plan holds values, not pointers into a command line: it can be built
// by code that has no argv (the library) and outlives nothing it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KHI.h"
#include "flashProgram.h"
#include "kvLimits.h"
#include "module_map.h"
#include "runContext.h"

class Connection;

// The link a job runs over: the debug server (the default) or a serial line.
struct RunLink {
    enum Kind { Server, Serial };
    Kind kind = Server;
    std::string host = "localhost";
    uint16_t port = 7413;
    std::string client = RUN_CLIENT_DEFAULT; // the name registered at the server
    uint32_t idleMs = 0;                     // a wait for the server; 0 = no bound
    // The serial device as the transport opens it (-S builds "\\.\COMn"
    // from its argument, which the POSIX port maps to a device), and as
    // the user named it (the -S argument, the library's device), for the
    // record and the lines a person reads.
    std::string device;
    std::string named;
    uint32_t baud = 115200;
    bool preamble = true; // the wake-up preamble before every frame
};

// One image of a job, by where its bytes come from.
struct RunPlanImage {
    enum Kind {
        Block, // a raw file for the start of a flash block (-w, -0, -1)
        At,    // a raw file for an address inside a block (-a ADDR:FILE)
        Data,  // bytes given as such (--data ADDR:HEX)
        File,  // a file that carries its addresses (--image: Intel HEX,
               // S-record, ELF; recognised by its contents)
    };
    Kind kind = Block;
    const FlashBlock *block = nullptr; // Block
    uint32_t address = 0;              // At, Data
    std::string path;                  // Block, At, File
    std::vector<uint8_t> bytes;        // Data
    // Data: bytes that go to the module and nowhere else (a unit's private
    // key): the record gives no bytes for them ("secret": true) and a
    // read-back that differs names no byte.
    bool secret = false;
    // Data: texts that the record's image carries in "attributes" (what a
    // provisioned block is: a certificate's serial and subject, ...).
    std::vector<std::pair<std::string, std::string>> attributes;
};

// One read of a job, after the programming (kv_flashread's work, the
// library's read into a file): flash into a file, flash compared with a
// file, or the map of the pages that hold data.
struct RunPlanRead {
    enum Kind {
        ToFile,       // the bytes read are written into path
        Compare,      // the bytes read are compared with path's
        PageMap,      // which pages of a flash block hold data
        ToBuffer,     // the bytes read go into a caller's buffer (out)
        CompareBytes, // the bytes read are compared with bytes (a verify)
    };
    // How ToFile writes the bytes: raw, or Intel HEX or S-record with their
    // absolute addresses.
    enum Format { Raw, IntelHex, SRecord };
    Kind kind = ToFile;
    // ToFile, Compare: a whole flash block ("Read AF1"), or nullptr for the
    // range at address ("Read Region"), which lies inside one entry of the
    // memory map. PageMap: one block, or nullptr for every block (WF, AF0,
    // AF1).
    const FlashBlock *block = nullptr;
    uint32_t address = 0;
    // The range's length; for Compare 0 means the file's length, which
    // may reach the end of the map entry (of the block).
    uint32_t size = 0;
    std::string path;
    Format format = Raw;
    // Compare: path carries its addresses (Intel HEX, S-record, ELF) and
    // every run it places is compared where it goes ("Compare Image");
    // block, address and size are not looked at.
    bool addressed = false;
    // The reads of the library's single calls, whose results go to the
    // caller and whose progress begins at 0 bytes:
    // - ToBuffer: size bytes into out, which the caller keeps alive for the
    //   run; the step "Read AF1" for a whole block, else "Read Region";
    // - CompareBytes: flash from address compared with bytes under the
    //   step `step` ("Verify AF1", "Verify User Region"), a difference
    //   failing the run as --verify's read-back does;
    // - PageMap: with pagesOut, the map of the one block as bits (bit p,
    //   value 1 << p, for page p), its progress reported.
    uint8_t *out = nullptr;
    std::vector<uint8_t> bytes;
    std::string step;
    uint64_t *pagesOut = nullptr;
};

struct RunPlan {
    RunLink link;
    // The erase mask of each flash block, by flashBlocks index: page p is
    // bit 0x80 >> p % 8 of byte p / 8; all zero erases nothing, all 0xFF is
    // a mass erase.
    uint8_t erase[FLASH_BLOCK_COUNT][8] = {};
    // Erase also the pages that the File images touch.
    bool eraseTouched = false;
    // The images in the order they are programmed; the runs of File images
    // go after all others, in ascending address order.
    std::vector<RunPlanImage> images;
    RunVerify verify = RunVerify::None;
    uint32_t chunk = KV_CHUNK_DEFAULT; // bytes per download, KV_CHUNK_MIN to KV_CHUNK_MAX
    int verbosity = 0;      // which of the run's lines reach the sink
    std::optional<std::string> unit; // the unit's id, for the record
    std::optional<std::string> log;  // the log that the record is appended to
    bool json = false;               // the events as JSON Lines on standard output
    // Leave out the bytes of an image that only hold the erased value.
    bool skipBlank = false;
    // A pause after every image, each staged at the start of shared RAM,
    // and --image runs merged as when every run cost a pause: the order of
    // frames and pauses from before the runs of one block were staged
    // together (runSequence.cpp, stageRuns).
    bool pauseEveryImage = false;
    // The files of options (@FILE) the job was read from, for the record.
    std::vector<RunOptionsFile> optionsFiles;
    // The reads, in the order they are made, after the erases and images.
    std::vector<RunPlanRead> reads;
};

// A mask of 64 pages from the bits of a number (bit p, value 1 << p, is
// page p), and back.
void runPlan_maskOfPages(uint64_t pages, uint8_t mask[8]);
uint64_t runPlan_pagesOfMask(const uint8_t mask[8]);

// One image of a checked job, read whole before the link opens: the bytes
// that are checked are the bytes that are programmed and read back.
struct RunImage {
    const char *file;        // the name it was given by; nullptr for bytes given as such
    MemBlock destination;    // where it goes (its start)
    const char *context;     // "Program AF1", ..., "Program User Region"
    const FlashBlock *block; // the flash block it goes to; nullptr when outside all
    const char *headline;    // the flash blocks' own images: "APP Flash 1 (AF1)"
    std::vector<uint8_t> bytes;
    // Its downloads, each with its own copy: unset, the whole image in one;
    // with skipBlank, the parts that are not blank bytes over erased pages
    // (none for an image of nothing else).
    std::optional<std::vector<FlashSegment>> segments;
    uint32_t staging = 0; // where in shared RAM it is staged, from the start
    bool pause = true;    // the pause after its last copy, when images follow
    // From the plan's Data image (RunPlanImage): set after the image is made.
    bool secret = false;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// One read of a checked job (runRead.h): a range with the name its steps
// carry, and for a comparison the file's bytes, read whole before the link
// opens.
struct RunRead {
    RunPlanRead::Kind kind = RunPlanRead::ToFile;
    std::string name;  // "AF1", "Region", "Image": the step is "Read AF1", "Compare Image"
    uint32_t address = 0;
    uint32_t size = 0; // the bytes read or compared
    std::string path;
    RunPlanRead::Format format = RunPlanRead::Raw;
    std::vector<uint8_t> bytes;        // Compare, CompareBytes: what flash should hold
    const FlashBlock *block = nullptr; // PageMap: the block, or nullptr for all
    uint8_t *out = nullptr;            // ToBuffer: where the bytes go
    std::string step;                  // CompareBytes: the step's name
    uint64_t *pagesOut = nullptr;      // PageMap: where the map goes as bits
};

// A plan once checked: what the run will do, exactly.
struct RunJob {
    uint8_t erase[FLASH_BLOCK_COUNT][8] = {}; // the plan's masks and the touched pages
    std::vector<RunImage> images;             // in programming order, with their bytes
    std::vector<RunRead> reads;               // in the plan's order, the comparisons loaded
    RunJob() = default;
    RunJob(const RunJob &) = default;
    RunJob &operator=(const RunJob &) = default;
    // The bytes of secret images are overwritten when the job goes.
    ~RunJob();
};

// Overwrites bytes in a way the compiler keeps (a secret's last copy).
void runPlan_wipe(std::vector<uint8_t> *bytes);

// The one result of a run: how it ended and, when it failed, the failure
// (the step, the error number, the lines before the failure line, a hint).
struct RunResult {
    RunOutcome outcome = RunOutcome::Ok;
    RunFailure failure;
    uint64_t skippedBytes = 0; // blank bytes left out (skipBlank)
    bool ok() const { return outcome == RunOutcome::Ok; }
};

// The outcome of a run's context: Ok when nothing failed.
RunResult runPlan_result(const RunContext *ctx);

// The exit status of a run, the one mapping both programs and the
// library's record use: 0 when the run did all it was asked; for a failed
// step run_failureStatus (128 plus the signal that stopped the run, else
// 1); 1 when a comparison found flash other than its file.
int runPlan_exitStatus(const RunContext *ctx, const RunResult &result);

// Every check of a run, before the link opens: the link's name, the chunk
// size, the masks, every image read and placed, every read's output
// looked at and every file to compare with read. 0 with *job filled, or -1
// with ctx->failure set (its outcome PlanRefused).
int runPlan_check(RunContext *ctx, const RunPlan &plan, RunJob *job);

// Erases, programs, reads back and makes the job's reads, on an open link,
// the sequence number running on from *seq (and left there), the blank
// bytes left out added to *skipped. 0; 1 when a comparison found flash
// other than its file (each difference's line reported, the reads all
// made); or -1 with ctx->failure set.
int runPlan_execute(RunContext *ctx, KHI_Handle *link, const RunPlan &plan, const RunJob &job,
                    int *seq, uint64_t *skipped);

// A whole run: checks the plan, brings the link up, executes and closes.
// A failure goes to the sink (RunSink::failed) before what the link still
// holds is released. A comparison that differed, with no failure, ends
// with the outcome FlashDiffers and no failure (its line was reported).
// The context's verbosity is the plan's.
RunResult runPlan_run(RunContext *ctx, const RunPlan &plan);

// The plan checked and executed on a link that is open already (the
// library's open context).
RunResult runPlan_runOn(RunContext *ctx, const RunPlan &plan, KHI_Handle *link, int *seq);

// What a run of the plan would do, as text for a person: the link, the
// erases, the images in order with their bytes and where they go, the
// read-back and the estimated time on the line.
std::string runPlan_describe(const RunPlan &plan, const RunJob &job);

// The same as one JSON object, for a program to read (the C library's
// kvflash_plan_description): the link, the erases in the order of the
// run, the images in the order of programming with their step, block,
// source, address and size, the read-back, the chunk, the unit, the log
// and the reads.
std::string runPlan_describeJson(const RunPlan &plan, const RunJob &job);
