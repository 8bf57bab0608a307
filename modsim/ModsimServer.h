// ModsimServer: the two ways in to the emulated module.
//
// ModsimTcpServer is the debug server: a single-threaded poll loop over the
// listening socket and every client. It answers identify (type 1) with its
// version, register (type 17) with 00 00 or, when told to refuse, FF 00,
// takes unregister (type 18) silently, and carries type-161 frames to the
// model and its replies back, one frame per message. Clients come and go
// while it runs; the module's state stays as the last client left it. A
// client that sends a bad magic byte or announces more payload than a
// message holds is disconnected, and so is one that lets more than
// MAX_PENDING_OUT bytes of answers pile up unread. While descriptors run
// short the server stops accepting (the waiting clients stay in the
// listen queue) until a client leaves, and serves those it has. A client
// costs no buffer until it sends: every read goes into one buffer of the
// server's, and a client keeps only a message split between two reads and
// the answers it has not taken yet.
//
// ModsimUartServer is the module on a serial line: a pseudo-terminal whose
// slave side the tool opens as its COM port. The tool may close and reopen
// the slave any number of times. Run as root, the emulator sees the tool's
// close (the master reads EIO), which --once uses; run as another user it
// holds a slave descriptor itself (see open()) and --once has no close to
// wait for. Whatever a client leaves on the line when it goes (requests not
// yet answered, replies not yet taken, half a frame) is dropped before the
// next one is served: see resetLine() for when the emulator knows.
//
// Both run until the stop descriptor (a signalfd) becomes readable, or,
// with `once`, until the first client that used the module has gone. run()
// returns 0 then, -1 on a failure of the loop itself (errno set) or when
// the module stopped (ModsimModel::failure() says why; the request that
// stopped it is not answered).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "ModsimModel.h"
#include "ModsimUart.h"
#include "deadline.h"

class ModsimTcpServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        uint16_t port = 7413;
        uint8_t version[3] = {1, 0, 0};
        bool refuseRegister = false;
        bool once = false;
    };
    ModsimTcpServer(ModsimModel &model, ModsimTrace &trace, const Options &options);
    ~ModsimTcpServer();
    // Binds and listens. 0, or -1 with a message in *error.
    int open(std::string *error);
    uint16_t port() const { return boundPort_; }
    int run(int stopFd);

    // The most answer bytes that may wait for one client. The tool sends
    // one request and reads its answer before the next, so it never has
    // more than one message (at most 1526 bytes) waiting; 256 KiB is room
    // for a few hundred pipelined requests of any client that reads at
    // all, while a hundred clients that never read cost at most some
    // 25 MiB before each is dropped.
    static constexpr size_t MAX_PENDING_OUT = 256 * 1024;
    // Once a client's answers are all sent, its buffer keeps up to this
    // much room for the next ones (the tool's request-answer turns reuse
    // it); more, left behind by a burst, goes back.
    static constexpr size_t OUT_KEEP = 4 * 1024;

    // The clients and the bytes their buffers hold allocated (summed), as
    // of the loop's last turn; safe to read from another thread while
    // run() goes on.
    size_t clientCount() const { return clientCount_.load(); }
    size_t bufferBytes() const { return bufferBytes_.load(); }

private:
    struct Client {
        int fd;
        std::vector<uint8_t> in;  // the start of a message that a read split, else empty
        std::vector<uint8_t> out; // answers not yet sent
        bool used = false; // registered or sent a frame
        bool closing = false;
    };
    void readClient(Client &c);
    size_t completeKept(Client &c, const uint8_t *data, size_t n);
    bool headerOk(Client &c, const uint8_t *header);
    void publish();
    void message(Client &c, uint8_t type, const uint8_t *payload, uint16_t length);
    void queue(Client &c, uint8_t type, const uint8_t *payload, size_t length);
    void flush(Client &c);
    void drop(Client &c, const char *why);
    void acceptClients();
    void pauseAccepting(const char *reason, uint64_t retryMs);
    void resumeAccepting();

    ModsimModel &model_;
    ModsimTrace &trace_;
    Options options_;
    int listenFd_ = -1;
    uint16_t boundPort_ = 0;
    std::vector<Client> clients_;
    std::vector<uint8_t> readBuf_; // every client's reads land here
    std::atomic<size_t> clientCount_{0};
    std::atomic<size_t> bufferBytes_{0};
    bool finished_ = false;
    bool trimDue_ = false;          // a burst's buffer went back: trim at the end of the turn
    bool stopped_ = false;          // the module stopped: leave the loop with -1
    bool acceptPaused_ = false;     // the listener is not polled
    bool pauseTraced_ = false;      // the pause is in the trace (not repeated at each retry)
    Deadline acceptRetry_ = Deadline::never(); // when a paused listener is tried again
};

