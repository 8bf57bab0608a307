#include "KHI.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helpers.h"

int KHI_Init(KHI_Handle *handle, KHI_OpenFn open, KHI_CloseFn close, KHI_SendFn send,
             KHI_RecvFn recv)
{
    handle->open = open;
    handle->close = close;
    handle->send = send;
    handle->recv = recv;
    return 0;
}

int KHI_Open(KHI_Handle *handle) { return handle->open(handle); }

int KHI_Close(KHI_Handle *handle) { return handle->close(handle); }

// Payload byte 0 of every dump reply.
static constexpr uint8_t DUMP_REPLY = 0x14;

// Offset of the word in a read or modify reply, and the payload bytes a
// reply must carry for that word to be real.
static constexpr size_t WORD_OFFSET = 2;
static constexpr int WORD_REPLY_MIN = 6;

// The first `length` payload bytes that the record can actually hold: a
// length field from the far end is never trusted past the payload area.
static size_t payloadInUse(const KHI_Frame *f)
{
    size_t len = KHI_Frame_length(f);
    return len < KHI_MAX_PAYLOAD ? len : KHI_MAX_PAYLOAD;
}

// One request and its reply with the result convention of the checked
// commands: a failed send is returned unchanged and no receive follows; a
// failed receive r comes back as r - 1; otherwise the receive's result.
static int exchange(KHI_Handle *handle, const KHI_Frame *request, KHI_Frame *reply)
{
    int r = handle->send(handle, request);
    if (r < 0)
        return r;
    r = handle->recv(handle, reply);
    return r < 0 ? r - 1 : r;
}

// ---- Memory access (service 7) ----

// Builds a request of the form sub-command, address, width byte.
static void romdbgRequest(KHI_Frame *f, uint8_t sub, uint32_t address, uint8_t width)
{
    KHI_Frame_init(f, KHI_SVC_ROMDBG, 0);
    KHI_Frame_add_Byte(f, sub);
    KHI_Frame_add_LE_U32(f, address);
    KHI_Frame_add_Byte(f, width);
}

// Read, Modify and WhoAreYou hand back whatever sits at payload bytes 2-5
// after the exchange: a word has no value free to carry an error, so a
// failed exchange yields bytes of the request itself. Callers that must
// tell a failure apart use KHI_ROMDBG_ReadChecked.
uint32_t KHI_ROMDBG_Read(KHI_Handle *handle, uint32_t address, uint8_t width)
{
    KHI_Frame f{};
    romdbgRequest(&f, 0x01, address, width);
    handle->send(handle, &f);
    handle->recv(handle, &f);
    return get_le32(f.payload + WORD_OFFSET);
}

// Whether the reply is the request itself come back: the same service,
// length and payload bytes. A loopback plug on the serial line, or a server
// that echoes every frame, hands each request back as its "reply"; the
// module answers with a reply code of its own, so an echo is never its
// answer, whatever length it has.
static bool isEcho(const KHI_Frame *request, const KHI_Frame *reply)
{
    const uint16_t length = KHI_Frame_length(request);
    return reply->service == request->service && KHI_Frame_length(reply) == length &&
           length <= KHI_MAX_PAYLOAD && std::memcmp(reply->payload, request->payload, length) == 0;
}

// The one place where "no reply", "too short a reply" and "the request come
// back" become failures, for the commands whose callers must know that the
// module answered: the exchange's result, or -1 when fewer than
// `minPayload` payload bytes came back (0 is what the server transport
// gives for a message that was not a frame) or the reply is an echo of the
// request. A failure that left no error number reads as a protocol error.
// The reply goes to a frame of its own, so that the request stays to be
// compared with.
static int checkedExchange(KHI_Handle *handle, const KHI_Frame *request, KHI_Frame *reply,
                           int minPayload)
{
    errno = 0;
    int r = exchange(handle, request, reply);
    if (r >= 0 && (r < minPayload || KHI_Frame_length(reply) < minPayload))
        r = -1;
    if (r >= 0 && isEcho(request, reply)) {
        errno = EPROTO;
        r = -1;
    }
    if (r < 0 && errno == 0)
        errno = EPROTO;
    return r;
}

