// The engine without the command line around it: a run context per run,
// failures that travel up as values, and what a failure must release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "connection.h"
#include "console.h"
#include "flashProgram.h"
#include "runSequence.h"
#include "serialPort_posix.h"
#include "inprocess.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvtest::ScriptedLink;

// Acknowledges every download and copy with its own sequence number.
bool acknowledge(ScriptedLink *, const Bytes &request, Bytes &reply)
{
    reply = kvtest::makeFrame(2, {0x05, request[7]});
    return true;
}

RunImage imageOf(const Bytes &bytes)
{
    return {"app.bin", memBlocks[3],   "Program AF1", &flashBlocks[2], "APP Flash 1 (AF1)",
            bytes,     std::nullopt, 0,             true,  false, {}};
}

// A console that asks its run to stop once `after` chunks are through.
class StoppingConsole : public ConsoleSink {
public:
    StoppingConsole(RunContext *ctx, uint64_t after) : ctx_(ctx), after_(after) {}
    void bytes(uint64_t done) override
    {
        ConsoleSink::bytes(done);
        if (done >= after_)
            ctx_->stop = SIGINT;
    }

private:
    RunContext *ctx_;
    uint64_t after_;
};

// -v and chunks of 100 bytes: a dot for each.
constexpr uint32_t VERBOSE_CHUNK = 100;

// With -v the download prints a dot per chunk; a stop between two chunks
// must not glue the failure line to the dots.
TEST(Engine, FailureLineAfterTheDotsStartsOnANewLine)
{
    RunContext ctx;
    ctx.verbosity = 1;
    StoppingConsole console(&ctx, 200);
    ctx.sink = &console;
    ScriptedLink link;
    link.auto_reply = acknowledge;

    testing::internal::CaptureStderr();
    EXPECT_EQ(runSequence_programImage(&ctx, link.handle(), imageOf(Bytes(500, 7)), VERBOSE_CHUNK,
                                       false, 0, 0), -1);
    console_reportFailure(ctx.failure, &console);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Programming APP Flash 1 (AF1) with file app.bin\n"
              "..\nProgram AF1: Interrupted system call\n");
    EXPECT_EQ(run_failureStatus(&ctx), 128 + SIGINT);
    EXPECT_EQ(link.sent.size(), 2u) << "nothing may be sent once the stop was seen";
}

// The download's own error line already begins with a newline: nothing is
// added to it.
TEST(Engine, DownloadErrorLineKeepsItsBytes)
{
    RunContext ctx;
    ctx.verbosity = 1;
    ConsoleSink console;
    ctx.sink = &console;
    ScriptedLink link;
    link.replyPayload(2, {0x05, 0x00});
    link.replyPayload(2, {0x07, 0x01}); // refused

    testing::internal::CaptureStderr();
    EXPECT_EQ(runSequence_programImage(&ctx, link.handle(), imageOf(Bytes(300, 7)), VERBOSE_CHUNK,
                                       false, 0, 0), -1);
    console_reportFailure(ctx.failure, &console);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Programming APP Flash 1 (AF1) with file app.bin\n"
              ".\nError Uploading Image (error: -1)\nProgram AF1: Protocol error\n");
    EXPECT_EQ(ctx.failure.message(), "Program AF1: Protocol error");
    EXPECT_EQ(run_failureStatus(&ctx), 1);
}

// Two runs at once on two threads, each with its own context and link: each
// sends its own image, and a stop asked of one does not touch the other.
TEST(Engine, TwoContextsRunAtOnceOnTwoThreads)
{
    struct Run {
        RunContext ctx;
        ScriptedLink link;
        Bytes image;
        int result = 0;
    };
    Run runs[2];
    for (int i = 0; i < 2; i++) {
        Run &r = runs[i];
        r.link.auto_reply = acknowledge;
        r.image = kvtest::patternBytes(64 * 40, static_cast<uint8_t>(11 + i));
    }
    runs[1].ctx.stop = SIGTERM; // this one was asked to stop before it began
    std::thread threads[2];
    for (int i = 0; i < 2; i++)
        threads[i] = std::thread([&r = runs[i]] {
            r.result =
                runSequence_programImage(&r.ctx, r.link.handle(), imageOf(r.image), 64, false, 0, 0);
        });
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(runs[0].result, 41) << runs[0].ctx.failure.message();
    ASSERT_EQ(runs[0].link.sent.size(), 41u);
    for (size_t k = 0; k < 40; k++)
        EXPECT_EQ(Bytes(runs[0].link.sent[k].begin() + 18, runs[0].link.sent[k].end()),
                  Bytes(runs[0].image.begin() + static_cast<long>(k * 64),
                        runs[0].image.begin() + static_cast<long>(k * 64 + 64)));
    EXPECT_EQ(runs[1].result, -1);
    EXPECT_EQ(runs[1].ctx.failure.message(), "Program AF1: Interrupted system call");
    EXPECT_TRUE(runs[1].link.sent.empty());
    EXPECT_FALSE(runs[0].ctx.failure.failed());
}

