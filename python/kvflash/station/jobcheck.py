"""The whole job checked before anything opens.

:func:`check` runs on a job file that has been read (:func:`.job.load`
calls it last) and refuses, naming the key of the first mistake, what
would otherwise fail every unit at run time, after its pool numbers were
drawn:

- two slots on one link (the same serial device, also through another
  name of it, or the same debug server);
- two ``[[data]]`` entries whose bytes overlap;
- through the library's check of a plan (:meth:`kvflash.Plan.check`),
  as a run makes it before its link opens: every slot's link, the log
  (its file or folder), and the plan (every image read and placed: its
  format, its block, its size, overlaps) with every ``[[data]]`` entry as
  a value of the length its units get.

No link is opened, no number drawn and nothing written.
"""

from __future__ import annotations

import ipaddress
import os
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from .job import DataConfig, JobConfig, JobError, SlotConfig


def _link_of(slot: SlotConfig) -> Tuple[str, str]:
    """What names a slot's link, so that two names of one link compare
    equal: a device by its real path (/dev/serial/by-path/... is a link to
    /dev/ttyUSB0), a server by its address and port, ``localhost`` taken
    for 127.0.0.1. No name is looked up: a check makes no network call."""
    if slot.serial:
        return ("serial", os.path.realpath(slot.serial))
    host = slot.host.lower()
    if host == "localhost":
        host = "127.0.0.1"
    try:
        host = str(ipaddress.ip_address(host))
    except ValueError:
        pass
    return ("server", f"{host}:{slot.port}")


def _links(slots: Sequence[SlotConfig]) -> None:
    seen: Dict[Tuple[str, str], int] = {}
    for i, slot in enumerate(slots):
        link = _link_of(slot)
        if link in seen:
            other = slots[seen[link]]
            raise JobError(f"slot[{i}].{link[0]}: {slot.link} is the link of slot {other.name} too "
                           "(one module per link)")
        seen[link] = i


def _plain(data: DataConfig) -> bool:
    """An entry of bytes (a number, a column, fixed bytes); a layout's
    block or a key or certificate is checked where it is read
    (provision.py)."""
    return getattr(data, "layout", None) is None and getattr(data, "provision", None) is None


def data_sample(job: JobConfig, data: DataConfig) -> bytes:
    """A value of a ``[[data]]`` entry as long as the longest its units
    get: the range's last number (a serial number's text is longest there;
    a MAC address is always 6 bytes), the column's longest value, or the
    fixed bytes."""
    if data.pool is not None:
        r = job.pool.ranges[data.pool]
        return r.data(r.last)
    if data.column is not None:
        values = [bytes.fromhex(u.values[data.column].replace(":", "")) for u in job.units.rows]
        return max(values, key=len)
    return data.value or b""


def _span(address: int, size: int) -> str:
    return f"0x{address:08X}-0x{address + size - 1:08X}"


def _data_overlaps(job: JobConfig, samples: List[bytes]) -> None:
    for j, (d, sample) in enumerate(zip(job.data, samples)):
        for i in range(j):
            other, size = job.data[i], len(samples[i])
            if not sample or not size:
                continue
            if d.address < other.address + size and other.address < d.address + len(sample):
                raise JobError(f"data[{j}].address: {_span(d.address, len(sample))} overlaps data[{i}] "
                               f"({_span(other.address, size)})")


def _refusal(e: Exception) -> str:
    """The library's failure line, with the lines that explain it."""
    detail = getattr(e, "detail", "") or ""
    lines = [line.strip() for line in detail.splitlines() if line.strip()]
    return f"{e} ({'; '.join(lines)})" if lines else str(e)


def _plan(job: JobConfig, samples: List[bytes]) -> None:
    import kvflash

    from . import runner

    def refused(what: Callable[[], None]) -> Optional[Exception]:
        try:
            what()
        except (kvflash.PlanError, ValueError, TypeError) as e:
            return e
        return None

    def plan(images=(), log=None):
        return runner.build_plan(job.plan, (), None, log, list(images))

    # Each slot's link as the library takes it, and the log as a run
    # opens it (its file or folder; nothing is written).
    for i, slot in enumerate(job.slots):
        kind = "serial" if slot.serial else "server"
        e = refused(lambda: plan().check(runner.link_of(slot)))
        if e is not None:
            raise JobError(f"slot[{i}].{kind}: {_refusal(e)}")
    e = refused(lambda: plan(log=job.log).check())
    if e is not None:
        raise JobError(f"log: {_refusal(e)}")

    # The plan's entries in the job file's order, each with its key and
    # what it is (the library's line names a step, not the entry).
    entries: List[Tuple[str, Callable[[], kvflash.Image]]] = []
    for i, image in enumerate(job.plan.images):
        entries.append((f"plan.image[{i}]: {image.path.name}",
                        lambda image=image: runner.plan_image(image)))
    for j, (d, sample) in enumerate(zip(job.data, samples)):
        if not _plain(d):
            continue
        entries.append((f"data[{j}]: {len(sample)} bytes at {_span(d.address, len(sample))}",
                        lambda d=d, sample=sample: kvflash.Image.data(d.address, sample)))

    def check(count: int) -> Optional[Exception]:
        return refused(lambda: plan(make() for _, make in entries[:count]).check())

    failure = check(len(entries))
    if failure is None:
        return
    # The first entry that the plan cannot take: each plan of the first n
    # entries holds all that the one before held.
    for n in range(len(entries) + 1):
        e = check(n)
        if e is not None:
            key = entries[n - 1][0] if n else "plan"
            raise JobError(f"{key}: {_refusal(e)}")
    raise JobError(f"plan: {_refusal(failure)}")


def check(job: JobConfig) -> None:
    """Refuses the job (:class:`JobError`, by key) with a mistake that
    would fail its units at run time."""
    _links(job.slots)
    samples = [data_sample(job, d) if _plain(d) else b"" for d in job.data]
    _data_overlaps(job, samples)
    _plan(job, samples)
