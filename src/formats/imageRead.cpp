#include "imageRead.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "imageReadSource.h"

namespace {

int refuseBinary(size_t n, ImageFault *fault)
{
    if (n == 0)
        return imageRead_fail(fault, ENODATA, "", "no loadable bytes: the file is empty");
    return imageRead_fail(fault, ENOEXEC, "",
                "a raw binary file has no addresses: give it with -a ADDRESS:FILE");
}

// The end of every reader: the runs out, or the fault as errno.
int finish(int error, ImageRunSet *set, std::vector<ImageRun> *runs, ImageFault *fault,
           ImageFault *callerFault)
{
    if (error == 0 && set->empty())
        error = imageRead_fail(fault, ENODATA, "", "no loadable bytes");
    if (error == 0)
        set->take(runs);
    if (callerFault != nullptr)
        *callerFault = error == 0 ? ImageFault{} : std::move(*fault);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

bool blankByte(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// Passes over a first piece that holds only blank lines, up to its last
// line end, counting the lines, and reads on: a text file may start with
// more blank lines than a piece holds, and it is still recognised by its
// first record. A CR that ends the piece stays, so that the LF after it
// makes one line end with it. The bytes now in the piece; *skipped the
// lines passed over.
size_t passBlankLines(std::FILE *f, std::vector<char> *piece, size_t n, uint64_t *skipped)
{
    for (;;) {
        if (n < piece->size() || !std::all_of(piece->begin(), piece->begin() + static_cast<long>(n), blankByte))
            return n;
        size_t tail = n;
        while (tail > 0 && (*piece)[tail - 1] != '\n' && (*piece)[tail - 1] != '\r')
            tail--;
        if (tail == n && (*piece)[n - 1] == '\r')
            tail--;
        if (tail == 0)
            return n; // no line end: a line of blanks longer than a piece
        for (size_t i = 0; i < tail; i++) {
            if ((*piece)[i] == '\r' && i + 1 < tail && (*piece)[i + 1] == '\n')
                i++;
            if ((*piece)[i] == '\r' || (*piece)[i] == '\n')
                (*skipped)++;
        }
        std::copy(piece->begin() + static_cast<long>(tail), piece->begin() + static_cast<long>(n), piece->begin());
        n -= tail;
        n += std::fread(piece->data() + n, 1, piece->size() - n, f);
    }
}

int readStream(std::FILE *f, ImageRunSet *set, ImageFileFormat *format, ImageFault *fault)
{
    std::vector<char> first(IMAGE_READ_CHUNK);
    uint64_t skipped = 0;
    size_t n = std::fread(first.data(), 1, first.size(), f);
    if (n == first.size())
        n = passBlankLines(f, &first, n, &skipped);
    if (n < first.size() && std::ferror(f))
        return imageRead_failSystem(fault, errno != 0 ? errno : EIO);
    const ImageFileFormat detected =
        imageRead_detect(reinterpret_cast<const uint8_t *>(first.data()), n);
    if (format != nullptr)
        *format = detected;
    switch (detected) {
    case ImageFileFormat::Elf: {
        std::vector<char>().swap(first);
        StreamBytes bytes(f);
        const int e = bytes.open();
        if (e != 0)
            return imageRead_fail(fault, e, "", "cannot seek in the file");
        return imageReadElf_segments(bytes, set, fault);
    }
    case ImageFileFormat::IntelHex:
    case ImageFileFormat::SRecord: {
        StreamLines lines(f, std::move(first), n, skipped);
        return imageReadText_records(lines, detected, set, fault);
    }
    case ImageFileFormat::Binary:
        break;
    }
    return refuseBinary(n, fault);
}


} // namespace

ImageFileFormat imageRead_detect(const uint8_t *head, size_t n)
{
    if (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return ImageFileFormat::Elf;
    size_t i = 0;
    while (i < n && (head[i] == '\n' || head[i] == '\r' || head[i] == ' ' || head[i] == '\t'))
        i++;
    // A record's lead and the two digits of its first byte. A text file
    // whose first record is damaged further on is still taken for what it
    // claims to be, so that its fault names the line instead of calling it
    // a raw binary.
    size_t digits = 0;
    ImageFileFormat format = ImageFileFormat::Binary;
    if (i < n && head[i] == ':') {
        digits = i + 1;
        format = ImageFileFormat::IntelHex;
    } else if (i + 1 < n && head[i] == 'S' && head[i + 1] >= '0' && head[i + 1] <= '9') {
        digits = i + 2;
        format = ImageFileFormat::SRecord;
    }
    if (format == ImageFileFormat::Binary || digits + 2 > n || imageRead_hexDigit(static_cast<char>(head[digits])) > 0x0F ||
        imageRead_hexDigit(static_cast<char>(head[digits + 1])) > 0x0F)
        return ImageFileFormat::Binary;
    return format;
}

int imageRead_file(const char *path, std::vector<ImageRun> *runs, ImageFileFormat *format,
                   ImageFault *fault)
{
    runs->clear();
    ImageFault local;
    ImageRunSet set;
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        const int e = errno;
        return finish(imageRead_failSystem(&local, e), &set, runs, &local, fault);
    }
    const int e = readStream(f, &set, format, &local);
    std::fclose(f);
    return finish(e, &set, runs, &local, fault);
}

int imageRead_memory(const uint8_t *data, size_t n, std::vector<ImageRun> *runs,
                     ImageFileFormat *format, ImageFault *fault)
{
    runs->clear();
    ImageFault local;
    ImageRunSet set;
    const ImageFileFormat detected = imageRead_detect(data, n);
    if (format != nullptr)
        *format = detected;
    int e = 0;
    switch (detected) {
    case ImageFileFormat::Elf: {
        MemoryBytes bytes(data, n);
        e = imageReadElf_segments(bytes, &set, &local);
        break;
    }
    case ImageFileFormat::IntelHex:
    case ImageFileFormat::SRecord: {
        MemoryLines lines(reinterpret_cast<const char *>(data), n);
        e = imageReadText_records(lines, detected, &set, &local);
        break;
    }
    case ImageFileFormat::Binary:
        e = refuseBinary(n, &local);
        break;
    }
    return finish(e, &set, runs, &local, fault);
}

ImageFileFormat imageRead_addressedFormat(const uint8_t *bytes, size_t n)
{
    if (n >= 16 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') {
        const bool sane = (bytes[4] == 1 || bytes[4] == 2) && (bytes[5] == 1 || bytes[5] == 2) &&
                          bytes[6] == 1 &&
                          std::all_of(bytes + 9, bytes + 16, [](uint8_t b) { return b == 0; }) &&
                          n >= (bytes[4] == 2 ? 64u : 52u);
        return sane ? ImageFileFormat::Elf : ImageFileFormat::Binary;
    }
    const ImageFileFormat format = imageRead_detect(bytes, n);
    if (format != ImageFileFormat::IntelHex && format != ImageFileFormat::SRecord)
        return ImageFileFormat::Binary;
    std::vector<ImageRun> runs;
    return imageRead_memory(bytes, n, &runs, nullptr, nullptr) == 0 ? format
                                                                     : ImageFileFormat::Binary;
}
