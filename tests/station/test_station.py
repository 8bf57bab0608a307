"""kv_station without a browser: the job file's checks, the dashboard's
access rules over plain HTTP (token, host names, cross-site requests), a
stop from the dashboard, and the command line."""

from __future__ import annotations

import http.client
import json
import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import PYTHON, SCHEMA, StationProcess, wait_until

from kvflash.station.dashboard import DashboardServer
from kvflash.station.job import JobError, load
from kvflash.station.station import Station

TOKEN = "s3cret-token-for-line-1"

GOOD = """
log = "run.jsonl"
[[slot]]
server = "127.0.0.1:1"
[plan]
erase = { AF1 = "all" }
[[plan.image]]
file = "app.bin"
block = "AF1"
[units]
csv = "units.csv"
"""


def write_job(folder: Path, text: str, units: str = "unit,mac\nSN-1,02:4B:56:00:00:01\n") -> Path:
    (folder / "app.bin").write_bytes(b"\x5a" * 512)
    (folder / "units.csv").write_text(units)
    path = folder / "job.toml"
    path.write_text(text)
    return path


def test_a_good_job_file_loads(tmp_path):
    job = load(write_job(tmp_path, GOOD + '[[data]]\naddress = 0x0801F800\ncolumn = "mac"\n'))
    assert [s.link for s in job.slots] == ["127.0.0.1:1"]
    assert job.plan.erase == {"AF1": "all"} and job.plan.verify == "written"
    assert job.units.rows[0].id == "SN-1" and job.data[0].column == "mac"
    assert job.log == tmp_path / "run.jsonl" and job.listen == ("127.0.0.1", 8750)
    assert job.token is None


BAD_JOBS = [
    ("no slot", GOOD.replace('[[slot]]\nserver = "127.0.0.1:1"', ""), "no \\[\\[slot\\]\\]"),
    ("serial and server", GOOD.replace('server = "127.0.0.1:1"', 'server = "127.0.0.1:1"\nserial = "/dev/x"'),
     "either serial"),
    ("server without port", GOOD.replace('"127.0.0.1:1"', '"127.0.0.1"'), "not HOST:PORT"),
    ("unknown key", GOOD + "colour = 1\n", "unknown key 'colour'"),
    ("block name", GOOD.replace('{ AF1 = "all" }', '{ AF2 = "all" }'), "no such block"),
    ("page 64", GOOD.replace('{ AF1 = "all" }', "{ AF1 = [1, 64] }"), "from 0 to 63"),
    ("page twice", GOOD.replace('{ AF1 = "all" }', "{ AF1 = [1, 1] }"), "a page given twice"),
    ("missing image", GOOD.replace('"app.bin"', '"none.bin"'), "no such file"),
    ("verify", GOOD.replace("[plan]\n", '[plan]\nverify = "some"\n'), "plan.verify"),
    ("chunk", GOOD.replace("[plan]\n", "[plan]\nchunk = 1505\n"), "plan.chunk"),
    ("data not hex", GOOD + '[[data]]\naddress = 1\nhex = "0g"\n', "not pairs of hex digits"),
    ("data without pool", GOOD + '[[data]]\naddress = 1\npool = "mac"\n', "no range 'mac'"),
    ("data column", GOOD + '[[data]]\naddress = 1\ncolumn = "serial"\n', "no column 'serial'"),
    ("pool on_failure", GOOD + '[pool]\ndatabase = "p.db"\non_failure = "keep"\n', "on_failure"),
    ("pool range backwards", GOOD + '[pool]\ndatabase = "p.db"\n[pool.range.sn]\nfirst = 5\nlast = 4\n',
     "last is below first"),
    ("pool mac", GOOD + '[pool]\ndatabase = "p.db"\n[pool.range.m]\nkind = "mac"\nfirst = "02:4B"\nlast = "02:4B:56:00:00:01"\n',
     "not a MAC address"),
    ("short token", GOOD + '[dashboard]\ntoken = "short"\n', "at least 16"),
    ("toml", GOOD + "[[slot]\n", "job.toml"),
]


@pytest.mark.parametrize("text,why", [(t, w) for _, t, w in BAD_JOBS], ids=[n for n, _, _ in BAD_JOBS])
def test_a_bad_job_file_is_refused_with_its_key(tmp_path, text, why):
    with pytest.raises(JobError, match=why):
        load(write_job(tmp_path, text))


