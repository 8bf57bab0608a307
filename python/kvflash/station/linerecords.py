"""The line's records in a database: every station's records in the table
``records`` of the pool's database (PostgreSQL for several stations, SQLite
on one machine), put there through each station's outbox, so that the
line's yield report reads them all at once (``kv_station report --database
URL``).

One row a record: its id (the outbox's, the primary key: a record sent
twice is kept once), the station and its host, the station's sequence
number, the record's time, unit and result, and the record itself as JSON.
Every statement is parameterised.
"""

from __future__ import annotations

import datetime
import json
import sqlite3
from typing import Any, Dict, List, Sequence, Tuple

TABLE = "records"

_CREATE = (f"CREATE TABLE IF NOT EXISTS {TABLE} (id TEXT PRIMARY KEY, station TEXT NOT NULL, "
           "host TEXT NOT NULL, seq BIGINT NOT NULL, time TEXT, unit TEXT, result TEXT, "
           "record TEXT NOT NULL, received TEXT NOT NULL)")


class RecordStore:
    """A connection to the database that holds the line's records."""

    def __init__(self, url: str) -> None:
        self._pg = url.startswith(("postgresql://", "postgres://"))
        if self._pg:
            import psycopg2  # python3-psycopg2

            self._errors: Tuple[type, ...] = (psycopg2.Error,)
            self._db = psycopg2.connect(url, connect_timeout=10)
        else:
            self._errors = (sqlite3.Error,)
            self._db = sqlite3.connect(url, timeout=30)
        try:
            self._run(_CREATE)
        except BaseException:
            self.close()
            raise

    def _run(self, sql: str, params: Sequence[Any] = ()) -> List[Tuple[Any, ...]]:
        cur = self._db.cursor()
        try:
            cur.execute(sql.replace("?", "%s") if self._pg else sql, tuple(params))
            rows = cur.fetchall() if cur.description else []
            self._db.commit()
        except BaseException:
            self._db.rollback()
            raise
        return rows

    def put(self, envelope: Dict[str, Any]) -> None:
        """One record as the outbox sends it ({"id", "seq", "station",
        "host", "record"}); a second put of the same id changes nothing."""
        record = envelope["record"]
        now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
        self._run(f"INSERT INTO {TABLE} (id, station, host, seq, time, unit, result, record, received) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                  (envelope["id"], envelope["station"], envelope["host"], envelope["seq"],
                   record.get("time"), record.get("unit"), record.get("result"),
                   json.dumps(record, separators=(",", ":")), now))

    def records(self) -> List[Dict[str, Any]]:
        """Every record, oldest first."""
        rows = self._run(f"SELECT record FROM {TABLE} ORDER BY time, station, seq")
        out = []
        for (text,) in rows:
            try:
                value = json.loads(text)
            except ValueError:
                continue
            if isinstance(value, dict):
                out.append(value)
        return out

    def close(self) -> None:
        try:
            self._db.close()
        except self._errors:
            pass
