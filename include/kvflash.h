/* kvflash.h: the kv_flashprogram engine as a C library (libkvflash).
 *
 * Erases, programs, verifies and reads back the flash of a Korvalan Wi-Fi
 * module over a serial line or through the debug server on TCP, with the
 * same code, the same bytes on the wire and the same failure texts as the
 * kv_flashprogram and kv_flashread programs.
 *
 * One context (kvflash *) per module link. Contexts share nothing: two
 * contexts on two links may be used at the same time from two threads.
 * One context is used by one thread at a time, except kvflash_stop, which
 * any thread may call at any time.
 *
 * Results: every call that can fail returns 0 on success and a negative
 * value on failure, the negated error number (-EPROTO, -EINTR, ...). The
 * context then holds the failed step ("Program AF1"), the error number
 * and the message in the tool's words ("Program AF1: Protocol error");
 * each call clears what an earlier one left there. The library never
 * prints, never exits and installs no signal handler.
 *
 * Flash blocks are named "WF", "AF0" and "AF1". A block has 64 erasable
 * pages of 2048 bytes and 2048 bytes past them (133,120 bytes in all).
 *
 * Valid C99 and C++. */
#ifndef KVFLASH_H
#define KVFLASH_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KVFLASH_BUILD)
#define KVFLASH_API __declspec(dllexport)
#else
#define KVFLASH_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KVFLASH_API __attribute__((visibility("default")))
#else
#define KVFLASH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The tool's version, which the library shares: KVFLASH_VERSION_MAJOR,
 * KVFLASH_VERSION_MINOR and KVFLASH_VERSION_STRING ("MAJOR.MINOR"), from
 * kvflash_version.h, which the build writes and installs beside this file. */
#include "kvflash_version.h"
KVFLASH_API const char *kvflash_version(void);

/* One module link and what its calls leave behind. */
typedef struct kvflash kvflash;

/* Progress of the call under way: the step ("Erase AF1", "Program AF1",
 * "Verify AF1", "Read AF1", "Map AF1"), bytes done and bytes in all (an
 * erase counts the bytes of its pages). Called on the thread that made the
 * call, between exchanges with the module. The download's resend notice
 * comes here too, as the step "resending seqNbr: N" with the download's
 * bytes. */
typedef void (*kvflash_progress_fn)(void *user, const char *step, uint64_t done,
                                    uint64_t total);

/* A new context without a link; NULL when out of memory. */
KVFLASH_API kvflash *kvflash_new(void);
/* Releases what the link still holds (the registration at the server, the
 * port), then the context. NULL is allowed. */
KVFLASH_API void kvflash_free(kvflash *m);

/* The progress callback for the context's calls from now on; fn NULL for
 * none. */
KVFLASH_API void kvflash_set_progress(kvflash *m, kvflash_progress_fn fn, void *user);

/* Opens the serial line `device` (a path such as "/dev/ttyUSB0"; on
 * Windows a name CreateFile takes, "COM5" or "\\\\.\\COM12") at 115200
 * baud; preamble nonzero sends the wake-up preamble before every frame,
 * for a module in deep sleep. Steps on failure: "KHIU_Init", "KHI_Open". */
KVFLASH_API int kvflash_open_serial(kvflash *m, const char *device, int preamble);
/* Identifies the debug server at host:port and registers `client` (NULL:
 * "kv_flashprogram"). idle_ms bounds every wait for the server, connecting
 * included (ETIMEDOUT); 0 waits as long as it takes. A server that refuses
 * the registration is used all the same, as the programs do. Steps on
 * failure: "ZSIF_init", "ZSIF_Identify", "ZSIF_Register", "KHI_Open". */
KVFLASH_API int kvflash_open_server(kvflash *m, const char *host, uint16_t port,
                                    const char *client, uint32_t idle_ms);
/* Closes the link ("KHI_Close" on failure; the link is released all the
 * same) and clears a stop request: the context may be opened again. 0 when
 * no link is open. */
KVFLASH_API int kvflash_close(kvflash *m);

/* Erases a whole block (the mass-erase command). */
KVFLASH_API int kvflash_erase(kvflash *m, const char *block);
/* Erases the pages of a block whose bits are set in `pages` (bit p, value
 * 1 << p, is page p); every bit set is a mass erase, no bit set erases
 * nothing. */
KVFLASH_API int kvflash_erase_pages(kvflash *m, const char *block, uint64_t pages);

/* kvflash_program's flags. KVFLASH_MORE: more images follow this one, as
 * the programs tell the module for every image but the last of a run; the
 * call then pauses a second after the copy, as they do. */
#define KVFLASH_MORE 1u

/* Programs `size` bytes (1 up to the room left in the block) to the start
 * of a block, or to an address inside one (kvflash_program_at; step
 * "Program User Region"): downloaded in chunks of `chunk` bytes (1 to
 * 1504; 0 for 1496), then copied into flash by the module. The download's
 * sequence number runs on across the calls of one context. The flash must
 * have been erased where the bytes go. */
KVFLASH_API int kvflash_program(kvflash *m, const char *block, const void *data, size_t size,
                                uint32_t chunk, unsigned flags);
KVFLASH_API int kvflash_program_at(kvflash *m, uint32_t address, const void *data, size_t size,
                                   uint32_t chunk, unsigned flags);

/* Reads flash back from the start of a block, or from an address
 * (kvflash_verify_at; step "Verify User Region"), and compares it with
 * `size` bytes of data; the first difference fails the step with EIO and
 * is described by kvflash_detail. */
KVFLASH_API int kvflash_verify(kvflash *m, const char *block, const void *data, size_t size);
KVFLASH_API int kvflash_verify_at(kvflash *m, uint32_t address, const void *data, size_t size);

/* Reads `size` bytes of the module's memory from `address` into out (step
 * "Read AF1" for a whole block, else "Read Region"). The range must lie
 * inside one region of the module's memory map. */
KVFLASH_API int kvflash_read(kvflash *m, uint32_t address, void *out, size_t size);

/* Which of a block's 64 pages hold data (a byte other than 0xFF): bit p of
 * *in_use (value 1 << p) for page p. */
KVFLASH_API int kvflash_page_map(kvflash *m, const char *block, uint64_t *in_use);

/* Asks the call under way to stop, from any thread: its wait ends at once
 * (on Windows: at the next exchange) and it fails with EINTR. The request
 * holds, and every later call but kvflash_close and kvflash_free fails
 * with EINTR, until kvflash_close. */
KVFLASH_API void kvflash_stop(kvflash *m);

/* What the last call left behind: the failed step ("" after a success),
 * its error number (0 after a success), the message "STEP: TEXT" ("" after
 * a success), and the lines that explain it further ("Error Uploading
 * Image (error: -1)", "Verify: flash 0x08000010 holds 0x00, image has
 * 0x5a"; "" when there are none). The texts stay valid until the
 * context's next call. */
KVFLASH_API const char *kvflash_step(const kvflash *m);
KVFLASH_API int kvflash_errno(const kvflash *m);
KVFLASH_API const char *kvflash_message(const kvflash *m);
KVFLASH_API const char *kvflash_detail(const kvflash *m);

#ifdef __cplusplus
}
#endif

#endif /* KVFLASH_H */
