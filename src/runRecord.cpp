// The run record's JSON text is built by hand: a dozen fixed keys in a fixed
// order need no library, and writing the keys in sequence is what keeps
// their order. Numbers are formatted without the C library's floating-point
// conversions, so that a locale with a decimal comma cannot break a line.
//
// The log file's platform code sits at the end, one branch for POSIX and
// one for Windows.
#include "runRecord.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

// One JSON object as it is written: each member call puts the comma before
// every member but the first, then the key and the value.
class JsonObject {
public:
    explicit JsonObject(std::string *out) : out_(out) { out_->push_back('{'); }
    void end() { out_->push_back('}'); }

    // Writes the key; the caller writes the value into the returned text.
    std::string *key(const char *name)
    {
        if (!first_)
            out_->push_back(',');
        first_ = false;
        out_->push_back('"');
        out_->append(name);
        out_->append("\":");
        return out_;
    }
    void text(const char *name, std::string_view value)
    {
        runRecord_appendJsonString(key(name), value);
    }
    void textOrNull(const char *name, const std::optional<std::string> &value)
    {
        if (value)
            text(name, *value);
        else
            key(name)->append("null");
    }
    void number(const char *name, long long value) { key(name)->append(std::to_string(value)); }
    void number(const char *name, unsigned long long value)
    {
        key(name)->append(std::to_string(value));
    }

private:
    std::string *out_;
    bool first_ = true;
};

// A JSON array of items, each written by `each`.
template <typename T, typename Each>
void appendList(std::string *out, const std::vector<T> &items, Each each)
{
    out->push_back('[');
    for (size_t i = 0; i < items.size(); i++) {
        if (i)
            out->push_back(',');
        each(items[i]);
    }
    out->push_back(']');
}

// A JSON array of whole numbers (page numbers).
void appendNumbers(std::string *out, const std::vector<uint32_t> &numbers)
{
    appendList(out, numbers, [out](uint32_t n) { out->append(std::to_string(n)); });
}

// Milliseconds as seconds with three decimals, by integer arithmetic; a
// negative or undefined time is written as 0.000.
void appendSeconds(std::string *out, double seconds)
{
    long long ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000.0) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    out->append(text);
}

void appendErase(std::string *out, const RunRecord_Erase &e)
{
    JsonObject o(out);
    o.text("block", e.block);
    if (e.allPages)
        o.text("pages", "all");
    else
        appendNumbers(o.key("pages"), e.pages);
    o.end();
}

void appendImage(std::string *out, const RunRecord_Image &m)
{
    JsonObject o(out);
    o.textOrNull("file", m.file);
    o.number("bytes", static_cast<unsigned long long>(m.bytes));
    o.text("sha256", m.sha256);
    o.number("address", static_cast<unsigned long long>(m.address));
    o.key("verified")->append(!m.verified ? "null" : *m.verified ? "true" : "false");
    // Only with --skip-blank: a record without it keeps its keys.
    if (m.skippedBytes)
        o.number("skippedBytes", static_cast<unsigned long long>(*m.skippedBytes));
    o.end();
}

// The keys that the start event and the record share: time to link.
void appendStartKeys(JsonObject *o, const RunRecord &r)
{
    o->text("time", runRecord_isoTime(r.time));
    o->text("program", r.program);
    o->text("version", r.version);
    o->text("host", r.host);
    o->textOrNull("unit", r.unit);
    JsonObject link(o->key("link"));
    link.text(r.link.kind == RunRecord_Link::Serial ? "serial" : "server", r.link.address);
    link.end();
}

void appendRecordKeys(JsonObject *o, const RunRecord &r)
{
    appendStartKeys(o, r);
    std::string *out = o->key("erase");
    appendList(out, r.erase, [out](const RunRecord_Erase &e) { appendErase(out, e); });
    out = o->key("images");
    appendList(out, r.images, [out](const RunRecord_Image &m) { appendImage(out, m); });
    o->text("result", runRecord_resultName(r.result));
    o->number("exit", static_cast<long long>(r.exit));
    o->textOrNull("error", r.error);
    appendSeconds(o->key("seconds"), r.seconds);
}

