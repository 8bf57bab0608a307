// serialPort on Windows: the Win32 communications API on a COM device
// (\\.\COMn), with synchronous reads and writes. The COMMTIMEOUTS that open
// sets do the waiting: one ReadFile returns when the count is in, when the
// line pauses for more than the interval after a byte, or with nothing when
// the total time-out passes; one WriteFile returns when every byte has gone
// to the driver.
//
// Every failure stores GetLastError() in lastError, read before any other
// call, and also leaves a fitting C error number in errno, so that a caller
// who reports through perror names the cause, as on POSIX.
//
// Low latency: a USB adapter's latency timer belongs to its driver's
// settings (the FTDI driver's "Latency Timer (msec)" in the port's Advanced
// settings in Device Manager); the tool leaves it as the user set it, and
// serialPort_lowLatency reports 0 with ENOSYS.
//
// Interrupts: a console Ctrl-C handler runs on a thread of its own, and a
// synchronous ReadFile or WriteFile on the main thread goes on regardless;
// the stop request (runStop.h) is not looked at here. A read ends within
// its time-outs (10 s and a little with the link's values) and a write once
// the driver has the bytes, so a stop waits for no longer than that.
// Cutting the wait short would take CancelSynchronousIo from the handler's
// thread on the main thread's handle, which is the application's business.
#include "serialPort.h"
#include "serialPort_win32.h"

#include <cerrno>
#include <cstdio>

namespace {

// The C error number closest to a Win32 error code, for the failure line.
int errnoFor(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_FUNCTION:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_SEM_TIMEOUT:
        return ETIMEDOUT;
    default:
        return EIO;
    }
}

// Stores the calling thread's last error in the record (and errno); the
// code is taken first, before anything else can change it.
int portError(SerialPort *port)
{
    const DWORD code = GetLastError();
    port->lastError = static_cast<uint32_t>(code);
    errno = errnoFor(code);
    return -1;
}

HANDLE handleOf(const SerialPort *port)
{
    return reinterpret_cast<HANDLE>(port->handle);
}

int escape(SerialPort *port, DWORD function)
{
    // The platform's own result, nonzero or 0; lastError is left alone.
    return EscapeCommFunction(handleOf(port), function);
}

} // namespace

void serialPort_win32LineSettings(DCB *dcb, DWORD baudRate)
{
    dcb->BaudRate = baudRate;
    dcb->ByteSize = 8;
    dcb->Parity = NOPARITY;
    dcb->StopBits = ONESTOPBIT;
    dcb->fParity = FALSE;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    dcb->fDtrControl = DTR_CONTROL_DISABLE;
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fNull = FALSE;
    dcb->fRtsControl = RTS_CONTROL_DISABLE;
    // fBinary, fDsrSensitivity, fTXContinueOnXoff, fErrorChar,
    // fAbortOnError, the reserved bits, the XON/XOFF limits and the special
    // characters stay as the device reported them.
}

void serialPort_win32Timeouts(COMMTIMEOUTS *out, const SerialPort_Timeouts *in)
{
    out->ReadIntervalTimeout = in->ReadIntervalTimeout;
    out->ReadTotalTimeoutMultiplier = in->ReadTotalTimeoutMultiplier;
    out->ReadTotalTimeoutConstant = in->ReadTotalTimeoutConstant;
    out->WriteTotalTimeoutMultiplier = in->WriteTotalTimeoutMultiplier;
    out->WriteTotalTimeoutConstant = in->WriteTotalTimeoutConstant;
}

int serialPort_deviceFor(const char *deviceName, char *out, uint32_t outCap)
{
    // Windows opens the name as given (\\.\COMn is its own device path).
    if (out == nullptr || outCap == 0)
        return -1;
    out[0] = '\0';
    if (deviceName == nullptr)
        return -1;
    int n = std::snprintf(out, outCap, "%s", deviceName);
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
    if (deviceName == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return portError(port);
    }
    // Exclusive (no sharing), synchronous: no FILE_FLAG_OVERLAPPED.
    HANDLE h = CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return portError(port); // nothing to close, the record untouched

    // From here every failure closes the device again, after taking the
    // error code.
    auto closeAndFail = [&]() {
        int r = portError(port);
        CloseHandle(h);
        return r;
    };

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        return closeAndFail();
    serialPort_win32LineSettings(&dcb, baudRate);
    if (!SetCommState(h, &dcb))
        return closeAndFail();

    if (!SetupComm(h, 1024, 1024))
        return closeAndFail();

    COMMTIMEOUTS cto{};
    if (!GetCommTimeouts(h, &cto))
        return closeAndFail();
    // All five are replaced; what the device had is not kept.
    const SerialPort_Timeouts timeouts = {1, 1, 10000, 0, 0};
    serialPort_win32Timeouts(&cto, &timeouts);
    if (!SetCommTimeouts(h, &cto))
        return closeAndFail();

    // Whatever the driver held from before the open is stale; the result
    // changes nothing.
    (void)PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR);

    port->handle = reinterpret_cast<intptr_t>(h);
    port->timeouts = timeouts;
    port->lowLatency = 0;
    port->lowLatencyError = ENOSYS;
    port->driverFlags = 0;
    port->driverFlagsSet = 0;
    return 0;
}

int serialPort_lowLatency(const SerialPort *port)
{
    return port->lowLatency != 0 ? 1 : 0;
}

int serialPort_write(SerialPort *port, const uint8_t *bytes, uint32_t count)
{
    DWORD written = 0;
    if (!WriteFile(handleOf(port), bytes, count, &written, nullptr))
        return portError(port);
    return static_cast<int>(written);
}

int serialPort_read(SerialPort *port, uint8_t *buffer, uint32_t count)
{
    // A read that the time-out ends is a success, with what arrived (0
    // included).
    DWORD got = 0;
    if (!ReadFile(handleOf(port), buffer, count, &got, nullptr))
        return portError(port);
    return static_cast<int>(got);
}

int serialPort_setRxTimeouts(SerialPort *port, uint32_t interval, uint32_t constant,
                             uint32_t multiplier)
{
    port->timeouts.ReadIntervalTimeout = interval;
    port->timeouts.ReadTotalTimeoutConstant = constant;
    port->timeouts.ReadTotalTimeoutMultiplier = multiplier;
    COMMTIMEOUTS cto{};
    serialPort_win32Timeouts(&cto, &port->timeouts);
    if (!SetCommTimeouts(handleOf(port), &cto)) {
        // The port counts as closed from here; handle keeps the value.
        int r = portError(port);
        CloseHandle(handleOf(port));
        return r;
    }
    return 0;
}

int serialPort_close(SerialPort *port)
{
    if (!CloseHandle(handleOf(port)))
        return portError(port);
    return 0;
}

int serialPort_discardInput(SerialPort *port)
{
    if (!PurgeComm(handleOf(port), PURGE_RXCLEAR))
        return portError(port);
    return 0;
}

int serialPort_RTSSet(SerialPort *port) { return escape(port, SETRTS); }
int serialPort_RTSClr(SerialPort *port) { return escape(port, CLRRTS); }
int serialPort_DTRSet(SerialPort *port) { return escape(port, SETDTR); }
int serialPort_DTRClr(SerialPort *port) { return escape(port, CLRDTR); }
