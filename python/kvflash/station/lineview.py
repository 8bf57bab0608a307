"""The line view: every station that writes its records into the line's
database (the table ``records`` that :mod:`.linerecords` fills through
each station's outbox), as the dashboard shows it beside its own slots.

For each station (the job ``name`` and the host that its records carry)
the shift's totals, counted as the station's own shift counts them
(passed, failed, and interrupted apart and out of the yield; units passed
in the last hour), its last records in the shift and when it last wrote
(its newest record's time, and when the database took it).

Read on request, and bounded:

- every statement is parameterised and read-only (a PostgreSQL session
  that is read only; SQLite opened ``mode=ro``, so a missing file is never
  made), and answers a bounded number of rows (``MAX_STATIONS`` stations,
  ``LAST_RECORDS`` records each);
- a database that is away or slow never holds the request: connecting,
  each statement and the whole answer have time limits, and the query
  runs on a thread of its own that at most one request at a time starts
  (the others that come meanwhile take its answer), so that a silent
  database ties up one thread, not one per request. What the page gets is
  then a reason, as JSON (:class:`LineAway`).

Times in the table are the records' own: UTC, ISO 8601 with milliseconds
(``2026-12-18T06:00:00.000Z``), which sort as text; the bounds are written
the same way.
"""

from __future__ import annotations

import datetime
import json
import socket
import sqlite3
import threading
import urllib.parse
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .linerecords import TABLE
from .shift import _shown

# Stations shown at most (a line has a few; a table that holds more is
# cut, newest writers first, and says so).
MAX_STATIONS = 64
# Records shown per station.
LAST_RECORDS = 5
# Seconds: to reach the database; for one statement; for the whole answer
# (what a request waits at most before it is told the database is away).
CONNECT_SECONDS = 3
STATEMENT_SECONDS = 5
ANSWER_SECONDS = 8.0
# The window of "units passed in the last hour" (as the station's shift).
PER_HOUR_SECONDS = 3600


class LineAway(Exception):
    """The line's database cannot be read now; the text says why, without
    the database's password."""


def _utc_text(t: datetime.datetime) -> str:
    """A time as the records write theirs (they then compare as text)."""
    t = t.astimezone(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def shown_url(url: str) -> str:
    """The database as a person may see it: without a user's password."""
    if url.startswith(("postgresql://", "postgres://")):
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        netloc = host + (f":{parts.port}" if parts.port else "")
        return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))
    return url


def _connect(url: str) -> Tuple[Any, bool, Tuple[type, ...]]:
    """A read-only connection: (connection, is PostgreSQL, its errors)."""
    if url.startswith(("postgresql://", "postgres://")):
        import psycopg2  # python3-psycopg2

        # libpq's own limits: connecting, each statement on the server, and
        # a peer that takes the bytes but never answers (tcp_user_timeout,
        # milliseconds, with keep-alives for a line that went quiet).
        db = psycopg2.connect(url, connect_timeout=CONNECT_SECONDS,
                              options=f"-c statement_timeout={STATEMENT_SECONDS * 1000}",
                              keepalives=1, keepalives_idle=2, keepalives_interval=1, keepalives_count=2,
                              tcp_user_timeout=STATEMENT_SECONDS * 1000)
        db.set_session(readonly=True, autocommit=True)
        return db, True, (psycopg2.Error,)
    # mode=ro: a database file that is not there yet is an error, not a new
    # empty file beside the station.
    db = sqlite3.connect(f"file:{urllib.parse.quote(url)}?mode=ro", uri=True, timeout=STATEMENT_SECONDS,
                         check_same_thread=False)
    return db, False, (sqlite3.Error,)


def _rows(db: Any, pg: bool, sql: str, params: Sequence[Any]) -> List[Tuple[Any, ...]]:
    cur = db.cursor()
    try:
        cur.execute(sql.replace("?", "%s") if pg else sql, tuple(params))
        return cur.fetchall()
    finally:
        cur.close()


def _no_table(error: BaseException) -> bool:
    """Whether the error says the table is not there (no station has
    written yet): an empty line, not a fault."""
    code = getattr(error, "pgcode", None)
    return code == "42P01" or "no such table" in str(error)


