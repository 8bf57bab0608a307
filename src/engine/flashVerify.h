// flashVerify: reading flash back after a step (--verify), so that success
// means "in flash". An image's destination must hold the image byte for
// byte; every page an erase marked must read as erased (0xFF). The first
// difference fails the step with a line that names it.
#pragma once

#include <cstdint>

#include "KHI.h"
#include "module_map.h"
#include "runContext.h"

// Compares flash from address with `expected` (or with the erased value in
// every byte when expected is nullptr). 0 when equal; -1 with ctx->failure
// set to `context` when they differ (EIO, the difference's line in the
// preface, the failure's outcome FlashDiffers) or the read failed. `label` names the read-back to the sink.
// For a secret image the line names the address only: neither the image's
// byte nor flash's (which may be the rest of the same secret) is shown.
int flash_verifyRange(RunContext *ctx, KHI_Handle *link, uint32_t address,
                      const uint8_t *expected, uint32_t length, const char *label,
                      const char *context, bool secret = false);

// The same for a single verify of the library (kvflash_verify): its
// progress goes to the sink as a read (RunSink::read, `context` naming it)
// rather than as a read-back of an image being programmed.
int flash_verifyBytes(RunContext *ctx, KHI_Handle *link, uint32_t address,
                      const uint8_t *expected, uint32_t length, const char *context);

// Every page that `mask` marks in the block must read as erased: 0, or -1
// with ctx->failure set ("Verify Erase AF1").
int flash_verifyErase(RunContext *ctx, KHI_Handle *link, const FlashBlock &block,
                      const uint8_t mask[8]);
