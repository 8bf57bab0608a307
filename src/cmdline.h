// cmdline: reading a command line into the run parameters, for both
// programs. The connection options (-s -p -S -d) and -v are read by one
// parser that kv_flashprogram and kv_flashread share, so the two cannot
// drift apart; so are the long options they have in common and the head of
// their usage texts. Nothing here prints a failure or exits: a command line
// that ends the program comes back as a CmdlineEnd.
#pragma once

#include <cstdio>
#include <string>

#include "runContext.h"
#include "runParams.h"

// How a command line ends the program before any work: the status, and the
// failure line to print (none for the usage text, --help and --version,
// which were printed already).
struct CmdlineEnd {
    int status = 0;
    RunFailure failure;
};

// A bad option: ends with status 1 and the line "CONTEXT: Invalid argument".
CmdlineEnd cmdline_badOption(const std::string &context);

// A whole unsigned C integer constant (decimal, 0x hexadecimal, leading-0
// octal) from min to max, with nothing before or after it.
bool cmdline_wholeNumber(const char *text, unsigned long min, unsigned long max,
                         unsigned long *value);

// -p: a whole number from 1 to 65535 in the C constant forms. 0, or -1 with
// *port untouched.
int parsePortOption(const char *text, uint16_t *port);
// -S: the device name "\\.\COMn" from the argument. 0, or -1 when it does
// not fit serialDevice.
int parseSerialOption(AppParams *params, const char *text);
// -e: the erase option's argument into the chosen block's mask. 1, or -1
// (no mask changes) when it is not an erase option.
int parseEraseOption(AppParams *params, const char *arg);
// -a ADDRESS:FILE: a new region at the front of the list. 0, or -1 when the
// text is no address followed by ':' and a name (nothing is added).
int parseAddressOption(RegionNode *sentinel, const char *text);
// --data ADDRESS:HEXBYTES: bytes appended to options->data. ADDRESS is a C
// integer constant that fits 32 bits and ends right at the ':'; HEXBYTES
// are pairs of hexadecimal digits (each read by parseHexString), each pair
// but the last optionally followed by one ':' ("001A2B3C4D5E" or
// "00:1A:2B:3C:4D:5E"), and may be empty (the run then refuses the region
// as it refuses an empty -a file).
// 0, or -1 when the text is not of that form (nothing is added).
int parseDataOption(RunOptions *options, const char *text);
// The -S argument as it was given, without the "\\.\COM" in front that
// the device name carries; the empty text when -S was not given.
const char *cmdline_serialArgument(const AppParams *params);

// The long options both programs take; each program adds its own after
// these and numbers them from CMDLINE_OPT_NEXT.
enum CmdlineLongOption {
    CMDLINE_OPT_TIMEOUT = 256,
    CMDLINE_OPT_NO_PROGRESS,
    CMDLINE_OPT_HELP,
    CMDLINE_OPT_VERSION,
    CMDLINE_OPT_LOG,
    CMDLINE_OPT_UNIT,
    CMDLINE_OPT_JSON,
    CMDLINE_OPT_NEXT,
};

// Reads one option that both programs share: -s -p -S -d -v, --timeout,
// --no-progress, --log, --unit and --json. 1 when it was one of them (params or options updated), 0
// when it is not, -1 when its argument is refused (*end filled).
int cmdline_commonOption(int option, const char *arg, AppParams *params, RunOptions *options,
                         CmdlineEnd *end);

// After getopt_long: a word that is neither an option nor an option's
// argument (also after "--") is refused, so that a forgotten option letter
// cannot turn a file name into nothing at all. 0 when there is none; else
// -1 with *end naming the first such word.
int cmdline_refuseWords(int argc, char **argv, int firstWord, CmdlineEnd *end);

// The head of a usage text that both programs share: the banner of
// `program`, the usage line, the one-line purpose and the connection
// options.
void writeUsageHead(FILE *out, const char *program, const char *invocationName,
                    const char *purpose);
// The long options both programs share, as --help lists them (--help and
// --version too when helpAndVersion is set).
void writeCommonLongOptions(FILE *out, bool helpAndVersion);
// "NAME MAJOR.MINOR\n" on standard output: the status (1 when it could not
// be written).
int cmdline_printVersion(const char *program);
