"""The launchers of the package's programs (kv_station, kv_logcheck) and
how they end on a closed pipe.

A reader that goes away (``kv_station pool JOB status | head``) ends a
program as it ends the C programs: quietly, killed by SIGPIPE (the shell's
status 141), with no traceback; where there is no SIGPIPE (Windows), with
status 1. Python ignores SIGPIPE and raises BrokenPipeError instead, so
the signal is raised here once the program's own clean-up has run.
"""

from __future__ import annotations

import os
import signal
import sys
from typing import Callable


def quiet_pipe(main: Callable[[], int]) -> int:
    """Runs a program's main; its status, or the end of a closed pipe."""
    try:
        try:
            return main()
        finally:
            # Also after argparse's exit (--help, --version): what is
            # still buffered meets the closed pipe here, not at exit.
            sys.stdout.flush()
    except BrokenPipeError:
        pass
    # Nothing more reaches the reader: the interpreter's flush at exit must
    # not try again (and print the error it would meet).
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    return 1


def kv_station() -> int:
    from .station.cli import main

    return main()


def kv_logcheck() -> int:
    from .logcheck import main

    return quiet_pipe(lambda: main(sys.argv))
