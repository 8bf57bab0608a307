"""The station: its slots, the units they run, the line's totals, and the
updates the dashboard shows as they happen.

Every slot runs its unit on a thread of its own; the runs meet only here,
under one lock, where the slots' state, the totals and the last records
live. A change is published to every subscriber (the dashboard's event
streams) as a JSON message; progress at most ten times a second per slot.
"""

from __future__ import annotations

import dataclasses
import json
import os
import queue
import stat
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

import kvflash

from . import adapter, aftertests, label, provision, record, runner
from .job import JobConfig, SlotConfig, Unit
from . import poolrecord
from .lease import Lease
from .pool import Heartbeat, Number, Pool, PoolError
from .pool import draw as pool_draw, settle as pool_settle
from .shift import Shift, failure_step  # noqa: F401 (failure_step: the report's)

# Progress messages per slot at most this often (the last one always).
_PROGRESS_EVERY = 0.1


class UnitSource:
    """The units still to run: the rows of the units' CSV in order (a row
    that names a slot only for that slot), or ids drawn from the pool."""

    def __init__(self, job: JobConfig) -> None:
        self._rows: List[Unit] = list(job.units.rows)
        self._pool = job.units.pool
        self._count = job.units.count
        self._drawn = 0
        self.scan = job.units.scan
        # Numbers the pool's range of unit ids could issue when the station
        # started (None: not known), and the units taken since.
        self.available: Optional[int] = None
        self._taken = 0

    @property
    def from_pool(self) -> Optional[str]:
        return self._pool

    def take(self, slot: str) -> Optional[Unit]:
        """The next unit for the slot, or None. A unit id from the pool is
        drawn by the run itself (Unit id "")."""
        if self._pool is not None:
            if self._count and self._drawn >= self._count:
                return None
            self._drawn += 1
            self._taken += 1
            return Unit("")
        for i, unit in enumerate(self._rows):
            if unit.slot in (None, slot):
                return self._rows.pop(i)
        return None

    def take_id(self, unit_id: str) -> Optional[Unit]:
        """The CSV's row of this unit, taken from those still to run."""
        for i, unit in enumerate(self._rows):
            if unit.id == unit_id:
                return self._rows.pop(i)
        return None

    def skip_done(self, shift: Shift) -> None:
        """After a restart: the units of the CSV that passed already are
        not offered again; from the pool, the units the log holds count as
        drawn."""
        if self._pool is not None:
            self._drawn = len(shift.units_seen)
        else:
            self._rows = [u for u in self._rows if u.id not in shift.passed_units]

    def put_back(self, unit: Unit) -> None:
        if self._pool is not None:
            self._drawn -= 1
            self._taken -= 1
        else:
            self._rows.insert(0, unit)

    @property
    def left(self) -> Optional[int]:
        if self.scan:
            return None
        if self._pool is not None:
            bounds = [self._count - self._drawn] if self._count else []
            if self.available is not None:
                bounds.append(self.available - self._taken)
            return max(min(bounds), 0) if bounds else None
        return len(self._rows)


class Slot:
    def __init__(self, config: SlotConfig) -> None:
        self.config = config
        self.state = "idle"  # idle, running, passed, failed, stopped
        self.unit: Optional[Unit] = None
        self.unit_id = ""
        self.step = ""
        self.done = 0
        self.total = 0
        self.rate = 0.0  # bytes a second in the step under way
        self.eta: Optional[float] = None  # seconds left in the step
        self.error: Optional[str] = None
        self.started = 0.0
        self.step_started = 0.0
        self.seconds: Optional[float] = None
        self.numbers: List[Number] = []
        self.last_numbers: List[Number] = []
        self.label: Optional[str] = None  # where the last pass's label went
        self.label_error: Optional[str] = None  # or why it did not print
        self.stopper: Optional[runner.Stopper] = None
        self.thread: Optional[threading.Thread] = None
        self.last_publish = 0.0
        # How the card names a pool number: by its range ("MAC" for MACs).
        self.labels: Dict[str, str] = {}

    def view(self) -> Dict[str, Any]:
        return {
            "name": self.config.name,
            "link": self.config.link,
            "state": self.state,
            "unit": self.unit_id,
            "step": self.step,
            "done": self.done,
            "total": self.total,
            "rate": round(self.rate),
            "eta": None if self.eta is None else round(self.eta, 1),
            "error": self.error,
            "seconds": None if self.seconds is None else round(self.seconds, 3),
            "elapsed": round(time.monotonic() - self.started, 1) if self.state == "running" else None,
            "numbers": [{"range": n.range, "label": self.labels.get(n.range, n.range), "text": n.text}
                        for n in (self.numbers or self.last_numbers)],
            "label": self.label,
            "label_error": self.label_error,
        }


