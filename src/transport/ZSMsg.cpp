#include "ZSMsg.h"

#include <cerrno>
#include <cstring>

#include "helpers.h"
#include "netSocket.h"

uint16_t ZSMsg_length(const ZSMsg *msg) { return get_le16(msg->length); }

// The count handed to PrintBuffer: length + 4, but never more than the
// record, so that a dump of a refused header (whose length field may say
// 65535) cannot read past it.
static unsigned dumpCount(const ZSMsg *msg)
{
    size_t n = ZSMSG_HEADER_SIZE + ZSMsg_length(msg);
    return static_cast<unsigned>(n < sizeof(ZSMsg) ? n : sizeof(ZSMsg));
}

void ZSMsg_init(ZSMsg *msg, int type)
{
    msg->magic = ZSMSG_MAGIC;
    msg->type = static_cast<uint8_t>(type & 0xFF);
    put_le16(msg->length, 0);
}

uint16_t ZSMsg_add(ZSMsg *msg, const void *bytes, int count)
{
    uint16_t used = ZSMsg_length(msg);
    if (count <= 0)
        return used;
    size_t n = static_cast<size_t>(count);
    // A record that came off the wire may carry a length past the payload;
    // such a record takes no more bytes.
    if (used > ZSMSG_MAX_PAYLOAD || n > ZSMSG_MAX_PAYLOAD - used)
        return used;
    std::memcpy(msg->payload + used, bytes, n);
    put_le16(msg->length, static_cast<uint16_t>(used + n));
    return used;
}

int ZSMsg_send(intptr_t sock, ZSMsg *msg)
{
    if (ZSMsg_length(msg) > ZSMSG_MAX_PAYLOAD) {
        errno = EMSGSIZE;
        return -1;
    }
    size_t n = ZSMSG_HEADER_SIZE + ZSMsg_length(msg);
    PrintBuffer(msg, static_cast<unsigned>(n));
    // A server that has gone away gives -1 here; it never ends the tool.
    return netSocket_send(sock, msg, n); // at most 1644, or -1
}

namespace {

// Reads exactly `want` bytes into dst, in as many pieces as they come, and
// never a byte more: what follows on the connection stays there for the
// next receive. 1 when all are in, 0 when the peer closed first, the
// negative read result on a socket error or an idle time-out.
int readExactly(intptr_t sock, uint8_t *dst, size_t want, uint32_t idleMs)
{
    while (want > 0) {
        int r = netSocket_recvWithin(sock, dst, want, idleMs);
        if (r < 0)
            return r;
        if (r == 0) {
            // The callers see 0, the same as an empty message; the error
            // number tells the failure line what happened.
            errno = ECONNRESET;
            return 0;
        }
        dst += r;
        want -= static_cast<size_t>(r);
    }
    return 1;
}

} // namespace

int ZSMsg_recv(intptr_t sock, ZSMsg *msg)
{
    return ZSMsg_recvWithin(sock, msg, 0);
}

int ZSMsg_recvWithin(intptr_t sock, ZSMsg *msg, uint32_t idleMs)
{
    auto *bytes = reinterpret_cast<uint8_t *>(msg);

    int r = readExactly(sock, bytes, ZSMSG_HEADER_SIZE, idleMs);
    if (r <= 0)
        return r;

    uint16_t length = ZSMsg_length(msg);
    if (msg->magic != ZSMSG_MAGIC || length > ZSMSG_MAX_PAYLOAD) {
        // The announced payload stays unread: reading it into the record
        // could overrun it, and a wrong magic means the length is noise.
        PrintBuffer(msg, dumpCount(msg));
        errno = EPROTO;
        return -2;
    }
    if (length == 0)
        return 0;

    r = readExactly(sock, msg->payload, length, idleMs);
    if (r <= 0)
        return r;
    PrintBuffer(msg, dumpCount(msg));
    return length;
}

void ZSMsg_print(ZSMsg *msg) { PrintBuffer(msg, dumpCount(msg)); }
