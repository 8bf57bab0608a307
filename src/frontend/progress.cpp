/*
 * Draws a one-line status on a terminal while a run works, and sums the run up at its end. start()
 * decides whether there is a stream to draw on; without one the other methods return at once, so
 * nothing is counted either. Each event method switches the phase clock where its work begins,
 * adds to the totals when its work completes, and redraws the line through State::draw. done()
 * closes the last phase and builds the summary from those totals, so start() has to come before
 * the events and done() after them.
 */
#include "progress.h"

#include <cstring>
#include <string>

#include "deadline.h"
#include "module_map.h"

#ifdef _WIN32
#include <io.h>
#define kvIsATty _isatty
#define kvFileNo _fileno
#else
#include <unistd.h>
#define kvIsATty isatty
#define kvFileNo fileno
#endif

namespace {

// At most ten updates a second: a terminal redraw per chunk would cost
// more than the chunk over a fast link.
constexpr uint64_t MIN_UPDATE_MS = 100;

// What the run is doing, for the time each phase took in the summary.
enum Phase { NONE, ERASE, PROGRAM, VERIFY, PAUSE, READ, PHASES };

} // namespace

// Everything that start() resets. A null out means the line is off.
struct ProgressLine::State {
    FILE *out = nullptr;
    bool shown = false;    // a line is on the screen now
    uint64_t lastDrawMs = 0;
    uint64_t runStartMs = 0;
    uint64_t imageStartMs = 0;
    std::string label;
    uint64_t imageSize = 0;
    uint64_t imageDone = 0;
    uint64_t images = 0;
    uint64_t bytes = 0;
    uint64_t verified = 0;   // bytes read back
    uint64_t read = 0;       // bytes read by kv_flashread
    std::string erased;      // "AF1 (mass erase), AF0 (4 pages)"
    Phase phase = NONE;
    uint64_t phaseStartMs = 0;
    uint64_t phaseMs[PHASES] = {};
    std::string verifying;   // what the last read-back was of
    std::string reading;

    // Charges the time since the last switch to the phase that is ending, so the sum must come
    // before phase changes. With ERASE entered at 1000 ms and PROGRAM at 3500 ms, ERASE gains 2500
    // ms. Entering the current phase again just brings its sum up to date.
    void enter(Phase next)
    {
        const uint64_t now = monotonicMs();
        phaseMs[phase] += now - phaseStartMs;
        phase = next;
        phaseStartMs = now;
    }

    void draw(const char *text, bool force)
    {
        if (out == nullptr)
            return;
        uint64_t now = monotonicMs();
        // An update that comes too soon is dropped, not kept for later; callers therefore force
        // the first and last state of a piece of work. A line that is not on the screen is drawn
        // without waiting.
        if (!force && shown && now - lastDrawMs < MIN_UPDATE_MS)
            return;
        lastDrawMs = now;
        // Carriage return, the text, then clear what a longer line left.
        std::fprintf(out, "\r%s\033[K", text);
        std::fflush(out);
        shown = true;
    }
};

namespace {

double secondsOf(uint64_t ms)
{
    return static_cast<double>(ms) / 1000.0;
}

double secondsSince(uint64_t startMs)
{
    return secondsOf(monotonicMs() - startMs);
}

unsigned percentOf(uint64_t done, uint64_t total)
{
    // Multiplying first keeps the fraction, and the division rounds down: 199 of 200 gives 99, so
    // 100 appears only once done reaches total. An empty total counts as complete and avoids a
    // division by zero.
    return total > 0 ? static_cast<unsigned>(done * 100 / total) : 100;
}

} // namespace

bool stderrIsTerminal(void)
{
    return kvIsATty(kvFileNo(stderr)) != 0;
}

// The object owns its State until the destructor; start() overwrites the contents and keeps the
// pointer.
ProgressLine::ProgressLine() : st_(new State) {}

ProgressLine::~ProgressLine()
{
    delete st_;
}

