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
 * Results: the calls of the first interface (open, erase, program,
 * verify, read, page map, close) return 0 on success and the negated
 * error number on failure (-EPROTO, -EINTR, ...), as they always have; the
 * plan calls (kvflash_run, kvflash_run_link, kvflash_read_file, the
 * kvflash_plan_* setters) return an enum kvflash_result, 0 or negative.
 * After any call the context holds the failed step (kvflash_last_step,
 * and kvflash_step with the programs' context word), the error number,
 * the result (kvflash_last_result: a flash that differs, a stop and a
 * link failure each have their own) and the message in the tool's words
 * ("Program AF1: Protocol error"); each call clears what an earlier one
 * left there. A call that needs a link, made on a context without one,
 * fails with ENOTCONN (a plan call: KVFLASH_ERR_NOT_OPEN) and its result
 * is KVFLASH_ERR_NOT_OPEN; a link that goes away under a call is
 * KVFLASH_ERR_LINK. The library never prints, never exits and installs no
 * signal handler.
 *
 * Pointers: every text and buffer passed in is only read during the call
 * and may be freed when it returns (a plan copies what it is given). Every
 * text returned stays valid until the next call on the same context or
 * plan (or, for the static texts of kvflash_strerror, kvflash_step_name and
 * kvflash_version, for ever); the caller never frees one.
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
 * no link is open. An open on a context whose link is open fails with
 * EISCONN and leaves that link open and working. */
KVFLASH_API int kvflash_close(kvflash *m);

/* The single calls below (erase, verify, read, page map) each run on the
 * open link as a plan of one step, through the same engine as
 * kvflash_run: the same bytes on the wire, steps and messages as ever. */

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
 * is described by kvflash_detail. The return stays -EIO for a difference,
 * as it always was, so that callers written for it keep working; what
 * tells a difference from a failure of the link is the result:
 * kvflash_last_result is KVFLASH_ERR_FLASH_DIFFERS for a difference and
 * only for one (an input/output error of the link is KVFLASH_ERR_IO, a
 * link that went away KVFLASH_ERR_LINK). */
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
 * with EINTR, until kvflash_close. NULL is allowed (nothing happens). The
 * context must stay alive until the call returns. */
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

/* ------------------------------------------------------------------------
 * Results, steps, blocks
 * ------------------------------------------------------------------------ */

/* The result of a plan call, and of any call through kvflash_last_result.
 * 0 is success; every failure is negative. */
enum kvflash_result {
    KVFLASH_OK = 0,
    KVFLASH_ERR_IO = -1,             /* a system or link input/output error */
    KVFLASH_ERR_INVALID = -2,        /* an argument refused; nothing was sent */
    KVFLASH_ERR_NOT_OPEN = -3,       /* the call needs an open link */
    KVFLASH_ERR_ALREADY_OPEN = -4,   /* an open on an open context; the link stays */
    KVFLASH_ERR_LINK = -5,           /* the link did not come up, went away or did not close */
    KVFLASH_ERR_PROTOCOL = -6,       /* the module answered other than it must */
    KVFLASH_ERR_TIMEOUT = -7,        /* the module or the server did not answer in time */
    KVFLASH_ERR_FLASH_DIFFERS = -8,  /* a read-back found other bytes than the image's */
    KVFLASH_ERR_STOPPED = -9,        /* kvflash_stop asked the call to stop */
    KVFLASH_ERR_PLAN_REFUSED = -10,  /* the plan was refused before the link opened */
    KVFLASH_ERR_NO_MEMORY = -11,
    KVFLASH_ERR_LOG = -12            /* the record could not be appended to the log */
};
/* A sentence for a result ("Flash differs from the image"); "Unknown
 * result" for any other value. A static text. */
KVFLASH_API const char *kvflash_strerror(int result);
/* The result's name ("KVFLASH_ERR_FLASH_DIFFERS"). A static text. */
KVFLASH_API const char *kvflash_result_name(int result);

/* The steps of a run, with stable names (kvflash_step_name): what a
 * station shows and logs. The programs' context words ("ZSIF_Identify",
 * "KHIU_Init") stay in the message and in kvflash_step. */
enum kvflash_step {
    KVFLASH_STEP_NONE = 0,            /* "" (nothing failed) */
    KVFLASH_STEP_CHECK,               /* "Check": the plan, before the link */
    KVFLASH_STEP_OPEN,                /* "Open" */
    KVFLASH_STEP_ERASE_WF,            /* "Erase WF" */
    KVFLASH_STEP_ERASE_AF0,           /* "Erase AF0" */
    KVFLASH_STEP_ERASE_AF1,           /* "Erase AF1" */
    KVFLASH_STEP_VERIFY_ERASE_WF,     /* "Verify Erase WF" */
    KVFLASH_STEP_VERIFY_ERASE_AF0,    /* "Verify Erase AF0" */
    KVFLASH_STEP_VERIFY_ERASE_AF1,    /* "Verify Erase AF1" */
    KVFLASH_STEP_PROGRAM_WF,          /* "Program WF" */
    KVFLASH_STEP_PROGRAM_AF0,         /* "Program AF0" */
    KVFLASH_STEP_PROGRAM_AF1,         /* "Program AF1" */
    KVFLASH_STEP_PROGRAM_USER_REGION, /* "Program User Region" */
    KVFLASH_STEP_VERIFY_WF,           /* "Verify WF" */
    KVFLASH_STEP_VERIFY_AF0,          /* "Verify AF0" */
    KVFLASH_STEP_VERIFY_AF1,          /* "Verify AF1" */
    KVFLASH_STEP_VERIFY_USER_REGION,  /* "Verify User Region" */
    KVFLASH_STEP_READ,                /* "Read" */
    KVFLASH_STEP_MAP,                 /* "Map" */
    KVFLASH_STEP_WRITE_FILE,          /* "Write File" */
    KVFLASH_STEP_CLOSE,               /* "Close" */
    KVFLASH_STEP_LOG                  /* "Log" */
};
/* The step's stable name; "" for any other value. A static text. */
KVFLASH_API const char *kvflash_step_name(int step);

/* The flash blocks. */
enum kvflash_block { KVFLASH_BLOCK_WF = 0, KVFLASH_BLOCK_AF0 = 1, KVFLASH_BLOCK_AF1 = 2 };

/* ------------------------------------------------------------------------
 * Limits and the module's flash
 * ------------------------------------------------------------------------
 *
 * The bounds and defaults that every call checks against, as constants
 * for C and through kvflash_limit for callers that load the library at run
 * time (the Python package): one set of numbers, the engine's. */
#define KVFLASH_CHUNK_MIN 1u        /* bytes per download, at least */
#define KVFLASH_CHUNK_MAX 1504u     /* bytes per download, at most (one download frame) */
#define KVFLASH_CHUNK_DEFAULT 1496u /* bytes per download when 0 is given */
#define KVFLASH_UNIT_MAX 128u       /* bytes of a unit's id, at most */
#define KVFLASH_DEVICE_MAX 255u     /* bytes of a serial device's name, at most */
#define KVFLASH_BLOCK_SIZE 0x20800u /* bytes of a flash block: its pages and 2048 more */
#define KVFLASH_PAGE_SIZE 2048u     /* bytes of an erasable page */
#define KVFLASH_PAGES 64u           /* erasable pages of a flash block */
#define KVFLASH_BLOCK_COUNT 3u      /* flash blocks: WF, AF0, AF1 */
#define KVFLASH_SERIAL_BAUD 115200u /* the serial line's rate */

enum kvflash_limit {
    KVFLASH_LIMIT_CHUNK_MIN = 0,
    KVFLASH_LIMIT_CHUNK_MAX,
    KVFLASH_LIMIT_CHUNK_DEFAULT,
    KVFLASH_LIMIT_UNIT_MAX,
    KVFLASH_LIMIT_DEVICE_MAX,
    KVFLASH_LIMIT_BLOCK_SIZE,
    KVFLASH_LIMIT_PAGE_SIZE,
    KVFLASH_LIMIT_PAGES,
    KVFLASH_LIMIT_BLOCK_COUNT,
    KVFLASH_LIMIT_SERIAL_BAUD
};
/* The value of an enum kvflash_limit (the KVFLASH_ constant of the same
 * name); 0 for any other value. */
KVFLASH_API uint64_t kvflash_limit(int which);
/* Where a flash block (enum kvflash_block) begins; 0 for any other value. */
KVFLASH_API uint32_t kvflash_block_address(int block);
/* A block's name ("WF", "AF0", "AF1"); "" for any other value. A static
 * text. */
KVFLASH_API const char *kvflash_block_name(int block);
/* The block (enum kvflash_block) a name means, in any case ("af1"); -1
 * for NULL or any other name. */
KVFLASH_API int kvflash_block_named(const char *name);
/* The flash block (enum kvflash_block) that holds all of [address,
 * address + size), as an image placed there must lie; -1 when none does
 * (the range starts outside the flash or runs past its block's end). */
KVFLASH_API int kvflash_range_block(uint32_t address, uint64_t size);
/* 1 when [address, address + size) lies inside one region of the module's
 * memory map, as a read's range must; else 0. */
KVFLASH_API int kvflash_range_readable(uint32_t address, uint64_t size);

/* The last call's failure as enums: its step and its result (KVFLASH_STEP_NONE
 * and KVFLASH_OK after a success). A difference found by kvflash_verify is
 * KVFLASH_ERR_FLASH_DIFFERS here, though the call itself returns -EIO. */
KVFLASH_API int kvflash_last_step(const kvflash *m);
KVFLASH_API int kvflash_last_result(const kvflash *m);

/* ------------------------------------------------------------------------
 * Events
 * ------------------------------------------------------------------------ */

enum kvflash_event_kind {
    KVFLASH_EVENT_STEP = 0, /* a step begins: step, step_name */
    KVFLASH_EVENT_PROGRESS, /* done of total (bytes; an erase counts its pages' bytes) */
    KVFLASH_EVENT_RESEND,   /* the module asked for the chunk `seq` again */
    KVFLASH_EVENT_MAP,      /* kvflash_page_map: `pages` holds the pages in use */
    KVFLASH_EVENT_IMAGE     /* an image begins: image, address, total bytes */
};

/* One event. Every pointer in it is valid only during the callback.
 *
 * How it grows without breaking a caller: members are only ever added at
 * its end, and a member once there keeps its place and meaning; new kinds
 * get new numbers. A caller reads only the members it knows and ignores
 * an event of a kind it does not know (that is no failure). The library
 * never reads the struct back, so a caller built against an older header
 * keeps working with a newer library. */
typedef struct kvflash_event {
    int kind;              /* enum kvflash_event_kind */
    int step;              /* enum kvflash_step under way */
    const char *step_name; /* its name ("Program AF1") */
    uint64_t done;
    uint64_t total;
    const char *image;     /* IMAGE: the file's name, "data" for bytes; else NULL */
    uint32_t address;      /* IMAGE: where the image goes */
    int seq;               /* RESEND: the chunk's sequence number */
    uint64_t pages;        /* MAP: bit p set where page p holds data */
} kvflash_event;

/* Called on the thread of the call, between exchanges with the module; it
 * must not call the library on the same context (kvflash_stop excepted). */
typedef void (*kvflash_event_fn)(void *user, const kvflash_event *event);
/* The event callback for the context's calls from now on (NULL for none);
 * beside the progress callback, which still works as it did. */
KVFLASH_API void kvflash_set_events(kvflash *m, kvflash_event_fn fn, void *user);

/* ------------------------------------------------------------------------
 * Plans: a whole job in one value
 * ------------------------------------------------------------------------
 *
 * A plan describes a job as kv_flashprogram's command line does: the link,
 * the erases, the images in the order they are programmed, the read-back,
 * the unit and the log that the run's record is appended to. The engine
 * checks all of it before the link opens (files, formats, placement,
 * overlaps), then erases AF1, AF0 and WF as asked and programs the images
 * in the order they were added; the runs of image files (Intel HEX,
 * S-record, ELF) go after all others, in ascending address order. The
 * record is the program's for the same job, "program" aside
 * ("libkvflash").
 *
 * A plan belongs to the thread that builds it; once built it is only read
 * by kvflash_run, so one plan may be run by several contexts at once.
 * Every setter copies its arguments. */
typedef struct kvflash_plan kvflash_plan;

enum kvflash_verify {
    KVFLASH_VERIFY_NONE = 0,   /* no read-back */
    KVFLASH_VERIFY_ALL = 1,    /* every erased page and every image (--verify) */
    KVFLASH_VERIFY_WRITTEN = 2 /* only the bytes the images wrote */
};

/* The setters below return KVFLASH_OK, or KVFLASH_ERR_INVALID (or
 * KVFLASH_ERR_NO_MEMORY) and leave the plan as it was. A setter has no
 * context to describe its refusal on: the plan keeps the reason
 * (kvflash_plan_error) until its next setter call. */

/* A plan that does nothing over the debug server on localhost; NULL when
 * out of memory. */
KVFLASH_API kvflash_plan *kvflash_plan_new(void);
/* NULL is allowed. */
KVFLASH_API void kvflash_plan_free(kvflash_plan *plan);
/* Why the plan's last setter call refused its arguments ("Chunk: 5000
 * bytes is not 1 to 1504 (0 for 1496)", "Erase: no flash block 7 (0 WF,
 * 1 AF0, 2 AF1)"); "" after a setter call that took them, and for a NULL
 * plan. Valid until the plan's next call. */
KVFLASH_API const char *kvflash_plan_error(const kvflash_plan *plan);
/* The link for kvflash_run_link, as kvflash_open_server and
 * kvflash_open_serial take it. */
KVFLASH_API int kvflash_plan_server(kvflash_plan *plan, const char *host, uint16_t port,
                                    const char *client, uint32_t idle_ms);
KVFLASH_API int kvflash_plan_serial(kvflash_plan *plan, const char *device, int preamble);
/* Erases the pages of `block` whose bits are set (bit p, value 1 << p, is
 * page p; all 64 bits is the mass-erase command; 0 erases nothing),
 * replacing what an earlier call asked for the block. */
KVFLASH_API int kvflash_plan_erase(kvflash_plan *plan, int block, uint64_t pages);
/* on nonzero: also erase the pages that the image files touch. */
KVFLASH_API int kvflash_plan_erase_touched(kvflash_plan *plan, int on);
/* An image file that carries its addresses (Intel HEX, S-record, ELF;
 * recognised by its contents). */
KVFLASH_API int kvflash_plan_image_file(kvflash_plan *plan, const char *path);
/* A raw image file for the start of a block (one per block). */
KVFLASH_API int kvflash_plan_image_block(kvflash_plan *plan, int block, const char *path);
/* A raw image file for an address inside a block. */
KVFLASH_API int kvflash_plan_image_at(kvflash_plan *plan, uint32_t address, const char *path);
/* `size` bytes (copied) for an address inside a block. */
KVFLASH_API int kvflash_plan_data(kvflash_plan *plan, uint32_t address, const void *bytes,
                                  size_t size);
/* As kvflash_plan_data, for bytes that are a secret (a unit's private
 * key): they go to the module and nowhere else. The record gives its image
 * "data": null and "secret": true, a read-back that differs names the
 * address but no byte, and the library overwrites its copies when the run
 * and the plan are done with them. */
KVFLASH_API int kvflash_plan_secret(kvflash_plan *plan, uint32_t address, const void *bytes,
                                    size_t size);
/* A text for the record's image of the bytes last added at `address`
 * (kvflash_plan_data, kvflash_plan_secret): "attributes": {key: value}.
 * key: 1 to 32 of a-z, 0-9, '_', each once; value: at most 256 bytes; at
 * most 16 of them. */
KVFLASH_API int kvflash_plan_data_attribute(kvflash_plan *plan, uint32_t address,
                                            const char *key, const char *value);
/* enum kvflash_verify. */
KVFLASH_API int kvflash_plan_verify(kvflash_plan *plan, int level);
/* Bytes per download, 1 to 1504 (0: 1496). */
KVFLASH_API int kvflash_plan_chunk(kvflash_plan *plan, uint32_t chunk);
/* The unit's id for the record (at most 128 bytes; NULL for none). */
KVFLASH_API int kvflash_plan_unit(kvflash_plan *plan, const char *unit);
/* The log that the run's record is appended to (NULL for none). */
KVFLASH_API int kvflash_plan_log(kvflash_plan *plan, const char *path);
/* on nonzero: leave out the bytes of an image that hold only 0xFF. */
KVFLASH_API int kvflash_plan_skip_blank(kvflash_plan *plan, int on);
/* on nonzero: pause after every image, each staged at the start of
 * shared RAM (as kv_flashprogram --pause-every-image), instead of once
 * after the runs of the image files that go to one block. */
KVFLASH_API int kvflash_plan_pause_every_image(kvflash_plan *plan, int on);

/* Checks the plan as a run checks it before anything is opened, and
 * opens and sends nothing: the link's names, the chunk, the erases, every
 * image file read and placed (formats, blocks, overlaps), every read's
 * output and file to compare with, and the log (a file that can be
 * appended to, or a folder where it can be made; nothing is written).
 * KVFLASH_OK, or KVFLASH_ERR_PLAN_REFUSED with the failure described as
 * for a refused run (kvflash_message, kvflash_last_step: "Check", or
 * "Log" for the log); KVFLASH_ERR_INVALID for a NULL plan. The context's
 * link is not looked at. */
KVFLASH_API int kvflash_plan_check(kvflash *m, const kvflash_plan *plan);
/* What the plan last checked on the context (kvflash_plan_check) would do,
 * as one JSON object, the dry run's content as data:
 *   {"link": {"kind": "server", "host": H, "port": P, "client": C}
 *         or {"kind": "serial", "device": D, "preamble": true|false},
 *    "erases": [{"block": "AF1", "mass": true|false, "pages": [N, ...]}, ...]
 *              (in the order of the run: AF1, AF0, WF),
 *    "images": [{"step": "Program AF1", "block": "AF1" or null,
 *                "source": FILE or "data", "address": A, "size": S}, ...]
 *              (in the order of programming),
 *    "verify": "none"|"all"|"written", "chunk": N, "skip_blank": bool,
 *    "unit": U or null, "log": L or null,
 *    "reads": [{"kind": "file"|"compare"|"map", "name": "AF1", "address": A,
 *               "size": S, "path": P}, ...]}
 * Numbers are decimal. "" before a check succeeded. Owned by the context,
 * valid until its next call. */
KVFLASH_API const char *kvflash_plan_description(const kvflash *m);

/* Runs the plan on the context's open link (the plan's own link is not
 * used): checks, erases, programs, reads back, appends the record. Blocks
 * until the job is done, failed or stopped. An enum kvflash_result; the
 * failure is described as for every call. */
KVFLASH_API int kvflash_run(kvflash *m, const kvflash_plan *plan);
/* Opens the plan's link on a context without one, runs the plan and
 * closes the link. A link that does not come up still appends a failed
 * record (with the unit): a station keeps a record of a module that is not
 * there. */
KVFLASH_API int kvflash_run_link(kvflash *m, const kvflash_plan *plan);
/* The record that the last run appended, one line of JSON without its
 * newline and without the log's "prev" key (the digest of the line before
 * it, which only the line in the log carries); "" when the plan named no
 * log. */
KVFLASH_API const char *kvflash_record(const kvflash *m);
/* The bytes the last run left out as blank (kvflash_plan_skip_blank). */
KVFLASH_API uint64_t kvflash_skipped_bytes(const kvflash *m);

/* kvflash_read_file's formats, as kv_flashread writes them. */
enum kvflash_format { KVFLASH_FORMAT_RAW = 0, KVFLASH_FORMAT_IHEX = 1, KVFLASH_FORMAT_SREC = 2 };
/* Reads `size` bytes from `address` (inside one region of the memory map)
 * and writes them into the file at path as kv_flashread does: raw bytes,
 * or Intel HEX or S-record with their addresses; an existing file is
 * replaced whole or not at all. The read is a plan of one read run on the
 * open link, as kv_flashread's are: a range outside one region, or a path
 * that cannot be written (a directory, a missing folder), is refused
 * before anything is sent (KVFLASH_ERR_PLAN_REFUSED). An enum
 * kvflash_result. */
KVFLASH_API int kvflash_read_file(kvflash *m, uint32_t address, size_t size, const char *path,
                                  int format);

#ifdef __cplusplus
}
#endif

#endif /* KVFLASH_H */
