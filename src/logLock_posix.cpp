#include "logLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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
    return fd;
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
