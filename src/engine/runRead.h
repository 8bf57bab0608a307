// runRead: the reads of a run plan (RunPlanRead, runPlan.h): flash read
// into files, compared with files, and the map of the pages in use. The
// checks come before the link opens (runRead_check, from runPlan_check),
// so that a typo in a name or an output that cannot take the bytes costs
// no time on the line; the reads themselves go through readback.
//
// What a read has to say goes to the run's sink: the step ("Read AF1",
// "Compare Region", "Map WF"), the bytes read so far (RunSink::read), the
// bytes written into a file or compared with one (imageBytes), the end of
// a comparison (readBack), and each block's page map (pageMap), which the
// sink shows; nothing here prints.
#pragma once

#include "KHI.h"
#include "runContext.h"
#include "runPlan.h"

// The plan's reads checked and loaded into job->reads, in the plan's order
// (the runs of an addressed file in its order): every name given, every
// range inside one entry of the memory map, no two outputs of the run
// (the log included) one file, every output one that can be written, and
// every file to compare with read whole and no longer than its range. 0,
// or -1 with ctx->failure set: "Check" for a read that names no range or
// file, "Write FILE" for an output refused, "Compare NAME" (after the
// unfinished "ERROR reading FILE: " line when the file cannot be read) for
// a file to compare with, "Image FILE WHERE: REASON" for an addressed file
// that is refused.
int runRead_check(RunContext *ctx, const RunPlan &plan, RunJob *job);

// Makes the job's reads on the open link, in order. 0 when every
// comparison found its bytes; 1 when one or more did not (the line of each
// difference reported at level 0, and to readBack); -1 with ctx->failure
// set when a step failed (the steps after it are not made).
int runRead_run(RunContext *ctx, KHI_Handle *link, const RunJob &job);
