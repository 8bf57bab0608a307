// serialPort: one serial communications device for the UART link.
//
// The port is opened for exclusive reading and writing, set to raw 8N1 at
// the requested baud rate with no flow control, its read and write
// time-outs fixed, its driver buffers emptied; then bytes move
// synchronously in both directions. On Linux the open also asks the
// driver for low latency (see serialPort_lowLatency). Every failing
// operation stores the platform's error code in `lastError` and returns
// -1, except the four modem-line operations, which return nonzero on
// success and 0 on failure and never touch `lastError`.
//
// Interrupts (POSIX): a wait in a read or write that a signal interrupts
// goes on, unless the run was asked to stop (runStop.h): then, and at any
// later wait, it gives up at once with -1 and EINTR in `lastError` and
// errno (bytes that move without waiting still move). On Windows a read or
// write is one system call that a console event does not interrupt; the
// read time-outs bound it (see serialPort_win32.cpp).
//
// This header is the same on every platform; the platform code lives in one
// source file per platform (serialPort_posix.cpp, serialPort_win32.cpp).
#pragma once

#include <cstdint>

// The five time-outs in force on the device, in milliseconds, in this
// order. A read of n bytes returns as soon as n bytes are in; after at least
// one byte it also returns when more than ReadIntervalTimeout passes without
// a further byte; with nothing at all it returns 0 bytes (success) after
// ReadTotalTimeoutConstant + ReadTotalTimeoutMultiplier * n. A write
// multiplier and constant of 0 mean no write time-out.
struct SerialPort_Timeouts {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};

struct SerialPort {
    intptr_t handle;              // platform handle; written only by a successful open
    SerialPort_Timeouts timeouts; // what is in force on the device
    uint32_t lastError;           // platform error code of the last failure
    // Low latency, as a successful open leaves it (see serialPort_lowLatency).
    int32_t lowLatency;      // 1: in force; 0: not available
    int32_t lowLatencyError; // why not: the C error number (0 while in force)
    // What the open changed in the driver and the close puts back (Linux:
    // the serial flags before the open; driverFlagsSet 1 when the open
    // changed them). Zero in a record that no open has filled.
    int32_t driverFlags;
    int32_t driverFlagsSet;
};

int serialPort_init(SerialPort *port);
int serialPort_open(SerialPort *port, const char *deviceName, uint32_t baudRate);
int serialPort_write(SerialPort *port, const uint8_t *bytes, uint32_t count);
int serialPort_read(SerialPort *port, uint8_t *buffer, uint32_t count);
int serialPort_setRxTimeouts(SerialPort *port, uint32_t interval, uint32_t constant,
                             uint32_t multiplier);
int serialPort_close(SerialPort *port);
// Throws away whatever the driver has received and not yet handed on, without
// waiting. 0, or -1 (lastError set).
int serialPort_discardInput(SerialPort *port);
// 1 when the open put the device into low latency (or found it there): the
// driver hands each received byte on at once instead of collecting bytes
// for a while (a USB adapter's latency timer, often 16 ms, would otherwise
// add that much to every reply). 0 when the driver does not have or allow
// it, with the reason in `lowLatencyError` (ENOTTY or EINVAL: not a driver
// that has it, as a pseudo-terminal; EPERM: refused). Either way the port
// works the same; the close puts the driver's setting back as the open
// found it. On Windows always 0 (ENOSYS): the adapter's latency
// timer is a setting of its driver that the tool leaves alone.
int serialPort_lowLatency(const SerialPort *port);

int serialPort_RTSSet(SerialPort *port);
int serialPort_RTSClr(SerialPort *port);
int serialPort_DTRSet(SerialPort *port);
int serialPort_DTRClr(SerialPort *port);

// The device that a port name opens on this platform, written into out
// (capacity outCap, always terminated). On Linux "\\.\COMn" opens
// /dev/ttyS(n-1), "\\.\COM/abs/path" that path, "\\.\COMname" /dev/name, and
// a name without the prefix is used as given; on Windows every name is
// opened as given. Returns 0, or -1 when the result does not fit.
int serialPort_deviceFor(const char *deviceName, char *out, uint32_t outCap);
