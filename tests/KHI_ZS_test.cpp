// The server transport against a scripted debug server on a loopback port:
// identify, register, unregister, and frames in both directions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KHI_ZS.h"
#include "ZSMsg.h"
#include "netSocket.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes msg(uint8_t type, const Bytes &payload) { return kvtest::serverMessage(type, payload); }

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kIdentifyRequest{0xB4, 0x01, 0x00, 0x00};
const Bytes kUnregister{0xB4, 0x12, 0x00, 0x00};

Bytes registerRequest()
{
    Bytes b{0xB4, 0x11, 0x13, 0x00};
    const char name[] = "kv_flashprogram";
    b.insert(b.end(), name, name + 15);
    b.insert(b.end(), {0xBE, 0x00, 0x00, 0x00});
    return b;
}

// The scripted server (tests/testutil.h) serves one connection: it reads
// what the client sends and writes the prepared bytes, step by step.
using ScriptServer = kvtest::DebugServer;
using Step = kvtest::DebugServer::Step;
Step expect(size_t n) { return ScriptServer::expect(n); }
Step reply(const Bytes &b) { return ScriptServer::reply(b); }
Step hangUp() { return ScriptServer::hangUp(); }
Step drain() { return ScriptServer::drain(); } // read until the client closes

// A record of the test's own; whatever socket a case leaves open is
// closed at the end.
class ZSIFTest : public testing::Test {
  protected:
    ZSIFTest() { h.serverSocket = -1; }
    void TearDown() override
    {
        if (h.serverSocket >= 0)
            close(static_cast<int>(h.serverSocket));
    }
    void initFor(const ScriptServer &s) { ASSERT_EQ(ZSIF_Init(&h, "127.0.0.1", s.port()), 0); }
    ZSIF_Handle h{};
};

// ---- Start-up and address lookup ----

// A record in its closed state can be unregistered at any time: it has no
// socket, so nothing is sent and the result says so.
TEST(ZSIFClosed, StartsWithoutSocketAndUnregistersNothing)
{
    ZSIF_Handle h = ZSIF_HANDLE_CLOSED;
    EXPECT_EQ(h.serverSocket, -1);
    EXPECT_EQ(h.idleTimeoutMs, 0u);
    EXPECT_EQ(ZSIF_StartSockets(), 0);
    EXPECT_EQ(ZSIF_Unregister(&h), -1);
    EXPECT_EQ(h.serverSocket, -1);
}

