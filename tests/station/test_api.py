"""The station's HTTP API against its OpenAPI document (every route
answers with a status and a body that the document gives for it), and a
batch driven through the API alone by a plain HTTP client against
emulated modules."""

from __future__ import annotations

import http.client
import json
import os
import re
import threading
import urllib.parse
from pathlib import Path

import jsonschema
import pytest

from conftest import StationProcess, wait_until

from kvflash.station.dashboard import DashboardServer
from kvflash.station.job import load
from kvflash.station.station import Station

ROOT = Path(__file__).resolve().parents[2]
DOCUMENT = ROOT / "python" / "kvflash" / "station" / "openapi.json"
TOKEN = "api-token-of-line-2-0123456789"


def _document():
    return json.loads(DOCUMENT.read_text())


def _operation(doc, method: str, path: str):
    """The document's operation for a request, and the path's template."""
    for template, item in doc["paths"].items():
        pattern = "^" + re.sub(r"\\\{[a-z]+\\\}", "[^/]+", re.escape(template)) + "$"
        if re.match(pattern, path) and method.lower() in item:
            return template, item[method.lower()]
    return None, None


def _check(doc, method, path, status, body, content_type="application/json"):
    template, op = _operation(doc, method, urllib.parse.urlsplit(path).path)
    assert op is not None, f"{method} {path} is not in the document"
    assert str(status) in op["responses"], f"{method} {path}: {status} is not a documented answer"
    content = op["responses"][str(status)].get("content", {})
    if content_type != "application/json" or not content:
        assert content_type.split(";")[0] in content or (not content and not body), (method, path, content_type)
        return template
    schema = content["application/json"]["schema"]
    # The document is the schema's root, so that its $refs resolve.
    jsonschema.Draft202012Validator({**doc, **schema}).validate(json.loads(body))
    return template


