// The record's and the events' keys, written in sequence with jsonWriter,
// and the log: the line and its newline in one write under the file's lock
// (logLock), flushed afterwards.
#include "runRecord.h"

#include <cerrno>

#include "jsonWriter.h"
#include "logLock.h"
#include "recordTime.h"
#include "sha256.h"

namespace {

void appendErase(std::string *out, const RunRecord_Erase &e)
{
    JsonObject o(out);
    o.text("block", e.block);
    if (e.allPages)
        o.text("pages", "all");
    else
        jsonWriter_appendNumbers(o.key("pages"), e.pages);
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
    o.textOrNull("data", m.data);
    // Only with --skip-blank: a record without it keeps its keys.
    if (m.skippedBytes)
        o.number("skippedBytes", static_cast<unsigned long long>(*m.skippedBytes));
    // Only for marked bytes: a record without them keeps its keys.
    if (m.secret)
        o.key("secret")->append("true");
    if (!m.attributes.empty()) {
        JsonObject a(o.key("attributes"));
        for (const auto &kv : m.attributes)
            a.text(kv.first.c_str(), kv.second);
        a.end();
    }
    o.end();
}

// An image as a step or a failure names it: its file, or its bytes when no
// file holds them, and its address.
void appendImageName(std::string *out, const RunRecord_Image &m)
{
    JsonObject o(out);
    if (m.file || !m.data)
        o.textOrNull("file", m.file);
    else
        o.text("data", *m.data);
    o.number("address", static_cast<unsigned long long>(m.address));
    o.end();
}

// The keys that the start event and the record share: time to link.
void appendStartKeys(JsonObject *o, const RunRecord &r)
{
    o->text("time", recordTime_iso(r.time));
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
    jsonWriter_appendList(out, r.erase, [out](const RunRecord_Erase &e) { appendErase(out, e); });
    out = o->key("images");
    jsonWriter_appendList(out, r.images, [out](const RunRecord_Image &m) { appendImage(out, m); });
    o->text("result", runRecord_resultName(r.result));
    o->number("exit", static_cast<long long>(r.exit));
    o->textOrNull("error", r.error);
    jsonWriter_appendSeconds(o->key("seconds"), r.seconds);
    if (r.errorImage && *r.errorImage < r.images.size())
        appendImageName(o->key("errorImage"), r.images[*r.errorImage]);
    else
        o->key("errorImage")->append("null");
    if (!r.optionsFiles.empty()) {
        out = o->key("options_files");
        jsonWriter_appendList(out, r.optionsFiles, [out](const RunRecord_OptionsFile &f) {
            JsonObject file(out);
            file.text("file", f.file);
            file.text("sha256", f.sha256);
            file.end();
        });
    }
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

} // namespace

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

std::string runRecord_stepEvent(std::string_view step, const RunRecord_Image &image)
{
    return eventText("step", [&](JsonObject *o) {
        o->text("step", step);
        appendImageName(o->key("image"), image);
    });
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
        jsonWriter_appendNumbers(o->key("used"), used);
        o->number("pages", static_cast<unsigned long long>(pages));
    });
}

bool RunRecord_ProgressLimiter::allow(uint64_t done, uint64_t total, uint64_t nowMs)
{
    if (sent_ && done != total && nowMs - lastMs_ < RUNRECORD_PROGRESS_INTERVAL_MS)
        return false;
    sent_ = true;
    lastMs_ = nowMs;
    return true;
}

// ---- the log file ----

int runRecord_openLog(RunRecord_Log *log, const char *path)
{
    const intptr_t handle = logLock_open(path);
    if (handle == -1)
        return -1;
    log->handle = handle;
    return 0;
}

int runRecord_checkLog(const char *path)
{
    return logLock_check(path);
}

