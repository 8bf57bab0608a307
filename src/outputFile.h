// outputFile: writing what the tool read back into the name the user gave,
// the way a shell redirection would reach that name, without ever putting
// something else in the name's place.
//
// The name is followed through its symbolic links (a chain of them; a
// relative target counts from the link's folder), and the link stays. What
// the last name is decides how the bytes go there:
// - a regular file, or no file yet in an existing folder: a temporary file
//   in the same folder takes the bytes, is synced and renamed over the name,
//   so that a reader sees the old bytes or all the new ones, never a part.
//   An existing file keeps its mode (and, when run as root, its owner and
//   group); a new one gets 0666 less the umask.
// - a FIFO, a character device or "-" (standard output, descriptor 1): the
//   bytes go straight in, with no temporary name and no truncation; "-"
//   stays open afterwards.
// - a directory, a socket, a block device: refused.
//
// outputFile_check answers before a long read whether the write can be
// expected to work; outputFile_write checks again (a name may change in
// between). Neither prints nor exits.
//
// Windows: the regular-file replacement (a temporary renamed over the name
// with MoveFileEx), "-" as standard output in binary mode and the refusal
// of a directory. Symbolic links, modes, owners, FIFOs and devices are POSIX
// matters and are not looked at there.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether path can be written as an output, without writing or creating
// anything and without blocking (a FIFO is not opened). 0, or -1 with errno:
// ENOENT for a null or empty name or a folder that does not exist (a missing
// file in an existing folder is fine); EISDIR for a directory (also through
// a link, or a name that ends in '/'); EINVAL for any other kind than a
// regular file, a FIFO, a character device or "-" (a socket, a block
// device); ELOOP for a chain of links that does not end; EACCES or EROFS
// where the caller may not write (a regular file is replaced only where its
// folder can take a new entry and the file itself may be written); EBADF
// for "-" when descriptor 1 is not open for writing; or what the system
// said about the name (ENOTDIR, ENAMETOOLONG, ...).
int outputFile_check(const char *path);

// Writes count bytes to path as the head of this file describes. Blocks
// until every byte is out (a FIFO waits for its reader). 0, or -1 with
// errno set (the refusals of outputFile_check, or the failing call's error,
// e.g. ENOSPC, EFBIG). On failure of a regular file or a new one, nothing at
// path has changed and no temporary is left behind; on failure of a FIFO, a
// device or "-", the bytes before the failure have gone out.
int outputFile_write(const char *path, const uint8_t *bytes, size_t count);
