// stopWait: the two rules by which the POSIX transports (serialPort,
// netSocket) let a stop request (runStop.h) end their waits.
//
// A wait that a signal interrupts starts again unless a stop was asked for;
// and once one was, no wait begins at all, since the signal may have come
// while no call was there to interrupt (between two polls, say) and the
// next wait would then last until its deadline, if it has one. Bytes that
// move without waiting still move. The stop can still come between the look
// and the call that waits; that gap is a few instructions wide. A stop from
// another thread comes with the run's wake descriptor (runStop.h), which
// every poll here watches too (stopWait_poll): then there is no such gap.
#pragma once

#include <cerrno>
#include <poll.h>

#include "runStop.h"

// After a call failed with err: true when it is to be made again, that is
// when a signal interrupted it and nobody asked the run to stop. A stop
// leaves errno EINTR for the caller's failure line.
inline bool stopWait_restart(int err)
{
    return err == EINTR && !runStopRequested();
}

// True when a wait may begin; false, with errno EINTR, once a stop was
// asked for.
inline bool stopWait_mayWait()
{
    if (!runStopRequested())
        return true;
    errno = EINTR;
    return false;
}

// poll() on one descriptor and, when the run has one, on its wake
// descriptor too: poll's result with p->revents set; or -1 with errno
// EINTR, as if a signal had interrupted the wait, once the wake
// descriptor is readable (a stop asked for from another thread).
inline int stopWait_poll(pollfd *p, int timeoutMs)
{
    const int wake = runStopWakeFd();
    if (wake < 0)
        return poll(p, 1, timeoutMs);
    pollfd both[2] = {*p, {wake, POLLIN, 0}};
    const int r = poll(both, 2, timeoutMs);
    if (r > 0 && both[1].revents != 0) {
        errno = EINTR;
        return -1;
    }
    p->revents = both[0].revents;
    return r;
}
