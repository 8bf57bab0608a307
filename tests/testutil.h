// Shared test fixtures: running a built program, temporary files, and a
// scripted in-memory transport that records the frames it is given and
// plays prepared replies.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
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

// A fresh temporary directory, removed with everything in it on destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
    bool owned = true; // path was made here and is removed with the object
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const;
};

std::vector<uint8_t> readFile(const std::string &path);
std::vector<uint8_t> patternBytes(size_t n, uint32_t seed);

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

} // namespace kvtest
