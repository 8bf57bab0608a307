"""The number pool: MAC addresses and serial numbers, none issued twice.

A number moves through these states, each move one transaction that checks
the state it leaves (and the holder, for a reservation), so that two
stations can never both move it:

    (never issued) --reserve--> reserved --commit-----> committed   (for good)
                     free -----/        \\--give back--> free
                                         \\--quarantine-> quarantined
    quarantined --operator release--> free

- **reserve**: when a unit's run starts; the number is tied to the unit
  and to the station process that holds it (:class:`Holder`: host,
  process id and start time, machine id, boot id, PID namespace and a
  random id of the process; the holder renews a heartbeat in the
  database). Numbers given back are issued again first, lowest first; then
  the range's next number.
- **commit**: when the unit passed. A committed number is never issued
  again.
- after a failure or a stop, **give back** or **quarantine**, as the job
  file says. A quarantined number is not issued until an operator releases
  it; the same unit run again gets its own quarantined number back
  (:meth:`Pool.reclaim`), never another unit.
- **a station that crashed** leaves its reservations behind. They are
  never issued again by themselves: the unit may already hold the number in
  its flash (the crash may have come after the copy), so giving it back
  could put one MAC address on two units. A station that starts, and
  ``kv_station pool JOB status``, move the reservations of holders that
  have surely gone to quarantined (note "holder gone"): a process of this
  machine, boot and PID namespace that has ended, or a holder whose
  heartbeat is older than its bound. Any other holder (another machine,
  a container, a copy of this machine) may be alive and keeps its
  reservations. Both wait for an operator's release
  (``kv_station pool JOB release RANGE VALUE``) after a look at the unit;
  a reservation whose holder may be alive is released only with --force.

A unit draws each range once (:func:`draw`), and :func:`settle` says what
its numbers become after its run; a station may hold a lease of numbers
to run on while the database is away (lease.py).

Backends: SQLite (a file: one machine, any number of station processes;
every change is a ``BEGIN IMMEDIATE`` transaction, which takes the
database's write lock first) and PostgreSQL (a ``postgresql://`` URL:
several machines; the range's row is locked ``FOR UPDATE`` while a number
is drawn, and free numbers are picked ``FOR UPDATE SKIP LOCKED``). In both
the pair (range, number) is the table's primary key, a second line against
a double issue. Every statement is parameterised: no value from a job file
or a unit is ever part of the SQL text.
"""

from __future__ import annotations

import datetime
import os
import re
import secrets
import socket
import sqlite3
import threading
import time
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .job import PoolConfig, RangeConfig


class PoolError(Exception):
    """The pool refused: the message says why (no numbers left, a number
    that was not in the state the move needs)."""


class PoolAway(PoolError):
    """The database cannot be reached (a PostgreSQL server that is down or
    cut off): nothing was done, and the move may be made again later."""


_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS kv_pool_range (
        name TEXT PRIMARY KEY,
        kind TEXT NOT NULL,
        first_value BIGINT NOT NULL,
        last_value BIGINT NOT NULL,
        next_value BIGINT NOT NULL,
        prefix TEXT)""",
    """CREATE TABLE IF NOT EXISTS kv_pool_number (
        range_name TEXT NOT NULL REFERENCES kv_pool_range (name),
        value BIGINT NOT NULL,
        state TEXT NOT NULL CHECK (state IN ('reserved', 'committed', 'free', 'quarantined')),
        unit TEXT,
        holder TEXT,
        changed TEXT NOT NULL,
        note TEXT,
        PRIMARY KEY (range_name, value))""",
    "CREATE INDEX IF NOT EXISTS kv_pool_number_state ON kv_pool_number (range_name, state, value)",
)

# Any fixed number: PostgreSQL's lock that keeps two stations from
# creating the tables at the same moment.
_PG_SCHEMA_LOCK = 0x6B76706F


def _process_start(pid: int) -> Optional[str]:
    """The process's start time in clock ticks since boot (Linux), which
    tells a process from a later one with the same id."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read().decode("ascii", "replace")
    except OSError:
        return None
    # The command name may hold spaces and parentheses: fields follow the last ')'.
    return stat.rsplit(")", 1)[1].split()[19]


