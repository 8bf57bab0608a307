/* A program that uses libkvflash as a user's program would: built against
 * the installed library through pkg-config (tests/capi/run.sh), in C99 and
 * as C++, on Linux and for Windows. It programs and checks a module and
 * exits 0 only when every check holds:
 *
 *   kvflash_example tcp HOST PORT      the module behind a debug server
 *   kvflash_example serial DEVICE      the module on a serial line (no preamble)
 *
 * The module must be an emulator whose AF1 may be overwritten: the program
 * erases AF1, programs an image and a factory record at 0x0801F800,
 * verifies, reads back, maps the pages, and expects a verify against
 * different bytes to fail with EIO and the tool's words. Then the same
 * through plans: a job run on the open link with its record and events,
 * a plan refused before anything is sent, flash that differs, a file read
 * back as Intel HEX, and a run on a link that is not there, which still
 * leaves a failed record. Its files go into the current folder and are
 * removed at the end. */
#include <kvflash.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define IMAGE_SIZE 40000u
#define FACTORY_ADDRESS 0x0801F800u
#define FACTORY_SIZE 1500u

static int checks = 0;
static int failures = 0;

static void check(int ok, const char *what, const kvflash *m)
{
    checks++;
    if (ok) {
        printf("capi: ok   %s\n", what);
        return;
    }
    failures++;
    printf("capi: FAIL %s (last call: step '%s', errno %d, '%s')\n", what, kvflash_step(m),
           kvflash_errno(m), kvflash_message(m));
}

struct progress {
    unsigned calls;
    uint64_t last_done;
    uint64_t last_total;
    char last_step[64];
};

struct events {
    unsigned steps;
    unsigned images;
    unsigned progress;
    char first_image[64];
    uint32_t first_address;
};

static void on_event(void *user, const kvflash_event *e)
{
    struct events *ev = (struct events *)user;
    if (e->kind == KVFLASH_EVENT_STEP)
        ev->steps++;
    if (e->kind == KVFLASH_EVENT_PROGRESS)
        ev->progress++;
    if (e->kind == KVFLASH_EVENT_IMAGE && ev->images++ == 0) {
        snprintf(ev->first_image, sizeof ev->first_image, "%s", e->image);
        ev->first_address = e->address;
    }
}

static int write_file(const char *path, const unsigned char *bytes, size_t size)
{
    FILE *f = fopen(path, "wb");
    int ok = f != NULL && fwrite(bytes, 1, size, f) == size;
    if (f != NULL && fclose(f) != 0)
        ok = 0;
    return ok;
}

/* The first line of a file, or "" (at most cap - 1 bytes). */
static void first_line(const char *path, char *out, size_t cap)
{
    FILE *f = fopen(path, "rb");
    out[0] = '\0';
    if (f == NULL)
        return;
    if (fgets(out, (int)cap, f) == NULL)
        out[0] = '\0';
    fclose(f);
}

static void on_progress(void *user, const char *step, uint64_t done, uint64_t total)
{
    struct progress *p = (struct progress *)user;
    p->calls++;
    p->last_done = done;
    p->last_total = total;
    snprintf(p->last_step, sizeof p->last_step, "%s", step);
}

