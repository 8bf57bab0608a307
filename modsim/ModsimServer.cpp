#include "ModsimServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "ZSMsg.h"
#include "helpers.h"

namespace {

// Reads go in big pieces: a whole run's worth of small frames often sits in
// the socket or the pseudo-terminal at once.
constexpr size_t READ_CHUNK = 64 * 1024;
// While nobody holds the slave side open, the master reports a hang-up at
// every poll; the loop then looks again after this pause instead of
// spinning.
constexpr int HANGUP_RETRY_MS = 5;
// Descriptors kept free for the emulator's own use once clients fill the
// table: one for saving a flash block, the rest for the C library and the
// sanitizers. The server stops accepting before the last of them goes, so
// that a crowd of idle clients cannot make a save fail.
constexpr long RESERVED_DESCRIPTORS = 8;
// When accept itself runs out (descriptors held by others than clients, or
// the system's table full), the listener is tried again after this pause:
// such descriptors may come free without any client leaving.
constexpr uint64_t ACCEPT_RETRY_MS = 200;

// Whether a new descriptor numbered fd leaves fewer than the reserve free.
// Descriptors are handed out lowest first, so every number below fd is in
// use.
bool lastDescriptors(int fd)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return false;
    return static_cast<rlim_t>(fd) + 1 + RESERVED_DESCRIPTORS > rl.rlim_cur;
}

bool stopRequested(int stopFd, short revents)
{
    if (!(revents & POLLIN))
        return false;
    uint8_t drain[128]; // a signalfd_siginfo; its content does not matter
    // Readable means stop, whether or not the drain reads anything (a cast
    // to void does not quiet glibc's warn_unused_result).
    const ssize_t drained = ::read(stopFd, drain, sizeof drain);
    static_cast<void>(drained);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Debug server over TCP

ModsimTcpServer::ModsimTcpServer(ModsimModel &model, ModsimTrace &trace, const Options &options)
    : model_(model), trace_(trace), options_(options)
{
}

ModsimTcpServer::~ModsimTcpServer()
{
    for (auto &c : clients_)
        ::close(c.fd);
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

int ModsimTcpServer::open(std::string *error)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(options_.host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
            *error = "cannot resolve host " + options_.host;
            return -1;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 16) != 0) {
        *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                 std::strerror(errno);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    boundPort_ = ntohs(addr.sin_port);
    return 0;
}

int ModsimTcpServer::run(int stopFd)
{
    std::vector<pollfd> fds;
    readBuf_.resize(READ_CHUNK);
    while (!finished_) {
        publish();
        if (acceptPaused_ && acceptRetry_.passed())
            acceptPaused_ = false; // try the listener again
        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({acceptPaused_ ? -1 : listenFd_, POLLIN, 0});
        for (auto &c : clients_)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), acceptPaused_ ? acceptRetry_.pollMs() : -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (stopRequested(stopFd, fds[0].revents))
            return 0;
        // Clients first, in the order they were polled; new ones join after.
        const size_t polled = fds.size() - 2;
        for (size_t i = 0; i < polled; i++) {
            Client &c = clients_[i];
            short ev = fds[i + 2].revents;
            if (ev & POLLOUT)
                flush(c);
            if (!c.closing && (ev & (POLLIN | POLLHUP | POLLERR)))
                readClient(c);
            if (stopped_)
                return -1;
        }
        bool left = false;
        for (size_t i = 0; i < clients_.size();) {
            if (clients_[i].closing) {
                ::close(clients_[i].fd);
                if (options_.once && clients_[i].used)
                    finished_ = true;
                clients_.erase(clients_.begin() + static_cast<long>(i));
                left = true;
            } else {
                i++;
            }
        }
        if (left) {
            resumeAccepting();
            if (clients_.size() < clients_.capacity() / 4)
                clients_.shrink_to_fit();
        }
        if (left || trimDue_) {
            // Freed buffers went back to the allocator in pieces, often
            // below blocks still in use; trimming hands the free pages to
            // the system, so that a crowd that came and went, or a burst
            // that drained, leaves no resident memory behind.
            malloc_trim(0);
            trimDue_ = false;
        }
        if (fds[1].revents & POLLIN)
            acceptClients();
    }
    return 0;
}