class ModsimUartServer {
public:
    struct Options {
        std::string link; // symlink to the slave, removed on close
        uint32_t baud = 0; // 0: unpaced
        bool once = false;
        // Bytes back to the tool are held as a USB serial adapter holds
        // them: until a packet of ADAPTER_PACKET bytes is full or this many
        // milliseconds have passed since the first byte held. 0: every
        // byte goes out at once.
        uint32_t adapterLatencyMs = 0;
        // Whether the emulator keeps a slave descriptor of its own (see
        // open()): users other than root must. Tests set it to take that
        // way as root.
        bool keepSlave = ::geteuid() != 0;
        // Replies of which the line takes no byte for this long reset the
        // line (see resetLine()).
        uint32_t stallMs = 1000;
    };
    // A full-speed USB bulk packet is 64 bytes, of which the adapter's
    // two status bytes leave 62 for data.
    static constexpr size_t ADAPTER_PACKET = 62;
    ModsimUartServer(ModsimModel &model, ModsimTrace &trace, const Options &options);
    ~ModsimUartServer();
    // Creates the pseudo-terminal (raw) and the link. 0, or -1 with a message.
    int open(std::string *error);
    const std::string &slavePath() const { return slave_; }
    int run(int stopFd);
    // Removes the link (also done by the destructor).
    void close();

private:
    void received(const uint8_t *data, size_t n, uint64_t readNs);
    // readyNs: when the request's last byte was through the line (paced),
    // so that the reply is booked from there rather than from whenever the
    // emulator woke up.
    void reply(const KHI_Frame &frame, uint64_t readyNs);
    // Bytes on their way to the tool: through the adapter's hold when it
    // has a latency, else straight to writeOut.
    void emit(const uint8_t *data, size_t n, uint64_t nowNs);
    // When what the adapter holds is due to go out.
    uint64_t adapterDueNs() const;
    // Sends what the adapter holds once its time has come (nowNs).
    void adapterDue(uint64_t nowNs);
    // Sleeps until tNs, letting the adapter's timer fire on the way.
    void sleepUntil(uint64_t tNs);
    // Milliseconds until the adapter's timer fires, for poll (-1: nothing held).
    int adapterPollMs() const;
    // Writes to the master. Returns at once, dropping the bytes, once the
    // line has changed hands (dropping_); stops waiting for room when it
    // does, or when no byte has gone for stallMs.
    void writeOut(const uint8_t *data, size_t n);
    // Whether the client whose bytes are in hand has gone or been followed
    // by another (a hang-up, or a new opener's flush): looks at the master
    // without waiting and sets dropping_ then.
    bool lineChanged();
    void dropFrom(const char *reason);
    // Runs bytes of a client that has gone through the receiver, counting
    // the requests among them, none handled.
    void discard(const uint8_t *data, size_t n);
    // A complete request arrived (handled or not).
    void frameSeen();
    // Drops all that the departed client left: see the definition.
    void resetLine();
    // Empties the tool's side of the line (replies not yet taken); the
    // bytes dropped.
    size_t flushToolSide();

    ModsimModel &model_;
    ModsimTrace &trace_;
    Options options_;
    ModsimUartRx rx_;
    ModsimLineClock clock_;
    std::vector<uint8_t> tx_;
    std::vector<uint8_t> held_;  // bytes in the adapter, not yet sent
    uint64_t heldSinceNs_ = 0;   // when the first byte of held_ came in
    int master_ = -1;
    int keeper_ = -1; // our own slave descriptor (users other than root)
    std::string slave_;
    bool linked_ = false;
    bool silent_ = false;  // an injected disconnect: nothing is answered any more
    bool sawFrame_ = false; // a frame arrived since the slave was last closed
    bool stopped_ = false;  // the module stopped: leave the loop with -1
    // The bytes in hand are from a client that has gone: nothing more of
    // them is handled or answered until resetLine().
    bool dropping_ = false;
    const char *dropReason_ = ""; // "hangup", "reopen" or "stall"
    uint64_t droppedRequests_ = 0; // since the last reset
    size_t undelivered_ = 0;        // reply bytes not sent, since the last reset
    bool wroteSinceReset_ = false;  // the tool's side may hold replies
    bool clientBytes_ = false;      // bytes came from a client since the last reset
};
