// The in-memory serial line (see serialPort_fake.h), linked in place of the
// platform port so that the UART link can be fuzzed without a terminal.
#include "serialPort_fake.h"

#include <cerrno>
#include <cstring>

#include "serialPort.h"

FakeLine fakeLine;

namespace {
constexpr intptr_t FAKE_HANDLE = 1000;
}

int serialPort_init(SerialPort *port)
{
    port->handle = -1;
    std::memset(&port->timeouts, 0, sizeof port->timeouts);
    port->lastError = 0;
    return 0;
}

int serialPort_open(SerialPort *port, const char *deviceName, uint32_t baudRate)
{
    if (deviceName == nullptr || baudRate == 0) {
        port->lastError = EINVAL;
        return -1;
    }
    port->handle = FAKE_HANDLE;
    return 0;
}

int serialPort_write(SerialPort *port, const uint8_t *bytes, uint32_t count)
{
    (void)port;
    fakeLine.tx.insert(fakeLine.tx.end(), bytes, bytes + count);
    return static_cast<int>(count);
}

int serialPort_read(SerialPort *port, uint8_t *buffer, uint32_t count)
{
    FakeLine &l = fakeLine;
    l.readCalls++;
    if (l.failAtCall != 0 && l.readCalls == l.failAtCall) {
        l.failedReads++;
        port->lastError = EIO;
        return -1;
    }
    size_t n = count;
    if (l.pieceCount > 0) {
        size_t piece = l.pieces[l.pieceNext++ % l.pieceCount];
        if (piece < n)
            n = piece;
    }
    size_t left = l.rxSize - l.rxPos;
    if (left < n)
        n = left;
    if (n == 0) {
        l.emptyReads++;
        return 0;
    }
    std::memcpy(buffer, l.rx + l.rxPos, n);
    l.rxPos += n;
    return static_cast<int>(n);
}

int serialPort_setRxTimeouts(SerialPort *port, uint32_t interval, uint32_t constant,
                             uint32_t multiplier)
{
    port->timeouts.ReadIntervalTimeout = interval;
    port->timeouts.ReadTotalTimeoutConstant = constant;
    port->timeouts.ReadTotalTimeoutMultiplier = multiplier;
    return 0;
}

int serialPort_close(SerialPort *port)
{
    port->handle = -1;
    return 0;
}

// The fake line hands bytes over only when they are read: nothing is ever
// waiting before a send.
int serialPort_discardInput(SerialPort *) { return 0; }

int serialPort_RTSSet(SerialPort *) { return 1; }
int serialPort_RTSClr(SerialPort *) { return 1; }
int serialPort_DTRSet(SerialPort *) { return 1; }
int serialPort_DTRClr(SerialPort *) { return 1; }
// The in-memory line has no driver to ask for short reply latency.
int serialPort_lowLatency(const SerialPort *) { return 0; }

int serialPort_deviceFor(const char *deviceName, char *out, uint32_t outCap)
{
    size_t n = std::strlen(deviceName);
    if (outCap == 0 || n >= outCap)
        return -1;
    std::memcpy(out, deviceName, n + 1);
    return 0;
}