// A serial port that cannot be opened: the failure and its release touch no
// descriptor the run did not open (standard input used to be closed).
TEST(Engine, FailedSerialOpenTouchesNoOtherDescriptor)
{
    const int spare = dup(0); // standard input as the test found it
    ASSERT_GE(spare, 0);
    const int devNull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    ASSERT_EQ(dup2(devNull, 0), 0);
    close(devNull);

    AppParams params;
    appDefaults(&params);
    ASSERT_EQ(parseSerialOption(&params, "/dev/kv-no-such-port"), 0);
    RunContext ctx;
    {
        Connection connection;
        EXPECT_EQ(connection.open(&ctx, console_linkOf(&params, RunOptions{}, APP_NAME)), -1);
        EXPECT_EQ(ctx.failure.message(), "KHI_Open: No such file or directory");
        connection.release();
    } // and the destructor
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";

    dup2(spare, 0);
    close(spare);
}

// The port's driver settings go back on a failure too: the run below fails
// on a silent line, and the low-latency flag it set is cleared again.
struct FakeDriver {
    int flags = 0;
    std::vector<int> sets;
};
FakeDriver g_driver;

int fakeGet(int, int *flags)
{
    *flags = g_driver.flags;
    return 0;
}

int fakeSet(int, int flags)
{
    g_driver.sets.push_back(flags);
    g_driver.flags = flags;
    return 0;
}

const SerialPort_DriverFlagOps kFakeOps = {fakeGet, fakeSet};

TEST(Engine, FailedSerialRunPutsThePortsFlagsBack)
{
    g_driver = FakeDriver{};
    serialPort_setDriverFlagOps(&kFakeOps);
    kvtest::Pty pty;
    AppParams params;
    appDefaults(&params);
    ASSERT_EQ(parseSerialOption(&params, pty.slave.c_str()), 0);
    params.af1EraseMask[0] = 0x80;
    RunPlan plan;
    app_planOf(&params, RunOptions{}, &plan);
    RunContext ctx;
    ctx.timeouts.serialSilenceMs = 50; // nobody answers on the pty
    ConsoleSink console;
    ctx.sink = &console;

    testing::internal::CaptureStderr();
    const int status = appRun(&ctx, plan, &console);
    const std::string err = testing::internal::GetCapturedStderr();
    serialPort_setDriverFlagOps(nullptr);

    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Erase AF1: Connection timed out\n");
    ASSERT_EQ(g_driver.sets.size(), 2u) << "set on the open, put back on the way out";
    EXPECT_NE(g_driver.sets[0] & ASYNC_LOW_LATENCY, 0);
    EXPECT_EQ(g_driver.flags, 0);
    // And the device is free again: another open succeeds at once.
    const int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the run's lock is still held";
        close(fd);
    }
}

// A serial peer that sends a steady stream of bytes that never form a
// frame: every byte would restart the silence limit, so the run used to go
// on for ever. The reply's own bound ends it with the step's line.
TEST(Engine, NoiseOnTheSerialLineEndsTheStepWithinItsBound)
{
    kvtest::Pty module;
    // A full line must not block the writer once the run has left it.
    ASSERT_EQ(fcntl(module.master, F_SETFL, fcntl(module.master, F_GETFL) | O_NONBLOCK), 0);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        const Bytes junk(64, 0x5A);
        while (!stop) {
            (void)write(module.master, junk.data(), junk.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    RunTimeouts timeouts;
    timeouts.serialSilenceMs = 300;
    const auto start = std::chrono::steady_clock::now();
    kvtest::RunResult r = kvtest::runInProcess({"-S", module.slave, "-d0", "-e1"}, timeouts);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    stop = true;
    noise.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Erase AF1: Connection timed out\n");
    EXPECT_GE(ms, 300);
}

} // namespace
