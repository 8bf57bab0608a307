#include "outputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <atomic>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// ".XXXXXX": what the temporary adds to the final name.
constexpr size_t SUFFIX_LENGTH = 7;

// The final name's first bytes, cut so that they and the suffix fit in
// nameMax bytes. Chosen over a fixed short name such as ".kvtmp.XXXXXX":
// for every name of ordinary length the temporary looks as it always has
// ("af1.bin.Ab3xQ9"), so one left by a power cut still tells which output
// it was; only a name near the limit loses its tail. The cut never splits a
// UTF-8 sequence, since a file system that insists on valid UTF-8 names
// would refuse the temporary for a name it takes.
std::string temporaryStem(const std::string &base, size_t nameMax)
{
    const size_t room = nameMax > SUFFIX_LENGTH ? nameMax - SUFFIX_LENGTH : 0;
    if (base.size() <= room)
        return base;
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
        cut--;
    return base.substr(0, cut);
}

bool isStandardOutput(const char *path) { return std::strcmp(path, "-") == 0; }

int platformSync(int fd);
int (*syncFile)(int fd) = platformSync;

// One write call of the platform: the count written, or -1 with errno.
long writeSome(int fd, const uint8_t *bytes, size_t count);

// Every byte, retrying short writes (a FIFO, a signal) and EINTR.
int writeAll(int fd, const uint8_t *bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const long n = writeSome(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

void outputFile_setSync(int (*sync)(int fd)) { syncFile = sync != nullptr ? sync : platformSync; }

#ifdef _WIN32

// ---------------------------------------------------------------------------
// Windows: no links, modes or FIFOs to honour (POSIX matters); a regular
// file is replaced with MoveFileEx as before, "-" is standard output.

namespace {

constexpr size_t WIN_NAME_MAX = 255;

// Up to and including the last separator, or the drive of "C:name"; ""
// for a name in the current folder.
std::string folderPrefix(const std::string &name)
{
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        return name.substr(0, slash + 1);
    if (name.size() >= 2 && name[1] == ':')
        return name.substr(0, 2);
    return "";
}

int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

int platformSync(int fd) { return _commit(fd); }

long writeSome(int fd, const uint8_t *bytes, size_t count)
{
    const unsigned chunk = count > 0x40000000u ? 0x40000000u : static_cast<unsigned>(count);
    return _write(fd, bytes, chunk);
}

int writeStandardOutput(const uint8_t *bytes, size_t count)
{
    // What the program printed before comes first.
    if (std::fflush(stdout) != 0)
        return -1;
    // Binary, so that a 0x0A byte does not leave as 0x0D 0x0A; the mode
    // comes back afterwards for the text that follows.
    const int old = _setmode(1, _O_BINARY);
    if (old < 0)
        return -1;
    int r = writeAll(1, bytes, count);
    const int saved = errno;
    _setmode(1, old);
    errno = saved;
    return r;
}

int replaceFile(const char *from, const char *to)
{
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = errnoOf(GetLastError());
    return -1;
}

} // namespace

int outputFile_check(const char *path)
{
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (isStandardOutput(path)) {
        if (_get_osfhandle(1) == -1) {
            errno = EBADF;
            return -1;
        }
        return 0;
    }
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            errno = EISDIR;
            return -1;
        }
        return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
        errno = errnoOf(error);
        return -1;
    }
    const std::string folder = folderPrefix(path);
    if (folder.empty())
        return 0;
    const DWORD folderAttributes = GetFileAttributesA(folder.c_str());
    if (folderAttributes == INVALID_FILE_ATTRIBUTES) {
        errno = ENOENT;
        return -1;
    }
    if (!(folderAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// No FIFOs or devices are written on Windows: nothing to call.
void outputFile_setBeforeStreamOpen(void (*)(const char *)) {}

int outputFile_id(const char *path, OutputFile_Id *id)
{
    *id = OutputFile_Id{};
    if (path == nullptr || *path == '\0' || isStandardOutput(path))
        return 0;
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        const bool disk = GetFileType(h) == FILE_TYPE_DISK;
        const bool known = disk && GetFileInformationByHandle(h, &info);
        CloseHandle(h);
        if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return 0;
        id->device = info.dwVolumeSerialNumber;
        id->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        return 1;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
        errno = errnoOf(error);
        return -1;
    }
    // Windows names are the same whatever their case.
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) {
        errno = ENAMETOOLONG;
        return -1;
    }
    id->path = full;
    for (char &c : id->path)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return 1;
}

int outputFile_write(const char *path, const uint8_t *bytes, size_t count)
{
    if (outputFile_check(path) < 0)
        return -1;
    if (isStandardOutput(path))
        return writeStandardOutput(bytes, count);
    // The temporary sits beside the target: the same volume, so that
    // MoveFileEx replaces the target in one step.
    const std::string name = path;
    const std::string prefix = folderPrefix(name);
    std::string temporary =
        prefix + temporaryStem(name.substr(prefix.size()), WIN_NAME_MAX) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return -1;
    _setmode(fd, _O_BINARY);
    // Windows has no fsync; _commit asks the system to write the file's
    // buffers out before the rename.
    bool ok = writeAll(fd, bytes, count) == 0 && syncFile(fd) == 0;
    int saved = errno;
    if (_close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && replaceFile(temporary.c_str(), path) == 0)
        return 0;
    if (ok)
        saved = errno;
    std::remove(temporary.c_str());
    errno = saved;
    return -1;
}

#else

// ---------------------------------------------------------------------------
// POSIX

namespace {

// The kernel's own bound on the links it follows for one name.
constexpr int MAX_LINKS = 40;

// What a name comes to once its links are followed.
struct Target {
    std::string name; // the last name of the chain
    bool exists = false;
    struct stat st {}; // of that name (never a link) when it exists
};

// Up to and including the last '/'; "" for a name in the current folder.
std::string folderPrefix(const std::string &name)
{
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

std::string folderOf(const std::string &name)
{
    const std::string prefix = folderPrefix(name);
    return prefix.empty() ? "." : prefix;
}

// The effective ids decide, as they do for the open and the rename.
int mayWrite(const std::string &name, int mode)
{
    return faccessat(AT_FDCWD, name.c_str(), mode, AT_EACCESS);
}

int readLink(const std::string &name, off_t size, std::string *target)
{
    // st_size is the target's length for most file systems, 0 for some.
    std::string buffer(size > 0 ? static_cast<size_t>(size) + 1 : 256, '\0');
    for (;;) {
        const ssize_t n = readlink(name.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return -1;
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            *target = buffer;
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Follows path's links by hand rather than letting open do it: a link whose
// target does not exist yet must create that target, and the rename must
// replace the target, not the link.
int resolve(const char *path, Target *t)
{
    std::string name = path;
    for (int links = 0;; links++) {
        if (lstat(name.c_str(), &t->st) != 0) {
            if (errno != ENOENT)
                return -1;
            break;
        }
        if (!S_ISLNK(t->st.st_mode)) {
            t->name = name;
            t->exists = true;
            return 0;
        }
        if (links == MAX_LINKS) {
            errno = ELOOP;
            return -1;
        }
        std::string target;
        if (readLink(name, t->st.st_size, &target) < 0)
            return -1;
        name = !target.empty() && target[0] == '/' ? target : folderPrefix(name) + target;
    }
    // No such name: a new file, which needs a last component to create
    // (open with O_CREAT says EISDIR to "new/") in a folder that exists.
    if (name.back() == '/') {
        errno = EISDIR;
        return -1;
    }
    struct stat folder {};
    if (stat(folderOf(name).c_str(), &folder) != 0)
        return -1;
    if (!S_ISDIR(folder.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    t->name = name;
    t->exists = false;
    return 0;
}

bool isStream(const struct stat &st) { return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode); }

// Whether the resolved name takes the bytes. EINVAL for the kinds that are
// no output: "Invalid argument" tells that the name given is the fault; the
// ENXIO that open gives for a socket ("No such device or address") would
// mislead for a block device, which is there.
int admit(const Target &t)
{
    if (!t.exists)
        return mayWrite(folderOf(t.name), W_OK | X_OK);
    if (S_ISDIR(t.st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (isStream(t.st))
        return mayWrite(t.name, W_OK);
    if (!S_ISREG(t.st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // The rename only needs the folder; a file its owner made read-only is
    // still refused, as a redirection would refuse it, so that a rename
    // does not get round the protection.
    if (mayWrite(folderOf(t.name), W_OK | X_OK) != 0)
        return -1;
    return mayWrite(t.name, W_OK);
}

long writeSome(int fd, const uint8_t *bytes, size_t count)
{
    return static_cast<long>(write(fd, bytes, count));
}

int platformSync(int fd) { return fsync(fd); }

int writeStandardOutput(const uint8_t *bytes, size_t count)
{
    // What the program printed through stdio before comes first.
    if (std::fflush(stdout) != 0)
        return -1;
    return writeAll(STDOUT_FILENO, bytes, count);
}

// No O_TRUNC (a device has nothing to truncate, and a FIFO would not be one
// if the name changed in between), no O_CREAT: the name must still be what
// admit saw.
void (*beforeStreamOpen)(const char *name) = nullptr;

int writeStream(const Target &t, const uint8_t *bytes, size_t count)
{
    if (beforeStreamOpen != nullptr)
        beforeStreamOpen(t.name.c_str());
    const int fd = open(t.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && (st.st_mode & S_IFMT) != (t.st.st_mode & S_IFMT)) {
        // Replaced by something else since the look: write into nothing
        // that was not checked.
        errno = EAGAIN;
        ok = false;
    }
    ok = ok && writeAll(fd, bytes, count) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok ? 0 : -1;
}

// A name of six letters and digits after stem that is free in dir; the
// file opened for writing. mkstemp cannot work relative to a folder's
// descriptor, which keeps the temporary's path short (a long folder plus the
// temporary could pass PATH_MAX where the final name does not) and pins the
// folder between the creation and the rename.
int makeTemporary(int dir, const std::string &stem, mode_t mode, std::string *name)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<uint64_t> calls{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                     (static_cast<uint64_t>(getpid()) << 40) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15u);
    // O_EXCL makes any taken name harmless; the tries only bound the loop.
    for (int attempt = 0; attempt < 100; attempt++) {
        // splitmix64: well spread from a poor seed.
        state += 0x9E3779B97F4A7C15u;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        *name = stem + ".";
        for (int i = 0; i < 6; i++, z /= sizeof letters - 1)
            *name += letters[z % (sizeof letters - 1)];
        const int fd = openat(dir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The old file's owner and group (root only can give a file away; others
// keep the group where they belong to it), then its mode: after the chown,
// which clears set-id bits.
int keepOwnerAndMode(int fd, const struct stat &old)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return -1;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (geteuid() == 0) {
            if (fchown(fd, old.st_uid, old.st_gid) != 0)
                return -1;
        } else if (now.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // Not in that group: the file can only come back with ours, as
            // any rename-based replacement by another user would.
        }
    }
    return fchmod(fd, old.st_mode & 07777);
}

int replace(const Target &t, const uint8_t *bytes, size_t count)
{
    const std::string prefix = folderPrefix(t.name);
    const std::string base = t.name.substr(prefix.size());
    const std::string folder = prefix.empty() ? "." : prefix;
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
    // A folder we may write and enter but not list still takes the file.
    if (dir < 0 && errno == EACCES)
        dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    if (dir < 0)
        return -1;
    // The folder's own limit: a few file systems allow less than NAME_MAX.
    const long limit = fpathconf(dir, _PC_NAME_MAX);
    const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
    std::string temporary;
    // An existing file's bytes may be secret: its temporary starts private
    // and gets the old mode before any byte goes in. A new file is created
    // as any other, so that the umask and a default ACL of the folder apply.
    const int fd =
        makeTemporary(dir, temporaryStem(base, nameMax), t.exists ? 0600 : 0666, &temporary);
    if (fd < 0) {
        const int saved = errno;
        close(dir);
        errno = saved;
        return -1;
    }
    bool ok = (!t.exists || keepOwnerAndMode(fd, t.st) == 0) && writeAll(fd, bytes, count) == 0 &&
              syncFile(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && renameat(dir, temporary.c_str(), dir, base.c_str()) == 0) {
        // The rename on disk too. Only a wish: the new bytes are in place
        // now, so a folder that cannot be synced (an O_PATH descriptor, a
        // file system without it) is no failure.
        (void)fsync(dir);
        close(dir);
        return 0;
    }
    if (ok)
        saved = errno;
    unlinkat(dir, temporary.c_str(), 0);
    close(dir);
    errno = saved;
    return -1;
}

// 1 for "-", 0 for a name resolved into *t and admitted, -1 refused.
int look(const char *path, Target *t)
{
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (isStandardOutput(path)) {
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            errno = EBADF;
            return -1;
        }
        return 1;
    }
    if (resolve(path, t) < 0 || admit(*t) < 0)
        return -1;
    return 0;
}

} // namespace

void outputFile_setBeforeStreamOpen(void (*hook)(const char *name)) { beforeStreamOpen = hook; }

int outputFile_check(const char *path)
{
    Target t;
    return look(path, &t) < 0 ? -1 : 0;
}

int outputFile_id(const char *path, OutputFile_Id *id)
{
    *id = OutputFile_Id{};
    if (path == nullptr || *path == '\0' || isStandardOutput(path))
        return 0;
    Target t;
    if (resolve(path, &t) < 0)
        return -1;
    if (t.exists) {
        if (!S_ISREG(t.st.st_mode))
            return 0;
        id->device = static_cast<uint64_t>(t.st.st_dev);
        id->inode = static_cast<uint64_t>(t.st.st_ino);
        return 1;
    }
    // Not there yet: the folder by its real path (".", "a/../b" and a
    // link to the folder all come to one), then the last name.
    char *folder = realpath(folderOf(t.name).c_str(), nullptr);
    if (folder == nullptr)
        return -1;
    id->path = std::string(folder) + "/" + t.name.substr(folderPrefix(t.name).size());
    std::free(folder);
    return 1;
}

int outputFile_write(const char *path, const uint8_t *bytes, size_t count)
{
    Target t;
    const int kind = look(path, &t);
    if (kind < 0)
        return -1;
    if (kind == 1)
        return writeStandardOutput(bytes, count);
    if (t.exists && isStream(t.st))
        return writeStream(t, bytes, count);
    return replace(t, bytes, count);
}

#endif
