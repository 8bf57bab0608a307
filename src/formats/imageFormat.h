// imageFormat: image files that carry their own addresses (Intel HEX,
// Motorola S-record, ELF), read into runs of bytes and written from them.
//
// A reader turns a file into runs: each run is bytes at consecutive
// addresses; the runs come sorted by address, never overlap and never touch
// (contiguous pieces are joined into one run). The format is recognised by
// the file's first bytes, never by its name. A file without addresses (a
// raw binary) is refused: it is given with `-a ADDRESS:FILE` instead.
// imageFormat_place then checks the runs against the flash blocks that the
// tool can program (module_map.h).
//
// What a reader holds is bounded by the bytes the file places, not by the
// file's size or by the addresses it names: a HEX file that jumps around
// the 4 GiB space allocates no gap, and an ELF file is read segment by
// segment with seeks, so that a large debug section costs nothing.
//
// The writers make the text files that kv_flashread saves: one string with
// "\n" line ends (the readers take "\r\n" too); a caller writes it to a file
// opened in binary mode so that the bytes are the same on every platform.
// They write the runs as given; bytes of a run past 0xFFFFFFFF are left out.
//
// Like the protocol layer, this module neither prints nor exits: results
// are 0 on success, -1 on failure with errno set and an ImageFault that
// says where and why in words fit for a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// `readelf -l` numbers them.
struct ImageFault {
    std::string where;
    std::string reason;
};

// The context word of a failure line for a refused file: "Image FILE",
// then the fault's place and reason ("Image app.hex line 12: bad
// checksum").
std::string imageFormat_faultContext(const char *file, const ImageFault &fault);

// The format's name for messages: "binary", "Intel HEX", "S-record", "ELF".
const char *imageFormat_name(ImageFileFormat format);

// The format of a file whose first n bytes are `head` (a few hundred bytes
// are plenty): ELF by its magic number, Intel HEX by a first line of ':' and
// hex digits, S-record by a first line of 'S', a digit and hex digits
// (blank lines before it skipped); anything else is Binary.
ImageFileFormat imageFormat_detect(const uint8_t *head, size_t n);

// Reads the addressed file at `path` into *runs (replaced). 0 on success,
// with the runs sorted and joined as above. -1 on failure with errno:
//   the system's error when the file cannot be opened, read or (ELF) seeked;
//   EINVAL for a malformed file (bad record, checksum, header, overlapping
//          runs with different bytes, ...);
//   ENOEXEC for a raw binary, which has no addresses;
//   ENODATA when the file places no byte (an empty file, only an end
//          record, only BSS segments).
// *format (may be null) receives the detected format whenever the file
// could be read far enough to tell; *fault (may be null) says where and why
// on failure. *runs is empty after a failure.
int imageFormat_read(const char *path, std::vector<ImageRun> *runs, ImageFileFormat *format,
                     ImageFault *fault);

// The same for a file already in memory: n bytes at data, any of the three
// formats. Results as for imageFormat_read (no system errors).
int imageFormat_readMemory(const uint8_t *data, size_t n, std::vector<ImageRun> *runs,
                           ImageFileFormat *format, ImageFault *fault);

// Checks that every run lies inside one of the flash blocks WF, AF0 and AF1
// (flashBlocks, memBlocks). 0 when all do (and for no runs); -1 for the
// first run in the list that does not, with errno EFAULT when it starts
// outside every flash block, EFBIG when it starts inside one and runs past
// its end; *fault (may be null) names the run's range and the block.
int imageFormat_place(const std::vector<ImageRun> &runs, ImageFault *fault);

// Intel HEX of the runs: an extended linear address record (type 04) before
// the first data record and wherever the upper 16 bits of the address
// change, data records (type 00) of 16 bytes that never cross a 64 KiB
// boundary, and the end record (type 01). Runs are written in the order
// given; an empty list gives the end record alone.
std::string imageFormat_writeIntelHex(const std::vector<ImageRun> &runs);

// Motorola S-record of the runs: an S0 header, S3 data records of 16 bytes
// and an S7 end record with start address 0.
std::string imageFormat_writeSRecord(const std::vector<ImageRun> &runs);

// A little-endian ELF file of the runs, 64-bit when bits is 64 and 32-bit
// otherwise: an executable with one PT_LOAD segment per run (physical and
// virtual address the run's address) and no sections; runs past the 65534th
// are left out. Not an output of the tools: it gives the tests, the fuzz
// target and the benchmark ELF files of any shape from the same runs as the
// text writers.
std::vector<uint8_t> imageFormat_writeElf(const std::vector<ImageRun> &runs, unsigned bits);
