// serialPort: one serial communications device for the UART link.
//
// The port is opened for exclusive reading and writing, set to raw 8N1 at
// the requested baud rate with no flow control, its read and write
// time-outs fixed, its driver buffers emptied; then bytes move
// synchronously in both directions. Every failing operation stores the
// platform's error code in `lastError` and returns -1, except the four
// modem-line operations, which return nonzero on success and 0 on failure
// and never touch `lastError`.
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
};

int serialPort_init(SerialPort *port);
int serialPort_open(SerialPort *port, const char *deviceName, uint32_t baudRate);
int serialPort_write(SerialPort *port, const uint8_t *bytes, uint32_t count);
int serialPort_read(SerialPort *port, uint8_t *buffer, uint32_t count);
int serialPort_setRxTimeouts(SerialPort *port, uint32_t interval, uint32_t constant,
                             uint32_t multiplier);
int serialPort_close(SerialPort *port);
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
