#include "imageFormat.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>

#include "helpers.h"
#include "module_map.h"

namespace {

constexpr uint64_t ADDRESS_SPACE_END = 0x100000000ull;

// Streams are read in pieces of this size: the first piece also serves to
// recognise the format, and an ELF segment is copied through a buffer of at
// most this size.
constexpr size_t CHUNK = 65536;

// The longest line a record can fill: Intel HEX ':' + 2 x (5 + 255) digits,
// S-record 'S' + type + 2 x 256 digits, both under 530. Anything past this
// is cut before it is looked at, so that a file without line ends costs no
// more memory than a record.
constexpr size_t MAX_LINE = 1024;

std::string hex32(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

std::string hex8(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// Internal steps return 0 or an error number and fill the fault; the public
// functions turn that into -1 and errno at the very end, so that nothing in
// between can change errno.
int fail(ImageFault *fault, int error, std::string where, std::string reason)
{
    fault->where = std::move(where);
    fault->reason = std::move(reason);
    return error;
}

int failSystem(ImageFault *fault, int error)
{
    return fail(fault, error, "", std::strerror(error));
}

uint64_t get_le64(const uint8_t *src)
{
    return static_cast<uint64_t>(get_le32(src)) | (static_cast<uint64_t>(get_le32(src + 4)) << 32);
}

void put_le64(uint8_t *dst, uint64_t value)
{
    put_le32(dst, static_cast<uint32_t>(value));
    put_le32(dst + 4, static_cast<uint32_t>(value >> 32));
}

// ---- the runs as a file places them ----

// The bytes placed so far: non-overlapping pieces by start address. A new
// piece that continues the one before it is appended to it (the usual case:
// records in address order); one that overlaps pieces already there is
// compared with them and only its uncovered parts are stored, so that the
// same bytes placed twice cost nothing and memory follows the bytes placed,
// never the addresses between them. Pieces that merely touch are joined
// when the runs are taken out.
class RunSet {
public:
    // Adds n bytes at address (address + n <= 2^32). False when they
    // overlap bytes already placed that differ; *conflict is then the first
    // such address.
    bool add(uint32_t address, const uint8_t *p, size_t n, uint32_t *conflict);
    bool empty() const { return pieces_.empty(); }
    // Moves the runs out, sorted, with touching pieces joined.
    void take(std::vector<ImageRun> *out);

private:
    using Pieces = std::map<uint32_t, std::vector<uint8_t>>;
    static uint64_t endOf(const Pieces::value_type &piece)
    {
        return static_cast<uint64_t>(piece.first) + piece.second.size();
    }
    Pieces pieces_;
};

bool RunSet::add(uint32_t address, const uint8_t *p, size_t n, uint32_t *conflict)
{
    if (n == 0)
        return true;
    const uint64_t end = static_cast<uint64_t>(address) + n;
    auto next = pieces_.upper_bound(address); // the first piece that starts after address
    auto first = next;                        // the first piece that may overlap
    if (next != pieces_.begin()) {
        auto prev = std::prev(next);
        const uint64_t prevEnd = endOf(*prev);
        if (prevEnd == address && (next == pieces_.end() || next->first >= end)) {
            prev->second.insert(prev->second.end(), p, p + n);
            return true;
        }
        if (prevEnd > address)
            first = prev;
    }
    for (auto i = first; i != pieces_.end() && i->first < end; ++i) {
        const uint64_t lo = std::max<uint64_t>(address, i->first);
        const uint64_t hi = std::min(end, endOf(*i));
        const uint8_t *mine = p + (lo - address);
        const uint8_t *theirs = i->second.data() + (lo - i->first);
        const size_t count = static_cast<size_t>(hi - lo);
        const auto differ = std::mismatch(mine, mine + count, theirs);
        if (differ.first != mine + count) {
            *conflict = static_cast<uint32_t>(lo + static_cast<uint64_t>(differ.first - mine));
            return false;
        }
    }
    uint64_t at = address;
    for (auto i = first; i != pieces_.end() && i->first < end; ++i) {
        if (i->first > at)
            pieces_.emplace_hint(i, static_cast<uint32_t>(at),
                                 std::vector<uint8_t>(p + (at - address), p + (i->first - address)));
        at = std::max(at, endOf(*i));
    }
    if (at < end)
        pieces_.emplace_hint(pieces_.end(), static_cast<uint32_t>(at),
                             std::vector<uint8_t>(p + (at - address), p + n));
    return true;
}

void RunSet::take(std::vector<ImageRun> *out)
{
    out->clear();
    auto i = pieces_.begin();
    while (i != pieces_.end()) {
        // The pieces from i on that touch one another.
        size_t total = 0;
        uint64_t at = i->first;
        auto j = i;
        for (; j != pieces_.end() && j->first == at; ++j) {
            total += j->second.size();
            at = endOf(*j);
        }
        ImageRun run{i->first, std::move(i->second)};
        run.bytes.reserve(total);
        for (auto k = std::next(i); k != j; ++k) {
            run.bytes.insert(run.bytes.end(), k->second.begin(), k->second.end());
            std::vector<uint8_t>().swap(k->second);
        }
        out->push_back(std::move(run));
        i = pieces_.erase(i, j);
    }
}

// Adds a record's bytes, naming the record on a conflict.
int addBytes(RunSet *set, uint32_t address, const uint8_t *p, size_t n, const std::string &where,
             ImageFault *fault)
{
    uint32_t conflict = 0;
    if (!set->add(address, p, n, &conflict))
        return fail(fault, EINVAL, where,
                    "overlapping runs with different bytes at " + hex32(conflict));
    return 0;
}

// ---- text records ----

// The value of a hex digit, or 0xFF.
constexpr std::array<uint8_t, 256> makeHexDigits()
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
constexpr std::array<uint8_t, 256> HEX_DIGITS = makeHexDigits();

uint8_t hexDigit(char c) { return HEX_DIGITS[static_cast<unsigned char>(c)]; }

// A source of lines, each without its '\n'.
class LineSource {
public:
    virtual ~LineSource() = default;
    // 1 with the next line in *line (valid until the next call), 0 at the
    // end, or -1 when reading failed (error()).
    virtual int next(std::string_view *line) = 0;
    virtual int error() const { return 0; }
};

class MemoryLines : public LineSource {
public:
    MemoryLines(const char *data, size_t n) : data_(data), n_(n) {}
    int next(std::string_view *line) override
    {
        if (pos_ >= n_)
            return 0;
        const char *start = data_ + pos_;
        const size_t left = n_ - pos_;
        const void *nl = std::memchr(start, '\n', left);
        const size_t length = nl ? static_cast<size_t>(static_cast<const char *>(nl) - start) : left;
        *line = std::string_view(start, length);
        pos_ += length + (nl ? 1 : 0);
        return 1;
    }

private:
    const char *data_;
    size_t n_;
    size_t pos_ = 0;
};

// Lines from a stream, read a chunk at a time; the first chunk is the one
// already read to recognise the format. A line is kept up to MAX_LINE + 1
// characters, enough for the parser to see that it is too long.
class StreamLines : public LineSource {
public:
    StreamLines(std::FILE *f, std::vector<char> first, size_t n)
        : f_(f), buf_(std::move(first)), len_(n)
    {
        buf_.resize(CHUNK);
    }
    int next(std::string_view *line) override
    {
        line_.clear();
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                if (eof_)
                    break;
                len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
                pos_ = 0;
                if (len_ == 0) {
                    if (std::ferror(f_)) {
                        error_ = errno != 0 ? errno : EIO;
                        return -1;
                    }
                    eof_ = true;
                }
                continue;
            }
            any = true;
            const char *start = buf_.data() + pos_;
            const size_t left = len_ - pos_;
            const void *nl = std::memchr(start, '\n', left);
            const size_t length =
                nl ? static_cast<size_t>(static_cast<const char *>(nl) - start) : left;
            if (line_.size() <= MAX_LINE)
                line_.append(start, std::min(length, MAX_LINE + 1 - line_.size()));
            pos_ += length;
            if (nl) {
                pos_++;
                break;
            }
        }
        if (!any)
            return 0;
        *line = line_;
        return 1;
    }
    int error() const override { return error_; }

private:
    std::FILE *f_;
    std::vector<char> buf_;
    size_t len_;
    size_t pos_ = 0;
    bool eof_ = false;
    int error_ = 0;
    std::string line_;
};

// Decodes the hex digit pairs of a record into out. The byte count, -1 for
// an odd number of digits, -2 for a character that is no hex digit.
int decodePairs(std::string_view digits, uint8_t *out)
{
    if (digits.size() % 2 != 0)
        return -1;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const uint8_t hi = hexDigit(digits[i]);
        const uint8_t lo = hexDigit(digits[i + 1]);
        if ((hi | lo) > 0x0F)
            return -2;
        out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return static_cast<int>(digits.size() / 2);
}

unsigned sumOf(const uint8_t *p, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += p[i];
    return sum & 0xFFu;
}

// What both text formats share: the lines, the record bytes, where we are.
struct TextReader {
    RunSet *set;
    ImageFault *fault;
    std::string where;
    std::array<uint8_t, MAX_LINE / 2> rec{};
    bool ended = false;

