// outputFile: where the bytes land for every kind of name. Each case of the
// table builds a scene in a fresh folder (the current folder while it runs),
// takes a picture of the folder's tree (kind, bytes, link target, mode,
// owner and device number of every entry), checks and writes a name, and
// takes the picture again: on success only the target may differ (the new
// bytes, with its old mode and owner, or as a new file), on failure nothing
// may, so that a temporary left behind, a link replaced or a device turned
// into a file all show. FIFOs and "-" need a reader and descriptor 1 of
// their own and have their own tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <utility>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "outputFile.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::TempDir;

// What an unprivileged run is made of when the suite runs as root.
constexpr uid_t NOBODY = 65534;

// ---------------------------------------------------------------------------
// The picture of a tree

struct Entry {
    char kind = '?'; // f d l p c b s
    Bytes bytes;     // a regular file's
    std::string link;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t rdev = 0;
    bool operator==(const Entry &) const = default;
};

void PrintTo(const Entry &e, std::ostream *os)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode));
    *os << e.kind << " mode " << mode << " owner " << e.uid << ":" << e.gid;
    if (e.kind == 'f')
        *os << " " << e.bytes.size() << " bytes";
    if (e.kind == 'l')
        *os << " -> " << e.link;
    if (e.kind == 'c' || e.kind == 'b')
        *os << " device " << major(e.rdev) << "," << minor(e.rdev);
}

using Tree = std::map<std::string, Entry>;

char kindOf(mode_t mode)
{
    static const std::pair<mode_t, char> kinds[] = {
        {S_IFREG, 'f'}, {S_IFDIR, 'd'}, {S_IFLNK, 'l'},  {S_IFIFO, 'p'},
        {S_IFCHR, 'c'}, {S_IFBLK, 'b'}, {S_IFSOCK, 's'},
    };
    for (const auto &[type, letter] : kinds)
        if ((mode & S_IFMT) == type)
            return letter;
    return '?';
}

// Every entry below root by its name relative to root; links and devices
// are recorded, never followed or opened.
void pictureInto(const std::string &root, const std::string &relative, Tree *tree)
{
    DIR *d = opendir((root + "/" + relative).c_str());
    ASSERT_NE(d, nullptr) << root << "/" << relative << ": " << std::strerror(errno);
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + rel;
        struct stat st {};
        ASSERT_EQ(lstat(full.c_str(), &st), 0) << full;
        Entry entry;
        entry.kind = kindOf(st.st_mode);
        entry.mode = st.st_mode & 07777;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        entry.rdev = entry.kind == 'c' || entry.kind == 'b' ? st.st_rdev : 0;
        if (entry.kind == 'f')
            entry.bytes = kvtest::readFile(full);
        if (entry.kind == 'l') {
            char target[4096];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            ASSERT_GE(n, 0) << full;
            entry.link.assign(target, static_cast<size_t>(n));
        }
        (*tree)[rel] = entry;
        if (entry.kind == 'd')
            pictureInto(root, rel, tree);
    }
}

Tree picture(const std::string &root)
{
    Tree tree;
    pictureInto(root, "", &tree);
    return tree;
}

// ---------------------------------------------------------------------------
// What a case changes about the process, each given back on leaving

struct InFolder {
    int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    explicit InFolder(const std::string &path) { EXPECT_EQ(chdir(path.c_str()), 0) << path; }
    ~InFolder()
    {
        EXPECT_EQ(fchdir(back), 0);
        close(back);
    }
};

struct Umask {
    mode_t old;
    explicit Umask(mode_t mask) : old(umask(mask)) {}
    ~Umask() { umask(old); }
};

// As root: the effective ids of an ordinary user, so that permissions
// count. Otherwise the caller is one already.
struct Unprivileged {
    bool dropped = false;
    explicit Unprivileged(bool wanted)
    {
        if (!wanted || geteuid() != 0)
            return;
        EXPECT_EQ(setegid(NOBODY), 0);
        EXPECT_EQ(seteuid(NOBODY), 0);
        dropped = true;
    }
    ~Unprivileged()
    {
        if (!dropped)
            return;
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
    }
};

