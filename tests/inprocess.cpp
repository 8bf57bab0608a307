/*
 * Runs the program's command line inside the test process: parses the arguments, runs the plan
 * made from them, and returns the status with the captured stdout and stderr.
 */
#include "inprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app.h"

namespace kvtest {

RunResult runInProcess(const std::vector<std::string> &args, const RunTimeouts &timeouts)
{
    std::vector<std::string> words = args;
    words.insert(words.begin(), "kv_flashprogram");
    // These point into the strings of words, so words must not change after this.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    AppParams params;
    appDefaults(&params);
    RunContext ctx;
    RunOptions options;
    CmdlineEnd end;
    RunResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (parseArgs(&params, &options, static_cast<int>(words.size()), argv.data(), &end) != 0) {
        r.status = end.status;
        // Parsing can also end the run without a failure; then just its status is passed on.
        if (end.failure.failed())
            console_reportFailure(end.failure, nullptr);
    } else {
        ConsoleSink console;
        RunPlan plan;
        app_planOf(&params, options, &plan);
        ctx.sink = &console;
        ctx.timeouts = timeouts;
        r.status = appRun(&ctx, plan, &console);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    // The region nodes live as long as the parameters do.
    for (RegionNode *n = params.regions.next; n != &params.regions;) {
        // Read before the free, as the link lies in the node; the circular list ends at its head
        // in params.
        RegionNode *next = n->next;
        std::free(n);
        n = next;
    }
    return r;
}

} // namespace kvtest