    // Decodes the digits after the record's lead characters; the byte count
    // or a failure (negative error number).
    int decode(std::string_view digits)
    {
        int n = decodePairs(digits, rec.data());
        if (n == -1)
            return -fail(fault, EINVAL, where, "malformed record: odd number of hex digits");
        if (n == -2)
            return -fail(fault, EINVAL, where, "malformed record: a character that is no hex digit");
        return n;
    }
    int malformed(const std::string &what)
    {
        return fail(fault, EINVAL, where, "malformed record: " + what);
    }
};

// Intel HEX. The address of a data byte is the record's 16-bit offset plus
// the byte's index, combined with the last address record: after an
// extended segment address record (02) it is base + ((offset + index) mod
// 64 KiB), so a record that runs past the end of its 64 KiB segment wraps
// to the segment's start; after an extended linear address record (04) it is
// (base + offset + index) mod 4 GiB, so a record continues into the next
// 64 KiB. A file without either record is the plain 16-bit format: segment
// addressing with base 0.
struct IntelHexReader : TextReader {
    uint32_t base = 0;
    bool segmented = true;

    int record(std::string_view line)
    {
        if (line[0] != ':')
            return malformed("a record starts with ':'");
        int n = decode(line.substr(1));
        if (n < 0)
            return -n;
        const size_t count = static_cast<size_t>(n);
        if (count < 5)
            return malformed("shorter than a record's length, address, type and checksum");
        const size_t length = rec[0];
        if (count != 5 + length)
            return malformed("record length " + std::to_string(length) +
                             " but the line holds " + std::to_string(count - 5) + " data bytes");
        if (sumOf(rec.data(), count) != 0)
            return fail(fault, EINVAL, where, "bad checksum");
        const uint32_t offset = (static_cast<uint32_t>(rec[1]) << 8) | rec[2];
        const uint8_t type = rec[3];
        const uint8_t *data = rec.data() + 4;
        switch (type) {
        case 0x00:
            return data00(offset, data, length);
        case 0x01:
            if (length != 0)
                return malformed("an end record carries no data");
            ended = true;
            return 0;
        case 0x02:
        case 0x04:
            if (length != 2)
                return malformed("an extended address record carries 2 bytes");
            segmented = type == 0x02;
            base = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) << (segmented ? 4 : 16);
            return 0;
        case 0x03:
        case 0x05:
            // A start address: where a CPU would begin. Flash has no use for it.
            if (length != 4)
                return malformed("a start address record carries 4 bytes");
            return 0;
        default:
            return fail(fault, EINVAL, where, "unknown record type " + hex8(type));
        }
    }

