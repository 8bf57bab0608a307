// imageReadSource: what the readers of the three addressed formats share,
// below the public calls of imageRead.h. A text reader (imageReadText.cpp:
// Intel HEX, S-record) takes its file as lines, the ELF reader
// (imageReadElf.cpp) as bytes at offsets; each source comes in a memory
// form and a stream form, so that a file on disk and a file in memory go
// through the same reader.
//
// Internal steps return 0 or an error number and fill the fault; the public
// calls turn that into -1 and errno at the very end, so that nothing in
// between can change errno.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "imageRuns.h"

// Streams are read in pieces of this size: the first piece also serves to
// recognise the format, and an ELF segment is copied through a buffer of at
// most this size.
constexpr size_t IMAGE_READ_CHUNK = 65536;

// The longest line a record can fill: Intel HEX ':' + 2 x (5 + 255) digits,
// S-record 'S' + type + 2 x 256 digits, both under 530. Anything past this
// is cut before it is looked at, so that a file without line ends costs no
// more memory than a record.
constexpr size_t IMAGE_READ_MAX_LINE = 1024;

// Fills the fault; the error number, for the caller to return.
int imageRead_fail(ImageFault *fault, int error, std::string where, std::string reason);
// The same with the system's text for the error as the reason.
int imageRead_failSystem(ImageFault *fault, int error);

// Adds a record's bytes to the set, naming the record on a conflict: 0 or
// EINVAL.
int imageRead_addBytes(ImageRunSet *set, uint32_t address, const uint8_t *p, size_t n,
                       const std::string &where, ImageFault *fault);

// The value of a hex digit, or 0xFF.
constexpr std::array<uint8_t, 256> imageRead_makeHexDigits()
{
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = 0xFF;
    for (int c = 0; c < 10; c++)
        t[static_cast<size_t>('0' + c)] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; c++) {
        t[static_cast<size_t>('A' + c)] = static_cast<uint8_t>(10 + c);
        t[static_cast<size_t>('a' + c)] = static_cast<uint8_t>(10 + c);
    }
    return t;
}
inline constexpr std::array<uint8_t, 256> IMAGE_READ_HEX_DIGITS = imageRead_makeHexDigits();

inline uint8_t imageRead_hexDigit(char c)
{
    return IMAGE_READ_HEX_DIGITS[static_cast<unsigned char>(c)];
}

// A source of lines, each without its '\n'.
class LineSource {
public:
    virtual ~LineSource() = default;
    // 1 with the next line in *line (valid until the next call), 0 at the
    // end, or -1 when reading failed (error()).
    // Lines end with LF, CR LF or CR alone.
    virtual int next(std::string_view *line) = 0;
    virtual int error() const { return 0; }
    // The last line was cut short and what was cut held more than blanks
    // (spaces, tabs, CR): it is longer than any record.
    virtual bool cutText() const { return false; }
    // Lines that came before the first line next() gives (blank lines
    // passed over to recognise the format); they count in line numbers.
    virtual uint64_t skipped() const { return 0; }
};

class MemoryLines : public LineSource {
public:
    MemoryLines(const char *data, size_t n) : data_(data), n_(n) {}
    int next(std::string_view *line) override;

private:
    const char *data_;
    size_t n_;
    size_t pos_ = 0;
};

// Lines from a stream, read a chunk at a time; the first chunk is the one
// already read to recognise the format. A line is kept up to
// IMAGE_READ_MAX_LINE + 1 characters, enough for the parser to see that it
// is too long.
class StreamLines : public LineSource {
public:
    StreamLines(std::FILE *f, std::vector<char> first, size_t n, uint64_t skipped = 0)
        : f_(f), buf_(std::move(first)), len_(n), skipped_(skipped)
    {
        buf_.resize(IMAGE_READ_CHUNK);
    }
    int next(std::string_view *line) override;
    int error() const override { return error_; }
    bool cutText() const override { return cutText_; }
    uint64_t skipped() const override { return skipped_; }

private:
    std::FILE *f_;
    std::vector<char> buf_;
    size_t len_;
    size_t pos_ = 0;
    uint64_t skipped_;
    bool eof_ = false;
    bool afterCR_ = false;
    bool cutText_ = false;
    int error_ = 0;
    std::string line_;
};

// Random access to a file's bytes: memory, or a stream that seeks.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Reads n bytes at offset (offset + n <= size()): 0 or an error number.
    virtual int readAt(uint64_t offset, uint8_t *out, size_t n) = 0;
};

class MemoryBytes : public ByteSource {
public:
    MemoryBytes(const uint8_t *data, size_t n) : data_(data), n_(n) {}
    uint64_t size() const override { return n_; }
    int readAt(uint64_t offset, uint8_t *out, size_t n) override;

private:
    const uint8_t *data_;
    size_t n_;
};

class StreamBytes : public ByteSource {
public:
    explicit StreamBytes(std::FILE *f) : f_(f) {}
    // Finds the size; 0 or an error number (a pipe cannot seek).
    int open();
    uint64_t size() const override { return size_; }
    int readAt(uint64_t offset, uint8_t *out, size_t n) override;

private:
    std::FILE *f_;
    uint64_t size_ = 0;
};

// The Intel HEX or S-record file of `format` in `lines` into the set: 0 or
// an error number with the fault filled.
int imageReadText_records(LineSource &lines, ImageFileFormat format, ImageRunSet *set,
                          ImageFault *fault);

// The ELF file in `src` into the set: 0 or an error number with the fault
// filled.
int imageReadElf_segments(ByteSource &src, ImageRunSet *set, ImageFault *fault);
