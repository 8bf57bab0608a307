#include "KHI_ZS.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ZSMsg.h"
#include "helpers.h"

// Constant initialisation: the record is in its no-socket state before any
// code runs, so the failure exit can unregister at any point of the run.
// The operations are plugged in from the start as well; ZSIF_Init plugs
// them in again after clearing the record.
constinit ZSIF_Handle zsif = {
    {ZSIF_KHI_Open, ZSIF_KHI_Close, ZSIF_KHI_Send, ZSIF_KHI_Recv}, -1, {}};

static ZSIF_Handle *fromKhi(KHI_Handle *handle)
{
    // khi is the first member, so the handle's address is the record's.
    return reinterpret_cast<ZSIF_Handle *>(handle);
}

int ZSIF_StartSockets(void)
{
    // POSIX sockets need no start-up call. SIGPIPE is not touched here:
    // every send of the tool passes MSG_NOSIGNAL instead, which leaves the
    // process's signal dispositions alone.
    return 0;
}

// Closes the open socket, if any, and forgets it at once, so that no path
// can close the same descriptor twice. The close result, or 0 when no socket
// was open.
static int closeServerSocket(ZSIF_Handle *handle)
{
    if (handle->serverSocket < 0)
        return 0;
    int fd = static_cast<int>(handle->serverSocket);
    handle->serverSocket = -1;
    // Not retried on EINTR: Linux has released the descriptor by then, and a
    // second close could hit a descriptor opened meanwhile.
    return close(fd);
}

// connect that survives a signal: an interrupted connect goes on in the
// background, so wait for it to finish rather than calling connect again.
static int connectTo(int fd, const sockaddr_in *sa)
{
    if (connect(fd, reinterpret_cast<const sockaddr *>(sa), sizeof *sa) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    for (;;) {
        int r = poll(&p, 1, -1); // the server connection has no time-out
        if (r >= 0)
            break;
        if (errno != EINTR)
            return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Closes the open socket, creates a new one, stores it and connects it to
// the server. 0, or -1 with the system's error number; a socket that was
// created stays stored and open when the connect fails.
static int openConnection(ZSIF_Handle *handle)
{
    closeServerSocket(handle);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    handle->serverSocket = fd;

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_port, handle->serverAddress.port, sizeof sa.sin_port);
    std::memcpy(&sa.sin_addr, handle->serverAddress.addr, sizeof sa.sin_addr);
    return connectTo(fd, &sa) < 0 ? -1 : 0;
}

// The error number for a lookup that found no IPv4 address. The resolver's
// own codes are not error numbers, and the failure line must name a cause.
static int lookupErrno(int rc, int systemErrno)
{
    switch (rc) {
    case EAI_SYSTEM:
        return systemErrno;
    case EAI_AGAIN:
        return EAGAIN; // the name server did not answer in time
    case EAI_MEMORY:
        return ENOMEM;
    default:
        // No such name, or no IPv4 address for it: "No such device or
        // address" is the closest text the system has.
        return ENXIO;
    }
}

int ZSIF_Init(ZSIF_Handle *handle, const char *host, uint16_t port)
{
    std::memset(handle, 0, sizeof *handle);
    handle->serverSocket = -1;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    int lookupError = errno;

    const sockaddr_in *first = nullptr;
    if (rc == 0) {
        for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addr != nullptr &&
                ai->ai_addrlen >= sizeof(sockaddr_in)) {
                first = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
                break;
            }
        }
    }
    if (first == nullptr) {
        if (found != nullptr)
            freeaddrinfo(found);
        errno = rc == 0 ? ENXIO : lookupErrno(rc, lookupError);
        return -1;
    }

    handle->serverAddress.family = AF_INET;
    uint8_t portBytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFFu)};
    std::memcpy(handle->serverAddress.port, portBytes, sizeof portBytes);
    // sin_addr is already in network byte order: copy its bytes as they are.
    std::memcpy(handle->serverAddress.addr, &first->sin_addr, sizeof handle->serverAddress.addr);
    freeaddrinfo(found);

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
    r = ZSMsg_recv(handle->serverSocket, &msg);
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
    r = ZSMsg_recv(handle->serverSocket, &msg);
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

int ZSIF_KHI_Close(KHI_Handle *handle)
{
    ZSIF_Handle *zs = fromKhi(handle);
    if (zs->serverSocket >= 0) {
        ZSMsg msg;
        ZSMsg_init(&msg, ZSMSG_UNREGISTER);
        (void)ZSMsg_send(zs->serverSocket, &msg); // a gone server changes nothing here
        closeServerSocket(zs);
    }
    return 0;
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
    ZSMsg msg;
    ZSMsg_init(&msg, ZSMSG_KHI_FRAME);
    ZSMsg_add(&msg, KHI_Frame_bytes(frame), static_cast<int>(KHI_HEADER_SIZE + length));
    return ZSMsg_send(zs->serverSocket, &msg);
}

int ZSIF_KHI_Recv(KHI_Handle *handle, KHI_Frame *frame)
{
    ZSIF_Handle *zs = fromKhi(handle);
    ZSMsg msg;
    int r = ZSMsg_recv(zs->serverSocket, &msg);
    if (r <= 0)
        return r;

    // Anything but a whole frame that fits the record is consumed and
    // answered with 0; the record is written only below.
    size_t n = static_cast<size_t>(r);
    if (msg.type != ZSMSG_KHI_FRAME || n <= 5 || n > KHI_FRAME_SIZE ||
        get_le16(msg.payload + 4) > KHI_MAX_PAYLOAD) {
        errno = EPROTO;
        return 0;
    }
    std::memcpy(KHI_Frame_bytes(frame), msg.payload, n);
    return KHI_Frame_length(frame);
}
