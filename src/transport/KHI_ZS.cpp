#include "KHI_ZS.h"

#include <cerrno>
#include <cstring>

#include "ZSMsg.h"
#include "helpers.h"
#include "netSocket.h"

static ZSIF_Handle *fromKhi(KHI_Handle *handle)
{
    // khi is the first member, so the handle's address is the record's.
    return reinterpret_cast<ZSIF_Handle *>(handle);
}

int ZSIF_StartSockets(void)
{
    // Where the platform's sockets need no start-up call this does nothing.
    return netSocket_start();
}

// Closes the open socket, if any, and forgets it at once, so that no path
// can close the same socket twice. The close result, or 0 when no socket
// was open.
static int closeServerSocket(ZSIF_Handle *handle)
{
    if (handle->serverSocket < 0)
        return 0;
    intptr_t sock = handle->serverSocket;
    handle->serverSocket = -1;
    return netSocket_close(sock);
}

// Closes the open socket, creates a new one, stores it and connects it to
// the server. 0, or -1 with the system's error number; a socket that was
// created stays stored and open when the connect fails.
static int openConnection(ZSIF_Handle *handle)
{
    closeServerSocket(handle);
    intptr_t sock = netSocket_openTcp();
    if (sock < 0)
        return -1;
    handle->serverSocket = sock;
    // With an idle bound (--timeout) the connection is bounded as well: a
    // listener whose backlog is full would otherwise hold the tool for
    // minutes in connect.
    if (netSocket_connectWithin(sock, handle->serverAddress.addr, handle->serverAddress.port,
                                handle->idleTimeoutMs) == 0)
        return 0;
    // A connection that timed out, or whose wait a stop interrupted, is
    // still being made: a message sent on it (the unregister of the failure
    // exit) would wait until it is, for minutes against a listener whose
    // backlog is full, however often the user interrupts. It never
    // completed, so it has no registration to end: it goes now. Any other
    // failed socket stays stored, as it always has.
    if (errno == ETIMEDOUT || errno == EINTR) {
        const int saved = errno;
        closeServerSocket(handle);
        errno = saved;
    }
    return -1;
}

int ZSIF_Init(ZSIF_Handle *handle, const char *host, uint16_t port)
{
    std::memset(handle, 0, sizeof *handle);
    handle->serverSocket = -1;

    uint8_t address[4];
    if (netSocket_lookupIPv4(host, address) < 0)
        return -1;

    handle->serverAddress.family = NETSOCKET_AF_INET;
    uint8_t portBytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFFu)};
    std::memcpy(handle->serverAddress.port, portBytes, sizeof portBytes);
    std::memcpy(handle->serverAddress.addr, address, sizeof handle->serverAddress.addr);

    KHI_Init(&handle->khi, ZSIF_KHI_Open, ZSIF_KHI_Close, ZSIF_KHI_Send, ZSIF_KHI_Recv);
    return 0;
}

int ZSIF_Identify(ZSIF_Handle *handle, uint8_t version[3])
{
    if (openConnection(handle) < 0)
        return -1;

    ZSMsg msg;
    ZSMsg_init(&msg, ZSMSG_IDENTIFY);
    int r = ZSMsg_send(handle->serverSocket, &msg);
    if (r < 0)
        return r;

    errno = 0;
    r = ZSMsg_recvWithin(handle->serverSocket, &msg, handle->idleTimeoutMs);
    if (r < 0)
        return r;
    // ZSMsg_recv sets ECONNRESET when the server closed; an empty answer
    // leaves errno 0 and is an answer of the wrong kind.
    int answerErrno = errno;

    bool valid = r == 3 && msg.type == ZSMSG_IDENTIFY;
    if (valid)
        std::memcpy(version, msg.payload, 3);

    int c = closeServerSocket(handle);
    if (c < 0)
        return c;
    if (!valid) {
        errno = (r == 0 && answerErrno == ECONNRESET) ? ECONNRESET : EPROTO;
        return -1;
    }
    return 0;
}

