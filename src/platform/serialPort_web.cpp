// serialPort in the browser: the port is a Web Serial port that the page
// chose (navigator.serial), reached through the page's bridge
// (web/kvflash-web.mjs, Module.kvBridge). The engine runs on the page's
// thread; each wait below suspends the engine (Asyncify) until the bridge's
// promise settles, so the browser keeps moving the serial streams while the
// engine waits. The bridge keeps the bytes that arrive in a queue, and a
// read takes them under the same time-outs as on the other platforms: n
// bytes, or the interval after the last byte, or the total time, or a stop.
//
// Errors are the C library's numbers, as on POSIX: the bridge answers a
// negative code for a failure (the port went away, the run was asked to
// stop, ...), which lands in `lastError` and errno as EIO, EINTR, ...
#include "serialPort.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <emscripten.h>

#include "runStop.h"

// The bridge's operations. Each answers a count or 0 for success, or a
// negative code (errorOfBridge).
EM_ASYNC_JS(int, kvweb_serialOpen, (uint32_t baud), {
    return await Module.kvBridge.open(baud);
});
EM_ASYNC_JS(int, kvweb_serialClose, (), {
    return await Module.kvBridge.close();
});
EM_ASYNC_JS(int, kvweb_serialWrite, (const uint8_t *bytes, uint32_t count), {
    return await Module.kvBridge.write(HEAPU8.slice(bytes, bytes + count));
});
// totalMs < 0: no total time-out; intervalMs 0: no interval time-out;
// both "immediate": only the bytes already queued.
EM_ASYNC_JS(int, kvweb_serialRead,
            (uint8_t *buffer, uint32_t count, double totalMs, double intervalMs, int immediate), {
    const got = await Module.kvBridge.read(count, totalMs, intervalMs, immediate != 0);
    if (typeof got === 'number')
        return got;
    HEAPU8.set(got, buffer);
    return got.length;
});
EM_JS(int, kvweb_serialDiscard, (), {
    return Module.kvBridge.discard();
});
EM_ASYNC_JS(int, kvweb_serialSignal, (int dtr, int rts), {
    return await Module.kvBridge.signals(dtr, rts);
});

namespace {

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
// The handle of the one port the page bridges; the engine never opens two.
constexpr intptr_t kBridged = 1;

int portError(SerialPort *port, int err)
{
    port->lastError = static_cast<uint32_t>(err);
    errno = err;
    return -1;
}

// The bridge answers its failures as small codes (web/kvflash-web.mjs,
// FAIL), since a script does not know this C library's error numbers.
int errorOfBridge(int code)
{
    switch (code) {
    case -2: return EINTR;
    case -3: return EBUSY;
    case -4: return EACCES;
    case -5: return ENODEV;
    case -6: return EINVAL;
    default: return EIO;
    }
}

int bridgeResult(SerialPort *port, int r)
{
    return r < 0 ? portError(port, errorOfBridge(r)) : r;
}

} // namespace

int serialPort_init(SerialPort *port)
{
    (void)port;
    return 0;
}

int serialPort_open(SerialPort *port, const char *deviceName, uint32_t baudRate)
{
    if (deviceName == nullptr || baudRate == 0)
        return portError(port, EINVAL);
    if (bridgeResult(port, kvweb_serialOpen(baudRate)) < 0)
        return -1;
    port->handle = kBridged;
    port->timeouts = SerialPort_Timeouts{1, 1, 10000, 0, 0};
    // The browser owns the adapter's driver: nothing to ask of it.
    port->lowLatency = 0;
    port->lowLatencyError = ENOSYS;
    // DTR and RTS de-asserted, as on the other platforms.
    (void)kvweb_serialSignal(0, 0);
    return 0;
}

int serialPort_write(SerialPort *port, const uint8_t *bytes, uint32_t count)
{
    if (port->handle != kBridged)
        return portError(port, EBADF);
    if (count > static_cast<uint32_t>(INT_MAX))
        return portError(port, EINVAL);
    if (count == 0)
        return 0;
    if (runStopRequested())
        return portError(port, EINTR);
    return bridgeResult(port, kvweb_serialWrite(bytes, count));
}

int serialPort_read(SerialPort *port, uint8_t *buffer, uint32_t count)
{
    if (port->handle != kBridged)
        return portError(port, EBADF);
    if (count == 0)
        return 0;
    if (count > static_cast<uint32_t>(INT_MAX))
        return portError(port, EINVAL);
    const SerialPort_Timeouts t = port->timeouts;
    const bool immediate = t.ReadIntervalTimeout == kMaxDword &&
                           t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool totalUsed = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
    const double totalMs =
        totalUsed ? static_cast<double>(t.ReadTotalTimeoutMultiplier) * count +
                        t.ReadTotalTimeoutConstant
                  : -1.0;
    const double intervalMs = immediate ? 0.0 : static_cast<double>(t.ReadIntervalTimeout);
    if (!immediate && runStopRequested())
        return portError(port, EINTR);
    return bridgeResult(port,
                        kvweb_serialRead(buffer, count, totalMs, intervalMs, immediate ? 1 : 0));
}

int serialPort_setRxTimeouts(SerialPort *port, uint32_t interval, uint32_t constant,
                             uint32_t multiplier)
{
    // The time-outs live in the record; the bridge is handed them per read.
    port->timeouts.ReadIntervalTimeout = interval;
    port->timeouts.ReadTotalTimeoutConstant = constant;
    port->timeouts.ReadTotalTimeoutMultiplier = multiplier;
    return 0;
}

int serialPort_close(SerialPort *port)
{
    if (port->handle != kBridged)
        return portError(port, EBADF);
    port->handle = -1;
    return bridgeResult(port, kvweb_serialClose());
}

int serialPort_discardInput(SerialPort *port)
{
    if (port->handle != kBridged)
        return portError(port, EBADF);
    return bridgeResult(port, kvweb_serialDiscard());
}

int serialPort_lowLatency(const SerialPort *port)
{
    (void)port;
    return 0;
}

// The modem lines: Web Serial sets both at once; the bridge remembers the
// other one. Nonzero on success, 0 on failure, as on the other platforms.
namespace {
int g_dtr = 0;
int g_rts = 0;
int lines(SerialPort *port, int dtr, int rts)
{
    if (port->handle != kBridged)
        return 0;
    if (kvweb_serialSignal(dtr, rts) < 0)
        return 0;
    g_dtr = dtr;
    g_rts = rts;
    return 1;
}
} // namespace

int serialPort_RTSSet(SerialPort *port) { return lines(port, g_dtr, 1); }
int serialPort_RTSClr(SerialPort *port) { return lines(port, g_dtr, 0); }
int serialPort_DTRSet(SerialPort *port) { return lines(port, 1, g_rts); }
int serialPort_DTRClr(SerialPort *port) { return lines(port, 0, g_rts); }

// The page chose the port; the name only appears in the record and the
// failure lines, as given.
int serialPort_deviceFor(const char *deviceName, char *out, uint32_t outCap)
{
    int n = std::snprintf(out, outCap, "%s", deviceName);
    if (n < 0 || static_cast<uint32_t>(n) >= outCap) {
        if (outCap > 0)
            out[0] = '\0';
        return -1;
    }
    return 0;
}