// A file-size limit (0: none): a write past it fails with EFBIG instead of
// ending the process with SIGXFSZ.
struct FileSizeLimit {
    rlimit old{};
    struct sigaction oldAction {};
    bool set = false;
    explicit FileSizeLimit(rlim_t limit)
    {
        if (limit == 0)
            return;
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
        rlimit lower = old;
        lower.rlim_cur = limit;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
        set = true;
    }
    ~FileSizeLimit()
    {
        if (!set)
            return;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        sigaction(SIGXFSZ, &oldAction, nullptr);
    }
};

// ---------------------------------------------------------------------------
// Scenes: what a case builds in the current folder (a fresh one) before it
// writes.

struct Step {
    enum Kind { File, Link, AbsoluteLink, Folder, Socket, CharDevice, BlockDevice, GiveAway } kind;
    std::string name;
    std::string target = ""; // a link's
    mode_t mode = 0644;      // a file's or folder's
    unsigned devMajor = 0, devMinor = 0;
};

Step file(const std::string &name, mode_t mode = 0644) { return {Step::File, name, "", mode}; }
Step folder(const std::string &name, mode_t mode = 0755) { return {Step::Folder, name, "", mode}; }
Step linkTo(const std::string &name, const std::string &target) { return {Step::Link, name, target}; }
// A link to target by its whole path from /.
Step absoluteLink(const std::string &name, const std::string &target)
{
    return {Step::AbsoluteLink, name, target};
}
Step socketNode(const std::string &name) { return {Step::Socket, name}; }
// A device node here rather than the machine's own, so that a fault turns
// this copy into a file and not /dev/null.
Step charDevice(const std::string &name, unsigned maj, unsigned min)
{
    return {Step::CharDevice, name, "", 0666, maj, min};
}
Step blockDevice(const std::string &name) { return {Step::BlockDevice, name, "", 0666, 7, 0}; }
// The file to an ordinary user and group.
Step giveAway(const std::string &name) { return {Step::GiveAway, name}; }

// Builds a step; a reason to skip the case when this system cannot.
std::string build(const Step &step, const TempDir &dir)
{
    const char *name = step.name.c_str();
    switch (step.kind) {
    case Step::File: {
        const Bytes old = kvtest::patternBytes(10, 99);
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
        EXPECT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        close(fd);
        EXPECT_EQ(chmod(name, step.mode), 0);
        return "";
    }
    case Step::Folder:
        EXPECT_EQ(mkdir(name, 0700), 0) << name << ": " << std::strerror(errno);
        EXPECT_EQ(chmod(name, step.mode), 0);
        return "";
    case Step::Link:
    case Step::AbsoluteLink: {
        const std::string target = step.kind == Step::Link ? step.target : dir.file(step.target);
        EXPECT_EQ(symlink(target.c_str(), name), 0) << name << ": " << std::strerror(errno);
        return "";
    }
    case Step::Socket: {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, name, sizeof sa.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << std::strerror(errno);
        close(fd);
        return "";
    }
    case Step::CharDevice:
    case Step::BlockDevice: {
        if (geteuid() != 0)
            return "making a device node needs root";
        const mode_t kind = step.kind == Step::CharDevice ? S_IFCHR : S_IFBLK;
        if (mknod(name, kind | step.mode, makedev(step.devMajor, step.devMinor)) != 0)
            return std::string("mknod: ") + std::strerror(errno);
        const int fd = kind == S_IFCHR ? open(name, O_WRONLY | O_CLOEXEC) : -2;
        if (fd == -1)
            return std::string("device nodes do not open here (nodev?): ") + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return "";
    }
    case Step::GiveAway:
        if (geteuid() != 0)
            return "only root can give a file to another owner";
        EXPECT_EQ(chown(name, NOBODY, NOBODY), 0) << std::strerror(errno);
        return "";
    }
    return "unknown step";
}

