// libkvflash: plans. The kvflash_plan_* setters build a RunPlan (each
// refusal's reason kept in the plan), and the runs hand it to the engine:
// kvflash_run on the context's open link, kvflash_run_link on the plan's
// own, kvflash_plan_check with nothing opened, kvflash_read_file as a plan
// of one read. The record, when the plan names a log, is appended by the
// engine's report around the run.
#include "libkvflashContext.h"

using namespace libkvflash;

namespace {

// Turns the caller's index into its entry in flashBlocks, or nullptr for one below 0 or past the
// table. Setters test the result before they use the index or the entry, since the public
// functions take any int.
const FlashBlock *blockOf(int block)
{
    return block >= 0 && block < static_cast<int>(FLASH_BLOCK_COUNT) ? &flashBlocks[block]
                                                                      : nullptr;
}

// A text argument: given, and without a byte the JSON of a record could
// not keep apart from its end.
bool textGiven(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

// A setter's refusal: its reason kept in the plan (a setter has no
// context to put a message on), and the result. Without a plan there is
// nowhere to keep it.
int planRefused(kvflash_plan *plan, const std::string &reason, int result = KVFLASH_ERR_INVALID)
{
    if (plan != nullptr) {
        try {
            plan->error = reason;
        } catch (const std::bad_alloc &) {
            // There was no memory for the new reason, so the old one is dropped as well:
            // kvflash_plan_error must not give an earlier setter's reason for this refusal. The
            // result still tells the caller.
            plan->error.clear();
        }
    }
    return result;
}

// The successful end of a setter: it removes the reason an earlier refusal left. The plan must not
// be nullptr here, which the setters check first.
int planTook(kvflash_plan *plan)
{
    plan->error.clear();
    return KVFLASH_OK;
}

// The shared text for a bad index, led by the setter's word: blockRefused("Erase", 3) gives
// "Erase: no flash block 3 (0 WF, 1 AF0, 2 AF1)".
std::string blockRefused(const char *setter, int block)
{
    return std::string(setter) + ": no flash block " + std::to_string(block) +
           " (0 WF, 1 AF0, 2 AF1)";
}

} // namespace

extern "C" {

kvflash_plan *kvflash_plan_new(void)
{
    kvflash_plan *plan = new (std::nothrow) kvflash_plan;
    if (plan == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Only the client's name gets a default. hasLink stays false, so kvflash_run_link refuses the
    // plan until a link setter has been called.
    plan->plan.link.client = RUN_CLIENT_DEFAULT;
    return plan;
}

void kvflash_plan_free(kvflash_plan *plan)
{
    // The bytes of secret images go through runPlan_wipe while the plan still owns them; after the
    // delete nothing could reach that memory. A null plan is accepted.
    if (plan != nullptr)
        for (RunPlanImage &image : plan->plan.images)
            if (image.secret)
                runPlan_wipe(&image.bytes);
    delete plan;
}

// The text belongs to the plan: the pointer holds until the next setter called on the plan or its
// free, so a caller that needs it longer must copy it. A null plan gives "".
const char *kvflash_plan_error(const kvflash_plan *plan)
{
    return plan != nullptr ? plan->error.c_str() : "";
}

int kvflash_plan_server(kvflash_plan *plan, const char *host, uint16_t port, const char *client,
                        uint32_t idle_ms)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    if (!textGiven(host))
        return planRefused(plan, "Server: no host given");
    if (port == 0)
        return planRefused(plan, "Server: port 0");
    // No client and an empty client differ: nullptr asks for RUN_CLIENT_DEFAULT, while "" is
    // refused.
    if (client != nullptr && client[0] == '\0')
        return planRefused(plan, "Server: an empty client name");
    // A fresh RunLink replaces the old one whole, so a plan that was first given a serial device
    // keeps no device, rate or preamble from it. The last link setter to succeed decides.
    RunLink link;
    link.kind = RunLink::Server;
    link.host = host;
    link.port = port;
    link.client = client != nullptr ? client : RUN_CLIENT_DEFAULT;
    link.idleMs = idle_ms;
    plan->plan.link = link;
    plan->hasLink = true;
    return planTook(plan);
}

int kvflash_plan_serial(kvflash_plan *plan, const char *device, int preamble)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    if (!textGiven(device))
        return planRefused(plan, "Serial: no device given");
    // The limit is inclusive: a name of exactly KV_DEVICE_MAX bytes is taken. The length is
    // measured only after textGiven has ruled out nullptr.
    if (std::strlen(device) > KV_DEVICE_MAX)
        return planRefused(plan, "Serial: a device name of more than " +
                                     std::to_string(KV_DEVICE_MAX) + " bytes");
    RunLink link;
    link.kind = RunLink::Serial;
    link.device = device;
    link.named = device;
    link.baud = SERIAL_BAUD;
    link.preamble = preamble != 0;
    plan->plan.link = link;
    plan->hasLink = true;
    return planTook(plan);
}

int kvflash_plan_erase(kvflash_plan *plan, int block, uint64_t pages)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    // This check must stay ahead of the mask: block indexes the plan's erase array directly, and a
    // bad index would write outside it.
    if (blockOf(block) == nullptr)
        return planRefused(plan, blockRefused("Erase", block));
    // The caller's 64 bits become the eight mask bytes of the run parameters, in which page 9, for
    // example, is bit 0x40 of byte 1 (0x80 >> 9 % 8, byte 9 / 8).
    runPlan_maskOfPages(pages, plan->plan.erase[block]);
    return planTook(plan);
}

