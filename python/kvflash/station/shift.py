"""The shift: what the dashboard counts, kept across a restart of the
station.

A shift begins at one of the job's times of day (``[dashboard]
shift_starts``, local time, by default ``["00:00"]``: the shift is the
day) and lasts until the next. The shift's totals are those of the log's
records since its beginning, whichever station process wrote them: a
station that starts reads its log and goes on counting where the last one
stopped. The log is the one account of what ran (every run appends its
record, also a failed or stopped one), so the dashboard does not keep one
of its own that could disagree with it.

- **passed / failed** count runs; **yield** is passed over passed and
  failed runs.
- **interrupted**: runs an operator (or a signal) stopped. They are
  neither passes nor failures of the unit: shown apart, out of the yield
  and out of the failures by step.
- **units per hour** is the count of units passed in the last hour (a
  window, never a projection of the first minutes).

Beyond the shift, the whole log tells which units have passed already
(they are not offered again, nor taken from a scan without a rerun).
"""

from __future__ import annotations

import collections
import datetime
import json
import math
import os
import stat
from pathlib import Path
from typing import Any, Deque, Dict, Iterator, List, Optional, Sequence, Set, Tuple

# Records kept for the dashboard.
LAST_RECORDS = 20
# The window of "units per hour".
PER_HOUR_WINDOW = 3600.0


def failure_step(error: Optional[str]) -> str:
    """The step of a failure line, "Program AF1" of "Program AF1: Protocol error"."""
    if not error:
        return "unknown"
    step = error.split(": ", 1)[0]
    return step if step != error else "unknown"


def shift_start(now: datetime.datetime, starts: Sequence[Tuple[int, int]]) -> datetime.datetime:
    """The latest of the shift's starting times (local times of day) at or
    before ``now`` (an aware local time)."""
    best = None
    for days in (0, 1):
        day = (now - datetime.timedelta(days=days)).date()
        for hour, minute in starts:
            t = datetime.datetime(day.year, day.month, day.day, hour, minute).astimezone()
            if t <= now and (best is None or t > best):
                best = t
    assert best is not None
    return best


def record_time(record: Dict[str, Any]) -> Optional[datetime.datetime]:
    text = record.get("time")
    if not isinstance(text, str):
        return None
    try:
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return t if t.tzinfo is not None else None


def read_log(path: Path) -> Iterator[Dict[str, Any]]:
    """The log's records; lines that are not records (a torn append, a
    note) are left out, as the report leaves them out."""
    # Only a regular file: a FIFO would hold the station's start until a
    # writer came, and the run itself says what is wrong with such a log.
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return
        f = open(path, "rb")
    except OSError:
        return
    with f:
        for line in f:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and isinstance(record.get("unit"), str) \
                    and record.get("result") in ("ok", "failed", "interrupted"):
                yield record


class Shift:
    """The shift's totals and last records, and the units that passed."""

    def __init__(self, starts: Sequence[Tuple[int, int]] = ((0, 0),)) -> None:
        self.starts = tuple(starts) or ((0, 0),)
        self.begins = shift_start(datetime.datetime.now().astimezone(), self.starts)
        self.passed = 0
        self.failed = 0
        self.interrupted = 0
        self.failures_by_step: Dict[str, int] = collections.Counter()
        self.records: Deque[Dict[str, Any]] = collections.deque(maxlen=LAST_RECORDS)
        self.pass_times: Deque[float] = collections.deque()
        self.passed_units: Set[str] = set()
        self.units_seen: Set[str] = set()

    def restore(self, log: Path) -> None:
        """Counts the log's records: the shift's into the totals, every
        one into the units that passed and the units seen."""
        for record in read_log(log):
            self.units_seen.add(record["unit"])
            if record["result"] == "ok":
                self.passed_units.add(record["unit"])
            t = record_time(record)
            if t is not None and t >= self.begins:
                self._count(record, None, t.timestamp())

    def _roll(self) -> None:
        """A new shift once its start has come: the totals begin again."""
        begins = shift_start(datetime.datetime.now().astimezone(), self.starts)
        if begins != self.begins:
            self.begins = begins
            self.passed = self.failed = self.interrupted = 0
            self.failures_by_step.clear()
            self.records.clear()

    def add(self, record: Dict[str, Any], step: Optional[str]) -> None:
        """A run that ended now (``step``: the stable name of the step it
        failed in, when the run knows it)."""
        self._roll()
        if record.get("unit"):
            self.units_seen.add(record["unit"])
            if record.get("result") == "ok":
                self.passed_units.add(record["unit"])
        now = datetime.datetime.now().timestamp()
        self._count(record, step, now)

    def _count(self, record: Dict[str, Any], step: Optional[str], when: float) -> None:
        result = record.get("result")
        if result == "ok":
            self.passed += 1
            self.pass_times.append(when)
        elif result == "interrupted":
            self.interrupted += 1
        else:
            self.failed += 1
            self.failures_by_step[step or failure_step(record.get("error"))] += 1
        self.records.appendleft(_shown(record))

    def totals(self) -> Dict[str, Any]:
        self._roll()
        now = datetime.datetime.now().timestamp()
        while self.pass_times and self.pass_times[0] < now - PER_HOUR_WINDOW:
            self.pass_times.popleft()
        runs = self.passed + self.failed
        return {
            "passed": self.passed,
            "failed": self.failed,
            "interrupted": self.interrupted,
            "yield": round(100 * self.passed / runs, 1) if runs else None,
            "per_hour": sum(1 for t in self.pass_times if t <= now),
            "failures_by_step": dict(sorted(self.failures_by_step.items(), key=lambda kv: -kv[1])),
            "shift_start": self.begins.isoformat(timespec="minutes"),
        }


def _shown(record: Dict[str, Any]) -> Dict[str, Any]:
    """A record as the dashboard shows it (a number that is not finite is
    left out: it has no JSON form)."""
    seconds = record.get("seconds")
    if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or not math.isfinite(seconds):
        seconds = None
    return {"time": record.get("time") if isinstance(record.get("time"), str) else None,
            "unit": record.get("unit"), "result": record.get("result"),
            "error": record.get("error") if isinstance(record.get("error"), str) else None,
            "seconds": seconds}


def parse_starts(value: Any, key: str) -> List[Tuple[int, int]]:
    """["06:00", "14:00", "22:00"]: the times of day when a shift begins."""
    import re

    from .job import JobError

    if not isinstance(value, list) or not value:
        raise JobError(f"{key}: a list of times of day (\"06:00\")")
    out = []
    for item in value:
        m = re.fullmatch(r"([01][0-9]|2[0-3]):([0-5][0-9])", item) if isinstance(item, str) else None
        if m is None:
            raise JobError(f"{key}: {item!r} is not a time of day HH:MM")
        out.append((int(m.group(1)), int(m.group(2))))
    if len(set(out)) != len(out):
        raise JobError(f"{key}: a time given twice")
    return sorted(out)