    int data00(uint32_t offset, const uint8_t *data, size_t length)
    {
        // The bytes up to the wrap point go at start, the rest at wrapTo.
        const uint64_t start = static_cast<uint64_t>(base) + offset;
        const uint64_t limit = segmented ? static_cast<uint64_t>(base) + 0x10000 : ADDRESS_SPACE_END;
        const uint32_t wrapTo = segmented ? base : 0;
        const size_t before = static_cast<size_t>(std::min<uint64_t>(length, limit - start));
        int e = addBytes(set, static_cast<uint32_t>(start), data, before, where, fault);
        if (e == 0 && before < length)
            e = addBytes(set, wrapTo, data + before, length - before, where, fault);
        return e;
    }
};

// Motorola S-record: S0 header, S1/S2/S3 data with 16/24/32-bit addresses,
// S5/S6 the count of data records so far, S7/S8/S9 the end.
struct SRecordReader : TextReader {
    uint64_t dataRecords = 0;

    int record(std::string_view line)
    {
        if (line[0] != 'S')
            return malformed("a record starts with 'S'");
        if (line.size() < 2 || line[1] < '0' || line[1] > '9')
            return malformed("no record type after 'S'");
        const int type = line[1] - '0';
        int n = decode(line.substr(2));
        if (n < 0)
            return -n;
        const size_t count = static_cast<size_t>(n);
        if (count < 1)
            return malformed("no byte count");
        if (count != 1 + static_cast<size_t>(rec[0]))
            return malformed("byte count " + std::to_string(rec[0]) + " but the line holds " +
                             std::to_string(count - 1) + " bytes");
        if (sumOf(rec.data(), count) != 0xFF)
            return fail(fault, EINVAL, where, "bad checksum");
        static constexpr int ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        if (type == 4)
            return fail(fault, EINVAL, where, "unknown record type S4");
        const size_t addressBytes = static_cast<size_t>(ADDRESS_BYTES[type]);
        if (count < 1 + addressBytes + 1)
            return malformed("too short for its address");
        uint32_t address = 0;
        for (size_t i = 0; i < addressBytes; i++)
            address = (address << 8) | rec[1 + i];
        const uint8_t *data = rec.data() + 1 + addressBytes;
        const size_t length = count - addressBytes - 2;
        switch (type) {
        case 0:
            return 0;
        case 1:
        case 2:
        case 3:
            dataRecords++;
            if (static_cast<uint64_t>(address) + length > ADDRESS_SPACE_END)
                return fail(fault, EINVAL, where, "data past the top of the 32-bit address space");
            return addBytes(set, address, data, length, where, fault);
        case 5:
        case 6:
            if (length != 0)
                return malformed("a record count record carries no data");
            if (address != dataRecords)
                return fail(fault, EINVAL, where,
                            "record count " + std::to_string(address) + " but " +
                                std::to_string(dataRecords) + " data records before it");
            return 0;
        default:
            if (length != 0)
                return malformed("an end record carries no data");
            ended = true;
            return 0;
        }
    }
};

