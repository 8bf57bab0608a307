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
//
// A signal interrupts the wait of the thread it is delivered to; a stop
// asked for from another thread (the library's kvflash_stop) interrupts
// nothing by itself. For that a run may also have a wake descriptor
// (POSIX): one that becomes readable when the stop is asked for, which
// every wait of the POSIX transports polls beside its own descriptor, so
// that the wait ends at once. A descriptor, not a short re-check interval:
// an idle wait stays asleep in the kernel and a stop ends it without
// delay. A run without one (the programs, whose stops are signals) waits
// exactly as before.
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

// A request's wake descriptor: readable (and left readable) once the stop
// was asked for.
struct RunStopWake {
    const std::atomic<int> *request;
    int fd;
};

// The wake descriptor of this thread's run; nullptr when it has none.
inline thread_local const RunStopWake *runStopWakeCurrent = nullptr;

// The wake descriptor to poll beside a wait: the one of the request that
// is current on this thread, or -1 when it has none (inner RunStopScopes
// for the same request keep it).
inline int runStopWakeFd()
{
    const RunStopWake *wake = runStopWakeCurrent;
    return wake != nullptr && wake->request == runStopCurrent ? wake->fd : -1;
}

// Makes wake the current wake descriptor of this thread, and its request
// the current request, until the scope ends.
class RunStopWakeScope {
public:
    explicit RunStopWakeScope(const RunStopWake *wake)
        : stop_(wake->request), previous_(runStopWakeCurrent)
    {
        runStopWakeCurrent = wake;
    }
    ~RunStopWakeScope() { runStopWakeCurrent = previous_; }
    RunStopWakeScope(const RunStopWakeScope &) = delete;
    RunStopWakeScope &operator=(const RunStopWakeScope &) = delete;

private:
    RunStopScope stop_;
    const RunStopWake *previous_;
};