int KHI_ROMDBG_ReadChecked(KHI_Handle *handle, uint32_t address, uint8_t width, uint32_t *word)
{
    KHI_Frame request{};
    KHI_Frame reply{};
    romdbgRequest(&request, 0x01, address, width);
    int r = checkedExchange(handle, &request, &reply, WORD_REPLY_MIN);
    if (r < 0)
        return r;
    *word = get_le32(reply.payload + WORD_OFFSET);
    return 0;
}

int KHI_ROMDBG_WriteChecked(KHI_Handle *handle, uint32_t address, uint8_t width, uint32_t value)
{
    KHI_Frame request{};
    KHI_Frame reply{};
    romdbgRequest(&request, 0x02, address, width);
    KHI_Frame_add_LE_U32(&request, value);
    // The module answers every write with a payload.
    int r = checkedExchange(handle, &request, &reply, 1);
    return r < 0 ? r : 0;
}

int KHI_ROMDBG_Write(KHI_Handle *handle, uint32_t address, uint8_t width, uint32_t value)
{
    KHI_Frame f{};
    romdbgRequest(&f, 0x02, address, width);
    KHI_Frame_add_LE_U32(&f, value);
    // The send result is not examined: a lost request shows up as a failed
    // or missing reply, and the receive's own code is what the caller gets.
    handle->send(handle, &f);
    return handle->recv(handle, &f);
}

uint32_t KHI_ROMDBG_Modify(KHI_Handle *handle, uint32_t address, uint8_t width, uint32_t op1,
                           uint32_t op2)
{
    KHI_Frame f{};
    romdbgRequest(&f, 0x03, address, width);
    KHI_Frame_add_LE_U32(&f, op1);
    KHI_Frame_add_LE_U32(&f, op2);
    handle->send(handle, &f);
    handle->recv(handle, &f);
    return get_le32(f.payload + WORD_OFFSET);
}

static void dumpRequest(KHI_Frame *f, uint32_t address, uint32_t count)
{
    romdbgRequest(f, 0x04, address, 0x00);
    KHI_Frame_add_LE_U32(f, count);
}

// Stores the words of a dump reply into words: their number, or -1 when the
// frame is no dump reply. The number follows the reply's length alone (not
// the count asked for), bounded by the payload area and by the caller's
// area.
static int dumpWords(const KHI_Frame *f, uint32_t *words, uint16_t minLength)
{
    if (f->service != KHI_SVC_ROMDBG || KHI_Frame_length(f) < minLength ||
        f->payload[0] != DUMP_REPLY)
        return -1;
    size_t n = (payloadInUse(f) - WORD_OFFSET) / 4;
    if (n > KHI_DUMP_MAX_WORDS)
        n = KHI_DUMP_MAX_WORDS;
    for (size_t i = 0; i < n; i++)
        words[i] = get_le32(f->payload + WORD_OFFSET + 4 * i);
    return static_cast<int>(n);
}

int KHI_ROMDBG_Dump(KHI_Handle *handle, uint32_t address, uint32_t count, uint32_t *words)
{
    KHI_Frame f{};
    dumpRequest(&f, address, count);
    int r = exchange(handle, &f, &f);
    if (r < 0)
        return r;
    // A reply that is no dump reply, or of 6 payload bytes or fewer, stores
    // nothing.
    (void)dumpWords(&f, words, 7);
    return 0;
}