void ProgressLine::start(FILE *stream, int verbosity, bool enabled)
{
    State &st = *st_;
    // Clears the totals and phase times of an earlier run, and turns the line off until the test
    // below sets out.
    st = State{};
    st.runStartMs = monotonicMs();
    st.phaseStartMs = st.runStartMs;
    // Verbose output would be mixed with the redrawn line, so any verbosity other than 0 keeps it
    // off.
    if (enabled && verbosity == 0 && stream != nullptr && kvIsATty(kvFileNo(stream)))
        st.out = stream;
}

void ProgressLine::erase(const char *block, uint32_t page, uint32_t done, uint32_t total)
{
    State &st = *st_;
    if (st.out == nullptr)
        return;
    st.enter(ERASE);
    char text[96];
    // A total of 0 stands for a mass erase, which has no pages to count. Otherwise done is the
    // number of pages finished: 0 of 4 shows "1 of 4", and 4 of 4 shows "Erased" and enters the
    // summary.
    if (total == 0) {
        std::snprintf(text, sizeof text, "Erasing %s (mass erase)", block);
        st.erased += std::string(st.erased.empty() ? "" : ", ") + block + " (mass erase)";
    } else if (done < total) {
        // The page the user named, and how far the erase has come.
        std::snprintf(text, sizeof text, "Erasing %s page %u, %u of %u", block, page, done + 1,
                      total);
    } else {
        std::snprintf(text, sizeof text, "Erased %s, %u page%s", block, total, total == 1 ? "" : "s");
        st.erased += std::string(st.erased.empty() ? "" : ", ") + block + " (" +
                     std::to_string(total) + " page" + (total == 1 ? "" : "s") + ")";
    }
    st.draw(text, done == 0 || done == total);
}

void appProgress_formatDownload(char *out, size_t cap, const char *label, uint64_t done,
                                uint64_t total, double elapsedSeconds)
{
    const double kib = 1024.0;
    const unsigned percent = percentOf(done, total);
    int n = std::snprintf(out, cap, "Programming %s %u %% %.1f/%.1f KiB", label, percent,
                          static_cast<double>(done) / kib, static_cast<double>(total) / kib);
    // Rate and time left once there is something to measure.
    if (n > 0 && static_cast<size_t>(n) < cap && done > 0 && elapsedSeconds > 0.05) {
        double rate = static_cast<double>(done) / elapsedSeconds;
        double left = static_cast<double>(total - done) / rate;
        std::snprintf(out + n, cap - static_cast<size_t>(n), " %.1f KiB/s %.0f s left", rate / kib,
                      left);
    }
}

void ProgressLine::image(const char *label, uint32_t address, uint64_t size)
{
    State &st = *st_;
    if (st.out == nullptr)
        return;
    st.enter(PROGRAM);
    // A block's own image is named by the block; anything else by its file
    // and the address it goes to, in hexadecimal as addresses are written.
    const FlashBlock *block = flashBlockAt(address);
    // Both the start address and the name must match. A file facDefs.bin at 0x0801F800 becomes
    // "facDefs.bin at 0x0801F800".
    if (block != nullptr && memBlocks[block->memBlock].start == address &&
        std::strcmp(block->name, label) == 0) {
        st.label = label;
    } else {
        char at[16];
        std::snprintf(at, sizeof at, "0x%08X", address);
        st.label = std::string(label) + " at " + at;
    }
    st.imageSize = size;
    st.imageDone = 0;
    // Set before bytes(0), which measures the elapsed time from it.
    st.imageStartMs = monotonicMs();
    bytes(0);
}

void ProgressLine::bytes(uint64_t done)
{
    State &st = *st_;
    if (st.out == nullptr)
        return;
    st.imageDone = done;
    char text[256];
    appProgress_formatDownload(text, sizeof text, st.label.c_str(), done, st.imageSize,
                               secondsSince(st.imageStartMs));
    st.draw(text, done == 0 || done == st.imageSize);
    // An image counts only when its last byte is reported, so one that was broken off adds nothing
    // to the summary's size.
    if (done == st.imageSize) {
        st.images++;
        st.bytes += st.imageSize;
    }
}

