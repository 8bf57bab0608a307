// serialPort on POSIX: termios for the line settings, poll against the
// monotonic clock for the read time-outs, flock and TIOCEXCL for exclusive
// use, and on Linux the driver's low-latency flag. The descriptor stays
// non-blocking for its whole life; every wait is a poll with a deadline, so
// no call can block past what the time-outs allow (except a write with no
// write time-out, which waits for the device to take the bytes, as the
// line requires) or past a stop request (runStop.h).
#include "serialPort.h"
#include "serialPort_posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "deadline.h"
#include "stopWait.h"

namespace {

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// Stores the failure in the record and leaves it in errno as well, so
// that a caller who reports through perror shows the same cause.
int portError(SerialPort *port, int err)
{
    port->lastError = static_cast<uint32_t>(err);
    errno = err;
    return -1;
}

// The descriptor behind the record; a handle that cannot be one gives -1,
// which every system call refuses with EBADF.
int fdOf(const SerialPort *port)
{
    if (port->handle < 0 || port->handle > INT_MAX)
        return -1;
    return static_cast<int>(port->handle);
}

struct BaudEntry {
    uint32_t baud;
    speed_t speed;
};

// Only the rates that termios can name. An unnamed rate is refused rather
// than quietly replaced by a neighbour: talking at the wrong speed would
// look like a dead module instead of a bad option.
constexpr BaudEntry kBaudTable[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool speedFor(uint32_t baud, speed_t *speed)
{
    for (const BaudEntry &e : kBaudTable) {
        if (e.baud == baud) {
            *speed = e.speed;
            return true;
        }
    }
    return false;
}

// A deadline ms milliseconds from now that is never early: the clock
// counts whole milliseconds, so one more keeps a read time-out from ending
// up to a millisecond before its time. The time-outs multiply out to far
// more than 32 bits (2^32 ms per byte), which a 64-bit count still holds.
Deadline deadlineIn(uint64_t ms)
{
    return Deadline::in(ms + 1);
}

// The poll time-out until the earlier of two deadlines (-1: neither).
int pollMsUntil(const Deadline &a, const Deadline &b)
{
    const int ma = a.pollMs();
    const int mb = b.pollMs();
    if (ma < 0)
        return mb;
    if (mb < 0)
        return ma;
    return std::min(ma, mb);
}

#if defined(__linux__) && defined(TIOCGSERIAL) && defined(TIOCSSERIAL)
constexpr int kLowLatencyFlag = ASYNC_LOW_LATENCY;

int ioctlGetFlags(int fd, int *flags)
{
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return -1;
    *flags = ss.flags;
    return 0;
}

// TIOCSSERIAL takes the whole record: read it again so that only the
// flags change.
int ioctlSetFlags(int fd, int flags)
{
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return -1;
    ss.flags = flags;
    return ioctl(fd, TIOCSSERIAL, &ss);
}
#else
// No serial-driver flags on this system: every port reads as a driver
// without low latency.
constexpr int kLowLatencyFlag = 0x2000;

int ioctlGetFlags(int, int *)
{
    errno = ENOTTY;
    return -1;
}

int ioctlSetFlags(int, int)
{
    errno = ENOTTY;
    return -1;
}
#endif

constexpr SerialPort_DriverFlagOps kIoctlFlagOps = {ioctlGetFlags, ioctlSetFlags};
std::atomic<const SerialPort_DriverFlagOps *> g_flagOps{&kIoctlFlagOps};

// Raw 8N1, receiver on, modem-status lines ignored, no flow control of
// any kind, no character translation in either direction. cfmakeraw is
// not enough on its own: it leaves CSTOPB, CRTSCTS, IXOFF and IXANY as the
// last user left them and does not turn on CREAD and CLOCAL.
void makeLine(termios *t, speed_t speed)
{
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON | IXOFF | IXANY | INPCK | IMAXBEL
#ifdef IUCLC
                                         | IUCLC
#endif
    );
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL
#ifdef CMSPAR
                                         | CMSPAR
#endif
    );
    t->c_cflag |= static_cast<tcflag_t>(CS8 | CREAD | CLOCAL);
    // Reads never wait in the driver: the time-outs are ours, kept with poll.
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
}

