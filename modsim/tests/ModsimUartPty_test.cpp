// The emulator's pseudo-terminal as an opener that turns output processing
// back on finds it: a serial back end (of a virtual machine, say) that
// opens the slave, keeps the flags it finds and sets OPOST. Every byte must
// still pass unchanged in both directions, 0x0A included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KHI_Frame.h"
#include "ModsimServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The boot ROM's memory requests and their answers (first payload byte).
constexpr uint8_t kRead = 0x01;
constexpr uint8_t kWrite = 0x02;
constexpr uint8_t kReadReply = 0x11;
constexpr uint8_t kWriteReply = 0x12;
// A word of shared RAM at 0x04000A08, 32 bits wide, little-endian.
const std::vector<uint8_t> kAddress = {0x08, 0x0A, 0x00, 0x04, 0x20};

// The emulator's loop in a thread of its own, stopped through its stop
// descriptor when the object goes.
class LoopThread {
public:
    explicit LoopThread(ModsimUartServer &server)
    {
        if (pipe(stop_) == 0)
            thread_ = std::thread([this, &server] { result_ = server.run(stop_[0]); });
    }
    ~LoopThread()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
            EXPECT_EQ(result_, 0) << "the loop failed";
        }
        for (int fd : stop_)
            if (fd >= 0)
                close(fd);
    }
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;
    bool running() const { return thread_.joinable(); }

private:
    int stop_[2] = {-1, -1};
    int result_ = -1;
    std::thread thread_;
};

struct PtyOpenerFixture : ::testing::Test {
    void SetUp() override
    {
        std::string err;
        ASSERT_EQ(server.open(&err), 0) << err;
        loop = std::make_unique<LoopThread>(server);
        ASSERT_TRUE(loop->running());
        slave = ::open(server.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(slave, 0);
    }
    void TearDown() override
    {
        if (slave >= 0)
            close(slave);
        loop.reset();
    }
    // Such a back end's set-up of the line it opens: it keeps what it
    // finds, clears the input translations, echo and canonical mode, sets
    // 8N1 at 115200, and turns OPOST on.
    void setUpTurningOpostOn() const
    {
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        t.c_oflag |= OPOST;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CRTSCTS | CSTOPB);
        t.c_cflag |= CS8;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    }
    void send(const Bytes &b) const { ASSERT_EQ(::write(slave, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads n bytes; the 5 s bound only stops a hang (a mangled request is
    // never answered).
    Bytes take(size_t n) const
    {
        Bytes out;
        while (out.size() < n) {
            pollfd p = {slave, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            uint8_t buf[64];
            ssize_t got = ::read(slave, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    ModsimTrace trace;
    ModsimModel model{ModsimModel::Options{}};
    ModsimUartServer server{model, trace, ModsimUartServer::Options{}};
    std::unique_ptr<LoopThread> loop;
    int slave = -1;
};

// The line image of a boot-ROM frame (service 7) with this payload.
Bytes romdbgLine(const Bytes &payload)
{
    KHI_Frame f;
    KHI_Frame_init(&f, KHI_SVC_ROMDBG, 0);
    KHI_Frame_add(&f, payload.data(), payload.size());
    Bytes line;
    ModsimUart_encode(f, line);
    return line;
}

TEST_F(PtyOpenerFixture, TheOpenerFindsNoOutputProcessing)
{
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_oflag, 0u) << "ONLCR is " << ((t.c_oflag & ONLCR) ? "on" : "off");
}

TEST_F(PtyOpenerFixture, LineFeedsPassBothWaysWithOpostOn)
{
    setUpTurningOpostOn();
    // Towards the module: the write request's header carries its length,
    // 0x0A, and its address and value hold 0x0A bytes; one byte more on the
    // way and the header's checksum fails, so nothing is answered.
    const Bytes value = {0x0A, 0x0A, 0x0A, 0x0A};
    Bytes write = {kWrite};
    write.insert(write.end(), kAddress.begin(), kAddress.end());
    write.insert(write.end(), value.begin(), value.end());
    const Bytes request = romdbgLine(write);
    ASSERT_EQ(request[5], 0x0A);
    send(request);
    const Bytes written = romdbgLine({kWriteReply, 0x00});
    EXPECT_EQ(take(written.size()), written);

    // Back to the opener: the value read comes as four 0x0A bytes.
    Bytes read = {kRead};
    read.insert(read.end(), kAddress.begin(), kAddress.end());
    send(romdbgLine(read));
    Bytes readReply = {kReadReply, 0x00};
    readReply.insert(readReply.end(), value.begin(), value.end());
    const Bytes expected = romdbgLine(readReply);
    EXPECT_EQ(take(expected.size()), expected);
}

} // namespace