void ModsimTcpServer::publish()
{
    size_t bytes = 0;
    for (const auto &c : clients_)
        bytes += c.in.capacity() + c.out.capacity();
    bufferBytes_ = bytes;
    clientCount_ = clients_.size();
}

void ModsimTcpServer::acceptClients()
{
    while (!acceptPaused_) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // Out of descriptors or memory: the pending connection stays
            // queued and the listener stays readable, so polling it again
            // at once would spin.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                pauseAccepting(std::strerror(err), ACCEPT_RETRY_MS);
            return;
        }
        if (pauseTraced_) {
            trace_.line("LINK", "accept-resumed clients=%zu", clients_.size());
            pauseTraced_ = false;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Client c;
        c.fd = fd; // no buffer yet: they come with the client's first bytes
        clients_.push_back(std::move(c));
        trace_.line("LINK", "connect client=%d", fd);
        if (lastDescriptors(fd))
            pauseAccepting("descriptors", UINT64_MAX); // until a client leaves
    }
}

void ModsimTcpServer::pauseAccepting(const char *reason, uint64_t retryMs)
{
    if (!pauseTraced_)
        trace_.line("LINK", "accept-paused clients=%zu reason=%s", clients_.size(), reason);
    pauseTraced_ = true;
    acceptPaused_ = true;
    acceptRetry_ = retryMs == UINT64_MAX ? Deadline::never() : Deadline::in(retryMs);
}

void ModsimTcpServer::resumeAccepting()
{
    // The listener is polled again; the trace says "accept-resumed" when
    // a connection is taken.
    acceptPaused_ = false;
}

void ModsimTcpServer::drop(Client &c, const char *why)
{
    if (!c.closing)
        trace_.line("LINK", "disconnect client=%d reason=%s", c.fd, why);
    c.closing = true;
}

void ModsimTcpServer::readClient(Client &c)
{
    ssize_t n = recv(c.fd, readBuf_.data(), readBuf_.size(), 0);
    if (n == 0)
        return drop(c, "closed");
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        return drop(c, std::strerror(errno));
    }
    const uint8_t *p = readBuf_.data();
    size_t left = static_cast<size_t>(n);
    if (!c.in.empty()) {
        const size_t used = completeKept(c, p, left);
        p += used;
        left -= used;
    }
    // Whole messages straight from the read buffer.
    while (!c.closing && left >= ZSMSG_HEADER_SIZE) {
        if (!headerOk(c, p))
            return;
        const size_t whole = ZSMSG_HEADER_SIZE + get_le16(p + 2);
        if (left < whole)
            break;
        message(c, p[1], p + ZSMSG_HEADER_SIZE, get_le16(p + 2));
        p += whole;
        left -= whole;
    }
    if (!c.closing && left > 0)
        c.in.assign(p, p + left); // its header, when whole, has been checked
    // A client that stopped the module still gets the answers to what it
    // sent before.
    if (!c.closing || stopped_)
        flush(c);
}

// Takes bytes from data[0..n) into the message the client has begun until
// it is whole, and handles it then; the buffer goes back with it, since a
// split message is the exception. Returns the bytes taken.
size_t ModsimTcpServer::completeKept(Client &c, const uint8_t *data, size_t n)
{
    size_t taken = 0;
    auto fillTo = [&](size_t size) {
        const size_t t = std::min(size - c.in.size(), n - taken);
        c.in.insert(c.in.end(), data + taken, data + taken + t);
        taken += t;
        return c.in.size() == size;
    };
    if (c.in.size() < ZSMSG_HEADER_SIZE) {
        if (!fillTo(ZSMSG_HEADER_SIZE) || !headerOk(c, c.in.data()))
            return taken;
    }
    const uint16_t length = get_le16(c.in.data() + 2);
    if (fillTo(ZSMSG_HEADER_SIZE + length)) {
        message(c, c.in[1], c.in.data() + ZSMSG_HEADER_SIZE, length);
        std::vector<uint8_t>().swap(c.in);
    }
    return taken;
}

