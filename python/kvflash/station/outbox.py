"""The durable outbox: every record the station writes to its log also
goes, in order, to the receivers the job names (the line's MES over HTTP,
the line's database), and is never lost when one is away.

A record is first stored in a SQLite file beside the log (``LOG.outbox``,
synchronous and in WAL mode), in the same step that puts it among the
station's last records; only then is it sent. Each receiver has its own
cursor (the last record it took) and its own thread: the next record is
sent until it is taken, with a back-off that doubles from ``retry_first_ms``
up to ``retry_max_ms``; a record is never skipped, so the order holds. A
record that every receiver took is deleted. A station that restarts goes on
from the cursors. A record may reach a receiver twice (taken, then the
station stopped before the cursor moved): every record carries its own id,
in the body (``"id"``) and in the ``X-KV-Record-Id`` header, so that the
receiver drops the second one; the database does so by its primary key.

HTTP receivers (``[[outbox.post]]``) get a POST of the JSON body::

    {"id": "...", "seq": 12, "station": "line1", "host": "...", "record": {...}}

with ``X-KV-Signature: sha256=HEX``, the HMAC-SHA256 of the body's bytes
under the receiver's secret (read from ``secret_file``, which only the
station's user may read; never logged, shown as ``<secret>``). Any 2xx
answer takes the record; anything else, a redirect included, is tried
again. Connections are direct (no proxy from the environment) and an
``https://`` receiver's certificate is checked against the system's CAs.

The database receiver (``[outbox] database = true``: the pool's database)
puts each record into the table ``records`` (see :mod:`.linerecords`).
"""

from __future__ import annotations

import hashlib
import hmac
import json
import socket
import sqlite3
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

from .. import checkpoint as ck


class Secret:
    """An HMAC key. Its repr and str never show it."""

    def __init__(self, raw: bytes) -> None:
        self._raw = raw

    def sign(self, body: bytes) -> str:
        return hmac.new(self._raw, body, hashlib.sha256).hexdigest()

    def __repr__(self) -> str:
        return "<secret>"

    __str__ = __repr__

    def __reduce__(self):
        raise TypeError("a secret is not pickled")


@dataclass(frozen=True)
class PostConfig:
    url: str
    secret: Secret

    @property
    def name(self) -> str:
        """The URL as shown: without a user or password in it."""
        parts = urllib.parse.urlsplit(self.url)
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        netloc = host + (f":{parts.port}" if parts.port else "")
        return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, parts.query, ""))


@dataclass(frozen=True)
class OutboxConfig:
    path: Path
    posts: Tuple[PostConfig, ...]
    database: Optional[str]  # a SQLite file or a postgresql:// URL
    retry_first: float  # seconds
    retry_max: float
    drain: float  # seconds a stop waits for receivers that take records


def parse(raw: Any, folder: Path, log: Path, pool_database: Optional[str]) -> Optional[OutboxConfig]:
    """The [outbox] table; JobError names the key. None when it names no
    receiver."""
    from .job import JobError, _int, _known, _str, _table

    t = _table(raw, "outbox")
    _known(t, "outbox", ("post", "database", "file", "retry_first_ms", "retry_max_ms", "drain_ms"))
    posts = []
    entries = t.get("post", [])
    if not isinstance(entries, list):
        raise JobError("outbox.post: [[outbox.post]] entries are needed")
    for i, entry in enumerate(entries):
        key = f"outbox.post[{i}]"
        e = _table(entry, key)
        _known(e, key, ("url", "secret_file"))
        url = _str(e.get("url"), f"{key}.url")
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise JobError(f"{key}.url: an http:// or https:// URL is needed")
        if parts.username or parts.password:
            raise JobError(f"{key}.url: no user or password in the URL (the secret file signs)")
        path = folder / _str(e.get("secret_file"), f"{key}.secret_file")
        try:
            raw_secret = ck.read_secret_file(path).strip()
        except ck.CheckpointError as err:
            raise JobError(f"{key}.secret_file: {err}") from None
        if len(raw_secret) < 16:
            raise JobError(f"{key}.secret_file: at least 16 bytes of secret are needed")
        posts.append(PostConfig(url, Secret(raw_secret)))
    database = t.get("database", False)
    if database is True:
        if pool_database is None:
            raise JobError("outbox.database: true needs a [pool] (its database takes the records)")
        database = pool_database
    elif database is False:
        database = None
    else:
        database = _str(database, "outbox.database")
        if not database.startswith(("postgresql://", "postgres://")):
            database = str(folder / database)
    first = _int(t.get("retry_first_ms", 1000), "outbox.retry_first_ms", 1, 3_600_000)
    most = _int(t.get("retry_max_ms", 300_000), "outbox.retry_max_ms", 1, 86_400_000)
    if most < first:
        raise JobError("outbox.retry_max_ms: below retry_first_ms")
    drain = _int(t.get("drain_ms", 10_000), "outbox.drain_ms", 0, 600_000)
    if not posts and database is None:
        return None
    path = folder / t["file"] if "file" in t else Path(str(log) + ".outbox")
    return OutboxConfig(path, tuple(posts), database, first / 1000, most / 1000, drain / 1000)


