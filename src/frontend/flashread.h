// flashread: the kv_flashread program. It reads the module's flash back
// over the same link as kv_flashprogram (the debug server or the serial
// line, chosen by the same options) and either writes what it read into
// files, compares it with files (-c), or prints which pages of each flash
// block hold data (-m).
//
// The connection options land in an AppParams read by the same parser as
// kv_flashprogram's (cmdline), so that the link comes up exactly as
// kv_flashprogram's does. What to read lands in a FlashreadParams. The
// program turns both into a RunPlan whose reads (RunPlanRead) the engine
// checks and makes (runPlan_run); this module is the command line.
//
// Order of work: the WF, AF0 and AF1 files (address order, the order of
// flashBlocks), then the -a regions in command-line order, then the
// --image files, then the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cmdline.h"
#include "appParams.h"
#include "runContext.h"
#include "runPlan.h"
#include "module_map.h"

constexpr const char *FLASHREAD_NAME = "kv_flashread";

// One -a region.
struct FlashreadRegion {
    uint32_t address;
    uint32_t length;  // 0 when omitted (with -c: the file's length is used)
    const char *file; // refers into the option argument
};

// How the files that kv_flashread writes hold the bytes: raw, or as Intel
// HEX or S-record with their absolute addresses.
enum class FlashreadFormat { Binary, IntelHex, SRecord };

struct FlashreadParams {
    const char *blockFiles[FLASH_BLOCK_COUNT]; // -w, -0, -1 by flashBlocks index; nullptr = none
    std::vector<FlashreadRegion> regions;      // -a, in command-line order
    bool compare;                              // -c
    bool map;                                  // -m
    FlashreadFormat format;                    // --format: how files are written
    std::vector<const char *> imageFiles;      // -c --image: addressed files to compare
};

void flashread_defaults(FlashreadParams *params);

// Reads the command line: the connection options and -v into app, the
// shared long options into options, the rest into params. 0 when the run
// is to go on; 1 when the program ends here with end->status: on -h, -?,
// --help, --version, an unknown option, a bad -p, -S or -a, a word that is
// no option, and when there is nothing to do.
int flashread_parseArgs(FlashreadParams *params, AppParams *app, RunOptions *options, int argc,
                        char **argv, CmdlineEnd *end);

// One -a argument, ADDRESS:LENGTH:FILE or, when compare is set, also
// ADDRESS:FILE. ADDRESS and LENGTH are C integer constants (base 0) that
// must end exactly at their ':'; LENGTH is at least 1, FILE is not empty,
// and the range lies inside one entry of memBlocks (without LENGTH: the
// address does). 0 with *region filled, or -1 (errno EINVAL), region
// untouched.
int flashread_parseRegion(const char *text, bool compare, FlashreadRegion *region);

// The usage text on out. The exit status that follows it: status, or 1
// when the text could not be written.
int flashread_usage(FILE *out, const char *invocationName, int status);

// The plan of the run that the command line asks for: the link, the
// record's and the events' options, and the reads in the order of work.
void flashread_planOf(const FlashreadParams *params, const AppParams *app,
                      const RunOptions &options, RunPlan *plan);

int flashread_main(int argc, char **argv);