template <typename Reader>
int readRecords(LineSource &lines, RunSet *set, ImageFault *fault)
{
    Reader reader;
    reader.set = set;
    reader.fault = fault;
    uint64_t number = 0;
    std::string_view line;
    for (;;) {
        const int r = lines.next(&line);
        if (r < 0)
            return failSystem(fault, lines.error());
        if (r == 0)
            break;
        number++;
        // Line ends LF or CR LF; spaces and tabs that an editor left at the
        // end of a line do not count either.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        reader.where = "line " + std::to_string(number);
        if (reader.ended)
            return fail(fault, EINVAL, reader.where, "data after the end record");
        if (line.size() > MAX_LINE)
            return reader.malformed("longer than any record");
        const int e = reader.record(line);
        if (e != 0)
            return e;
    }
    if (!reader.ended)
        return fail(fault, EINVAL, "", "missing end record");
    return 0;
}

int readText(LineSource &lines, ImageFileFormat format, RunSet *set, ImageFault *fault)
{
    return format == ImageFileFormat::IntelHex ? readRecords<IntelHexReader>(lines, set, fault)
                                               : readRecords<SRecordReader>(lines, set, fault);
}

// ---- ELF ----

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
    int readAt(uint64_t offset, uint8_t *out, size_t n) override
    {
        std::memcpy(out, data_ + offset, n);
        return 0;
    }

private:
    const uint8_t *data_;
    size_t n_;
};

// 64-bit positions on both platforms: a file with large debug sections may
// pass 2 GiB, and a long is 32 bits wide on Windows.
int seekTo(std::FILE *f, uint64_t offset, int whence)
{
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), whence);
#else
    return fseeko(f, static_cast<off_t>(offset), whence);
#endif
}

int64_t tellOf(std::FILE *f)
{
#ifdef _WIN32
    return _ftelli64(f);
#else
    return ftello(f);
#endif
}

class StreamBytes : public ByteSource {
public:
    explicit StreamBytes(std::FILE *f) : f_(f) {}
    // Finds the size; 0 or an error number (a pipe cannot seek).
    int open()
    {
        errno = 0;
        if (seekTo(f_, 0, SEEK_END) != 0)
            return errno != 0 ? errno : EIO;
        const int64_t end = tellOf(f_);
        if (end < 0)
            return errno != 0 ? errno : EIO;
        size_ = static_cast<uint64_t>(end);
        return 0;
    }
    uint64_t size() const override { return size_; }
    int readAt(uint64_t offset, uint8_t *out, size_t n) override
    {
        errno = 0;
        if (seekTo(f_, offset, SEEK_SET) != 0)
            return errno != 0 ? errno : EIO;
        if (std::fread(out, 1, n, f_) != n)
            return std::ferror(f_) && errno != 0 ? errno : EIO; // EIO: it shrank meanwhile
        return 0;
    }

private:
    std::FILE *f_;
    uint64_t size_ = 0;
};

