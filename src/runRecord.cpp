// The record's and the events' keys, written in sequence with jsonWriter,
// and the log: the line and its newline in one write under the file's lock
// (logLock), flushed afterwards.
#include "runRecord.h"

#include <cerrno>

#include "jsonWriter.h"
#include "logLock.h"
#include "recordTime.h"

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

// The flush comes after the unlock, so that other runs do not wait for this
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
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    if (logLock_lock(log->handle) < 0)
        return -1;
    const long n = logLock_write(log->handle, whole.data(), whole.size());
    // A write that took only part of the line says nothing about why (a
    // second one would tell, but add more of a torn line, or raise SIGXFSZ).
    const int err = n < 0 ? errno : static_cast<size_t>(n) != whole.size() ? EIO : 0;
    logLock_unlock(log->handle);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return logLock_sync(log->handle);
}

int runRecord_closeLog(RunRecord_Log *log)
{
    if (log->handle == -1)
        return 0;
    const intptr_t handle = log->handle;
    log->handle = -1;
    return logLock_close(handle);
}
