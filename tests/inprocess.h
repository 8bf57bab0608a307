// A whole kv_flashprogram run in the test's own process, through the same
// engine and front end as the program, with time-outs a test can shorten
// (a silent line then costs a fraction of a second instead of ten).
#pragma once

#include <string>
#include <vector>

#include "runContext.h"
#include "testutil.h"

namespace kvtest {

// Parses args (without the program name) as the program does and runs
// them with `timeouts` (--timeout bounds the server's waits, as in the
// program). The exit status and both output streams; the
// status is 1 and err holds the refusal when the command line is refused.
RunResult runInProcess(const std::vector<std::string> &args, const RunTimeouts &timeouts);

} // namespace kvtest
