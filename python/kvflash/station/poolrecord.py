"""The record of a run that drew numbers from the pool, written once its
numbers are settled.

The engine appends a run's record when the run ends, before the station
has committed, given back or quarantined the unit's numbers. For a job
that draws numbers the engine therefore writes into a staging file of the
station's own (one per slot, beside the log); the station settles the
numbers, adds what became of them (the record's ``"pool"``), and appends
the record to the log itself, with the chain's ``"prev"`` as the engine
writes it: under an exclusive lock on the whole log (flock, as the
engine's), the digest of the last line read under that lock, a newline
first when the last line lacks one, a torn write cut back, then fsync.
A pass whose numbers could not be committed goes into the log as the
failure it is.

A station that ends between the two (killed, power cut) leaves its staging
files; the next station on the log appends their records with
``"pool": {"settled": false, ...}`` and as failures, as their numbers were
never committed (the pool's sweep quarantines them).
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import itertools
import secrets
import stat
from pathlib import Path
from typing import Any, Dict, List, Optional

_TAIL_BLOCK = 4096


def _tail_digest(fd: int, size: int) -> Optional[tuple]:
    """(digest of the last line, whether it lacks its newline), or None when
    the log cannot be read."""
    try:
        end = size
        needs_newline = False
        if end:
            last = os.pread(fd, 1, end - 1)
            if last == b"\n":
                end -= 1
            else:
                needs_newline = True
        begin = end
        while begin > 0:
            start = max(begin - _TAIL_BLOCK, 0)
            block = os.pread(fd, begin - start, start)
            k = block.rfind(b"\n")
            if k >= 0:
                begin = start + k + 1
                break
            begin = start
        digest = hashlib.sha256()
        at = begin
        while at < end:
            chunk = os.pread(fd, min(end - at, _TAIL_BLOCK), at)
            if not chunk:
                return None
            digest.update(chunk)
            at += len(chunk)
        return digest.hexdigest(), needs_newline
    except OSError:
        return None


def append_record(path: Path, record: Dict[str, Any]) -> None:
    """Appends one record to the log, chained as the engine chains them."""
    record = {k: v for k, v in record.items() if k != "prev"}
    line = json.dumps(record, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    try:
        fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
        readable = True
    except PermissionError:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
        readable = False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        info = os.fstat(fd)
        regular = stat.S_ISREG(info.st_mode)
        tail = _tail_digest(fd, info.st_size) if regular and readable else None
        whole = line
        if tail is not None:
            whole = ("\n" if tail[1] else "") + line[:-1] + (',' if len(line) > 2 else '') + \
                f'"prev":"{tail[0]}"}}'
        data = (whole + "\n").encode("utf-8")
        try:
            written = os.write(fd, data)
            if written != len(data):
                raise OSError(5, "a part of the record only")
        except OSError:
            if regular:
                os.ftruncate(fd, info.st_size)
            raise
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
        if regular:
            os.fsync(fd)
    finally:
        os.close(fd)


class Staging:
    """This station's staging files beside the log, and the lock that says
    it is alive (held as long as the station runs)."""

    def __init__(self, log: Path) -> None:
        self.log = log
        self._token = secrets.token_hex(6)
        self._runs = itertools.count(1)
        self._lock_path = self._name(self._token, "lock")
        self._lock_fd = os.open(self._lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self._lock_fd, fcntl.LOCK_EX)

    def _name(self, token: str, what: str) -> Path:
        return self.log.parent / f".{self.log.name}.{token}.{what}"

    def path(self, slot: str) -> Path:
        """A new staging file for a slot's run."""
        path = self._name(self._token, f"{slot}.{next(self._runs)}.pending")
        path.unlink(missing_ok=True)
        return path

    def done(self, staged: Path) -> None:
        staged.unlink(missing_ok=True)

    def recover(self) -> List[Dict[str, Any]]:
        """Appends the records that stations which have ended left staged;
        returns them."""
        recovered = []
        prefix = f".{self.log.name}."
        for lock in sorted(self.log.parent.glob(f"{glob_escape(prefix)}*.lock")):
            if lock == self._lock_path:
                continue
            try:
                fd = os.open(lock, os.O_RDWR | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue  # its station still runs
                token = lock.name[len(prefix):-len(".lock")]
                for staged in sorted(self.log.parent.glob(f"{glob_escape(prefix + token)}.*.pending")):
                    for raw in staged.read_bytes().splitlines():
                        try:
                            record = json.loads(raw)
                        except ValueError:
                            continue
                        if not isinstance(record, dict):
                            continue
                        unsettled(record)
                        append_record(self.log, record)
                        recovered.append(record)
                    staged.unlink(missing_ok=True)
                lock.unlink(missing_ok=True)
            finally:
                os.close(fd)
        return recovered

    def close(self) -> None:
        os.close(self._lock_fd)
        self._lock_path.unlink(missing_ok=True)


def glob_escape(text: str) -> str:
    return "".join(f"[{c}]" if c in "*?[" else c for c in text)


def failed(record: Dict[str, Any], error: str) -> None:
    """Turns a pass into a failure at the pool's step."""
    if record.get("result") == "ok":
        record["result"] = "failed"
        record["exit"] = 1
        record["error"] = error
        if "errorImage" in record:
            record["errorImage"] = None


def unsettled(record: Dict[str, Any]) -> None:
    record.pop("prev", None)
    failed(record, "Pool: the station ended before it committed the unit's numbers")
    pool = {"numbers": [], "untouched": False, "settled": False}
    place(record, pool)


def place(record: Dict[str, Any], pool: Dict[str, Any]) -> None:
    """The "pool" key after every key of the engine's record."""
    record.pop("prev", None)
    record["pool"] = pool