int KHI_ROMDBG_DumpChecked(KHI_Handle *handle, uint32_t address, uint32_t count, uint32_t *words)
{
    if (count == 0 || count > KHI_DUMP_MAX_WORDS) {
        errno = EINVAL;
        return -1;
    }
    KHI_Frame request{};
    KHI_Frame f{};
    dumpRequest(&request, address, count);
    int r = checkedExchange(handle, &request, &f, static_cast<int>(WORD_OFFSET + 4 * count));
    if (r < 0)
        return r;
    // Exactly the words asked for are needed: a reply of one word is its 6
    // payload bytes, which the unchecked dump does not take.
    const auto wanted = static_cast<uint16_t>(WORD_OFFSET + 4 * count);
    if (dumpWords(&f, words, wanted) < static_cast<int>(count)) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}

int KHI_WhoAreYouChecked(KHI_Handle *handle, uint32_t *word)
{
    KHI_Frame request{};
    KHI_Frame reply{};
    romdbgRequest(&request, 0x01, KHI_WHOAREYOU_ADDR, 32);
    int r = checkedExchange(handle, &request, &reply, WORD_REPLY_MIN);
    if (r < 0)
        return r;
    // A dump reply here is the answer to an earlier dump request that came
    // late (or twice): the read that went before it took another reply for
    // its own, so the two sides were out of step.
    if (reply.service == KHI_SVC_ROMDBG && reply.payload[0] == DUMP_REPLY) {
        errno = EPROTO;
        return -1;
    }
    *word = get_le32(reply.payload + WORD_OFFSET);
    return 0;
}

int KHI_WhoAreYou(KHI_Handle *handle)
{
    int32_t word = static_cast<int32_t>(KHI_ROMDBG_Read(handle, KHI_WHOAREYOU_ADDR, 32));
    // Signed on purpose: 0, 1 and 2 are the identities the tool knows, and
    // a word with its top bit set comes back as the negative it reads as.
    return word > 2 ? -1 : word;
}

// ---- Download (service 2) ----

// An acknowledgement: service 2, at least two payload bytes, 05 then the
// request's sequence number.
static bool isAck(const KHI_Frame *f, uint8_t seq)
{
    return f->service == KHI_SVC_DL && KHI_Frame_length(f) >= 2 && f->payload[0] == KHI_DL_ACK &&
           f->payload[1] == seq;
}

// A resend request is told by payload bytes 0 and 2 alone; the module's
// service, length and byte 1 are not looked at.
static bool isResend(const KHI_Frame *f)
{
    return f->payload[0] == KHI_DL_NAK && f->payload[2] == KHI_DL_RESEND;
}

int KHI_DL_DL(KHI_Handle *handle, uint8_t seq, uint32_t totalLength, uint16_t chunkLength,
              uint32_t address, const uint8_t *chunk)
{
    return KHI_DL_DLNotify(handle, seq, totalLength, chunkLength, address, chunk, nullptr);
}

int KHI_DL_DLNotify(KHI_Handle *handle, uint8_t seq, uint32_t totalLength, uint16_t chunkLength,
                    uint32_t address, const uint8_t *chunk, const KHI_NoticeHook *hook)
{
    // A chunk that does not fit beside the 12 bytes of fields would be cut
    // short by the builder; refuse it before anything goes on the line.
    if (chunkLength > KHI_DL_MAX_CHUNK) {
        errno = EINVAL;
        return -1;
    }
    KHI_Frame request;
    KHI_Frame reply;
    for (uint32_t resends = 0;; resends++) {
        // Cleared before every receive, so that a reply of fewer than three
        // payload bytes can never read as a resend request from stale bytes.
        std::memset(&reply, 0, sizeof reply);
        KHI_Frame_init(&request, KHI_SVC_DL, 0);
        KHI_Frame_add_Byte(&request, 0x01);
        KHI_Frame_add_Byte(&request, seq);
        KHI_Frame_add_LE_U32(&request, totalLength);
        KHI_Frame_add_LE_U16(&request, chunkLength);
        KHI_Frame_add_LE_U32(&request, address);
        KHI_Frame_add(&request, chunk, chunkLength);
        int r = exchange(handle, &request, &reply);
        if (r < 0)
            return r;
        if (isAck(&reply, seq))
            return 1;
        if (!isResend(&reply))
            return -1;
        // A module that asks for the same chunk again and again would hold
        // the tool for ever (and fill a log with notices); a noisy line
        // needs a few resends in a row, never this many.
        if (resends == KHI_DL_MAX_RESENDS) {
            errno = EAGAIN;
            return -1;
        }
        // The one line that the protocol layer prints itself, whatever the
        // verbosity; flushed so that a later exit cannot lose it. A caller
        // with a notice hook (--json, the library) may take it instead.
        if (hook != nullptr && hook->notice(hook->context, static_cast<int>(seq)))
            continue;
        std::printf("resending seqNbr: %d\n", static_cast<int>(seq));
        std::fflush(stdout);
    }
}