int kvflash_plan_erase_touched(kvflash_plan *plan, int on)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    plan->plan.eraseTouched = on != 0;
    return planTook(plan);
}

// Appends the image at the end of the plan's list, an order that kvflash_plan_secret and
// kvflash_plan_data_attribute rely on to find what was just added. When the list cannot grow, it
// stays as it was and the plan keeps its earlier images.
static int addImage(kvflash_plan *plan, RunPlanImage image)
{
    try {
        plan->plan.images.push_back(std::move(image));
    } catch (const std::bad_alloc &) {
        return planRefused(plan, "Image: Out of memory", KVFLASH_ERR_NO_MEMORY);
    }
    return planTook(plan);
}

int kvflash_plan_image_file(kvflash_plan *plan, const char *path)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    if (!textGiven(path))
        return planRefused(plan, "Image: no file given");
    // Only the path is stored. The setter does not open the file, so a path that does not exist is
    // still taken here.
    RunPlanImage image;
    image.kind = RunPlanImage::File;
    image.path = path;
    return addImage(plan, std::move(image));
}

int kvflash_plan_image_block(kvflash_plan *plan, int block, const char *path)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    // Each block has one entry in the table, so the duplicate test below can compare pointers
    // instead of names.
    const FlashBlock *b = blockOf(block);
    if (b == nullptr)
        return planRefused(plan, blockRefused("Image", block));
    if (!textGiven(path))
        return planRefused(plan, "Image: no file given");
    // One image per block, as the programs take one -w, -0 or -1 each.
    for (const RunPlanImage &i : plan->plan.images)
        if (i.kind == RunPlanImage::Block && i.block == b)
            return planRefused(plan, std::string("Image ") + path + ": " + b->name +
                                         " has an image already (" + i.path + ")");
    RunPlanImage image;
    image.kind = RunPlanImage::Block;
    image.block = b;
    image.path = path;
    return addImage(plan, std::move(image));
}

// The address is taken as given, one outside the flash blocks included; only the path is tested
// here.
int kvflash_plan_image_at(kvflash_plan *plan, uint32_t address, const char *path)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    if (!textGiven(path))
        return planRefused(plan, "Image: no file given");
    RunPlanImage image;
    image.kind = RunPlanImage::At;
    image.address = address;
    image.path = path;
    return addImage(plan, std::move(image));
}

