#include "logLock.h"

#include <cerrno>
#include <string>
#include <windows.h>

namespace {

// The C error number for a Win32 error code of a file operation, for the
// caller's failure line.
int fileErrno(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES; // also what a directory given as the log gives
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return EINVAL;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    default:
        return EIO;
    }
}

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

int failed()
{
    errno = fileErrno(GetLastError());
    return -1;
}

} // namespace

// Read access for the last line that the next record's "prev" covers (and
// because LockFileEx wants a handle with read or write access); write
// access for cutting a failed append back. Every write names the end of the
// file as its offset (logLock_write), so it lands at the end wherever
// another process left it, as with append access alone.
intptr_t logLock_open(const char *path)
{
    HANDLE h = CreateFileA(path, FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = fileErrno(GetLastError());
        return -1;
    }
    return reinterpret_cast<intptr_t>(h);
}

int logLock_check(const char *path)
{
    HANDLE h = CreateFileA(path, FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 0;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) {
        errno = fileErrno(code);
        return -1;
    }
    // Not there: the folder it would be created in must be one (a missing
    // folder says ERROR_PATH_NOT_FOUND above).
    const std::string name(path);
    const size_t slash = name.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return failed();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int logLock_lock(intptr_t handle)
{
    OVERLAPPED wholeFile = {};
    if (!LockFileEx(handleOf(handle), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &wholeFile))
        return failed();
    return 0;
}

int logLock_unlock(intptr_t handle)
{
    OVERLAPPED wholeFile = {};
    if (!UnlockFileEx(handleOf(handle), 0, MAXDWORD, MAXDWORD, &wholeFile))
        return failed();
    return 0;
}

long logLock_write(intptr_t handle, const char *bytes, size_t count)
{
    if (count > MAXDWORD) {
        errno = EINVAL;
        return -1;
    }
    // Both offsets all ones: at the end of the file.
    OVERLAPPED atEnd = {};
    atEnd.Offset = MAXDWORD;
    atEnd.OffsetHigh = MAXDWORD;
    DWORD written = 0;
    if (!WriteFile(handleOf(handle), bytes, static_cast<DWORD>(count), &written, &atEnd))
        return failed();
    return static_cast<long>(written);
}

int logLock_regularSize(intptr_t handle, uint64_t *size)
{
    if (GetFileType(handleOf(handle)) != FILE_TYPE_DISK)
        return 0;
    LARGE_INTEGER n;
    if (!GetFileSizeEx(handleOf(handle), &n))
        return failed();
    *size = static_cast<uint64_t>(n.QuadPart);
    return 1;
}

long logLock_readAt(intptr_t handle, uint64_t offset, char *bytes, size_t count)
{
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = count > 0x10000000u ? 0x10000000u : static_cast<DWORD>(count);
    DWORD got = 0;
    if (!ReadFile(handleOf(handle), bytes, want, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        return failed();
    }
    return static_cast<long>(got);
}

int logLock_truncate(intptr_t handle, uint64_t size)
{
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(handleOf(handle), FileEndOfFileInfo, &end, sizeof end))
        return failed();
    return 0;
}

int logLock_sync(intptr_t handle)
{
    if (!FlushFileBuffers(handleOf(handle)))
        return failed();
    return 0;
}

int logLock_close(intptr_t handle)
{
    if (!CloseHandle(handleOf(handle)))
        return failed();
    return 0;
}
