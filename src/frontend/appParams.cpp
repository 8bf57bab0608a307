/*
 * Fills the command line's run parameters with their defaults and finds the erase mask or image
 * file that they hold for a given flash block. Both lookups turn the block into its position in
 * flashBlocks and take the member pointer at that position from a parallel table.
 */
#include "appParams.h"

#include <cstring>

// The run parameters' fields of each flash block, in the order of
// flashBlocks.
static constexpr uint8_t (AppParams::*const blockMasks[FLASH_BLOCK_COUNT])[8] = {
    &AppParams::wfEraseMask, &AppParams::af0EraseMask, &AppParams::af1EraseMask};
static constexpr const char *AppParams::*const blockFiles[FLASH_BLOCK_COUNT] = {
    &AppParams::wfFile, &AppParams::af0File, &AppParams::af1File};

static size_t blockIndex(const FlashBlock &block)
{
    // The index comes from the address, so block must refer to an element of flashBlocks itself,
    // not to a copy; &flashBlocks[2] gives 2.
    return static_cast<size_t>(&block - flashBlocks);
}

uint8_t *eraseMaskOf(AppParams *params, const FlashBlock &block)
{
    return params->*blockMasks[blockIndex(block)];
}

const uint8_t *eraseMaskOf(const AppParams *params, const FlashBlock &block)
{
    return params->*blockMasks[blockIndex(block)];
}

const char *imageFileOf(const AppParams *params, const FlashBlock &block)
{
    return params->*blockFiles[blockIndex(block)];
}

void appDefaults(AppParams *params)
{
    params->serverHost = "localhost";
    params->serverPort = 7413;
    params->serialDevice[0] = '\0';
    params->baudRate = 115200;
    params->deepSleep = 1;
    params->wfFile = nullptr;
    params->af0File = nullptr;
    params->af1File = nullptr;
    // An empty list is the sentinel linked to itself: parseAddressOption writes through
    // sentinel->next->prev, and app_planOf stops its walk back at the sentinel. A copied AppParams
    // would still point into the original.
    params->regions.next = &params->regions;
    params->regions.prev = &params->regions;
    params->regions.block = {0, 0, nullptr, nullptr};
    params->regions.file = nullptr;
    params->chunkSize = KV_CHUNK_DEFAULT;
    params->verbosity = 0;
    std::memset(params->wfEraseMask, 0, sizeof params->wfEraseMask);
    std::memset(params->af0EraseMask, 0, sizeof params->af0EraseMask);
    std::memset(params->af1EraseMask, 0, sizeof params->af1EraseMask);
}
