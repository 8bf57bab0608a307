// runStop: a request from outside to stop a run (a signal or a console
// event in the programs, a call from another thread in the library).
//
// Each run owns its request: an atomic number, 0 while nobody asked, else
// what asked (the signal number in the programs). The engine makes the
// request of the run under way the current one of its thread for the length
// of each call (RunStopScope), and the transports' waits look at it there:
// a blocking wait that is interrupted while it is set gives up with EINTR
// instead of starting again, so that the run ends promptly through its
// ordinary failure path and releases what it holds. Two runs on two threads
// each see their own request.
#pragma once

#include <atomic>

// The request of the run under way on this thread; nullptr outside a run.
inline thread_local const std::atomic<int> *runStopCurrent = nullptr;

inline bool runStopRequested()
{
    const std::atomic<int> *request = runStopCurrent;
    return request != nullptr && request->load(std::memory_order_relaxed) != 0;
}

// Makes `request` the current one of this thread until the scope ends, then
// puts back the one before it.
class RunStopScope {
public:
    explicit RunStopScope(const std::atomic<int> *request) : previous_(runStopCurrent)
    {
        runStopCurrent = request;
    }
    ~RunStopScope() { runStopCurrent = previous_; }
    RunStopScope(const RunStopScope &) = delete;
    RunStopScope &operator=(const RunStopScope &) = delete;

private:
    const std::atomic<int> *previous_;
};