// Lowers one modem line. A pseudo-terminal or similar device has no modem
// lines and answers ENOTTY or EINVAL; there is then nothing to lower.
bool lowerLine(int fd, int line)
{
    if (ioctl(fd, TIOCMBIC, &line) == 0)
        return true;
    return errno == ENOTTY || errno == EINVAL;
}

int modemLine(SerialPort *port, unsigned long request, int line)
{
    return ioctl(fdOf(port), request, &line) == 0 ? 1 : 0;
}

} // namespace

void serialPort_setDriverFlagOps(const SerialPort_DriverFlagOps *ops)
{
    g_flagOps.store(ops != nullptr ? ops : &kIoctlFlagOps);
}

void serialPort_lowLatencyOn(SerialPort *port, int fd, const SerialPort_DriverFlagOps *ops)
{
    port->driverFlags = 0;
    port->driverFlagsSet = 0;
    port->lowLatency = 0;
    // Every failure here leaves the port as it was and only means no low
    // latency: the flag shortens replies and changes nothing on the line,
    // so it is no reason to refuse a port that the open could set up.
    // ENOTTY and EINVAL (a driver without serial flags, such as a
    // pseudo-terminal) and EPERM (a driver that refuses) are the causes
    // seen in practice; any other is recorded the same way.
    int flags = 0;
    if (ops->get(fd, &flags) != 0) {
        port->lowLatencyError = errno;
        return;
    }
    if ((flags & kLowLatencyFlag) == 0) {
        if (ops->set(fd, flags | kLowLatencyFlag) != 0) {
            port->lowLatencyError = errno;
            return;
        }
        port->driverFlags = flags;
        port->driverFlagsSet = 1;
    }
    port->lowLatency = 1;
    port->lowLatencyError = 0;
}

int serialPort_lowLatencyOff(SerialPort *port, int fd, const SerialPort_DriverFlagOps *ops)
{
    if (port->driverFlagsSet == 0)
        return 0;
    port->driverFlagsSet = 0;
    int now = 0;
    if (ops->get(fd, &now) != 0)
        return -1;
    const int wanted = (now & ~kLowLatencyFlag) | (port->driverFlags & kLowLatencyFlag);
    if (wanted == now)
        return 0;
    return ops->set(fd, wanted) == 0 ? 0 : -1;
}

int serialPort_lowLatency(const SerialPort *port)
{
    return port->lowLatency != 0 ? 1 : 0;
}