def read_line(url: str, shift_begins: datetime.datetime, now: Optional[datetime.datetime] = None
              ) -> Dict[str, Any]:
    """The line as the database holds it now (blocks up to the limits
    above; raises LineAway)."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    since = _utc_text(shift_begins)
    hour = _utc_text(now - datetime.timedelta(seconds=PER_HOUR_SECONDS))
    try:
        db, pg, errors = _connect(url)
    except Exception as e:  # psycopg2.Error, sqlite3.Error, OSError
        raise LineAway(f"the line's database {shown_url(url)} cannot be reached: {_text(e)}") from None
    try:
        # Every station that ever wrote (newest writer first), with what it
        # did in the shift; one more row than shown tells that some are cut.
        stations = _rows(db, pg, f"""
            SELECT station, host,
                   SUM(CASE WHEN result = 'ok' AND time >= ? THEN 1 ELSE 0 END),
                   SUM(CASE WHEN result = 'failed' AND time >= ? THEN 1 ELSE 0 END),
                   SUM(CASE WHEN result = 'interrupted' AND time >= ? THEN 1 ELSE 0 END),
                   SUM(CASE WHEN result = 'ok' AND time >= ? THEN 1 ELSE 0 END),
                   MAX(time), MAX(received)
            FROM {TABLE} GROUP BY station, host
            ORDER BY MAX(received) DESC, station, host LIMIT ?""",
                         (since, since, since, hour, MAX_STATIONS + 1))
        recent = _rows(db, pg, f"""
            SELECT station, host, record FROM (
                SELECT station, host, record, ROW_NUMBER() OVER (
                    PARTITION BY station, host ORDER BY time DESC, seq DESC) AS n
                FROM {TABLE} WHERE time >= ?) AS last
            WHERE n <= ? ORDER BY station, host, n""", (since, LAST_RECORDS))
    except errors as e:
        if _no_table(e):
            stations, recent = [], []
        else:
            raise LineAway(f"the line's database {shown_url(url)}: {_text(e)}") from None
    finally:
        try:
            db.close()
        except errors:
            pass
    records: Dict[Tuple[str, str], List[Dict[str, Any]]] = {}
    for station, host, text in recent:
        try:
            record = json.loads(text)
        except (TypeError, ValueError):
            continue
        if isinstance(record, dict) and isinstance(record.get("unit"), str) \
                and record.get("result") in ("ok", "failed", "interrupted"):
            records.setdefault((station, host), []).append(_shown(record))
    out = []
    for station, host, passed, failed, interrupted, per_hour, last_time, last_received in stations[:MAX_STATIONS]:
        passed, failed, interrupted, per_hour = (int(v or 0) for v in (passed, failed, interrupted, per_hour))
        out.append({
            "station": station, "host": host,
            "passed": passed, "failed": failed, "interrupted": interrupted,
            "yield": _yield(passed, failed), "per_hour": per_hour,
            "last_time": last_time, "last_received": last_received,
            "records": records.get((station, host), []),
        })
    out.sort(key=lambda s: (s["station"], s["host"]))
    passed, failed = sum(s["passed"] for s in out), sum(s["failed"] for s in out)
    return {
        "database": shown_url(url),
        "shift_start": shift_begins.isoformat(timespec="minutes"),
        "stations": out,
        "more": len(stations) > MAX_STATIONS,
        "totals": {"passed": passed, "failed": failed,
                   "interrupted": sum(s["interrupted"] for s in out),
                   "yield": _yield(passed, failed), "per_hour": sum(s["per_hour"] for s in out)},
    }


def _yield(passed: int, failed: int) -> Optional[float]:
    runs = passed + failed
    return round(100 * passed / runs, 1) if runs else None


def _text(e: BaseException) -> str:
    # The first line: libpq's message (never the URL's password).
    return (str(e).strip().splitlines() or [type(e).__name__])[0]


class LineView:
    """The line view of one station: at most one query at a time, and an
    answer (or LineAway) within ANSWER_SECONDS."""

    answer_seconds = ANSWER_SECONDS

    def __init__(self, url: str, station: str, shift_begins: Any) -> None:
        self.url = url
        self.station = station
        self.host = socket.gethostname()
        self._shift_begins = shift_begins  # () -> the shift's start (the station's)
        self._lock = threading.Lock()
        self._pending: Optional[Dict[str, Any]] = None

    def get(self) -> Dict[str, Any]:
        """The line now; raises LineAway."""
        with self._lock:
            pending = self._pending
            if pending is None:
                pending = {"done": threading.Event(), "value": None, "error": None}
                self._pending = pending
                threading.Thread(target=self._query, args=(pending,), name="line view", daemon=True).start()
        if not pending["done"].wait(self.answer_seconds):
            raise LineAway(f"the line's database {shown_url(self.url)} did not answer within "
                           f"{self.answer_seconds:g} s")
        if pending["error"] is not None:
            raise LineAway(pending["error"])
        value = dict(pending["value"])
        value["stations"] = [{**s, "this": s["station"] == self.station and s["host"] == self.host}
                             for s in value["stations"]]
        return value

    def _query(self, pending: Dict[str, Any]) -> None:
        try:
            pending["value"] = read_line(self.url, self._shift_begins())
        except LineAway as e:
            pending["error"] = str(e)
        except Exception as e:  # a fault of the query: said, never a traceback
            pending["error"] = f"the line's database {shown_url(self.url)}: {type(e).__name__}: {_text(e)}"
        finally:
            with self._lock:
                if self._pending is pending:
                    self._pending = None
            pending["done"].set()