// Whether a message header may be taken; drops the client otherwise.
bool ModsimTcpServer::headerOk(Client &c, const uint8_t *header)
{
    if (header[0] != ZSMSG_MAGIC)
        drop(c, "bad-magic");
    else if (get_le16(header + 2) > ZSMSG_MAX_PAYLOAD)
        drop(c, "oversized");
    return !c.closing;
}

void ModsimTcpServer::message(Client &c, uint8_t type, const uint8_t *payload, uint16_t length)
{
    switch (type) {
    case ZSMSG_IDENTIFY:
        trace_.line("LINK", "identify client=%d", c.fd);
        queue(c, ZSMSG_IDENTIFY, options_.version, 3);
        break;
    case ZSMSG_REGISTER: {
        // The name's characters, then the registration word.
        std::string name;
        uint32_t word = 0;
        if (length >= 4) {
            name.assign(reinterpret_cast<const char *>(payload), length - 4u);
            word = get_le32(payload + length - 4);
        }
        trace_.line("LINK", "register client=%d name=%s word=%u answer=%s", c.fd, name.c_str(), word,
                    options_.refuseRegister ? "refuse" : "accept");
        c.used = true;
        const uint8_t answer[2] = {static_cast<uint8_t>(options_.refuseRegister ? 0xFF : 0x00), 0x00};
        queue(c, ZSMSG_REGISTER, answer, 2);
        break;
    }
    case ZSMSG_UNREGISTER:
        trace_.line("LINK", "unregister client=%d", c.fd);
        break;
    case ZSMSG_KHI_FRAME: {
        c.used = true;
        uint16_t frameLength = length >= KHI_HEADER_SIZE ? get_le16(payload + 4) : 0;
        if (length < KHI_HEADER_SIZE || frameLength > KHI_MAX_PAYLOAD ||
            KHI_HEADER_SIZE + frameLength > length) {
            trace_.line("LINK", "bad-frame client=%d mlen=%u", c.fd, length);
            break;
        }
        KHI_Frame request, reply;
        std::memcpy(KHI_Frame_bytes(&request), payload, KHI_HEADER_SIZE + frameLength);
        // A module busy with an erase or a copy (--flash-timing) takes the
        // request once it is done. There is one module: every client waits.
        ModsimUart_sleepUntil(model_.busyUntilNs());
        switch (model_.handle(request, &reply)) {
        case ModsimModel::Action::Reply:
            model_.nextReplyOversize(); // counts the reply; the fault is the serial line's
            queue(c, ZSMSG_KHI_FRAME, KHI_Frame_bytes(&reply), KHI_HEADER_SIZE + KHI_Frame_length(&reply));
            break;
        case ModsimModel::Action::None:
            break;
        case ModsimModel::Action::Disconnect:
            drop(c, "fault");
            break;
        case ModsimModel::Action::Stop:
            drop(c, "stopped");
            stopped_ = true;
            break;
        }
        break;
    }
    default:
        trace_.line("LINK", "unknown-message client=%d type=%u mlen=%u", c.fd, type, length);
        break;
    }
}

void ModsimTcpServer::queue(Client &c, uint8_t type, const uint8_t *payload, size_t length)
{
    if (c.closing)
        return;
    if (c.out.size() + ZSMSG_HEADER_SIZE + length > MAX_PENDING_OUT) {
        trace_.line("LINK", "disconnect client=%d reason=backlog pending=%zu", c.fd, c.out.size());
        c.closing = true;
        return;
    }
    uint8_t header[ZSMSG_HEADER_SIZE] = {ZSMSG_MAGIC, type, 0, 0};
    put_le16(header + 2, static_cast<uint16_t>(length));
    c.out.insert(c.out.end(), header, header + sizeof header);
    c.out.insert(c.out.end(), payload, payload + length);
}

