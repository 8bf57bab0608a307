// ZSMsg: one message between the tool and the debug server.
//
// The record's bytes are the wire bytes:
//   0    magic   0xB4
//   1    type
//   2-3  length  u16 little-endian, payload bytes
//   4-   payload
// Messages are fixed-size values owned by the exchange that uses them.
// Every message sent or received passes through PrintBuffer (helpers.h).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t ZSMSG_MAGIC = 0xB4;
constexpr uint8_t ZSMSG_IDENTIFY = 1;
constexpr uint8_t ZSMSG_REGISTER = 17;
constexpr uint8_t ZSMSG_UNREGISTER = 18;
constexpr uint8_t ZSMSG_KHI_FRAME = 161;

// Room for a whole KHI_Frame record (1522 bytes) and some to spare: the
// record is a little over 1.6 KB.
constexpr size_t ZSMSG_MAX_PAYLOAD = 1640;
constexpr size_t ZSMSG_HEADER_SIZE = 4;

struct ZSMsg {
    uint8_t magic;
    uint8_t type;
    uint8_t length[2]; // u16 little-endian
    uint8_t payload[ZSMSG_MAX_PAYLOAD];
};
static_assert(sizeof(ZSMsg) == ZSMSG_HEADER_SIZE + ZSMSG_MAX_PAYLOAD, "ZSMsg has no padding");

// The `length` field as a number.
uint16_t ZSMsg_length(const ZSMsg *msg);

// Sets magic, the low 8 bits of type, and length 0. The payload is left as
// it was.
void ZSMsg_init(ZSMsg *msg, int type);
// Appends count bytes behind the payload in use and returns the payload
// length before the call (the offset of the new bytes). An append that
// would pass the payload capacity, or a count of 0 or less, copies nothing
// and leaves `length` as it was: a message is never written past its end.
uint16_t ZSMsg_add(ZSMsg *msg, const void *bytes, int count);
// One send of length + 4 bytes. Never raises SIGPIPE: a peer that has gone
// away gives a negative result. Blocks until the bytes are handed to the
// socket; retried only when a signal interrupts it and no stop was asked
// for (netSocket.h: then -1, EINTR). -1 (errno EMSGSIZE),
// nothing sent, for a record whose length passes the payload capacity.
int ZSMsg_send(intptr_t sock, ZSMsg *msg);
// Reads exactly one message: its payload length (1 or more); 0 when the
// connection closed first (errno ECONNRESET) or the payload is empty; -2
// for a refused header (bad magic, or more payload than the record holds;
// the payload is not read; errno EPROTO); the negative read result on a
// socket error (EINTR once a stop was asked for, netSocket.h). Nothing is
// read ahead: the header, then exactly the payload it announces, so the
// next message stays on the connection for the next call. Blocks without a
// time-out until the message is complete.
int ZSMsg_recv(intptr_t sock, ZSMsg *msg);
// ZSMsg_recv with a bound on every wait: a wait that sees no byte for
// idleMs milliseconds ends the receive with -1 and errno ETIMEDOUT (the
// bytes of the message that did arrive are consumed: the run ends on it).
// idleMs 0 waits for ever, as ZSMsg_recv does.
int ZSMsg_recvWithin(intptr_t sock, ZSMsg *msg, uint32_t idleMs);
// Passes the record and length + 4 to PrintBuffer.
void ZSMsg_print(ZSMsg *msg);
