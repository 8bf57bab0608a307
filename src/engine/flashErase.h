// flashErase: erasing a flash block, whole or page by page, by driving its
// flash controller's registers with the memory-access commands.
//
// The unlock word goes to the unlock register, then either one mass-erase
// command or, for each marked page in ascending order, a page command
// followed by status reads until the page's done bit is set; then 0 to the
// unlock register. Every write must come back answered, and the status poll
// is bounded (RunTimeouts::erasePollMs per page).
#pragma once

#include "KHI.h"
#include "runContext.h"

// Erases the block of erase type `type` (1 WF, 2 AF0, 3 AF1) as `mask`
// asks (page p is bit 0x80 >> p % 8 of byte p / 8; all 0xFF is the
// mass-erase command). 1 when the erase sequence went through (any
// other type: 1 at once, nothing done); 0 when it failed, with errno set
// (ETIMEDOUT for a page that never reported done; EINTR when the run was
// asked to stop; else the link's error).
int flash_eraseBlock(RunContext *ctx, KHI_Handle *link, int type, const uint8_t mask[8]);
