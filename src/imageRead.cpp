/*
 * Recognises an image's format from its first bytes and hands the content to the ELF or the text
 * record reader. The file and memory entry points differ in the byte or line source they give
 * those readers. Both collect into a local set and a local fault and leave through finish, so the
 * caller gets runs only on success.
 */
#include "imageRead.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "imageReadSource.h"

namespace {

// Detection also answers Binary for empty input, so that case is told apart here by n.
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
    // A file that parsed without error but gave no bytes still fails. An earlier error skips this
    // test and keeps its own fault.
    if (error == 0 && set->empty())
        error = imageRead_fail(fault, ENODATA, "", "no loadable bytes");
    if (error == 0)
        set->take(runs);
    // Success overwrites the caller's fault too, so no text from an earlier call stays behind.
    if (callerFault != nullptr)
        *callerFault = error == 0 ? ImageFault{} : std::move(*fault);
    if (error == 0)
        return 0;
    // Set after the last string work and, for a file, after fclose, either of which could change
    // errno.
    errno = error;
    return -1;
}

int readStream(std::FILE *f, ImageRunSet *set, ImageFileFormat *format, ImageFault *fault)
{
    std::vector<char> first(IMAGE_READ_CHUNK);
    const size_t n = std::fread(first.data(), 1, first.size(), f);
    // A short read is normal at the end of a small file; only ferror tells it from a failed read.
    // EIO stands in when errno holds nothing, as an error of 0 would pass for success.
    if (n < first.size() && std::ferror(f))
        return imageRead_failSystem(fault, errno != 0 ? errno : EIO);
    const ImageFileFormat detected =
        imageRead_detect(reinterpret_cast<const uint8_t *>(first.data()), n);
    if (format != nullptr)
        *format = detected;
    switch (detected) {
    case ImageFileFormat::Elf: {
        // Swapping with an empty vector frees the chunk, which clear() would not; the ELF reader
        // gets its bytes through f instead.
        std::vector<char>().swap(first);
        StreamBytes bytes(f);
        const int e = bytes.open();
        if (e != 0)
            return imageRead_fail(fault, e, "", std::string("cannot seek in the file: ") + std::strerror(e));
        return imageReadElf_segments(bytes, set, fault);
    }
    case ImageFileFormat::IntelHex:
    case ImageFileFormat::SRecord: {
        // The first n bytes are already gone from the stream, so they are handed over along with
        // it.
        StreamLines lines(f, std::move(first), n);
        return imageReadText_records(lines, detected, set, fault);
    }
    case ImageFileFormat::Binary:
        break;
    }
    return refuseBinary(n, fault);
}


} // namespace

// Tests the ELF magic at offset 0 only, while a text record may follow blank space. Whatever
// matches neither is Binary, including empty input.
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
        // For "S113" with i at 0, digits is 2 and the bytes checked below are '1' and '3'; for
        // ":10" it is 1.
        digits = i + 2;
        format = ImageFileFormat::SRecord;
    }
    // The length test comes first, so neither digit is read past n: ":1" has digits 1, and 3 > 2
    // makes it Binary.
    if (format == ImageFileFormat::Binary || digits + 2 > n || imageRead_hexDigit(static_cast<char>(head[digits])) > 0x0F ||
        imageRead_hexDigit(static_cast<char>(head[digits + 1])) > 0x0F)
        return ImageFileFormat::Binary;
    return format;
}

int imageRead_file(const char *path, std::vector<ImageRun> *runs, ImageFileFormat *format,
                   ImageFault *fault)
{
    // Cleared before anything can fail, so a failed call leaves no runs from an earlier one.
    runs->clear();
    ImageFault local;
    ImageRunSet set;
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        // Kept at once, before another call can change errno. On this path *format is left as it
        // was.
        const int e = errno;
        return finish(imageRead_failSystem(&local, e), &set, runs, &local, fault);
    }
    const int e = readStream(f, &set, format, &local);
    // The result is already held in e, so closing cannot disturb it.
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
    // Stored before the content is read, so the caller learns the format even when the reader then
    // fails.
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
