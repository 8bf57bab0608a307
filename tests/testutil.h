// Shared test fixtures: running a built program, temporary folders, the
// emulator's trace, waiting for a condition, a scripted in-memory transport
// that records the frames it is given and plays prepared replies, and (POSIX
// only) a pseudo-terminal pair, the emulator as a child process and a
// scripted debug server on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KHI.h"

namespace kvtest {

struct RunResult {
    int status = -1;       // exit status, or -1 when killed by a signal / timed out
    int signal = 0;        // the signal that ended it, if any
    bool timedOut = false; // killed because it ran past the bound
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs program with args (args[0] is the program itself), bounded by
// timeoutMs only so that a hang cannot stall the suite. POSIX only
// (testutil_posix.cpp).
RunResult runProgram(const std::vector<std::string> &args, int timeoutMs = 60000);

// A pseudo-terminal pair whose master stays with the test (it plays the
// module); the code under test opens `slave`. POSIX only.
struct Pty {
    int master = -1;
    std::string slave;
    Pty();
    ~Pty() { hangUp(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    void hangUp();
    // Writes every byte to the master (a test failure if it cannot).
    void send(const std::vector<uint8_t> &bytes) const;
    // Everything that arrives until the line has been quiet for quietMs.
    std::vector<uint8_t> received(int quietMs = 150) const;
    // Up to n bytes, waiting at most waitMs for each further byte.
    std::vector<uint8_t> take(size_t n, int waitMs = 2000) const;
};

// kv_modsim as a child process: started with its arguments, ready once its
// first line is on its standard output, stopped with SIGTERM (killed if it
// is still running when the object goes). POSIX only.
class Emulator {
public:
    Emulator() = default;
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;
    // Starts it and waits (bounded) for the ready line. True when ready.
    bool start(const std::vector<std::string> &args);
    // SIGTERM and the exit status (-1 when it did not exit normally).
    int stop();
    std::string ready; // the ready line
    std::string port;  // the TCP port it listens on, if any

private:
    int pid_ = -1;
    int out_ = -1;
};

// A fresh temporary directory, removed with everything in it on destruction
// (std::filesystem::remove_all, no shell).
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
    bool owned = true; // path was made here and is removed with the object
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const;
    // Makes the folder `name` (and its parents) inside; its path.
    std::string subdir(const std::string &name) const;
};

// Checks cond about every millisecond until it holds (true) or timeoutMs have
// passed (false). The bound only stops a hang: callers fail loudly on false.
bool waitUntil(const std::function<bool()> &cond, int timeoutMs = 10000);

// One line of the emulator's trace ("0.012345 RX svc=2 sub=0x01 seq=0 ..."):
// its time stamp, tag, event (the first word after the tag that is no
// key=value pair: "erase-mass", "connect", ...) and key=value fields.
struct TraceLine {
    double seconds = 0;
    std::string tag;
    std::string event;
    std::map<std::string, std::string> fields;
    std::string text; // the whole line, for failure messages
    // The field's value, or "" when the line has no such field.
    std::string operator[](const std::string &key) const;
};

// The trace file's lines; with a tag, only the lines of that tag, and with an
// event as well, only those of that event (a stuck erase poll writes hundreds
// of thousands of RX/TX lines, so the filter comes before the decoding).
std::vector<TraceLine> readTrace(const std::string &path, const std::string &tag = "",
                                 const std::string &event = "");

std::vector<uint8_t> readFile(const std::string &path);
std::vector<uint8_t> patternBytes(size_t n, uint32_t seed);
// The lines of a text, without their newlines.
std::vector<std::string> linesOf(const std::string &text);

// The frame's wire image: 6 header bytes and `length` payload bytes.
std::vector<uint8_t> frameBytes(const KHI_Frame &f);
// A readable one-line decoding of a frame's wire image, for failure messages.
std::string describeFrame(const std::vector<uint8_t> &wire);
std::string hex(const std::vector<uint8_t> &bytes);

// A KHI_Handle that records every frame sent and answers recv from a queue.
struct ScriptedLink {
    struct Reply {
        int result;                 // what recv returns
        std::vector<uint8_t> frame; // header + payload copied into the record when result >= 0
    };
    KHI_Handle khi;                         // first member
    std::vector<std::vector<uint8_t>> sent; // wire image of every frame sent
    std::deque<Reply> replies;
    int sendResult = 0;  // returned by send when >= 0 ... or a failure code
    int failSendAt = -1; // index of the send that fails with sendResult (if < 0: never)
    int recvCalls = 0;
    int opens = 0, closes = 0;
    // When the queue is empty: return this from recv (default: failure).
    int emptyRecvResult = -1;
    // Optional responder invoked when the queue is empty; fills the reply.
    bool (*auto_reply)(ScriptedLink *self, const std::vector<uint8_t> &request,
                       std::vector<uint8_t> &reply) = nullptr;