@pytest.mark.parametrize("units,why", [
    ("unit\nSN-1\nSN-1\n", "given twice"),
    ("unit,mac\nSN-1,02:4B:zz\n", "not pairs of hex digits"),
    ("serial\n1\n", "column 'unit'"),
    ("unit,slot\nSN-1,S9\n", "no slot 'S9'"),
], ids=["unit twice", "bad mac", "no unit column", "unknown slot"])
def test_a_bad_units_file_is_refused_with_its_line(tmp_path, units, why):
    with pytest.raises(JobError, match=why):
        load(write_job(tmp_path, GOOD + '[[data]]\naddress = 1\ncolumn = "mac"\n' if "mac" in units else GOOD,
                       units))


def test_the_token_comes_from_the_environment_a_file_or_the_job_never_by_default(tmp_path, monkeypatch):
    monkeypatch.delenv("KV_STATION_TOKEN", raising=False)
    (tmp_path / "token").write_text(TOKEN + "-file\n")
    assert load(write_job(tmp_path, GOOD + '[dashboard]\ntoken_file = "token"\ntoken = "' + TOKEN + '"\n')).token == TOKEN + "-file"
    assert load(write_job(tmp_path, GOOD + '[dashboard]\ntoken = "' + TOKEN + '"\n')).token == TOKEN
    monkeypatch.setenv("KV_STATION_TOKEN", TOKEN + "-env")
    assert load(write_job(tmp_path, GOOD + '[dashboard]\ntoken = "' + TOKEN + '"\n')).token == TOKEN + "-env"
    monkeypatch.delenv("KV_STATION_TOKEN")
    job = load(write_job(tmp_path, GOOD))
    with pytest.raises(PermissionError, match="needs an access token"):
        DashboardServer(Station(job), ("0.0.0.0", 0), job.token)