def _read_id(path: str) -> str:
    """A file's one line of letters and digits (a machine or boot id), or
    "" when it cannot be read or holds anything else."""
    try:
        with open(path, encoding="ascii") as f:
            text = f.read().strip().replace("-", "")
    except (OSError, UnicodeDecodeError):
        return ""
    return text if re.fullmatch(r"[0-9A-Za-z]{1,64}", text) else ""


def _pid_namespace() -> str:
    try:
        link = os.readlink("/proc/self/ns/pid")  # "pid:[4026531836]"
    except OSError:
        return ""
    found = re.fullmatch(r"pid:\[([0-9]+)\]", link)
    return found.group(1) if found else ""


@dataclass(frozen=True)
class Holder:
    """A station process as the holder of reservations. The host name is
    for people; what tells processes apart is the machine id
    (/etc/machine-id), the boot (/proc/sys/kernel/random/boot_id: a copied
    machine id is still another boot), the PID namespace (a container
    has its own process ids) and a random id of the process. Written as
    ``host/pid/start/machine/boot/pidns/random``."""

    host: str
    pid: int
    start: str
    machine: str
    boot: str
    pidns: str
    token: str

    @property
    def text(self) -> str:
        return "/".join((self.host, str(self.pid), self.start, self.machine, self.boot, self.pidns,
                         self.token))

    @staticmethod
    def parse(text: Optional[str]) -> Optional["Holder"]:
        """The holder, or None for a name of an earlier version
        (host/pid/start) or of anything else."""
        parts = (text or "").split("/")
        if len(parts) != 7 or not parts[1].isdigit():
            return None
        return Holder(parts[0], int(parts[1]), *parts[2:])

    def provably_gone(self) -> bool:
        """Whether this holder is a process of this very machine, boot and
        PID namespace that has ended. Anything that cannot be seen from
        here (another machine, a container, an unreadable id) is not."""
        me = _this_holder()
        if not (self.machine and self.boot and self.pidns):
            return False
        if (self.machine, self.boot, self.pidns) != (me.machine, me.boot, me.pidns):
            return False
        now = _process_start(self.pid)
        if now is None:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return True
            except PermissionError:
                return False
            return False
        return now != self.start


_holder_lock = threading.Lock()
_holder: Optional[Holder] = None


def _this_holder() -> Holder:
    """This process's holder; made once per process (a forked child makes
    its own)."""
    global _holder
    with _holder_lock:
        pid = os.getpid()
        if _holder is None or _holder.pid != pid:
            _holder = Holder(socket.gethostname().replace("/", "_") or "localhost", pid,
                             _process_start(pid) or str(int(time.time())),
                             _read_id("/etc/machine-id"), _read_id("/proc/sys/kernel/random/boot_id"),
                             _pid_namespace(), secrets.token_hex(8))
        return _holder


def holder_id() -> str:
    """This process as a holder (see :class:`Holder`)."""
    return _this_holder().text


# A holder renews its heartbeat at least this often while it runs...
BEAT_EVERY = 30.0
# ... and is taken for gone once its heartbeat is older than this (plus
# its lease's length, when it holds a lease: a station on a lease may not
# reach the database for that long).
HOLDER_TIMEOUT = 600.0


def _holder_gone(holder: str, age: Optional[float], timeout: Optional[float]) -> bool:
    """Whether a holder has ended: provably (a process of this machine,
    boot and namespace that is no more), or its heartbeat is older than
    its bound. A holder without a heartbeat (of an earlier version) that
    cannot be seen is never taken for gone: an operator releases its
    numbers with --force."""
    parsed = Holder.parse(holder)
    if parsed is not None and parsed.provably_gone():
        return True
    return age is not None and age > (timeout if timeout is not None else HOLDER_TIMEOUT)


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