def _regular_or_missing(path) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        return True


class Station:
    """The slots of a job and what they do. Every method may be called from
    any thread; none blocks on a run."""

    def __init__(self, job: JobConfig) -> None:
        self.job = job
        self.slots: Dict[str, Slot] = {s.name: Slot(s) for s in job.slots}
        for slot in self.slots.values():
            slot.labels = {r.name: "MAC" if r.kind == "mac" else r.name
                           for r in (job.pool.ranges.values() if job.pool else ())}
        self.units = UnitSource(job)
        self._lock = threading.Lock()
        self._subscribers: List["queue.Queue[Optional[str]]"] = []
        # A job that draws numbers writes each run's record once its
        # numbers are settled (poolrecord); one without, as the engine does.
        # The records that a station which ended left staged go into the
        # log first, before the shift is read from it.
        self._draws = job.pool is not None and bool(job.units.pool or any(d.pool for d in job.data)
                                                    or provision.pools(job.data))
        # A job with tests after programming writes its records the same
        # way: the record holds the tests' results, known only after them.
        self._staged = self._draws or bool(getattr(job, "tests", ()))
        self._staging: Optional[poolrecord.Staging] = None
        self.recovered: List[Dict[str, Any]] = []
        if self._staged and _regular_or_missing(job.log):
            self._staging = poolrecord.Staging(job.log)
            self.recovered = self._staging.recover()
        # The shift's totals and last records, from the log first.
        self.shift = Shift(getattr(job, "shift_starts", ((0, 0),)))
        self.shift.restore(job.log)
        self.units.skip_done(self.shift)
        self.records = self.shift.records
        self.first_start: Optional[float] = None
        self.closed = False
        self.swept: List[Tuple[str, int, str]] = []
        if job.pool is not None:
            # The pool must open before any run: a wrong URL or a range that
            # differs from the database's ends the station here.
            with Pool(job.pool) as pool:
                self.swept = pool.sweep()
                if job.units.pool:
                    # Units left: no more than the range can still issue.
                    counts = pool.ranges().get(job.units.pool, {})
                    self.units.available = counts.get("unissued", 0) + counts.get("free", 0)
        # A lease of numbers to run on while the database is away.
        self._lease: Optional[Lease] = None
        if job.pool is not None and job.pool.lease:
            self._lease = Lease(job.pool, [r for r in [job.units.pool] + [d.pool for d in job.data] if r])
        self._heartbeat = (Heartbeat(job.pool, also=self._lease.flush if self._lease else None)
                           if job.pool is not None else None)
        # The log's checkpoints and the outbox of its records (hooks of
        # sealer.py and outbox.py; None when the job names neither).
        self.sealer = None
        self.outbox = None
        if job.checkpoint is not None:
            from .sealer import Sealer

            self.sealer = Sealer(job.checkpoint, job.log, job.pool.database if job.pool else None)
        if job.outbox is not None:
            from .outbox import Outbox

            self.outbox = Outbox(job.outbox, job.name, self._outbox_changed)
            for record in self.recovered:  # appended to the log above, for a station that ended
                self.outbox.put_or_say(record)

    # -- subscribers ----------------------------------------------------------

    def subscribe(self) -> "queue.Queue[Optional[str]]":
        """A queue of JSON messages; the first is the whole state."""
        q: "queue.Queue[Optional[str]]" = queue.Queue()
        with self._lock:
            q.put(json.dumps({"type": "state", **self._snapshot()}))
            self._subscribers.append(q)
        return q

    def unsubscribe(self, q: "queue.Queue[Optional[str]]") -> None:
        with self._lock:
            if q in self._subscribers:
                self._subscribers.remove(q)

    def _publish(self, message: Dict[str, Any]) -> None:
        text = json.dumps(message)
        for q in self._subscribers:
            q.put(text)

    def _totals(self) -> Dict[str, Any]:
        return {**self.shift.totals(), "units_left": self.units.left}

    def _snapshot(self) -> Dict[str, Any]:
        return {
            "job": self.job.name,
            "slots": [s.view() for s in self.slots.values()],
            "totals": self._totals(),
            "records": list(self.records),
            "outbox": self.outbox.view() if self.outbox is not None else None,
        }

    def _outbox_changed(self) -> None:
        if self.outbox is None:
            return
        view = self.outbox.view()
        with self._lock:
            self._publish({"type": "outbox", "outbox": view})

    def snapshot(self) -> Dict[str, Any]:
        with self._lock:
            return self._snapshot()

    # -- operator actions ----------------------------------------------------

    def start(self, name: str, unit: Optional[Unit] = None) -> str:
        """Starts the slot's next unit (or ``unit``); returns "" or why not."""
        with self._lock:
            return self._start(name, unit)

    def _start(self, name: str, unit: Optional[Unit], again: bool = False) -> str:
        if self.closed:
            return "the station is closing"
        slot = self.slots.get(name)
        if slot is None:
            return f"no slot {name}"
        if slot.state == "running":
            return f"slot {name} is running"
        # The slot's device must be the adapter the slot names: a wrong one
        # would program another fixture's unit. Refused before a unit is
        # taken or a number drawn.
        if slot.config.serial:
            wrong = adapter.check(name, slot.config.serial, slot.config.adapter_serial,
                                  slot.config.adapter_port)
            if wrong:
                slot.error = wrong
                self._publish({"type": "slot", "slot": slot.view()})
                return wrong
        if unit is None:
            unit = self.units.take(name)
            if unit is None:
                return "scan the unit's label first" if self.units.scan else "no units left"
        slot.state, slot.unit, slot.unit_id = "running", unit, unit.id
        slot.step, slot.done, slot.total, slot.rate, slot.eta = "Start", 0, 0, 0.0, None
        slot.error, slot.seconds, slot.numbers = None, None, []
        slot.label = slot.label_error = None
        slot.started = slot.step_started = time.monotonic()
        if self.first_start is None:
            self.first_start = slot.started
        slot.stopper = runner.Stopper()
        reclaim = list(slot.last_numbers) if again else []
        slot.last_numbers = []
        slot.thread = threading.Thread(target=self._run, args=(slot, unit, reclaim),
                                       name=f"slot-{name}", daemon=True)
        slot.thread.start()
        self._publish({"type": "slot", "slot": slot.view(), "totals": self._totals()})
        return ""

    def start_all(self) -> int:
        """Starts every slot that is not running; returns how many started."""
        started = 0
        with self._lock:
            for name, slot in self.slots.items():
                if slot.state != "running" and self._start(name, None) == "":
                    started += 1
        return started

    def stop(self, name: str) -> str:
        with self._lock:
            slot = self.slots.get(name)
            if slot is None:
                return f"no slot {name}"
            if slot.state != "running" or slot.stopper is None:
                return f"slot {name} is not running"
            stopper = slot.stopper
        stopper.stop()
        return ""

    def again(self, name: str) -> str:
        """Runs the slot's last unit again (after a failure or a stop), with
        its own pool numbers where they can be had back."""
        with self._lock:
            slot = self.slots.get(name)
            if slot is None:
                return f"no slot {name}"
            if slot.state not in ("failed", "stopped") or slot.unit is None:
                return f"slot {name} has no failed unit"
            unit = slot.unit
            if self.units.from_pool is not None:
                unit = Unit(slot.unit_id)
            return self._start(name, unit, again=True)

    def wait_idle(self, timeout: Optional[float] = None) -> bool:
        """Waits until no slot runs; False when the time ran out."""
        end = None if timeout is None else time.monotonic() + timeout
        while True:
            with self._lock:
                threads = [s.thread for s in self.slots.values() if s.state == "running" and s.thread]
            if not threads:
                return True
            for t in threads:
                t.join(None if end is None else max(end - time.monotonic(), 0))
            if end is not None and time.monotonic() >= end:
                with self._lock:
                    return not any(s.state == "running" for s in self.slots.values())

    def close(self) -> None:
        """Stops every run, waits for them, ends the subscribers' streams."""
        with self._lock:
            self.closed = True
            stoppers = [s.stopper for s in self.slots.values() if s.state == "running" and s.stopper]
        for stopper in stoppers:
            stopper.stop()
        self.wait_idle()
        if self._heartbeat is not None:
            self._heartbeat.stop()
        if self._lease is not None:
            self._lease.close()
        if self._staging is not None:
            self._staging.close()
            self._staging = None
        if self.sealer is not None:
            self.sealer.wait()
            self.sealer.seal_now()
        if self.outbox is not None:
            self.outbox.close()
        with self._lock:
            for q in self._subscribers:
                q.put(None)

    # -- a run ---------------------------------------------------------------

    def _event(self, slot: Slot, event: Any) -> None:
        now = time.monotonic()
        with self._lock:
            kind = getattr(event, "kind", "")
            if kind == "step":
                slot.step, slot.done, slot.total = event.step, 0, 0
                slot.rate, slot.eta, slot.step_started = 0.0, None, now
            elif kind == "progress":
                if event.step != slot.step:
                    slot.step, slot.step_started = event.step, now
                slot.done, slot.total = event.done, event.total
                spent = now - slot.step_started
                if spent > 0.05 and event.done:
                    slot.rate = event.done / spent
                    slot.eta = max(event.total - event.done, 0) / slot.rate
                if now - slot.last_publish < _PROGRESS_EVERY and event.done != event.total:
                    return
            else:
                return
            slot.last_publish = now
            self._publish({"type": "slot", "slot": slot.view()})

    def _run(self, slot: Slot, unit: Unit, reclaim: List[Number]) -> None:
        job = self.job
        numbers: List[Number] = []
        pool: Optional[Pool] = None
        outcome: Optional[runner.Outcome] = None
        made: Optional[provision.UnitData] = None
        unit_id = unit.id
        ran = False
        log = job.log
        tests: Optional[List[Dict[str, Any]]] = None
        phase = "Pool"  # the step a failure outside the engine is filed under
        try:
            if self._draws:
                pool = self._lease or Pool(job.pool)
            unit_id, by_range = (pool_draw(pool, job, unit_id, reclaim, numbers, provision.pools(job.data))
                                 if pool else (unit_id, {}))
            with self._lock:
                slot.unit_id, slot.numbers = unit_id, list(numbers)
                self._publish({"type": "slot", "slot": slot.view()})
            phase = "Provision"  # the unit's data, its key and certificate made
            data = []
            for d in job.data:
                if d.layout is not None or d.provision is not None:
                    continue  # made below, with the key and certificate
                if d.pool:
                    data.append((d.address, job.pool.ranges[d.pool].data(by_range[d.pool].value)))
                elif d.column:
                    data.append((d.address, bytes.fromhex(unit.values[d.column].replace(":", ""))))
                else:
                    data.append((d.address, d.value))
            made = provision.unit_data(job, unit.values, unit_id, by_range)
            if self._staging is not None:
                log = self._staging.path(slot.config.name)
            ran = True
            phase = "Station"
            outcome = runner.run_unit(slot.config, job.plan, unit_id, data + made.images, log,
                                      lambda e: self._event(slot, e), slot.stopper,
                                      made.secrets, made.attributes)
            if outcome.result == "ok" and job.tests:
                tests, outcome = self._after_tests(slot, unit_id, numbers, outcome)
        except (PoolError, OSError) as e:
            step = "Pool" if isinstance(e, PoolError) else phase
            outcome = runner.Outcome("failed", step, f"{step}: {e}", None, 0.0)
        except Exception as e:  # a fault of the station itself: shown, never a pass
            outcome = runner.Outcome("failed", "Station", f"Station: {type(e).__name__}: {e}", None, 0.0)
        finally:
            if made is not None:
                made.wipe()
            settled, settle_error = self._settle(pool, numbers, outcome, unit_id, ran)
            if pool is not None and pool is not self._lease:
                pool.close()
        if settle_error and outcome.result == "ok":
            outcome = runner.Outcome("failed", "Pool", settle_error, outcome.record, outcome.seconds)
        staged = self._staging is not None and log != job.log
        if outcome.record is None and outcome.result != "ok":
            # With staging, the settled record goes into the log below.
            outcome = self._record(slot, unit_id, outcome, settled, append=not staged)
        if staged:
            outcome = self._log_settled(outcome, settled, log, tests)
        if outcome.result == "ok" and job.label is not None:
            self._label(slot, unit_id, numbers)
        self._finish(slot, outcome, numbers)

    def _record(self, slot: Slot, unit_id: str, outcome: runner.Outcome, settled: Optional[Dict[str, Any]],
                append: bool) -> runner.Outcome:
        """A run that ended before the engine wrote its record (the pool,
        the library, the station itself) gets one from the station: every
        run that started leaves its record (with what became of its
        numbers, when the job draws any)."""
        made = record.make(slot.config, self.job.plan, unit_id, outcome.result, outcome.error or "",
                           outcome.seconds)
        if self._draws and append:
            poolrecord.place(made, settled or {"numbers": [], "untouched": True})
        if append:
            try:
                poolrecord.append_record(self.job.log, made)
            except OSError as e:
                made["error"] = f"{outcome.error}; Log {self.job.log}: {e.strerror or e}"
        return dataclasses.replace(outcome, record=made)

    def _after_tests(self, slot: Slot, unit_id: str, numbers: List[Number],
                     outcome: runner.Outcome) -> Tuple[List[Dict[str, Any]], runner.Outcome]:
        """The job's tests after programming, on the unit the plan passed:
        their results for the record, and the run's outcome (a failed test
        fails the unit, at the step "Test NAME")."""
        config = slot.config
        stopper = slot.stopper
        info = aftertests.UnitInfo(unit_id, config.name, config.link, {n.range: n.text for n in numbers})

        def open_module():
            if config.serial:
                return kvflash.open_serial(config.serial, preamble=config.preamble)
            return kvflash.open_server(config.host, config.port, idle_timeout_ms=config.idle_timeout_ms)

        def on_step(name: str) -> None:
            with self._lock:
                slot.step, slot.done, slot.total = f"Test {name}", 0, 0
                self._publish({"type": "slot", "slot": slot.view()})

        start = time.monotonic()
        results = aftertests.run_tests(self.job.tests, info, self.job.path.resolve().parent, config.serial,
                                       config.preamble, open_module,
                                       lambda: stopper is not None and stopper.stopped, on_step)
        seconds = outcome.seconds + time.monotonic() - start
        records = [r.record() for r in results]
        failed = next((r for r in results if not r.passed), None)
        if failed is not None:
            kind = "interrupted" if failed.error == "stopped" else "failed"
            step = f"Test {failed.name}"
            return records, runner.Outcome(kind, step, f"{step}: {failed.error}", outcome.record, seconds)
        if stopper is not None and stopper.stopped and len(results) < len(self.job.tests):
            return records, runner.Outcome("interrupted", "Test", "Test: stopped", outcome.record, seconds)
        return records, runner.Outcome("ok", None, None, outcome.record, seconds)

    def _label(self, slot: Slot, unit_id: str, numbers: List[Number]) -> None:
        """Prints the passed unit's label; a printer that fails fails the
        label only, and the card says so."""
        values = label.values_for(unit_id, slot.config.name, self.job.name,
                                  {n.range: n.text for n in numbers})
        try:
            where = label.send(self.job.label, values)
        except label.LabelError as e:
            with self._lock:
                slot.label_error = str(e)
            return
        with self._lock:
            slot.label = where

    def _settle(self, pool: Optional[Pool], numbers: List[Number], outcome: Optional[runner.Outcome],
                unit_id: str, ran: bool) -> Tuple[Optional[Dict[str, Any]], Optional[str]]:
        if pool is None:
            return None, None
        ok = outcome is not None and outcome.result == "ok"
        # Nothing reached the module: no run, or a run refused by its check
        # or whose link did not open.
        untouched = not ran or (outcome is not None and outcome.step in ("Check", "Open", "Library"))
        why = outcome.error if outcome else "not run"
        return pool_settle(pool, self.job, numbers, unit_id, ok, untouched, why or "")

    def _log_settled(self, outcome: runner.Outcome, settled: Optional[Dict[str, Any]],
                     staged, tests: Optional[List[Dict[str, Any]]] = None) -> runner.Outcome:
        """The run's record, with what became of its numbers, into the log."""
        if outcome.record is None:
            self._staging.done(staged)
            return outcome
        record = dict(outcome.record)
        record.pop("prev", None)
        if outcome.result != "ok" and record.get("result") == "ok":
            poolrecord.failed(record, outcome.error or "Pool")
            if outcome.result == "interrupted":
                record["result"] = "interrupted"
        if tests is not None:
            # After every key of the engine's record, before the pool's.
            record["tests"] = tests
        if self._draws:
            poolrecord.place(record, settled or {"numbers": [], "untouched": False})
        try:
            poolrecord.append_record(self.job.log, record)
        except OSError as e:
            # The staged record stays for the next station to append (and
            # to hand on): it is not shown as one of the log's.
            return runner.Outcome("failed", "Log", f"Log: {self.job.log}: {e.strerror or e}", None,
                                  outcome.seconds)
        self._staging.done(staged)
        return runner.Outcome(outcome.result, outcome.step, outcome.error, record, outcome.seconds)

    def _finish(self, slot: Slot, outcome: runner.Outcome, numbers: List[Number]) -> None:
        with self._lock:
            slot.seconds = outcome.seconds
            slot.numbers, slot.last_numbers = [], numbers
            slot.stopper, slot.thread = None, None
            if outcome.result == "ok":
                slot.state, slot.step, slot.error = "passed", "Done", None
            else:
                slot.state = "stopped" if outcome.result == "interrupted" else "failed"
                slot.error = outcome.error
            record = outcome.record
            if record is not None:
                if self.outbox is not None:
                    self.outbox.put_or_say(outcome.record)
                if self.sealer is not None:
                    self.sealer.record_written()  # never waits: a seal runs on its own thread
            else:
                record = {"unit": slot.unit_id, "result": outcome.result, "error": outcome.error,
                          "seconds": round(outcome.seconds, 3), "time": None}
            self.shift.add(record, outcome.step)
            self._publish({"type": "done", "slot": slot.view(), "totals": self._totals(),
                           "record": self.records[0],
                           "outbox": self.outbox.view() if self.outbox is not None else None})