void ModsimTcpServer::flush(Client &c)
{
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                drop(c, std::strerror(errno));
            return;
        }
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    if (c.out.capacity() > OUT_KEEP) {
        std::vector<uint8_t>().swap(c.out);
        trimDue_ = true;
    }
}

// ---------------------------------------------------------------------------
// Module on a pseudo-terminal

ModsimUartServer::ModsimUartServer(ModsimModel &model, ModsimTrace &trace, const Options &options)
    : model_(model), trace_(trace), options_(options), clock_(options.baud)
{
}

ModsimUartServer::~ModsimUartServer()
{
    close();
    if (keeper_ >= 0)
        ::close(keeper_);
    if (master_ >= 0)
        ::close(master_);
}

void ModsimUartServer::close()
{
    if (linked_) {
        unlink(options_.link.c_str());
        linked_ = false;
    }
}

int ModsimUartServer::open(std::string *error)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return -1;
    }
    slave_ = name;
    // Raw, so that every byte passes unchanged whatever the opener sets
    // first (on a pseudo-terminal the master's termios calls act on the
    // slave side). The tool sets raw 8N1 itself as well.
    termios t;
    if (tcgetattr(master_, &t) == 0) {
        ModsimUart_rawLine(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The tool marks the slave exclusive (TIOCEXCL) when it opens it, and
    // the mark outlives its close while the master is open: without root's
    // privilege its next open would fail with EBUSY. A user other than root
    // therefore keeps a slave descriptor of its own, through which the mark
    // is lifted once frames flow (the tool's flock stays the real lock).
    // The descriptor hides the tool's close from the master, which is why
    // root, who passes the mark anyway, does without it.
    if (options_.keepSlave) {
        keeper_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (keeper_ < 0) {
            *error = "cannot open " + slave_ + ": " + std::strerror(errno);
            return -1;
        }
    }
    // Packet mode: every read of the master starts with a status byte, and
    // a flush on the slave side (the tool flushes the port when it opens
    // it) arrives as a status of its own, ahead of the bytes written after
    // it. That flush is how a user other than root learns that a new
    // client has the line.
    int packet = 1;
    if (ioctl(master_, TIOCPKT, &packet) != 0) {
        *error = std::string("cannot set packet mode on the pseudo-terminal: ") + std::strerror(errno);
        return -1;
    }
    if (!options_.link.empty()) {
        struct stat st;
        if (lstat(options_.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                *error = options_.link + " exists and is not a symbolic link";
                return -1;
            }
            unlink(options_.link.c_str());
        }
        if (symlink(slave_.c_str(), options_.link.c_str()) != 0) {
            *error = "cannot create link " + options_.link + ": " + std::strerror(errno);
            return -1;
        }
        linked_ = true;
    }
    return 0;
}

int ModsimUartServer::run(int stopFd)
{
    std::vector<uint8_t> buf(1 + READ_CHUNK); // the packet-mode status byte, then data
    bool hungUp = false;
    for (;;) {
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {hungUp ? -1 : master_, POLLIN | POLLPRI, 0}};
        int timeout = hungUp ? HANGUP_RETRY_MS : adapterPollMs();
        int r = poll(fds, 2, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (stopRequested(stopFd, fds[0].revents))
            return 0;
        if (hungUp) {
            hungUp = false; // look at the master again
            continue;
        }
        adapterDue(ModsimUart_nowNs());
        // Nobody holds the slave: what is still queued, and still on its
        // way back, is the departed client's.
        if (fds[1].revents & POLLHUP)
            dropFrom("hangup");
        if (dropping_)
            resetLine();
        if (!(fds[1].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)))
            continue;
        ssize_t n = ::read(master_, buf.data(), buf.size());
        if (n > 0) {
            if (buf[0] != TIOCPKT_DATA) {
                // A status alone; a flush means a new opener.
                if (buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
                    dropFrom("reopen");
                    resetLine();
                }
                continue;
            }
            clientBytes_ = true;
            received(buf.data() + 1, static_cast<size_t>(n) - 1, ModsimUart_nowNs());
            if (stopped_)
                return -1;
            if (dropping_)
                resetLine();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // EIO (or end of file): nobody has the slave open.
        dropFrom("hangup");
        resetLine();
        if (sawFrame_) {
            trace_.line("LINK", "hangup dropped-headers=%llu oversize-headers=%llu",
                        static_cast<unsigned long long>(rx_.droppedHeaders()),
                        static_cast<unsigned long long>(rx_.oversizeHeaders()));
            sawFrame_ = false;
            if (options_.once)
                return 0;
        }
        hungUp = true;
    }
}

void ModsimUartServer::received(const uint8_t *data, size_t n, uint64_t readNs)
{
    const uint64_t start = clock_.arrive(readNs, n);
    if (keeper_ >= 0)
        ioctl(keeper_, TIOCNXCL);
    size_t off = 0;
    while (off < n) {
        bool complete = false;
        off += rx_.feed(data + off, n - off, &complete);
        if (!complete)
            continue;
        frameSeen();
        // The module sees the frame once its last byte is through the line.
        uint64_t readyNs = clock_.paced() ? start + clock_.lineNs(off) : 0;
        // A module busy with an erase or a copy (--flash-timing) takes the
        // request once it is done, and its reply leaves from then on.
        if (model_.busyUntilNs() > readyNs)
            readyNs = model_.busyUntilNs();
        if (clock_.paced() || readyNs != 0)
            sleepUntil(readyNs);
        // The client may have gone while the requests before this one were
        // answered: then neither this one nor the rest is.
        if (lineChanged()) {
            droppedRequests_++;
            discard(data + off, n - off);
            return;
        }
        KHI_Frame reply;
        ModsimModel::Action a = silent_ ? ModsimModel::Action::None : model_.handle(rx_.frame(), &reply);
        if (a == ModsimModel::Action::Stop) {
            // The answers before this request still go out.
            writeOut(held_.data(), held_.size());
            held_.clear();
            stopped_ = true;
            return;
        }
        if (a == ModsimModel::Action::Disconnect) {
            // A serial line cannot hang up on the tool: the module goes quiet.
            silent_ = true;
            trace_.line("FAULT", "silence (disconnect on a serial line)");
        } else if (a == ModsimModel::Action::Reply) {
            this->reply(reply, readyNs);
        } else if (silent_) {
            trace_.frame("RX", rx_.frame()); // seen, neither done nor answered
        }
    }
}

void ModsimUartServer::discard(const uint8_t *data, size_t n)
{
    size_t off = 0;
    while (off < n) {
        bool complete = false;
        off += rx_.feed(data + off, n - off, &complete);
        if (complete) {
            frameSeen();
            droppedRequests_++;
        }
    }
}

void ModsimUartServer::frameSeen()
{
    if (!sawFrame_)
        trace_.line("LINK", "uart-active");
    sawFrame_ = true;
}

void ModsimUartServer::reply(const KHI_Frame &frame, uint64_t readyNs)
{
    tx_.clear();
    const ModsimFaults &f = model_.faults();
    if (f.garbage)
        ModsimUart_garbage(tx_);
    if (f.badHeader)
        ModsimUart_badHeader(tx_);
    if (model_.nextReplyOversize()) {
        trace_.line("FAULT", "oversize-header");
        ModsimUart_oversizeHeader(tx_);
    }
    ModsimUart_encode(frame, tx_);
    if (!clock_.paced()) {
        emit(tx_.data(), tx_.size(), ModsimUart_nowNs());
        return;
    }
    // Out at line rate: each piece of about a millisecond's worth is
    // written when its last byte would have left the line.
    // Booked from the end of the request, not from the emulator's own
    // wake-up: the lateness of that sleep is not line time.
    const uint64_t start = clock_.depart(readyNs, tx_.size());
    const size_t piece = clock_.chunkBytes();
    for (size_t done = 0; done < tx_.size();) {
        // A reply at a slow rate takes long: its rest is not for a client
        // that has gone meanwhile.
        if (lineChanged()) {
            undelivered_ += tx_.size() - done;
            return;
        }
        size_t n = std::min(piece, tx_.size() - done);
        const uint64_t outNs = start + clock_.lineNs(done + n);
        sleepUntil(outNs);
        emit(tx_.data() + done, n, std::max(outNs, ModsimUart_nowNs()));
        done += n;
    }
}

// The adapter: a packet goes to the host as soon as it is full, a partial
// one when the latency timer, started by its first byte, runs out. Whole
// packets therefore pass without delay and only the tail of a reply waits.
void ModsimUartServer::emit(const uint8_t *data, size_t n, uint64_t nowNs)
{
    if (options_.adapterLatencyMs == 0) {
        writeOut(data, n);
        return;
    }
    if (held_.empty())
        heldSinceNs_ = nowNs;
    held_.insert(held_.end(), data, data + n);
    if (held_.size() < ADAPTER_PACKET)
        return;
    const size_t whole = held_.size() - held_.size() % ADAPTER_PACKET;
    for (size_t off = 0; off < whole; off += ADAPTER_PACKET)
        writeOut(held_.data() + off, ADAPTER_PACKET);
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(whole));
    // What is left came in with these bytes: it starts the next packet now.
    heldSinceNs_ = nowNs;
}