// The text of an object that starts with "event": name and goes on with
// the members that `rest` writes.
template <typename Rest>
std::string eventText(const char *name, Rest rest)
{
    std::string out;
    JsonObject o(&out);
    o.text("event", name);
    rest(&o);
    o.end();
    return out;
}

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or, as
// a negative number, the length of the maximal ill-formed part to replace
// there (at least 1): the lead byte and the continuation bytes that could
// still have begun a valid sequence. The ranges are those of the Unicode
// table of well-formed byte sequences, which excludes overlong forms,
// surrogates and code points past U+10FFFF.
int utf8Sequence(std::string_view text, size_t i)
{
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80)
        return 1;
    int length;
    uint8_t low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        else if (lead == 0xED)
            high = 0x9F; // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong below
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF above
    } else {
        return -1; // a continuation byte, C0, C1 or F5 to FF: never a lead
    }
    for (int k = 1; k < length; k++) {
        if (i + static_cast<size_t>(k) >= text.size())
            return -k;
        const uint8_t b = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return -k;
    }
    return length;
}

void appendControl(std::string *out, unsigned code)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out->append(text);
}

} // namespace

// Invalid bytes become U+FFFD by the Unicode standard's recommended practice
// ("maximal subparts", also what Python's and the browsers' decoders do)
// rather than being dropped or escaped: the line stays valid JSON in valid
// UTF-8, a reader sees where bytes were lost, and a name that differs only
// in such bytes still reads as different from a clean one.
void runRecord_appendJsonString(std::string *out, std::string_view text)
{
    out->push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        const int n = utf8Sequence(text, i);
        if (n < 0) {
            out->append("\xEF\xBF\xBD");
            i += static_cast<size_t>(-n);
            continue;
        }
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        if (n == 1) {
            if (lead == '"' || lead == '\\') {
                out->push_back('\\');
                out->push_back(static_cast<char>(lead));
            } else if (lead < 0x20 || lead == 0x7F) {
                appendControl(out, lead);
            } else {
                out->push_back(static_cast<char>(lead));
            }
        } else if (n == 2 && lead == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls (a terminal takes U+009B as
            // the start of a control sequence when the log is shown).
            appendControl(out, static_cast<uint8_t>(text[i + 1]));
        } else {
            out->append(text.substr(i, static_cast<size_t>(n)));
        }
        i += static_cast<size_t>(n);
    }
    out->push_back('"');
}

const char *runRecord_resultName(RunRecord_Result result)
{
    switch (result) {
    case RunRecord_Result::Ok:
        return "ok";
    case RunRecord_Result::Interrupted:
        return "interrupted";
    case RunRecord_Result::Failed:
        break;
    }
    return "failed";
}

std::string runRecord_json(const RunRecord &record)
{
    std::string out;
    JsonObject o(&out);
    appendRecordKeys(&o, record);
    o.end();
    return out;
}

std::string runRecord_startEvent(const RunRecord &record)
{
    return eventText("start", [&record](JsonObject *o) { appendStartKeys(o, record); });
}

std::string runRecord_stepEvent(std::string_view step)
{
    return eventText("step", [step](JsonObject *o) { o->text("step", step); });
}

std::string runRecord_progressEvent(std::string_view step, uint64_t done, uint64_t total)
{
    return eventText("progress", [=](JsonObject *o) {
        o->text("step", step);
        o->number("done", static_cast<unsigned long long>(done));
        o->number("total", static_cast<unsigned long long>(total));
    });
}

std::string runRecord_endEvent(const RunRecord &record)
{
    return eventText("end", [&record](JsonObject *o) { appendRecordKeys(o, record); });
}

std::string runRecord_resendEvent(std::string_view step, int seq)
{
    return eventText("resend", [=](JsonObject *o) {
        o->text("step", step);
        o->number("seq", static_cast<long long>(seq));
    });
}

std::string runRecord_mapEvent(std::string_view block, const std::vector<uint32_t> &used,
                               uint32_t pages)
{
    return eventText("map", [&](JsonObject *o) {
        o->text("block", block);
        appendNumbers(o->key("used"), used);
        o->number("pages", static_cast<unsigned long long>(pages));
    });
}

// The calendar arithmetic of <chrono> rather than gmtime: it is the same on
// every platform, needs no thread-safe variant, and handles any time point.
std::string runRecord_isoTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // Four-digit years only, as ISO 8601 writes them without an agreement.
    const sys_days first = year{0} / January / 1;
    const sys_days past = year{10000} / January / 1;
    auto ms = floor<milliseconds>(time);
    if (ms < first)
        ms = first;
    else if (ms >= past)
        ms = past - milliseconds{1};
    const sys_days day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{ms - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return text;
}

bool RunRecord_ProgressLimiter::allow(uint64_t done, uint64_t total, uint64_t nowMs)
{
    if (sent_ && done != total && nowMs - lastMs_ < RUNRECORD_PROGRESS_INTERVAL_MS)
        return false;
    sent_ = true;
    lastMs_ = nowMs;
    return true;
}

