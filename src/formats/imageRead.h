// imageRead: image files that carry their own addresses (Intel HEX,
// Motorola S-record, ELF), read into runs of bytes (imageRuns.h).
//
// The runs come sorted by address, never overlap and never touch. The
// format is recognised by the file's first bytes, never by its name. A file
// without addresses (a raw binary) is refused: it is given with
// `-a ADDRESS:FILE` instead. imagePlace_check then checks the runs against
// the flash blocks that the tool can program.
//
// What a reader holds is bounded by the bytes the file places, not by the
// file's size or by the addresses it names: a HEX file that jumps around
// the 4 GiB space allocates no gap, and an ELF file is read segment by
// segment with seeks, so that a large debug section costs nothing. Text
// files may end their lines with "\n" or "\r\n".
//
// Like the protocol layer, this module neither prints nor exits: results
// are 0 on success, -1 on failure with errno set and an ImageFault that
// says where and why in words fit for a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageRuns.h"

// The format of a file whose first n bytes are `head` (a few hundred bytes
// are plenty): ELF by its magic number, Intel HEX by a first line of ':' and
// hex digits, S-record by a first line of 'S', a digit and hex digits
// (blank lines before it skipped); anything else is Binary.
ImageFileFormat imageRead_detect(const uint8_t *head, size_t n);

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
int imageRead_file(const char *path, std::vector<ImageRun> *runs, ImageFileFormat *format,
                   ImageFault *fault);

// The same for a file already in memory: n bytes at data, any of the three
// formats. Results as for imageRead_file (no system errors).
int imageRead_memory(const uint8_t *data, size_t n, std::vector<ImageRun> *runs,
                     ImageFileFormat *format, ImageFault *fault);

// Whether n bytes given as a raw image are unmistakably an addressed file:
// an ELF file by its whole 16-byte identification (magic, class 1 or 2,
// byte order 1 or 2, version 1, zero padding) and a header that fits, or a
// file that reads whole as Intel HEX or S-record (every line a record with
// its checksum, an end record, at least one byte placed). Its format, or
// Binary: a raw image that merely starts with ':' or 'S', a text file or a
// padded binary is Binary.
ImageFileFormat imageRead_addressedFormat(const uint8_t *bytes, size_t n);
