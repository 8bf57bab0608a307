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
 * different bytes to fail with EIO and the tool's words. */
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

    check(kvflash_program(m, "AF7", image, sizeof image, 0, 0) == -EINVAL, "an unknown block", m);
    check(kvflash_close(m) == 0, "close", m);
    check(kvflash_read(m, 0x08000000u, back, 16) == -ENOTCONN, "a read after the close", m);
    kvflash_free(m);

    printf("capi: %d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
