"""The line view: every station that writes its records into the line's
database, as one station's dashboard shows it (GET /api/line and the
page's tab), with two stations writing into one PostgreSQL server of the
test's own, and a database that is away, slow or not there yet."""

from __future__ import annotations

import datetime
import http.client
import json
import os
import socket
import threading
from pathlib import Path

import pytest

from conftest import artifacts, wait_until

from kvflash.station.dashboard import DashboardServer
from kvflash.station.job import Unit, load
from kvflash.station.linerecords import RecordStore
from kvflash.station.station import Station
from test_api import _check, _document

TOKEN = "line-view-token-0123456789abcdef"


def _job(folder: Path, name: str, slot: str, database: str, shift_start: str) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "app.bin").write_bytes(bytes(range(256)) * 4)
    (folder / "units.csv").write_text("unit\n" + "".join(f"SN-{i}\n" for i in range(1, 10)))
    path = folder / "job.toml"
    path.write_text(f"""
name = "{name}"
log = "run.jsonl"
[[slot]]
name = "S1"
{slot}
[plan]
erase = {{ AF1 = [0] }}
[[plan.image]]
file = "app.bin"
block = "AF1"
[units]
csv = "units.csv"
[outbox]
database = "{database}"
retry_first_ms = 5
retry_max_ms = 50
[dashboard]
shift_starts = ["{shift_start}"]
""")
    return path


def _shift_start() -> str:
    # An hour ago: the records of the test fall in the shift whatever the
    # time of day (a start at midnight would cut a test run at 23:59).
    return (datetime.datetime.now() - datetime.timedelta(hours=1)).strftime("%H:%M")


def _run(station: Station, units) -> None:
    for unit in units:
        assert station.start("S1", Unit(unit)) == ""
        assert station.wait_idle(60)


