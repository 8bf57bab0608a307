#include "logLock.h"

#include <cerrno>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Opened without blocking, so that a FIFO with no reader is refused at once
// (ENXIO) instead of holding the run before its link opens; the appends
// block as usual once the flag is off again.
intptr_t logLock_open(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // A regular file is opened a second time with read access too, for the
    // last line that the next record's "prev" covers; the first open keeps
    // its refusals (a FIFO opened for reading and writing would never
    // say ENXIO). The second must reach the same file; where it cannot (a
    // log the user may append to but not read), the first one stays.
    struct stat first {};
    if (fstat(fd, &first) == 0 && S_ISREG(first.st_mode)) {
        const int rw = open(path, O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY);
        struct stat second {};
        if (rw >= 0 && fstat(rw, &second) == 0 && second.st_dev == first.st_dev &&
            second.st_ino == first.st_ino) {
            close(fd);
            return rw;
        }
        if (rw >= 0)
            close(rw);
    }
    return fd;
}

int logLock_check(const char *path)
{
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != ENOENT)
        return -1;
    // Not there: open would create it in its folder, which must exist, be
    // a folder and let this process add a file.
    const std::string name(path);
    const size_t slash = name.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : -1;
}

int logLock_regularSize(intptr_t handle, uint64_t *size)
{
    struct stat st {};
    if (fstat(static_cast<int>(handle), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return 0;
    *size = static_cast<uint64_t>(st.st_size);
    return 1;
}

long logLock_readAt(intptr_t handle, uint64_t offset, char *bytes, size_t count)
{
    ssize_t n;
    do
        n = pread(static_cast<int>(handle), bytes, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int logLock_truncate(intptr_t handle, uint64_t size)
{
    int r;
    do
        r = ftruncate(static_cast<int>(handle), static_cast<off_t>(size));
    while (r < 0 && errno == EINTR);
    return r;
}

int logLock_lock(intptr_t handle)
{
    while (flock(static_cast<int>(handle), LOCK_EX) < 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

int logLock_unlock(intptr_t handle) { return flock(static_cast<int>(handle), LOCK_UN); }

long logLock_write(intptr_t handle, const char *bytes, size_t count)
{
    ssize_t n;
    do
        n = write(static_cast<int>(handle), bytes, count);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// EINVAL: a pipe or a character device, which holds nothing to flush.
int logLock_sync(intptr_t handle)
{
    if (fsync(static_cast<int>(handle)) < 0 && errno != EINVAL)
        return -1;
    return 0;
}

int logLock_close(intptr_t handle) { return close(static_cast<int>(handle)); }
