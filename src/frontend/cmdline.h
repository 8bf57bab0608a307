// cmdline: reading a command line into the run parameters, for both
// programs. The connection options (-s -p -S -d) and -v are read by one
// parser that kv_flashprogram and kv_flashread share, so the two cannot
// drift apart; so are the long options they have in common and the head of
// their usage texts. Nothing here prints a failure or exits: a command line
// that ends the program comes back as a CmdlineEnd.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <getopt.h>

#include "runContext.h"
#include "appParams.h"

// How a command line ends the program before any work: the status, and the
// failure line to print (none for the usage text, --help and --version,
// which were printed already).
struct CmdlineEnd {
    int status = 0;
    RunFailure failure;
    // When the usage text was printed for a bad command line (an unknown
    // option, a missing argument), the context of the line that a run
    // record gives as its failure ("Bad Option --verfiy", read with the
    // system's text for EINVAL); empty for -h, --help and --version.
    std::string refusal;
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

// After getopt_long returned '?': the line for the record when the usage
// text follows an unknown option or a missing argument (empty for -h and
// -?), and, for an unknown long option close to one of longOptions, the
// line "NAME: did you mean --OPTION? (--help lists the long options)" on
// standard error before the usage text. Call with optopt set to 0 before
// each getopt_long call (getopt_long leaves it alone for -?).
void cmdline_unknownOption(int argc, char **argv, const option *longOptions, CmdlineEnd *end);
// The long option of longOptions that `name` (without "--" and "=VALUE")
// is closest to in edit distance (a swap of two neighbouring letters
// counting one), when it is close enough to be a typo of it; nullptr when
// none is, or when name is the start of two or more of them (getopt_long
// lists those itself).
const char *cmdline_closestLongOption(const char *name, const option *longOptions);

// Options from files: an argument @FILE is replaced, in place, by the
// arguments that FILE holds. They are separated by white space; a part in
// double or single quotes keeps its spaces ("my file.bin"); nothing else is
// special (a backslash is a backslash, as in a Windows path); a '#' that
// begins an argument comments out the rest of its line. A file may name
// further @FILEs, CMDLINE_FILE_DEPTH deep at most. Names in a file, its own
// @FILEs included, are read as on the command line: from the current
// directory. "@" alone is kept as an
// argument; a file whose name begins with '@' is given with a path
// (./@name). Every file read is kept, with its SHA-256, for the record.
constexpr int CMDLINE_FILE_DEPTH = 4;
// The largest options file: far more than any job needs, and a device or
// a wrong name (an image) is refused instead of read for ever.
constexpr size_t CMDLINE_FILE_MAX = 64 * 1024;

struct CmdlineArgs {
    std::vector<std::string> words;  // the arguments after the splice
    std::vector<char *> argv;        // pointers into words, then nullptr
    std::vector<RunOptionsFile> files; // the files read, in the order read
    int argc() const { return static_cast<int>(words.size()); }
};

// The command line with every @FILE spliced in. 0; or -1 with *end
// holding the line "Bad Option @FILE: REASON" (a file that cannot be
// read, is too large or holds a NUL byte), "Bad Option @FILE:LINE: Invalid
// argument" (a quote left open) or "Bad Option @FILE (files nested more
// than 4 deep): Invalid argument", status 1.
// args keeps the texts that the options refer to: it must outlive the run.
int cmdline_expandFiles(int argc, char **argv, CmdlineArgs *args, CmdlineEnd *end);

// After a command line was refused: when it names --log (and --unit,
// --json), the record of the refused run, failed, with the failure line
// (end.failure, or end.refusal) as its error, appended to the log, and
// the end event with --json. The connection options that could be read
// name the link. Standard error gets nothing more unless the log cannot be
// opened or written. The exit status: end.status, or 1.
int cmdline_reportRefusal(int argc, char **argv, const char *shortOptions,
                          const option *longOptions, const char *program,
                          const std::vector<RunOptionsFile> &files, const CmdlineEnd &end);
