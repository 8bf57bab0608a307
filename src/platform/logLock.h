// logLock: a file that many processes append lines to, each append under
// an exclusive lock on the whole file, so that lines never interleave. The
// calls take the platform's handle as an integer (a descriptor on POSIX, a
// HANDLE on Windows), -1 when there is none. One source file per platform:
// logLock_posix.cpp (flock, fsync) and logLock_win32.cpp (LockFileEx,
// FlushFileBuffers). Nothing here prints; every call returns 0 (or a
// count), or -1 with errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Opens path for appending, creating it (mode 0666 less the umask) when it
// is not there. Does not block: on POSIX a FIFO without a reader is refused
// (ENXIO). A regular file is also opened for reading where the caller may
// read it, for logLock_readAt. The handle, or -1 with errno.
intptr_t logLock_open(const char *path);

// The checks of logLock_open without creating or writing anything, for a
// run that only looks (a dry run): 0 when logLock_open would open path, or
// -1 with the errno it would give (a directory, a FIFO without a reader,
// a missing folder, no permission). An existing file is opened for writing
// and closed again, untouched; a FIFO's reader therefore sees one writer
// come and go. A file that is not there must have a folder that takes new
// files.
int logLock_check(const char *path);

// Whether the handle is a regular file (a pipe, a terminal or a device is
// not), and its size when it is: 1 with *size, 0 for another kind, -1 with
// errno.
int logLock_regularSize(intptr_t handle, uint64_t *size);

// Reads up to count bytes at offset: the count read (0 at the end), or -1
// with errno (EBADF for a file opened without read access).
long logLock_readAt(intptr_t handle, uint64_t offset, char *bytes, size_t count);

// Cuts a regular file back to size bytes. 0, or -1 with errno.
int logLock_truncate(intptr_t handle, uint64_t size);

// Takes the exclusive lock on the whole file; blocks while another process
// holds it, and is restarted after a signal (the record of an interrupted
// run is written after the interruption, and must not be lost to a second
// signal that the run chose to catch).
int logLock_lock(intptr_t handle);
int logLock_unlock(intptr_t handle);

// One write of count bytes at the end of the file (wherever another process
// left it), restarted after a signal: the count written (possibly short),
// or -1 with errno.
long logLock_write(intptr_t handle, const char *bytes, size_t count);

// Flushes the file to the disk. A pipe or a device, which holds nothing to
// flush, is no failure.
int logLock_sync(intptr_t handle);

// Closes the handle. 0, or -1 with errno; the handle is closed either way.
int logLock_close(intptr_t handle);
