// KHI: the transport interface and the host-interface command set.
//
// A transport (the UART link or the debug-server tunnel) is a record whose
// first member is a KHI_Handle: four operations in slot order open, close,
// send, recv. Each operation receives the address of that KHI_Handle, which
// is also the address of the transport's own record.
//
// The commands build a request frame, hand it to `send`, and (most of them)
// read exactly one reply with `recv`. No command knows which transport
// carries its frames, and none prints anything except the download's
// resend notice on standard output (which a caller may take instead:
// KHI_DL_DLNotify).
//
// Result conventions of the commands that check the transport: a negative
// `send` result is returned unchanged (no receive follows); a negative
// `recv` result r is returned as r - 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KHI_Frame.h"
#include "kvLimits.h"

struct KHI_Handle;

// open: prepares the link. 0 or more on success, negative on failure.
//   May block while the device or connection is set up.
using KHI_OpenFn = int (*)(KHI_Handle *handle);
// close: ends the link. 0 or more on success, negative on failure.
using KHI_CloseFn = int (*)(KHI_Handle *handle);
// send: transmits the frame's 6 header bytes and its `length` payload bytes.
//   The frame stays the caller's and is only read. Blocks until the bytes
//   are handed to the device or socket. 0 or more on success, negative on
//   failure.
using KHI_SendFn = int (*)(KHI_Handle *handle, const KHI_Frame *frame);
// recv: waits for one frame (bounded by the transport's own time-outs, if
//   any), stores its header and payload into the caller's record and returns
//   its payload length (0 or more); negative on failure. Never writes past
//   the record. A result of 0 does not prove that a frame arrived (a
//   transport may answer 0 for something that was no frame); the checked
//   commands below are the callers that must tell.
using KHI_RecvFn = int (*)(KHI_Handle *handle, KHI_Frame *frame);

struct KHI_Handle {
    KHI_OpenFn open;
    KHI_CloseFn close;
    KHI_SendFn send;
    KHI_RecvFn recv;
};

int KHI_Init(KHI_Handle *handle, KHI_OpenFn open, KHI_CloseFn close, KHI_SendFn send,
             KHI_RecvFn recv);
int KHI_Open(KHI_Handle *handle);
int KHI_Close(KHI_Handle *handle);

// ---- Memory access (service 7) ----
constexpr uint32_t KHI_WHOAREYOU_ADDR = 0x0500009C;
constexpr size_t KHI_DUMP_MAX_WORDS = 378;

uint32_t KHI_ROMDBG_Read(KHI_Handle *handle, uint32_t address, uint8_t width);
// The checked forms, for callers that must know that the module answered.
// Each returns 0 on success; on failure the negative send result, the recv
// result minus 1, or -1 when no usable reply arrived (recv gave 0) or it was
// too short; a failure that left no error number sets errno to EPROTO.
// A reply that is the request itself come back (a loopback plug, a server
// that echoes frames) is no answer: -1 with EPROTO.
// Read: *word set from a reply of at least 6 payload bytes, untouched on
// failure. Write: a reply with a payload came back. Dump: count words (1 to
// KHI_DUMP_MAX_WORDS; else -1 with EINVAL, nothing sent) from a dump reply
// that carries all of them; words must hold KHI_DUMP_MAX_WORDS values.
int KHI_ROMDBG_ReadChecked(KHI_Handle *handle, uint32_t address, uint8_t width, uint32_t *word);
int KHI_ROMDBG_WriteChecked(KHI_Handle *handle, uint32_t address, uint8_t width, uint32_t value);
int KHI_ROMDBG_DumpChecked(KHI_Handle *handle, uint32_t address, uint32_t count, uint32_t *words);
// The read of the identity word (the request of KHI_WhoAreYou), checked as
// KHI_ROMDBG_ReadChecked, and refused (-1, EPROTO) when its reply reads as a
// dump reply. Dump replies carry no address, so a reply that came late or
// twice passes for the answer to the next dump; this exchange after the last
// dump of a read shows that the two sides are still in step: a reply left
// over arrives here instead of the read's answer. *word is the identity
// word (not judged), untouched on failure.
int KHI_WhoAreYouChecked(KHI_Handle *handle, uint32_t *word);
int KHI_ROMDBG_Write(KHI_Handle *handle, uint32_t address, uint8_t width, uint32_t value);
uint32_t KHI_ROMDBG_Modify(KHI_Handle *handle, uint32_t address, uint8_t width, uint32_t op1,
                           uint32_t op2);
// words must hold KHI_DUMP_MAX_WORDS values.
int KHI_ROMDBG_Dump(KHI_Handle *handle, uint32_t address, uint32_t count, uint32_t *words);
int KHI_WhoAreYou(KHI_Handle *handle);

// ---- Download (service 2) ----
constexpr uint8_t KHI_DL_ACK = 5;
constexpr uint8_t KHI_DL_NAK = 4;
constexpr uint8_t KHI_DL_RESEND = 0x11;
constexpr uint16_t KHI_DL_MAX_CHUNK = KV_CHUNK_MAX; // 1516 payload bytes minus 12 of fields
// The most times in a row that KHI_DL_DL sends one chunk again when the
// module asks for it; one more request gives -1 with EAGAIN.
constexpr uint32_t KHI_DL_MAX_RESENDS = 32;

// Where KHI_DL_DLNotify's resend notice goes: notice(context, seq) is
// called with the chunk's sequence number; true when it took the notice,
// false (or no hook at all) leaves it to the line "resending seqNbr: N" on
// standard output, flushed, whatever the verbosity, as it always has been.
// A front end that keeps standard output for something else (--json) or
// the library (which never prints) takes it.
struct KHI_NoticeHook {
    bool (*notice)(void *context, int seq);
    void *context;
};

int KHI_DL_DL(KHI_Handle *handle, uint8_t seq, uint32_t totalLength, uint16_t chunkLength,
              uint32_t address, const uint8_t *chunk);
// KHI_DL_DL with the resend notice handed to `hook` (nullptr: standard
// output, as KHI_DL_DL does).
int KHI_DL_DLNotify(KHI_Handle *handle, uint8_t seq, uint32_t totalLength, uint16_t chunkLength,
                    uint32_t address, const uint8_t *chunk, const KHI_NoticeHook *hook);
int KHI_DL_Copy(KHI_Handle *handle, uint8_t more, uint8_t seq, uint32_t destination,
                uint32_t length, uint32_t source, uint32_t checksum, uint32_t lastWord);

// ---- WLAN firmware channel (service 1) ----
int KHI_S2WF_Send(KHI_Handle *handle, const uint8_t *bytes, uint32_t count);
int KHI_S2WF_Recv(KHI_Handle *handle, uint8_t *destination, uint32_t capacity);
int KHI_KM_MibGet(KHI_Handle *handle, uint16_t arg1, uint16_t arg2);
