// Low latency on the serial port: the open turns on the driver's
// low-latency flag where it can, the close puts it back as it was, and a
// driver without the flag (a pseudo-terminal) changes nothing but the
// report. The driver's flags are faked behind the module's seam; the port
// itself is a real pseudo-terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "serialPort.h"
#include "serialPort_posix.h"
#include "testutil.h"

namespace {

using kvtest::Pty;

constexpr int kLow = ASYNC_LOW_LATENCY;
constexpr int kSkipTest = ASYNC_SKIP_TEST; // some other flag the driver has
constexpr int kSpdHi = ASYNC_SPD_HI;

// A serial driver's flags in memory, with the failures to answer.
struct FakeDriver {
    int flags = 0;
    int getError = 0; // errno of every get, 0: it works
    int setError = 0; // errno of every set, 0: it works
    std::vector<int> sets; // every value set, in order
};
FakeDriver g_driver;

int fakeGet(int, int *flags)
{
    if (g_driver.getError != 0) {
        errno = g_driver.getError;
        return -1;
    }
    *flags = g_driver.flags;
    return 0;
}

int fakeSet(int, int flags)
{
    if (g_driver.setError != 0) {
        errno = g_driver.setError;
        return -1;
    }
    g_driver.sets.push_back(flags);
    g_driver.flags = flags;
    return 0;
}

const SerialPort_DriverFlagOps kFakeOps = {fakeGet, fakeSet};

class SerialPortLowLatency : public testing::Test {
protected:
    void SetUp() override
    {
        g_driver = FakeDriver{};
        serialPort_setDriverFlagOps(&kFakeOps);
    }
    void TearDown() override { serialPort_setDriverFlagOps(nullptr); }
};

struct Case {
    const char *name;
    int flags;          // the driver's flags before the open
    int getError;       // how the driver answers the query
    int setError;       // how it answers a change
    int changedMeanwhile; // bits someone else sets while the port is open
    int lowLatency;     // serialPort_lowLatency after the open
    int error;          // lowLatencyError after the open
    int flagsOpen;      // the driver's flags while the port is open
    int flagsClosed;    // and after the close
    size_t sets;        // changes made in all (open and close)
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"TurnedOnAndPutBack", kSkipTest, 0, 0, 0, 1, 0, kSkipTest | kLow, kSkipTest, 2},
    {"AlreadyOnIsLeftAlone", kSkipTest | kLow, 0, 0, 0, 1, 0, kSkipTest | kLow, kSkipTest | kLow, 0},
    {"DriverWithoutSerialFlags", kSkipTest, ENOTTY, 0, 0, 0, ENOTTY, kSkipTest, kSkipTest, 0},
    {"DriverRejectsTheQuery", kSkipTest, EINVAL, 0, 0, 0, EINVAL, kSkipTest, kSkipTest, 0},
    {"DriverRefusesTheChange", kSkipTest, 0, EPERM, 0, 0, EPERM, kSkipTest, kSkipTest, 0},
    // Only the flag that the open changed goes back; another change made
    // meanwhile stays.
    {"OtherChangesStay", 0, 0, 0, kSpdHi, 1, 0, kLow, kSpdHi, 2},
};

class SerialPortLowLatencyCases : public SerialPortLowLatency,
                                  public testing::WithParamInterface<Case> {};

TEST_P(SerialPortLowLatencyCases, OpenTurnsOnCloseRestores)
{
    const Case &c = GetParam();
    g_driver.flags = c.flags;
    g_driver.getError = c.getError;
    g_driver.setError = c.setError;

    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    SerialPort port{};
    ASSERT_EQ(serialPort_open(&port, pty.slave.c_str(), 115200), 0)
        << "low latency never fails an open: " << std::strerror(static_cast<int>(port.lastError));
    EXPECT_EQ(serialPort_lowLatency(&port), c.lowLatency);
    EXPECT_EQ(port.lowLatencyError, c.error) << std::strerror(port.lowLatencyError);
    EXPECT_EQ(g_driver.flags, c.flagsOpen);

    // The port works the same either way.
    pty.send({0xA5, 0x00});
    uint8_t in[2] = {};
    EXPECT_EQ(serialPort_read(&port, in, 2), 2);
    EXPECT_EQ(in[0], 0xA5);

    g_driver.flags |= c.changedMeanwhile;
    EXPECT_EQ(serialPort_close(&port), 0);
    EXPECT_EQ(g_driver.flags, c.flagsClosed);
    EXPECT_EQ(g_driver.sets.size(), c.sets);

    // A second close fails on the dead descriptor and changes nothing more.
    EXPECT_EQ(serialPort_close(&port), -1);
    EXPECT_EQ(g_driver.sets.size(), c.sets);
}

INSTANTIATE_TEST_SUITE_P(SerialPort, SerialPortLowLatencyCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A driver that refuses to take the flag back: the close still closes.
TEST_F(SerialPortLowLatency, RefusedRestoreDoesNotFailTheClose)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    SerialPort port{};
    ASSERT_EQ(serialPort_open(&port, pty.slave.c_str(), 115200), 0);
    ASSERT_EQ(g_driver.flags, kLow);
    g_driver.setError = EIO;
    const int fd = static_cast<int>(port.handle);
    EXPECT_EQ(serialPort_close(&port), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

// A port whose descriptor went away under it (the time-out setter finds
// it gone and counts the port as closed) never has its flags put back
// through a descriptor number that may since belong to something else.
TEST_F(SerialPortLowLatency, LostDescriptorIsNotTouchedAgain)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    SerialPort port{};
    ASSERT_EQ(serialPort_open(&port, pty.slave.c_str(), 115200), 0);
    ASSERT_EQ(g_driver.sets.size(), 1u);
    close(static_cast<int>(port.handle));
    EXPECT_EQ(serialPort_setRxTimeouts(&port, 1, 100, 0), -1);
    EXPECT_EQ(port.lastError, static_cast<uint32_t>(EBADF));

    EXPECT_EQ(serialPort_close(&port), -1);
    EXPECT_EQ(g_driver.sets.size(), 1u);
}

// The real driver calls on a pseudo-terminal: it has no serial flags, so
// low latency is not available, and the port works all the same.
TEST(SerialPortLowLatencyPty, NotAvailableAndStillWorks)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    SerialPort port{};
    ASSERT_EQ(serialPort_open(&port, pty.slave.c_str(), 115200), 0);
    EXPECT_EQ(serialPort_lowLatency(&port), 0);
    EXPECT_TRUE(port.lowLatencyError == ENOTTY || port.lowLatencyError == EINVAL)
        << std::strerror(port.lowLatencyError);
    EXPECT_EQ(port.driverFlagsSet, 0);

    const std::vector<uint8_t> out = {0xA5, 0x07, 0x00};
    EXPECT_EQ(serialPort_write(&port, out.data(), 3), 3);
    EXPECT_EQ(pty.take(3), out);
    pty.send({0x42});
    uint8_t b = 0;
    EXPECT_EQ(serialPort_read(&port, &b, 1), 1);
    EXPECT_EQ(b, 0x42);
    EXPECT_EQ(serialPort_close(&port), 0);
}

} // namespace
