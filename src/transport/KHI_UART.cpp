// KHI_UART: the UART transport behind KHI_Handle.
#include "KHI_UART.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "deadline.h"
#include "helpers.h"

namespace {

constexpr size_t kUartHeaderSize = 8; // sync, six header bytes, checksum

KHIU_Handle *stateOf(KHI_Handle *handle)
{
    // The interface is the record's first member, so its address is the
    // record's address.
    return reinterpret_cast<KHIU_Handle *>(handle);
}

// -2 with ETIMEDOUT, so that the run's failure line names the silence.
int timedOut()
{
    errno = ETIMEDOUT;
    return -2;
}

// Reads exactly `need` bytes into dst, in as many pieces as the line
// delivers them. 0 when complete, -1 when a read failed, -2 when a read
// came back empty because the line stayed silent for its time-out, or the
// reply's deadline passed.
int readAll(SerialPort *port, uint8_t *dst, uint32_t need, const Deadline &deadline)
{
    uint32_t have = 0;
    while (have < need) {
        int n = serialPort_read(port, dst + have, need - have);
        if (n < 0)
            return -1;
        if (n == 0)
            return timedOut();
        have += static_cast<uint32_t>(n);
        if (have < need && deadline.passed())
            return timedOut();
    }
    return 0;
}

// Whether the sync byte's seven followers (the six header bytes and the
// checksum) make a header that a receive accepts: the checksum holds and
// the length fits the record.
bool headerAccepted(const uint8_t *seven)
{
    unsigned sum = 0;
    for (size_t i = 0; i <= KHI_HEADER_SIZE; i++)
        sum += seven[i];
    return (sum & 0xFFu) == 0xFFu && get_le16(seven + 4) <= KHI_MAX_PAYLOAD;
}

// Follows bytes the way KHIU_Recv reads them (hunting for the sync byte,
// dropping a header it would drop) and counts the frames that are whole.
class FrameScan {
public:
    void feed(const uint8_t *bytes, size_t n)
    {
        size_t i = 0;
        while (i < n) {
            switch (state_) {
            case State::Hunting:
                if (bytes[i++] == KHIU_SYNC) {
                    state_ = State::Header;
                    have_ = 0;
                }
                break;
            case State::Header:
                header_[have_++] = bytes[i++];
                if (have_ < header_.size())
                    break;
                if (!headerAccepted(header_.data())) {
                    state_ = State::Hunting;
                } else if ((need_ = get_le16(header_.data() + 4)) == 0) {
                    frames_++;
                    state_ = State::Hunting;
                } else {
                    state_ = State::Payload;
                }
                break;
            case State::Payload: {
                const size_t take = n - i < need_ ? n - i : need_;
                i += take;
                need_ -= static_cast<uint32_t>(take);
                if (need_ == 0) {
                    frames_++;
                    state_ = State::Hunting;
                }
                break;
            }
            }
        }
    }
    uint32_t frames() const { return frames_; }
    // The bytes that the frame begun last still lacks (of its header, or
    // of the payload its accepted header announced); 0 while hunting.
    uint32_t missing() const
    {
        switch (state_) {
        case State::Header:
            return static_cast<uint32_t>(header_.size() - have_);
        case State::Payload:
            return need_;
        default:
            return 0;
        }
    }

private:
    enum class State { Hunting, Header, Payload };
    State state_ = State::Hunting;
    std::array<uint8_t, KHI_HEADER_SIZE + 1> header_{};
    size_t have_ = 0;
    uint32_t need_ = 0;
    uint32_t frames_ = 0;
};

// The read time-outs that make a read return what is waiting, at once: an
// interval of all ones and no total time-out.
constexpr uint32_t kReadNoWait = 0xFFFFFFFFu;
// The most a send reads of what is waiting before it discards the rest
// unread: a line that keeps streaming must not hold the send.
constexpr uint32_t kDrainMax = 64 * 1024;
// What a frame's rest may lag behind its line time: a USB adapter hands
// received bytes on in batches (its latency timer, often 16 ms), and the
// system takes its time to pass them on.
constexpr uint64_t kStragglerMs = 100;

// How long the line takes to carry n bytes (ten bits a byte), and the lag
// it may have on top.
uint32_t restBoundMs(const KHIU_Handle *h, uint32_t n)
{
    const uint64_t lineMs = h->baudRate != 0 ? n * 10000ull / h->baudRate + 1 : 0;
    const uint64_t bound = lineMs + kStragglerMs;
    return bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound);
}

