// Fuzz target: how the commands handle the module's replies.
//
// A fake KHI_Handle serves replies carved out of the input and records
// every request. Input:
//   byte 0   the command (download, copy, dump, checked read, the other
//            memory commands, the firmware channel, MIB get)
//   byte 1   the send call that fails (0: none), byte 2 its code
//   then     the command's arguments
//   then     the replies, one after another: a kind byte, kind % 4 being
//            0 frame (service, aux le16, length le16 % 1517, payload bytes
//              as far as the input goes), 1 "no usable frame" (0, record
//              untouched, as the server transport does), 2 failure (-1 or
//              -2), 3 header-only frame (length 0, result 0).
// When the replies run out, recv fails with -3: that also ends the
// download's resend loop.
#include <cstring>
#include <memory>
#include <vector>

#include "KHI.h"
#include "fuzz_common.h"
#include "helpers.h"

namespace {

constexpr int RECV_EXHAUSTED = -3;

struct FakeLink {
    KHI_Handle khi; // first member: the handle's address is the record's
    FuzzCursor *replies = nullptr;
    uint32_t sendFailAt = 0;
    int sendCode = -1;
    uint32_t sends = 0;
    uint32_t recvs = 0;
    int lastSend = 0;
    int lastRecv = 0;
    std::vector<std::vector<uint8_t>> requests; // wire bytes of each request
    std::vector<KHI_Frame> replyRecords;         // the record after each recv
};

FakeLink *linkOf(KHI_Handle *h) { return reinterpret_cast<FakeLink *>(h); }

int fakeOpen(KHI_Handle *) { return 0; }
int fakeClose(KHI_Handle *) { return 0; }

int fakeSend(KHI_Handle *h, const KHI_Frame *frame)
{
    FakeLink *l = linkOf(h);
    l->sends++;
    size_t length = KHI_Frame_length(frame);
    // The commands never build a frame past its payload.
    FUZZ_CHECK(length <= KHI_MAX_PAYLOAD);
    const uint8_t *bytes = KHI_Frame_bytes(frame);
    l->requests.emplace_back(bytes, bytes + KHI_HEADER_SIZE + length);
    l->lastSend = l->sends == l->sendFailAt ? l->sendCode
                                            : static_cast<int>(KHI_HEADER_SIZE + length);
    return l->lastSend;
}

int serveReply(FakeLink *l, KHI_Frame *frame)
{
    FuzzCursor &in = *l->replies;
    if (in.exhausted())
        return RECV_EXHAUSTED;
    uint8_t kind = in.u8();
    switch (kind % 4) {
    case 0: {
        uint8_t service = in.u8();
        uint16_t aux = in.u16();
        uint16_t length = static_cast<uint16_t>(in.u16() % (KHI_MAX_PAYLOAD + 1));
        KHI_Frame_init(frame, service, aux);
        KHI_Frame_setLength(frame, length);
        in.take(frame->payload, length);
        return length;
    }
    case 1:
        return 0;
    case 2:
        return -1 - ((kind >> 2) & 1);
    default:
        KHI_Frame_init(frame, in.u8(), in.u16());
        return 0;
    }
}

int fakeRecv(KHI_Handle *h, KHI_Frame *frame)
{
    FakeLink *l = linkOf(h);
    l->recvs++;
    l->lastRecv = serveReply(l, frame);
    l->replyRecords.push_back(*frame);
    return l->lastRecv;
}

bool isAck(const KHI_Frame &f, uint8_t seq)
{
    return f.service == KHI_SVC_DL && KHI_Frame_length(&f) >= 2 && f.payload[0] == KHI_DL_ACK &&
           f.payload[1] == seq;
}

// A resend request is told by payload bytes 0 and 2 alone, whatever the
// service and length.
bool isResend(const KHI_Frame &f)
{
    return f.payload[0] == KHI_DL_NAK && f.payload[2] == KHI_DL_RESEND;
}

// The request a command must send: header, then the payload bytes.
std::vector<uint8_t> request(uint8_t service, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> v = {service, 0, 0, 0, 0, 0};
    put_le16(v.data() + 4, static_cast<uint16_t>(payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

void addLe32(std::vector<uint8_t> &v, uint32_t x)
{
    uint8_t b[4];
    put_le32(b, x);
    v.insert(v.end(), b, b + 4);
}

void addLe16(std::vector<uint8_t> &v, uint16_t x)
{
    uint8_t b[2];
    put_le16(b, x);
    v.insert(v.end(), b, b + 2);
}

// The result convention of the commands that check the link: a failed
// send as it is, a failed receive r as r - 1; otherwise `otherwise`.
// Whether the first reply is the first request come back (the same
// service, length and payload): the checked commands refuse an echo.
bool echoed(const FakeLink &l)
{
    if (l.requests.empty() || l.replyRecords.empty())
        return false;
    const std::vector<uint8_t> &req = l.requests[0];
    const KHI_Frame &reply = l.replyRecords[0];
    const size_t length = KHI_Frame_length(&reply);
    return req.size() >= KHI_HEADER_SIZE && reply.service == req[0] &&
           length == req.size() - KHI_HEADER_SIZE &&
           std::memcmp(reply.payload, req.data() + KHI_HEADER_SIZE, length) == 0;
}

int checkedResult(const FakeLink &l, int otherwise)
{
    if (l.lastSend < 0)
        return l.lastSend;
    if (l.lastRecv < 0)
        return l.lastRecv - 1;
    return otherwise;
}

void fuzzDownload(FakeLink &l, FuzzCursor &in)
{
    uint8_t seq = in.u8();
    uint32_t total = in.u32();
    uint16_t chunkLength = static_cast<uint16_t>(in.u16() % 1600);
    uint32_t address = in.u32();
    // Exactly chunkLength bytes, so a read past the chunk is caught.
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[chunkLength > 0 ? chunkLength : 1]);
    for (size_t i = 0; i < chunkLength; i++)
        chunk[i] = static_cast<uint8_t>(i * 31 + seq);
    l.replies = &in;

    int r = KHI_DL_DL(&l.khi, seq, total, chunkLength, address, chunk.get());
    if (chunkLength > KHI_DL_MAX_CHUNK) {
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(l.sends == 0);
        return;
    }
    std::vector<uint8_t> p = {0x01, seq};
    addLe32(p, total);
    addLe16(p, chunkLength);
    addLe32(p, address);
    p.insert(p.end(), chunk.get(), chunk.get() + chunkLength);
    const std::vector<uint8_t> want = request(KHI_SVC_DL, p);
    // Every round sends the same request and reads one reply; only a
    // resend request leads to another round.
    FUZZ_CHECK(l.sends >= 1);
    for (const auto &sent : l.requests)
        FUZZ_CHECK(sent == want);
    FUZZ_CHECK(l.recvs == (l.lastSend < 0 ? l.sends - 1 : l.sends));
    for (size_t i = 0; i + 1 < l.sends; i++)
        FUZZ_CHECK(isResend(l.replyRecords[i]));
    if (l.lastSend < 0 || l.lastRecv < 0) {
        FUZZ_CHECK(r == checkedResult(l, 0));
        return;
    }
    const KHI_Frame &last = l.replyRecords.back();
    FUZZ_CHECK(r == (isAck(last, seq) ? 1 : -1));
    // A resend request ends the download only as the one past the bound:
    // the chunk went out once and KHI_DL_MAX_RESENDS times again.
    FUZZ_CHECK(l.sends <= KHI_DL_MAX_RESENDS + 1);
    FUZZ_CHECK(r == 1 || !isResend(last) || l.sends == KHI_DL_MAX_RESENDS + 1);
}

void fuzzCopy(FakeLink &l, FuzzCursor &in)
{
    uint8_t more = in.u8();
    uint8_t seq = in.u8();
    uint32_t words[5];
    for (uint32_t &w : words)
        w = in.u32();
    l.replies = &in;

    int r = KHI_DL_Copy(&l.khi, more, seq, words[0], words[1], words[2], words[3], words[4]);
    std::vector<uint8_t> p = {static_cast<uint8_t>(more ? 0x82 : 0x02), seq};
    for (uint32_t w : words)
        addLe32(p, w);
    FUZZ_CHECK(l.sends == 1);
    FUZZ_CHECK(l.requests[0] == request(KHI_SVC_DL, p));
    FUZZ_CHECK(l.recvs == (l.lastSend < 0 ? 0u : 1u));
    bool ack = l.recvs == 1 && l.lastRecv >= 0 && isAck(l.replyRecords[0], seq);
    FUZZ_CHECK(r == checkedResult(l, ack ? 1 : -1));
}

void fuzzDump(FakeLink &l, FuzzCursor &in)
{
    uint32_t address = in.u32();
    uint32_t count = in.u32();
    l.replies = &in;
    constexpr uint32_t untouched = 0xDEADBEEF;
    std::unique_ptr<uint32_t[]> words(new uint32_t[KHI_DUMP_MAX_WORDS]);
    for (size_t i = 0; i < KHI_DUMP_MAX_WORDS; i++)
        words[i] = untouched;

    int r = KHI_ROMDBG_Dump(&l.khi, address, count, words.get());
    std::vector<uint8_t> p = {0x04};
    addLe32(p, address);
    p.push_back(0x00);
    addLe32(p, count);
    FUZZ_CHECK(l.sends == 1);
    FUZZ_CHECK(l.requests[0] == request(KHI_SVC_ROMDBG, p));
    FUZZ_CHECK(r == checkedResult(l, 0));

    // Words are taken from a dump reply alone, as many as its length holds,
    // never more than the caller's area.
    size_t n = 0;
    const KHI_Frame *reply = l.recvs == 1 && l.lastRecv >= 0 ? &l.replyRecords[0] : nullptr;
    if (reply != nullptr && reply->service == KHI_SVC_ROMDBG && KHI_Frame_length(reply) > 6 &&
        reply->payload[0] == 0x14) {
        size_t length = KHI_Frame_length(reply);
        n = (length - 2) / 4;
        if (n > KHI_DUMP_MAX_WORDS)
            n = KHI_DUMP_MAX_WORDS;
    }
    for (size_t i = 0; i < KHI_DUMP_MAX_WORDS; i++)
        FUZZ_CHECK(words[i] == (i < n ? get_le32(reply->payload + 2 + 4 * i) : untouched));
}

void fuzzReadChecked(FakeLink &l, FuzzCursor &in)
{
    uint32_t address = in.u32();
    uint8_t width = in.u8();
    l.replies = &in;
    constexpr uint32_t untouched = 0xA5A5A5A5;
    uint32_t word = untouched;

    int r = KHI_ROMDBG_ReadChecked(&l.khi, address, width, &word);
    std::vector<uint8_t> p = {0x01};
    addLe32(p, address);
    p.push_back(width);
    FUZZ_CHECK(l.sends == 1);
    FUZZ_CHECK(l.requests[0] == request(KHI_SVC_ROMDBG, p));
    bool usable = l.recvs == 1 && l.lastRecv >= 6 && KHI_Frame_length(&l.replyRecords[0]) >= 6 &&
                  !echoed(l);
    FUZZ_CHECK(r == checkedResult(l, usable ? 0 : -1));
    FUZZ_CHECK(word == (r == 0 ? get_le32(l.replyRecords[0].payload + 2) : untouched));
}

void fuzzMemory(FakeLink &l, FuzzCursor &in)
{
    uint8_t which = in.u8() % 4;
    uint32_t address = in.u32();
    uint8_t width = in.u8();
    uint32_t a = in.u32();
    uint32_t b = in.u32();
    l.replies = &in;
    // These send and read once whatever the send gave.
    switch (which) {
    case 0:
        (void)KHI_ROMDBG_Read(&l.khi, address, width);
        break;
    case 1: {
        int r = KHI_ROMDBG_Write(&l.khi, address, width, a);
        FUZZ_CHECK(r == l.lastRecv);
        std::vector<uint8_t> p = {0x02};
        addLe32(p, address);
        p.push_back(width);
        addLe32(p, a);
        FUZZ_CHECK(l.requests[0] == request(KHI_SVC_ROMDBG, p));
        break;
    }
    case 2:
        (void)KHI_ROMDBG_Modify(&l.khi, address, width, a, b);
        FUZZ_CHECK(l.requests[0].size() == KHI_HEADER_SIZE + 14);
        break;
    default:
        FUZZ_CHECK(KHI_WhoAreYou(&l.khi) <= 2);
        break;
    }
    FUZZ_CHECK(l.sends == 1 && l.recvs == 1);
}

void fuzzFirmwareChannel(FakeLink &l, FuzzCursor &in)
{
    bool sending = (in.u8() & 1) != 0;
    size_t count = in.u16() % 1600;
    l.replies = &in;
    // Exactly `count` bytes either way, so that an overrun is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[count > 0 ? count : 1]);
    for (size_t i = 0; i < count; i++)
        buffer[i] = static_cast<uint8_t>(i ^ 0x5A);
    if (sending) {
        int r = KHI_S2WF_Send(&l.khi, buffer.get(), static_cast<uint32_t>(count));
        if (count > KHI_MAX_PAYLOAD) {
            FUZZ_CHECK(r == -1 && l.sends == 0);
            return;
        }
        FUZZ_CHECK(r == l.lastSend);
        FUZZ_CHECK(l.requests[0] ==
                   request(KHI_SVC_S2WF, std::vector<uint8_t>(buffer.get(), buffer.get() + count)));
        FUZZ_CHECK(l.recvs == 0);
        return;
    }
    std::memset(buffer.get(), 0xEE, count);
    int r = KHI_S2WF_Recv(&l.khi, buffer.get(), static_cast<uint32_t>(count));
    FUZZ_CHECK(l.sends == 0 && l.recvs == 1);
    FUZZ_CHECK(r == l.lastRecv);
    size_t n = r > 0 ? static_cast<size_t>(r) : 0;
    if (n > count)
        n = count;
    for (size_t i = 0; i < count; i++)
        FUZZ_CHECK(buffer[i] == (i < n ? l.replyRecords[0].payload[i] : 0xEE));
}

void fuzzMibGet(FakeLink &l, FuzzCursor &in)
{
    uint16_t a = in.u16();
    uint16_t b = in.u16();
    l.replies = &in;
    int r = KHI_KM_MibGet(&l.khi, a, b);
    std::vector<uint8_t> p = {0x01, 0x04, 0x01};
    addLe16(p, a);
    addLe16(p, b);
    FUZZ_CHECK(l.sends == 1);
    FUZZ_CHECK(l.requests[0] == request(KHI_SVC_S2WF, p));
    FUZZ_CHECK(r == checkedResult(l, -1));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The download's resend notice goes to standard output; libFuzzer
    // reports on standard error, so the notices are dropped.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzCursor in(data, size);
    FakeLink l;
    KHI_Init(&l.khi, fakeOpen, fakeClose, fakeSend, fakeRecv);
    uint8_t command = in.u8();
    l.sendFailAt = in.u8();
    l.sendCode = -1 - in.u8() % 4;
    switch (command % 8) {
    case 0:
    case 7: // the download twice as often: it has the most to get wrong
        fuzzDownload(l, in);
        break;
    case 1:
        fuzzCopy(l, in);
        break;
    case 2:
        fuzzDump(l, in);
        break;
    case 3:
        fuzzReadChecked(l, in);
        break;
    case 4:
        fuzzMemory(l, in);
        break;
    case 5:
        fuzzFirmwareChannel(l, in);
        break;
    default:
        fuzzMibGet(l, in);
        break;
    }
    return 0;
}