constexpr uint32_t PT_LOAD = 1;
constexpr uint16_t PN_XNUM = 0xFFFF;

// The file bytes of each PT_LOAD segment go to its physical address: that
// is where a linker puts a section's load address (AT(...)), while the
// virtual address may be where the code runs from RAM. Bytes past p_filesz
// (BSS) are not flash contents and are not placed.
int readElf(ByteSource &src, RunSet *set, ImageFault *fault)
{
    const uint64_t size = src.size();
    uint8_t h[64];
    if (size < 16)
        return fail(fault, EINVAL, "", "truncated ELF header");
    int e = src.readAt(0, h, 16);
    if (e != 0)
        return failSystem(fault, e);
    if (h[4] != 1 && h[4] != 2)
        return fail(fault, EINVAL, "",
                    "neither a 32- nor a 64-bit ELF (class " + std::to_string(h[4]) + ")");
    if (h[5] == 2)
        return fail(fault, EINVAL, "", "big-endian ELF");
    if (h[5] != 1)
        return fail(fault, EINVAL, "", "unknown ELF byte order " + std::to_string(h[5]));
    const bool is64 = h[4] == 2;
    const size_t headerSize = is64 ? 64 : 52;
    if (size < headerSize)
        return fail(fault, EINVAL, "", "truncated ELF header");
    e = src.readAt(16, h + 16, headerSize - 16);
    if (e != 0)
        return failSystem(fault, e);
    const uint64_t phoff = is64 ? get_le64(h + 32) : get_le32(h + 28);
    const uint16_t phentsize = get_le16(h + (is64 ? 54 : 42));
    const uint16_t phnum = get_le16(h + (is64 ? 56 : 44));
    const size_t entry = is64 ? 56 : 32;
    if (phnum == PN_XNUM)
        return fail(fault, EINVAL, "", "more than 65534 program headers");
    if (phnum > 0 && phentsize < entry)
        return fail(fault, EINVAL, "",
                    "malformed ELF header: program headers of " + std::to_string(phentsize) +
                        " bytes");
    // The whole table must be in the file before any segment is read, so
    // that a file cut inside it names the first program header it lost
    // rather than a segment whose data went with the rest.
    uint64_t whole = 0; // program headers in the file
    if (phoff <= size && size - phoff >= entry)
        whole = (size - phoff - entry) / std::max<uint16_t>(phentsize, 1) + 1;
    if (whole < phnum)
        return fail(fault, EINVAL, "segment " + std::to_string(whole),
                    "program header cut short by the end of the file");
    std::vector<uint8_t> buffer;
    uint64_t declared = 0;
    for (uint16_t i = 0; i < phnum; i++) {
        const std::string where = "segment " + std::to_string(i);
        uint8_t ph[56];
        e = src.readAt(phoff + static_cast<uint64_t>(i) * phentsize, ph, entry);
        if (e != 0)
            return failSystem(fault, e);
        const uint32_t type = get_le32(ph);
        const uint64_t offset = is64 ? get_le64(ph + 8) : get_le32(ph + 4);
        const uint64_t paddr = is64 ? get_le64(ph + 24) : get_le32(ph + 12);
        const uint64_t filesz = is64 ? get_le64(ph + 32) : get_le32(ph + 16);
        const uint64_t memsz = is64 ? get_le64(ph + 40) : get_le32(ph + 20);
        if (type != PT_LOAD || filesz == 0)
            continue;
        if (filesz > memsz)
            return fail(fault, EINVAL, where, "more bytes in the file than in memory");
        if (offset > size || filesz > size - offset)
            return fail(fault, EINVAL, where, "data past the end of the file");
        if (paddr >= ADDRESS_SPACE_END || filesz > ADDRESS_SPACE_END - paddr)
            return fail(fault, EINVAL, where, "data past the top of the 32-bit address space");
        // Segments may name the same file bytes again and again; past 4 GiB
        // in all, most of them must overlap, and the reading would only cost
        // time.
        declared += filesz;
        if (declared > ADDRESS_SPACE_END)
            return fail(fault, EINVAL, where, "the segments hold more than 4 GiB");
        if (buffer.size() < CHUNK && buffer.size() < filesz)
            buffer.resize(static_cast<size_t>(std::min<uint64_t>(filesz, CHUNK)));
        for (uint64_t done = 0; done < filesz;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(filesz - done, CHUNK));
            e = src.readAt(offset + done, buffer.data(), n);
            if (e != 0)
                return failSystem(fault, e);
            e = addBytes(set, static_cast<uint32_t>(paddr + done), buffer.data(), n, where, fault);
            if (e != 0)
                return e;
            done += n;
        }
    }
    return 0;
}