class Client:
    """A plain HTTP client of the API."""

    def __init__(self, port: int, token=None):
        self.port, self.token = port, token

    def __call__(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = {"Host": f"127.0.0.1:{self.port}"}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        if body is not None:
            body = json.dumps(body) if not isinstance(body, (bytes, str)) else body
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        assert r.getheader("Content-Type") == "application/json", (method, path, data[:200])
        return r.status, data


def _job(folder: Path, modules, units="unit\nSN-1\nSN-2\nSN-3\n", extra="", units_table='csv = "units.csv"'):
    (folder / "app.bin").write_bytes(bytes(range(256)) * 8)
    (folder / "units.csv").write_text(units)
    slots = "".join(f'[[slot]]\nname = "S{i}"\n{m.slot}\n' for i, m in enumerate(modules, 1))
    path = folder / "job.toml"
    path.write_text(f"""
name = "Line 2"
log = "line.jsonl"
{slots}
[plan]
erase = {{ AF1 = "all" }}
[[plan.image]]
file = "app.bin"
block = "AF1"
[[data]]
address = 0x0801F800
pool = "mac"
[units]
{units_table}
[pool]
database = "pool.sqlite"
[pool.range.mac]
kind = "mac"
first = "02:4B:56:00:10:01"
last = "02:4B:56:00:10:FF"
{extra}""")
    return path


def test_every_route_answers_as_the_document_says(emulator, tmp_path):
    doc = _document()
    good, silent = emulator("tcp"), emulator("tcp", "--fault", "silence-after=3")
    # The records also go into the line's database (the pool's): the line view.
    # And the browser page's folder is served (a stand-in of make web's).
    (tmp_path / "web").mkdir()
    (tmp_path / "web" / "index.html").write_text("<!doctype html><title>bench</title>")
    (tmp_path / "web" / "page.mjs").write_text("export {};\n")
    station = Station(load(_job(tmp_path, [good, silent], extra="[outbox]\ndatabase = true\nretry_first_ms = 5\n"
                                "[dashboard]\nweb = \"web\"\n")))
    server = DashboardServer(station, ("127.0.0.1", 0), TOKEN)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    api = Client(server.server_address[1], TOKEN)
    anonymous = Client(server.server_address[1])
    covered = set()

    def ask(client, method, path, status, body=None, headers=None):
        got, data = client(method, path, body, headers)
        assert got == status, (method, path, data)
        covered.add((_check(doc, method, path, got, data), method, got))
        return json.loads(data)

    def page(path, status, client=api, **headers):
        # The page and its event stream: their content types, as documented.
        c = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=30)
        h = {"Host": "localhost"}
        if client.token:
            h["Authorization"] = "Bearer " + client.token
        c.request("GET", path, headers={**h, **headers})
        r = c.getresponse()
        assert r.status == status
        kind = r.getheader("Content-Type") or ""
        body = r.read1(100) if kind == "text/event-stream" else r.read()
        c.close()
        covered.add((_check(doc, "GET", path, status, body, kind if status < 300 else "application/json"),
                     "GET", status))
        return r, body

    try:
        assert page("/", 200)[1].startswith(b"<!DOCTYPE html>")
        assert page("/events", 200)[1].startswith(b"retry: 1000")
        assert page("/?token=" + TOKEN, 303, anonymous)[0].getheader("Location") == "/"
        assert page("/web/", 200)[1].startswith(b"<!doctype html>")
        assert page("/web/page.mjs", 200)[0].getheader("Content-Type").startswith("text/javascript")
        page("/web/none.html", 404)
        assert ask(api, "GET", "/api/openapi.json", 200) == doc
        assert len(ask(api, "GET", "/api/session", 200)["csrf"]) >= 16
        state = ask(api, "GET", "/api/state", 200)
        assert [s["name"] for s in state["slots"]] == ["S1", "S2"] and state["totals"]["units_left"] == 3
        assert ask(api, "GET", "/api/shift", 200)["passed"] == 0
        assert ask(api, "GET", "/api/slots/S1", 200)["state"] == "idle"
        ask(api, "GET", "/api/slots/S9", 404)
        assert ask(api, "GET", "/api/units/SN-2/records", 200) == {"unit": "SN-2", "records": []}
        # Actions.
        assert ask(api, "POST", "/api/slots/S1/start", 200, {"unit": "SN-2"})["slot"]["unit"] == "SN-2"
        wait_until(lambda: station.snapshot()["slots"][0]["state"] == "passed", what="SN-2 to pass")
        assert ask(api, "POST", "/api/slots/S1/start", 409, {"unit": "SN-2"})["reason"] == \
            "SN-2 has passed already (ask for a rerun to program it again)"
        assert ask(api, "POST", "/api/slots/S1/start", 409, {"unit": "SN-9"})["reason"] == \
            "SN-9 is not in the units' CSV"
        ask(api, "POST", "/api/slots/S1/start", 400, {"unit": 5})
        ask(api, "POST", "/api/slots/S1/start", 400, {"unit": "SN-1", "colour": "red"})
        ask(api, "POST", "/api/slots/S1/start", 400, "{not json")
        ask(api, "POST", "/api/slots/S9/start", 404)
        ask(api, "POST", "/api/slots/S1/stop", 409)
        ask(api, "POST", "/api/slots/S1/again", 409)
        ask(api, "POST", "/api/slots/S2/start", 200)  # the next unit: SN-1
        wait_until(lambda: station.snapshot()["slots"][1]["step"] not in ("Start", ""), what="a step")
        ask(api, "POST", "/api/slots/S2/start", 409)
        ask(api, "POST", "/api/slots/S2/stop", 200)
        wait_until(lambda: station.snapshot()["slots"][1]["state"] == "stopped", 30, what="the stop")
        assert ask(api, "POST", "/api/slots/S2/again", 200)["slot"]["unit"] == "SN-1"
        ask(api, "POST", "/api/slots/S2/stop", 200)
        wait_until(lambda: station.snapshot()["slots"][1]["state"] == "stopped", 30, what="the stop")
        assert ask(api, "POST", "/api/start-all", 200)["started"] == 1  # S1 (SN-3); S2 has none left
        wait_until(lambda: station.snapshot()["slots"][0]["state"] != "running", what="SN-3 to end")
        assert station.snapshot()["slots"][0]["state"] == "passed"
        records = ask(api, "GET", "/api/units/SN-1/records", 200)["records"]
        # (A run stopped in its check may leave no record: at least the first.)
        assert records and {r["result"] for r in records} == {"interrupted"}
        totals = ask(api, "GET", "/api/shift", 200)
        assert (totals["passed"], totals["failed"], totals["interrupted"]) == (2, 0, 2)
        wait_until(lambda: station.snapshot()["outbox"]["depth"] == 0, what="the records in the database")
        line = ask(api, "GET", "/api/line", 200)
        assert [(s["station"], s["this"]) for s in line["stations"]] == [("Line 2", True)]
        assert (line["totals"]["passed"], line["totals"]["interrupted"]) == (2, totals["interrupted"])
        # The access rules, as documented.
        ask(anonymous, "GET", "/api/state", 401)
        ask(anonymous, "POST", "/api/start-all", 401)
        ask(api, "GET", "/api/state", 421, headers={"Host": "127.attacker.example"})
        ask(api, "POST", "/api/slots/S1/stop", 400, headers={"Content-Length": "-1"})
        # A cookie is the page's: its actions need the page's nonce.
        cookie = {"Cookie": f"kv_station_token={TOKEN}", "Authorization": ""}
        ask(anonymous, "POST", "/api/start-all", 403, headers=cookie)
        ask(anonymous, "POST", "/api/slots/S1/stop", 403, headers=cookie)
        nonce = ask(anonymous, "GET", "/api/session", 200, headers=cookie)["csrf"]
        ask(anonymous, "POST", "/api/slots/S1/stop", 409, headers={**cookie, "X-Station-CSRF": nonce})
        got, data = api("GET", "/api/nothing")
        assert got == 404 and json.loads(data)["reason"] == "not found"
    finally:
        station.close()
        server.close()
    # Every operation of the document answered its success at least once.
    operations = {(t, m.upper()) for t, item in doc["paths"].items() for m in item}
    assert operations == {(t, m) for t, m, s in covered if s == 200}


