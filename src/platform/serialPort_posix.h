// serialPort_posix: the low-latency step of serialPort_open and its undoing
// in serialPort_close on POSIX, behind the two driver calls that they make,
// so that the tests can check what is saved and put back without a USB
// adapter. POSIX only; the port's interface is serialPort.h.
#pragma once

#include "serialPort.h"

// The driver's serial flags of a descriptor (Linux: the `flags` of
// struct serial_struct, TIOCGSERIAL and TIOCSSERIAL). Each returns 0, or -1
// with errno. `set` changes the flags only; the driver's other serial
// settings are written back as the driver reported them.
struct SerialPort_DriverFlagOps {
    int (*get)(int fd, int *flags);
    int (*set)(int fd, int flags);
};

// The calls that serialPort_open and serialPort_close make. ops nullptr
// puts back the real ioctls (where the system has none, both fail with
// ENOTTY). For tests.
void serialPort_setDriverFlagOps(const SerialPort_DriverFlagOps *ops);

// Turns on the driver's low-latency flag where it is off and records in
// the port what was done: lowLatency, lowLatencyError, and the flags as
// found (driverFlags, with driverFlagsSet 1 when they were changed). A
// driver that cannot be asked or refuses is not a failure: nothing is
// changed and the reason is recorded.
void serialPort_lowLatencyOn(SerialPort *port, int fd, const SerialPort_DriverFlagOps *ops);

// Puts the low-latency flag back as serialPort_lowLatencyOn found it, if
// that changed it; the driver's other flags stay as they are now (someone
// else may have changed them meanwhile). Clears driverFlagsSet whatever
// happens: the flags are put back once at most. 0, or -1 with errno when
// the driver refused (nothing more can be done about that).
int serialPort_lowLatencyOff(SerialPort *port, int fd, const SerialPort_DriverFlagOps *ops);
