/*
 * Formats what a run has to say and keeps its failure state in the context. Messages go to the
 * sink at once, while preface, hint and error gather in the failure until a front end reads them.
 * The helpers that only format text restore errno, so a step can report details first and still
 * call run_fail with the original error.
 */
#include "runContext.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "errorText.h"

std::string RunFailure::message() const
{
    return context + ": " + kv_errorText(error);
}

static std::string formatText(const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    // The first pass works on a copy because vsnprintf uses up its argument list, and a long text
    // needs the list again. Up to 255 characters fit the small buffer; 256 take the second pass
    // with 257 bytes.
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, ap);
    return std::string(big.data(), static_cast<size_t>(n));
}

int run_printf(RunContext *ctx, int level, const char *format, ...)
{
    if (ctx->verbosity < level || ctx->sink == nullptr)
        return 0;
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    std::string text = formatText(format, ap);
    va_end(ap);
    ctx->sink->message(level, text.c_str());
    errno = saved;
    return static_cast<int>(text.size());
}

int run_fail(RunContext *ctx, const char *context, int fallback)
{
    const int err = errno != 0 ? errno : fallback;
    // A later failure leaves the stored context and error alone, yet errno still carries its own
    // number to the caller.
    if (!ctx->failure.failed()) {
        ctx->failure.context = context;
        ctx->failure.error = err;
    }
    errno = err;
    return -1;
}

void run_preface(RunContext *ctx, const char *format, ...)
{
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    ctx->failure.preface += formatText(format, ap);
    va_end(ap);
    errno = saved;
}

void run_hint(RunContext *ctx, const char *format, ...)
{
    if (!ctx->failure.hint.empty())
        return;
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    ctx->failure.hint = formatText(format, ap);
    va_end(ap);
    errno = saved;
}

int run_stopRequested(const RunContext *ctx)
{
    // Relaxed order is enough because only the number itself is read, with no other data handed
    // over through it.
    if (ctx->stop.load(std::memory_order_relaxed) == 0)
        return 0;
    errno = EINTR;
    return -1;
}

int run_failureStatus(const RunContext *ctx)
{
    const int signo = ctx->stop.load(std::memory_order_relaxed);
    // Signal 2 gives 130 and 127 gives 255, the largest value an 8-bit exit status holds; zero,
    // negative or larger numbers give 1.
    return signo > 0 && signo < 128 ? 128 + signo : 1;
}
