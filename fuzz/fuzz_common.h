// Pieces shared by the fuzz targets: a property check that stops the run
// with a message, and a bounded cursor over the fuzzer's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken property is a finding like a crash: print what failed and abort,
// so that libFuzzer keeps the input as a reproducer.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__,      \
                         __LINE__);                                                       \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// An outcome that must never happen.
#define FUZZ_FAIL(what)                                                                   \
    do {                                                                                  \
        std::fprintf(stderr, "FUZZ_FAIL: %s (%s:%d)\n", what, __FILE__, __LINE__);        \
        std::abort();                                                                     \
    } while (0)

// Reads fields from the front of the input; past the end every read gives
// 0 and `exhausted` tells so. Little-endian, like the wire.
class FuzzCursor {
public:
    FuzzCursor(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool exhausted() const { return pos_ >= size_; }
    size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    const uint8_t *here() const { return data_ + pos_; }

    uint8_t u8()
    {
        if (pos_ >= size_) {
            pos_ = size_;
            return 0;
        }
        return data_[pos_++];
    }
    uint16_t u16()
    {
        uint16_t lo = u8();
        uint16_t hi = u8();
        return static_cast<uint16_t>(lo | (hi << 8));
    }
    uint32_t u32()
    {
        uint32_t lo = u16();
        uint32_t hi = u16();
        return lo | (hi << 16);
    }
    // Copies up to n bytes and returns how many there were.
    size_t take(uint8_t *dst, size_t n)
    {
        size_t k = n < left() ? n : left();
        for (size_t i = 0; i < k; i++)
            dst[i] = data_[pos_ + i];
        pos_ += k;
        return k;
    }
    void skip(size_t n) { pos_ = n < left() ? pos_ + n : size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};