uint64_t ModsimUartServer::adapterDueNs() const
{
    return heldSinceNs_ + options_.adapterLatencyMs * 1000000ull;
}

void ModsimUartServer::adapterDue(uint64_t nowNs)
{
    if (held_.empty() || nowNs < adapterDueNs())
        return;
    writeOut(held_.data(), held_.size());
    held_.clear();
}

void ModsimUartServer::sleepUntil(uint64_t tNs)
{
    while (!held_.empty()) {
        const uint64_t dueNs = adapterDueNs();
        if (dueNs > tNs)
            break;
        ModsimUart_sleepUntil(dueNs);
        adapterDue(dueNs);
    }
    ModsimUart_sleepUntil(tNs);
}

int ModsimUartServer::adapterPollMs() const
{
    if (held_.empty())
        return -1;
    const uint64_t dueNs = adapterDueNs();
    const uint64_t now = ModsimUart_nowNs();
    if (now >= dueNs)
        return 0;
    // Rounded up: waking a little late costs less than a spin of early
    // wake-ups that find the time not yet come.
    return static_cast<int>((dueNs - now + 999999) / 1000000);
}

bool ModsimUartServer::lineChanged()
{
    if (dropping_)
        return true;
    pollfd p = {master_, POLLPRI, 0};
    if (poll(&p, 1, 0) != 1)
        return false;
    if (p.revents & POLLHUP) {
        dropFrom("hangup");
    } else if (p.revents & POLLPRI) {
        // A status waits; only this loop reads the master, so the read
        // takes the status and no data.
        uint8_t status = TIOCPKT_DATA;
        if (::read(master_, &status, 1) == 1 && (status & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)))
            dropFrom("reopen");
    }
    return dropping_;
}

