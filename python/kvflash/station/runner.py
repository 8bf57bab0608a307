"""One unit's run through the engine: the station's only use of kvflash.

:func:`run_unit` hands a slot's link, the job's plan and the unit's data to
the package and returns how the run ended. When the package has the run
API (``kvflash.Job``) the whole run is the engine's: it opens, erases,
programs, verifies, closes and appends the record. Until then the run is
made here from the ``Module`` calls in the programs' order, and the record
is appended here with the programs' keys; that part goes once every
package in use has ``kvflash.Job``.
"""

from __future__ import annotations

import datetime
import errno
import fcntl
import hashlib
import json
import os
import socket
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import kvflash

from .job import PlanSpec, SlotSpec

# kv_flashprogram's block order for erasing and for the images of a run.
_BLOCK_ORDER = ("AF1", "AF0", "WF")
_PAGE = 2048


@dataclass
class Event:
    """A step, progress, resend or map event, with the run API's fields."""

    kind: str
    step: str = ""
    done: int = 0
    total: int = 0
    image: Optional[str] = None
    address: Optional[int] = None


@dataclass
class Outcome:
    """How a run ended. ``result`` is the record's: "ok", "failed" or
    "interrupted"; ``error`` the failure line, ``step`` the step it failed
    in; ``record`` the record appended to the log (None when it could not
    be made)."""

    result: str
    step: Optional[str]
    error: Optional[str]
    record: Optional[Dict[str, Any]]
    seconds: float


class Stopper:
    """A stop request for one run, from any thread: the run attaches the
    engine's stop call, which is made at once if the stop came first."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._stopped = False
        self._fn: Optional[Callable[[], None]] = None

    def attach(self, fn: Optional[Callable[[], None]]) -> None:
        """Attaches the engine's stop call; None detaches it before the
        engine's context goes (a stop is never made on a freed one)."""
        with self._lock:
            self._fn = fn
            if fn is not None and self._stopped:
                fn()

    def stop(self) -> None:
        # Under the lock, so that a detach waits for a stop under way.
        with self._lock:
            self._stopped = True
            if self._fn is not None:
                self._fn()

    @property
    def stopped(self) -> bool:
        return self._stopped


OnEvent = Callable[[Any], None]


def run_unit(slot: SlotSpec, plan: PlanSpec, unit: str, data: Sequence[Tuple[int, bytes]],
             log: Path, on_event: OnEvent, stopper: Stopper) -> Outcome:
    """Runs the plan on the unit at the slot; blocks until the run has
    ended (a serial module that goes silent ends it within 10 s, a debug
    server within the slot's ``timeout_ms``, when one is given). Never
    raises for the run's own failures: they are in the outcome, and in the
    record appended to ``log``."""
    if hasattr(kvflash, "Job"):
        return _run_job(slot, plan, unit, data, log, on_event, stopper)
    return _run_modules(slot, plan, unit, data, log, on_event, stopper)


# ---------------------------------------------------------------------------
# The run API


def _run_job(slot: SlotSpec, plan: PlanSpec, unit: str, data: Sequence[Tuple[int, bytes]],
             log: Path, on_event: OnEvent, stopper: Stopper) -> Outcome:
    images = []
    for image in plan.images:
        if image.block is not None:
            images.append(kvflash.Image.block(image.block, str(image.path)))
        elif image.address is not None:
            images.append(kvflash.Image.at(image.address, str(image.path)))
        else:
            images.append(kvflash.Image.file(str(image.path)))
    images += [kvflash.Image.data(address, raw) for address, raw in data]
    erase = {b: (p if p == "all" else list(p)) for b, p in plan.erase.items()}
    job_plan = kvflash.Plan(erase=erase, erase_touched=plan.erase_touched, images=images,
                            verify=plan.verify, unit=unit, log=str(log),
                            skip_blank=plan.skip_blank, chunk=plan.chunk)
    if slot.serial:
        link = kvflash.Serial(slot.serial, preamble=slot.preamble)
    else:
        link = kvflash.Server(slot.host, slot.port, idle_timeout_ms=slot.idle_timeout_ms)
    job = kvflash.Job(link, job_plan)
    stopper.attach(job.stop)
    start = time.monotonic()
    try:
        result = job.run(events=on_event)
    except kvflash.Error as e:
        stopper.attach(None)
        kind = "interrupted" if isinstance(e, getattr(kvflash, "StoppedError", ())) else "failed"
        return Outcome(kind, e.step, str(e), getattr(e, "record", None), time.monotonic() - start)
    stopper.attach(None)
    record = getattr(result, "record", result)
    return Outcome("ok", None, None, record if isinstance(record, dict) else None,
                   time.monotonic() - start)


# ---------------------------------------------------------------------------
# The stand-in: Module calls in the programs' order, and the record


class _Failed(Exception):
    def __init__(self, step: str, line: str, eno: int = 0) -> None:
        super().__init__(line)
        self.step, self.line, self.errno = step, line, eno


def _now_iso() -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def _block_of(address: int) -> Optional[str]:
    for name, start in kvflash.BLOCKS.items():
        if start <= address < start + kvflash.BLOCK_SIZE:
            return name
    return None