int kvflash_plan_data(kvflash_plan *plan, uint32_t address, const void *bytes, size_t size)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    // A null pointer is refused only with a size: nullptr with size 0 passes and adds an image
    // without bytes.
    if (bytes == nullptr && size != 0)
        return planRefused(plan, "Data: no bytes given");
    RunPlanImage image;
    image.kind = RunPlanImage::Data;
    image.address = address;
    try {
        const auto *p = static_cast<const uint8_t *>(bytes);
        // The bytes are copied into the plan, so the caller may reuse or free its buffer as soon
        // as the call returns.
        image.bytes.assign(p, p + size);
    } catch (const std::bad_alloc &) {
        return planRefused(plan, "Data: Out of memory", KVFLASH_ERR_NO_MEMORY);
    }
    return addImage(plan, std::move(image));
}

int kvflash_plan_secret(kvflash_plan *plan, uint32_t address, const void *bytes, size_t size)
{
    const int r = kvflash_plan_data(plan, address, bytes, size);
    // Only after a success is the last image the one just added. After a refusal, back() would
    // mark somebody else's image, or read from an empty list.
    if (r == KVFLASH_OK)
        plan->plan.images.back().secret = true;
    return r;
}

int kvflash_plan_data_attribute(kvflash_plan *plan, uint32_t address, const char *key,
                                const char *value)
{
    // A few short texts of known keys: they describe a block in a record
    // line, they are not a place for data.
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    // The null tests come first because strlen needs real text. strspn counts the leading allowed
    // characters, so the key passes only if that count is its whole length: "lot_7" gives 5 of 5,
    // "Lot" gives 0 of 3. An empty value is allowed, an empty key is not.
    if (key == nullptr || value == nullptr || std::strlen(value) > 256 || std::strlen(key) == 0 ||
        std::strlen(key) > 32 ||
        std::strspn(key, "abcdefghijklmnopqrstuvwxyz0123456789_") != std::strlen(key))
        return planRefused(plan, "Attribute: a key of 1 to 32 of a-z, 0-9 and _, a value of at most 256 bytes");
    // Searched from the end, so when two data blocks share an address the attribute goes to the
    // one added last. Images from files never match, even at the same address; secret ones do,
    // being of kind Data too.
    for (auto i = plan->plan.images.rbegin(); i != plan->plan.images.rend(); ++i) {
        if (i->kind != RunPlanImage::Data || i->address != address)
            continue;
        if (i->attributes.size() >= 16)
            return planRefused(plan, "Attribute: at most 16 for one block");
        for (const auto &kv : i->attributes)
            if (kv.first == key)
                return planRefused(plan, "Attribute: a key given twice");
        try {
            i->attributes.emplace_back(key, value);
        } catch (const std::bad_alloc &) {
            return KVFLASH_ERR_NO_MEMORY;
        }
        return planTook(plan);
    }
    return planRefused(plan, "Attribute: no bytes were added at that address");
}

int kvflash_plan_pause_every_image(kvflash_plan *plan, int on)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    plan->plan.pauseEveryImage = on != 0;
    return planTook(plan);
}

int kvflash_plan_verify(kvflash_plan *plan, int level)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    switch (level) {
    case KVFLASH_VERIFY_NONE:
        plan->plan.verify = RunVerify::None;
        return planTook(plan);
    case KVFLASH_VERIFY_ALL:
        plan->plan.verify = RunVerify::All;
        return planTook(plan);
    case KVFLASH_VERIFY_WRITTEN:
        plan->plan.verify = RunVerify::Written;
        return planTook(plan);
    default:
        // The plan keeps the verify level it had before the refused call.
        return planRefused(plan, "Verify: no level " + std::to_string(level) +
                                     " (0 none, 1 all, 2 written)");
    }
}

int kvflash_plan_chunk(kvflash_plan *plan, uint32_t chunk)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    if (chunk > KV_CHUNK_MAX)
        return planRefused(plan, "Chunk: " + std::to_string(chunk) + " bytes is not " +
                                     std::to_string(KV_CHUNK_MIN) + " to " +
                                     std::to_string(KV_CHUNK_MAX) + " (0 for " +
                                     std::to_string(KV_CHUNK_DEFAULT) + ")");
    // The 0 is resolved here, so the plan holds an actual size by the time a run reads it.
    plan->plan.chunk = chunk == 0 ? KV_CHUNK_DEFAULT : chunk;
    return planTook(plan);
}

