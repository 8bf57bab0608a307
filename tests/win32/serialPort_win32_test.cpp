// The Windows serial port without a COM port: the line settings and
// time-outs as records, and every failure path on devices that are missing,
// held by someone else, or are no serial device at all (a plain file, which
// opens but refuses the communications calls).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "serialPort.h"
#include "serialPort_win32.h"
#include "testutil.h"

namespace {

// A record whose every field is set, so that a change shows.
SerialPort markedPort()
{
    // The handle is a made-up number, so this record suits calls that fail before they use it. The
    // five time-outs all differ, which also exposes two fields being swapped.
    SerialPort p;
    p.handle = 0x1234;
    p.timeouts = {7, 8, 9, 10, 11};
    p.lastError = 0xDEADBEEF;
    return p;
}

// lastError is left out because a failed open stores its cause there.
void expectUntouchedBesidesError(const SerialPort &p)
{
    EXPECT_EQ(p.handle, 0x1234);
    EXPECT_EQ(p.timeouts.ReadIntervalTimeout, 7u);
    EXPECT_EQ(p.timeouts.ReadTotalTimeoutMultiplier, 8u);
    EXPECT_EQ(p.timeouts.ReadTotalTimeoutConstant, 9u);
    EXPECT_EQ(p.timeouts.WriteTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(p.timeouts.WriteTotalTimeoutConstant, 11u);
}

// The 32-bit flag word that follows BaudRate in a DCB.
uint32_t flagWord(const DCB &dcb)
{
    uint32_t w;
    // Bit-fields have no address and offsetof does not accept them, so the word is located from
    // the 4-byte BaudRate in front of it. The copy avoids reading the record through a pointer of
    // another type.
    std::memcpy(&w, reinterpret_cast<const uint8_t *>(&dcb) + offsetof(DCB, BaudRate) + 4, 4);
    return w;
}

// True when nobody holds the file: an exclusive open succeeds.
bool nobodyHolds(const std::string &path)
{
    // Share mode 0 makes the open fail while another handle to the file exists. A missing file
    // gives false as well, because of OPEN_EXISTING.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // Closed at once, or the check itself would hold the file.
    CloseHandle(h);
    return true;
}

struct DcbCase {
    const char *name;
    uint8_t fill;       // every byte of the DCB before the change
    uint32_t flags;     // the flag word after it
};

class SerialWin32Dcb : public ::testing::TestWithParam<DcbCase> {};

TEST_P(SerialWin32Dcb, ChangesOnlyTheLineSettings)
{
    DCB dcb;
    std::memset(&dcb, GetParam().fill, sizeof dcb);
    // Kept for comparison with the fields that the call must leave alone.
    DCB before = dcb;
    serialPort_win32LineSettings(&dcb, 115200);
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    // Shows which flags are cleared: parity checking, CTS and DSR flow control and the DTR mode in
    // the low byte, XON/XOFF, null stripping and the RTS mode in the next. Filled with 0x5A, the
    // low byte becomes 0x5A & 0xC1 = 0x40 and the next 0x5A & 0xC4 = 0x40. The zero fill shows
    // that no flag gets set.
    EXPECT_EQ(flagWord(dcb), GetParam().flags);
    // The length, the XON/XOFF limits and the special characters keep what the caller's record
    // held.
    EXPECT_EQ(dcb.DCBlength, before.DCBlength);
    EXPECT_EQ(dcb.XonLim, before.XonLim);
    EXPECT_EQ(dcb.XoffLim, before.XoffLim);
    EXPECT_EQ(dcb.XonChar, before.XonChar);
    EXPECT_EQ(dcb.XoffChar, before.XoffChar);
    EXPECT_EQ(dcb.ErrorChar, before.ErrorChar);
    EXPECT_EQ(dcb.EofChar, before.EofChar);
    EXPECT_EQ(dcb.EvtChar, before.EvtChar);
}

// Low byte masked with 0xC1, the next with 0xC4, the upper half untouched.
INSTANTIATE_TEST_SUITE_P(SerialWin32, SerialWin32Dcb,
                         ::testing::Values(DcbCase{"allOnes", 0xFF, 0xFFFFC4C1u},
                                           DcbCase{"allZeros", 0x00, 0x00000000u},
                                           DcbCase{"alternating", 0x5A, 0x5A5A4040u}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SerialWin32, TimeoutsInCommTimeoutsOrder)
{
    // Five different values, so that a field copied to the wrong place is noticed.
    SerialPort_Timeouts t = {1, 2, 3, 4, 5};
    COMMTIMEOUTS c;
    serialPort_win32Timeouts(&c, &t);
    EXPECT_EQ(c.ReadIntervalTimeout, 1u);
    EXPECT_EQ(c.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(c.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(c.WriteTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(c.WriteTotalTimeoutConstant, 5u);
}

TEST(SerialWin32, DeviceNameIsOpenedAsGiven)
{
    char out[32];
    ASSERT_EQ(serialPort_deviceFor("\\\\.\\COM3", out, sizeof out), 0);
    EXPECT_STREQ(out, "\\\\.\\COM3");
    // The name has 8 characters and needs a ninth byte for the terminator. Instead of a cut-off
    // name the caller gets -1 and an empty text.
    EXPECT_EQ(serialPort_deviceFor("\\\\.\\COM3", out, 8), -1);
    EXPECT_STREQ(out, "");
}

TEST(SerialWin32, MissingPortFailsWithTheRecordUntouched)
{
    SerialPort p = markedPort();
    // Runs on the marked record, so the check at the end covers init as well as open.
    EXPECT_EQ(serialPort_init(&p), 0);
    errno = 0;
    // Relies on the machine having no COM197.
    EXPECT_EQ(serialPort_open(&p, "\\\\.\\COM197", 115200), -1);
    // The exact code is left open here; it must merely differ from the marker and be a real error.
    EXPECT_NE(p.lastError, 0xDEADBEEFu);
    EXPECT_NE(p.lastError, 0u);
    EXPECT_NE(errno, 0);
    expectUntouchedBesidesError(p);
}

TEST(SerialWin32, MissingFileNamesTheCause)
{
    kvtest::TempDir dir;
    SerialPort p = markedPort();
    // The open takes a file path as well as a port name, which gives a failure with a known cause:
    // ERROR_FILE_NOT_FOUND in lastError and ENOENT in errno.
    EXPECT_EQ(serialPort_open(&p, dir.file("none").c_str(), 115200), -1);
    EXPECT_EQ(p.lastError, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(errno, ENOENT);
    expectUntouchedBesidesError(p);
}

TEST(SerialWin32, DeviceHeldByAnotherIsNotShared)
{
    kvtest::TempDir dir;
    std::string path = dir.write("held", {1, 2, 3});
    // Share mode 0 makes this handle exclusive, so a second open fails with
    // ERROR_SHARING_VIOLATION even though this one only reads.
    HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    SerialPort p = markedPort();
    EXPECT_EQ(serialPort_open(&p, path.c_str(), 115200), -1);
    EXPECT_EQ(p.lastError, static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    expectUntouchedBesidesError(p);
    // Has to come before `dir` goes out of scope, because Windows does not delete a file that is
    // open without delete sharing.
    CloseHandle(other);
}

TEST(SerialWin32, DeviceThatRefusesLineSettingsIsClosedAgain)
{
    kvtest::TempDir dir;
    std::string path = dir.write("plain", {1, 2, 3});
    SerialPort p = markedPort();
    // The file itself opens; the failure comes at the communications calls that follow. By then
    // the open holds a handle that it must close itself, as the caller's record still shows
    // 0x1234.
    EXPECT_EQ(serialPort_open(&p, path.c_str(), 115200), -1);
    EXPECT_NE(p.lastError, 0xDEADBEEFu);
    expectUntouchedBesidesError(p);
    EXPECT_TRUE(nobodyHolds(path)) << "the device was left open";
}

// A handle that is no serial device: the transfers work on it, the
// communications calls do not.
class SerialWin32OnFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.write("f", {'a', 'b', 'c', 'd'});
        // Opened directly, since serialPort_open refuses a plain file. Share mode 0 also lets
        // nobodyHolds tell later whether this handle is still open.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        port.handle = reinterpret_cast<intptr_t>(h);
        port.timeouts = {1, 1, 10000, 0, 0};
        // A marker: calls that succeed, and the modem line calls, must leave it alone.
        port.lastError = 77;
    }
    void TearDown() override
    {
        if (open)
            CloseHandle(reinterpret_cast<HANDLE>(port.handle));
    }
    kvtest::TempDir dir;
    std::string path;
    SerialPort port{};
    // True while TearDown has to close the handle. A test whose call closes it sets this to false,
    // because Windows may give a closed handle's value to something else, and a second close would
    // then hit that.
    bool open = true;
};

TEST_F(SerialWin32OnFile, OneReadAndOneWrite)
{
    // Zeroed, so the 3 bytes read are followed by a terminator and can be compared as text.
    uint8_t buf[8] = {};
    EXPECT_EQ(serialPort_read(&port, buf, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), "abc");
    const uint8_t more[] = {'x', 'y'};
    // Reads and writes share one file position. After "abc" it stands at 3, so "xy" replaces the
    // "d" and extends the file to 5 bytes, which leaves the next read nothing.
    EXPECT_EQ(serialPort_write(&port, more, 2), 2);
    EXPECT_EQ(serialPort_read(&port, buf, 8), 0); // at the end: nothing, no error
    EXPECT_EQ(port.lastError, 77u);
}

TEST_F(SerialWin32OnFile, ModemLinesFailWithoutTouchingLastError)
{
    EXPECT_EQ(serialPort_RTSSet(&port), 0);
    EXPECT_EQ(serialPort_RTSClr(&port), 0);
    EXPECT_EQ(serialPort_DTRSet(&port), 0);
    EXPECT_EQ(serialPort_DTRClr(&port), 0);
    EXPECT_EQ(port.lastError, 77u);
}

TEST_F(SerialWin32OnFile, RefusedTimeoutsStoreThemAndCloseTheDevice)
{
    // Saved because the record keeps the number even after the device is closed.
    intptr_t handle = port.handle;
    // The arguments are interval, constant, multiplier, while the record holds the multiplier
    // before the constant: 5, 200, 0 is stored as 5, 0, 200. The values stay stored although the
    // device refused them.
    EXPECT_EQ(serialPort_setRxTimeouts(&port, 5, 200, 0), -1);
    open = false;
    EXPECT_NE(port.lastError, 77u);
    EXPECT_EQ(port.handle, handle);
    EXPECT_EQ(port.timeouts.ReadIntervalTimeout, 5u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 200u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(port.timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(port.timeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_TRUE(nobodyHolds(path)) << "the device was left open";
}

TEST_F(SerialWin32OnFile, CloseThenFailuresOnTheClosedHandle)
{
    EXPECT_EQ(serialPort_close(&port), 0);
    open = false;
    EXPECT_EQ(port.lastError, 77u);
    uint8_t b = 0;
    // The record still holds the old handle value, so the call reaches Windows and is refused
    // there. Opening something between the close and these calls could bring that value back into
    // use.
    EXPECT_EQ(serialPort_read(&port, &b, 1), -1);
    EXPECT_EQ(port.lastError, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    // Put back before the next call, so that each failure has to store its own error.
    port.lastError = 77;
    EXPECT_EQ(serialPort_write(&port, &b, 1), -1);
    EXPECT_EQ(port.lastError, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    port.lastError = 77;
    // Closing twice is reported as an error, not ignored.
    EXPECT_EQ(serialPort_close(&port), -1);
    EXPECT_EQ(port.lastError, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

} // namespace
