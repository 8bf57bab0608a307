// The serial line between clients: a client that writes many requests and
// goes away without reading leaves nothing for the next one, however the
// emulator learns that it has gone (the slave's hang-up, a new opener's
// flush, replies that nobody takes). The server runs in a thread on a real
// pseudo-terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "KHI.h"
#include "ModsimLoop.h"
#include "ModsimServer.h"
#include "ModsimUart.h"
#include "helpers.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A request's or reply's image on the line.
Bytes onTheLine(uint8_t service, const Bytes &payload)
{
    KHI_Frame f;
    KHI_Frame_init(&f, service, 0);
    KHI_Frame_add(&f, payload.data(), payload.size());
    Bytes line;
    ModsimUart_encode(f, line);
    return line;
}

// A dump of 378 words of WF: 1522 bytes back, so that a few dozen replies
// are more than the tool's side of the line holds (some 20 KiB).
const Bytes DUMP = onTheLine(KHI_SVC_ROMDBG, {0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x7A, 0x01, 0x00, 0x00});
// A read of the identity word, and the module's answer (2).
const Bytes READ_ID = onTheLine(KHI_SVC_ROMDBG, {0x01, 0x9C, 0x00, 0x00, 0x05, 0x20});
const Bytes ID_REPLY = onTheLine(KHI_SVC_ROMDBG, {0x11, 0x00, 0x02, 0x00, 0x00, 0x00});