int main(int argc, char **argv)
{
    static unsigned char image[IMAGE_SIZE];
    static unsigned char factory[FACTORY_SIZE];
    static unsigned char back[IMAGE_SIZE];
    struct progress progress;
    kvflash *m;
    uint64_t used = 0;
    unsigned i;
    int r;

    if (argc < 3 || (strcmp(argv[1], "tcp") == 0 && argc != 4) ||
        (strcmp(argv[1], "serial") == 0 && argc != 3)) {
        fprintf(stderr, "usage: %s tcp HOST PORT | serial DEVICE\n", argv[0]);
        return 2;
    }
    for (i = 0; i < IMAGE_SIZE; i++)
        image[i] = (unsigned char)(i * 7u + (i >> 8));
    for (i = 0; i < FACTORY_SIZE; i++)
        factory[i] = (unsigned char)(0xA5u ^ i);
    memset(&progress, 0, sizeof progress);

    printf("capi: libkvflash %s (header %d.%d)\n", kvflash_version(), KVFLASH_VERSION_MAJOR,
           KVFLASH_VERSION_MINOR);
    m = kvflash_new();
    if (m == NULL) {
        perror("kvflash_new");
        return 1;
    }
    kvflash_set_progress(m, on_progress, &progress);
    if (strcmp(argv[1], "tcp") == 0)
        r = kvflash_open_server(m, argv[2], (uint16_t)atoi(argv[3]), "kvflash_example", 10000);
    else
        r = kvflash_open_serial(m, argv[2], 0);
    check(r == 0, "open", m);
    if (r != 0) {
        kvflash_free(m);
        return 1;
    }

    check(kvflash_erase(m, "AF1") == 0, "erase AF1", m);
    check(kvflash_program(m, "AF1", image, sizeof image, 0, 0) == 0, "program AF1", m);
    check(strcmp(progress.last_step, "Program AF1") == 0 && progress.last_done == IMAGE_SIZE &&
              progress.last_total == IMAGE_SIZE,
          "progress of the download", m);
    check(kvflash_program_at(m, FACTORY_ADDRESS, factory, sizeof factory, 512, 0) == 0,
          "program the factory record", m);
    check(kvflash_verify(m, "AF1", image, sizeof image) == 0, "verify AF1", m);
    check(kvflash_verify_at(m, FACTORY_ADDRESS, factory, sizeof factory) == 0,
          "verify the factory record", m);
    check(kvflash_read(m, 0x08000000u, back, sizeof back) == 0 &&
              memcmp(back, image, sizeof back) == 0,
          "read AF1 back", m);
    check(kvflash_page_map(m, "AF1", &used) == 0 &&
              used == ((((uint64_t)1) << 20) - 1u) + (((uint64_t)1) << 63),
          "page map: pages 0-19 and 63", m);
    check(kvflash_step(m)[0] == '\0' && kvflash_errno(m) == 0, "no failure after a success", m);

    /* Bytes the flash does not hold: the first difference fails the step. */
    image[100] ^= 0xFF;
    r = kvflash_verify(m, "AF1", image, sizeof image);
    check(r == -EIO && strcmp(kvflash_step(m), "Verify AF1") == 0 &&
              strncmp(kvflash_message(m), "Verify AF1: ", 12) == 0 &&
              strstr(kvflash_detail(m), "0x08000064") != NULL,
          "a difference fails the verify with EIO", m);
    printf("capi: the failure reads '%s' / '%s'\n", kvflash_message(m), kvflash_detail(m));

    check(kvflash_last_result(m) == KVFLASH_ERR_FLASH_DIFFERS &&
              kvflash_last_step(m) == KVFLASH_STEP_VERIFY_AF1 &&
              strcmp(kvflash_step_name(kvflash_last_step(m)), "Verify AF1") == 0,
          "the difference is its own result, in its own step", m);
    image[100] ^= 0xFF;

    check(kvflash_program(m, "AF7", image, sizeof image, 0, 0) == -EINVAL, "an unknown block", m);
    check(kvflash_last_result(m) == KVFLASH_ERR_INVALID, "an unknown block is invalid", m);

    /* A second open is refused and the working link stays. */
    r = strcmp(argv[1], "tcp") == 0
            ? kvflash_open_server(m, argv[2], (uint16_t)atoi(argv[3]), "kvflash_example", 10000)
            : kvflash_open_serial(m, argv[2], 0);
    check(r == -EISCONN && kvflash_last_result(m) == KVFLASH_ERR_ALREADY_OPEN,
          "a second open is refused", m);
    check(kvflash_read(m, 0x08000000u, back, 16) == 0 && memcmp(back, image, 16) == 0,
          "the link works after the refused open", m);
    kvflash_stop(NULL); /* nothing to stop */

    {
        static const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        static const char *image_file = "kvflash_example_af1.bin";
        static const char *log_file = "kvflash_example.jsonl";
        static const char *hex_file = "kvflash_example.hex";
        struct events ev;
        kvflash_plan *plan = kvflash_plan_new();
        char line[80];
        remove(log_file);
        memset(&ev, 0, sizeof ev);
        kvflash_set_events(m, on_event, &ev);
        check(plan != NULL && write_file(image_file, image, 4096), "a plan and its image file", m);
        check(kvflash_plan_erase(plan, KVFLASH_BLOCK_AF1, 0x3u) == KVFLASH_OK &&
                  kvflash_plan_image_block(plan, KVFLASH_BLOCK_AF1, image_file) == KVFLASH_OK &&
                  kvflash_plan_data(plan, FACTORY_ADDRESS + 2000u, mac, sizeof mac) == KVFLASH_OK &&
                  kvflash_plan_verify(plan, KVFLASH_VERIFY_ALL) == KVFLASH_OK &&
                  kvflash_plan_unit(plan, "SN-C-0001") == KVFLASH_OK &&
                  kvflash_plan_log(plan, log_file) == KVFLASH_OK,
              "the plan takes its parts", m);
        check(kvflash_plan_erase(plan, 3, 1) == KVFLASH_ERR_INVALID &&
                  kvflash_plan_verify(plan, 7) == KVFLASH_ERR_INVALID &&
                  kvflash_plan_image_block(plan, KVFLASH_BLOCK_AF1, image_file) ==
                      KVFLASH_ERR_INVALID,
              "the plan refuses what cannot be", m);
        r = kvflash_run(m, plan);
        check(r == KVFLASH_OK, "the plan runs on the open link", m);
        check(ev.images == 2 && strcmp(ev.first_image, image_file) == 0 &&
                  ev.first_address == 0x08000000u && ev.steps >= 5 && ev.progress > 2,
              "its events: steps, images, progress", m);
        check(strstr(kvflash_record(m), "\"program\":\"libkvflash\"") != NULL &&
                  strstr(kvflash_record(m), "\"unit\":\"SN-C-0001\"") != NULL &&
                  strstr(kvflash_record(m), "\"result\":\"ok\"") != NULL,
              "its record", m);
        first_line(log_file, line, sizeof line);
        check(strncmp(line, "{\"time\":", 8) == 0, "the record is in the log", m);
        check(kvflash_read(m, FACTORY_ADDRESS + 2000u, back, sizeof mac) == 0 &&
                  memcmp(back, mac, sizeof mac) == 0,
              "the bytes are in flash", m);

        /* The same bytes again without an erase: flash keeps its bits, so a
         * different image reads back different. */
        kvflash_plan_free(plan);
        plan = kvflash_plan_new();
        image[10] ^= 0xFF;
        check(write_file(image_file, image, 4096) &&
                  kvflash_plan_image_at(plan, 0x08000000u, image_file) == KVFLASH_OK &&
                  kvflash_plan_verify(plan, KVFLASH_VERIFY_WRITTEN) == KVFLASH_OK,
              "a plan without its erase", m);
        r = kvflash_run(m, plan);
        check(r == KVFLASH_ERR_FLASH_DIFFERS && strcmp(kvflash_step(m), "Verify User Region") == 0,
              "flash that differs is its own result", m);
        image[10] ^= 0xFF;

        /* A file that is not there: refused before anything is sent. */
        kvflash_plan_free(plan);
        plan = kvflash_plan_new();
        check(kvflash_plan_erase(plan, KVFLASH_BLOCK_AF0, ~(uint64_t)0) == KVFLASH_OK &&
                  kvflash_plan_image_block(plan, KVFLASH_BLOCK_AF0, "kvflash_no_such.bin") ==
                      KVFLASH_OK,
              "a plan with a missing file", m);
        memset(&ev, 0, sizeof ev);
        r = kvflash_run(m, plan);
        check(r == KVFLASH_ERR_PLAN_REFUSED && kvflash_last_step(m) == KVFLASH_STEP_CHECK &&
                  strcmp(kvflash_message(m), "Program AF0: No such file or directory") == 0 &&
                  ev.steps == 0,
              "a missing file refuses the plan before any step", m);

        /* Read back into a file as Intel HEX. */
        r = kvflash_read_file(m, 0x08000000u, 64, hex_file, KVFLASH_FORMAT_IHEX);
        first_line(hex_file, line, sizeof line);
        check(r == KVFLASH_OK && line[0] == ':', "read into an Intel HEX file", m);

        /* A link that is not there: a failed record all the same. */
        kvflash_plan_free(plan);
        plan = kvflash_plan_new();
        check(kvflash_plan_server(plan, "127.0.0.1", 1, NULL, 2000) == KVFLASH_OK &&
                  kvflash_plan_unit(plan, "SN-C-0002") == KVFLASH_OK &&
                  kvflash_plan_log(plan, log_file) == KVFLASH_OK,
              "a plan for a link that is not there", m);
        check(kvflash_run_link(m, plan) == KVFLASH_ERR_ALREADY_OPEN,
              "run_link on an open context is refused", m);
        check(kvflash_close(m) == 0, "close", m);
        r = kvflash_run_link(m, plan);
        check(r == KVFLASH_ERR_LINK && kvflash_last_step(m) == KVFLASH_STEP_OPEN &&
                  strstr(kvflash_record(m), "\"unit\":\"SN-C-0002\"") != NULL &&
                  strstr(kvflash_record(m), "\"result\":\"failed\"") != NULL,
              "a link that is not there leaves a failed record", m);
        printf("capi: the failed record: %s\n", kvflash_record(m));
        kvflash_plan_free(plan);
        remove(image_file);
        remove(log_file);
        remove(hex_file);
    }
    check(kvflash_read(m, 0x08000000u, back, 16) == -ENOTCONN, "a read after the close", m);
    kvflash_free(m);

    printf("capi: %d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