int KHI_DL_Copy(KHI_Handle *handle, uint8_t more, uint8_t seq, uint32_t destination,
                uint32_t length, uint32_t source, uint32_t checksum, uint32_t lastWord)
{
    KHI_Frame f{};
    KHI_Frame_init(&f, KHI_SVC_DL, 0);
    KHI_Frame_add_Byte(&f, more ? 0x82 : 0x02);
    KHI_Frame_add_Byte(&f, seq);
    KHI_Frame_add_LE_U32(&f, destination);
    KHI_Frame_add_LE_U32(&f, length);
    KHI_Frame_add_LE_U32(&f, source);
    KHI_Frame_add_LE_U32(&f, checksum);
    KHI_Frame_add_LE_U32(&f, lastWord);
    int r = handle->send(handle, &f);
    if (r < 0)
        return r;
    std::memset(&f, 0, sizeof f);
    r = handle->recv(handle, &f);
    if (r < 0)
        return r - 1;
    // The copy is never resent: a resend request is a refusal here.
    return isAck(&f, seq) ? 1 : -1;
}

// ---- WLAN firmware channel (service 1) ----

int KHI_S2WF_Send(KHI_Handle *handle, const uint8_t *bytes, uint32_t count)
{
    // More than one payload's worth would be cut short by the builder.
    if (count > KHI_MAX_PAYLOAD) {
        errno = EINVAL;
        return -1;
    }
    KHI_Frame f{};
    KHI_Frame_init(&f, KHI_SVC_S2WF, 0);
    KHI_Frame_add(&f, bytes, count);
    return handle->send(handle, &f);
}

int KHI_S2WF_Recv(KHI_Handle *handle, uint8_t *destination, uint32_t capacity)
{
    KHI_Frame f{};
    int r = handle->recv(handle, &f);
    if (r < 0)
        return r;
    // The result is the full payload length; the copy stops at the caller's
    // capacity and never reads past the payload area.
    size_t n = static_cast<size_t>(r);
    if (n > capacity)
        n = capacity;
    if (n > KHI_MAX_PAYLOAD)
        n = KHI_MAX_PAYLOAD;
    if (n > 0)
        std::memcpy(destination, f.payload, n);
    return r;
}

int KHI_KM_MibGet(KHI_Handle *handle, uint16_t arg1, uint16_t arg2)
{
    KHI_Frame f{};
    KHI_Frame_init(&f, KHI_SVC_S2WF, 0);
    KHI_Frame_add_Byte(&f, 0x01);
    KHI_Frame_add_Byte(&f, 0x04);
    KHI_Frame_add_Byte(&f, 0x01);
    KHI_Frame_add_LE_U16(&f, arg1);
    KHI_Frame_add_LE_U16(&f, arg2);
    int r = exchange(handle, &f, &f);
    if (r < 0)
        return r;
    // The reply is taken in but carries nothing the caller can receive: no
    // MIB value reaches the caller, so the exchange counts as refused.
    return -1;
}