def append_record(log: Path, record: Dict[str, Any]) -> None:
    """Appends one line under an exclusive lock on the whole file and syncs
    it, as the programs do, so that any number of runs share one log."""
    line = (json.dumps(record, separators=(",", ":")) + "\n").encode()
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        view = memoryview(line)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)


def _run_modules(slot: SlotSpec, plan: PlanSpec, unit: str, data: Sequence[Tuple[int, bytes]],
                 log: Path, on_event: OnEvent, stopper: Stopper) -> Outcome:
    start = time.monotonic()
    record: Dict[str, Any] = {
        "time": _now_iso(),
        "program": "kv_flashprogram",
        "version": kvflash.__version__,
        "host": socket.gethostname(),
        "unit": unit,
        "link": {"serial": slot.serial} if slot.serial else {"server": slot.link},
        "erase": [],
        "images": [],
        "result": "ok",
        "exit": 0,
        "error": None,
        "seconds": 0.0,
    }
    # (target, bytes, record entry): the programs' order, block images by
    # block, then the addressed ones, then the per-unit data.
    work: List[Tuple[Any, bytes, Dict[str, Any]]] = []
    failure: Optional[_Failed] = None
    try:
        blocks, addressed = [], []
        for image in plan.images:
            try:
                raw = image.path.read_bytes()
            except OSError as e:
                raise _Failed("Read image", f"{image.path}: {e.strerror}", e.errno or 0) from None
            if image.block is not None:
                blocks.append((image.block, raw, image.path, kvflash.BLOCKS[image.block]))
            elif image.address is not None:
                addressed.append((image.address, raw, image.path, image.address))
            else:
                raise _Failed("Read image", f"{image.path}: an image without a block or an "
                              "address needs the package's run API", errno.ENOTSUP)
        blocks.sort(key=lambda b: _BLOCK_ORDER.index(b[0]))
        for target, raw, path, address in blocks + addressed + [(a, d, None, a) for a, d in data]:
            entry = {"file": str(path) if path is not None else None, "bytes": len(raw),
                     "sha256": hashlib.sha256(raw).hexdigest(), "address": address,
                     "verified": None}
            record["images"].append(entry)
            work.append((target, raw, entry))
        erase = _erase_list(plan, work)
        record["erase"] = [{"block": b, "pages": p if p == "all" else list(p)} for b, p in erase]
        _drive(slot, plan, erase, work, on_event, stopper)
    except _Failed as e:
        failure = e
    record["seconds"] = round(time.monotonic() - start, 3)
    if failure is not None:
        interrupted = stopper.stopped and failure.errno == errno.EINTR
        record.update(result="interrupted" if interrupted else "failed", exit=1, error=failure.line)
    try:
        append_record(log, record)
    except OSError as e:
        line = f"Log {log}: record lost: {e.strerror}"
        return Outcome("failed", "Log", line, None, time.monotonic() - start)
    if failure is not None:
        return Outcome(record["result"], failure.step, failure.line, record, time.monotonic() - start)
    return Outcome("ok", None, None, record, time.monotonic() - start)


def _erase_list(plan: PlanSpec, work) -> List[Tuple[str, Any]]:
    """The erases in the programs' block order: the plan's, and with
    erase_touched the pages that the images touch in blocks the plan does
    not erase whole."""
    pages: Dict[str, Any] = dict(plan.erase)
    if plan.erase_touched:
        for target, raw, entry in work:
            address = entry["address"]
            block = _block_of(address)
            if block is None or pages.get(block) == "all" or not raw:
                continue
            base = kvflash.BLOCKS[block]
            first = (address - base) // _PAGE
            last = min((address - base + len(raw) - 1) // _PAGE, kvflash.PAGES - 1)
            touched = set(pages.get(block, ())) | set(range(first, last + 1))
            pages[block] = tuple(sorted(touched))
    return [(b, pages[b]) for b in _BLOCK_ORDER if b in pages]


def _drive(slot: SlotSpec, plan: PlanSpec, erase, work, on_event: OnEvent, stopper: Stopper) -> None:
    current = [""]

    def progress(step: str, done: int, total: int) -> None:
        if step.startswith("resending seqNbr: "):
            on_event(Event("resend", current[0], done, total))
            return
        if step != current[0]:
            current[0] = step
            on_event(Event("step", step))
        on_event(Event("progress", step, done, total))

    m = kvflash.Module()
    stopper.attach(m.stop)
    try:
        on_event(Event("step", "Connect"))
        current[0] = "Connect"
        try:
            if slot.serial:
                m._open_serial(slot.serial, slot.preamble)
            else:
                m._open_server(slot.host, slot.port, None, slot.idle_timeout_ms)
            for block, pages in erase:
                m.erase(block, None if pages == "all" else pages, progress=progress)
            for i, (target, raw, entry) in enumerate(work):
                m.program(target, raw, chunk=plan.chunk, more=i + 1 < len(work), progress=progress)
            if plan.verify:
                for target, raw, entry in work:
                    try:
                        m.verify(target, raw, progress=progress)
                    except kvflash.Error as e:
                        if e.errno == errno.EIO:
                            entry["verified"] = False
                        raise
                    entry["verified"] = True
            m.close()
        except kvflash.Error as e:
            try:
                m.close()
            except kvflash.Error:
                pass
            raise _Failed(e.step or current[0], e.message, e.errno) from None
    finally:
        stopper.attach(None)
        m.__del__()
