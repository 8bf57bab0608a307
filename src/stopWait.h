// stopWait: the two rules by which the POSIX transports (serialPort,
// netSocket) let a stop request (runStop.h) end their waits.
//
// A wait that a signal interrupts starts again unless a stop was asked for;
// and once one was, no wait begins at all, since the signal may have come
// while no call was there to interrupt (between two polls, say) and the
// next wait would then last until its deadline, if it has one. Bytes that
// move without waiting still move. The stop can still come between the look
// and the call that waits; that gap is a few instructions wide.
#pragma once

#include <cerrno>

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