void ModsimUartServer::dropFrom(const char *reason)
{
    if (!dropping_)
        dropReason_ = reason;
    dropping_ = true;
}

// A client that leaves the line leaves nothing for the next one: the
// requests it sent that are not answered yet, the replies it did not take,
// half a frame, what the adapter held. As on a real port, whose close
// drops what the driver and the adapter held, while the module's receiver
// sees the line go idle; a half-received frame must not wait for the next
// opener's bytes (its wake-up preamble would complete it with filler).
//
// When the emulator knows that the client has gone:
// - hangup: nobody holds the slave. Only an emulator without a slave
//   descriptor of its own (root) sees it.
// - reopen: the slave side was flushed, which the tool does when it opens
//   the port: whoever was there before has gone (a user other than root
//   learns of a new client only this way). The bytes queued in the master
//   are left alone then, since the new opener's may be among them.
// - stall: no byte of a reply has gone for stallMs. The tool reads each
//   reply before it sends the next request, so its side of the line (some
//   20 KiB) never fills while it is there, and a reader that takes even a
//   byte a second restarts the time; on a paced line the emulator itself
//   writes no faster than the line, so a present reader never trips it
//   either. A full side that nobody empties for a second is a client that
//   has gone without the emulator seeing it (a user other than root); left
//   alone, the emulator would answer each of its remaining requests after
//   another second of waiting and hand the replies to the next opener.
void ModsimUartServer::resetLine()
{
    const bool stall = std::strcmp(dropReason_, "stall") == 0;
    // Only the bytes of a client that was there: while nobody holds the
    // slave, every look at the master reports a hang-up, and a drain then
    // could take the first bytes of the next opener. A new opener's bytes
    // may also be queued after its flush.
    if (clientBytes_ && std::strcmp(dropReason_, "reopen") != 0) {
        // What is queued now; a client writing on would keep a loop busy.
        int queued = 0;
        if (ioctl(master_, FIONREAD, &queued) != 0)
            queued = 0;
        uint8_t buf[4096];
        for (size_t drained = 0; drained < static_cast<size_t>(queued);) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                break; // empty, or nobody holds the slave and it is all read
            if (buf[0] != TIOCPKT_DATA) {
                if (buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE))
                    break; // a new opener: its bytes may follow
                continue;
            }
            discard(buf + 1, static_cast<size_t>(n) - 1);
            drained += static_cast<size_t>(n) - 1;
        }
    }
    undelivered_ += held_.size();
    held_.clear();
    if (rx_.partial() != 0) {
        trace_.line("LINK", "rx-reset partial-bytes=%zu", rx_.partial());
        rx_.reset();
    }
    if (wroteSinceReset_)
        undelivered_ += flushToolSide();
    if (droppedRequests_ != 0 || undelivered_ != 0 || stall)
        trace_.line("LINK", "line-reset reason=%s requests=%llu undelivered=%zu", dropReason_,
                    static_cast<unsigned long long>(droppedRequests_), undelivered_);
    clientBytes_ = false;
    dropping_ = false;
    dropReason_ = "";
    droppedRequests_ = 0;
    undelivered_ = 0;
    wroteSinceReset_ = false;
}