// Reads what is waiting on the line and adds the whole frames among it to
// the record's count; the bytes are gone afterwards. What is waiting is
// read without waiting; but a frame that has begun to arrive (its sync
// byte is in) is a reply on its way, not noise, so its rest is waited for
// as long as the line takes to carry it: a reply that a request would
// otherwise cut in two is seen whole and counted. Bytes that stop coming
// before a frame is whole were no frame.
//
// This is only a look: a read that fails (or that a stop ends) ends the
// look, and leaves errno and the port's lastError as they were; the flush
// and the write that follow fail on a port that is gone, as they always
// did. -1 only when the port's read time-outs could not be set (which
// closes the port); else 0, with the time-outs as before.
int drainWaiting(KHIU_Handle *h)
{
    const SerialPort_Timeouts t = h->port.timeouts;
    const int savedErrno = errno;
    const uint32_t savedLastError = h->port.lastError;
    FrameScan scan;
    std::array<uint8_t, 1024> bytes;
    uint32_t total = 0;
    while (total < kDrainMax) {
        if (serialPort_setRxTimeouts(&h->port, kReadNoWait, 0, 0) < 0)
            return -1;
        int n = 0;
        while (total < kDrainMax &&
               (n = serialPort_read(&h->port, bytes.data(), bytes.size())) > 0) {
            scan.feed(bytes.data(), static_cast<size_t>(n));
            total += static_cast<uint32_t>(n);
        }
        const uint32_t missing = scan.missing();
        if (n < 0 || missing == 0 || total >= kDrainMax)
            break;
        const uint32_t ask = missing < bytes.size() ? missing : static_cast<uint32_t>(bytes.size());
        if (serialPort_setRxTimeouts(&h->port, 0, restBoundMs(h, ask), 0) < 0)
            return -1;
        n = serialPort_read(&h->port, bytes.data(), ask);
        if (n <= 0)
            break;
        scan.feed(bytes.data(), static_cast<size_t>(n));
        total += static_cast<uint32_t>(n);
        if (static_cast<uint32_t>(n) < ask)
            break; // the line went quiet: a frame cut short
    }
    if (serialPort_setRxTimeouts(&h->port, t.ReadIntervalTimeout, t.ReadTotalTimeoutConstant,
                                 t.ReadTotalTimeoutMultiplier) < 0)
        return -1;
    errno = savedErrno;
    h->port.lastError = savedLastError;
    h->discardedFrames += scan.frames();
    return 0;
}

// The bound on a whole reply: the silence limit, or the time the longest
// frame takes on the line (ten bits a byte) if that is longer.
uint64_t replyBoundMs(const KHIU_Handle *h)
{
    const uint64_t bits = (kUartHeaderSize + KHI_MAX_PAYLOAD) * 10ull * 1000ull;
    const uint64_t frameMs = h->baudRate != 0 ? bits / h->baudRate + 1 : 0;
    return frameMs > h->silenceMs ? frameMs : h->silenceMs;
}

} // namespace

uint32_t KHIU_preambleLength(uint32_t baudRate)
{
    // 5 ms of filler rounded to the nearest byte count (a half rounds
    // down); widened so the sum cannot wrap at the top of the range.
    return static_cast<uint32_t>((static_cast<uint64_t>(baudRate) + 99u) / 200u);
}

uint8_t KHIU_headerChecksum(const uint8_t *header6)
{
    unsigned sum = 0;
    for (size_t i = 0; i < KHI_HEADER_SIZE; i++)
        sum += header6[i];
    return static_cast<uint8_t>(~sum & 0xFFu);
}

int KHIU_Init(KHIU_Handle *handle, const char *name, uint32_t baud, int deepSleep)
{
    handle->portName = name != nullptr ? name : "\\\\.\\COM1";
    handle->baudRate = baud != 0 ? baud : 115200;
    handle->deepSleep = deepSleep;
    handle->silenceMs = KHIU_SILENCE_MS;
    handle->discardedFrames = 0;
    // No device until the open: a close of a record that was never opened
    // must not reach another file's descriptor (0 is standard input).
    handle->port.handle = -1;
    serialPort_init(&handle->port);
    (void)KHI_Init(&handle->khi, KHIU_Open, KHIU_Close, KHIU_Send, KHIU_Recv);
    return 0;
}

int KHIU_Open(KHI_Handle *handle)
{
    KHIU_Handle *h = stateOf(handle);
    if (serialPort_open(&h->port, h->portName, h->baudRate) < 0)
        return -1;
    const SerialPort_Timeouts &t = h->port.timeouts;
    if (h->silenceMs == t.ReadTotalTimeoutConstant)
        return 0;
    // A shorter limit (tests): the same read time-outs with another constant.
    return serialPort_setRxTimeouts(&h->port, t.ReadIntervalTimeout, h->silenceMs,
                                    t.ReadTotalTimeoutMultiplier);
}

