// progress: the status line that a run shows on a terminal.
//
// When standard error is a terminal, the verbosity is 0 and --no-progress
// is not given, one line names the step under way (an erase page, the
// bytes of a download with rate and time left, a read-back, the pause
// between images) and is rewritten in place, at most ten times a second.
// The line is cleared before any other output (a failure line stands
// alone), and a successful run ends with one summary line. In every other
// case nothing here prints, so logs and scripts see exactly the tool's
// fixed output. Only the application calls these; the commands and
// transports stay silent.
#pragma once

#include <cstdint>
#include <cstdio>

// Whether standard error is a terminal.
bool stderrIsTerminal(void);

// The line and what it counts for the summary. A ConsoleSink owns one, so
// that two runs in one process (the tests, a station) never share it.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // Decides whether the line is shown: stream is where it goes (standard
    // error), shown when it is a terminal, verbosity is 0 and enabled is
    // true. Starts the run's clock.
    void start(FILE *stream, int verbosity, bool enabled);
    // An erase of a block: page `page` is under way, `done` of `total`
    // marked pages have been erased (total 0 for a mass erase).
    void erase(const char *block, uint32_t page, uint32_t done, uint32_t total);
    // A new image for `label` ("AF1", or a user region's file) of `size`
    // bytes, going to `address`.
    void image(const char *label, uint32_t address, uint64_t size);
    // Bytes of the current image downloaded so far.
    void bytes(uint64_t done);
    // A read-back of `what` ("AF1", "Erase AF1"): done of total bytes.
    void verify(const char *what, uint64_t done, uint64_t total);
    // A read of `what` by kv_flashread (into a file or compared with one):
    // done of total bytes.
    void read(const char *what, uint64_t done, uint64_t total);
    // The pause between images.
    void pause();
    // Clears the line, if shown, so that the next output starts on a clean
    // line. Safe to call at any time, also before a failure line.
    void clear();
    // Clears the line and prints the summary of a successful run: what was
    // programmed (with the programming's own rate), erased, read back and
    // read, each with its own time, and the run's whole time. A run that
    // did none of these says so, unless sayNothingDone is false.
    void done(bool sayNothingDone = true);

private:
    struct State;
    State *st_;
};

// The text of a download step, for the line and its tests: label, percent,
// KiB done and total, rate and time left (rate and time only once known).
void appProgress_formatDownload(char *out, size_t cap, const char *label, uint64_t done,
                                uint64_t total, double elapsedSeconds);