// The master cannot empty the slave's input queue, a slave descriptor
// can; root holds none and opens one for the moment (it passes the tool's
// exclusive mark). The count is what the line reports queued.
size_t ModsimUartServer::flushToolSide()
{
    int fd = keeper_ >= 0 ? keeper_ : ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    int queued = 0;
    if (ioctl(fd, TIOCINQ, &queued) != 0 || queued < 0)
        queued = 0;
    tcflush(fd, TCIFLUSH);
    if (fd != keeper_)
        ::close(fd);
    return static_cast<size_t>(queued);
}

void ModsimUartServer::writeOut(const uint8_t *data, size_t n)
{
    size_t done = 0;
    Deadline stall = Deadline::in(options_.stallMs);
    while (done < n && !dropping_) {
        ssize_t w = ::write(master_, data + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            wroteSinceReset_ = true;
            stall = Deadline::in(options_.stallMs);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            // The tool's side is full: wait for room while a client is
            // there and takes bytes.
            pollfd p = {master_, POLLOUT | POLLPRI, 0};
            const int r = poll(&p, 1, stall.pollMs());
            if (r > 0 && (p.revents & (POLLHUP | POLLPRI)))
                lineChanged();
            else if (r == 0 || stall.passed())
                dropFrom("stall");
            continue;
        }
        trace_.line("LINK", "write-dropped bytes=%zu error=%s", n - done,
                    w < 0 ? std::strerror(errno) : "none");
        return;
    }
    undelivered_ += n - done;
}
