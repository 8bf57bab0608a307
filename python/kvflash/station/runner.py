"""One unit's run through the engine: the station's only use of kvflash.

:func:`run_unit` turns a slot's link, the job's plan and the unit's data
into a :class:`kvflash.Plan` and hands it to the engine as a
:class:`kvflash.Job`: the engine checks it, opens the link, erases,
programs, verifies, closes and appends the record to the log (also when
the module is not there), exactly as ``kv_flashprogram`` does for the same
job. The station neither checks nor sequences a run itself.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Optional, Sequence, Tuple

import kvflash

from .job import ImageConfig, PlanConfig, SlotConfig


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


def plan_image(image: ImageConfig) -> kvflash.Image:
    """The library's image of an image of the job's plan."""
    if image.block is not None:
        return kvflash.Image.block(image.block, str(image.path))
    if image.address is not None:
        return kvflash.Image.at(image.address, str(image.path))
    return kvflash.Image.file(str(image.path))


def link_of(slot: SlotConfig):
    """The library's link of a slot."""
    if slot.serial:
        return kvflash.Serial(slot.serial, preamble=slot.preamble)
    return kvflash.Server(slot.host, slot.port, idle_timeout_ms=slot.idle_timeout_ms)


def build_plan(plan: PlanConfig, data: Sequence[Tuple[int, bytes]], unit: Optional[str],
               log: Optional[Path], images: Optional[Sequence[kvflash.Image]] = None,
               secrets: Sequence[Tuple[int, Any]] = (),
               attributes: Optional[Dict[int, Dict[str, str]]] = None) -> kvflash.Plan:
    """The library's plan of one unit: the job's plan with the unit's data
    after its images (``images`` instead of the plan's own, when given:
    the job's check builds plans of some of them)."""
    if images is None:
        images = [plan_image(image) for image in plan.images]
    images = list(images) + [kvflash.Image.data(address, raw) for address, raw in data]
    erase = {b: (p if p == "all" else list(p)) for b, p in plan.erase.items()}
    # Secrets (a unit's private key) and the texts that describe the
    # provisioned blocks go through SecretPlan (kvflash/secret.py).
    plan_type = kvflash.Plan
    extra: Dict[str, Any] = {}
    if secrets or attributes:
        from kvflash.secret import SecretPlan

        plan_type, extra = SecretPlan, {"secrets": secrets, "attributes": attributes}
    return plan_type(erase=erase, erase_touched=plan.erase_touched, images=images,
                     verify=plan.verify, unit=unit, log=None if log is None else str(log),
                     skip_blank=plan.skip_blank, chunk=plan.chunk, **extra)


def run_unit(slot: SlotConfig, plan: PlanConfig, unit: str, data: Sequence[Tuple[int, bytes]],
             log: Path, on_event: OnEvent, stopper: Stopper, secrets: Sequence[Tuple[int, Any]] = (),
             attributes: Optional[Dict[int, Dict[str, str]]] = None) -> Outcome:
    """Runs the plan on the unit at the slot; blocks until the run has
    ended (a serial module that goes silent ends it within 10 s, a debug
    server within the slot's ``timeout_ms``, when one is given). Never
    raises for the run's own failures: they are in the outcome, and in the
    record appended to ``log``."""
    start = time.monotonic()
    try:
        job_plan = build_plan(plan, data, unit, log, secrets=secrets, attributes=attributes)
        link = link_of(slot)
    except (ValueError, TypeError) as e:
        # The job's check took the plan with data of every length: a unit's
        # own data that the package refuses all the same.
        return Outcome("failed", "Check", f"Check: {e}", None, time.monotonic() - start)
    try:
        job = kvflash.Job(link, job_plan)
    except OSError as e:
        # The library could not be loaded: no run, and no record from it.
        text = "; ".join(line.strip() for line in str(e).splitlines() if line.strip())
        return Outcome("failed", "Library", f"Library: {text}", None, time.monotonic() - start)
    attached = False

    def events(event: Any) -> None:
        # The stop is attached at the run's first event, once the engine
        # has begun its record: a stop asked for before (while the station
        # drew the unit's numbers, or the engine checked the plan) then
        # ends the run as "interrupted" with its record, as every other
        # stop does, where the engine would refuse a run stopped before it
        # began without one.
        nonlocal attached
        if not attached:
            attached = True
            stopper.attach(job.stop)
        on_event(event)

    start = time.monotonic()
    try:
        result = job.run(events=events)
    except kvflash.Error as e:
        stopper.attach(None)
        kind = "interrupted" if isinstance(e, kvflash.StoppedError) else "failed"
        # The stable step name ("Program AF1", "Open"), for the failures
        # by step; the failure line is the programs' own.
        return Outcome(kind, e.step_name or e.step, str(e), e.record, time.monotonic() - start)
    stopper.attach(None)
    return Outcome("ok", None, None, result.record, time.monotonic() - start)