int kvflash_plan_unit(kvflash_plan *plan, const char *unit)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    if (unit != nullptr && std::strlen(unit) > KV_UNIT_MAX)
        return planRefused(plan, "Unit: more than " + std::to_string(KV_UNIT_MAX) + " bytes");
    // nullptr takes the unit out of the plan, while an empty text is kept as a unit that is set
    // but has no characters.
    if (unit == nullptr)
        plan->plan.unit.reset();
    else
        plan->plan.unit = unit;
    return planTook(plan);
}

int kvflash_plan_log(kvflash_plan *plan, const char *path)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    if (path != nullptr && path[0] == '\0')
        return planRefused(plan, "Log: an empty path");
    // nullptr takes the log out of the plan again. The path is only stored: whether it can be
    // written shows in kvflash_plan_check or in the run.
    if (path == nullptr)
        plan->plan.log.reset();
    else
        plan->plan.log = path;
    return planTook(plan);
}

int kvflash_plan_skip_blank(kvflash_plan *plan, int on)
{
    if (plan == nullptr)
        return KVFLASH_ERR_INVALID;
    plan->plan.skipBlank = on != 0;
    return planTook(plan);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Runs

// Runs a plan: on the context's open link, or (openLink) on the plan's
// own, opened and closed here. The record, when the plan names a log, is
// appended whatever happened, a link that did not come up included.
static int runPlanOn(kvflash *m, const kvflash_plan *plan, bool openLink)
{
    // clear() leaves these two alone, so they are reset here, ahead of every refusal: a refused
    // run must not show the record or count of the one before.
    m->record.clear();
    m->skipped = 0;
    if (plan == nullptr) {
        // Even this refusal goes through run(), so that the message, step and result are set as
        // for other failures. Its negated error number is dropped, since plan runs return a
        // KVFLASH_ result.
        m->run("Check", [&] { return m->refuse("Check", EINVAL); });
        return m->lastResult;
    }
    // Worked on as a copy: the link and the output settings change below, while the caller's plan
    // is const and can be run again.
    RunPlan p = plan->plan;
    p.verbosity = 0;
    p.json = false; // the library's events go to its callback
    if (!openLink)
        p.link = m->linkPlan;
    m->sink.startRun();
    m->run("Check", [&]() -> int {
        if (openLink && m->link() != nullptr)
            return m->refuse("KHI_Open", EISCONN);
        if (openLink && !plan->hasLink)
            return m->refuse("Check", EINVAL);
        if (!openLink && m->link() == nullptr)
            return m->refuseNotOpen("Check");
        RunReport report(&m->ctx, &p, LIBRARY_NAME, false);
        // The "Log " at the head of the step is what the test after the run looks for, so the two
        // must change together.
        if (report.begin() < 0)
            return m->refuse(("Log " + *p.log).c_str(), report.lossError());
        // On the open link the sequence number is passed by address and runs on from call to call;
        // a run that opens its own link leaves the context's number alone.
        const RunResult result =
            openLink ? runPlan_run(&m->ctx, p) : runPlan_runOn(&m->ctx, p, m->link(), &m->seq);
        // Taken before the result is tested, so kvflash_skipped_bytes also answers after a failed
        // run.
        m->skipped = result.skippedBytes;
        const int status = runPlan_exitStatus(&m->ctx, result);
        // The report is ended before the test of the result, so a failed run gets its record too.
        // The record is read only after this.
        const int reported = report.end(status);
        if (report.active())
            m->record = runRecord_json(report.record());
        // The run's own failure comes first: a record lost as well does not replace it.
        if (!result.ok())
            return -1;
        if (reported != 0) {
            // The job was done; its record was not kept.
            return m->refuse(report.lossContext().c_str(), report.lossError());
        }
        return 0;
    });
    // Done after run(), which sets lastStep and lastResult itself and would overwrite an earlier
    // change. rfind with position 0 tests the prefix only: "Log run.txt" matches, a context with
    // "Log " further in does not.
    if (m->ctx.failure.failed() && m->lastStep == KVFLASH_STEP_CHECK &&
        m->ctx.failure.context.rfind("Log ", 0) == 0) {
        m->lastStep = KVFLASH_STEP_LOG;
        m->lastResult = KVFLASH_ERR_LOG;
    }
    return m->lastResult;
}

extern "C" {

int kvflash_run(kvflash *m, const kvflash_plan *plan)
{
    return runPlanOn(m, plan, false);
}

int kvflash_run_link(kvflash *m, const kvflash_plan *plan)
{
    return runPlanOn(m, plan, true);
}

int kvflash_plan_check(kvflash *m, const kvflash_plan *plan)
{
    if (m == nullptr)
        return KVFLASH_ERR_INVALID;
    // Cleared first, so the description is empty after a refused check and never that of an
    // earlier plan.
    m->description.clear();
    bool logRefused = false;
    m->run("Check", [&]() -> int {
        if (plan == nullptr)
            return m->refuse("Check", EINVAL);
        // The checks of a run and nothing else: no sink sees them, no link
        // is looked at, nothing is written.
        RunSink *sink = m->ctx.sink;
        m->ctx.sink = nullptr;
        RunJob job;
        const int checked = runPlan_check(&m->ctx, plan->plan, &job);
        // The sink is put back before the outcome is tested, since the return below would
        // otherwise leave the context without one and later calls without progress or events.
        m->ctx.sink = sink;
        if (checked < 0)
            return -1;
        if (plan->plan.log && runRecord_checkLog(plan->plan.log->c_str()) < 0) {
            logRefused = true;
            m->refuse(("Log " + *plan->plan.log).c_str(), errno);
            // Set after refuse(), which fills in the failure, and before run() derives the result
            // from it.
            m->ctx.failure.outcome = RunOutcome::PlanRefused;
            return -1;
        }
        m->description = runPlan_describeJson(plan->plan, job);
        return 0;
    });
    // A log that a run could not append to is the step "Log", as a run
    // names it; the plan is refused all the same.
    if (logRefused)
        m->lastStep = KVFLASH_STEP_LOG;
    return m->lastResult;
}

const char *kvflash_plan_description(const kvflash *m)
{
    return m->description.c_str();
}

// The text belongs to the context and lasts until the next kvflash_run or kvflash_run_link; single
// calls leave it alone. It is empty when that run was refused before its report began.
const char *kvflash_record(const kvflash *m)
{
    return m->record.c_str();
}

uint64_t kvflash_skipped_bytes(const kvflash *m)
{
    return m->skipped;
}

int kvflash_read_file(kvflash *m, uint32_t address, size_t size, const char *path, int format)
{
    // The read as kv_flashread makes it: a plan of one read, on the open
    // link.
    m->run("Read Region", [&]() -> int {
        // Standard output is the caller's, never the library's.
        if (path == nullptr || path[0] == '\0' || std::strcmp(path, "-") == 0 ||
            format < KVFLASH_FORMAT_RAW || format > KVFLASH_FORMAT_SREC)
            return m->refuse("Check", EINVAL);
        if (m->link() == nullptr)
            return m->refuseNotOpen("Read Region");
        // The plan holds 32-bit sizes: without the upper test, 4294967296 would be cast to 0. Size
        // 0 is an error here, while kvflash_read returns success for it.
        if (size == 0 || size > UINT32_MAX)
            return m->refuse("Read Region", EINVAL);
        RunPlan plan;
        plan.link = m->linkPlan;
        RunPlanRead read;
        read.kind = RunPlanRead::ToFile;
        read.address = address;
        read.size = static_cast<uint32_t>(size);
        read.path = path;
        // The range test above has let through only formats from RAW to SREC, so what is neither
        // Intel HEX nor S-record is written raw.
        read.format = format == KVFLASH_FORMAT_IHEX   ? RunPlanRead::IntelHex
                      : format == KVFLASH_FORMAT_SREC ? RunPlanRead::SRecord
                                                      : RunPlanRead::Raw;
        plan.reads.push_back(std::move(read));
        m->sink.startRun();
        // Unlike runOneStep, this leaves a PlanRefused outcome as it is, and run() files such a
        // refusal under KVFLASH_STEP_CHECK.
        return runPlan_runOn(&m->ctx, plan, m->link(), &m->seq).ok() ? 0 : -1;
    });
    return m->lastResult;
}

} // extern "C"
