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
// A regular file with more than one hard link loses the link: the new bytes
// are a new file under the name given, and the file's other names keep the
// old bytes (a shell redirection would write into the one file). Chosen
// over writing in place: a reader never sees a part of the new bytes and a
// read that fails leaves the old ones whole, which matters more for a
// read-back kept as a unit's record than a second name does. Symbolic links
// are followed and stay.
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
#include <string>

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

// Which file a name comes to, so that two names of one file can be told
// apart before either is written: the device and the inode (on Windows the
// volume and the file index) of a regular file, the folder's real path and
// the last name for a name not there yet.
struct OutputFile_Id {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string path; // a name not there yet; empty for an existing file
    bool operator==(const OutputFile_Id &other) const = default;
};

// 1 with *id for a regular file or a name not there yet (links followed
// as outputFile_write follows them); 0 for "-", a FIFO, a device or any
// other kind, which takes one write after another; -1 with errno when the
// name cannot be looked at.
int outputFile_id(const char *path, OutputFile_Id *id);

// For the tests: a call made with the name a FIFO or a device is about to
// be opened under, after it was looked at (nullptr: none), so that a test
// can put something else in its place.
void outputFile_setBeforeStreamOpen(void (*hook)(const char *name));

// For the tests: the call that flushes the temporary before it is renamed
// over the name (fsync; _commit on Windows; the default when nullptr). Not
// for use while another thread writes.
void outputFile_setSync(int (*sync)(int fd));