def test_kv_station_refuses_a_network_dashboard_without_a_token_and_never_prints_one(tmp_path):
    job = write_job(tmp_path, GOOD)
    env = {k: v for k, v in os.environ.items() if k != "KV_STATION_TOKEN"}
    r = subprocess.run([PYTHON, "-m", "kvflash.station", str(job), "--listen", "0.0.0.0:0"],
                       capture_output=True, env=env, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert b"needs an access token" in r.stderr
    env["KV_STATION_TOKEN"] = TOKEN
    station = StationProcess(job, env=env)
    assert station.stop() == 0
    for name in ("station.out", "station.err"):
        assert TOKEN not in (tmp_path / name).read_text()


# ---------------------------------------------------------------------------
# The dashboard over HTTP


class Dashboard:
    def __init__(self, job_path: Path, token, host="127.0.0.1", **server_args):
        self.station = Station(load(job_path))
        self.server = DashboardServer(self.station, (host, 0), token, **server_args)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def request(self, method, path, headers=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.putrequest(method, path, skip_host=True)
        c.putheader("Host", host or f"127.0.0.1:{self.port}")
        for k, v in (headers or {}).items():
            c.putheader(k, v)
        c.putheader("Content-Length", "0")
        c.endheaders()
        r = c.getresponse()
        body = r.read()
        c.close()
        return r, body

    def close(self):
        self.station.close()
        self.server.close()


@pytest.fixture
def dashboard(tmp_path):
    made = []

    def make(token=None, host="127.0.0.1", text=GOOD, **server_args):
        d = Dashboard(write_job(tmp_path, text), token, host, **server_args)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


def test_with_a_token_every_request_needs_it_and_the_address_token_becomes_a_cookie(dashboard):
    d = dashboard(TOKEN, host="0.0.0.0", insecure_http=True)
    for path in ("/", "/events", "/api/state"):
        assert d.request("GET", path)[0].status == 401
        assert d.request("GET", path, {"Authorization": "Bearer " + TOKEN[:-1] + "x"})[0].status == 401
    assert d.request("GET", "/?token=" + TOKEN[:-1])[0].status == 401
    r, _ = d.request("GET", "/?token=" + TOKEN)
    assert r.status == 303 and r.getheader("Location") == "/"
    cookie = r.getheader("Set-Cookie")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    r, body = d.request("GET", "/", {"Cookie": cookie.split(";")[0]})
    assert r.status == 200 and b"Start all idle slots" in body
    assert "default-src 'none'" in r.getheader("Content-Security-Policy")
    r, body = d.request("GET", "/api/state", {"Authorization": "Bearer " + TOKEN})
    assert r.status == 200 and json.loads(body)["slots"][0]["name"] == "S1"
    # An action needs the token too, before anything else.
    assert d.request("POST", "/api/start-all")[0].status == 401


def _csrf(d, headers):
    r, body = d.request("GET", "/", headers)
    return body.decode().split('name="kv-csrf" content="')[1].split('"')[0]


def test_an_action_needs_the_pages_nonce_and_its_own_origin(dashboard):
    d = dashboard()
    nonce = _csrf(d, {})
    own = f"http://127.0.0.1:{d.port}"
    cases = [
        ({}, 403),
        ({"X-Station-CSRF": nonce[:-1]}, 403),
        ({"X-Station-CSRF": nonce, "Origin": "http://evil.example"}, 403),
        ({"X-Station-CSRF": nonce, "Origin": own}, 200),
        ({"X-Station-CSRF": nonce}, 200),
    ]
    for headers, status in cases:
        r, body = d.request("POST", "/api/slots/S1/stop", headers)
        # 409: accepted, and refused by the station as the slot is idle.
        assert (r.status if r.status != 409 else 200) == status, (headers, body)
    r, body = d.request("POST", "/api/slots/S1/stop", {"X-Station-CSRF": nonce})
    assert json.loads(body) == {"ok": False, "reason": "slot S1 is not running"}


def test_a_loopback_dashboard_takes_only_loopback_host_names(dashboard):
    d = dashboard()
    assert d.request("GET", "/", host="evil.example:80")[0].status == 421
    assert d.request("GET", "/api/state", host=f"localhost:{d.port}")[0].status == 200
    assert d.request("GET", "/api/state", host=f"127.0.0.1:{d.port}")[0].status == 200


def test_a_unit_stopped_from_the_dashboard_ends_as_interrupted_and_its_number_is_given_back(
        dashboard, emulator, tmp_path):
    silent = emulator("tcp", "--fault", "silence-after=3")
    text = (GOOD.replace('server = "127.0.0.1:1"', silent.slot)
            + '[[data]]\naddress = 0x0801F800\npool = "mac"\n'
            + '[pool]\ndatabase = "pool.sqlite"\non_failure = "release"\n'
            + '[pool.range.mac]\nkind = "mac"\nfirst = "02:4B:56:00:00:01"\nlast = "02:4B:56:00:00:09"\n')
    d = dashboard(text=text)
    nonce = _csrf(d, {})
    r, body = d.request("POST", "/api/slots/S1/start", {"X-Station-CSRF": nonce})
    assert r.status == 200, body
    wait_until(lambda: d.station.snapshot()["slots"][0]["step"] not in ("Start", ""), what="a step")
    time.sleep(0.1)  # the module is silent: the run waits for it
    assert d.station.snapshot()["slots"][0]["state"] == "running"
    r, body = d.request("POST", "/api/slots/S1/stop", {"X-Station-CSRF": nonce})
    assert r.status == 200, body
    wait_until(lambda: d.station.snapshot()["slots"][0]["state"] != "running", 20, what="the stop")
    slot = d.station.snapshot()["slots"][0]
    assert slot["state"] == "stopped"
    assert "Interrupted system call" in slot["error"]
    record = json.loads((tmp_path / "run.jsonl").read_text().splitlines()[-1])
    assert (record["result"], record["exit"], record["error"]) == ("interrupted", 1, slot["error"])
    import jsonschema

    jsonschema.Draft202012Validator(json.loads(SCHEMA.read_text())).validate(record)
    from kvflash.station.pool import Pool

    with Pool(load(tmp_path / "job.toml").pool) as pool:
        assert [n["state"] for n in pool.numbers("mac")] == ["free"]


def test_the_report_of_a_log_with_a_bad_line_says_so_and_escapes_what_it_shows(tmp_path):
    log = tmp_path / "line.jsonl"
    log.write_text(json.dumps({"time": "2026-01-02T03:04:05.000Z", "unit": "<b>SN-1</b>", "result": "failed",
                               "error": "Program AF1: <script>x</script>", "seconds": 1.5}) + "\nnot json\n")
    r = subprocess.run([PYTHON, "-m", "kvflash.station", "report", str(log)], capture_output=True, timeout=60)
    assert r.returncode == 0
    page = r.stdout.decode()
    assert "<script>" not in page and "&lt;b&gt;SN-1&lt;/b&gt;" in page
    assert "1 line(s) of the log were not records" in page
    missing = subprocess.run([PYTHON, "-m", "kvflash.station", "report", str(tmp_path / "none")],
                             capture_output=True, timeout=60)
    assert missing.returncode == 1 and b"No such file" in missing.stderr
