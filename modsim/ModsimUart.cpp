#include "ModsimUart.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "module_map.h"
#include "helpers.h"

size_t ModsimUartRx::feed(const uint8_t *data, size_t n, bool *complete)
{
    *complete = false;
    size_t i = 0;
    while (i < n) {
        switch (state_) {
        case State::Hunt: {
            const void *sync = std::memchr(data + i, MODULE_UART_SYNC, n - i);
            if (sync == nullptr)
                return n;
            i = static_cast<size_t>(static_cast<const uint8_t *>(sync) - data) + 1;
            state_ = State::Header;
            have_ = 0;
            break;
        }
        case State::Header: {
            size_t take = std::min(sizeof header_ - have_, n - i);
            std::memcpy(header_ + have_, data + i, take);
            have_ += take;
            i += take;
            if (have_ < sizeof header_)
                break;
            unsigned sum = 0;
            for (uint8_t b : header_)
                sum += b;
            uint16_t length = get_le16(header_ + 4);
            if ((sum & 0xFFu) != 0xFFu) {
                droppedHeaders_++;
                state_ = State::Hunt;
                break;
            }
            if (length > KHI_MAX_PAYLOAD) {
                oversizeHeaders_++;
                state_ = State::Hunt;
                break;
            }
            std::memcpy(KHI_Frame_bytes(&frame_), header_, KHI_HEADER_SIZE);
            need_ = length;
            have_ = 0;
            state_ = State::Payload;
            if (need_ == 0) {
                state_ = State::Hunt;
                *complete = true;
                return i;
            }
            break;
        }
        case State::Payload: {
            size_t take = std::min(need_ - have_, n - i);
            std::memcpy(frame_.payload + have_, data + i, take);
            have_ += take;
            i += take;
            if (have_ == need_) {
                state_ = State::Hunt;
                *complete = true;
                return i;
            }
            break;
        }
        }
    }
    return i;
}

size_t ModsimUartRx::partial() const
{
    switch (state_) {
    case State::Hunt:
        return 0;
    case State::Header:
        return 1 + have_;
    case State::Payload:
        return 1 + sizeof header_ + have_;
    }
    return 0;
}

// The module computes its own checksum rather than borrowing the tool's, so
// that a fault on the tool's side cannot hide behind a matching one here.
static uint8_t headerChecksum(const uint8_t header[6])
{
    unsigned sum = 0;
    for (int i = 0; i < 6; i++)
        sum += header[i];
    return static_cast<uint8_t>(~sum & 0xFFu);
}

static void putHeader(std::vector<uint8_t> &out, const uint8_t header[6])
{
    out.push_back(MODULE_UART_SYNC);
    out.insert(out.end(), header, header + 6);
    out.push_back(headerChecksum(header));
}

void ModsimUart_encode(const KHI_Frame &frame, std::vector<uint8_t> &out)
{
    const uint8_t *b = KHI_Frame_bytes(&frame);
    putHeader(out, b);
    out.insert(out.end(), frame.payload, frame.payload + KHI_Frame_length(&frame));
}

void ModsimUart_garbage(std::vector<uint8_t> &out)
{
    static const uint8_t junk[] = {0x00, 0xFF, 0x5A, 0xAA, 0x13};
    out.insert(out.end(), junk, junk + sizeof junk);
    ModsimUart_badHeader(out);
}

void ModsimUart_badHeader(std::vector<uint8_t> &out)
{
    // A service-7 header of length 6 whose checksum is one off.
    static const uint8_t bad[] = {MODULE_UART_SYNC, 0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0xF3};
    out.insert(out.end(), bad, bad + sizeof bad);
}

void ModsimUart_oversizeHeader(std::vector<uint8_t> &out)
{
    uint8_t header[6] = {KHI_SVC_ROMDBG, 0, 0, 0, 0, 0};
    put_le16(header + 4, static_cast<uint16_t>(KHI_MAX_PAYLOAD + 4));
    putHeader(out, header);
}

// ---------------------------------------------------------------------------

size_t ModsimLineClock::chunkBytes() const
{
    size_t perMs = baud_ / 10000u;
    return perMs == 0 ? 1 : perMs;
}

uint64_t ModsimLineClock::arrive(uint64_t nowNs, size_t n)
{
    uint64_t start = std::max(rxFree_, nowNs);
    rxFree_ = start + lineNs(n);
    return start;
}

uint64_t ModsimLineClock::depart(uint64_t nowNs, size_t n)
{
    uint64_t start = std::max(txFree_, nowNs);
    txFree_ = start + lineNs(n);
    return start;
}

// cfmakeraw clears OPOST alone and leaves ONLCR and the other output
// flags as the pseudo-terminal starts them (ONLCR on). An opener that turns
// OPOST back on and keeps the rest as it found it (a virtual machine's
// serial back end, say) would then have every 0x0A it sends towards the
// module turned into 0D 0A. With every output flag clear, OPOST on its own
// changes no byte; zero rather than a list of names, so that a flag this
// system adds later is cleared too.
void ModsimUart_rawLine(termios *t)
{
    cfmakeraw(t);
    t->c_oflag = 0;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

uint64_t ModsimUart_nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void ModsimUart_sleepUntil(uint64_t tNs)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(tNs / 1000000000ull);
    ts.tv_nsec = static_cast<long>(tNs % 1000000000ull);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}