TEST_F(ZSIFTest, InitFillsTheIPv4Address)
{
    std::memset(&h, 0xAB, sizeof h);
    ASSERT_EQ(ZSIF_Init(&h, "127.0.0.1", 7413), 0);
    EXPECT_EQ(h.serverSocket, -1);
    EXPECT_EQ(h.serverAddress.family, AF_INET);
    EXPECT_EQ(Bytes(h.serverAddress.port, h.serverAddress.port + 2), (Bytes{0x1C, 0xF5}));
    EXPECT_EQ(Bytes(h.serverAddress.addr, h.serverAddress.addr + 4), (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(Bytes(h.serverAddress.zero, h.serverAddress.zero + 8), Bytes(8, 0));

    // The same 16 bytes as the system's own socket address.
    sockaddr_in sys{};
    sys.sin_family = AF_INET;
    sys.sin_port = htons(7413);
    inet_pton(AF_INET, "127.0.0.1", &sys.sin_addr);
    static_assert(sizeof sys == sizeof h.serverAddress);
    EXPECT_EQ(std::memcmp(&sys, &h.serverAddress, sizeof sys), 0);

    EXPECT_EQ(h.khi.open, &ZSIF_KHI_Open);
    EXPECT_EQ(h.khi.close, &ZSIF_KHI_Close);
    EXPECT_EQ(h.khi.send, &ZSIF_KHI_Send);
    EXPECT_EQ(h.khi.recv, &ZSIF_KHI_Recv);
}

TEST_F(ZSIFTest, InitResolvesTheDefaultHostName)
{
    ASSERT_EQ(ZSIF_Init(&h, "localhost", 40000), 0);
    EXPECT_EQ(Bytes(h.serverAddress.addr, h.serverAddress.addr + 4), (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(Bytes(h.serverAddress.port, h.serverAddress.port + 2), (Bytes{0x9C, 0x40}));
}

TEST_F(ZSIFTest, InitWithUnknownNameFails)
{
    std::memset(&h, 0xAB, sizeof h);
    errno = 0;
    EXPECT_EQ(ZSIF_Init(&h, "no-such-host.invalid", 7413), -1);
    EXPECT_NE(errno, 0) << "the failure line needs a cause";
    EXPECT_EQ(h.serverSocket, -1);
    EXPECT_EQ(h.khi.open, nullptr);
    ZSIF_SockAddrIn zero{};
    EXPECT_EQ(std::memcmp(&h.serverAddress, &zero, sizeof zero), 0);
}

// ---- Identify ----

struct IdentifyCase {
    const char *name;
    std::vector<Step> afterRequest; // the server's part once it has read the request
    int result;
    bool versionSet;   // version becomes 2.5.1
    int err;           // errno after a -1 (0: not checked)
    bool closedByTool; // the tool closed the connection (server saw EOF)
};

void PrintTo(const IdentifyCase &c, std::ostream *os) { *os << c.name; }

const IdentifyCase kIdentifyCases[] = {
    {"VersionAnswer", {reply(msg(1, {2, 5, 1})), drain()}, 0, true, 0, true},
    {"FourBytePayload", {reply(msg(1, {2, 5, 1, 0})), drain()}, -1, false, EPROTO, true},
    {"WrongTypeThreeBytes", {reply(msg(17, {2, 5, 1})), drain()}, -1, false, EPROTO, true},
    {"EmptyAnswer", {reply(msg(1, {})), drain()}, -1, false, EPROTO, true},
    {"ClosedWithoutAnswer", {hangUp()}, -1, false, ECONNRESET, false},
    // A refused header is a receive failure: passed up, socket left open.
    {"RefusedHeader", {reply({0xB5, 0x01, 0x03, 0x00})}, -2, false, 0, false},
};

class ZSIFIdentify : public ZSIFTest, public testing::WithParamInterface<IdentifyCase> {};

TEST_P(ZSIFIdentify, Answer)
{
    const IdentifyCase &c = GetParam();
    std::vector<Step> script{expect(4)};
    script.insert(script.end(), c.afterRequest.begin(), c.afterRequest.end());
    ScriptServer server(script);
    initFor(server);

    uint8_t version[3] = {9, 9, 9};
    errno = 0;
    int r = ZSIF_Identify(&h, version);
    int err = errno;
    EXPECT_EQ(r, c.result);
    if (c.err != 0) {
        EXPECT_EQ(err, c.err) << std::strerror(err);
    }
    EXPECT_EQ(Bytes(version, version + 3), c.versionSet ? (Bytes{2, 5, 1}) : (Bytes{9, 9, 9}));
    if (r < -1) {
        EXPECT_GE(h.serverSocket, 0) << "a failed receive leaves the socket open";
    } else {
        EXPECT_EQ(h.serverSocket, -1) << "the identify connection is closed";
    }

    server.finish();
    EXPECT_EQ(server.received(), kIdentifyRequest);
    if (c.closedByTool) {
        EXPECT_TRUE(server.sawEof());
    }
}

INSTANTIATE_TEST_SUITE_P(ZSIF, ZSIFIdentify, testing::ValuesIn(kIdentifyCases),
                         [](const testing::TestParamInfo<IdentifyCase> &i) { return std::string(i.param.name); });

TEST_F(ZSIFTest, NobodyListeningLeavesTheSocketForTheNextStep)
{
    ASSERT_EQ(ZSIF_Init(&h, "127.0.0.1", kvtest::unusedLoopbackPort()), 0);
    uint8_t version[3] = {9, 9, 9};
    errno = 0;
    EXPECT_EQ(ZSIF_Identify(&h, version), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(Bytes(version, version + 3), (Bytes{9, 9, 9}));
    ASSERT_GE(h.serverSocket, 0) << "the failed connect keeps its socket";
    EXPECT_EQ(fcntl(static_cast<int>(h.serverSocket), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    errno = 0;
    EXPECT_EQ(ZSIF_Register(&h, "kv_flashprogram", 190), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ASSERT_GE(h.serverSocket, 0);

    // A send on the unconnected socket fails; close still ends it, once.
    EXPECT_LT(ZSIF_Unregister(&h), 0);
    EXPECT_GE(h.serverSocket, 0) << "a failed unregister leaves the socket open";
    EXPECT_EQ(ZSIF_KHI_Close(&h.khi), 0);
    EXPECT_EQ(h.serverSocket, -1);
}

// ---- Register ----

struct RegisterCase {
    const char *name;
    std::vector<Step> answer;
    int result;
};

void PrintTo(const RegisterCase &c, std::ostream *os) { *os << c.name; }

const RegisterCase kRegisterCases[] = {
    {"Accepted", {reply(msg(17, {0x00, 0x00}))}, 1},
    {"SecondByteNotExamined", {reply(msg(17, {0x01, 0xFF}))}, 1},
    {"Refused", {reply(msg(17, {0xFF, 0x00}))}, 0},
    {"OneBytePayload", {reply(msg(17, {0x00}))}, 0},
    {"ThreeBytePayload", {reply(msg(17, {0x00, 0x00, 0x00}))}, 0},
    {"WrongType", {reply(msg(18, {0x00, 0x00}))}, 0},
    {"ClosedWithoutAnswer", {hangUp()}, 0},
    {"RefusedHeader", {reply({0xB4, 0x11, 0xFF, 0xFF})}, -2},
};

class ZSIFRegister : public ZSIFTest, public testing::WithParamInterface<RegisterCase> {};

TEST_P(ZSIFRegister, Answer)
{
    const RegisterCase &c = GetParam();
    std::vector<Step> script{expect(23)};
    script.insert(script.end(), c.answer.begin(), c.answer.end());
    ScriptServer server(script);
    initFor(server);

    EXPECT_EQ(ZSIF_Register(&h, "kv_flashprogram", 190), c.result);
    EXPECT_GE(h.serverSocket, 0) << "the connection stays open whatever the answer";
    server.finish();
    EXPECT_EQ(server.received(), registerRequest());
}

INSTANTIATE_TEST_SUITE_P(ZSIF, ZSIFRegister, testing::ValuesIn(kRegisterCases),
                         [](const testing::TestParamInfo<RegisterCase> &i) { return std::string(i.param.name); });

TEST_F(ZSIFTest, RegisterClosesTheIdentifyLeftover)
{
    // After a refused identify header the socket is still open; register
    // must close it before it connects again.
    ScriptServer first({expect(4), reply({0xB5, 0, 0, 0})});
    initFor(first);
    uint8_t version[3];
    ASSERT_EQ(ZSIF_Identify(&h, version), -2);
    ASSERT_GE(h.serverSocket, 0);
    first.finish();

    ScriptServer second({expect(23), reply(msg(17, {0, 0})), drain()});
    h.serverAddress.port[0] = static_cast<uint8_t>(second.port() >> 8);
    h.serverAddress.port[1] = static_cast<uint8_t>(second.port() & 0xFF);
    EXPECT_EQ(ZSIF_Register(&h, "kv_flashprogram", 190), 1);
    EXPECT_EQ(ZSIF_KHI_Close(&h.khi), 0);
    second.finish();
    EXPECT_EQ(second.received(), cat(registerRequest(), kUnregister));
    EXPECT_TRUE(second.sawEof());
}

// ---- Unregister and close ----

TEST_F(ZSIFTest, UnregisterSendsOneMessageAndCloses)
{
    ScriptServer server({expect(23), reply(msg(17, {0, 0})), drain()});
    initFor(server);
    ASSERT_EQ(ZSIF_Register(&h, "kv_flashprogram", 190), 1);
    EXPECT_EQ(ZSIF_Unregister(&h), 0);
    EXPECT_EQ(h.serverSocket, -1);
    server.finish();
    EXPECT_EQ(server.received(), cat(registerRequest(), kUnregister));
    EXPECT_TRUE(server.sawEof());

    EXPECT_EQ(ZSIF_Unregister(&h), -1) << "nothing left to unregister";
}

TEST_F(ZSIFTest, UnregisterWithoutSocketSendsNothing)
{
    ScriptServer server({drain()});
    initFor(server);
    EXPECT_EQ(ZSIF_Unregister(&h), -1);
    EXPECT_EQ(ZSIF_KHI_Close(&h.khi), 0);
    EXPECT_EQ(h.serverSocket, -1);
    // Let the idle server go: connect and leave without a byte.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(server.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    server.finish();
    EXPECT_TRUE(server.received().empty());
}

TEST_F(ZSIFTest, CloseAfterServerWentAwayClosesOnce)
{
    ScriptServer server({expect(23), reply(msg(17, {0, 0})), hangUp()});
    initFor(server);
    ASSERT_EQ(ZSIF_Register(&h, "kv_flashprogram", 190), 1);
    EXPECT_EQ(ZSIF_KHI_Open(&h.khi), 0);
    server.finish(); // the server is gone

    int oldFd = static_cast<int>(h.serverSocket);
    // Opened while the socket still holds its number, so that it cannot
    // take that number itself.
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    EXPECT_EQ(ZSIF_KHI_Close(&h.khi), 0);
    EXPECT_EQ(h.serverSocket, -1);

    // The freed number is handed out again; a second close must not touch it.
    int sentinel = fcntl(devNull, F_DUPFD_CLOEXEC, oldFd);
    close(devNull);
    EXPECT_EQ(sentinel, oldFd) << "the socket's descriptor was not released";
    EXPECT_EQ(ZSIF_KHI_Close(&h.khi), 0);
    EXPECT_EQ(ZSIF_Unregister(&h), -1);
    EXPECT_NE(fcntl(sentinel, F_GETFD), -1) << "a descriptor was closed twice";
    close(sentinel);
}

// ---- Frames ----

KHI_Frame makeFrame(uint8_t service, const Bytes &payload)
{
    KHI_Frame f;
    std::memset(&f, 0x33, sizeof f);
    KHI_Frame_init(&f, service, 0);
    KHI_Frame_add(&f, payload.data(), payload.size());
    return f;
}

TEST_F(ZSIFTest, SendCarriesTheFrameBytes)
{
    ScriptServer server({expect(23), reply(msg(17, {0, 0})), expect(15), expect(1526), drain()});
    initFor(server);
    ASSERT_EQ(ZSIF_Register(&h, "kv_flashprogram", 190), 1);

    // A length past the payload is refused before anything is sent.
    KHI_Frame bad = makeFrame(7, {});
    KHI_Frame_setLength(&bad, 1517);
    errno = 0;
    EXPECT_EQ(ZSIF_KHI_Send(&h.khi, &bad), -1);
    EXPECT_EQ(errno, EMSGSIZE);

    KHI_Frame f = makeFrame(7, {0x01, 0x9C, 0x00, 0x00, 0x05});
    EXPECT_EQ(ZSIF_KHI_Send(&h.khi, &f), 15);
    Bytes full = kvtest::patternBytes(KHI_MAX_PAYLOAD, 3);
    KHI_Frame big = makeFrame(2, full);
    EXPECT_EQ(ZSIF_KHI_Send(&h.khi, &big), 1526);
    EXPECT_EQ(ZSIF_KHI_Close(&h.khi), 0);
    server.finish();

    Bytes expected = registerRequest();
    expected = cat(expected, {0xB4, 0xA1, 0x0B, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00,
                              0x01, 0x9C, 0x00, 0x00, 0x05});
    expected = cat(expected, {0xB4, 0xA1, 0xF2, 0x05, 0x02, 0x00, 0x00, 0x00, 0xEC, 0x05});
    expected = cat(expected, full);
    expected = cat(expected, kUnregister);
    EXPECT_EQ(server.received(), expected);
    EXPECT_TRUE(server.sawEof());
}

TEST_F(ZSIFTest, SendAndRecvWithoutSocketFail)
{
    ASSERT_EQ(ZSIF_Init(&h, "127.0.0.1", 7413), 0);
    KHI_Frame f = makeFrame(7, {1});
    EXPECT_EQ(ZSIF_KHI_Send(&h.khi, &f), -1);
    EXPECT_EQ(ZSIF_KHI_Recv(&h.khi, &f), -1);
}

struct RecvCall {
    int result;
    Bytes filled; // bytes at the start of the record afterwards; empty: untouched
};

struct FrameRecvCase {
    const char *name;
    Bytes wire; // what the server sends once registered
    bool hangUp; // the server closes after sending
    std::vector<RecvCall> calls;
};

Bytes frameWire(uint8_t service, const Bytes &payload)
{
    KHI_Frame f = makeFrame(service, payload);
    return kvtest::frameBytes(f);
}

Bytes withLength(uint16_t length, size_t size)
{
    Bytes b = kvtest::patternBytes(size, 11);
    b[0] = 7;
    b[1] = 0;
    b[4] = static_cast<uint8_t>(length & 0xFF);
    b[5] = static_cast<uint8_t>(length >> 8);
    return b;
}

void PrintTo(const FrameRecvCase &c, std::ostream *os) { *os << c.name; }

const FrameRecvCase kFrameRecvCases[] = {
    {"WholeFrame", msg(161, frameWire(7, {1, 2, 3})), false, {{3, frameWire(7, {1, 2, 3})}}},
    {"HeaderOnlyFrame", msg(161, {7, 0, 0, 0, 0, 0}), false, {{0, {7, 0, 0, 0, 0, 0}}}},
    {"FiveBytePayload", msg(161, {7, 0, 0, 0, 0}), false, {{0, {}}}},
    {"LengthFFFF", msg(161, {7, 0, 0, 0, 0xFF, 0xFF}), false, {{0, {}}}},
    {"Length1517", msg(161, {7, 0, 0, 0, 0xED, 0x05}), false, {{0, {}}}},
    // A frame must hold all `length` payload bytes: a shorter message would
    // leave the rest of the record (still the request) to be read as the
    // reply.
    {"Length1516InShortMessage", msg(161, {7, 0, 0, 0, 0xEC, 0x05}), false, {{0, {}}}},
    {"ExactlyHeaderAndLength", msg(161, withLength(300, 6 + 300)), false, {{300, withLength(300, 6 + 300)}}},
    {"OneByteShortOfLength", msg(161, withLength(300, 6 + 300 - 1)), false, {{0, {}}}},
    // More than the frame's length, within the record: usable, and the
    // whole message lands in the record.
    {"LongerThanLengthWithinRecord", msg(161, withLength(3, 100)), false, {{3, withLength(3, 100)}}},
    {"WholeRecordSize", msg(161, withLength(1516, 1522)), false, {{1516, withLength(1516, 1522)}}},
    {"LargerThanRecordThenFrame", cat(msg(161, withLength(3, 1600)), msg(161, frameWire(7, {0xAA}))), false,
     {{0, {}}, {1, frameWire(7, {0xAA})}}},
    // A frame's bytes under another type are not a frame.
    {"OtherTypeIsConsumed", cat(msg(1, frameWire(7, {0x01})), msg(161, frameWire(2, {0x05, 0x00}))), false,
     {{0, {}}, {2, frameWire(2, {0x05, 0x00})}}},
    {"ClosedConnection", {}, true, {{0, {}}}},
    {"RefusedHeader", {0xB4, 0xA1, 0xFF, 0xFF}, false, {{-2, {}}}},
};

class ZSIFFrameRecv : public ZSIFTest, public testing::WithParamInterface<FrameRecvCase> {};

TEST_P(ZSIFFrameRecv, OneMessagePerCall)
{
    const FrameRecvCase &c = GetParam();
    std::vector<Step> script{expect(23), reply(cat(msg(17, {0, 0}), c.wire))};
    script.push_back(c.hangUp ? hangUp() : drain());
    ScriptServer server(script);
    initFor(server);
    ASSERT_EQ(ZSIF_Register(&h, "kv_flashprogram", 190), 1);

    for (size_t i = 0; i < c.calls.size(); i++) {
        KHI_Frame f;
        std::memset(&f, 0x5A, sizeof f);
        EXPECT_EQ(ZSIF_KHI_Recv(&h.khi, &f), c.calls[i].result) << "call " << i;
        Bytes expected = c.calls[i].filled;
        expected.resize(KHI_FRAME_SIZE, 0x5A);
        const uint8_t *p = KHI_Frame_bytes(&f);
        EXPECT_EQ(Bytes(p, p + KHI_FRAME_SIZE), expected) << "record after call " << i;
    }
    EXPECT_EQ(ZSIF_KHI_Close(&h.khi), 0);
    EXPECT_EQ(h.serverSocket, -1);
    server.finish();
    if (!c.hangUp) {
        EXPECT_EQ(server.received(), cat(registerRequest(), kUnregister));
        EXPECT_TRUE(server.sawEof());
    }
}

INSTANTIATE_TEST_SUITE_P(ZSIF, ZSIFFrameRecv, testing::ValuesIn(kFrameRecvCases),
                         [](const testing::TestParamInfo<FrameRecvCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// The close looks for a message that answers no request: a server that
// answered the last request twice was out of step with the tool, and the
// run must not end as a success. The unregister and the close happen all
// the same.
struct CloseCase {
    const char *name;
    int answers; // times the server answers the one request
    int result;  // of the close
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

const CloseCase kCloseCases[] = {
    {"AnsweredOnce", 1, 0},
    {"AnsweredTwice", 2, -1},
};

class ZSIFCloseInStep : public ZSIFTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(ZSIFCloseInStep, ALeftOverReplyFailsTheClose)
{
    const CloseCase &c = GetParam();
    const Bytes answer = msg(161, frameWire(7, {0x12, 0x00}));
    Bytes answers;
    for (int i = 0; i < c.answers; i++)
        answers = cat(answers, answer);
    ScriptServer server({expect(23), reply(msg(17, {0, 0})), expect(4 + 6 + 10), reply(answers), drain()});
    initFor(server);
    ASSERT_EQ(ZSIF_Register(&h, "kv_flashprogram", 190), 1);
    KHI_Frame f = makeFrame(7, {0x02, 0x18, 0x04, 0x00, 0x07, 0x20, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(ZSIF_KHI_Send(&h.khi, &f), 20);
    ASSERT_EQ(ZSIF_KHI_Recv(&h.khi, &f), 2);
    if (c.answers > 1) { // the second answer is on its way (one write): wait until it is in
        ASSERT_TRUE(kvtest::waitUntil([&] { return netSocket_pending(h.serverSocket) == 1; }));
    }
    errno = 0;
    EXPECT_EQ(ZSIF_KHI_Close(&h.khi), c.result);
    if (c.result < 0) {
        EXPECT_EQ(errno, EPROTO);
    }
    EXPECT_EQ(h.serverSocket, -1);
    server.finish();
    const Bytes received = server.received();
    ASSERT_GE(received.size(), kUnregister.size());
    EXPECT_EQ(Bytes(received.end() - 4, received.end()), kUnregister) << "the registration was not ended";
}

INSTANTIATE_TEST_SUITE_P(ZSIF, ZSIFCloseInStep, testing::ValuesIn(kCloseCases),
                         [](const testing::TestParamInfo<CloseCase> &i) { return std::string(i.param.name); });

} // namespace
