"""The station's checkpoints of its log: every N records and when it stops,
the log's size and last digest signed with the station's Ed25519 key,
appended beside the log (LOG.checkpoints) and the newest kept in a witness
(the pool's database, or a file the job names). See kvflash.checkpoint for
the format and what it proves.

The job file::

    [checkpoint]
    key_file = "station.key"   # Ed25519 private key (PEM), mode 0600, this user's
    every = 100                # records between checkpoints
    witness = "pool"           # or a file: "/srv/witness/line1.checkpoint", or a
                               # postgresql:// URL of a database of its own
    origin = "kv-log/line1"    # the log's name (default: host and path)
"""

from __future__ import annotations

import sys
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

from .. import checkpoint as ck


@dataclass(frozen=True)
class CheckpointConfig:
    key: ck.SigningKey  # its repr is <secret>
    every: int
    witness: str  # "pool" or a file's path
    origin: Optional[str]


def parse(raw: Any, folder: Path, has_pool: bool) -> CheckpointConfig:
    """The [checkpoint] table; JobError names the key."""
    from .job import JobError, _int, _known, _str, _table

    t = _table(raw, "checkpoint")
    _known(t, "checkpoint", ("key_file", "every", "witness", "origin"))
    path = folder / _str(t.get("key_file"), "checkpoint.key_file")
    try:
        key = ck.SigningKey.load(path)
    except ck.CheckpointError as e:
        raise JobError(f"checkpoint.key_file: {e}") from None
    every = _int(t.get("every", 100), "checkpoint.every", 1, 1_000_000)
    # The default witness is the pool's database, where it is there: a file
    # beside the log could be rewritten with it.
    witness = t.get("witness", "pool" if has_pool else None)
    if witness is None:
        raise JobError("checkpoint.witness: name a file kept apart from the log, or give the job a [pool]")
    witness = _str(witness, "checkpoint.witness")
    if witness == "pool" and not has_pool:
        raise JobError("checkpoint.witness: \"pool\" needs a [pool]")
    if witness != "pool" and not witness.startswith(("postgresql://", "postgres://")):
        witness = str(folder / witness)
    origin = t.get("origin")
    if origin is not None:
        origin = _str(origin, "checkpoint.origin")
        if any(c.isspace() for c in origin) or "+" in origin or not origin.isprintable():
            raise JobError("checkpoint.origin: printable, without spaces or '+'")
    return CheckpointConfig(key, every, witness, origin)


class Sealer:
    """Seals the job's log every ``every`` records the station wrote, on a
    thread of its own (a witness database that is away never holds a
    slot), and once more when asked (the station's stop). A seal that is
    refused or fails (the log no longer holds its checkpoint, the witness
    cannot be reached) is kept as ``error`` and printed; the runs go on,
    and the next try comes ``every`` records later."""

    def __init__(self, config: CheckpointConfig, log: Path, pool_database: Optional[str]) -> None:
        self.config = config
        self.log = log
        self._database = pool_database
        self._lock = threading.Lock()  # the count and the thread
        self._sealing = threading.Lock()  # one seal at a time
        self._thread: Optional[threading.Thread] = None
        self._since = 0
        self.last: Optional[ck.Checkpoint] = None
        self.error: Optional[str] = None

    def _witness(self):
        if self.config.witness == "pool":
            return ck.DatabaseWitness(self._database or "")
        if self.config.witness.startswith(("postgresql://", "postgres://")):
            return ck.DatabaseWitness(self.config.witness)
        return ck.FileWitness(Path(self.config.witness))

    def record_written(self) -> None:
        with self._lock:
            self._since += 1
            if self._since < self.config.every or (self._thread is not None and self._thread.is_alive()):
                return
            self._since = 0
            self._thread = threading.Thread(target=self.seal_now, name="checkpoint", daemon=True)
            self._thread.start()

    def wait(self) -> None:
        """Waits for a seal under way."""
        with self._lock:
            thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def seal_now(self) -> None:
        with self._sealing:
            self._seal()

    def _seal(self) -> None:
        if not self.log.exists():
            return  # nothing written yet: nothing to sign
        witness = None
        try:
            witness = self._witness()
            cp = ck.seal(self.log, self.config.key, self.config.origin, witness)
            if cp is not None:
                self.last = cp
            self.error = None
        except (ck.CheckpointError, OSError) as e:
            self.error = str(e)
            print(f"kv_station: checkpoint: {e}", file=sys.stderr, flush=True)
        finally:
            if witness is not None:
                witness.close()