@dataclass(frozen=True)
class Number:
    range: str
    value: int
    text: str


class Pool:
    """A connection to the pool of a job; one per thread that uses it (the
    station gives every run its own)."""

    def __init__(self, config: PoolConfig, holder: Optional[str] = None) -> None:
        self.config = config
        self.holder = holder or holder_id()
        # How long this holder may stay away from the database (a lease).
        self.silence = float(config.lease_seconds) if config.lease else 0.0
        self._pg = config.database.startswith(("postgresql://", "postgres://"))
        if self._pg:
            import psycopg2  # python3-psycopg2, only for a PostgreSQL pool

            try:
                # A server that does not answer is given up after 10 s.
                self._db = psycopg2.connect(config.database, connect_timeout=10)
            except psycopg2.OperationalError as e:
                raise PoolAway(f"pool database: {str(e).strip()}") from e
            self._errors: Tuple[type, ...] = (psycopg2.Error,)
        else:
            # Autocommit mode: every transaction is begun here, IMMEDIATE.
            # A busy database is waited for up to 30 s (sqlite's own wait).
            self._db = sqlite3.connect(config.database, timeout=30, isolation_level=None,
                                       check_same_thread=False)
            self._errors = (sqlite3.Error,)
            # Several stations that open a new pool at once race for the
            # change to WAL, and SQLite reports that race as "locked" at
            # once, without its busy wait: tried again, as any clash.
            for attempt in range(50):
                try:
                    self._db.execute("PRAGMA journal_mode=WAL")
                    break
                except sqlite3.OperationalError as e:
                    if attempt == 49 or "locked" not in str(e):
                        self._db.close()
                        raise PoolError(f"pool database: {e}") from e
                    time.sleep(0.01 * (attempt + 1))
            self._db.execute("PRAGMA foreign_keys=ON")
        try:
            self._setup()
        except BaseException:
            self.close()
            raise

    # -- transactions ---------------------------------------------------------

    def _sql(self, text: str) -> str:
        return text.replace("?", "%s") if self._pg else text

    def _transaction(self, work):
        """Runs work(execute) in one transaction; commits, or rolls back
        and raises."""
        if self._pg:
            cursor = self._db.cursor()
        else:
            cursor = self._db.cursor()
            cursor.execute("BEGIN IMMEDIATE")

        def execute(text: str, params: Sequence[Any] = ()) -> Any:
            cursor.execute(self._sql(text), tuple(params))
            return cursor

        try:
            result = work(execute)
        except BaseException:
            self._db.rollback() if self._pg else cursor.execute("ROLLBACK")
            raise
        if self._pg:
            self._db.commit()
        else:
            cursor.execute("COMMIT")
        return result

    def _setup(self) -> None:
        def work(execute):
            if self._pg:
                execute("SELECT pg_advisory_xact_lock(?)", (_PG_SCHEMA_LOCK,))
                made = execute("SELECT to_regclass('kv_pool_number_state')").fetchone()[0]
            else:
                made = execute("SELECT name FROM sqlite_master WHERE type = 'index' "
                               "AND name = 'kv_pool_number_state'").fetchone()
            # Only when missing: PostgreSQL's CREATE INDEX IF NOT EXISTS
            # locks the table before it looks, against the running draws.
            if not made:
                for statement in _SCHEMA:
                    execute(statement)
            self._migrate(execute)
            for r in self.config.ranges.values():
                self._refuse_overlap(execute, r)
                execute("INSERT INTO kv_pool_range (name, kind, first_value, last_value, next_value) "
                        "VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                        (r.name, r.kind, r.first, r.last, r.first))
                # A range made before the prefix was kept takes its job's.
                execute("UPDATE kv_pool_range SET prefix = ? WHERE name = ? AND prefix IS NULL",
                        (r.prefix, r.name))
                row = execute("SELECT kind, first_value, last_value, prefix FROM kv_pool_range WHERE name = ?",
                              (r.name,)).fetchone()
                if tuple(row[:3]) != (r.kind, r.first, r.last) or (r.kind != "mac" and row[3] != r.prefix):
                    raise PoolError(f"pool range {r.name}: the database has it as {row[0]} "
                                    f"{r.text(row[1])} to {r.text(row[2])}; a range in use is not changed")

        self._retry(work)

    def _migrate(self, execute) -> None:
        """What a database made by an earlier version lacks: the ranges'
        prefix, the holders' heartbeats."""
        if self._pg:
            columns = {row[0] for row in execute(
                "SELECT column_name FROM information_schema.columns WHERE table_name = 'kv_pool_range' "
                "AND table_schema = current_schema()").fetchall()}
        else:
            columns = {row[1] for row in execute("PRAGMA table_info(kv_pool_range)").fetchall()}
        if "prefix" not in columns:
            execute("ALTER TABLE kv_pool_range ADD COLUMN prefix TEXT")
        # The holders' heartbeats: seconds since 1970 by the database's
        # clock (PostgreSQL's; SQLite's machine is the stations' own), and
        # how long each may stay silent before it is taken for gone.
        execute("CREATE TABLE IF NOT EXISTS kv_pool_holder (holder TEXT PRIMARY KEY, "
                "beat DOUBLE PRECISION NOT NULL, timeout DOUBLE PRECISION NOT NULL)")

    def _refuse_overlap(self, execute, r: RangeConfig) -> None:
        """Refuses a range whose numbers are also another range's of the
        database, whatever its name (a renamed range over the same numbers
        too): one number would be issued once from each. A range of an
        earlier version without its prefix is taken as overlapping any
        number range, as it cannot be told apart."""
        rows = execute("SELECT name, kind, prefix, first_value, last_value FROM kv_pool_range "
                       "WHERE name <> ? AND kind = ? AND first_value <= ? AND last_value >= ? "
                       "ORDER BY name", (r.name, r.kind, r.last, r.first)).fetchall()
        for name, kind, prefix, first, last in rows:
            if kind == "mac" or prefix is None or prefix == r.prefix:
                raise PoolError(f"pool range {r.name}: its numbers {r.text(max(first, r.first))} to "
                                f"{r.text(min(last, r.last))} are in the database's range {name} too; "
                                "a number is never in two ranges")

    def _clock(self, execute) -> float:
        if self._pg:
            return float(execute("SELECT EXTRACT(EPOCH FROM clock_timestamp())").fetchone()[0])
        return time.time()

    def _beat(self, execute) -> None:
        now = self._clock(execute)
        timeout = HOLDER_TIMEOUT + self.silence
        if execute("UPDATE kv_pool_holder SET beat = ?, timeout = ? WHERE holder = ?",
                   (now, timeout, self.holder)).rowcount != 1:
            execute("INSERT INTO kv_pool_holder (holder, beat, timeout) VALUES (?, ?, ?)",
                    (self.holder, now, timeout))

    def beat(self) -> None:
        """Renews this holder's heartbeat (the station does, every
        BEAT_EVERY seconds, and every draw does)."""
        self._retry(self._beat)

    def _holders(self, execute) -> Dict[str, Tuple[float, float]]:
        """Every holder's heartbeat: its age in seconds, and its bound."""
        now = self._clock(execute)
        return {h: (now - float(beat), float(timeout)) for h, beat, timeout in
                execute("SELECT holder, beat, timeout FROM kv_pool_holder").fetchall()}

    def holders(self) -> Dict[str, Tuple[float, float]]:
        """Every holder's heartbeat: its age in seconds, and its bound."""
        return self._retry(self._holders)

    def close(self) -> None:
        try:
            self._db.close()
        except self._errors:
            pass

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _range(self, name: str) -> RangeConfig:
        try:
            return self.config.ranges[name]
        except KeyError:
            raise PoolError(f"no pool range {name!r}") from None

    # -- the moves ------------------------------------------------------------

    def reserve(self, range_name: str, unit: Optional[str]) -> Number:
        """A number for the unit: one given back, lowest first, else the
        range's next. Raises :class:`PoolError` when none is left. A unit
        of None is the number's own text (a unit id drawn from the pool)."""
        r = self._range(range_name)

        def owner(value: int) -> str:
            return unit if unit is not None else r.text(value)
        lock = " FOR UPDATE" if self._pg else ""
        skip = " FOR UPDATE SKIP LOCKED" if self._pg else ""

        def work(execute):
            self._beat(execute)
            row = execute("SELECT next_value, last_value FROM kv_pool_range WHERE name = ?" + lock,
                          (r.name,)).fetchone()
            free = execute("SELECT value FROM kv_pool_number WHERE range_name = ? AND state = 'free' "
                           "ORDER BY value LIMIT 1" + skip, (r.name,)).fetchone()
            if free is not None:
                value = free[0]
                moved = execute("UPDATE kv_pool_number SET state = 'reserved', unit = ?, holder = ?, "
                                "changed = ?, note = NULL WHERE range_name = ? AND value = ? "
                                "AND state = 'free'", (owner(value), self.holder, _now(), r.name, value))
                if moved.rowcount != 1:
                    raise PoolError(f"pool range {r.name}: {r.text(value)} was taken meanwhile")
                return value
            value, last = row
            if value > last:
                raise PoolError(f"pool range {r.name}: no numbers left (the last, {r.text(last)}, is issued)")
            moved = execute("UPDATE kv_pool_range SET next_value = next_value + 1 "
                            "WHERE name = ? AND next_value = ?", (r.name, value))
            if moved.rowcount != 1:
                raise PoolError(f"pool range {r.name}: drawn by another station meanwhile")
            execute("INSERT INTO kv_pool_number (range_name, value, state, unit, holder, changed) "
                    "VALUES (?, ?, 'reserved', ?, ?, ?)", (r.name, value, owner(value), self.holder, _now()))
            return value

        value = self._retry(work)
        return Number(r.name, value, r.text(value))

    def lease(self, counts: Dict[str, int], seconds: float) -> Dict[str, List[Number]]:
        """Up to ``counts[range]`` numbers of each range for this holder's
        lease, all in one transaction: reserved for it with no unit yet
        (given back ones first, lowest first, then the range's next).
        Fewer where a range runs out."""
        ranges = [self._range(name) for name in sorted(counts) if counts[name] > 0]
        lock = " FOR UPDATE" if self._pg else ""
        skip = " FOR UPDATE SKIP LOCKED" if self._pg else ""
        until = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
                 ).isoformat(timespec="seconds")
        note = f"leased until {until}"

        def draw(execute, r: RangeConfig, count: int) -> List[int]:
            value, last = execute("SELECT next_value, last_value FROM kv_pool_range WHERE name = ?" + lock,
                                  (r.name,)).fetchone()
            free = [row[0] for row in execute(
                "SELECT value FROM kv_pool_number WHERE range_name = ? AND state = 'free' "
                "ORDER BY value LIMIT ?" + skip, (r.name, count)).fetchall()]
            for v in free:
                moved = execute("UPDATE kv_pool_number SET state = 'reserved', unit = NULL, holder = ?, "
                                "changed = ?, note = ? WHERE range_name = ? AND value = ? AND state = 'free'",
                                (self.holder, _now(), note, r.name, v))
                if moved.rowcount != 1:
                    raise PoolError(f"pool range {r.name}: {r.text(v)} was taken meanwhile")
            new = list(range(value, min(value + count - len(free), last + 1)))
            if new:
                moved = execute("UPDATE kv_pool_range SET next_value = ? WHERE name = ? AND next_value = ?",
                                (new[-1] + 1, r.name, value))
                if moved.rowcount != 1:
                    raise PoolError(f"pool range {r.name}: drawn by another station meanwhile")
                for v in new:
                    execute("INSERT INTO kv_pool_number (range_name, value, state, unit, holder, changed, note) "
                            "VALUES (?, ?, 'reserved', NULL, ?, ?, ?)", (r.name, v, self.holder, _now(), note))
            return free + new

        def work(execute):
            self._beat(execute)
            # The ranges in the order of their names: two stations lock
            # them in one order, never in a cycle.
            return {r.name: draw(execute, r, counts[r.name]) for r in ranges}

        drawn = self._retry(work)
        return {r.name: [Number(r.name, v, r.text(v)) for v in drawn[r.name]] for r in ranges}

    def bind(self, number: Number, unit: str) -> None:
        """A number of this holder's lease is the unit's now."""
        def work(execute):
            return execute("UPDATE kv_pool_number SET unit = ?, note = NULL, changed = ? WHERE range_name = ? "
                           "AND value = ? AND state = 'reserved' AND holder = ?",
                           (unit, _now(), number.range, number.value, self.holder)).rowcount

        if self._retry(work) != 1:
            raise PoolError(f"pool range {number.range}: {number.text} is no longer reserved by this "
                            "station (released by an operator?)")

    def reclaim(self, range_name: str, value: int, unit: str) -> Optional[Number]:
        """The unit's own number again, for a rerun of the same unit: taken
        when it is quarantined for this unit, or free; None otherwise."""
        r = self._range(range_name)

        def work(execute):
            return execute("UPDATE kv_pool_number SET state = 'reserved', holder = ?, changed = ?, "
                           "note = NULL, unit = ? WHERE range_name = ? AND value = ? AND "
                           "(state = 'free' OR (state = 'quarantined' AND unit = ?))",
                           (self.holder, _now(), unit, r.name, value, unit)).rowcount

        return Number(r.name, value, r.text(value)) if self._retry(work) == 1 else None

    def _move(self, number: Number, to: str, note: Optional[str]) -> None:
        def work(execute):
            return execute("UPDATE kv_pool_number SET state = ?, changed = ?, note = ?, "
                           "holder = CASE WHEN ? = 'free' THEN NULL ELSE holder END "
                           "WHERE range_name = ? AND value = ? AND state = 'reserved' AND holder = ?",
                           (to, _now(), note, to, number.range, number.value, self.holder)).rowcount

        if self._retry(work) != 1:
            raise PoolError(f"pool range {number.range}: {number.text} is no longer reserved by this "
                            "station (released by an operator?)")

    def commit(self, number: Number) -> None:
        """The unit passed: the number is its own for good."""
        self._move(number, "committed", None)

    def give_back(self, number: Number) -> None:
        self._move(number, "free", None)

    def quarantine(self, number: Number, note: str) -> None:
        self._move(number, "quarantined", note[:200])

    def settle_failure(self, number: Number, note: str) -> None:
        """After a failed or stopped run: as the job file says."""
        if self.config.on_failure == "release":
            self.give_back(number)
        else:
            self.quarantine(number, note)

    # -- the operator ---------------------------------------------------------

    def sweep(self) -> List[Tuple[str, int, str]]:
        """Quarantines the reservations of holders on this machine that have
        ended; returns them (range, number, holder)."""

        def find(execute):
            return execute("SELECT range_name, value, holder FROM kv_pool_number "
                           "WHERE state = 'reserved'").fetchall(), self._holders(execute)

        rows, beats = self._retry(find)
        gone = [tuple(row) for row in rows
                if row[2] != self.holder and _holder_gone(row[2], *beats.get(row[2], (None, None)))]
        swept = []
        for range_name, value, holder in gone:
            def work(execute, range_name=range_name, value=value, holder=holder):
                return execute("UPDATE kv_pool_number SET state = 'quarantined', changed = ?, "
                               "note = ? WHERE range_name = ? AND value = ? AND state = 'reserved' "
                               "AND holder = ?", (_now(), f"holder gone: {holder}", range_name,
                                                  value, holder)).rowcount

            if self._retry(work) == 1:
                swept.append((range_name, value, holder))
        return swept

    def release(self, range_name: str, value: int, force: bool = False) -> str:
        """An operator gives a quarantined or reserved number back; a
        committed one is refused, and so is a reservation whose holder may
        still be running its unit, unless ``force``. Returns the state it
        left."""
        r = self._range(range_name)

        def work(execute):
            row = execute("SELECT state, unit, holder FROM kv_pool_number WHERE range_name = ? AND value = ?",
                          (r.name, value)).fetchone()
            if row is None:
                raise PoolError(f"pool range {r.name}: {r.text(value)} was never issued")
            state, unit, holder = row
            if state not in ("quarantined", "reserved"):
                raise PoolError(f"pool range {r.name}: {r.text(value)} is {state}, not quarantined or reserved")
            if state == "reserved" and not force:
                age, timeout = self._holders(execute).get(holder, (None, None))
                if not _holder_gone(holder, age, timeout):
                    beat = "no heartbeat" if age is None else f"heartbeat {age:.0f} s ago"
                    raise PoolError(f"pool range {r.name}: {r.text(value)} is reserved for unit {unit} by "
                                    f"the station {holder} ({beat}), which may still be running it; "
                                    "--force releases it anyway")
            execute("UPDATE kv_pool_number SET state = 'free', holder = NULL, changed = ?, note = ? "
                    "WHERE range_name = ? AND value = ? AND state = ? AND holder IS NOT DISTINCT FROM ?",
                    (_now(), "released by an operator", r.name, value, state, holder))
            return state

        return self._retry(work)

    def numbers(self, range_name: Optional[str] = None) -> List[Dict[str, Any]]:
        """Every number issued so far, with its state, unit and holder."""

        def work(execute):
            if range_name is None:
                return execute("SELECT range_name, value, state, unit, holder, changed, note "
                               "FROM kv_pool_number ORDER BY range_name, value").fetchall()
            return execute("SELECT range_name, value, state, unit, holder, changed, note FROM "
                           "kv_pool_number WHERE range_name = ? ORDER BY value", (range_name,)).fetchall()

        keys = ("range", "value", "state", "unit", "holder", "changed", "note")
        return [dict(zip(keys, row)) for row in self._retry(work)]

    def ranges(self) -> Dict[str, Dict[str, int]]:
        """Per range: its size, the numbers never issued, and the count in each state."""
        out: Dict[str, Dict[str, int]] = {}

        def work(execute):
            rows = execute("SELECT name, first_value, last_value, next_value FROM kv_pool_range").fetchall()
            counts = execute("SELECT range_name, state, COUNT(*) FROM kv_pool_number "
                             "GROUP BY range_name, state").fetchall()
            return rows, counts

        rows, counts = self._retry(work)
        for name, first, last, nxt in rows:
            out[name] = {"size": last - first + 1, "unissued": last - nxt + 1, "reserved": 0,
                         "committed": 0, "free": 0, "quarantined": 0}
        for name, state, count in counts:
            out.setdefault(name, {})[state] = count
        return out

    def _retry(self, work):
        """A transaction, tried again when the database reports a clash
        (SQLite busy beyond its wait, a PostgreSQL serialization failure
        or deadlock): nothing of a failed try stays."""
        for attempt in range(20):
            try:
                return self._transaction(work)
            except PoolError:
                raise
            except self._errors as e:
                if self._gone_away(e):
                    raise PoolAway(f"pool database: {e}".strip()) from e
                if attempt == 19 or not self._transient(e):
                    raise PoolError(f"pool database: {e}".strip()) from e
                time.sleep(0.01 * (attempt + 1))
        raise AssertionError("unreachable")

    def _gone_away(self, e: BaseException) -> bool:
        """The connection to a PostgreSQL server broke (the server stopped,
        the network is away)."""
        if not self._pg:
            return False
        import psycopg2

        return isinstance(e, psycopg2.InterfaceError) or bool(getattr(self._db, "closed", 0))

    def _transient(self, e: BaseException) -> bool:
        if self._pg:
            return getattr(e, "pgcode", None) in ("40001", "40P01", "23505")
        return isinstance(e, sqlite3.OperationalError) and "locked" in str(e)


