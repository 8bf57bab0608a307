#include "runReport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "deadline.h"
#include "hostName.h"
#include "jsonWriter.h"
#include "sha256.h"

namespace {

// A line that says what went wrong, printed as every failure line is
// ("CONTEXT: the system's text"). The line, without its newline.
std::string printLoss(const std::string &context, int error, bool print)
{
    RunFailure failure;
    failure.context = context;
    failure.error = error;
    if (print) {
        errno = error;
        std::perror(failure.context.c_str());
    }
    return failure.message();
}

// The failure line as the console printed it: the part of the preface
// after its last newline (an unfinished "ERROR reading FILE: ") and the
// context with the system's text.
std::string failureLine(const RunFailure &failure)
{
    const size_t newline = failure.preface.rfind('\n');
    const std::string head =
        newline == std::string::npos ? failure.preface : failure.preface.substr(newline + 1);
    return head + failure.message();
}

RunRecord_Link linkOf(const RunLink &plan)
{
    RunRecord_Link link;
    if (plan.kind == RunLink::Serial) {
        link.kind = RunRecord_Link::Serial;
        link.address = plan.named;
    } else {
        link.kind = RunRecord_Link::Server;
        link.address = plan.host + ":" + std::to_string(plan.port);
    }
    return link;
}

// The erases that the masks ask for, in the order of the run (AF1, AF0,
// WF): a full mask is a mass erase, any other the marked pages in order.
std::vector<RunRecord_Erase> erasesOf(const RunPlan &plan)
{
    std::vector<RunRecord_Erase> erases;
    for (size_t i = FLASH_BLOCK_COUNT; i-- > 0;) {
        const uint8_t *mask = plan.erase[i];
        if (std::memcmp(mask, emptyMask, 8) == 0)
            continue;
        RunRecord_Erase e;
        e.block = flashBlocks[i].name;
        e.allPages = std::memcmp(mask, fullMask, 8) == 0;
        for (uint32_t p = 0; p < FLASH_PAGES && !e.allPages; p++)
            if (maskHasPage(mask, p))
                e.pages.push_back(p);
        erases.push_back(e);
    }
    return erases;
}

} // namespace

RunReport::RunReport(RunContext *ctx, const RunPlan *plan, const char *program, bool printLosses)
    : ctx_(ctx), plan_(plan), inner_(ctx->sink), active_(plan->log.has_value() || plan->json),
      json_(plan->json), printLosses_(printLosses)
{
    record_.program = program;
    if (active_)
        ctx_->sink = this;
}

RunReport::~RunReport()
{
    if (!active_)
        return;
    if (ctx_->sink == this)
        ctx_->sink = inner_;
    runRecord_closeLog(&log_);
#ifndef _WIN32
    if (pipeIgnored_)
        std::signal(SIGPIPE, oldPipe_);
#endif
}

int RunReport::begin()
{
    if (!active_)
        return 0;
    record_.time = std::chrono::system_clock::now();
    startMs_ = monotonicMs();
    record_.version = std::to_string(APP_VERSION_MAJOR) + "." + std::to_string(APP_VERSION_MINOR);
    record_.host = hostName_get();
    if (plan_->unit)
        record_.unit = *plan_->unit;
    record_.link = linkOf(plan_->link);
    for (const RunOptionsFile &f : plan_->optionsFiles)
        record_.optionsFiles.push_back({f.file, f.sha256});
    if (plan_->log && runRecord_openLog(&log_, plan_->log->c_str()) < 0) {
        lossError_ = errno;
        lossContext_ = std::string("Bad --log Option ") + *plan_->log;
        printLoss(lossContext_, lossError_, printLosses_);
        errno = lossError_;
        return -1;
    }
    if (json_) {
#ifndef _WIN32
        // A write to a pipe that nobody reads any more fails with EPIPE
        // instead of ending the process halfway through a flash block.
        oldPipe_ = std::signal(SIGPIPE, SIG_IGN);
        pipeIgnored_ = oldPipe_ != SIG_ERR;
#endif
        event(runRecord_startEvent(record_));
    }
    return 0;
}

void RunReport::fillEnd(int status)
{
    record_.erase = erasesOf(*plan_);
    record_.exit = status;
    record_.result = status == 0                 ? RunRecord_Result::Ok
                     : ctx_->stop.load() != 0 ? RunRecord_Result::Interrupted
                                               : RunRecord_Result::Failed;
    if (status == 0)
        record_.error.reset();
    else if (ctx_->failure.failed())
        record_.error = failureLine(ctx_->failure);
    else if (difference_)
        record_.error = *difference_; // kv_flashread -c found a difference
    else
        record_.error = "Exit status " + std::to_string(status);
    record_.seconds = static_cast<double>(monotonicMs() - startMs_) / 1000.0;
    if (status != 0 && stepImage_ < record_.images.size())
        record_.errorImage = stepImage_;
}

int RunReport::lose(const std::string &context, int error)
{
    const std::string line = printLoss(context, error, printLosses_);
    lossContext_ = context;
    lossError_ = error;
    record_.exit = 1;
    if (record_.result == RunRecord_Result::Ok) {
        record_.result = RunRecord_Result::Failed;
        record_.error = line;
    }
    return 1;
}