# ---------------------------------------------------------------------------


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None  # a redirect is an answer that did not take the record


_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect())


class _Target:
    """One receiver: its name in the outbox, how it takes a record, and its
    state as the dashboard shows it."""

    def __init__(self, name: str, deliver: Callable[[str, int, bytes], None],
                 close: Callable[[], None] = lambda: None) -> None:
        self.name = name
        self.deliver = deliver
        self.close = close
        self.error: Optional[str] = None
        self.failures = 0  # in a row
        self.thread: Optional[threading.Thread] = None


def _post(config: PostConfig) -> _Target:
    def deliver(record_id: str, seq: int, body: bytes) -> None:
        request = urllib.request.Request(config.url, data=body, method="POST", headers={
            "Content-Type": "application/json",
            "X-KV-Record-Id": record_id,
            "X-KV-Signature": "sha256=" + config.secret.sign(body),
        })
        try:
            with _OPENER.open(request, timeout=10) as answer:
                answer.read(65536)
                if not 200 <= answer.status < 300:
                    raise OSError(f"answered {answer.status}")
        except urllib.error.HTTPError as e:
            raise OSError(f"answered {e.code}") from None
        except urllib.error.URLError as e:
            raise OSError(str(e.reason)) from None

    return _Target("post " + config.name, deliver)


def _database(url: str) -> _Target:
    from .linerecords import RecordStore

    store: List[Optional[RecordStore]] = [None]

    def deliver(record_id: str, seq: int, body: bytes) -> None:
        if store[0] is None:
            store[0] = RecordStore(url)
        try:
            store[0].put(json.loads(body))
        except Exception:
            s, store[0] = store[0], None
            s.close()
            raise

    def close() -> None:
        if store[0] is not None:
            store[0].close()
            store[0] = None

    return _Target("database " + _shown(url), deliver, close)


def _shown(url: str) -> str:
    if url.startswith(("postgresql://", "postgres://")) and "@" in url:
        scheme, rest = url.split("://", 1)
        return f"{scheme}://{rest.rsplit('@', 1)[1]}"
    return url


