/*
 * Turns emulator events and frames into text and appends them to a stdio stream owned by the trace
 * object. Frames go through ModsimTrace_describe, which picks fields by service, direction and
 * payload length, and then through line(), which adds the time and the newline. Until open() has
 * succeeded, line() and frame() return at once, so callers need no check of their own.
 */
#include "ModsimTrace.h"

#include <cstdarg>
#include <ctime>

#include "helpers.h"

static double secondsSinceStart()
{
    // Initialised on the first call, which fixes the zero of the time scale; open() makes that
    // call so that the scale does not start at the first event.
    static const timespec start = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts;
    }();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

ModsimTrace::~ModsimTrace()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

int ModsimTrace::open(const std::string &path)
{
    // The new file is opened before the old one is closed, so a failed open keeps the running
    // trace and leaves errno from fopen.
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return -1;
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = f;
    (void)secondsSinceStart();
    return 0;
}

void ModsimTrace::line(const char *tag, const char *format, ...)
{
    if (file_ == nullptr)
        return;
    std::fprintf(file_, "%.6f %s ", secondsSinceStart(), tag);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(file_, format, ap);
    va_end(ap);
    std::fputc('\n', file_);
    std::fflush(file_);
}

void ModsimTrace::frame(const char *tag, const KHI_Frame &f)
{
    if (file_ == nullptr)
        return;
    // A tag beginning with T, such as TX, selects the reply layout; other tags are decoded as
    // requests.
    line(tag, "%s", ModsimTrace_describe(f, tag[0] == 'T').c_str());
}

static std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
static std::string fmt(const char *format, ...)
{
    // Longer output is cut at 255 characters by vsnprintf.
    char buf[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

std::string ModsimTrace_describe(const KHI_Frame &f, bool reply)
{
    const uint8_t *p = f.payload;
    // Each field below is read only after a length test that covers it, so a short frame yields
    // fewer fields.
    const unsigned n = KHI_Frame_length(&f);
    std::string s = fmt("svc=%u", f.service);
    if (n == 0)
        return s + " flen=0";
    if (f.service == KHI_SVC_DL) {
        if (reply) {
            s += fmt(" code=0x%02x", p[0]);
            if (n >= 2)
                s += fmt(" seq=%u", p[1]);
            if (n >= 3)
                s += fmt(" reason=0x%02x", p[2]);
        } else if (p[0] == 0x01 && n >= 12) {
            // Twelve bytes precede the data: 1508 payload bytes carry 1496 of image.
            s += fmt(" sub=0x01 seq=%u addr=0x%08x len=%u total=%u", p[1], get_le32(p + 8),
                     get_le16(p + 6), get_le32(p + 2));
        } else if ((p[0] & 0x7F) == 0x02 && n >= 22) {
            // The mask accepts 0x02 and 0x82 alike; two bytes and five words make the 22.
            s += fmt(" sub=0x%02x seq=%u dest=0x%08x len=%u src=0x%08x sum=0x%08x last=0x%08x", p[0],
                     p[1], get_le32(p + 2), get_le32(p + 6), get_le32(p + 10), get_le32(p + 14),
                     get_le32(p + 18));
        } else {
            s += fmt(" sub=0x%02x", p[0]);
            if (n >= 2)
                s += fmt(" seq=%u", p[1]);
        }
    } else if (f.service == KHI_SVC_ROMDBG) {
        s += fmt(" sub=0x%02x", p[0]);
        if (reply) {
            if (n >= 2)
                s += fmt(" status=0x%02x", p[1]);
            if (n >= 6)
                s += fmt(" word=0x%08x", get_le32(p + 2));
            // Two bytes precede the words, so 1514 bytes give (1514 - 2) / 4 = 378.
            if (p[0] == 0x14 && n >= 6)
                s += fmt(" words=%u", (n - 2) / 4);
        } else if (n >= 6) {
            s += fmt(" addr=0x%08x width=%u", get_le32(p + 1), p[5]);
            if (p[0] == 0x02 && n >= 10)
                s += fmt(" value=0x%08x", get_le32(p + 6));
            else if (p[0] == 0x03 && n >= 14)
                s += fmt(" op1=0x%08x op2=0x%08x", get_le32(p + 6), get_le32(p + 10));
            else if (p[0] == 0x04 && n >= 10)
                s += fmt(" count=%u", get_le32(p + 6));
        }
    } else if (f.service == KHI_SVC_S2WF) {
        if (n >= 7 && p[1] == 0x04 && p[2] == 0x01 && (p[0] == 0x01 || p[0] == 0x02))
            s += fmt(" %s arg1=0x%04x arg2=0x%04x", p[0] == 0x01 ? "mib-get" : "mib-reply",
                     get_le16(p + 3), get_le16(p + 5));
        else
            s += fmt(" first=0x%02x", p[0]);
    }
    return s + fmt(" flen=%u", n);
}
