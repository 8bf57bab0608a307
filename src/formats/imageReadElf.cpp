// The ELF reader: what the allocated sections hold, at their load
// addresses, as `objcopy -O binary` places them; for a file without section
// headers, the file bytes of each loadable segment at its physical address.
#include <algorithm>
#include <cerrno>
#include <string>

#include "helpers.h"
#include "imageReadSource.h"

namespace {

uint64_t get_le64(const uint8_t *src)
{
    return static_cast<uint64_t>(get_le32(src)) | (static_cast<uint64_t>(get_le32(src + 4)) << 32);
}

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_TLS = 7;
constexpr uint16_t PN_XNUM = 0xFFFF;
constexpr uint32_t SHT_NULL = 0;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint64_t SHF_ALLOC = 0x2;
constexpr uint64_t SHF_TLS = 0x400;

// A program header as the reader needs it.
struct Segment {
    uint32_t type;
    uint64_t offset, vaddr, paddr, filesz, memsz;
};

// The file bytes [offset, offset + count) at address, read a chunk at a
// time; `declared` counts what was asked for so far: past 4 GiB in all,
// most of the pieces must name the same bytes again, and reading them would
// only cost time.
int placeBytes(ByteSource &src, uint64_t offset, uint64_t count, uint64_t address,
               const std::string &where, const char *pieces, uint64_t *declared,
               std::vector<uint8_t> *buffer, ImageRunSet *set, ImageFault *fault)
{
    if (address >= IMAGE_ADDRESS_SPACE_END || count > IMAGE_ADDRESS_SPACE_END - address)
        return imageRead_fail(fault, EINVAL, where, "data past the top of the 32-bit address space");
    *declared += count;
    if (*declared > IMAGE_ADDRESS_SPACE_END)
        return imageRead_fail(fault, EINVAL, where, std::string("the ") + pieces + " hold more than 4 GiB");
    if (buffer->size() < IMAGE_READ_CHUNK && buffer->size() < count)
        buffer->resize(static_cast<size_t>(std::min<uint64_t>(count, IMAGE_READ_CHUNK)));
    for (uint64_t done = 0; done < count;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, IMAGE_READ_CHUNK));
        int e = src.readAt(offset + done, buffer->data(), n);
        if (e != 0)
            return imageRead_failSystem(fault, e);
        e = imageRead_addBytes(set, static_cast<uint32_t>(address + done), buffer->data(), n, where, fault);
        if (e != 0)
            return e;
        done += n;
    }
    return 0;
}

// The load address of a section with file contents, as the GNU tools give
// it: the first loadable segment (PT_TLS for a thread-local section) that
// holds both its file bytes and its addresses places it at the same
// distance from the segment's physical address as its bytes lie from the
// segment's first byte in the file. A section in no segment loads at its
// own address.
uint64_t sectionLoadAddress(const std::vector<Segment> &segments, uint64_t flags, uint64_t addr,
                            uint64_t offset, uint64_t size)
{
    for (const Segment &s : segments) {
        const bool kind = (flags & SHF_TLS) != 0 ? s.type == PT_TLS : s.type == PT_LOAD;
        if (kind && offset >= s.offset && offset - s.offset <= s.filesz &&
            size <= s.filesz - (offset - s.offset) && addr >= s.vaddr && addr - s.vaddr <= s.memsz &&
            size <= s.memsz - (addr - s.vaddr))
            return s.paddr + (offset - s.offset);
    }
    return addr;
}

