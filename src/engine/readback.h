// readback: reading the module's memory back over the link.
//
// Every read goes through the checked dump command: a range of any start
// and length is covered by the whole words around it, fetched in as few
// requests as the dump allows (KHI_DUMP_MAX_WORDS words each), and only the
// bytes inside the range are handed on. Word i of a dump holds the four
// bytes at address + 4i, the lowest address in its low byte. Every walk
// that sent a dump ends with one read of the identity word
// (KHI_WhoAreYouChecked): dump replies carry no address, and a reply left
// over from a dump (one that came twice or late) shows up there, failing
// the walk with EPROTO, instead of passing for the bytes of another
// request. On the serial line, where a request first throws away what is
// waiting, a whole reply thrown away after the first dump (counted by the
// link, KHIU_discardedFrames) fails the walk with EPROTO as well; noise
// thrown away does not.
//
// Besides copying a range out, the module compares a range with bytes the
// caller holds, checks that a range is blank (every byte 0xFF, the erased
// state of the flash) and tells which pages of a flash range hold data. These
// walk the range one request at a time and keep nothing beyond one request's
// bytes, so a caller never needs a second copy of what it compares; a
// comparison stops reading at the first difference.
//
// Like the protocol layer, this module neither prints nor exits: results
// are 0 or a positive answer on success, negative on failure with errno
// set (the failing dump's result and error number: EPROTO for a reply that
// was not a whole dump reply; EINVAL for arguments that name no range;
// EINTR, with -1, when the run was asked to stop (runStop.h), which is
// looked at before every request).
#pragma once

#include <cstdint>

#include "KHI.h"

// Called after each dump request with the bytes of the range handled so far
// and the range's length; a walk that stops early (a difference found) ends
// below the total. Null `report` means no progress.
struct readback_Progress {
    void (*report)(void *context, uint32_t done, uint32_t total);
    void *context;
};

// The first difference between flash and the expected bytes.
struct readback_Diff {
    uint32_t address; // in the module's address space
    uint8_t flash;    // what the module holds there
    uint8_t expected; // what the caller expected (0xFF for a blank check)
};

// The flash's erased value, what a blank check expects in every byte.
constexpr uint8_t READBACK_ERASED = 0xFF;

// Reads length bytes from address into out. 0, or the negative result of
// the failing dump (errno set); out may then hold part of the range. A
// range that runs past the top of the address space, or a missing link or
// buffer, gives -1 with EINVAL and sends nothing. A length of 0 sends
// nothing and gives 0.
int readback_range(KHI_Handle *link, uint32_t address, uint32_t length, uint8_t *out,
                   const readback_Progress *progress = nullptr);

// Compares length bytes of flash from address with expected. 0 when all are
// equal, 1 when they differ (*diff names the first difference; diff may be
// null), negative as for readback_range.
int readback_compare(KHI_Handle *link, uint32_t address, const uint8_t *expected,
                     uint32_t length, readback_Diff *diff,
                     const readback_Progress *progress = nullptr);

// readback_compare against READBACK_ERASED in every byte: 0 when the range
// is blank, 1 with *diff at the first byte that is not.
int readback_blank(KHI_Handle *link, uint32_t address, uint32_t length, readback_Diff *diff,
                   const readback_Progress *progress = nullptr);

// Reads `pages` pages of pageSize bytes from address and sets inUse[p] to 1
// for each page that holds a byte other than READBACK_ERASED, 0 for a blank
// one. The number of pages in use, or negative as for readback_range
// (inUse then incomplete); pageSize 0 or a missing inUse is EINVAL.
int readback_pagesInUse(KHI_Handle *link, uint32_t address, uint32_t pageSize, uint32_t pages,
                        uint8_t *inUse, const readback_Progress *progress = nullptr);
