"""The station's HTTP API: what the dashboard's page and a machine (the
line's MES, a test rack) ask of the station. Every route is in
``openapi.json`` beside this file (served at ``/api/openapi.json``); a
test holds the server to it.

The server (dashboard.py) has made its checks before a route is reached:
the request's length and time, the host name, the token; for an action,
the page's nonce or a token in the Authorization header. Here a route
turns a request into the station's answer: a status and a JSON value.
Every refusal is ``{"ok": false, "reason": "..."}``.
"""

from __future__ import annotations

import json
import re
from http import HTTPStatus
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from .job import Unit
from .shift import read_log
from .station import Station

OPENAPI = Path(__file__).with_name("openapi.json")
# A unit id as the log and the CSV take it.
MAX_UNIT = 128

Answer = Tuple[int, Any]


def refused(status: int, reason: str) -> Answer:
    return status, {"ok": False, "reason": reason}


def openapi() -> bytes:
    return OPENAPI.read_bytes()


def get(station: Station, parts: List[str], line: Optional[Any] = None) -> Optional[Answer]:
    """A GET below /api (parts: the path's parts after "api"), or None
    when there is no such route. ``line``: the station's
    lineview.LineView, when its records go into the line's database."""
    if parts == ["line"]:
        return line_view(line)
    if parts == ["state"]:
        return HTTPStatus.OK, station.snapshot()
    if parts == ["shift"]:
        return HTTPStatus.OK, station.snapshot()["totals"]
    if len(parts) == 2 and parts[0] == "slots":
        slot = next((s for s in station.snapshot()["slots"] if s["name"] == parts[1]), None)
        if slot is None:
            return refused(HTTPStatus.NOT_FOUND, f"no slot {parts[1]}")
        return HTTPStatus.OK, slot
    if len(parts) == 3 and parts[0] == "units" and parts[2] == "records":
        unit = parts[1]
        records = [r for r in read_log(station.job.log) if r["unit"] == unit]
        return HTTPStatus.OK, {"unit": unit, "records": records}
    return None


def line_view(line: Optional[Any]) -> Answer:
    """Every station of the line from the line's database; 404 when this
    station's records do not go there, 503 with the reason when the
    database cannot be read now."""
    from .lineview import LineAway

    if line is None:
        return refused(HTTPStatus.NOT_FOUND, "this station's records do not go into a line database "
                       "([outbox] database in the job file)")
    try:
        return HTTPStatus.OK, line.get()
    except LineAway as e:
        return refused(HTTPStatus.SERVICE_UNAVAILABLE, str(e))


def post(station: Station, parts: List[str], body: bytes) -> Optional[Answer]:
    """A POST below /api, or None when there is no such route."""
    if parts == ["start-all"]:
        return HTTPStatus.OK, {"ok": True, "started": station.start_all()}
    if len(parts) != 3 or parts[0] != "slots" or parts[2] not in ("start", "stop", "again"):
        return None
    name, action = parts[1], parts[2]
    if name not in station.slots:
        return refused(HTTPStatus.NOT_FOUND, f"no slot {name}")
    if action == "start" and body.strip():
        try:
            request = json.loads(body)
        except ValueError:
            return refused(HTTPStatus.BAD_REQUEST, "the body is not JSON")
        if not isinstance(request, dict) or set(request) - {"unit", "rerun"}:
            return refused(HTTPStatus.BAD_REQUEST, 'the body is {"unit": ID, "rerun": true|false}')
        unit, rerun = request.get("unit"), request.get("rerun", False)
        if not isinstance(rerun, bool) or (unit is not None and not isinstance(unit, str)):
            return refused(HTTPStatus.BAD_REQUEST, "unit is a text, rerun true or false")
        why = start_unit(station, name, unit, rerun) if unit is not None else station.start(name)
    else:
        why = {"start": station.start, "stop": station.stop, "again": station.again}[action](name)
    if why:
        return refused(HTTPStatus.CONFLICT, why)
    return HTTPStatus.OK, {"ok": True, "slot": _slot(station, name)}


def _slot(station: Station, name: str) -> Dict[str, Any]:
    return next(s for s in station.snapshot()["slots"] if s["name"] == name)


def check_unit_id(station: Station, unit_id: str, rerun: bool) -> str:
    """Why a unit id given by a scan or a machine cannot run, or ""."""
    if not unit_id or len(unit_id.encode("utf-8")) > MAX_UNIT or not unit_id.isprintable():
        return f"a unit id is 1 to {MAX_UNIT} bytes of printable text"
    pattern = station.job.units.pattern
    if pattern is not None and not re.fullmatch(pattern, unit_id):
        return f"{unit_id} does not match the job's pattern {pattern}"
    if unit_id in station.shift.passed_units and not rerun:
        return f"{unit_id} has passed already (ask for a rerun to program it again)"
    return ""


def start_unit(station: Station, slot: str, unit_id: str, rerun: bool = False) -> str:
    """Binds a unit, by its id, to a slot and starts its run; "" or why not.

    - From scans (``[units] scan = true``): any id the job's pattern takes.
    - From the units' CSV: an id of the CSV that has not run yet (or, as a
      rerun, one that passed), with its row's data.
    - From the pool: refused; the pool names the units itself.
    """
    why = check_unit_id(station, unit_id, rerun)
    if why:
        return why
    units = station.job.units
    with station._lock:
        for other in station.slots.values():
            if other.state == "running" and other.unit_id == unit_id:
                return f"{unit_id} is running in slot {other.config.name}"
        if units.pool is not None:
            return f"the unit ids come from the pool range {units.pool}"
        taken = False
        if units.scan:
            unit: Optional[Unit] = Unit(unit_id)
        else:
            unit = station.units.take_id(unit_id)
            taken = unit is not None
            if unit is None and rerun:
                unit = next((u for u in units.rows if u.id == unit_id), None)
            if unit is None:
                known = any(u.id == unit_id for u in units.rows)
                return (f"{unit_id} has run already (ask for a rerun)" if known
                        else f"{unit_id} is not in the units' CSV")
        why = station._start(slot, unit)
        if why and taken:
            station.units.put_back(unit)
        return why
