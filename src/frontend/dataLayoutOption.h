// --data-layout FILE and --field NAME=VALUE: kv_flashprogram's blocks of
// per-unit fields (dataLayout.h). Once the whole command line is read, each
// layout file is read, checked and rendered with the --field values, the
// --unit id and today's date (UTC; a --field for a date field's name gives
// another, YYYY-MM-DD), and its block joins options->data as one more
// --data ADDRESS:HEXBYTES would, at the address the file names, after the
// --data bytes: nothing else about the run, on the wire or in the record,
// tells the two apart.
#pragma once

#include <vector>

#include "cmdline.h"

// Takes the words --data-layout FILE and --field NAME=VALUE (also
// --data-layout=FILE, --field=NAME=VALUE; only in full) out of a command
// line, before getopt_long reads the rest with the program's own table,
// which does not hold them: an abbreviation of another option ("--dat")
// stays one and a typo is answered as it always was. The walk skips the
// arguments of the table's options (shortOptions' letters with ':', long
// options with an argument, exact or as a unique abbreviation), so that a
// value such as "--unit --field" stays the unit's, and stops at "--".
// *rest: argv without the taken words, with a null pointer at its end (the
// pointers are argv's). 0, or -1 with *end set when one of them lacks its
// argument.
int dataLayoutOption_take(int argc, char **argv, const char *shortOptions, const option *longOptions,
                          RunOptions *options, std::vector<char *> *rest, CmdlineEnd *end);

// 0, or -1 with *end set to "Bad --data-layout Option" (or "Bad --field
// Option") and the reason as the line before it.
int dataLayoutOption_render(RunOptions *options, CmdlineEnd *end);
