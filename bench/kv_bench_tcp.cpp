// kv_bench_tcp: the cost of one download exchange through the debug-server
// transport, against the cost of the bare exchange of the same bytes.
//
// The tool's side is the library itself: ZSIF_Init, ZSIF_Identify and
// ZSIF_Register against a running kv_modsim, then KHI_DL_DL of 1496-byte
// chunks, which is exactly what each chunk of an image costs the tool
// (a type-161 message of 4 + 6 + 12 + 1496 bytes out, 4 + 6 + 2 back).
//
// The bare exchange is a ping-pong between two sockets on loopback: a
// forked peer that reads 1518 bytes and writes 12, and a client that writes
// 1518 and reads 12, with nothing else in either loop. Its time is the
// floor that any server and client must pay on this machine.
//
// The two are measured in turns, in slices of 200 exchanges within each
// round, so that both see the same machine; one line per round, then the
// medians:
//   round=K tool_ns=T pingpong_ns=P ratio=T/P
//   median tool_ns=... pingpong_ns=... ratio=... ratio_min=... ratio_max=...
//
//   kv_bench_tcp --port PORT [--exchanges N] [--rounds R]
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KHI.h"
#include "KHI_ZS.h"

namespace {

constexpr size_t kChunk = 1496;
constexpr size_t kRequestBytes = 4 + 6 + 12 + kChunk; // 1518
constexpr size_t kReplyBytes = 4 + 6 + 2;             // 12
constexpr uint32_t kImage = 133120;
constexpr uint32_t kStaging = 0x04000000;

uint64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(1);
}

bool recvExact(int fd, uint8_t *dst, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, dst, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        dst += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool sendAll(int fd, const uint8_t *src, size_t n)
{
    while (n > 0) {
        ssize_t r = send(fd, src, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        src += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The peer of the bare ping-pong, in a process of its own as kv_modsim is:
// read one request, answer it, until the client closes. TCP_NODELAY as the
// emulator sets it on its clients.
[[noreturn]] void pingPongPeer(int listenFd)
{
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0)
        _exit(1);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> in(kRequestBytes);
    uint8_t out[kReplyBytes] = {0xB4, 0xA1, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00};
    while (recvExact(fd, in.data(), in.size())) {
        out[11] = in[4 + 6 + 1]; // echo the sequence number
        if (!sendAll(fd, out, sizeof out))
            break;
    }
    _exit(0);
}

struct PingPong {
    int fd = -1;
    pid_t peer = -1;
    std::vector<uint8_t> request = std::vector<uint8_t>(kRequestBytes, 0x5A);
    uint8_t reply[kReplyBytes] = {};

    void start()
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        if (l < 0)
            die("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            die("ping-pong listen");
        peer = fork();
        if (peer < 0)
            die("fork");
        if (peer == 0)
            pingPongPeer(l);
        close(l);
        // The client socket is left as the tool leaves its own: no options.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            die("ping-pong connect");
        request[0] = 0xB4;
        request[1] = 0xA1;
        request[2] = static_cast<uint8_t>((kRequestBytes - 4) & 0xFF);
        request[3] = static_cast<uint8_t>((kRequestBytes - 4) >> 8);
    }
    void exchange(uint8_t seq)
    {
        request[4 + 6 + 1] = seq;
        if (!sendAll(fd, request.data(), request.size()) || !recvExact(fd, reply, sizeof reply) ||
            reply[11] != seq) {
            std::fprintf(stderr, "ping-pong exchange failed\n");
            std::exit(1);
        }
    }
    void stop()
    {
        close(fd);
        int status;
        waitpid(peer, &status, 0);
    }
};

struct ToolLink {
    ZSIF_Handle zs{};
    std::vector<uint8_t> chunk = std::vector<uint8_t>(kChunk);

    void start(uint16_t port)
    {
        uint8_t version[3];
        if (ZSIF_Init(&zs, "127.0.0.1", port) < 0)
            die("ZSIF_Init");
        if (ZSIF_Identify(&zs, version) < 0)
            die("ZSIF_Identify");
        if (ZSIF_Register(&zs, "kv_flashprogram", 190) < 0)
            die("ZSIF_Register");
        if (KHI_Open(&zs.khi) < 0)
            die("KHI_Open");
        for (size_t i = 0; i < chunk.size(); i++)
            chunk[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // One download exchange as flash_program makes it: the chunks of one
    // image, round and round the staging area.
    void exchange(uint32_t k)
    {
        const uint32_t slot = k % (kImage / kChunk);
        int r = KHI_DL_DL(&zs.khi, static_cast<uint8_t>(k & 0xFF), kImage, static_cast<uint16_t>(kChunk),
                          kStaging + slot * static_cast<uint32_t>(kChunk), chunk.data());
        if (r != 1) {
            std::fprintf(stderr, "download exchange %u failed: %d\n", k, r);
            std::exit(1);
        }
    }
    void stop() { KHI_Close(&zs.khi); }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    long port = -1, exchanges = 2000, rounds = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--exchanges") == 0)
            exchanges = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (port <= 0 || port > 65535 || exchanges <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: kv_bench_tcp --port PORT [--exchanges N] [--rounds R]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    PingPong pp;
    pp.start();
    ToolLink tool;
    tool.start(static_cast<uint16_t>(port));

    // Warm both paths (page faults, socket buffers, the emulator's vectors).
    uint32_t k = 0;
    for (int i = 0; i < 200; i++) {
        pp.exchange(static_cast<uint8_t>(i));
        tool.exchange(k++);
    }

    // Each round alternates the two in slices of 200 exchanges, so that a
    // burst of other work on the machine falls on both about equally.
    constexpr long kSlice = 200;
    std::vector<double> toolNs, ppNs, ratios;
    for (long r = 0; r < rounds; r++) {
        uint64_t ppTotal = 0, toolTotal = 0;
        for (long done = 0; done < exchanges; done += kSlice) {
            const long n = std::min(kSlice, exchanges - done);
            uint64_t t0 = nowNs();
            for (long i = 0; i < n; i++)
                pp.exchange(static_cast<uint8_t>(i));
            uint64_t t1 = nowNs();
            for (long i = 0; i < n; i++)
                tool.exchange(k++);
            uint64_t t2 = nowNs();
            ppTotal += t1 - t0;
            toolTotal += t2 - t1;
        }
        double p = static_cast<double>(ppTotal) / static_cast<double>(exchanges);
        double t = static_cast<double>(toolTotal) / static_cast<double>(exchanges);
        ppNs.push_back(p);
        toolNs.push_back(t);
        ratios.push_back(t / p);
        std::printf("round=%ld tool_ns=%.0f pingpong_ns=%.0f ratio=%.3f\n", r + 1, t, p, t / p);
    }
    tool.stop();
    pp.stop();

    auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
    // The best round of each side: what the two paths cost when nothing else
    // on the machine gets in the way (noise only ever adds time).
    const double bestTool = *std::min_element(toolNs.begin(), toolNs.end());
    const double bestPp = *std::min_element(ppNs.begin(), ppNs.end());
    std::printf("median tool_ns=%.0f pingpong_ns=%.0f ratio=%.3f ratio_min=%.3f ratio_max=%.3f "
                "best_tool_ns=%.0f best_pingpong_ns=%.0f best_ratio=%.3f exchanges=%ld rounds=%ld\n",
                median(toolNs), median(ppNs), median(ratios), *rmin, *rmax, bestTool, bestPp,
                bestTool / bestPp, exchanges, rounds);
    return 0;
}
