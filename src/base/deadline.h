// deadline: the one clock of every wait in the tool and the emulator.
//
// Time-outs are deadlines on the monotonic clock, so that a change of the
// wall clock neither cuts a wait short nor stretches it; a wait that is
// interrupted starts again with what is left of its deadline, not with the
// whole time-out.
#pragma once

#include <chrono>
#include <cstdint>

// Milliseconds on the monotonic clock, from an arbitrary origin.
inline uint64_t monotonicMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A point in time to wait until, or never.
class Deadline {
public:
    // A deadline at least ms milliseconds from now: the clock counts whole
    // milliseconds, so one more keeps a wait from ending early.
    static Deadline in(uint64_t ms) { return Deadline(monotonicMs() + ms + 1); }
    // A deadline that never passes: waits on it block until their event.
    static Deadline never() { return Deadline(UINT64_MAX); }

    bool isNever() const { return at_ == UINT64_MAX; }
    bool passed() const { return !isNever() && monotonicMs() >= at_; }
    // What is left, as a poll time-out: -1 for never, 0 once passed, else
    // the milliseconds left (at most INT32_MAX).
    int pollMs() const
    {
        if (isNever())
            return -1;
        uint64_t now = monotonicMs();
        if (now >= at_)
            return 0;
        uint64_t left = at_ - now;
        return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }

private:
    explicit Deadline(uint64_t at) : at_(at) {}
    uint64_t at_;
};
