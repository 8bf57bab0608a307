// KHI_ZS: KHI frames tunnelled through the debug server over TCP.
//
// The exchange: a first connection identifies the server (type 1 both ways)
// and is closed; a second connection registers the client (type 17), then
// carries the frames as type-161 messages in both directions, and ends with
// an unregister message (type 18, no answer) and a close.
//
// The record holds at most one socket; every operation that opens a
// connection first closes the one that is open, and serverSocket is -1
// whenever none is open (from program start on). Sockets are blocking and
// have no time-outs: a server that never answers is waited for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KHI.h"

// An IPv4 socket address laid out as the sockets layer expects it
// (family, port in network byte order, address, eight zero bytes).
struct ZSIF_SockAddrIn {
    uint16_t family;
    uint8_t port[2];
    uint8_t addr[4];
    uint8_t zero[8];
};
static_assert(sizeof(ZSIF_SockAddrIn) == 16, "an IPv4 socket address is 16 bytes");

struct ZSIF_Handle {
    KHI_Handle khi;       // first member: its address is the record's address
    intptr_t serverSocket; // -1 when no socket is open
    ZSIF_SockAddrIn serverAddress;
    // Bounds every wait for a server message, and every connection: a wait
    // that sees no byte for this many milliseconds, or a connection not made
    // within them, fails with ETIMEDOUT. 0 (what ZSIF_Init sets) waits for
    // ever.
    uint32_t idleTimeoutMs;
};
// The operations reach the record from the handle they are given.
static_assert(offsetof(ZSIF_Handle, khi) == 0, "the KHI_Handle begins the record");


// Starts the socket layer where the platform needs it. 0 when started.
int ZSIF_StartSockets(void);

// Clears the record, looks the host up (IPv4 only) and stores the first
// address with the port; plugs in the four operations. 0, or -1 when the
// name does not resolve to an IPv4 address. Makes no connection.
int ZSIF_Init(ZSIF_Handle *handle, const char *host, uint16_t port);
// Asks the server for its version on a connection of its own, closed once
// an answer arrived. 0 with version filled; -1 for an answer that is not a
// version or a socket that cannot be created or connected (left open, but
// closed when the idle bound ran out or a stop came while connecting);
// otherwise the negative send, receive or close result.
int ZSIF_Identify(ZSIF_Handle *handle, uint8_t version[3]);
// Opens the connection that carries the frames and registers the client.
// 1 accepted, 0 not accepted (the connection stays open either way); -1 when
// the socket cannot be created or connected (as for ZSIF_Identify); otherwise
// the negative send or
// receive result.
int ZSIF_Register(ZSIF_Handle *handle, const char *clientName, uint32_t word);
// Sends the unregister message and closes the connection: 0; the negative
// send result (socket left open); -1 when no socket is open (nothing sent).
int ZSIF_Unregister(ZSIF_Handle *handle);

// open: 0; the connection already exists.
int ZSIF_KHI_Open(KHI_Handle *handle);
// close: sends the unregister message when a socket is open (its result is
//   not examined) and closes the socket once. 0; -1 with EPROTO when a
//   message that answers no request was waiting (it is not read; the
//   unregister and the close happen all the same).
int ZSIF_KHI_Close(KHI_Handle *handle);
// send: one type-161 message carrying the frame's 6 + length bytes; blocks
//   until handed to the socket. 10 + length, or negative on a socket error;
//   -1 (errno EMSGSIZE), nothing sent, for a length past 1516; -1 (errno
//   EPROTO), nothing sent and nothing read, when a message is already
//   waiting: it answers no request, so the two sides are out of step.
int ZSIF_KHI_Send(KHI_Handle *handle, const KHI_Frame *frame);
// recv: reads exactly one message, waiting without a time-out. The frame's
//   length when a usable type-161 message arrived (the record filled from
//   its first byte): one that holds the 6 header bytes and all `length`
//   payload bytes, and fits the record; 0, record untouched, for anything
//   else (another type, a short or oversized frame, a closed connection); -1 on a socket error;
//   -2 on a refused header.
int ZSIF_KHI_Recv(KHI_Handle *handle, KHI_Frame *frame);

// A record in the state without a socket, its operations plugged in, so
// that ZSIF_Unregister may be called on it at any time.
constexpr ZSIF_Handle ZSIF_HANDLE_CLOSED = {
    {ZSIF_KHI_Open, ZSIF_KHI_Close, ZSIF_KHI_Send, ZSIF_KHI_Recv}, -1, {}, 0};