// ---- the host name and the log file, per platform ----

namespace {

// The line and its newline, for the one write of an append; -1 with EBADF
// for a closed log, EINVAL for a line that is not one line.
int lineToAppend(const RunRecord_Log *log, std::string_view line, std::string *whole)
{
    if (log->handle == -1) {
        errno = EBADF;
        return -1;
    }
    if (line.find('\n') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    whole->reserve(line.size() + 1);
    whole->append(line);
    whole->push_back('\n');
    return 0;
}

} // namespace

#ifdef _WIN32

namespace {

// The C error number for a Win32 error code of a file operation, for the
// caller's failure line.
int fileErrno(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES; // also what a directory given as the log gives
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return EINVAL;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    default:
        return EIO;
    }
}

} // namespace

std::string runRecord_hostName(void)
{
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        return std::string();
    return std::string(name, size);
}

// Append access without write access: then every WriteFile goes to the end
// of the file, wherever another process left it. Read access is there only
// because LockFileEx wants a handle with read or write access, and append
// access alone is neither.
int runRecord_openLog(RunRecord_Log *log, const char *path)
{
    HANDLE h = CreateFileA(path, FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = fileErrno(GetLastError());
        return -1;
    }
    log->handle = reinterpret_cast<intptr_t>(h);
    return 0;
}

int runRecord_appendLine(RunRecord_Log *log, std::string_view line)
{
    std::string whole;
    if (lineToAppend(log, line, &whole) < 0)
        return -1;
    if (whole.size() > MAXDWORD) {
        errno = EINVAL;
        return -1;
    }
    HANDLE h = reinterpret_cast<HANDLE>(log->handle);
    OVERLAPPED wholeFile = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &wholeFile)) {
        errno = fileErrno(GetLastError());
        return -1;
    }
    DWORD written = 0;
    DWORD code = 0;
    if (!WriteFile(h, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr))
        code = GetLastError();
    OVERLAPPED unlock = {};
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &unlock);
    if (code != 0) {
        errno = fileErrno(code);
        return -1;
    }
    if (written != whole.size()) {
        errno = EIO;
        return -1;
    }
    if (!FlushFileBuffers(h)) {
        errno = fileErrno(GetLastError());
        return -1;
    }
    return 0;
}

int runRecord_closeLog(RunRecord_Log *log)
{
    if (log->handle == -1)
        return 0;
    HANDLE h = reinterpret_cast<HANDLE>(log->handle);
    log->handle = -1;
    if (!CloseHandle(h)) {
        errno = fileErrno(GetLastError());
        return -1;
    }
    return 0;
}

#else

std::string runRecord_hostName(void)
{
    // POSIX allows 255 bytes; a name that fills the buffer may have been
    // cut without a terminator, so one byte more is kept as the end.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return std::string(name);
}

// Opened without blocking, so that a FIFO with no reader is refused at once
// (ENXIO) instead of holding the run before its link opens; the appends
// block as usual once the flag is off again.
int runRecord_openLog(RunRecord_Log *log, const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    log->handle = fd;
    return 0;
}

// The lock and the write are both restarted after a signal: the record of
// an interrupted run is written after the interruption, and it must not be
// lost to a second signal that the run chose to catch. The flush comes after
// the unlock, so that other runs do not wait for this one's disk.
int runRecord_appendLine(RunRecord_Log *log, std::string_view line)
{
    std::string whole;
    if (lineToAppend(log, line, &whole) < 0)
        return -1;
    const int fd = static_cast<int>(log->handle);
    while (flock(fd, LOCK_EX) < 0)
        if (errno != EINTR)
            return -1;
    ssize_t n;
    do
        n = write(fd, whole.data(), whole.size());
    while (n < 0 && errno == EINTR);
    // A write that took only part of the line says nothing about why (a
    // second one would tell, but add more of a torn line, or raise SIGXFSZ).
    const int err = n < 0 ? errno : static_cast<size_t>(n) != whole.size() ? EIO : 0;
    flock(fd, LOCK_UN);
    if (err != 0) {
        errno = err;
        return -1;
    }
    // EINVAL: a pipe or a character device, which holds nothing to flush.
    if (fsync(fd) < 0 && errno != EINVAL)
        return -1;
    return 0;
}

int runRecord_closeLog(RunRecord_Log *log)
{
    if (log->handle == -1)
        return 0;
    const int fd = static_cast<int>(log->handle);
    log->handle = -1;
    return close(fd);
}

#endif