namespace {

int (*logSync)(intptr_t handle) = logLock_sync;

constexpr size_t TAIL_BLOCK = 4096;

// The log as the lock found it: a regular file of `size` bytes (the others,
// a pipe or a device, have no tail to read and nothing to cut back).
struct LogTail {
    bool regular = false;
    uint64_t size = 0;
    bool chained = false;      // prev could be read
    std::string prev;          // SHA-256 of the last line, hex
    bool needsNewline = false; // the last line has no newline yet
};

// The last line of a regular file: the bytes after the newline before its
// end, without the newline that ends it (a last line without one counts as
// it stands). Read backwards a block at a time to find where it begins,
// then forwards into the digest. An empty file gives the digest of nothing.
int readTail(intptr_t handle, LogTail *t)
{
    const int kind = logLock_regularSize(handle, &t->size);
    if (kind <= 0)
        return kind;
    t->regular = true;
    char block[TAIL_BLOCK];
    uint64_t end = t->size;
    if (end > 0) {
        if (logLock_readAt(handle, end - 1, block, 1) != 1)
            return -1;
        if (block[0] == '\n')
            end--;
        else
            t->needsNewline = true;
    }
    uint64_t begin = end;
    while (begin > 0) {
        const uint64_t from = begin > TAIL_BLOCK ? begin - TAIL_BLOCK : 0;
        const size_t want = static_cast<size_t>(begin - from);
        if (logLock_readAt(handle, from, block, want) != static_cast<long>(want))
            return -1;
        size_t k = want;
        while (k > 0 && block[k - 1] != '\n')
            k--;
        if (k > 0) {
            begin = from + k;
            break;
        }
        begin = from;
    }
    Sha256 digest;
    sha256_init(&digest);
    for (uint64_t at = begin; at < end;) {
        const size_t want = static_cast<size_t>(end - at > TAIL_BLOCK ? TAIL_BLOCK : end - at);
        const long n = logLock_readAt(handle, at, block, want);
        if (n <= 0)
            return -1;
        sha256_update(&digest, block, static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    uint8_t hash[SHA256_DIGEST_SIZE];
    sha256_final(&digest, hash);
    t->prev = sha256_toHex(hash);
    t->chained = true;
    return 1;
}

// The line as it goes into the log: a JSON object gets the "prev" key as
// its last member when the tail could be read; a newline goes before it
// when the last line lacks one, and after it.
std::string lineToWrite(std::string_view line, const LogTail &t)
{
    std::string whole;
    whole.reserve(line.size() + 80);
    if (t.needsNewline)
        whole.push_back('\n');
    const bool object = line.size() >= 2 && line.front() == '{' && line.back() == '}';
    if (t.chained && object) {
        whole.append(line.substr(0, line.size() - 1));
        if (line.size() > 2)
            whole.push_back(',');
        whole.append("\"prev\":\"");
        whole.append(t.prev);
        whole.append("\"}");
    } else {
        whole.append(line);
    }
    whole.push_back('\n');
    return whole;
}

} // namespace

void runRecord_setLogSync(int (*sync)(intptr_t handle))
{
    logSync = sync != nullptr ? sync : logLock_sync;
}

// The tail is read, the line written and a failed write cut back all under
// the one lock, so that no other run's record can come between them. The
// flush comes after the unlock, so that other runs do not wait for this
// one's disk.
int runRecord_appendLine(RunRecord_Log *log, std::string_view line)
{
    if (log->handle == -1) {
        errno = EBADF;
        return -1;
    }
    if (line.find('\n') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    if (logLock_lock(log->handle) < 0)
        return -1;
    LogTail tail;
    // A log that cannot be read (appended to by a user who may not read
    // it) takes the record without "prev", and, not knowing its last byte,
    // without a newline before it.
    if (readTail(log->handle, &tail) < 0)
        tail = LogTail{tail.regular, tail.size, false, {}, false};
    const std::string whole = lineToWrite(line, tail);
    const long n = logLock_write(log->handle, whole.data(), whole.size());
    // A write that took only part of the line says nothing about why (a
    // second one would tell, but add more of a torn line, or raise SIGXFSZ).
    const int err = n < 0 ? errno : static_cast<size_t>(n) != whole.size() ? EIO : 0;
    // The part that did go in is cut off again: the next record must not
    // be glued to a torn one.
    if (err != 0 && n != 0 && tail.regular)
        (void)logLock_truncate(log->handle, tail.size);
    logLock_unlock(log->handle);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return logSync(log->handle);
}

int runRecord_closeLog(RunRecord_Log *log)
{
    if (log->handle == -1)
        return 0;
    const intptr_t handle = log->handle;
    log->handle = -1;
    return logLock_close(handle);
}