// ---- the readers put together ----

int refuseBinary(size_t n, ImageFault *fault)
{
    if (n == 0)
        return fail(fault, ENODATA, "", "no loadable bytes: the file is empty");
    return fail(fault, ENOEXEC, "",
                "a raw binary file has no addresses: give it with -a ADDRESS:FILE");
}

// The end of every reader: the runs out, or the fault as errno.
int finish(int error, RunSet *set, std::vector<ImageRun> *runs, ImageFault *fault,
           ImageFault *callerFault)
{
    if (error == 0 && set->empty())
        error = fail(fault, ENODATA, "", "no loadable bytes");
    if (error == 0)
        set->take(runs);
    if (callerFault != nullptr)
        *callerFault = error == 0 ? ImageFault{} : std::move(*fault);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

int readStream(std::FILE *f, RunSet *set, ImageFileFormat *format, ImageFault *fault)
{
    std::vector<char> first(CHUNK);
    const size_t n = std::fread(first.data(), 1, first.size(), f);
    if (n < first.size() && std::ferror(f))
        return failSystem(fault, errno != 0 ? errno : EIO);
    const ImageFileFormat detected =
        imageFormat_detect(reinterpret_cast<const uint8_t *>(first.data()), n);
    if (format != nullptr)
        *format = detected;
    switch (detected) {
    case ImageFileFormat::Elf: {
        std::vector<char>().swap(first);
        StreamBytes bytes(f);
        const int e = bytes.open();
        if (e != 0)
            return fail(fault, e, "", std::string("cannot seek in the file: ") + std::strerror(e));
        return readElf(bytes, set, fault);
    }
    case ImageFileFormat::IntelHex:
    case ImageFileFormat::SRecord: {
        StreamLines lines(f, std::move(first), n);
        return readText(lines, detected, set, fault);
    }
    case ImageFileFormat::Binary:
        break;
    }
    return refuseBinary(n, fault);
}

// Writing: one record's hex digits.
constexpr char DIGITS[] = "0123456789ABCDEF";

void putHexByte(std::string &out, uint8_t b)
{
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0x0F];
}

// Intel HEX record: ':' length, offset, type, data, checksum (the two's
// complement of the sum of the bytes before it).
void putIntelHexRecord(std::string &out, uint8_t type, uint16_t offset, const uint8_t *data,
                       size_t n)
{
    const uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset), type};
    out += ':';
    for (uint8_t b : head)
        putHexByte(out, b);
    for (size_t i = 0; i < n; i++)
        putHexByte(out, data[i]);
    putHexByte(out, static_cast<uint8_t>(0x100 - ((sumOf(head, 4) + sumOf(data, n)) & 0xFF)));
    out += '\n';
}

// S-record: 'S' type, byte count, the address in addressBytes bytes (most
// significant first), data, checksum (the ones' complement of the sum of
// the count, address and data bytes).
void putSRecord(std::string &out, char type, size_t addressBytes, uint32_t address,
                const uint8_t *data, size_t n)
{
    uint8_t head[5];
    head[0] = static_cast<uint8_t>(addressBytes + n + 1);
    for (size_t i = 0; i < addressBytes; i++)
        head[1 + i] = static_cast<uint8_t>(address >> (8 * (addressBytes - 1 - i)));
    out += 'S';
    out += type;
    for (size_t i = 0; i <= addressBytes; i++)
        putHexByte(out, head[i]);
    for (size_t i = 0; i < n; i++)
        putHexByte(out, data[i]);
    putHexByte(out, static_cast<uint8_t>(~(sumOf(head, addressBytes + 1) + sumOf(data, n)) & 0xFF));
    out += '\n';
}

// 16 data bytes a record in both text formats: every reader takes that
// length, where some older tools stop at 16 for Intel HEX.
constexpr size_t RECORD_BYTES = 16;

// A run's length inside the 32-bit address space.
size_t boundedLength(const ImageRun &run)
{
    return static_cast<size_t>(
        std::min<uint64_t>(run.bytes.size(), ADDRESS_SPACE_END - run.address));
}

} // namespace