class Outbox:
    """The outbox of one station process. ``put`` is called under the
    station's lock, in the order of the records; the receivers' threads
    send. ``on_change`` is called from a sender's thread, holding no lock
    of the outbox, when a receiver took a record or failed (``put`` does
    not call it: its caller holds the station's lock and shows the depth
    itself)."""

    def __init__(self, config: OutboxConfig, station: str,
                 on_change: Callable[[], None] = lambda: None) -> None:
        self.config = config
        self.station = station
        self.host = socket.gethostname()
        self.on_change = on_change
        self._cond = threading.Condition()
        self._closing = False
        self.error: Optional[str] = None
        try:
            self._db = sqlite3.connect(str(config.path), timeout=30, isolation_level=None,
                                       check_same_thread=False)
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=FULL")
            self._db.execute("CREATE TABLE IF NOT EXISTS kv_outbox_record (seq INTEGER PRIMARY KEY "
                             "AUTOINCREMENT, id TEXT NOT NULL UNIQUE, body BLOB NOT NULL)")
            self._db.execute("CREATE TABLE IF NOT EXISTS kv_outbox_target (target TEXT PRIMARY KEY, "
                             "delivered INTEGER NOT NULL)")
        except sqlite3.Error as e:
            raise OSError(f"outbox {config.path}: {e}") from None
        self.targets = [_post(p) for p in config.posts]
        if config.database is not None:
            self.targets.append(_database(config.database))
        with self._cond:
            self._db.execute("BEGIN IMMEDIATE")
            top = self._top()
            for t in self.targets:
                # A receiver new to this outbox takes the records from now on.
                self._db.execute("INSERT INTO kv_outbox_target (target, delivered) VALUES (?, ?) "
                                 "ON CONFLICT (target) DO NOTHING", (t.name, top))
            self._db.execute("COMMIT")
        for t in self.targets:
            t.thread = threading.Thread(target=self._send, args=(t,), name=f"outbox {t.name}", daemon=True)
            t.thread.start()

    # -- the records ----------------------------------------------------------

    def _top(self) -> int:
        row = self._db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'kv_outbox_record'").fetchone()
        return row[0] if row else 0

    def put(self, record: Dict[str, Any]) -> str:
        """Stores the record for every receiver (on disk when this returns)
        and wakes the senders; returns its id."""
        record_id = uuid.uuid4().hex
        with self._cond:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                seq = self._db.execute("INSERT INTO kv_outbox_record (id, body) VALUES (?, x'')",
                                       (record_id,)).lastrowid
                body = json.dumps({"id": record_id, "seq": seq, "station": self.station, "host": self.host,
                                   "record": record}, separators=(",", ":"), sort_keys=False).encode()
                self._db.execute("UPDATE kv_outbox_record SET body = ? WHERE seq = ?", (body, seq))
                self._db.execute("COMMIT")
            except BaseException:
                self._db.execute("ROLLBACK")
                raise
            self._cond.notify_all()
        return record_id

    def put_or_say(self, record: Dict[str, Any]) -> None:
        """put, for the station: a record that cannot be stored (a full
        disk) is said on standard error and in the view, and the run ends
        as it would have; the record is still in the log."""
        try:
            self.put(record)
        except (sqlite3.Error, OSError) as e:
            self.error = f"a record of unit {record.get('unit')} not stored: {e}"
            print(f"kv_station: outbox {self.config.path}: {self.error}", file=sys.stderr, flush=True)

    def _next(self, target: _Target) -> Optional[Tuple[int, str, bytes]]:
        with self._cond:
            return self._db.execute(
                "SELECT r.seq, r.id, r.body FROM kv_outbox_record r JOIN kv_outbox_target t "
                "ON t.target = ? WHERE r.seq > t.delivered ORDER BY r.seq LIMIT 1", (target.name,)).fetchone()

    def _taken(self, target: _Target, seq: int) -> None:
        with self._cond:
            self._db.execute("BEGIN IMMEDIATE")
            self._db.execute("UPDATE kv_outbox_target SET delivered = ? WHERE target = ? AND delivered < ?",
                             (seq, target.name, seq))
            names = [t.name for t in self.targets]
            marks = ",".join("?" * len(names))
            # Records that every receiver of this job took are done (a
            # receiver that the job no longer names waits for nothing).
            self._db.execute("DELETE FROM kv_outbox_record WHERE seq <= (SELECT MIN(delivered) FROM "
                             "kv_outbox_target WHERE target IN (" + marks + "))", names)
            self._db.execute("COMMIT")
            self._cond.notify_all()

    def _send(self, target: _Target) -> None:
        while True:
            with self._cond:
                if self._closing:
                    break
            row = self._next(target)
            if row is None:
                with self._cond:
                    if self._closing:
                        break
                    if self._next_locked(target) is None:
                        self._cond.wait()
                continue
            seq, record_id, body = row
            try:
                target.deliver(record_id, seq, bytes(body))
            except Exception as e:  # the receiver is away or refused: tried again
                target.failures += 1
                target.error = f"{type(e).__name__}: {e}" if not isinstance(e, OSError) else str(e)
                self.on_change()
                wait = min(self.config.retry_first * 2 ** (target.failures - 1), self.config.retry_max)
                with self._cond:
                    if not self._closing:
                        self._cond.wait(wait)
                continue
            target.failures, target.error = 0, None
            self._taken(target, seq)
            self.on_change()
        target.close()

    def _next_locked(self, target: _Target) -> Optional[Tuple[int, str, bytes]]:
        return self._db.execute(
            "SELECT r.seq FROM kv_outbox_record r JOIN kv_outbox_target t ON t.target = ? "
            "WHERE r.seq > t.delivered LIMIT 1", (target.name,)).fetchone()

    # -- the view -------------------------------------------------------------

    def pending(self) -> Dict[str, int]:
        with self._cond:
            rows = self._db.execute(
                "SELECT t.target, (SELECT COUNT(*) FROM kv_outbox_record r WHERE r.seq > t.delivered) "
                "FROM kv_outbox_target t").fetchall()
        names = {t.name for t in self.targets}
        return {name: n for name, n in rows if name in names}

    def view(self) -> Dict[str, Any]:
        """What the dashboard shows: the depth (records not yet taken by
        every receiver) and each receiver's own."""
        pending = self.pending()
        return {
            "depth": max(pending.values(), default=0),
            "error": self.error,
            "targets": [{"name": t.name, "pending": pending.get(t.name, 0), "error": t.error}
                        for t in self.targets],
        }

    def close(self) -> None:
        """Waits up to the drain time while the receivers take what is
        waiting (a receiver that fails is not waited for), then ends the
        senders. What is left stays for the next start."""
        end = time.monotonic() + self.config.drain
        while time.monotonic() < end:
            pending = self.pending()
            if all(pending.get(t.name, 0) == 0 or t.failures for t in self.targets):
                break
            with self._cond:
                self._cond.wait(0.05)
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        for t in self.targets:
            if t.thread is not None:
                t.thread.join(15)
        with self._cond:
            self._db.close()
