#include "flashErase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "deadline.h"
#include "module_map.h"

// Waits for the status bit of a page erase. The module sets it within a few
// tens of milliseconds; a link that stops answering, or a bit that never
// comes within the bound, ends the erase instead of polling for ever.
// 1 when the bit is set, 0 when the link failed or the run is stopping, -1
// on time-out.
static int waitPageErased(RunContext *ctx, KHI_Handle *link, uint32_t statusAddr)
{
    const Deadline deadline = Deadline::in(ctx->timeouts.erasePollMs);
    for (;;) {
        uint32_t status = 0;
        if (KHI_ROMDBG_ReadChecked(link, statusAddr, 32, &status) < 0)
            return 0;
        if (status & FLASHCTL_STATUS_PAGE_DONE)
            return 1;
        if (run_stopRequested(ctx) < 0)
            return 0;
        if (deadline.passed())
            return -1;
    }
}

// A register write that the module answered.
static bool writeAnswered(KHI_Handle *link, uint32_t address, uint32_t value)
{
    return KHI_ROMDBG_WriteChecked(link, address, 32, value) >= 0;
}

int flash_eraseBlock(RunContext *ctx, KHI_Handle *link, int type, const uint8_t mask[8])
{
    const FlashBlock *block = flashBlockOfType(type);
    if (block == nullptr)
        return 1;
    RunStopScope stopScope(&ctx->stop);
    const uint32_t base = block->controllerBase;
    const char *name = block->name;

    char hex[17];
    for (int i = 0; i < 8; i++)
        std::snprintf(hex + 2 * i, 3, "%.2x", mask[i]);
    run_printf(ctx, 1, "Erasing %s with mask %s\n", name, hex);

    // Every write must come back answered: a run that only erases examines
    // no other reply, so a write lost on a dropped link would otherwise end
    // in "Erased" and exit status 0 for a block that was never erased.
    if (!writeAnswered(link, base + FLASHCTL_UNLOCK, FLASHCTL_UNLOCK_WORD))
        return 0;
    if (std::memcmp(mask, fullMask, 8) == 0) {
        if (ctx->sink != nullptr)
            ctx->sink->erasePage(name, 0, 0, 0);
        if (!writeAnswered(link, base + FLASHCTL_CMD, FLASHCTL_CMD_MASS_ERASE))
            return 0;
    } else {
        uint32_t total = 0, done = 0;
        for (uint32_t p = 0; p < FLASH_PAGES; p++)
            total += maskHasPage(mask, p) ? 1u : 0u;
        for (uint32_t p = 0; p < FLASH_PAGES; p++) {
            if (!maskHasPage(mask, p))
                continue;
            if (ctx->sink != nullptr)
                ctx->sink->erasePage(name, p, done, total);
            done++;
            if (run_stopRequested(ctx) < 0)
                return 0;
            if (!writeAnswered(link, base + FLASHCTL_CMD, flashctl_pageEraseCommand(p)))
                return 0;
            int erased = waitPageErased(ctx, link, base + FLASHCTL_STATUS);
            if (erased == 0)
                return 0; // the link failed: nothing more can be sent
            if (erased < 0) {
                // The link works but the page never finished: lock the
                // controller again before giving up.
                KHI_ROMDBG_Write(link, base + FLASHCTL_UNLOCK, 32, 0);
                run_hint(ctx,
                         "The flash controller of %s never reported page %u erased: the module "
                         "answered every request, its erase did not finish",
                         name, static_cast<unsigned>(p));
                errno = ETIMEDOUT;
                return 0;
            }
        }
        if (ctx->sink != nullptr)
            ctx->sink->erasePage(name, FLASH_PAGES, done, total);
    }
    if (!writeAnswered(link, base + FLASHCTL_UNLOCK, 0))
        return 0;
    run_printf(ctx, 2, "Erased %s!\n", name);
    return 1;
}
