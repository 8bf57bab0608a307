// ModsimUart: the module's side of the serial framing, and the line clock
// that makes the emulated line as slow as a real one.
//
// Receiving hunts for 0xA5 (anything else, the wake-up preamble's 0xAA
// included, is dropped), reads the 7 header bytes and accepts them when
// their 8-bit sum is 0xFF; a header with a bad sum, or announcing more than
// 1516 payload bytes, is dropped and hunting goes on with the next byte
// (the dropped bytes are not searched again, as on the tool's side).
// Sending writes A5, the 6 header bytes, their checksum and the payload,
// without a preamble.
#pragma once

#include <cstddef>
#include <cstdint>
#include <termios.h>
#include <vector>

#include "KHI_Frame.h"

class ModsimUartRx {
public:
    // Consumes bytes from data[0..n) until one frame is complete or the
    // bytes run out. Returns the number of bytes consumed; *complete says
    // whether frame() now holds a whole frame (its last byte is the last
    // byte consumed).
    size_t feed(const uint8_t *data, size_t n, bool *complete);
    const KHI_Frame &frame() const { return frame_; }
    // Bytes of a frame begun but not complete (the sync byte included), 0
    // while hunting.
    size_t partial() const;
    // Drops a frame begun and hunts again; the counters stay.
    void reset() { state_ = State::Hunt; }
    uint64_t droppedHeaders() const { return droppedHeaders_; }
    uint64_t oversizeHeaders() const { return oversizeHeaders_; }

private:
    enum class State { Hunt, Header, Payload };
    State state_ = State::Hunt;
    size_t have_ = 0;  // bytes of the current state already in
    size_t need_ = 0;  // payload bytes announced
    uint8_t header_[7] = {};
    KHI_Frame frame_ = {};
    uint64_t droppedHeaders_ = 0;
    uint64_t oversizeHeaders_ = 0;
};

// Appends the UART image of a frame: A5, header, checksum, payload.
void ModsimUart_encode(const KHI_Frame &frame, std::vector<uint8_t> &out);
// Appends the fault bytes that go before a reply.
// Junk without a sync byte, then a whole header with a bad checksum: a
// receiver that does not rescan a dropped header still finds the real
// frame right after it.
void ModsimUart_garbage(std::vector<uint8_t> &out);
// A5 and 7 bytes whose sum is not 0xFF.
void ModsimUart_badHeader(std::vector<uint8_t> &out);
// A5 and a header with a valid checksum announcing 1520 payload bytes.
void ModsimUart_oversizeHeader(std::vector<uint8_t> &out);

// Line time, one clock per direction. A byte takes 10 bit times. baud 0
// means an unpaced line: every time is "now".
class ModsimLineClock {
public:
    explicit ModsimLineClock(uint32_t baud) : baud_(baud) {}
    bool paced() const { return baud_ != 0; }
    // Nanoseconds on the line for n bytes.
    uint64_t lineNs(uint64_t n) const { return baud_ ? n * 10u * 1000000000ull / baud_ : 0; }
    // Bytes that go out in about one millisecond (at least 1).
    size_t chunkBytes() const;
    // n bytes were read at time now: on the line they follow the later of
    // now and the end of the bytes before them. Returns that start; byte i
    // of them is complete at start + lineNs(i + 1).
    uint64_t arrive(uint64_t nowNs, size_t n);
    // n bytes are to be sent at time now: returns the time at which the
    // line is free for them (byte i is out at start + lineNs(i + 1)), and
    // books the line for them.
    uint64_t depart(uint64_t nowNs, size_t n);

private:
    uint32_t baud_;
    uint64_t rxFree_ = 0;
    uint64_t txFree_ = 0;
};

// Makes t the module's side of a raw line: cfmakeraw, one byte at a time
// (VMIN 1, VTIME 0), and no output processing of any kind. Set on the
// pseudo-terminal's master it holds for the slave as well, which is what
// its opener finds.
void ModsimUart_rawLine(termios *t);

uint64_t ModsimUart_nowNs();
// Sleeps until the monotonic time t (ns); returns early only on a signal.
void ModsimUart_sleepUntil(uint64_t tNs);