struct LineCase {
    const char *name;
    bool keepSlave;       // the way of a user other than root: no hang-up to see
    uint32_t stallMs;     // the emulator's bound for replies nobody takes
    bool newcomerFlushes; // the next client flushes the port as it opens it, as the tool does
    const char *reason;   // the reset that the trace must show
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

const LineCase lineCases[] = {
    // Root: the slave's close shows; the next client does not flush.
    {"HangUp", false, 1000, false, "hangup"},
    // Another user: nothing shows but replies that nobody takes; the
    // real bound, and a next client that does not flush.
    {"StalledReplies", true, 1000, false, "stall"},
    // Another user, a bound that never comes: the next client's flush as
    // it opens the port is all the emulator has to go by.
    {"NewOpenersFlush", true, 3600000, true, "reopen"},
};

class ModsimUartLine : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(trace.open(dir.file("trace")), 0);
        ModsimUartServer::Options o;
        o.keepSlave = GetParam().keepSlave;
        o.stallMs = GetParam().stallMs;
        server = std::make_unique<ModsimUartServer>(model, trace, o);
        std::string err;
        ASSERT_TRUE(loop.start(*server, &err)) << err;
    }
    void TearDown() override { EXPECT_EQ(loop.stop(), 0); }
    int openSlave() const { return open(server->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }
    // The trace lines of a tag and event, as they stand.
    std::vector<kvtest::TraceLine> traced(const char *tag, const char *event) const
    {
        return kvtest::readTrace(dir.file("trace"), tag, event);
    }
    // Up to n bytes, each within 5 s.
    static Bytes take(int fd, size_t n)
    {
        Bytes got;
        while (got.size() < n) {
            pollfd p = {fd, POLLIN, 0};
            uint8_t buf[2048];
            ssize_t r = poll(&p, 1, 5000) == 1 ? read(fd, buf, std::min(sizeof buf, n - got.size())) : -1;
            if (r <= 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    kvtest::TempDir dir;
    ModsimTrace trace;
    ModsimModel model{ModsimModel::Options{}, &trace};
    std::unique_ptr<ModsimUartServer> server;
    ModsimLoop loop;
};

TEST_P(ModsimUartLine, ClientThatLeftRequestsUnansweredLeavesNothingForTheNext)
{
    const LineCase &c = GetParam();
    constexpr size_t REQUESTS = 60; // some 90 KiB of replies
    int first = openSlave();
    ASSERT_GE(first, 0) << std::strerror(errno);
    Bytes requests;
    for (size_t i = 0; i < REQUESTS; i++)
        requests.insert(requests.end(), DUMP.begin(), DUMP.end());
    ASSERT_EQ(write(first, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    // At work on them (one write: all in hand), and then the client goes.
    ASSERT_TRUE(kvtest::waitUntil([&] { return !traced("TX", "").empty(); }));
    close(first); // unread, the most unanswered

    int next = -1;
    if (c.newcomerFlushes) {
        next = openSlave();
        ASSERT_GE(next, 0) << std::strerror(errno);
        ASSERT_EQ(tcflush(next, TCIOFLUSH), 0);
    }
    // The reset comes before the next client's first request: a reply
    // already on its way when a client opens the port may reach it, which
    // no reset can take back.
    ASSERT_TRUE(kvtest::waitUntil([&] { return !traced("LINK", "line-reset").empty(); })) << "no line reset";
    if (next < 0)
        next = openSlave();
    ASSERT_GE(next, 0) << std::strerror(errno);
    for (int exchange = 1; exchange <= 2; exchange++) {
        ASSERT_EQ(write(next, READ_ID.data(), READ_ID.size()), static_cast<ssize_t>(READ_ID.size()));
        EXPECT_EQ(take(next, ID_REPLY.size()), ID_REPLY)
            << "exchange " << exchange << ": not the reply to the request just sent";
    }
    close(next);

    const auto resets = traced("LINK", "line-reset");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0]["reason"], c.reason) << resets[0].text;
    EXPECT_NE(resets[0]["requests"], "0") << "the requests left unanswered were answered: " << resets[0].text;
    EXPECT_EQ(traced("TX", "").size(), REQUESTS - std::stoul(resets[0]["requests"]) + 2)
        << "each of the first client's requests is answered or counted as dropped";
}

INSTANTIATE_TEST_SUITE_P(Cases, ModsimUartLine, ::testing::ValuesIn(lineCases),
                         [](const ::testing::TestParamInfo<LineCase> &i) { return i.param.name; });

} // namespace

namespace {

// A reply that the adapter still holds when its client leaves is the
// departed client's: the next client's first reply must be the answer to
// its own request, not a reply it never asked for.
TEST(ModsimUartLineAdapter, AReplyHeldForADepartedClientIsDropped)
{
    kvtest::TempDir dir;
    ModsimTrace trace;
    ASSERT_EQ(trace.open(dir.file("trace")), 0);
    ModsimModel model{ModsimModel::Options{}, &trace};
    ModsimUartServer::Options o;
    o.keepSlave = true;          // the departure shows only as the next opener's flush
    o.stallMs = 3600000;
    o.adapterLatencyMs = 3000;   // a short reply waits this long in the adapter
    ModsimUartServer server(model, trace, o);
    ModsimLoop loop;
    std::string err;
    ASSERT_TRUE(loop.start(server, &err)) << err;
    auto traced = [&](const char *tag, const char *event) { return kvtest::readTrace(dir.file("trace"), tag, event); };
    auto openSlave = [&] { return open(server.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); };

    // The first client writes a register and leaves before the adapter
    // lets the reply (12 00, ten bytes on the line) go.
    const Bytes write = onTheLine(KHI_SVC_ROMDBG, {0x02, 0x00, 0x00, 0x00, 0x04, 0x20, 1, 2, 3, 4});
    int first = openSlave();
    ASSERT_GE(first, 0) << std::strerror(errno);
    ASSERT_EQ(::write(first, write.data(), write.size()), static_cast<ssize_t>(write.size()));
    ASSERT_TRUE(kvtest::waitUntil([&] { return !traced("TX", "").empty(); }));
    close(first);

    int next = open(server.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(next, 0) << std::strerror(errno);
    ASSERT_EQ(tcflush(next, TCIOFLUSH), 0);
    ASSERT_TRUE(kvtest::waitUntil([&] { return !traced("LINK", "line-reset").empty(); })) << "no line reset";
    ASSERT_EQ(::write(next, READ_ID.data(), READ_ID.size()), static_cast<ssize_t>(READ_ID.size()));
    Bytes got;
    while (got.size() < ID_REPLY.size()) {
        pollfd p = {next, POLLIN, 0};
        uint8_t buf[64];
        ssize_t r = poll(&p, 1, 10000) == 1 ? read(next, buf, std::min(sizeof buf, ID_REPLY.size() - got.size())) : -1;
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    close(next);
    EXPECT_EQ(got, ID_REPLY) << "not the reply to the request just sent";
    EXPECT_EQ(loop.stop(), 0);
}

} // namespace
