// KHI_UART: KHI frames over a serial port.
//
// On the line every frame, in both directions, is
//   A5 | service reserved aux(le16) length(le16) | checksum | payload
// where the checksum is the complement of the 8-bit sum of the six header
// bytes. With deep sleep on, every frame sent is preceded, in the same
// write, by P = (baud + 99) / 200 bytes of 0xAA that wake the module.
// Receiving hunts for A5, checks the header and reads exactly the payload
// it announces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KHI.h"
#include "module_map.h"
#include "serialPort.h"

constexpr uint8_t KHIU_SYNC = MODULE_UART_SYNC;
constexpr uint8_t KHIU_WAKE_BYTE = 0xAA;
constexpr uint32_t KHIU_WAKE_MAX = 4096;
// The serial line's silence limit.
constexpr uint32_t KHIU_SILENCE_MS = 10000;

struct KHIU_Handle {
    KHI_Handle khi; // first member: its address is the record's address
    const char *portName;
    uint32_t baudRate;
    SerialPort port;
    int deepSleep;
    // How long a read may see nothing before the receive gives up (the
    // port's read time-out), and the bound on a whole reply counted from the
    // start of the receive, however many stray bytes arrive: this, or the
    // time the longest frame takes at the line's rate if that is longer.
    // KHIU_Init sets 10000; tests shorten it before the open.
    uint32_t silenceMs;
    // Whole frames that sends found waiting and threw away (see
    // KHIU_discardedFrames); KHIU_Init sets 0.
    uint32_t discardedFrames;
};
// The operations reach the record from the handle they are given.
static_assert(offsetof(KHIU_Handle, khi) == 0, "the KHI_Handle begins the record");


// Fills the record (the silence bound at KHIU_SILENCE_MS) and plugs in the
// operations. Always 0; the device is not touched until KHIU_Open.
int KHIU_Init(KHIU_Handle *handle, const char *name, uint32_t baud, int deepSleep);
int KHIU_Open(KHI_Handle *handle);
int KHIU_Close(KHI_Handle *handle);
int KHIU_Send(KHI_Handle *handle, const KHI_Frame *frame);
int KHIU_Recv(KHI_Handle *handle, KHI_Frame *frame);

// Every send first throws away whatever is waiting on the line: it answers
// no request of this exchange. Mostly that is noise, or the tail of a
// reply that a run gave up on; but a whole frame among it (the sync byte,
// a header whose checksum holds, every payload byte the header announces)
// is a reply that came twice or late, and it means the module's replies
// may no longer match the requests. The count of such frames since
// KHIU_Init, for callers that must know that a sequence of exchanges
// stayed in step; 0 for a link that is not a UART link. Noise and partial
// frames are not counted.
uint32_t KHIU_discardedFrames(const KHI_Handle *link);

// Length of the wake-up preamble at a baud rate.
uint32_t KHIU_preambleLength(uint32_t baudRate);
// Header checksum of the six header bytes.
uint8_t KHIU_headerChecksum(const uint8_t *header6);