// What the allocated sections with file contents hold (SHF_ALLOC and not
// SHT_NOBITS), each at its load address: the bytes that `objcopy -O binary`
// writes. Bytes of a loadable segment that no such section covers (the ELF
// and program headers that a linker's default script puts in the first
// segment, below the code; the padding between sections) are no flash
// contents.
int placeSections(ByteSource &src, bool is64, uint64_t shoff, uint16_t shentsize, uint64_t count,
                  const std::vector<Segment> &segments, ImageRunSet *set, ImageFault *fault)
{
    const uint64_t size = src.size();
    const size_t entry = is64 ? 64 : 40;
    std::vector<uint8_t> buffer;
    uint64_t declared = 0;
    for (uint64_t i = 0; i < count; i++) {
        const std::string where = "section " + std::to_string(i);
        uint8_t sh[64];
        const int e = src.readAt(shoff + i * shentsize, sh, entry);
        if (e != 0)
            return imageRead_failSystem(fault, e);
        const uint32_t type = get_le32(sh + 4);
        const uint64_t flags = is64 ? get_le64(sh + 8) : get_le32(sh + 8);
        const uint64_t addr = is64 ? get_le64(sh + 16) : get_le32(sh + 12);
        const uint64_t offset = is64 ? get_le64(sh + 24) : get_le32(sh + 16);
        const uint64_t length = is64 ? get_le64(sh + 32) : get_le32(sh + 20);
        if (type == SHT_NULL || type == SHT_NOBITS || (flags & SHF_ALLOC) == 0 || length == 0)
            continue;
        if (offset > size || length > size - offset)
            return imageRead_fail(fault, EINVAL, where, "data past the end of the file");
        const int r = placeBytes(src, offset, length,
                                 sectionLoadAddress(segments, flags, addr, offset, length), where,
                                 "sections", &declared, &buffer, set, fault);
        if (r != 0)
            return r;
    }
    return 0;
}

} // namespace

// A file with section headers gives what its allocated sections hold
// (placeSections), as the GNU tools' binary output does: a linker's default
// script puts the ELF and program headers into the first loadable segment,
// below the code, and they are no part of the program. A file without
// section headers (a stripped-down file, or one written by a tool that
// writes segments only) has nothing else to go by: the file bytes of each
// PT_LOAD segment go to its physical address, as a loader would place them.
// That is where a linker puts a section's load address (AT(...)), while the
// virtual address may be where the code runs from RAM. Bytes past p_filesz
// (BSS) are not flash contents and are not placed. The program headers are
// checked in both cases.