class Heartbeat:
    """Renews this process's heartbeat every BEAT_EVERY seconds on a
    thread of its own, while the station runs; a database that cannot be
    reached is tried again at the next beat."""

    def __init__(self, config: PoolConfig, every: float = BEAT_EVERY, also=None) -> None:
        self._config = config
        self._every = every
        self._also = also  # called after every beat (a lease's flush)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="pool-heartbeat", daemon=True)
        self._thread.start()

    def _loop(self) -> None:
        pool: Optional[Pool] = None
        while not self._stop.wait(self._every):
            try:
                if pool is None:
                    pool = Pool(self._config)
                pool.beat()
                if self._also is not None:
                    self._also()
            except (PoolError, OSError, Exception):  # noqa: B902: away now, tried at the next beat
                if pool is not None:
                    pool.close()
                pool = None
        if pool is not None:
            pool.close()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


# -- a unit's numbers ----------------------------------------------------------
#
# A unit draws each range once: its id (when ids come from the pool), then
# one number of every other range that its [[data]] name; data from the
# range of its own id is its id.


def draw(pool: "Pool", job, unit_id: str, reclaim: List[Number], numbers: List[Number],
         more: Sequence[str] = ()) -> Tuple[str, Dict[str, Number]]:
    """Draws the unit's numbers into ``numbers`` (so that what was drawn
    before a refusal is settled too); returns the unit's id and its number
    of each range: the ranges of the job's data entries and ``more`` (those
    of its layouts and certificate), each once. A rerun (``reclaim``: its
    numbers of the last run) gets its own numbers back where it can, and
    its own id or nothing."""
    by_range: Dict[str, Number] = {}
    units_range = job.units.pool
    if units_range:
        if not unit_id:
            got = pool.reserve(units_range, None)
            unit_id = got.text
        else:
            value = next((n.value for n in reclaim if n.range == units_range and n.text == unit_id), None)
            got = pool.reclaim(units_range, value, unit_id) if value is not None else None
            if got is None:
                raise PoolError(f"pool range {units_range}: {unit_id} cannot be had back")
        numbers.append(got)
        by_range[units_range] = got
    for name in [d.pool for d in job.data if d.pool] + list(more):
        if name in by_range:
            continue
        got = None
        old = next((n for n in reclaim if n.range == name), None)
        if old is not None:
            got = pool.reclaim(name, old.value, unit_id)
        if got is None:
            got = pool.reserve(name, unit_id)
        numbers.append(got)
        by_range[name] = got
    return unit_id, by_range


