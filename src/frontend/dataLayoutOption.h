// --data-layout FILE and --field NAME=VALUE: kv_flashprogram's blocks of
// per-unit fields (dataLayout.h). Once the whole command line is read, each
// layout file is read, checked and rendered with the --field values, the
// --unit id and today's date (UTC; a --field for a date field's name gives
// another, YYYY-MM-DD), and its block joins options->data as one more
// --data ADDRESS:HEXBYTES would, at the address the file names, after the
// --data bytes: nothing else about the run, on the wire or in the record,
// tells the two apart.
#pragma once

#include "cmdline.h"

// 0, or -1 with *end set to "Bad --data-layout Option" (or "Bad --field
// Option") and the reason as the line before it.
int dataLayoutOption_render(RunOptions *options, CmdlineEnd *end);
