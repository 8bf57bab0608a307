"""The whole job checked before anything opens.

:func:`check` runs on a job file that has been read (:func:`.job.load`
calls it last) and refuses, naming the key of the first mistake, what
would otherwise fail every unit at run time, after its pool numbers were
drawn:

- two slots on one link (the same serial device, also through another
  name of it, or the same debug server);
- a log whose folder is not there;
- two ``[[data]]`` entries whose bytes overlap;
- the plan, as the library checks it before a run (every image read and
  placed: its format, its block, its size, overlaps), with every
  ``[[data]]`` entry as a value of the length its units get.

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


def _log(log: Path) -> None:
    if log.is_dir():
        raise JobError(f"log: {log} is a folder")
    if not log.parent.is_dir():
        raise JobError(f"log: {log.parent}: no such folder")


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
            if d.address < other.address + size and other.address < d.address + len(sample):
                raise JobError(f"data[{j}].address: {_span(d.address, len(sample))} overlaps data[{i}] "
                               f"({_span(other.address, size)})")


def _library_check(plan) -> None:
    """The library's check of a plan: no link, no run, nothing written."""
    check = getattr(plan, "check", None)
    if check is not None:
        check()
        return
    _interim_check(plan)


def _interim_check(plan) -> None:
    """The library's placement rules for raw images and data, until the
    package checks a plan itself."""
    import kvflash

    spans = []
    for image in plan.images:
        if image.kind == "file":
            path = os.fsdecode(image.path)
            if not os.path.isfile(path) or not os.access(path, os.R_OK):
                raise ValueError(f"{path}: cannot be read")
            continue
        if image.kind == "block":
            address = list(kvflash.BLOCKS.values())[image.block_index]
        else:
            address = image.address
        block = next((b for b in kvflash.BLOCKS.values() if b <= address < b + kvflash.BLOCK_SIZE), None)
        name = "data" if image.kind == "data" else os.fsdecode(image.path)
        if block is None:
            raise ValueError(f"{name} at 0x{address:08X}: 0x{address:08X} lies in no flash block")
        if image.kind == "data":
            raw = image.bytes
        else:
            try:
                raw = Path(os.fsdecode(image.path)).read_bytes()
            except OSError as e:
                raise ValueError(f"{name}: {e.strerror}") from None
        if image.kind != "data" and (raw[:4] == b"\x7fELF" or raw[:1] == b":" or raw[:1] == b"S"
                                     and raw[1:2].isdigit()):
            raise ValueError(f"{name}: a file of addresses (HEX, S-record, ELF): give it without a block or address")
        room = block + kvflash.BLOCK_SIZE - address
        if not raw:
            raise ValueError(f"{name}: empty")
        if len(raw) > room:
            raise ValueError(f"{name} holds more than the {room} bytes from 0x{address:08X} to the end of its block")
        for other, start, bytes_ in spans:
            for a in range(max(start, address), min(start + len(bytes_), address + len(raw))):
                if bytes_[a - start] not in (raw[a - address], 0xFF):
                    raise ValueError(f"{other} and {name} differ at 0x{a:08X}")
        spans.append((name, address, raw))


def _plan(job: JobConfig, samples: List[bytes]) -> None:
    import kvflash

    from . import runner

    # The plan's entries in the job file's order, each with its key.
    entries: List[Tuple[str, Callable[[], kvflash.Image]]] = []
    for i, image in enumerate(job.plan.images):
        entries.append((f"plan.image[{i}]", lambda image=image: runner.plan_image(image)))
    for j, (d, sample) in enumerate(zip(job.data, samples)):
        entries.append((f"data[{j}]", lambda d=d, sample=sample: kvflash.Image.data(d.address, sample)))

    def check(count: int) -> Optional[Exception]:
        try:
            images = [make() for _, make in entries[:count]]
            _library_check(runner.build_plan(job.plan, (), None, None, images))
        except (kvflash.PlanError, ValueError, TypeError) as e:
            return e
        return None

    failure = check(len(entries))
    if failure is None:
        return
    # The first entry that the plan cannot take: each plan of the first n
    # entries holds all that the one before held.
    for n in range(len(entries) + 1):
        e = check(n)
        if e is not None:
            key = entries[n - 1][0] if n else "plan"
            raise JobError(f"{key}: {e}")
    raise JobError(f"plan: {failure}")


def check(job: JobConfig) -> None:
    """Refuses the job (:class:`JobError`, by key) with a mistake that
    would fail its units at run time."""
    _links(job.slots)
    _log(job.log)
    samples = [data_sample(job, d) for d in job.data]
    _data_overlaps(job, samples)
    _plan(job, samples)