// ---------------------------------------------------------------------------
// The table

struct WriteCase {
    std::string name;
    std::vector<Step> scene;
    std::string path;         // the name written
    int checkError;           // 0: outputFile_check says yes
    int writeError;           // 0: outputFile_write succeeds
    std::string target;       // where the bytes land; "": nowhere in the tree
    bool unprivileged = false; // as an ordinary user (root drops to nobody)
    rlim_t fileSizeLimit = 0;
};
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

const std::string NAME_250(250, 'n');
const std::string NAME_255(255, 'n');
const std::string NAME_256(256, 'n');
// 127 two-byte letters and one more byte: 255 bytes, where the cut that makes
// room for the temporary's suffix falls inside a letter. (That the cut then
// keeps whole letters shows only on a file system that insists on UTF-8
// names; this one takes any bytes.)
std::string utf8Name255()
{
    std::string s;
    for (int i = 0; i < 127; i++)
        s += "\xC3\xA9";
    return s + "x";
}

std::vector<WriteCase> writeCases()
{
    return {
        {"NewFile", {}, "out.bin", 0, 0, "out.bin"},
        {"ExistingFile", {file("out.bin")}, "out.bin", 0, 0, "out.bin"},
        {"ExistingFileKeepsMode600", {file("out.bin", 0600)}, "out.bin", 0, 0, "out.bin"},
        {"ExistingFileKeepsMode640", {file("out.bin", 0640)}, "out.bin", 0, 0, "out.bin"},
        {"ExistingFileKeepsOwnerAndGroup", {file("out.bin", 0640), giveAway("out.bin")}, "out.bin", 0, 0,
         "out.bin"},
        {"Symlink", {file("t.bin"), linkTo("l", "t.bin")}, "l", 0, 0, "t.bin"},
        {"SymlinkWithAbsoluteTarget", {file("t.bin", 0600), absoluteLink("l", "t.bin")}, "l", 0, 0, "t.bin"},
        {"DanglingSymlinkCreatesTarget", {linkTo("l", "t.bin")}, "l", 0, 0, "t.bin"},
        {"ChainOfTwoLinks", {file("t.bin", 0600), linkTo("b", "t.bin"), linkTo("a", "b")}, "a", 0, 0, "t.bin"},
        {"DanglingChainOfTwoLinks", {linkTo("b", "t.bin"), linkTo("a", "b")}, "a", 0, 0, "t.bin"},
        // "t.bin" counts from sub/, not from the current folder.
        {"RelativeTargetFromTheLinksFolder", {folder("sub"), linkTo("sub/l", "t.bin")}, "sub/l", 0, 0,
         "sub/t.bin"},
        {"LinkIntoOtherFolder", {folder("sub"), file("sub/t.bin"), linkTo("l", "sub/t.bin")}, "l", 0, 0,
         "sub/t.bin"},
        {"Name250Bytes", {}, NAME_250, 0, 0, NAME_250},
        {"Name255Bytes", {}, NAME_255, 0, 0, NAME_255},
        {"ExistingName255Bytes", {file(NAME_255, 0600)}, NAME_255, 0, 0, NAME_255},
        {"Utf8Name255Bytes", {}, utf8Name255(), 0, 0, utf8Name255()},
        {"DirectoryRefused", {folder("sub"), file("sub/keep")}, "sub", EISDIR, EISDIR, ""},
        {"LinkToDirectoryRefused", {folder("sub"), linkTo("l", "sub")}, "l", EISDIR, EISDIR, ""},
        {"NameEndingInSlashRefused", {}, "new/", EISDIR, EISDIR, ""},
        {"SocketRefused", {socketNode("sock")}, "sock", EINVAL, EINVAL, ""},
        {"BlockDeviceRefused", {blockDevice("block")}, "block", EINVAL, EINVAL, ""},
        // The null device's numbers: it stays a device and takes the bytes.
        {"CharacterDevice", {charDevice("null", 1, 3)}, "null", 0, 0, ""},
        // The full device's numbers: its refusal comes back.
        {"CharacterDeviceThatRefuses", {charDevice("full", 1, 7)}, "full", 0, ENOSPC, ""},
        {"EmptyName", {}, "", ENOENT, ENOENT, ""},
        {"MissingFolder", {}, "nofolder/out.bin", ENOENT, ENOENT, ""},
        {"DanglingSymlinkIntoMissingFolder", {linkTo("l", "nofolder/t.bin")}, "l", ENOENT, ENOENT, ""},
        {"FileAsFolder", {file("f.bin")}, "f.bin/out.bin", ENOTDIR, ENOTDIR, ""},
        {"Name256BytesTooLong", {}, NAME_256, ENAMETOOLONG, ENAMETOOLONG, ""},
        {"LinkLoop", {linkTo("a", "b"), linkTo("b", "a")}, "a", ELOOP, ELOOP, ""},
        {"ReadOnlyFolder", {folder("ro", 0555)}, "ro/out.bin", EACCES, EACCES, "", true},
        // Anyone may rename in the folder, but the file is read-only.
        {"ReadOnlyFileInWritableFolder", {folder("open", 0777), file("open/out.bin", 0444)}, "open/out.bin",
         EACCES, EACCES, "", true},
        // A write that fails halfway: the old file stays, the temporary goes.
        {"ExistingFilePastTheSizeLimit", {file("out.bin")}, "out.bin", 0, EFBIG, "", false, 1000},
        {"NewFilePastTheSizeLimit", {}, "out.bin", 0, EFBIG, "", false, 1000},
    };
}

class OutputFileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(OutputFileWrite, LandsOnTheTargetOrChangesNothing)
{
    const WriteCase &c = GetParam();
    TempDir dir;
    InFolder inside(dir.path);
    Umask mask(022);
    // An ordinary user must be able to reach the folder.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    for (const Step &step : c.scene) {
        const std::string skip = build(step, dir);
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }
    ASSERT_FALSE(HasFailure()) << "the scene could not be built";
    const std::string &name = c.path;
    const Bytes bytes = kvtest::patternBytes(5000, 7);
    const Tree before = picture(dir.path);

    int checked, written, checkErrno, writeErrno;
    uid_t uid;
    gid_t gid;
    {
        Unprivileged user(c.unprivileged);
        FileSizeLimit limit(c.fileSizeLimit);
        uid = geteuid();
        gid = getegid();
        errno = 0;
        checked = outputFile_check(name.c_str());
        checkErrno = errno;
        errno = 0;
        written = outputFile_write(name.c_str(), bytes.data(), bytes.size());
        writeErrno = errno;
    }
    if (c.checkError == 0) {
        EXPECT_EQ(checked, 0) << std::strerror(checkErrno);
    } else {
        EXPECT_EQ(checked, -1);
        EXPECT_EQ(checkErrno, c.checkError) << std::strerror(checkErrno);
    }
    if (c.writeError == 0) {
        EXPECT_EQ(written, 0) << std::strerror(writeErrno);
    } else {
        EXPECT_EQ(written, -1);
        EXPECT_EQ(writeErrno, c.writeError) << std::strerror(writeErrno);
    }

    Tree expected = before;
    if (c.writeError == 0 && !c.target.empty()) {
        auto old = before.find(c.target);
        if (old != before.end()) {
            expected[c.target].bytes = bytes; // mode and owner as they were
        } else {
            Entry fresh;
            fresh.kind = 'f';
            fresh.bytes = bytes;
            fresh.mode = 0644; // 0666 less the umask
            fresh.uid = uid;
            fresh.gid = gid;
            expected[c.target] = fresh;
        }
    }
    const Tree after = picture(dir.path);
    EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFileWrite, ::testing::ValuesIn(writeCases()),
                         [](const auto &info) { return info.param.name; });

