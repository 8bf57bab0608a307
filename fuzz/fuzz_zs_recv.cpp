// Fuzz target: ZSMsg_recv and ZSIF_KHI_Recv over arbitrary server bytes.
//
// The whole input is what the server sends. It is written into one end of
// a socket pair, whose write side is then shut, and the receive under test
// reads the other end until the stream ends. Every result, and every byte
// that lands in the record, is compared with a model of the message stream:
// a 4-byte header (B4, type, le16 length), then that many payload bytes.
#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "KHI_ZS.h"
#include "ZSMsg.h"
#include "fuzz_common.h"
#include "helpers.h"

namespace {

// The transport record the inputs are received through.
ZSIF_Handle zsif = ZSIF_HANDLE_CLOSED;

// Larger inputs would not fit the socket's buffer in one go; the messages
// are at most 1644 bytes, so this leaves room for dozens of them.
constexpr size_t kMaxInput = 64 * 1024;

// The next message as the receive must see it.
struct Expected {
    int result;             // what ZSMsg_recv returns
    bool end;               // the stream closed: nothing more will come
    const uint8_t *header;  // the 4 header bytes, when they arrived
    const uint8_t *payload; // the payload, when it arrived whole
};

class StreamModel {
public:
    StreamModel(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    Expected next()
    {
        if (size_ - pos_ < ZSMSG_HEADER_SIZE) {
            pos_ = size_;
            return {0, true, nullptr, nullptr};
        }
        const uint8_t *h = data_ + pos_;
        pos_ += ZSMSG_HEADER_SIZE;
        size_t length = get_le16(h + 2);
        if (h[0] != ZSMSG_MAGIC || length > ZSMSG_MAX_PAYLOAD)
            return {-2, false, h, nullptr}; // the payload is not read
        if (length == 0)
            return {0, false, h, nullptr};
        if (size_ - pos_ < length) {
            pos_ = size_;
            return {0, true, h, nullptr};
        }
        const uint8_t *p = data_ + pos_;
        pos_ += length;
        return {static_cast<int>(length), false, h, p};
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// A socket pair whose reading end holds the input and whose writing end is
// shut, so that reads past the input see the connection closed.
struct Pipe {
    int fds[2] = {-1, -1};
    bool ok = false;
    Pipe(const uint8_t *data, size_t size)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        size_t done = 0;
        while (done < size) {
            ssize_t n = send(fds[1], data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
        ok = shutdown(fds[1], SHUT_WR) == 0;
    }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
};

void fuzzMessages(const uint8_t *data, size_t size)
{
    Pipe pipe(data, size);
    FUZZ_CHECK(pipe.ok);
    StreamModel model(data, size);
    auto msg = std::make_unique<ZSMsg>();
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(msg.get());
    // Every call takes 4 bytes or more until the end: this many calls
    // reach the end.
    for (size_t call = 0; call <= size / ZSMSG_HEADER_SIZE + 1; call++) {
        Expected e = model.next();
        int r = ZSMsg_recv(pipe.fds[0], msg.get());
        FUZZ_CHECK(r == e.result);
        FUZZ_CHECK(r == -2 || (r >= 0 && r <= static_cast<int>(ZSMSG_MAX_PAYLOAD)));
        if (e.header != nullptr && !e.end)
            FUZZ_CHECK(std::memcmp(bytes, e.header, ZSMSG_HEADER_SIZE) == 0);
        if (r > 0) {
            FUZZ_CHECK(ZSMsg_length(msg.get()) == r);
            FUZZ_CHECK(std::memcmp(msg->payload, e.payload, static_cast<size_t>(r)) == 0);
        }
        if (e.end)
            return;
    }
    FUZZ_FAIL("the stream did not end within its bound");
}

void fuzzFrames(const uint8_t *data, size_t size)
{
    Pipe pipe(data, size);
    FUZZ_CHECK(pipe.ok);
    zsif.serverSocket = pipe.fds[0];
    StreamModel model(data, size);

    auto frame = std::make_unique<KHI_Frame>();
    auto want = std::make_unique<KHI_Frame>();
    uint8_t *record = KHI_Frame_bytes(frame.get());
    bool ended = false;
    for (size_t call = 0; call <= size / ZSMSG_HEADER_SIZE + 1; call++) {
        // A fresh pattern each time, so that "untouched" means something.
        std::memset(record, static_cast<int>(0x40 + call % 64), KHI_FRAME_SIZE);
        std::memcpy(want.get(), frame.get(), KHI_FRAME_SIZE);
        Expected e = model.next();

        // The tunnel's rule: a type-161 message is a usable frame when it
        // holds the 6 header bytes and all `length` payload bytes, fits the
        // 1522-byte record and length is at most 1516. Then the whole
        // message is copied from the record's first byte and the result is
        // the frame's length; anything else gives 0, record unchanged.
        int wantResult = e.result;
        if (e.result > 0) {
            size_t n = static_cast<size_t>(e.result);
            size_t length = n >= KHI_HEADER_SIZE ? get_le16(e.payload + 4) : 0;
            if (e.header[1] != ZSMSG_KHI_FRAME || n < KHI_HEADER_SIZE || n > KHI_FRAME_SIZE ||
                length > KHI_MAX_PAYLOAD || n < KHI_HEADER_SIZE + length) {
                wantResult = 0;
            } else {
                std::memcpy(KHI_Frame_bytes(want.get()), e.payload, n);
                wantResult = static_cast<int>(length);
            }
        }

        int r = ZSIF_KHI_Recv(&zsif.khi, frame.get());
        FUZZ_CHECK(r == wantResult);
        FUZZ_CHECK(r == -1 || r == -2 || (r >= 0 && r <= static_cast<int>(KHI_MAX_PAYLOAD)));
        // Untouched unless a usable frame arrived (which may also give 0:
        // a header with length 0).
        FUZZ_CHECK(std::memcmp(record, KHI_Frame_bytes(want.get()), KHI_FRAME_SIZE) == 0);
        if (e.end) {
            ended = true;
            break;
        }
    }
    FUZZ_CHECK(ended);
    zsif.serverSocket = -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The operations and the address, once; each input then gets its own
    // socket in serverSocket.
    if (ZSIF_Init(&zsif, "127.0.0.1", 7413) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    fuzzMessages(data, size);
    fuzzFrames(data, size);
    return 0;
}
