// A server's loop (ModsimTcpServer or ModsimUartServer) run by a thread of
// its own, for tests that talk to it through real sockets or a real
// pseudo-terminal; stopped through a pipe, as the program stops it through
// its signal descriptor.
#pragma once

#include <string>
#include <thread>
#include <unistd.h>

class ModsimLoop {
public:
    ModsimLoop() = default;
    ModsimLoop(const ModsimLoop &) = delete;
    ModsimLoop &operator=(const ModsimLoop &) = delete;
    ~ModsimLoop() { stop(); }

    // Opens the server and starts its loop. True when it runs; else *error
    // says why.
    template <class Server>
    bool start(Server &server, std::string *error)
    {
        if (server.open(error) != 0)
            return false;
        if (pipe(stop_) != 0) {
            *error = "pipe";
            return false;
        }
        thread_ = std::thread([this, &server] { result_ = server.run(stop_[0]); });
        return true;
    }
    // Stops the loop (once); what run() returned.
    int stop()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
            close(stop_[0]);
            close(stop_[1]);
        }
        return result_;
    }

private:
    std::thread thread_;
    int stop_[2] = {-1, -1};
    int result_ = -1;
};
