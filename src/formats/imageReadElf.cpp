// The ELF reader: the file bytes of each loadable segment, at the
// segment's physical address.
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
constexpr uint16_t PN_XNUM = 0xFFFF;

} // namespace

// The file bytes of each PT_LOAD segment go to its physical address: that
// is where a linker puts a section's load address (AT(...)), while the
// virtual address may be where the code runs from RAM. Bytes past p_filesz
// (BSS) are not flash contents and are not placed.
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
    std::vector<uint8_t> buffer;
    uint64_t declared = 0;
    for (uint16_t i = 0; i < phnum; i++) {
        const std::string where = "segment " + std::to_string(i);
        uint8_t ph[56];
        e = src.readAt(phoff + static_cast<uint64_t>(i) * phentsize, ph, entry);
        if (e != 0)
            return imageRead_failSystem(fault, e);
        const uint32_t type = get_le32(ph);
        const uint64_t offset = is64 ? get_le64(ph + 8) : get_le32(ph + 4);
        const uint64_t paddr = is64 ? get_le64(ph + 24) : get_le32(ph + 12);
        const uint64_t filesz = is64 ? get_le64(ph + 32) : get_le32(ph + 16);
        const uint64_t memsz = is64 ? get_le64(ph + 40) : get_le32(ph + 20);
        if (type != PT_LOAD || filesz == 0)
            continue;
        if (filesz > memsz)
            return imageRead_fail(fault, EINVAL, where, "more bytes in the file than in memory");
        if (offset > size || filesz > size - offset)
            return imageRead_fail(fault, EINVAL, where, "data past the end of the file");
        if (paddr >= IMAGE_ADDRESS_SPACE_END || filesz > IMAGE_ADDRESS_SPACE_END - paddr)
            return imageRead_fail(fault, EINVAL, where, "data past the top of the 32-bit address space");
        // Segments may name the same file bytes again and again; past 4 GiB
        // in all, most of them must overlap, and the reading would only cost
        // time.
        declared += filesz;
        if (declared > IMAGE_ADDRESS_SPACE_END)
            return imageRead_fail(fault, EINVAL, where, "the segments hold more than 4 GiB");
        if (buffer.size() < IMAGE_READ_CHUNK && buffer.size() < filesz)
            buffer.resize(static_cast<size_t>(std::min<uint64_t>(filesz, IMAGE_READ_CHUNK)));
        for (uint64_t done = 0; done < filesz;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(filesz - done, IMAGE_READ_CHUNK));
            e = src.readAt(offset + done, buffer.data(), n);
            if (e != 0)
                return imageRead_failSystem(fault, e);
            e = imageRead_addBytes(set, static_cast<uint32_t>(paddr + done), buffer.data(), n, where, fault);
            if (e != 0)
                return e;
            done += n;
        }
    }
    return 0;
}