std::set<std::string> entries(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &[name, entry] : picture(folder))
        names.insert(name);
    return names;
}

// ---------------------------------------------------------------------------
// A FIFO

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions++; }

// Everything until the writer closes; false when it did not within the
// bound (which only stops a hang).
bool readToEnd(int fd, Bytes *got)
{
    uint8_t buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            got->insert(got->end(), buffer, buffer + n);
    }
}

TEST(OutputFileFifo, ReaderGetsExactlyTheBytesAcrossAnInterruptedWrite)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(outputFile_check(fifo.c_str()), 0) << "a look that does not wait for a reader";
    // Opened first, so that the writer's open does not wait; the writer's
    // close is then the end of the stream.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const Bytes bytes = kvtest::patternBytes(4 * static_cast<size_t>(capacity), 11);

    // A signal without SA_RESTART while the writer waits on the full pipe
    // ends its write call early: the rest must follow in further calls.
    struct sigaction count {}, old {};
    count.sa_handler = countInterruption;
    ASSERT_EQ(sigaction(SIGUSR1, &count, &old), 0);
    interruptions = 0;
    const pthread_t writer = pthread_self();
    Bytes got;
    bool full = false, ended = false;
    std::thread drain([&] {
        // The pipe full: the writer is inside its one write call for all
        // the bytes and cannot leave it before this side reads.
        full = kvtest::waitUntil([&] {
            int queued = 0;
            return ioctl(reader, FIONREAD, &queued) == 0 && queued >= capacity;
        });
        if (full)
            pthread_kill(writer, SIGUSR1);
        ended = readToEnd(reader, &got);
    });
    errno = 0;
    const int r = outputFile_write(fifo.c_str(), bytes.data(), bytes.size());
    const int e = errno;
    drain.join();
    close(reader);
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(r, 0) << std::strerror(e);
    EXPECT_TRUE(full) << "the writer never filled the pipe";
    EXPECT_EQ(interruptions.load(), 1);
    EXPECT_TRUE(ended) << "the writer never closed";
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the reader got other bytes";
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"fifo"})) << "a temporary appeared";
}

// ---------------------------------------------------------------------------
// "-"

// Descriptor 1 on fd for the object's life; stdio flushed on the way in and
// out, so that nothing of the test's own output goes astray.
struct StandardOutputOn {
    int saved;
    explicit StandardOutputOn(int fd)
    {
        std::fflush(stdout);
        saved = dup(1);
        EXPECT_GE(saved, 0);
        EXPECT_EQ(dup2(fd, 1), 1);
    }
    ~StandardOutputOn()
    {
        std::fflush(stdout);
        EXPECT_EQ(dup2(saved, 1), 1);
        close(saved);
    }
};

TEST(OutputFileStandardOutput, WritesDescriptorOneAfterPrintedTextAndLeavesItOpen)
{
    TempDir dir;
    const std::string sink = dir.file("stdout.bin");
    const int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const Bytes bytes = kvtest::patternBytes(5000, 13);
    int checked, r, e;
    bool stillOpen;
    {
        InFolder inside(dir.path); // a file named "-" would show here
        StandardOutputOn redirect(fd);
        // Still in stdio's buffer (no newline): it must come out first.
        std::fputs("head", stdout);
        checked = outputFile_check("-");
        errno = 0;
        r = outputFile_write("-", bytes.data(), bytes.size());
        e = errno;
        stillOpen = fcntl(1, F_GETFD) != -1;
    }
    close(fd);
    EXPECT_EQ(checked, 0);
    ASSERT_EQ(r, 0) << std::strerror(e);
    EXPECT_TRUE(stillOpen) << "descriptor 1 was closed";
    Bytes expected = {'h', 'e', 'a', 'd'};
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(kvtest::readFile(sink) == expected) << "other bytes or another order on descriptor 1";
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"stdout.bin"}));
}

