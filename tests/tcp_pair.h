// A connected TCP pair on 127.0.0.1, at a port that the system picks:
// `client` is what the code under test uses, `server` the far end that the
// test drives. POSIX only.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kvtest {

// A socket listening on 127.0.0.1 at a port that the system picks, with
// room for backlog connections that nobody has accepted yet; its address
// goes to *where. Throws when it cannot listen.
inline int listenOnLoopback(int backlog, sockaddr_in *where)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        if (listener >= 0)
            close(listener);
        throw std::runtime_error("loopback listener");
    }
    *where = sa;
    return listener;
}

struct TcpPair {
    int client = -1;
    int server = -1;

    TcpPair()
    {
        sockaddr_in sa{};
        int listener = listenOnLoopback(1, &sa);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
            server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        if (server < 0) {
            closeClient();
            throw std::runtime_error("loopback connection");
        }
    }
    ~TcpPair()
    {
        closeClient();
        closeServer();
    }
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;

    void closeClient()
    {
        if (client >= 0)
            close(client);
        client = -1;
    }
    void closeServer()
    {
        if (server >= 0)
            close(server);
        server = -1;
    }
};

// A proxy's loop: until `done`, each connection that reaches `listener` is
// joined to a new connection to 127.0.0.1:`target`, and relay(client,
// server) carries the bytes between them until it returns; then both close.
template <typename Relay>
void proxyConnections(int listener, uint16_t target, const std::atomic<bool> &done, Relay relay)
{
    while (!done) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(target);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(server, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
            relay(client, server);
        close(server);
        close(client);
    }
}

} // namespace kvtest
