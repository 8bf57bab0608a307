"""A plan run on a link (:class:`Job`), and the run itself as both a job
and :meth:`Module.run` make it."""

from __future__ import annotations

import ctypes
import json
import threading
from typing import Callable, List, Optional, Union

from ._lib import _EVENT_FN, _Event, _library, _text
from .errors import _error_of
from .events import Event, Result
from .plan import Plan, Serial, Server


def _run(lib: ctypes.CDLL, handle: int, plan: Plan, link: Optional[Union[Server, Serial]],
         events: Optional[Callable[[Event], None]], stop: Callable[[], None]) -> Result:
    """Runs plan on the context (open it first when link is given)."""
    failure: List[BaseException] = []
    callback = None
    if events is not None:

        def report(_user: object, raw: "ctypes._Pointer[_Event]") -> None:
            if failure:
                return
            try:
                events(Event(raw.contents))
            except BaseException as e:  # noqa: B902: raised again below
                failure.append(e)
                stop()

        callback = _EVENT_FN(report)
        lib.kvflash_set_events(handle, callback, None)
    c_plan = plan._build(lib, link)
    try:
        r = lib.kvflash_run_link(handle, c_plan) if link is not None else lib.kvflash_run(handle, c_plan)
    finally:
        lib.kvflash_plan_free(c_plan)
        if callback is not None:
            lib.kvflash_set_events(handle, _EVENT_FN(), None)
    raw_record = _text(lib.kvflash_record(handle))
    record = json.loads(raw_record) if raw_record else None
    if failure:
        raise failure[0]
    if r < 0:
        raise _error_of(lib, handle, record)
    return Result(record, int(lib.kvflash_skipped_bytes(handle)))


class Job:
    """A plan on a link: :meth:`run` opens the link, runs the plan, closes
    the link and appends the record (also when the link does not come up).
    :meth:`stop` may be called from any thread at any time."""

    def __init__(self, link: Union[Server, Serial], plan: Plan) -> None:
        if not isinstance(link, (Server, Serial)):
            raise TypeError(f"a kvflash.Server or kvflash.Serial expected, not {type(link).__name__}")
        if not isinstance(plan, Plan):
            raise TypeError(f"a kvflash.Plan expected, not {type(plan).__name__}")
        self.link = link
        self.plan = plan
        self._lib = _library()
        self._lock = threading.Lock()
        self._handle: Optional[int] = None
        self._stopped = False

    def run(self, events: Optional[Callable[[Event], None]] = None) -> Result:
        """Runs the job and blocks until it is done, failed or stopped:
        seconds for an erase, about 12 s per block on the serial line.
        Raises a subclass of :class:`Error` on failure (``.record`` holds
        the failed record when the plan names a log)."""
        handle = self._lib.kvflash_new()
        if not handle:
            raise MemoryError("kvflash_new")
        with self._lock:
            self._handle = handle
            if self._stopped:
                self._lib.kvflash_stop(handle)
        try:
            return _run(self._lib, handle, self.plan, self.link, events, self.stop)
        finally:
            with self._lock:
                self._handle = None
            self._lib.kvflash_free(handle)

    def stop(self) -> None:
        """Asks the job to stop, from any thread: a run under way raises
        :class:`StoppedError`; a run that has not begun stops at once."""
        with self._lock:
            self._stopped = True
            if self._handle is not None:
                self._lib.kvflash_stop(self._handle)

