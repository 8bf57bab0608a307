// libkvflash: results, steps and the last call's failure. How the
// engine's failures (a context word, an error number, an outcome) read as
// the C interface's enum kvflash_step and enum kvflash_result, their names
// and sentences, and what the last call left in the context.
#include "libkvflashContext.h"

using namespace libkvflash;

// Tries a whole-word match first, then four prefixes, and otherwise answers KVFLASH_STEP_CHECK. An
// empty context ends there too, so that answer alone does not prove a check failed.
int libkvflash::stepOf(const std::string &context)
{
    // Several words may share a step, as the opening calls do. Spelling and case must equal the
    // engine's context word exactly, or the row is missed without notice.
    static const struct {
        const char *context;
        int step;
    } words[] = {
        {"Check", KVFLASH_STEP_CHECK},
        {"WinSock Init", KVFLASH_STEP_OPEN},
        {"ZSIF_init", KVFLASH_STEP_OPEN},
        {"ZSIF_Identify", KVFLASH_STEP_OPEN},
        {"ZSIF_Register", KVFLASH_STEP_OPEN},
        {"KHIU_Init", KVFLASH_STEP_OPEN},
        {"KHI_Open", KVFLASH_STEP_OPEN},
        {"Connect", KVFLASH_STEP_OPEN},
        {"KHI_Close", KVFLASH_STEP_CLOSE},
        {"Erase WF", KVFLASH_STEP_ERASE_WF},
        {"Erase AF0", KVFLASH_STEP_ERASE_AF0},
        {"Erase AF1", KVFLASH_STEP_ERASE_AF1},
        {"Verify Erase WF", KVFLASH_STEP_VERIFY_ERASE_WF},
        {"Verify Erase AF0", KVFLASH_STEP_VERIFY_ERASE_AF0},
        {"Verify Erase AF1", KVFLASH_STEP_VERIFY_ERASE_AF1},
        {"Program WF", KVFLASH_STEP_PROGRAM_WF},
        {"Program AF0", KVFLASH_STEP_PROGRAM_AF0},
        {"Program AF1", KVFLASH_STEP_PROGRAM_AF1},
        {"Program User Region", KVFLASH_STEP_PROGRAM_USER_REGION},
        {"Verify WF", KVFLASH_STEP_VERIFY_WF},
        {"Verify AF0", KVFLASH_STEP_VERIFY_AF0},
        {"Verify AF1", KVFLASH_STEP_VERIFY_AF1},
        {"Verify User Region", KVFLASH_STEP_VERIFY_USER_REGION},
    };
    // Whole strings are compared, so "Verify Erase WF" cannot be taken for "Erase WF" and the
    // order of the rows does not matter.
    for (const auto &w : words)
        if (context == w.context)
            return w.step;
    // rfind from position 0 can match only at the start. Without a trailing space in the prefix,
    // "Read" alone matches as well as "Read" with more text after it.
    if (context.rfind("Read", 0) == 0)
        return KVFLASH_STEP_READ;
    if (context.rfind("Map", 0) == 0)
        return KVFLASH_STEP_MAP;
    // The space is part of the prefix here and for "Log ": a bare "Write" falls through to the
    // check step.
    if (context.rfind("Write ", 0) == 0)
        return KVFLASH_STEP_WRITE_FILE;
    if (context.rfind("Log ", 0) == 0)
        return KVFLASH_STEP_LOG;
    // A call refused for its block ("Erase", "Program", "Verify") or an
    // image file refused ("Image FILE ...").
    return KVFLASH_STEP_CHECK;
}

// The outcome decides first; the error number counts only for LinkFailed and Failed. FlashDiffers
// therefore stays KVFLASH_ERR_FLASH_DIFFERS whatever number is left in the failure.
// KVFLASH_ERR_LOG is never produced here.
int libkvflash::resultOf(const RunResult &r)
{
    switch (r.outcome) {
    case RunOutcome::Ok:
        return KVFLASH_OK;
    case RunOutcome::FlashDiffers:
        return KVFLASH_ERR_FLASH_DIFFERS;
    case RunOutcome::Stopped:
        return KVFLASH_ERR_STOPPED;
    case RunOutcome::PlanRefused:
        return KVFLASH_ERR_PLAN_REFUSED;
    // Only a timeout is told apart on a failed link: EPROTO gives KVFLASH_ERR_LINK here, but
    // KVFLASH_ERR_PROTOCOL under Failed.
    case RunOutcome::LinkFailed:
        return r.failure.error == ETIMEDOUT ? KVFLASH_ERR_TIMEOUT : KVFLASH_ERR_LINK;
    case RunOutcome::Failed:
        break;
    }
    switch (r.failure.error) {
    case ETIMEDOUT:
        return KVFLASH_ERR_TIMEOUT;
    case EPROTO:
    case EAGAIN:
    case EBADMSG:
        return KVFLASH_ERR_PROTOCOL;
    case ENOTCONN:
        return KVFLASH_ERR_NOT_OPEN;
    case EISCONN:
        return KVFLASH_ERR_ALREADY_OPEN;
    case EINVAL:
    case EFAULT:
    case EFBIG:
    case ENODATA:
    case ENAMETOOLONG:
        return KVFLASH_ERR_INVALID;
    case ENOMEM:
        return KVFLASH_ERR_NO_MEMORY;
    // Takes any number not listed, 0 included, so a Failed outcome can never read as KVFLASH_OK.
    default:
        return KVFLASH_ERR_IO;
    }
}

