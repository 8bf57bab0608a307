// What a dry run refuses is what the real run refuses before its link
// opens, the log included, and it writes nothing: a folder, a FIFO without
// a reader or a file in a missing folder given as --log fail both alike,
// while a dry run of a log that a run could write exits 0 and leaves the
// path as it was. A file of options that is not a regular file (a FIFO
// without a writer would hold the program in its open) is refused at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using kvtest::RunResult;
using kvtest::TempDir;

struct LogCase {
    const char *name;
    // What the log's path is: "dir", "fifo" (nobody reads it), "nofolder"
    // (a file in a folder that is not there), "new" (not there yet, in a
    // folder that is), "file" (a log with a record in it already).
    std::string kind;
    std::string err; // the line of both runs; empty: the dry run passes
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class DryRunLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(DryRunLog, RefusesWhatTheRunRefusesAndWritesNothing)
{
    const LogCase &c = GetParam();
    TempDir dir;
    const std::string image = dir.write("af1.bin", kvtest::patternBytes(100, 3));
    std::string log;
    if (c.kind == "dir") {
        log = dir.subdir("adir");
    } else if (c.kind == "fifo") {
        log = dir.file("fifo");
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    } else if (c.kind == "nofolder") {
        log = dir.file("nodir/x.jsonl");
    } else if (c.kind == "new") {
        log = dir.file("x.jsonl");
    } else {
        log = dir.write("x.jsonl", {'{', '}', '\n'});
    }
    struct stat before {};
    const bool existed = lstat(log.c_str(), &before) == 0;
    // Port 1: nothing listens there, so a run that got past its checks
    // would fail at the link with another line.
    const std::vector<std::string> args = {KV_FLASHPROGRAM_BIN, "-s", "127.0.0.1", "-p", "1",
                                           "-1", image, "--log", log};
    std::vector<std::string> dry = args;
    dry.push_back("-n");
    const RunResult d = kvtest::runProgram(dry);
    const std::string line = c.err.empty() ? "" : "Bad --log Option " + log + ": " + c.err + "\n";
    EXPECT_EQ(d.err, line);
    EXPECT_EQ(d.status, c.err.empty() ? 0 : 1) << d.err;
    if (c.err.empty())
        EXPECT_NE(d.out.find("Dry run: nothing is opened or sent.\n"), std::string::npos) << d.out;
    else
        EXPECT_EQ(d.out, "");

    struct stat after {};
    EXPECT_EQ(lstat(log.c_str(), &after) == 0, existed) << "the dry run created or removed " << log;
    if (existed) {
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }

    if (!c.err.empty()) {
        const RunResult real = kvtest::runProgram(args);
        EXPECT_EQ(real.status, 1);
        EXPECT_EQ(real.err, line) << "the real run refuses it the same way";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunLog,
    ::testing::Values(LogCase{"Folder", "dir", strerror(EISDIR)},
                      LogCase{"FifoWithoutReader", "fifo", strerror(ENXIO)},
                      LogCase{"MissingFolder", "nofolder", strerror(ENOENT)},
                      LogCase{"NewFileInAFolder", "new", ""},
                      LogCase{"ExistingLog", "file", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A log in a folder that takes no new files: both runs refuse it (as root,
// which may write anywhere, both pass and there is nothing to compare).
TEST(DryRunLog, FolderWithoutWriteAccess)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    TempDir dir;
    const std::string folder = dir.subdir("ro");
    ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
    const std::string log = folder + "/x.jsonl";
    const RunResult d = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "-n", "--log", log});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "Bad --log Option " + log + ": " + strerror(EACCES) + "\n");
    chmod(folder.c_str(), 0700);
}

// @FILE naming a FIFO that nobody writes: refused at once by both
// programs (the run's bound only stops a hang), in the line a file of
// options that cannot be read gets; a regular file of the same options
// is read.
TEST(OptionsFileNotRegular, FifoIsRefusedAtOnce)
{
    TempDir dir;
    const std::string fifo = dir.file("opts");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char *program : {KV_FLASHPROGRAM_BIN, KV_FLASHREAD_BIN}) {
        for (const bool dry : {false, true}) {
            std::vector<std::string> args = {program, "@" + fifo};
            if (dry && program == std::string(KV_FLASHPROGRAM_BIN))
                args.push_back("-n");
            const RunResult r = kvtest::runProgram(args, 20000);
            EXPECT_FALSE(r.timedOut) << program << " waited for a writer";
            EXPECT_EQ(r.status, 1) << program;
            EXPECT_EQ(r.err, "Bad Option @" + fifo + " (not a regular file): Invalid argument\n")
                << program;
        }
    }
    const std::string file = dir.write("opts.txt", {'-', 'n', '\n'});
    const RunResult ok = kvtest::runProgram({KV_FLASHPROGRAM_BIN, "@" + file});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("Dry run: nothing is opened or sent.\n"), std::string::npos) << ok.out;
}

} // namespace
