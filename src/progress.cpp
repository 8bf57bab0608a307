/*
 * Keeps one status line on a terminal, rewritten in place during erase, programming and verify,
 * and ends with a summary line. appProgress_start resets the shared record st and stores a stream
 * there only when progress is wanted and the stream is a terminal; while none is stored, the later
 * calls return without output. The phases format their text and pass it to draw, which limits the
 * redraw rate. appProgress_image has to precede appProgress_bytes, which measures against the size
 * and start time set there.
 */
#include "progress.h"

#include <cstring>

#include "deadline.h"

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

struct State {
    FILE *out = nullptr;
    bool shown = false;    // a line is on the screen now
    uint64_t lastDrawMs = 0;
    uint64_t runStartMs = 0;
    uint64_t imageStartMs = 0;
    const char *label = "";
    uint64_t imageSize = 0;
    uint64_t imageDone = 0;
    uint64_t images = 0;
    uint64_t bytes = 0;
};
// No lock guards this record, so the calls must not overlap on different threads.
State st;

void draw(const char *text, bool force)
{
    if (st.out == nullptr)
        return;
    uint64_t now = monotonicMs();
    // After a draw at 0 ms, an unforced one at 40 ms is dropped and one at 100 ms goes out.
    // Dropped text is not kept, so callers force the first and last step of a phase.
    if (!force && st.shown && now - st.lastDrawMs < MIN_UPDATE_MS)
        return;
    st.lastDrawMs = now;
    // Carriage return, the text, then clear what a longer line left.
    std::fprintf(st.out, "\r%s\033[K", text);
    std::fflush(st.out);
    st.shown = true;
}

double secondsSince(uint64_t startMs)
{
    return static_cast<double>(monotonicMs() - startMs) / 1000.0;
}

} // namespace

bool stderrIsTerminal(void)
{
    return kvIsATty(kvFileNo(stderr)) != 0;
}

void appProgress_start(FILE *stream, int verbosity, bool enabled)
{
    st = State{};
    st.runStartMs = monotonicMs();
    if (enabled && verbosity == 0 && stream != nullptr && kvIsATty(kvFileNo(stream)))
        st.out = stream;
}

void appProgress_erase(const char *block, uint32_t page, uint32_t done, uint32_t total)
{
    (void)page;
    if (st.out == nullptr)
        return;
    char text[96];
    if (total == 0)
        std::snprintf(text, sizeof text, "Erasing %s (mass erase)", block);
    else
        std::snprintf(text, sizeof text, "Erasing %s page %u/%u", block, done, total);
    draw(text, done == 0 || done == total);
}

void appProgress_formatDownload(char *out, size_t cap, const char *label, uint64_t done,
                                uint64_t total, double elapsedSeconds)
{
    const double kib = 1024.0;
    // An empty image counts as complete, which also avoids dividing by zero.
    const unsigned percent = total > 0 ? static_cast<unsigned>(done * 100 / total) : 100;
    int n = std::snprintf(out, cap, "Programming %s %u %% %.1f/%.1f KiB", label, percent,
                          static_cast<double>(done) / kib, static_cast<double>(total) / kib);
    // Rate and time left once there is something to measure.
    if (n > 0 && static_cast<size_t>(n) < cap && done > 0 && elapsedSeconds > 0.05) {
        // With 51200 of 204800 bytes done after 2 s, the rate is 25600 bytes/s and 153600 bytes
        // remain: 25 %, 25.0 KiB/s, 6 s left.
        double rate = static_cast<double>(done) / elapsedSeconds;
        double left = static_cast<double>(total - done) / rate;
        std::snprintf(out + n, cap - static_cast<size_t>(n), " %.1f KiB/s %.0f s left", rate / kib,
                      left);
    }
}

void appProgress_image(const char *label, uint32_t address, uint64_t size)
{
    (void)address;
    if (st.out == nullptr)
        return;
    // Only the pointer is kept, so the text must stay valid until the image's last update.
    st.label = label;
    st.imageSize = size;
    st.imageDone = 0;
    st.imageStartMs = monotonicMs();
    appProgress_bytes(0);
}

void appProgress_bytes(uint64_t done)
{
    if (st.out == nullptr)
        return;
    st.imageDone = done;
    char text[160];
    appProgress_formatDownload(text, sizeof text, st.label, done, st.imageSize,
                               secondsSince(st.imageStartMs));
    draw(text, done == 0 || done == st.imageSize);
    // Each call that reaches the size adds the image to the totals, so make it once per image. For
    // size 0 the call from appProgress_image already does.
    if (done == st.imageSize) {
        st.images++;
        st.bytes += st.imageSize;
    }
}

void appProgress_verify(const char *what, uint64_t done, uint64_t total)
{
    if (st.out == nullptr)
        return;
    char text[96];
    unsigned percent = total > 0 ? static_cast<unsigned>(done * 100 / total) : 100;
    std::snprintf(text, sizeof text, "Verifying %s %u %%", what, percent);
    draw(text, done == 0 || done == total);
}

void appProgress_pause(void)
{
    if (st.out == nullptr)
        return;
    draw("Pausing before the next image", true);
}

void appProgress_clear(void)
{
    if (st.out == nullptr || !st.shown)
        return;
    std::fputs("\r\033[K", st.out);
    std::fflush(st.out);
    // With no line shown, the next draw skips the rate limit.
    st.shown = false;
}

void appProgress_done(void)
{
    if (st.out == nullptr)
        return;
    appProgress_clear();
    // Time runs from appProgress_start, so erasing, verifying and pauses lower the reported rate.
    double seconds = secondsSince(st.runStartMs);
    double kib = static_cast<double>(st.bytes) / 1024.0;
    std::fprintf(st.out, "Programmed %llu image%s, %.1f KiB in %.1f s (%.1f KiB/s)\n",
                 static_cast<unsigned long long>(st.images), st.images == 1 ? "" : "s", kib,
                 seconds, seconds > 0 ? kib / seconds : 0.0);
    std::fflush(st.out);
}
