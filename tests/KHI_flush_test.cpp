// The download's resend notice reaches standard output at once, even when
// the process ends without flushing stdio (a child process on a pipe:
// POSIX only).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "KHI.h"
#include "testutil.h"

using kvtest::ScriptedLink;

namespace {

const std::vector<uint8_t> kChunk3 = {0xAA, 0xBB, 0xCC};

TEST(KhiDownload, ResendNoticeIsFlushedAtOnce)
{
    // In a child whose standard output is a fully buffered pipe, the notice
    // must already be out when the process ends without flushing stdio.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        static char buf[4096];
        setvbuf(stdout, buf, _IOFBF, sizeof buf);
        ScriptedLink link;
        link.replyPayload(2, {0x04, 0x00, 0x11});
        link.replyPayload(2, {0x05, 0x2A});
        int r = KHI_DL_DL(link.handle(), 42, 3, 3, 0x04000000, kChunk3.data());
        _exit(r == 1 ? 0 : 3);
    }
    close(fds[1]);
    std::string out;
    char b[256];
    ssize_t n;
    while ((n = read(fds[0], b, sizeof b)) > 0)
        out.append(b, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "resending seqNbr: 42\n");
}

} // namespace