def _get(port: int, path: str, token=None, host=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Host": host or f"127.0.0.1:{port}"}
    if token:
        headers["Authorization"] = "Bearer " + token
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    assert r.getheader("Content-Type") == "application/json", body[:200]
    return r.status, body


def _serve(station: Station, token=None) -> DashboardServer:
    server = DashboardServer(station, ("127.0.0.1", 0), token)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _database(postgres, name: str) -> str:
    import psycopg2

    admin = psycopg2.connect(postgres.url)
    admin.autocommit = True
    with admin.cursor() as c:
        c.execute(f"CREATE DATABASE {name}")  # a name made here: no outside input
    admin.close()
    return postgres.url.rsplit("/", 1)[0] + "/" + name


def _utc(t: datetime.datetime) -> str:
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def test_two_stations_in_one_postgresql_show_in_the_line_view_and_on_the_page(
        tmp_path, postgres, emulator, browser):
    url = _database(postgres, f"kvlineview_{os.getpid()}")
    start = _shift_start()
    good = emulator("tcp")
    a = Station(load(_job(tmp_path / "a", "line1-a", good.slot, url, start)))
    b = Station(load(_job(tmp_path / "b", "line1-b", 'server = "127.0.0.1:1"', url, start)))
    server = None
    try:
        _run(a, ["SN-1", "SN-2"])  # both pass
        _run(b, ["SN-7"])  # the closed port: fails
        for s in (a, b):
            wait_until(lambda s=s: s.snapshot()["outbox"]["depth"] == 0, 60, "records in the database")
        # A third station on another machine: one run interrupted in the
        # shift, one passed the day before (not in the shift, but its last
        # record tells when it last wrote).
        now = datetime.datetime.now(datetime.timezone.utc)
        store = RecordStore(url)
        try:
            for seq, (when, result) in enumerate(((now - datetime.timedelta(days=1), "ok"),
                                                  (now - datetime.timedelta(minutes=1), "interrupted")), 1):
                store.put({"id": f"c-{seq}", "seq": seq, "station": "line1-c", "host": "other-pc",
                           "record": {"time": _utc(when), "unit": f"SN-C{seq}", "result": result,
                                      "error": None, "seconds": 1.5}})
        finally:
            store.close()
        server = _serve(a)
        port = server.server_address[1]
        status, body = _get(port, "/api/line")
        assert status == 200, body
        _check(_document(), "GET", "/api/line", status, body)
        line = json.loads(body)
        by = {(s["station"], s["host"]): s for s in line["stations"]}
        host = socket.gethostname()
        assert set(by) == {("line1-a", host), ("line1-b", host), ("line1-c", "other-pc")}
        sa, sb, sc = by["line1-a", host], by["line1-b", host], by["line1-c", "other-pc"]
        assert (sa["passed"], sa["failed"], sa["interrupted"], sa["yield"], sa["per_hour"]) == (2, 0, 0, 100.0, 2)
        assert (sb["passed"], sb["failed"], sb["yield"], sb["per_hour"]) == (0, 1, 0.0, 0)
        assert (sc["passed"], sc["failed"], sc["interrupted"], sc["yield"]) == (0, 0, 1, None)
        assert [sa["this"], sb["this"], sc["this"]] == [True, False, False]
        assert [r["unit"] for r in sa["records"]] == ["SN-2", "SN-1"]  # newest first
        assert sb["records"][0]["error"] and sb["records"][0]["result"] == "failed"
        assert [r["unit"] for r in sc["records"]] == ["SN-C2"]  # the day before is not in the shift
        assert sc["last_time"] == _utc(now - datetime.timedelta(minutes=1))
        assert line["totals"] == {"passed": 2, "failed": 1, "interrupted": 1, "yield": 66.7, "per_hour": 2}
        assert "@" not in line["database"] and line["database"].endswith(f"/kvlineview_{os.getpid()}")

        # The page: its tab shows both stations (and the third).
        browser.get(f"http://127.0.0.1:{port}/")
        wait_until(lambda: browser.find_elements("id", "tab-line"), 30, "the line's tab")
        assert not browser.find_element("id", "line-view").is_displayed()
        browser.find_element("id", "tab-line").click()

        def row(station: str):
            found = browser.find_elements("css selector", f'#line-stations tr[data-station="{station}"]')
            return found[0] if found else None

        wait_until(lambda: row("line1-a") and row("line1-b"), 30, "both stations on the page")
        assert not browser.find_element("id", "station-view").is_displayed()
        cells = lambda station: {c.get_attribute("class").split()[-1]: c.text  # noqa: E731
                                 for c in row(station).find_elements("css selector", "td")}
        ca, cb = cells("line1-a"), cells("line1-b")
        assert (ca["passed"], ca["failed"], ca["yield"], ca["per-hour"]) == ("2", "0", "100.0 %", "2")
        assert (cb["passed"], cb["failed"], cb["yield"]) == ("0", "1", "0.0 %")
        assert ca["station"] == "line1-a (this station)" and cb["station"] == "line1-b"
        assert "SN-2 ok" in row("line1-a").text and "SN-7 failed" in row("line1-b").text
        assert browser.find_element("id", "line-passed").text == "2"
        assert browser.find_element("id", "line-interrupted").text == "1"
        browser.save_screenshot(str(artifacts() / "station-line-view.png"))
        # Back to the slots.
        browser.find_element("id", "tab-station").click()
        assert browser.find_element("id", "station-view").is_displayed()
        assert not browser.find_element("id", "line-view").is_displayed()
    finally:
        if server is not None:
            server.close()
        a.close()
        b.close()


@pytest.fixture
def silent():
    """A "database" that takes connections and never answers them."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    yield s.getsockname()[1]
    s.close()


def _station(tmp_path: Path, database: str) -> Station:
    return Station(load(_job(tmp_path / "st", "line1-a", 'server = "127.0.0.1:1"', database, _shift_start())))


@pytest.mark.parametrize("database,says", [
    ("postgresql://kv@127.0.0.1:1/line", "cannot be reached: connection to server at"),
    ("{tmp}/not-there/line.sqlite", "cannot be reached: unable to open database file"),
], ids=["postgresql refused", "sqlite not there"])
def test_a_database_that_is_away_gives_a_reason(tmp_path, database, says):
    station = _station(tmp_path, database.format(tmp=tmp_path))
    server = _serve(station)
    try:
        status, body = _get(server.server_address[1], "/api/line")
        _check(_document(), "GET", "/api/line", status, body)
        assert status == 503 and says in json.loads(body)["reason"], body
        # A missing SQLite file is not made by the view.
        assert not (tmp_path / "not-there").exists()
    finally:
        server.close()
        station.close()


def test_a_silent_database_holds_no_request_and_one_thread_only(tmp_path, silent):
    # libpq would wait an hour to connect: the answer's own limit speaks.
    station = _station(tmp_path, f"postgresql://kv@127.0.0.1:{silent}/line?connect_timeout=3600")
    server = _serve(station)
    server.line.answer_seconds = 0.5
    answers = []

    def ask() -> None:
        answers.append(_get(server.server_address[1], "/api/line"))

    try:
        askers = [threading.Thread(target=ask) for _ in range(12)]
        for t in askers:
            t.start()
        for t in askers:
            t.join(60)
        assert len(answers) == 12
        for status, body in answers:
            assert status == 503 and "did not answer within 0.5 s" in json.loads(body)["reason"]
        # Twelve requests, one query waiting on the silent database.
        assert sum(t.name == "line view" for t in threading.enumerate()) == 1
    finally:
        server.close()
        station.close()


def test_an_empty_line_a_station_without_one_and_the_token(tmp_path):
    # The SQLite database is there, and no station has written yet.
    db = tmp_path / "line.sqlite"
    RecordStore(str(db)).close()
    station = _station(tmp_path, str(db))
    server = _serve(station, TOKEN)
    try:
        port = server.server_address[1]
        assert _get(port, "/api/line")[0] == 401
        assert _get(port, "/api/line", TOKEN, host="127.attacker.example")[0] == 421
        status, body = _get(port, "/api/line", TOKEN)
        assert status == 200 and json.loads(body)["stations"] == [], body
        _check(_document(), "GET", "/api/line", status, body)
    finally:
        server.close()
        station.close()
    job = tmp_path / "st" / "job.toml"
    job.write_text(job.read_text().replace(f'[outbox]\ndatabase = "{db}"', "[outbox]"))
    station = Station(load(job))
    server = _serve(station)
    try:
        status, body = _get(server.server_address[1], "/api/line")
        assert status == 404 and "do not go into a line database" in json.loads(body)["reason"]
        _check(_document(), "GET", "/api/line", status, body)
        # Nor does its page offer the line.
        c = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=30)
        c.request("GET", "/", headers={"Host": "localhost"})
        page = c.getresponse().read().decode()
        c.close()
        assert 'name="kv-line" content="false"' in page and 'id="tab-line"' not in page
    finally:
        server.close()
        station.close()
