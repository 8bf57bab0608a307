// app: the kv_flashprogram program on top of the engine. Its command line
// (parseArgs and the usage texts), the command line's own run parameters
// (appParams), and its main: the images read and checked, the link brought
// up, the run (erase, program, verify), and the failure, if any, printed
// once with the exit status it calls for.
#pragma once

#include <cstdint>
#include <cstdio>

#include "KHI.h"
#include "cmdline.h"
#include "console.h"
#include "module_map.h"
#include "runContext.h"
#include "appParams.h"
#include "runPlan.h"

// The command line's run parameters.
extern AppParams appParams;

// The one logging call of the command line: the message on standard error
// when appParams' verbosity is at least `level`.
int v_printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The failure line: perror with the context (the system's text for the
// current error number). The exit status that follows a failure, 1.
int panic(const char *context);

// Reads the command line into params and options. 0 when the run is to go
// on; 1 when the program ends here with end->status (the usage text, --help
// or --version printed; or a bad option, whose line end->failure holds).
int parseArgs(AppParams *params, RunOptions *options, int argc, char **argv, CmdlineEnd *end);
// The usage text on standard error. The exit status that follows it, 1
// (also when it was asked for with -h).
int printUsage(const char *invocationName);
// --help: the usage text and the long options on standard output. Its exit
// status: 0, or 1 when it could not be written.
int printHelp(const char *invocationName);

// The erase and programming procedures with the command line's parameters
// and output, for callers that hold a link of their own: flash_erase erases
// the block of erase type `type` as params' mask asks (1 done, 0 failed);
// flash_program programs the file at path (the next sequence number, or
// -1; its lines, the failure's included, on standard error).
int flash_erase(KHI_Handle *link, int type, const AppParams *params);
int flash_program(KHI_Handle *link, const MemBlock *destination, const char *path,
                  uint32_t chunkSize, int seq, int toCome);

// The run plan that the command line describes: the link, the masks, the
// images in the order they are programmed (AF1, AF0, WF, the -a regions
// with the last one first, the --data bytes, the --image files), the
// verify level, the chunk size and what the record and the events need.
void app_planOf(const AppParams *params, const RunOptions &options, RunPlan *plan);

// A whole run of `plan` with a context that the caller set up (time-outs,
// sink): the images read, the link brought up, erase, program, verify, the
// link closed. 0; or the failure printed (after the lines that `console`
// left open) and its exit status.
int appRun(RunContext *ctx, const RunPlan &plan, ConsoleSink *console);

// -n, --dry-run: every check of a real run, then the plan on standard
// output; nothing is opened or sent. 0 when a real run would start; 1 with
// the failure printed.
int appDryRun(RunContext *ctx, const RunPlan &plan);

// The program: parses the command line, then runs. The exit status.
int appMain(int argc, char **argv);