extern "C" {

// ---------------------------------------------------------------------------
// Results, steps

const char *kvflash_strerror(int result)
{
    // The sentences are string literals: they outlive any context, and the caller must not free
    // them.
    switch (result) {
    case KVFLASH_OK:
        return "Success";
    case KVFLASH_ERR_IO:
        return "Input/output error";
    case KVFLASH_ERR_INVALID:
        return "Invalid argument";
    case KVFLASH_ERR_NOT_OPEN:
        return "No link is open";
    case KVFLASH_ERR_ALREADY_OPEN:
        return "A link is open already";
    case KVFLASH_ERR_LINK:
        return "The link failed";
    case KVFLASH_ERR_PROTOCOL:
        return "The module answered out of protocol";
    case KVFLASH_ERR_TIMEOUT:
        return "No answer in time";
    case KVFLASH_ERR_FLASH_DIFFERS:
        return "Flash differs from the image";
    case KVFLASH_ERR_STOPPED:
        return "Stopped";
    case KVFLASH_ERR_PLAN_REFUSED:
        return "The plan was refused before the link opened";
    case KVFLASH_ERR_NO_MEMORY:
        return "Out of memory";
    case KVFLASH_ERR_LOG:
        return "The record could not be written";
    default:
        return "Unknown result";
    }
}

const char *kvflash_result_name(int result)
{
    switch (result) {
// #r turns the enumerator's own spelling into the text, so label and name cannot drift apart. A
// new result needs its line here and its sentence in kvflash_strerror.
#define KVFLASH_NAME(r)                                                                            \
    case r:                                                                                        \
        return #r;
        KVFLASH_NAME(KVFLASH_OK)
        KVFLASH_NAME(KVFLASH_ERR_IO)
        KVFLASH_NAME(KVFLASH_ERR_INVALID)
        KVFLASH_NAME(KVFLASH_ERR_NOT_OPEN)
        KVFLASH_NAME(KVFLASH_ERR_ALREADY_OPEN)
        KVFLASH_NAME(KVFLASH_ERR_LINK)
        KVFLASH_NAME(KVFLASH_ERR_PROTOCOL)
        KVFLASH_NAME(KVFLASH_ERR_TIMEOUT)
        KVFLASH_NAME(KVFLASH_ERR_FLASH_DIFFERS)
        KVFLASH_NAME(KVFLASH_ERR_STOPPED)
        KVFLASH_NAME(KVFLASH_ERR_PLAN_REFUSED)
        KVFLASH_NAME(KVFLASH_ERR_NO_MEMORY)
        KVFLASH_NAME(KVFLASH_ERR_LOG)
#undef KVFLASH_NAME
    default:
        return "KVFLASH_ERR_UNKNOWN";
    }
}

const char *kvflash_step_name(int step)
{
    // Indexed by the step's value, so the order must follow enum kvflash_step: 0 gives the empty
    // name, 1 "Check", 2 "Open".
    static const char *const names[] = {
        "",           "Check",           "Open",
        "Erase WF",   "Erase AF0",       "Erase AF1",
        "Verify Erase WF", "Verify Erase AF0", "Verify Erase AF1",
        "Program WF", "Program AF0",     "Program AF1",
        "Program User Region",
        "Verify WF",  "Verify AF0",      "Verify AF1",
        "Verify User Region",
        "Read",       "Map",             "Write File",
        "Close",      "Log",
    };
    // Catches a missing or surplus name, with 22 entries requiring KVFLASH_STEP_LOG to be 21, but
    // not two names swapped.
    static_assert(sizeof names / sizeof names[0] == KVFLASH_STEP_LOG + 1, "a name for each step");
    // Both bounds are tested before indexing, so -1 or 22 gives an empty text.
    return step >= 0 && step <= KVFLASH_STEP_LOG ? names[step] : "";
}

// Like the other getters below, this reads through m unchecked, so m must not be null.
int kvflash_last_step(const kvflash *m)
{
    return m->lastStep;
}

int kvflash_last_result(const kvflash *m)
{
    return m->lastResult;
}

// ---------------------------------------------------------------------------
// The last call's failure

const char *kvflash_step(const kvflash *m)
{
    // The engine's own word, finer than the step number: "ZSIF_init" and "Connect" both map to
    // KVFLASH_STEP_OPEN. The pointer belongs to the context's string and holds only until that
    // string changes or is destroyed; copy the text to keep it.
    return m->ctx.failure.context.c_str();
}

int kvflash_errno(const kvflash *m)
{
    // The unfolded number, which still separates EINVAL from EFBIG where resultOf gives
    // KVFLASH_ERR_INVALID for both.
    return m->ctx.failure.error;
}

const char *kvflash_message(const kvflash *m)
{
    // Borrowed from the context, as is the detail text, with the same lifetime as kvflash_step's
    // pointer.
    return m->message.c_str();
}

const char *kvflash_detail(const kvflash *m)
{
    return m->detail.c_str();
}

} // extern "C"