void ProgressLine::verify(const char *what, uint64_t done, uint64_t total)
{
    State &st = *st_;
    if (st.out == nullptr)
        return;
    st.enter(VERIFY);
    char text[128];
    std::snprintf(text, sizeof text, "Verifying %s %u %%", what, percentOf(done, total));
    // Only a completed read-back adds its bytes, though the time of a partial one stays in the
    // VERIFY phase.
    if (done == total)
        st.verified += total;
    st.draw(text, done == 0 || done == total);
}

void ProgressLine::read(const char *what, uint64_t done, uint64_t total)
{
    State &st = *st_;
    if (st.out == nullptr)
        return;
    st.enter(READ);
    char text[128];
    std::snprintf(text, sizeof text, "Reading %s %u %% %.1f/%.1f KiB", what, percentOf(done, total),
                  static_cast<double>(done) / 1024.0, static_cast<double>(total) / 1024.0);
    if (done == total)
        st.read += total;
    st.draw(text, done == 0 || done == total);
}

void ProgressLine::pause()
{
    State &st = *st_;
    if (st.out == nullptr)
        return;
    st.enter(PAUSE);
    // Forced, because the last update of the image before may be less than MIN_UPDATE_MS old.
    st.draw("Pausing before the next image", true);
}

void ProgressLine::clear()
{
    State &st = *st_;
    if (st.out == nullptr || !st.shown)
        return;
    std::fputs("\r\033[K", st.out);
    std::fflush(st.out);
    // Lets the next draw through at once, whatever the time since the last one.
    st.shown = false;
}

void ProgressLine::done(bool sayNothingDone)
{
    State &st = *st_;
    if (st.out == nullptr)
        return;
    clear();
    // Closes the phase still running; without this its time since the last switch would be absent
    // from the figures below.
    st.enter(NONE);
    const double kib = 1024.0;
    std::string line;
    char part[160];
    if (st.images > 0) {
        // The rate is the programming's own: erase, read-back and the
        // pauses between images have their own figures.
        const double seconds = secondsOf(st.phaseMs[PROGRAM]);
        const double size = static_cast<double>(st.bytes) / kib;
        std::snprintf(part, sizeof part, "Programmed %llu image%s, %.1f KiB in %.1f s (%.1f KiB/s)",
                      static_cast<unsigned long long>(st.images), st.images == 1 ? "" : "s", size,
                      seconds, seconds > 0 ? size / seconds : 0.0);
        line += part;
    }
    if (!st.erased.empty()) {
        // The first part that is present opens the sentence with a capital, a later one joins it
        // after a semicolon: "Programmed ...; erased ...".
        std::snprintf(part, sizeof part, "%s %s in %.1f s", line.empty() ? "Erased" : "; erased",
                      st.erased.c_str(), secondsOf(st.phaseMs[ERASE]));
        line += part;
    }
    if (st.verified > 0) {
        const double seconds = secondsOf(st.phaseMs[VERIFY]);
        const double size = static_cast<double>(st.verified) / kib;
        std::snprintf(part, sizeof part, "; verified %.1f KiB in %.1f s (%.1f KiB/s)", size, seconds,
                      seconds > 0 ? size / seconds : 0.0);
        line += part;
    }
    if (st.read > 0) {
        const double seconds = secondsOf(st.phaseMs[READ]);
        const double size = static_cast<double>(st.read) / kib;
        std::snprintf(part, sizeof part, "%s %.1f KiB in %.1f s (%.1f KiB/s)",
                      line.empty() ? "Read" : "; read", size, seconds,
                      seconds > 0 ? size / seconds : 0.0);
        line += part;
    }
    if (line.empty()) {
        if (!sayNothingDone)
            return;
        line = "Nothing to erase or program: the link was opened and closed";
    }
    // The total runs from start(), so it also holds the pauses and the time outside any phase, and
    // can exceed the sum of the parts.
    std::fprintf(st.out, "%s; %.1f s in all\n", line.c_str(), secondsSince(st.runStartMs));
    std::fflush(st.out);
}
