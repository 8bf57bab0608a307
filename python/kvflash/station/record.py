"""The record of a run that ended before the engine could write one (its
pool numbers could not be drawn, the library could not be loaded, a fault
of the station): appended to the log by the station, in the record format
and the chain the library writes, so that every run that started leaves
its record.

The append is the library's: under an exclusive lock on the file (flock),
the last line's SHA-256 as ``"prev"``, a newline first when the last line
lacks one, then synced.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import socket
from pathlib import Path
from typing import Any, Dict, List, Optional

from .job import PlanConfig, SlotConfig


def _now() -> str:
    t = datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def make(slot: SlotConfig, plan: PlanConfig, unit: Optional[str], result: str, error: str,
         seconds: float) -> Dict[str, Any]:
    """The record of a run that ended without one from the engine: nothing
    was erased or programmed ("images" is empty, as for a refused plan)."""
    import kvflash

    erase: List[Dict[str, Any]] = []
    for block, pages in plan.erase.items():
        erase.append({"block": block, "pages": pages if pages == "all" else list(pages)})
    link = {"serial": slot.serial} if slot.serial else {"server": f"{slot.host}:{slot.port}"}
    return {
        "time": _now(),
        "program": "kv_station",
        "version": kvflash.__version__,
        "host": socket.gethostname(),
        "unit": unit or None,
        "link": link,
        "erase": erase,
        "images": [],
        "result": result,
        "exit": 1,
        "error": error,
        "seconds": round(max(seconds, 0.0), 3),
        "errorImage": None,
    }


def _last_line_digest(fd: int) -> str:
    """The SHA-256 of the file's last line (without its newline); of
    nothing for an empty file."""
    size = os.fstat(fd).st_size
    if size == 0:
        return hashlib.sha256(b"").hexdigest()
    # Backwards a block at a time to the newline before the last line.
    end = size
    if os.pread(fd, 1, size - 1) == b"\n":
        end -= 1
    begin, block = end, 65536
    while begin > 0:
        start = max(begin - block, 0)
        chunk = os.pread(fd, begin - start, start)
        k = chunk.rfind(b"\n")
        if k >= 0:
            begin = start + k + 1
            break
        begin = start
    digest = hashlib.sha256()
    at = begin
    while at < end:
        chunk = os.pread(fd, min(block, end - at), at)
        if not chunk:
            break
        digest.update(chunk)
        at += len(chunk)
    return digest.hexdigest()


def append(log: Path, record: Dict[str, Any]) -> None:
    """Appends the record to the log; OSError when it cannot."""
    line = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
    try:
        import fcntl
    except ImportError:  # Windows: no flock; the library's lock is not taken
        fcntl = None
    flags = os.O_RDWR | os.O_APPEND | os.O_CREAT | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOCTTY", 0)
    fd = os.open(log, flags, 0o666)
    try:
        if fcntl is not None:
            fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            size = os.fstat(fd).st_size
            first = b"\n" if size and os.pread(fd, 1, size - 1) != b"\n" else b""
            prev = _last_line_digest(fd)
            whole = first + (line[:-1] + f',"prev":"{prev}"}}').encode("utf-8") + b"\n"
            written = os.write(fd, whole)
            if written != len(whole):
                os.ftruncate(fd, size)
                raise OSError(f"{log}: a record written in part")
        finally:
            if fcntl is not None:
                fcntl.flock(fd, fcntl.LOCK_UN)
        os.fsync(fd)
    finally:
        os.close(fd)