int serialPort_deviceFor(const char *deviceName, char *out, uint32_t outCap)
{
    if (out == nullptr || outCap == 0)
        return -1;
    out[0] = '\0';
    if (deviceName == nullptr)
        return -1;

    static const char kPrefix[] = "\\\\.\\";
    const size_t prefixLen = sizeof kPrefix - 1;
    int n;
    if (std::strncmp(deviceName, kPrefix, prefixLen) != 0 ||
        std::strncmp(deviceName + prefixLen, "COM", 3) != 0) {
        n = std::snprintf(out, outCap, "%s", deviceName);
    } else {
        const char *rest = deviceName + prefixLen + 3;
        // A port number counts from 1 (COM1 is the first UART); anything
        // else after COM is a device name, so "COM0" is not a port number.
        size_t digits = std::strspn(rest, "0123456789");
        unsigned long number = 0;
        bool isNumber = digits > 0 && rest[digits] == '\0' && digits <= 9;
        if (isNumber)
            number = std::strtoul(rest, nullptr, 10);
        if (isNumber && number >= 1)
            n = std::snprintf(out, outCap, "/dev/ttyS%lu", number - 1);
        else if (rest[0] == '/')
            n = std::snprintf(out, outCap, "%s", rest);
        else
            n = std::snprintf(out, outCap, "/dev/%s", rest);
    }
    if (n < 0 || static_cast<uint32_t>(n) >= outCap) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int serialPort_init(SerialPort *port)
{
    (void)port;
    return 0;
}

int serialPort_open(SerialPort *port, const char *deviceName, uint32_t baudRate)
{
    char path[PATH_MAX];
    if (deviceName == nullptr)
        return portError(port, EINVAL);
    if (serialPort_deviceFor(deviceName, path, sizeof path) != 0)
        return portError(port, ENAMETOOLONG);

    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return portError(port, errno);

    // From here every failure closes the device; the cause is read before
    // close so that the close cannot change it.
    auto closeAndFail = [&](int err) {
        close(fd);
        return portError(port, err);
    };

    // flock is the lock that holds against root too (TIOCEXCL does not
    // stop a privileged open); a held lock reads as "busy", which is what
    // the user needs to hear.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return closeAndFail(errno == EWOULDBLOCK ? EBUSY : errno);
    if (ioctl(fd, TIOCEXCL) != 0)
        return closeAndFail(errno);

    termios line{};
    if (tcgetattr(fd, &line) != 0)
        return closeAndFail(errno);
    speed_t speed;
    if (!speedFor(baudRate, &speed))
        return closeAndFail(EINVAL);
    makeLine(&line, speed);
    if (tcsetattr(fd, TCSANOW, &line) != 0)
        return closeAndFail(errno);
    // tcsetattr succeeds when any part of the change was taken; a driver
    // that kept its old speed would leave the line unusable, so look.
    termios applied{};
    if (tcgetattr(fd, &applied) != 0)
        return closeAndFail(errno);
    if (cfgetospeed(&applied) != speed || cfgetispeed(&applied) != speed)
        return closeAndFail(EINVAL);

    // DTR and RTS de-asserted, one line at a time.
    if (!lowerLine(fd, TIOCM_DTR) || !lowerLine(fd, TIOCM_RTS))
        return closeAndFail(errno);

    // Low latency last, after every step that can fail: no failure path
    // has to put the driver's flags back. Its reason for "not available"
    // goes into the record, not into errno.
    const int saved = errno;
    serialPort_lowLatencyOn(port, fd, g_flagOps.load());
    errno = saved;

    // Whatever the driver held from before the open is stale.
    (void)tcflush(fd, TCIOFLUSH);

    port->handle = fd;
    port->timeouts = SerialPort_Timeouts{1, 1, 10000, 0, 0};
    return 0;
}

static int writeAll(SerialPort *port, const uint8_t *bytes, uint32_t count)
{
    const int fd = fdOf(port);
    if (count > static_cast<uint32_t>(INT_MAX))
        return portError(port, EINVAL);

    const SerialPort_Timeouts t = port->timeouts;
    const bool timed = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    const Deadline deadline =
        timed ? deadlineIn(static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * count +
                           t.WriteTotalTimeoutConstant)
              : Deadline::never();

    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && stopWait_restart(errno))
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return portError(port, n == 0 ? EIO : errno);

        // The device's queue is full: wait until it takes more.
        pollfd p{fd, POLLOUT, 0};
        const int wait = deadline.pollMs();
        if (wait == 0)
            break; // the write time-out ends the write with what went out
        if (!stopWait_mayWait())
            return portError(port, EINTR);
        int r = stopWait_poll(&p, wait);
        if (r < 0) {
            if (stopWait_restart(errno))
                continue;
            return portError(port, errno);
        }
        if (p.revents & POLLNVAL)
            return portError(port, EBADF);
        if (!(p.revents & POLLOUT) && (p.revents & (POLLHUP | POLLERR)))
            return portError(port, EIO);
    }
    return static_cast<int>(done);
}

