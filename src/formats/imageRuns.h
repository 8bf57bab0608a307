// imageRuns: the bytes that an addressed image file places, as runs.
//
// A run is bytes at consecutive addresses. The readers (imageRead.h) turn
// a file into runs sorted by address that never overlap and never touch
// (contiguous pieces are joined into one run); placement (imagePlace.h)
// checks them against the flash blocks; the writers (imageWrite.h) turn
// them back into text. ImageRunSet is where a reader gathers them: memory
// follows the bytes placed, never the addresses between them.
//
// A refused file is described by an ImageFault: where in the file and why,
// in words fit for a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The first address past the 32-bit address space.
constexpr uint64_t IMAGE_ADDRESS_SPACE_END = 0x100000000ull;

// One run: `bytes` at `address`, `address + 1`, ... A run never passes the
// top of the 32-bit address space (address + size <= 2^32).
struct ImageRun {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

enum class ImageFileFormat { Binary, IntelHex, SRecord, Elf };

// Why a file was refused. `where` names the place ("line 12", "segment 2",
// "0x08020000-0x080208FF") or is empty when the fault is the file's as a
// whole; `reason` says what is wrong in plain words ("bad checksum",
// "missing end record", "big-endian ELF", ...). Line numbers count from 1,
// every line included; segments count from 0, in program header order, as
// `readelf -l` numbers them, and sections as `readelf -S` does.
struct ImageFault {
    std::string where;
    std::string reason;
};

// The context word of a failure line for a refused file: "Image FILE",
// then the fault's place and reason ("Image app.hex line 12: bad
// checksum").
std::string imageRuns_faultContext(const char *file, const ImageFault &fault);

// The format's name for messages: "binary", "Intel HEX", "S-record", "ELF".
const char *imageRuns_formatName(ImageFileFormat format);

// An address as messages write it: "0x0801F800".
std::string imageRuns_hex32(uint64_t value);

// The low 8 bits of the sum of n bytes: both text formats' checksums are
// built on it.
unsigned imageRuns_byteSum(const uint8_t *p, size_t n);

// The bytes placed so far: non-overlapping pieces by start address. A new
// piece that continues the one before it is appended to it (the usual case:
// records in address order); one that overlaps pieces already there is
// compared with them and only its uncovered parts are stored, so that the
// same bytes placed twice cost nothing and memory follows the bytes placed,
// never the addresses between them. Pieces that merely touch are joined
// when the runs are taken out.
class ImageRunSet {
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