int imageReadElf_segments(ByteSource &src, ImageRunSet *set, ImageFault *fault)
{
    const uint64_t size = src.size();
    uint8_t h[64];
    if (size < 16)
        return imageRead_fail(fault, EINVAL, "", "truncated ELF header");
    int e = src.readAt(0, h, 16);
    if (e != 0)
        return imageRead_failSystem(fault, e);
    if (h[4] != 1 && h[4] != 2)
        return imageRead_fail(fault, EINVAL, "",
                    "neither a 32- nor a 64-bit ELF (class " + std::to_string(h[4]) + ")");
    if (h[5] == 2)
        return imageRead_fail(fault, EINVAL, "", "big-endian ELF");
    if (h[5] != 1)
        return imageRead_fail(fault, EINVAL, "", "unknown ELF byte order " + std::to_string(h[5]));
    const bool is64 = h[4] == 2;
    const size_t headerSize = is64 ? 64 : 52;
    if (size < headerSize)
        return imageRead_fail(fault, EINVAL, "", "truncated ELF header");
    e = src.readAt(16, h + 16, headerSize - 16);
    if (e != 0)
        return imageRead_failSystem(fault, e);
    const uint64_t phoff = is64 ? get_le64(h + 32) : get_le32(h + 28);
    const uint16_t phentsize = get_le16(h + (is64 ? 54 : 42));
    const uint16_t phnum = get_le16(h + (is64 ? 56 : 44));
    const size_t entry = is64 ? 56 : 32;
    if (phnum == PN_XNUM)
        return imageRead_fail(fault, EINVAL, "", "more than 65534 program headers");
    if (phnum > 0 && phentsize < entry)
        return imageRead_fail(fault, EINVAL, "",
                    "malformed ELF header: program headers of " + std::to_string(phentsize) +
                        " bytes");
    // The whole table must be in the file before any segment is read, so
    // that a file cut inside it names the first program header it lost
    // rather than a segment whose data went with the rest.
    uint64_t whole = 0; // program headers in the file
    if (phoff <= size && size - phoff >= entry)
        whole = (size - phoff - entry) / std::max<uint16_t>(phentsize, 1) + 1;
    if (whole < phnum)
        return imageRead_fail(fault, EINVAL, "segment " + std::to_string(whole),
                    "program header cut short by the end of the file");
    // Every PT_LOAD and PT_TLS header, with its number.
    std::vector<Segment> segments;
    std::vector<uint16_t> numbers;
    for (uint16_t i = 0; i < phnum; i++) {
        uint8_t ph[56];
        e = src.readAt(phoff + static_cast<uint64_t>(i) * phentsize, ph, entry);
        if (e != 0)
            return imageRead_failSystem(fault, e);
        const uint32_t type = get_le32(ph);
        if (type != PT_LOAD && type != PT_TLS)
            continue;
        segments.push_back({type, is64 ? get_le64(ph + 8) : get_le32(ph + 4),
                            is64 ? get_le64(ph + 16) : get_le32(ph + 8),
                            is64 ? get_le64(ph + 24) : get_le32(ph + 12),
                            is64 ? get_le64(ph + 32) : get_le32(ph + 16),
                            is64 ? get_le64(ph + 40) : get_le32(ph + 20)});
        numbers.push_back(i);
    }
    // A loadable segment that cannot be what it says is refused whichever
    // way the file is read.
    auto checkSegment = [&](size_t k) {
        const Segment &s = segments[k];
        const std::string where = "segment " + std::to_string(numbers[k]);
        if (s.filesz > s.memsz)
            return imageRead_fail(fault, EINVAL, where, "more bytes in the file than in memory");
        if (s.offset > size || s.filesz > size - s.offset)
            return imageRead_fail(fault, EINVAL, where, "data past the end of the file");
        return 0;
    };

    // The section header table: its count is in section 0's size when the
    // header's field cannot hold it (0 with a table present).
    const uint64_t shoff = is64 ? get_le64(h + 40) : get_le32(h + 32);
    const uint16_t shentsize = get_le16(h + (is64 ? 58 : 46));
    uint64_t shnum = get_le16(h + (is64 ? 60 : 48));
    const size_t shEntry = is64 ? 64 : 40;
    if (shoff != 0 && (shnum > 0 || shentsize > 0)) {
        if (shentsize < shEntry)
            return imageRead_fail(fault, EINVAL, "",
                        "malformed ELF header: section headers of " + std::to_string(shentsize) +
                            " bytes");
        if (shoff > size || size - shoff < shEntry)
            return imageRead_fail(fault, EINVAL, "section 0",
                        "section header cut short by the end of the file");
        if (shnum == 0) {
            uint8_t sh0[64];
            e = src.readAt(shoff, sh0, shEntry);
            if (e != 0)
                return imageRead_failSystem(fault, e);
            shnum = is64 ? get_le64(sh0 + 32) : get_le32(sh0 + 20);
        }
        const uint64_t shWhole = (size - shoff - shEntry) / shentsize + 1;
        if (shWhole < shnum)
            return imageRead_fail(fault, EINVAL, "section " + std::to_string(shWhole),
                        "section header cut short by the end of the file");
    } else {
        shnum = 0;
    }
    if (shnum > 0) {
        for (size_t k = 0; k < segments.size(); k++)
            if (segments[k].type == PT_LOAD && segments[k].filesz > 0 && (e = checkSegment(k)) != 0)
                return e;
        return placeSections(src, is64, shoff, shentsize, shnum, segments, set, fault);
    }

    std::vector<uint8_t> buffer;
    uint64_t declared = 0;
    for (size_t k = 0; k < segments.size(); k++) {
        const Segment &s = segments[k];
        if (s.type != PT_LOAD || s.filesz == 0)
            continue;
        if ((e = checkSegment(k)) != 0 ||
            (e = placeBytes(src, s.offset, s.filesz, s.paddr, "segment " + std::to_string(numbers[k]),
                            "segments", &declared, &buffer, set, fault)) != 0)
            return e;
    }
    return 0;
}
