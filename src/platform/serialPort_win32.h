// serialPort_win32: the two steps of serialPort_open on Windows that only
// fill records, so that the tests can check them without a COM port.
// Windows only; the port's interface is serialPort.h.
#pragma once

#include <windows.h>

#include "serialPort.h"

// Changes the line settings of a DCB read from the device: the baud rate,
// 8 data bits, no parity, one stop bit, no flow control of any kind, DTR
// and RTS off, nulls kept. Everything else stays as the device reported
// it: of the flag word the low byte keeps its bits 0xC1 (fBinary,
// fDsrSensitivity, fTXContinueOnXoff), the next byte its bits 0xC4
// (fErrorChar, fAbortOnError, a reserved bit), and the upper 16 bits are
// not touched.
void serialPort_win32LineSettings(DCB *dcb, DWORD baudRate);

// The five time-outs of a SerialPort_Timeouts as a COMMTIMEOUTS.
void serialPort_win32Timeouts(COMMTIMEOUTS *out, const SerialPort_Timeouts *in);