static int readSome(SerialPort *port, uint8_t *buffer, uint32_t count)
{
    const int fd = fdOf(port);
    if (count == 0)
        return 0;
    if (count > static_cast<uint32_t>(INT_MAX))
        return portError(port, EINVAL);

    const SerialPort_Timeouts t = port->timeouts;
    // An interval of "all ones" with no total time-out asks for what is
    // already there and no waiting at all.
    const bool immediate = t.ReadIntervalTimeout == kMaxDword &&
                           t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    // Both total values 0 means no total time-out; an interval of 0 means
    // no interval time-out.
    const bool totalUsed = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
    const Deadline total =
        totalUsed ? deadlineIn(static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count +
                               t.ReadTotalTimeoutConstant)
                  : Deadline::never();
    // Runs from the last byte that arrived; none yet, so no interval.
    Deadline interval = Deadline::never();

    uint32_t got = 0;
    bool pollSaidReadable = false;
    for (;;) {
        // Try the read first: when bytes are waiting (the common case while
        // a frame streams in) this is the only system call.
        ssize_t n = read(fd, buffer + got, count - got);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            if (got == count)
                return static_cast<int>(got);
            if (t.ReadIntervalTimeout != 0)
                interval = deadlineIn(t.ReadIntervalTimeout);
            pollSaidReadable = false;
            continue;
        }
        if (n < 0) {
            if (stopWait_restart(errno))
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return portError(port, errno);
        } else if (pollSaidReadable) {
            // Readable yet nothing to read: the device has gone (a hung-up
            // terminal reads as end of file). Not silence, a failure.
            return portError(port, EIO);
        }
        if (immediate)
            return static_cast<int>(got);

        // Nothing waiting: sleep in poll until a byte comes or a deadline.
        const int wait = pollMsUntil(total, interval);
        if (wait == 0)
            return static_cast<int>(got);
        if (!stopWait_mayWait())
            return portError(port, EINTR);
        pollfd p{fd, POLLIN, 0};
        int r = stopWait_poll(&p, wait);
        if (r < 0) {
            if (stopWait_restart(errno))
                continue;
            return portError(port, errno);
        }
        if (r == 0)
            continue; // the deadline is checked again after one more look
        if (p.revents & POLLNVAL)
            return portError(port, EBADF);
        if (p.revents & POLLIN)
            pollSaidReadable = true; // bytes first, even when a hang-up follows them
        else if (p.revents & (POLLHUP | POLLERR))
            return portError(port, EIO);
    }
}

// A transfer that succeeds leaves errno as it found it: the EAGAIN that the
// non-blocking descriptor reports on the way is no error, and must not end
// up in a later failure line that has no error number of its own.
int serialPort_write(SerialPort *port, const uint8_t *bytes, uint32_t count)
{
    const int saved = errno;
    int r = writeAll(port, bytes, count);
    if (r >= 0)
        errno = saved;
    return r;
}

int serialPort_read(SerialPort *port, uint8_t *buffer, uint32_t count)
{
    const int saved = errno;
    int r = readSome(port, buffer, count);
    if (r >= 0)
        errno = saved;
    return r;
}

int serialPort_setRxTimeouts(SerialPort *port, uint32_t interval, uint32_t constant,
                             uint32_t multiplier)
{
    port->timeouts.ReadIntervalTimeout = interval;
    port->timeouts.ReadTotalTimeoutConstant = constant;
    port->timeouts.ReadTotalTimeoutMultiplier = multiplier;
    // The time-outs live in the record and are kept by poll, so applying
    // them can only fail when the descriptor is no longer there.
    const int fd = fdOf(port);
    if (fcntl(fd, F_GETFD) == -1) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        // The descriptor was gone already, so the driver's flags cannot be
        // reached through it any more; a later close must not try them on
        // a descriptor that has been reused.
        port->driverFlagsSet = 0;
        return portError(port, err);
    }
    return 0;
}

int serialPort_close(SerialPort *port)
{
    const int fd = fdOf(port);
    // The driver's low-latency flag as the open found it (it outlives the
    // descriptor), then let the next user in without privileges; the flock
    // goes with the descriptor. Neither result changes the close's.
    const int saved = errno;
    if (fd < 0)
        return portError(port, EBADF); // never opened: no descriptor of ours to close
    (void)serialPort_lowLatencyOff(port, fd, g_flagOps.load());
    (void)ioctl(fd, TIOCNXCL);
    if (close(fd) != 0)
        return portError(port, errno);
    errno = saved;
    return 0;
}

int serialPort_discardInput(SerialPort *port)
{
    const int saved = errno;
    if (tcflush(fdOf(port), TCIFLUSH) != 0)
        return portError(port, errno);
    errno = saved;
    return 0;
}

int serialPort_RTSSet(SerialPort *port) { return modemLine(port, TIOCMBIS, TIOCM_RTS); }
int serialPort_RTSClr(SerialPort *port) { return modemLine(port, TIOCMBIC, TIOCM_RTS); }
int serialPort_DTRSet(SerialPort *port) { return modemLine(port, TIOCMBIS, TIOCM_DTR); }
int serialPort_DTRClr(SerialPort *port) { return modemLine(port, TIOCMBIC, TIOCM_DTR); }