int RunReport::end(int status)
{
    if (!active_)
        return status;
    fillEnd(status);
    // A reader of the events that went away during the run: the record
    // says so, as the exit status does.
    if (eventsLost_ != 0)
        status = lose("Standard output: events lost", eventsLost_);
    if (log_.handle != -1) {
        const bool appended = runRecord_appendLine(&log_, runRecord_json(record_)) == 0;
        const int err = errno;
        runRecord_closeLog(&log_);
        // Never a silent loss: the end event says it too (the record
        // itself is gone).
        if (!appended)
            status = lose(std::string("Log ") + *plan_->log + ": record lost", err);
    }
    if (json_ && eventsLost_ == 0) {
        event(runRecord_endEvent(record_));
        if (eventsLost_ != 0)
            status = lose("Standard output: events lost", eventsLost_);
    }
    return status;
}

void RunReport::event(const std::string &line)
{
    if (!json_ || eventsLost_ != 0)
        return;
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    if (!written)
        eventsLost_ = errno != 0 ? errno : EIO;
}

void RunReport::progress(uint64_t done, uint64_t total)
{
    if (json_ && limiter_.allow(done, total))
        event(runRecord_progressEvent(step_, done, total));
}

bool RunReport::resend(int seq)
{
    // With --json standard output is the events': the notice is one.
    if (json_) {
        event(runRecord_resendEvent(step_, seq));
        return true;
    }
    return inner_ != nullptr && inner_->resend(seq);
}

void RunReport::failed(const RunFailure &failure)
{
    if (inner_ != nullptr)
        inner_->failed(failure);
}

void RunReport::message(int level, const char *text)
{
    if (inner_ != nullptr)
        inner_->message(level, text);
}

// The image that a step works on: a programming step the next image to be
// programmed (the images are listed in the order of programming), a
// read-back the one programmed last; an erase, its read-back and the
// connection none.
size_t RunReport::imageOfStep(const std::string &name) const
{
    const auto startsWith = [&name](const char *head) { return name.rfind(head, 0) == 0; };
    if (startsWith("Program "))
        return programmed_;
    if (startsWith("Verify ") && !startsWith("Verify Erase "))
        return current_;
    return SIZE_MAX;
}

void RunReport::step(const char *name)
{
    step_ = name;
    limiter_.reset();
    stepImage_ = imageOfStep(step_);
    if (stepImage_ < record_.images.size())
        event(runRecord_stepEvent(step_, record_.images[stepImage_]));
    else
        event(runRecord_stepEvent(step_));
    if (inner_ != nullptr)
        inner_->step(name);
}

void RunReport::erasePage(const char *block, uint32_t page, uint32_t done, uint32_t total)
{
    if (inner_ != nullptr)
        inner_->erasePage(block, page, done, total);
    // A mass erase has no pages to count.
    if (total > 0)
        progress(done, total);
}

void RunReport::image(const char *label, uint32_t address, uint64_t size)
{
    current_ = programmed_++;
    imageSize_ = size;
    if (inner_ != nullptr)
        inner_->image(label, address, size);
    progress(0, size);
}

void RunReport::bytes(uint64_t done)
{
    if (inner_ != nullptr)
        inner_->bytes(done);
    progress(done, imageSize_);
}

void RunReport::verify(const char *what, uint64_t done, uint64_t total)
{
    if (inner_ != nullptr)
        inner_->verify(what, done, total);
    progress(done, total);
}

void RunReport::pause()
{
    if (inner_ != nullptr)
        inner_->pause();
}

void RunReport::skipped(uint64_t count)
{
    if (current_ < record_.images.size())
        record_.images[current_].skippedBytes = count;
    if (inner_ != nullptr)
        inner_->skipped(count);
}

void RunReport::imageBytes(const char *file, uint32_t address, const uint8_t *bytes,
                           uint64_t count)
{
    RunRecord_Image image;
    if (file != nullptr)
        image.file = file;
    image.bytes = count;
    image.sha256 = sha256_hex(bytes, static_cast<size_t>(count));
    image.address = address;
    if (file == nullptr) {
        image.data.emplace();
        jsonWriter_appendHex(&*image.data, bytes, static_cast<size_t>(count));
    }
    record_.images.push_back(image);
    current_ = record_.images.size() - 1;
    if (inner_ != nullptr)
        inner_->imageBytes(file, address, bytes, count);
}

void RunReport::imageMarks(bool secret,
                           const std::vector<std::pair<std::string, std::string>> &attributes)
{
    if (current_ < record_.images.size()) {
        RunRecord_Image &image = record_.images[current_];
        if (secret) {
            // The hex that imageBytes wrote goes, and its memory with it.
            if (image.data)
                std::fill(image.data->begin(), image.data->end(), '\0');
            image.data.reset();
            image.secret = true;
        }
        image.attributes = attributes;
    }
    if (inner_ != nullptr)
        inner_->imageMarks(secret, attributes);
}

void RunReport::readBack(bool equal, const char *difference)
{
    if (current_ < record_.images.size())
        record_.images[current_].verified = equal;
    if (!equal && !difference_)
        difference_ = difference;
    if (inner_ != nullptr)
        inner_->readBack(equal, difference);
}

int RunReport::flushOutput()
{
    return inner_ != nullptr ? inner_->flushOutput() : 0;
}

bool RunReport::pageMap(const char *block, const uint8_t *inUse, uint32_t pages)
{
    if (!json_)
        return inner_ != nullptr && inner_->pageMap(block, inUse, pages);
    std::vector<uint32_t> used;
    for (uint32_t p = 0; p < pages; p++)
        if (inUse[p])
            used.push_back(p);
    event(runRecord_mapEvent(block, used, pages));
    return true;
}