def settle(pool: "Pool", job, numbers: List[Number], unit_id: str, passed: bool, untouched: bool,
           why: str) -> Tuple[Dict[str, Any], Optional[str]]:
    """Settles the unit's numbers after its run: committed on a pass; after
    a failure or a stop, given back when nothing reached the module
    (``untouched``: the run was refused by its check or its link did not
    open, so no number can be on it), else as ``pool.on_failure`` says,
    except the unit's own id (drawn from the pool), which names a board in
    the log once its run reached the module and is never given to another
    board: it is quarantined for a rerun of the same unit. Returns the
    record's "pool" and the first refusal (a pass whose numbers could not
    be committed is a failure)."""
    entries = []
    error: Optional[str] = None
    for n in numbers:
        names_board = n.range == job.units.pool and n.text == unit_id and not untouched
        made = None
        try:
            if passed:
                made = pool.commit(n)
                state = "committed"
            elif untouched or (job.pool.on_failure == "release" and not names_board):
                made = pool.give_back(n)
                state = "free"
            else:
                made = pool.quarantine(n, f"{unit_id}: {why}")
                state = "quarantined"
        except PoolError as e:
            error = error or f"Pool: {e}"
            state = None
        entry = {"range": n.range, "number": n.text, "state": state}
        if made is False:  # a lease's move, kept until the database answers
            entry["pending"] = True
        entries.append(entry)
    record: Dict[str, Any] = {"numbers": entries, "untouched": untouched}
    if error:
        record["error"] = error
    return record, error