const char *imageFormat_name(ImageFileFormat format)
{
    switch (format) {
    case ImageFileFormat::IntelHex:
        return "Intel HEX";
    case ImageFileFormat::SRecord:
        return "S-record";
    case ImageFileFormat::Elf:
        return "ELF";
    case ImageFileFormat::Binary:
        break;
    }
    return "binary";
}

ImageFileFormat imageFormat_detect(const uint8_t *head, size_t n)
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
    if (format == ImageFileFormat::Binary || digits + 2 > n || hexDigit(static_cast<char>(head[digits])) > 0x0F ||
        hexDigit(static_cast<char>(head[digits + 1])) > 0x0F)
        return ImageFileFormat::Binary;
    return format;
}

int imageFormat_read(const char *path, std::vector<ImageRun> *runs, ImageFileFormat *format,
                     ImageFault *fault)
{
    runs->clear();
    ImageFault local;
    RunSet set;
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        const int e = errno;
        return finish(failSystem(&local, e), &set, runs, &local, fault);
    }
    const int e = readStream(f, &set, format, &local);
    std::fclose(f);
    return finish(e, &set, runs, &local, fault);
}

int imageFormat_readMemory(const uint8_t *data, size_t n, std::vector<ImageRun> *runs,
                           ImageFileFormat *format, ImageFault *fault)
{
    runs->clear();
    ImageFault local;
    RunSet set;
    const ImageFileFormat detected = imageFormat_detect(data, n);
    if (format != nullptr)
        *format = detected;
    int e = 0;
    switch (detected) {
    case ImageFileFormat::Elf: {
        MemoryBytes bytes(data, n);
        e = readElf(bytes, &set, &local);
        break;
    }
    case ImageFileFormat::IntelHex:
    case ImageFileFormat::SRecord: {
        MemoryLines lines(reinterpret_cast<const char *>(data), n);
        e = readText(lines, detected, &set, &local);
        break;
    }
    case ImageFileFormat::Binary:
        e = refuseBinary(n, &local);
        break;
    }
    return finish(e, &set, runs, &local, fault);
}

int imageFormat_place(const std::vector<ImageRun> &runs, ImageFault *fault)
{
    for (const ImageRun &run : runs) {
        if (run.bytes.empty())
            continue;
        const uint64_t end = static_cast<uint64_t>(run.address) + run.bytes.size();
        const std::string where = hex32(run.address) + "-" + hex32(end - 1);
        int error = 0;
        std::string reason;
        const FlashBlock *block = flashBlockAt(run.address);
        if (block == nullptr) {
            error = EFAULT;
            reason = "starts outside the flash blocks (";
            for (size_t i = 0; i < FLASH_BLOCK_COUNT; i++) {
                const MemBlock &m = memBlocks[flashBlocks[i].memBlock];
                reason += std::string(i > 0 ? ", " : "") + flashBlocks[i].name + " " +
                          hex32(m.start) + "-" + hex32(static_cast<uint64_t>(m.start) + m.size - 1);
            }
            reason += ")";
        } else {
            const MemBlock &m = memBlocks[block->memBlock];
            const uint64_t blockEnd = static_cast<uint64_t>(m.start) + m.size;
            if (end > blockEnd) {
                error = EFBIG;
                reason = "runs " + std::to_string(end - blockEnd) + " bytes past the end of " +
                         block->name + " at " + hex32(blockEnd);
            }
        }
        if (error != 0) {
            if (fault != nullptr)
                *fault = ImageFault{where, reason};
            errno = error;
            return -1;
        }
    }
    if (fault != nullptr)
        *fault = ImageFault{};
    return 0;
}

std::string imageFormat_writeIntelHex(const std::vector<ImageRun> &runs)
{
    std::string out;
    size_t total = 0;
    for (const ImageRun &run : runs)
        total += run.bytes.size();
    // 45 characters for 16 data bytes, plus an address record per 64 KiB.
    out.reserve(total / RECORD_BYTES * 45 + total / 0x10000 * 16 + runs.size() * 60 + 16);
    bool haveUpper = false;
    uint32_t upper = 0;
    for (const ImageRun &run : runs) {
        const size_t n = boundedLength(run);
        for (size_t i = 0; i < n;) {
            const uint32_t address = run.address + static_cast<uint32_t>(i);
            if (!haveUpper || address >> 16 != upper) {
                upper = address >> 16;
                haveUpper = true;
                const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8),
                                          static_cast<uint8_t>(upper)};
                putIntelHexRecord(out, 0x04, 0, value, 2);
            }
            // A record never crosses a 64 KiB boundary: readers disagree on
            // where such a record's tail goes.
            const size_t k = std::min({RECORD_BYTES, n - i, 0x10000 - static_cast<size_t>(address & 0xFFFF)});
            putIntelHexRecord(out, 0x00, static_cast<uint16_t>(address), run.bytes.data() + i, k);
            i += k;
        }
    }
    putIntelHexRecord(out, 0x01, 0, nullptr, 0);
    return out;
}