def test_a_batch_runs_through_the_api_alone(emulator, tmp_path):
    modules = [emulator("tcp"), emulator("serial")]
    units = "unit\n" + "".join(f"SN-{i}\n" for i in range(1, 7))
    env = dict(os.environ, KV_STATION_TOKEN=TOKEN)
    station = StationProcess(_job(tmp_path, modules, units), env=env)
    api = Client(int(station.url.rsplit(":", 1)[1].strip("/")), TOKEN)
    doc = _document()

    def call(method, path, body=None):
        status, data = api(method, path, body)
        _check(doc, method, path, status, data)
        return status, json.loads(data)

    try:
        queue = [f"SN-{i}" for i in (6, 5, 4, 3, 2, 1)]
        done = []
        while queue or len(done) < 6:
            _, state = call("GET", "/api/state")
            for slot in state["slots"]:
                if slot["state"] in ("idle", "passed") and queue:
                    unit = queue.pop(0)
                    status, answer = call("POST", f"/api/slots/{slot['name']}/start", {"unit": unit})
                    assert status == 200 and answer["slot"]["state"] == "running", answer
                elif slot["state"] == "failed":
                    pytest.fail(f"{slot['unit']}: {slot['error']}")
            done = [u for u in (f"SN-{i}" for i in range(1, 7))
                    if any(r["result"] == "ok" for r in call("GET", f"/api/units/{u}/records")[1]["records"])]
            wait_until(lambda: any(s["state"] != "running" for s in call("GET", "/api/state")[1]["slots"]),
                       what="a slot to be free")
        # A record is in the log before its run ends: the totals once no
        # slot runs.
        wait_until(lambda: all(s["state"] != "running" for s in call("GET", "/api/state")[1]["slots"]),
                   what="every slot to end")
        _, totals = call("GET", "/api/shift")
        assert (totals["passed"], totals["failed"], totals["units_left"]) == (6, 0, 0)
        macs = set()
        for u in (f"SN-{i}" for i in range(1, 7)):
            records = call("GET", f"/api/units/{u}/records")[1]["records"]
            assert [r["result"] for r in records] == ["ok"]
            macs.add(records[0]["data"] if "data" in records[0] else json.dumps(records[0]["images"]))
        assert len(macs) == 6
    finally:
        assert station.stop() == 0


@pytest.mark.parametrize("table,why", [
    ('scan = "yes"', "units.scan: true or false"),
    ('scan = true\ncsv = "units.csv"', "not from csv or pool as well"),
    ('scan = true\npattern = "SN-[0-9"', "units.pattern: 'SN-\\[0-9'"),
    ('csv = "units.csv"\npattern = "SN-.*"', "units.pattern: goes with scan = true"),
], ids=["scan not a bool", "scan and csv", "bad pattern", "pattern without scan"])
def test_the_scanner_keys_are_checked(emulator, tmp_path, table, why):
    from kvflash.station.job import JobError

    with pytest.raises(JobError, match=why):
        load(_job(tmp_path, [emulator("tcp")], units_table=table))


def test_a_scan_job_loads(emulator, tmp_path):
    job = load(_job(tmp_path, [emulator("tcp")], units_table='scan = true\npattern = "SN-[0-9]+"'))
    assert (job.units.scan, job.units.pattern, job.units.rows) == (True, "SN-[0-9]+", ())
    assert Station(job).snapshot()["totals"]["units_left"] is None
