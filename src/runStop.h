// runStop: a request from outside to stop the run (a signal on POSIX, a
// console event on Windows).
//
// The application's handler stores the signal number; nothing else writes
// it. A blocking wait of the transports that is interrupted while it is set
// gives up with EINTR instead of starting again, so that the run ends
// promptly through its ordinary failure path and releases what it holds.
#pragma once

#include <csignal>

// The signal that asked the run to stop; 0 while none did.
inline volatile std::sig_atomic_t runStopSignal = 0;

inline bool runStopRequested()
{
    return runStopSignal != 0;
}