// S3 records only: the flash blocks start at 0x03000000 and above, out of
// reach of S1 (16-bit) and S2 (24-bit) addresses, and one record type for
// every line keeps the file uniform; S7 is the end record that goes with S3.
std::string imageFormat_writeSRecord(const std::vector<ImageRun> &runs)
{
    static constexpr char HEADER[] = "kv_flashread";
    std::string out;
    size_t total = 0;
    for (const ImageRun &run : runs)
        total += run.bytes.size();
    out.reserve(total / RECORD_BYTES * 47 + runs.size() * 60 + 64);
    putSRecord(out, '0', 2, 0, reinterpret_cast<const uint8_t *>(HEADER), sizeof HEADER - 1);
    for (const ImageRun &run : runs) {
        const size_t n = boundedLength(run);
        for (size_t i = 0; i < n; i += RECORD_BYTES)
            putSRecord(out, '3', 4, run.address + static_cast<uint32_t>(i), run.bytes.data() + i,
                       std::min(RECORD_BYTES, n - i));
    }
    putSRecord(out, '7', 4, 0, nullptr, 0);
    return out;
}

std::vector<uint8_t> imageFormat_writeElf(const std::vector<ImageRun> &runs, unsigned bits)
{
    const bool is64 = bits == 64;
    const size_t headerSize = is64 ? 64 : 52;
    const size_t entry = is64 ? 56 : 32;
    const size_t count = std::min<size_t>(runs.size(), PN_XNUM - 1);
    size_t total = headerSize + count * entry;
    for (size_t i = 0; i < count; i++)
        total += boundedLength(runs[i]);
    std::vector<uint8_t> out(total, 0);
    uint8_t *h = out.data();
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = is64 ? 2 : 1; // class
    h[5] = 1;            // little-endian
    h[6] = 1;            // ELF version
    put_le16(h + 16, 2); // ET_EXEC
    put_le16(h + 18, 0); // no machine: the file carries bytes, not code to link
    put_le32(h + 20, 1);
    if (is64) {
        put_le64(h + 32, headerSize); // e_phoff
        put_le16(h + 52, static_cast<uint16_t>(headerSize));
        put_le16(h + 54, static_cast<uint16_t>(entry));
        put_le16(h + 56, static_cast<uint16_t>(count));
        put_le16(h + 58, 64); // e_shentsize
    } else {
        put_le32(h + 28, static_cast<uint32_t>(headerSize));
        put_le16(h + 40, static_cast<uint16_t>(headerSize));
        put_le16(h + 42, static_cast<uint16_t>(entry));
        put_le16(h + 44, static_cast<uint16_t>(count));
        put_le16(h + 46, 40);
    }
    size_t offset = headerSize + count * entry;
    for (size_t i = 0; i < count; i++) {
        const ImageRun &run = runs[i];
        const size_t n = boundedLength(run);
        uint8_t *ph = out.data() + headerSize + i * entry;
        put_le32(ph, PT_LOAD);
        if (is64) {
            put_le32(ph + 4, 5); // PF_R | PF_X
            put_le64(ph + 8, offset);
            put_le64(ph + 16, run.address);
            put_le64(ph + 24, run.address);
            put_le64(ph + 32, n);
            put_le64(ph + 40, n);
            put_le64(ph + 48, 1);
        } else {
            put_le32(ph + 4, static_cast<uint32_t>(offset));
            put_le32(ph + 8, run.address);
            put_le32(ph + 12, run.address);
            put_le32(ph + 16, static_cast<uint32_t>(n));
            put_le32(ph + 20, static_cast<uint32_t>(n));
            put_le32(ph + 24, 5);
            put_le32(ph + 28, 1);
        }
        std::copy_n(run.bytes.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += n;
    }
    return out;
}

std::string imageFormat_faultContext(const char *file, const ImageFault &fault)
{
    std::string context = std::string("Image ") + file;
    if (!fault.where.empty())
        context += " " + fault.where;
    if (!fault.reason.empty())
        context += ": " + fault.reason;
    return context;
}