TEST(OutputFileStandardOutput, RefusedWhenDescriptorOneIsReadOnly)
{
    TempDir dir;
    const std::string source = dir.write("in.bin", Bytes(4, 1));
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Bytes bytes(10, 0x33);
    int checked, checkErrno, r, writeErrno;
    {
        StandardOutputOn redirect(fd);
        errno = 0;
        checked = outputFile_check("-");
        checkErrno = errno;
        errno = 0;
        r = outputFile_write("-", bytes.data(), bytes.size());
        writeErrno = errno;
    }
    close(fd);
    EXPECT_EQ(checked, -1);
    EXPECT_EQ(checkErrno, EBADF);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(writeErrno, EBADF);
    EXPECT_EQ(kvtest::readFile(source), Bytes(4, 1));
}

} // namespace

namespace {

// ---- the flush before the rename, and a stream that changed its kind ----

struct SyncSeen {
    int calls = 0;
    bool failNext = false;
    std::string target; // the final name
    off_t tempSize = -1;
    Bytes targetThen;   // the final name's bytes while the temporary is flushed
};
SyncSeen syncSeen;

Bytes bytesOf(const std::string &path)
{
    return kvtest::readFile(path);
}

int countedSync(int fd)
{
    syncSeen.calls++;
    struct stat st {};
    if (fstat(fd, &st) == 0)
        syncSeen.tempSize = st.st_size;
    syncSeen.targetThen = bytesOf(syncSeen.target);
    if (syncSeen.failNext) {
        errno = EIO;
        return -1;
    }
    return fsync(fd);
}

// The temporary is flushed once, whole, while the name still holds the old
// bytes: the rename comes after the flush. A flush that fails leaves the
// old bytes and no temporary.
TEST(OutputFileSync, FlushedWholeBeforeTheRename)
{
    kvtest::TempDir dir;
    const std::string target = dir.write("af1.bin", {9, 9});
    const Bytes fresh = {1, 2, 3, 4, 5};
    outputFile_setSync(countedSync);
    syncSeen = SyncSeen{};
    syncSeen.target = target;
    EXPECT_EQ(outputFile_write(target.c_str(), fresh.data(), fresh.size()), 0);
    EXPECT_EQ(syncSeen.calls, 1);
    EXPECT_EQ(syncSeen.tempSize, static_cast<off_t>(fresh.size()));
    EXPECT_EQ(syncSeen.targetThen, (Bytes{9, 9}));
    EXPECT_EQ(bytesOf(target), fresh);

    syncSeen = SyncSeen{};
    syncSeen.target = target;
    syncSeen.failNext = true;
    const Bytes other = {7};
    errno = 0;
    EXPECT_EQ(outputFile_write(target.c_str(), other.data(), other.size()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(syncSeen.calls, 1);
    outputFile_setSync(nullptr);
    EXPECT_EQ(bytesOf(target), fresh);
    int entries = 0;
    DIR *d = opendir(dir.path.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 1) << "a temporary was left behind";
}

std::string swapContent;

// The FIFO that was looked at is replaced by a regular file holding
// swapContent just before it is opened.
void swapForAFile(const char *name)
{
    unlink(name);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, swapContent.data(), swapContent.size());
        close(fd);
    }
}

// A FIFO swapped for a regular file between the look and the open: the
// file is not written into (without truncation its tail would stay).
TEST(OutputFileStream, ANodeThatChangedKindIsNotWritten)
{
    kvtest::TempDir dir;
    const std::string fifo = dir.file("out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    swapContent = "0123456789";
    outputFile_setBeforeStreamOpen(swapForAFile);
    const Bytes fresh = {'a', 'b', 'c'};
    errno = 0;
    const int r = outputFile_write(fifo.c_str(), fresh.data(), fresh.size());
    const int err = errno;
    outputFile_setBeforeStreamOpen(nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EAGAIN);
    const Bytes now = bytesOf(fifo);
    EXPECT_EQ(std::string(now.begin(), now.end()), "0123456789");
}

} // namespace