    ScriptedLink();
    KHI_Handle *handle() { return &khi; }
    void reply(const std::vector<uint8_t> &frame) { replies.push_back({0, frame}); }
    void replyPayload(uint8_t service, const std::vector<uint8_t> &payload);
    void fail(int result) { replies.push_back({result, {}}); }
};

std::vector<uint8_t> makeFrame(uint8_t service, const std::vector<uint8_t> &payload);
// A debug-server message on the wire: B4, type, le16 length, payload.
std::vector<uint8_t> serverMessage(uint8_t type, const std::vector<uint8_t> &payload);

// ---- POSIX only (testutil_posix.cpp) ----

// The calling thread's kernel id.
int currentThreadId();
// Waits (bounded) until thread tid of this process is blocked in poll() or
// in recv(); false when it never was within timeoutMs. Shows that a blocking
// call really is waiting before a test interrupts it.
enum class BlockingCall { Poll, Recv };
bool waitUntilBlockedIn(int tid, BlockingCall call, int timeoutMs = 10000);

// Starts args[0] with args, its standard input from /dev/null and its
// standard error opened from errPath (a file, created or emptied, or a
// terminal). posix_spawn, so that it is safe from a test with threads. The
// child's pid, or -1.
int spawnWithStderr(const std::vector<std::string> &args, const std::string &errPath);
// The same with standard output opened from outPath as well (created or
// emptied; an empty path leaves it the test's own).
int spawnWithOutputs(const std::vector<std::string> &args, const std::string &outPath,
                     const std::string &errPath);

// A TCP port on 127.0.0.1 on which nobody listens: bound once, then released.
uint16_t unusedLoopbackPort();

// A debug server on 127.0.0.1 at a port that the system picks, run by a
// thread: it accepts connections one after another and plays the same
// script on each. Waits inside a step are bounded so that a test cannot hang;
// the destructor stops the thread wherever it is.
class DebugServer {
public:
    using Bytes = std::vector<uint8_t>;
    struct Step {
        enum Kind { Expect, Reply, HangUp, Drain, Serve } kind;
        size_t count = 0; // Expect: bytes to read
        Bytes bytes;      // Reply: bytes to write
    };
    static Step expect(size_t n) { return {Step::Expect, n, {}}; }
    static Step reply(const Bytes &b) { return {Step::Reply, 0, b}; }
    // Closes the connection at once.
    static Step hangUp() { return {Step::HangUp, 0, {}}; }
    // Reads until the client closes.
    static Step drain() { return {Step::Drain, 0, {}}; }
    // Reads whole messages until the client closes, records each and
    // answers it through the responder.
    static Step serve() { return {Step::Serve, 0, {}}; }

    using Clock = std::chrono::steady_clock;
    struct Message {
        int connection = 0; // from 0, in accept order
        uint8_t type = 0;
        Bytes payload;
        Clock::time_point received; // its last byte was read
        Clock::time_point answered; // the answer was written (received when none)
    };
    // Serve's answer to a message: true with the type and payload to send
    // back, false for no answer.
    using Responder = std::function<bool(const Message &m, uint8_t &type, Bytes &payload)>;

    // Plays script on `connections` connections (0: as many as come until the
    // object goes). Throws std::runtime_error when it cannot listen.
    explicit DebugServer(std::vector<Step> script, int connections = 1, Responder responder = {});
    ~DebugServer();
    DebugServer(const DebugServer &) = delete;
    DebugServer &operator=(const DebugServer &) = delete;

    uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    // Waits until the script has run on every connection it was given (a
    // first connection that does not come within 10 s ends it too); then
    // what the accessors give is final. Only for a bounded count.
    void finish();
    // Waits (bounded) until n connections have ended, so that everything the
    // client sent before it closed has been read. False on time-out.
    bool waitServed(int n, int timeoutMs = 10000);

    Bytes received() const;                // every byte read, in order
    std::vector<Message> messages() const; // what Serve read, in order
    bool sawEof() const;                   // a read step saw the client close

private:
    void run();
    void play(int fd, int connection);
    bool readable(int fd, int timeoutMs) const;
    size_t readSome(int fd, uint8_t *p, size_t n, int timeoutMs);
    bool readExactly(int fd, uint8_t *p, size_t n);
    void writeAll(int fd, const Bytes &b);

    std::vector<Step> script_;
    int connections_;
    Responder responder_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Bytes received_;
    std::vector<Message> messages_;
    bool sawEof_ = false;
    int served_ = 0;
};

} // namespace kvtest
