// The serial port over pseudo-terminal pairs: the port under test opens the
// slave side by its path, as the tool opens a real device; the test plays
// the far end on the master.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "serialPort.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// The count is cut to whole milliseconds, so 149.9 ms reads as 149. A lower bound checked against
// it can therefore fail early but cannot pass early.
long msSince(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

using kvtest::Pty;

// The lowest free descriptor: unchanged across a failed open means that
// the open closed what it had opened.
int lowestFreeFd()
{
    // POSIX gives open the lowest free number, so the probe's own descriptor is the answer: a leak
    // at 5 would move the next probe to 6 or higher. Two probes compare only while no other thread
    // opens or closes descriptors between them.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// Marks that a test puts in a port beforehand. Finding one unchanged shows that a call left the
// field alone, which a zero could not show.
constexpr intptr_t kUntouchedHandle = 4242;
constexpr uint32_t kUntouchedError = 777777;

// The time-outs get five different values, none equal to what a successful open stores in that
// place (1, 1, 10000, 0, 0), so a field that was written or swapped shows up.
SerialPort freshPort()
{
    SerialPort p{};
    p.handle = kUntouchedHandle;
    p.timeouts = {11, 12, 13, 14, 15};
    p.lastError = kUntouchedError;
    return p;
}

// A pseudo-terminal with the port opened on its slave side. A test checks rc first, since the
// constructor cannot report failure itself. The destructor closes the port while the pty member
// still exists. A test that closes the port itself sets rc to -1, or the destructor would close it
// a second time.
struct OpenPort {
    Pty pty;
    SerialPort port = freshPort();
    int rc = -1;
    explicit OpenPort(uint32_t baud = 115200)
    {
        // Without a slave path rc stays -1, so one check of rc covers both a missing
        // pseudo-terminal and a failed open.
        if (!pty.slave.empty())
            rc = serialPort_open(&port, pty.slave.c_str(), baud);
    }
    ~OpenPort()
    {
        if (rc == 0)
            serialPort_close(&port);
    }
    int fd() const { return static_cast<int>(port.handle); }
};

// Only names with the full \\.\COM prefix are translated. A number from 1 up becomes the ttyS
// device one lower (COM12 gives ttyS11, as ttyS counts from 0), a rest starting with a slash is
// taken as the path, and any other rest gets /dev/ in front. COM0 has no port below it, so it
// falls into that last group.
TEST(SerialPortDevice, NamesMapToDevices)
{
    struct Case {
        const char *name;
        const char *given;
        const char *device;
    } cases[] = {
        {"FirstPort", "\\\\.\\COM1", "/dev/ttyS0"},
        {"TwoDigitPort", "\\\\.\\COM12", "/dev/ttyS11"},
        {"LeadingZero", "\\\\.\\COM03", "/dev/ttyS2"},
        {"AbsolutePath", "\\\\.\\COM/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"DeviceName", "\\\\.\\COMttyACM0", "/dev/ttyACM0"},
        {"ZeroIsAName", "\\\\.\\COM0", "/dev/0"},
        {"NoPrefixPath", "/dev/pts/3", "/dev/pts/3"},
        {"NoPrefixCom", "COM3", "COM3"},
        {"PrefixWithoutCom", "\\\\.\\pipe", "\\\\.\\pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[64];
        ASSERT_EQ(serialPort_deviceFor(c.given, out, sizeof out), 0);
        EXPECT_STREQ(out, c.device);
    }
}

TEST(SerialPortDevice, TooLongForBufferFails)
{
    char out[11]; // "/dev/ttyS0" and its terminator, exactly
    EXPECT_EQ(serialPort_deviceFor("\\\\.\\COM1", out, sizeof out), 0);
    // /dev/ttyUSB0 needs 12 characters and a terminator, 13 bytes against the 11 available. The
    // buffer must then hold an empty string, not a cut-off path that might name another device.
    EXPECT_EQ(serialPort_deviceFor("\\\\.\\COMttyUSB0", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(serialPort_deviceFor("/dev/ttyUSB10", out, sizeof out), -1);
}

TEST(SerialPortOpen, SetsRawLineOverWhatThePortHeld)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    // Leave the line as a careless earlier user might: two stop bits,
    // parity, hardware and software flow control, translation, no CLOCAL.
    int other = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    termios dirty{};
    ASSERT_EQ(tcgetattr(other, &dirty), 0);
    dirty.c_cflag |= CSTOPB | CRTSCTS | PARENB | HUPCL;
    // CLOCAL and CREAD are cleared here so that finding them set later proves the open sets them
    // itself and does not merely inherit them.
    dirty.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CREAD);
    dirty.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP | INPCK;
    dirty.c_oflag |= OPOST | ONLCR;
    dirty.c_lflag |= ICANON | ECHO | ISIG;
    cfsetspeed(&dirty, B9600);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &dirty), 0);

    SerialPort port = freshPort();
    ASSERT_EQ(serialPort_open(&port, pty.slave.c_str(), 115200), 0)
        << std::strerror(static_cast<int>(port.lastError));
    // A successful open does not clear lastError, so the field means something only after a call
    // has failed.
    EXPECT_EQ(port.lastError, kUntouchedError);
    const int fd = static_cast<int>(port.handle);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // CSIZE masks a field of several bits, so the masked value is compared whole; testing for
    // nonzero would also accept CS6 or CS7.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    for (tcflag_t bit : std::initializer_list<tcflag_t>{CSTOPB, CRTSCTS, PARENB, HUPCL})
        EXPECT_EQ(t.c_cflag & bit, 0u) << "cflag bit " << bit;
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    for (tcflag_t bit : std::initializer_list<tcflag_t>{IXON, IXOFF, IXANY, ICRNL, INLCR, IGNCR,
                                                        ISTRIP, INPCK, PARMRK})
        EXPECT_EQ(t.c_iflag & bit, 0u) << "iflag bit " << bit;
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    for (tcflag_t bit : std::initializer_list<tcflag_t>{ICANON, ECHO, ISIG, IEXTEN})
        EXPECT_EQ(t.c_lflag & bit, 0u) << "lflag bit " << bit;
    // With VMIN and VTIME both 0 the terminal itself never holds a read back. The time-outs kept
    // in the port then decide alone how long serialPort_read waits.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));

    // These defaults allow a silent read of n bytes 10000 + 1 * n ms, so 10009 ms for the nine
    // bytes read below. The two zeros for writing mean no limit, which the large write test
    // depends on.
    EXPECT_EQ(port.timeouts.ReadIntervalTimeout, 1u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 10000u);
    EXPECT_EQ(port.timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(port.timeouts.WriteTotalTimeoutConstant, 0u);

    // The access mode is compared under O_ACCMODE because O_RDWR is one value of a field, not a
    // flag. Close-on-exec belongs to the descriptor and not to the open file, so it takes F_GETFD.
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // Bytes in both directions pass untranslated.
    const std::vector<uint8_t> tricky = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0x03, 0xFF, 0x7F, 0xA5};
    // Each troublesome byte would suffer from a setting made above: 0x0A and 0x0D from newline
    // translation, 0x11 and 0x13 from software flow control, 0x03 from ISIG as the interrupt
    // character, and 0xFF from ISTRIP, which would turn it into 0x7F.
    pty.send(tricky);
    std::vector<uint8_t> in(tricky.size());
    ASSERT_EQ(serialPort_read(&port, in.data(), static_cast<uint32_t>(in.size())),
              static_cast<int>(tricky.size()));
    EXPECT_EQ(in, tricky);
    ASSERT_EQ(serialPort_write(&port, tricky.data(), static_cast<uint32_t>(tricky.size())),
              static_cast<int>(tricky.size()));
    EXPECT_EQ(pty.take(tricky.size()), tricky);

    EXPECT_EQ(serialPort_close(&port), 0);
    close(other);
}

// Each rate gets a new pseudo-terminal, so a speed left by the case before cannot make the next
// one pass. The expected values are the B constants because speed_t need not hold the plain rate.
TEST(SerialPortOpen, BaudRatesAreSetExactly)
{
    struct Case {
        const char *name;
        uint32_t baud;
        speed_t speed;
    } cases[] = {
        {"Rate300", 300, B300},
        {"Rate9600", 9600, B9600},
        {"Rate115200", 115200, B115200},
        {"Rate921600", 921600, B921600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenPort op(c.baud);
        ASSERT_EQ(op.rc, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(op.fd(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
    }
}

TEST(SerialPortOpen, FailuresLeaveRecordAndCloseWhatWasOpened)
{
    kvtest::TempDir dir;
    const std::string plainFile = dir.write("not-a-tty", {1, 2, 3});
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    // The cases fail at different depths. A missing device yields no descriptor at all, while the
    // plain file can be opened and is refused only as a non-terminal, so there the open has a
    // descriptor to give back.
    struct Case {
        const char *name;
        std::string device;
        uint32_t baud;
        uint32_t error;
    } cases[] = {
        {"MissingDevice", "/dev/kv-no-such-port", 115200, ENOENT},
        {"MissingComPort", "\\\\.\\COMkv-no-such-port", 115200, ENOENT},
        {"NotATerminal", plainFile, 115200, ENOTTY},
        {"UnsupportedBaud", pty.slave, 12345, EINVAL},
        {"ZeroBaud", pty.slave, 0, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken after the directory, the file and the pseudo-terminal exist, so that only the open
        // under test can change the result.
        const int freeBefore = lowestFreeFd();
        SerialPort port = freshPort();
        const SerialPort_Timeouts before = port.timeouts;
        EXPECT_EQ(serialPort_open(&port, c.device.c_str(), c.baud), -1);
        EXPECT_EQ(port.lastError, c.error) << std::strerror(static_cast<int>(port.lastError));
        EXPECT_EQ(errno, static_cast<int>(c.error)); // what a perror afterwards shows
        EXPECT_EQ(port.handle, kUntouchedHandle);
        EXPECT_EQ(std::memcmp(&port.timeouts, &before, sizeof before), 0);
        EXPECT_EQ(lowestFreeFd(), freeBefore);
    }
}

TEST(SerialPortOpen, SecondOpenOfSameDeviceFailsUntilClosed)
{
    OpenPort first;
    ASSERT_EQ(first.rc, 0);
    SerialPort second = freshPort();
    EXPECT_EQ(serialPort_open(&second, first.pty.slave.c_str(), 115200), -1);
    EXPECT_EQ(second.lastError, static_cast<uint32_t>(EBUSY));
    EXPECT_EQ(second.handle, kUntouchedHandle);

    // The holder is not disturbed by the refused open.
    first.pty.send({0x42});
    uint8_t b = 0;
    EXPECT_EQ(serialPort_read(&first.port, &b, 1), 1);
    EXPECT_EQ(b, 0x42);

    ASSERT_EQ(serialPort_close(&first.port), 0);
    // The port is closed already, and its handle keeps the old number, which the next open may be
    // given again. The destructor must not close through it.
    first.rc = -1;
    ASSERT_EQ(serialPort_open(&second, first.pty.slave.c_str(), 115200), 0);
    EXPECT_EQ(serialPort_close(&second), 0);
}

// Bytes waiting unread in fd's input queue.
int pendingInput(int fd)
{
    int n = 0;
    // A failed query gives -1, so it cannot be mistaken for an empty queue.
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(SerialPortOpen, DiscardsInputWaitingBeforeOpen)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    // A second opener, raw, that only looks: it shows when the stale bytes
    // have reached the line's input queue, where the open must find them.
    int look = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(look, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(look, &t), 0);
    // In canonical mode the terminal counts input only by finished lines and echoes it to the
    // master. Raw mode makes each byte count as it arrives.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(look, TCSANOW, &t), 0);
    pty.send({'s', 't', 'a', 'l', 'e', '\n'});
    // Bytes written to the master reach the slave's queue with a delay. Without this wait they
    // could arrive after the open had discarded its input, and the test would fail at random.
    ASSERT_TRUE(kvtest::waitUntil([&] { return pendingInput(look) == 6; }))
        << "the stale bytes never reached the line (" << pendingInput(look) << " waiting)";

    SerialPort port = freshPort();
    ASSERT_EQ(serialPort_open(&port, pty.slave.c_str(), 115200), 0);
    EXPECT_EQ(pendingInput(look), 0) << "the open left the stale bytes";
    ASSERT_EQ(serialPort_setRxTimeouts(&port, 1, 100, 0), 0);
    pty.send({'X'});
    uint8_t buf[16];
    // Sixteen bytes are asked for though one was sent, so that any stale byte would raise the
    // count above 1.
    ASSERT_EQ(serialPort_read(&port, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'X');
    serialPort_close(&port);
    close(look);
}

// The setter's order is interval, constant, multiplier, while the structure has the multiplier
// before the constant. The values 200 and 0 would expose a swap, and the 3 and 4 show that the
// write limits are left alone.
TEST(SerialPortTimeouts, SetterTakesConstantBeforeMultiplier)
{
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    op.port.timeouts.WriteTotalTimeoutMultiplier = 3;
    op.port.timeouts.WriteTotalTimeoutConstant = 4;
    EXPECT_EQ(serialPort_setRxTimeouts(&op.port, 5, 200, 0), 0);
    EXPECT_EQ(op.port.timeouts.ReadIntervalTimeout, 5u);
    EXPECT_EQ(op.port.timeouts.ReadTotalTimeoutConstant, 200u);
    EXPECT_EQ(op.port.timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(op.port.timeouts.WriteTotalTimeoutMultiplier, 3u);
    EXPECT_EQ(op.port.timeouts.WriteTotalTimeoutConstant, 4u);
    EXPECT_EQ(op.port.lastError, kUntouchedError);
}

TEST(SerialPortTimeouts, SetterOnDeadHandleFailsAndCounts)
{
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    ASSERT_EQ(serialPort_close(&op.port), 0);
    op.rc = -1;
    const intptr_t handle = op.port.handle;
    EXPECT_EQ(serialPort_setRxTimeouts(&op.port, 1, 2, 3), -1);
    EXPECT_EQ(op.port.lastError, static_cast<uint32_t>(EBADF));
    EXPECT_EQ(op.port.handle, handle);
}

// Silence ends a read with 0 bytes, a success, after the total time-out:
// constant plus multiplier per byte asked for.
TEST(SerialPortTimeouts, SilentReadEndsAfterTotalTimeout)
{
    // The limits work out as 150 + 0 * 4 = 150, 0 + 30 * 10 = 300 and 100 + 20 * 5 = 200 ms. The
    // interval of 1 ms does not cut them short, because it runs only once a byte has come. There
    // is no upper bound, since a busy machine may wake the read late.
    struct Case {
        const char *name;
        uint32_t interval, constant, multiplier, count;
        long atLeastMs;
    } cases[] = {
        {"ConstantOnly", 1, 150, 0, 4, 150},
        {"MultiplierPerByte", 1, 0, 30, 10, 300},
        {"ConstantAndMultiplier", 1, 100, 20, 5, 200},
    };
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(serialPort_setRxTimeouts(&op.port, c.interval, c.constant, c.multiplier), 0);
        uint8_t buf[16];
        const auto start = Clock::now();
        EXPECT_EQ(serialPort_read(&op.port, buf, c.count), 0);
        EXPECT_GE(msSince(start), c.atLeastMs);
        EXPECT_EQ(op.port.lastError, kUntouchedError);
    }
}

// The first read stops at its count although five bytes were sent. The second gets only two of
// three and is ended by the 1 ms interval, not by the total of about ten seconds.
TEST(SerialPortRead, ReturnsWhenCountArrives)
{
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    op.pty.send({1, 2, 3, 4, 5});
    uint8_t buf[3];
    ASSERT_EQ(serialPort_read(&op.port, buf, 3), 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 3);
    // The rest stays for the next read.
    ASSERT_EQ(serialPort_read(&op.port, buf, 3), 2);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[1], 5);
}

TEST(SerialPortRead, ExtremeTimeoutValues)
{
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    uint8_t buf[8];
    // All-ones interval with no total: take what is there, never wait.
    ASSERT_EQ(serialPort_setRxTimeouts(&op.port, 0xFFFFFFFFu, 0, 0), 0);
    EXPECT_EQ(serialPort_read(&op.port, buf, sizeof buf), 0);
    op.pty.send({7, 8});
    // A read that never waits would return 0 if it ran before the bytes arrived, so their arrival
    // is awaited first.
    ASSERT_TRUE(kvtest::waitUntil([&] { return pendingInput(op.fd()) == 2; })) << "the bytes never arrived";
    EXPECT_EQ(serialPort_read(&op.port, buf, sizeof buf), 2);
    // Totals far beyond any clock: the interval still ends the read.
    ASSERT_EQ(serialPort_setRxTimeouts(&op.port, 50, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
    // The total here is 4294967295 + 4294967295 * 8 = 38654705655 ms, over 400 days and too large
    // for 32 bits. Only the 50 ms interval can end this read in reasonable time.
    op.pty.send({9});
    EXPECT_EQ(serialPort_read(&op.port, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(op.port.lastError, kUntouchedError);
}

// With the interval set, a pause after the first bytes ends the read, long
// before its total time-out (a minute): the read returns what it has while
// the rest of the count never comes.
TEST(SerialPortRead, PauseAfterFirstBytesEndsRead)
{
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    ASSERT_EQ(serialPort_setRxTimeouts(&op.port, 20, 60000, 0), 0);
    op.pty.send({'a', 'b', 'c'});
    uint8_t buf[10];
    // The read runs in its own thread so that the test can notice when it fails to end. Seven more
    // bytes then fill the count of ten; without them the future's destructor would block until the
    // minute was over.
    auto first = std::async(std::launch::async, [&] { return serialPort_read(&op.port, buf, sizeof buf); });
    if (first.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        op.pty.send(std::vector<uint8_t>(7, 'z')); // the rest of the count ends the read
        first.wait();
        FAIL() << "the pause did not end the read";
    }
    EXPECT_EQ(first.get(), 3);
    op.pty.send({'d', 'e'});
    EXPECT_EQ(serialPort_read(&op.port, buf + 3, sizeof buf - 3), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "abcde");
}

TEST(SerialPortRead, HungUpPeerIsFailureNotSilence)
{
    struct Case {
        const char *name;
        bool whileWaiting;
    } cases[] = {{"BeforeRead", false}, {"WhileWaiting", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenPort op;
        ASSERT_EQ(op.rc, 0);
        if (!c.whileWaiting)
            op.pty.hangUp();
        uint8_t buf[4];
        // Zero means the reader has not started. The id lets the main thread see that the read is
        // blocked in poll before it hangs up.
        std::atomic<int> tid{0};
        auto got = std::async(std::launch::async, [&] {
            tid = kvtest::currentThreadId();
            return serialPort_read(&op.port, buf, sizeof buf);
        });
        if (c.whileWaiting) {
            // Hang up only once the read waits for the line.
            const bool waiting = kvtest::waitUntil([&] { return tid != 0; }) &&
                                 kvtest::waitUntilBlockedIn(tid, kvtest::BlockingCall::Poll);
            // The hang-up comes before the check of waiting and happens whatever its result,
            // because it is what ends the read that got.get() waits for.
            op.pty.hangUp();
            EXPECT_TRUE(waiting) << "the read never waited for the line";
        }
        EXPECT_EQ(got.get(), -1);
        EXPECT_EQ(op.port.lastError, static_cast<uint32_t>(EIO));
        EXPECT_EQ(serialPort_write(&op.port, buf, 1), -1);
    }
}

TEST(SerialPortRead, DeadHandleFails)
{
    SerialPort port = freshPort();
    port.handle = -1;
    uint8_t b;
    EXPECT_EQ(serialPort_read(&port, &b, 1), -1);
    EXPECT_EQ(port.lastError, static_cast<uint32_t>(EBADF));
    // The mark is put back so that the EBADF checked next must come from the write and not from
    // the read before it.
    port.lastError = kUntouchedError;
    EXPECT_EQ(serialPort_write(&port, &b, 1), -1);
    EXPECT_EQ(port.lastError, static_cast<uint32_t>(EBADF));
}

TEST(SerialPortWrite, LargeWriteGoesOutWhole)
{
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    // Far more than the terminal buffers hold, so the write must wait for
    // the far end to drain and carry on.
    const std::vector<uint8_t> data = kvtest::patternBytes(300000, 7);
    std::vector<uint8_t> received;
    // The far end has to drain while the write runs: with no write limit set, reading only
    // afterwards would leave the write stuck for good. The received bytes are looked at only after
    // the join.
    std::thread reader([&] { received = op.pty.take(data.size()); });
    const int rc = serialPort_write(&op.port, data.data(), static_cast<uint32_t>(data.size()));
    reader.join();
    EXPECT_EQ(rc, static_cast<int>(data.size()));
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST(SerialPortWrite, WriteTimeoutEndsStalledWrite)
{
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    // Nobody reads the far end: the write stalls once the buffers are full.
    op.port.timeouts.WriteTotalTimeoutConstant = 200;
    // One MiB with a multiplier of 0 keeps the limit at 200 ms whatever the size. A write that
    // runs out of time returns the bytes already accepted, not -1, so the caller can tell how far
    // it got.
    const std::vector<uint8_t> data(1 << 20, 0x55);
    const int rc = serialPort_write(&op.port, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_GT(rc, 0);
    EXPECT_LT(rc, static_cast<int>(data.size()));
}

// A successful close changes neither the handle nor lastError, so the handle's value does not tell
// whether a port is open. The second close reports EBADF.
TEST(SerialPortClose, ClosesOnceAndKeepsHandle)
{
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    const intptr_t handle = op.port.handle;
    EXPECT_EQ(serialPort_close(&op.port), 0);
    EXPECT_EQ(op.port.handle, handle);
    EXPECT_EQ(op.port.lastError, kUntouchedError);
    op.rc = -1;
    EXPECT_EQ(serialPort_close(&op.port), -1);
    EXPECT_EQ(op.port.lastError, static_cast<uint32_t>(EBADF));
}

// Unlike reads and writes, the modem line calls report failure by 0 and record nothing in
// lastError, even on a dead handle. A caller that ignores the return value gets no sign of the
// failure from the port.
TEST(SerialPortModemLines, FailuresReturnZeroAndLeaveLastError)
{
    using Fn = int (*)(SerialPort *);
    struct Case {
        const char *name;
        Fn fn;
    } cases[] = {{"RTSSet", serialPort_RTSSet},
                 {"RTSClr", serialPort_RTSClr},
                 {"DTRSet", serialPort_DTRSet},
                 {"DTRClr", serialPort_DTRClr}};
    OpenPort op;
    ASSERT_EQ(op.rc, 0);
    SerialPort dead = freshPort();
    dead.handle = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A pseudo-terminal has no modem lines.
        EXPECT_EQ(c.fn(&op.port), 0);
        EXPECT_EQ(op.port.lastError, kUntouchedError);
        EXPECT_EQ(c.fn(&dead), 0);
        EXPECT_EQ(dead.lastError, kUntouchedError);
    }
}

} // namespace