int KHIU_Close(KHI_Handle *handle)
{
    KHIU_Handle *h = stateOf(handle);
    return serialPort_close(&h->port);
}

int KHIU_Send(KHI_Handle *handle, const KHI_Frame *frame)
{
    KHIU_Handle *h = stateOf(handle);
    const uint16_t length = KHI_Frame_length(frame);
    // A record claiming more payload than it holds would be sent from
    // beyond its end (and past this buffer); refuse it, nothing written.
    if (length > KHI_MAX_PAYLOAD) {
        h->port.lastError = EINVAL;
        errno = EINVAL;
        return -1;
    }
    const uint32_t preamble = h->deepSleep != 0 ? KHIU_preambleLength(h->baudRate) : 0;
    // The preamble area is 4096 bytes (rates above 819,300 baud would need
    // more). Truncating the wake-up could leave the module asleep, so such
    // a send fails before anything goes out.
    if (preamble > KHIU_WAKE_MAX) {
        h->port.lastError = EINVAL;
        errno = EINVAL;
        return -1;
    }

    // Preamble area, then the UART frame, so that filler and frame leave
    // in one write with the frame right behind the last filler byte.
    std::array<uint8_t, KHIU_WAKE_MAX + kUartHeaderSize + KHI_MAX_PAYLOAD> tx;
    uint8_t *uart = tx.data() + KHIU_WAKE_MAX;
    const uint8_t *record = KHI_Frame_bytes(frame);
    uart[0] = KHIU_SYNC;
    std::memcpy(uart + 1, record, KHI_HEADER_SIZE);
    uart[7] = KHIU_headerChecksum(record);
    std::memcpy(uart + kUartHeaderSize, frame->payload, length);

    uint8_t *first = uart - preamble;
    std::memset(first, KHIU_WAKE_BYTE, preamble);
    // Every exchange is one request and its reply: bytes already waiting
    // answer no request of this one (a run that ended mid-exchange left
    // them, or a module that answered twice), and read as its reply they
    // would put every later exchange out of step. They are read and looked
    // at before they go, so that a whole reply among them is counted
    // (KHIU_discardedFrames); the flush then takes what came meanwhile.
    if (drainWaiting(h) < 0 || serialPort_discardInput(&h->port) < 0)
        return -1;
    return serialPort_write(&h->port, first,
                            static_cast<uint32_t>(preamble + kUartHeaderSize + length));
}

int KHIU_Recv(KHI_Handle *handle, KHI_Frame *frame)
{
    KHIU_Handle *h = stateOf(handle);
    uint8_t *record = KHI_Frame_bytes(frame);
    // A line that keeps delivering bytes that never form a frame would
    // otherwise restart the silence limit with every byte and hold the run
    // for ever: the whole reply has a deadline of its own.
    const Deadline deadline = Deadline::in(replyBoundMs(h));
    for (;;) {
        // Hunting: one byte at a time, so that nothing after the sync byte
        // is taken from the line before its turn.
        uint8_t scratch = 0;
        int n = serialPort_read(&h->port, &scratch, 1);
        if (n < 0)
            return -1;
        if (n == 0 || deadline.passed())
            return timedOut();
        if (scratch != KHIU_SYNC)
            continue;

        // Header: the six header bytes and the checksum, which lands on
        // payload byte 0 and is overwritten by the payload.
        int r = readAll(&h->port, record, KHI_HEADER_SIZE + 1, deadline);
        if (r < 0)
            return r;
        // A bad header is dropped whole; its bytes are not searched again
        // for a sync byte, hunting goes on with the next byte to arrive. A
        // length past the record's payload cannot be a frame of ours, and
        // storing it would run past the record: it is dropped like a header
        // with a bad checksum, so that a noisy line still finds the next
        // frame.
        if (!headerAccepted(record))
            continue;
        const uint16_t length = KHI_Frame_length(frame);
        // An empty frame is complete once its header is in. Asking the port
        // for 0 bytes would come back with 0 bytes, which means silence.
        if (length == 0)
            return 0;

        r = readAll(&h->port, frame->payload, length, deadline);
        if (r < 0)
            return r;
        return length;
    }
}

uint32_t KHIU_discardedFrames(const KHI_Handle *link)
{
    // A UART link is known by its send operation; the count lives in the
    // record that begins with the handle.
    if (link == nullptr || link->send != KHIU_Send)
        return 0;
    return reinterpret_cast<const KHIU_Handle *>(link)->discardedFrames;
}