int ZSIF_Register(ZSIF_Handle *handle, const char *clientName, uint32_t word)
{
    // The name and the word must fit one message; a longer name would leave
    // a register message without its name. The tool's own name is 15 bytes.
    size_t nameLength = std::strlen(clientName);
    if (nameLength > ZSMSG_MAX_PAYLOAD - 4) {
        errno = ENAMETOOLONG;
        return -1;
    }

    if (openConnection(handle) < 0)
        return -1;

    ZSMsg msg;
    ZSMsg_init(&msg, ZSMSG_REGISTER);
    ZSMsg_add(&msg, clientName, static_cast<int>(nameLength));
    uint8_t wordBytes[4];
    put_le32(wordBytes, word);
    ZSMsg_add(&msg, wordBytes, sizeof wordBytes);

    int r = ZSMsg_send(handle->serverSocket, &msg);
    if (r < 0)
        return r;
    errno = 0;
    r = ZSMsg_recvWithin(handle->serverSocket, &msg, handle->idleTimeoutMs);
    if (r < 0)
        return r;

    if (r == 2 && msg.type == ZSMSG_REGISTER) {
        if (msg.payload[0] != 0xFF)
            return 1;
        return 0; // refused by the server: a plain "no", errno left alone
    }
    // Closed before a whole answer (ECONNRESET from the receive), or an
    // answer of the wrong kind.
    if (!(r == 0 && errno == ECONNRESET))
        errno = EPROTO;
    return 0;
}

int ZSIF_Unregister(ZSIF_Handle *handle)
{
    if (handle->serverSocket < 0)
        return -1;
    ZSMsg msg;
    ZSMsg_init(&msg, ZSMSG_UNREGISTER);
    int r = ZSMsg_send(handle->serverSocket, &msg);
    if (r < 0)
        return r;
    closeServerSocket(handle); // no answer is awaited
    return 0;
}

int ZSIF_KHI_Open(KHI_Handle *handle)
{
    (void)handle; // ZSIF_Register made the connection
    return 0;
}

// Every exchange is one request and one reply: a message that is already
// waiting when a request is about to go out (or when the link closes)
// answers no request of ours, so the two sides are out of step, and the
// next reply would be taken for the answer to another request. -1 with
// EPROTO then, without reading it; 0 otherwise.
static int outOfStep(const ZSIF_Handle *zs)
{
    if (netSocket_pending(zs->serverSocket) <= 0)
        return 0;
    errno = EPROTO;
    return -1;
}

int ZSIF_KHI_Close(KHI_Handle *handle)
{
    ZSIF_Handle *zs = fromKhi(handle);
    int r = 0;
    if (zs->serverSocket >= 0) {
        r = outOfStep(zs);
        const int saved = errno;
        ZSMsg msg;
        ZSMsg_init(&msg, ZSMSG_UNREGISTER);
        (void)ZSMsg_send(zs->serverSocket, &msg); // a gone server changes nothing here
        closeServerSocket(zs);
        errno = saved;
    }
    return r;
}

int ZSIF_KHI_Send(KHI_Handle *handle, const KHI_Frame *frame)
{
    ZSIF_Handle *zs = fromKhi(handle);
    uint16_t length = KHI_Frame_length(frame);
    // A length past the payload would send bytes from beyond the record.
    if (length > KHI_MAX_PAYLOAD) {
        errno = EMSGSIZE;
        return -1;
    }
    if (outOfStep(zs) < 0)
        return -1;
    ZSMsg msg;
    ZSMsg_init(&msg, ZSMSG_KHI_FRAME);
    ZSMsg_add(&msg, KHI_Frame_bytes(frame), static_cast<int>(KHI_HEADER_SIZE + length));
    return ZSMsg_send(zs->serverSocket, &msg);
}

int ZSIF_KHI_Recv(KHI_Handle *handle, KHI_Frame *frame)
{
    ZSIF_Handle *zs = fromKhi(handle);
    ZSMsg msg;
    int r = ZSMsg_recvWithin(zs->serverSocket, &msg, zs->idleTimeoutMs);
    if (r <= 0)
        return r;

    // Anything but a whole frame that fits the record is consumed and
    // answered with 0; the record is written only below. A message shorter
    // than its frame's own length would leave the rest of the record, still
    // holding the request, to be read as the reply.
    size_t n = static_cast<size_t>(r);
    if (msg.type != ZSMSG_KHI_FRAME || n <= 5 || n > KHI_FRAME_SIZE ||
        get_le16(msg.payload + 4) > KHI_MAX_PAYLOAD ||
        n < KHI_HEADER_SIZE + get_le16(msg.payload + 4)) {
        errno = EPROTO;
        return 0;
    }
    std::memcpy(KHI_Frame_bytes(frame), msg.payload, n);
    return KHI_Frame_length(frame);
}
