"""The dashboard's access token is a secret: its repr and str say
<secret>, it is compared in constant time (through hmac.compare_digest),
and no output of a station's run holds its bytes: standard output and
error, the log, its outbox, the state, the page, the event stream and the
API's answers, nor the text of a refusal."""

from __future__ import annotations

import http.client
import json
import os
import pickle
from pathlib import Path

import pytest

from conftest import StationProcess, wait_until

from kvflash.station.accesstoken import AccessToken
from kvflash.station.job import JobError, load

TOKEN = "tok-9f2c-line-7-never-shown-0123"


def _job(folder: Path, module) -> Path:
    (folder / "app.bin").write_bytes(bytes(range(256)) * 4)
    (folder / "units.csv").write_text("unit\nSN-1\nSN-2\n")
    token = folder / "token"
    token.write_text(TOKEN + "\n")
    token.chmod(0o600)
    path = folder / "job.toml"
    path.write_text(f"""
name = "Line T"
log = "line.jsonl"
[[slot]]
name = "S1"
{module.slot}
[plan]
erase = {{ AF1 = [0] }}
[[plan.image]]
file = "app.bin"
block = "AF1"
[units]
csv = "units.csv"
[pool]
database = "pool.sqlite"
[pool.range.mac]
kind = "mac"
first = "02:4B:56:00:20:01"
last = "02:4B:56:00:20:FF"
[outbox]
database = true
retry_first_ms = 5
[dashboard]
token_file = "token"
""")
    return path


def test_the_token_is_shown_as_secret_and_compared_as_one(tmp_path, emulator, monkeypatch):
    monkeypatch.delenv("KV_STATION_TOKEN", raising=False)
    job = load(_job(tmp_path, emulator("tcp")))
    assert isinstance(job.token, AccessToken)
    for shown in (repr(job), str(job), repr(job.token), str(job.token), f"{job.token}", f"{job.token!r}"):
        assert TOKEN not in shown
    assert str(job.token) == "<secret>" and "<secret>" in repr(job)
    with pytest.raises(TypeError):
        pickle.dumps(job.token)
    assert job.token.matches(TOKEN) and job.token == TOKEN
    for other in (TOKEN[:-1], TOKEN + "x", "", TOKEN.upper(), "\udcff"):
        assert not job.token.matches(other)
    # A token refused for its length is not repeated in the refusal.
    (tmp_path / "token").write_text("short-secret\n")
    with pytest.raises(JobError) as refused:
        load(tmp_path / "job.toml")
    assert "short-secret" not in str(refused.value)


def _get(port: int, path: str, headers: dict, method: str = "GET", read=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, headers={"Host": f"127.0.0.1:{port}", "Content-Length": "0", **headers})
    r = c.getresponse()
    body = r.read1(read) if read else r.read()
    c.close()
    return r, body


def test_no_output_of_a_run_holds_the_tokens_bytes(tmp_path, emulator):
    env = {k: v for k, v in os.environ.items() if k != "KV_STATION_TOKEN"}
    station = StationProcess(_job(tmp_path, emulator("tcp")), env=env)
    port = int(station.url.rsplit(":", 1)[1].strip("/"))
    bearer = {"Authorization": "Bearer " + TOKEN}
    outputs = []
    try:
        r, body = _get(port, "/api/start-all", bearer, "POST")
        assert r.status == 200, body
        wait_until(lambda: json.loads(_get(port, "/api/state", bearer)[1])["slots"][0]["state"] == "passed",
                   60, "SN-1 to pass")
        wait_until(lambda: json.loads(_get(port, "/api/state", bearer)[1])["outbox"]["depth"] == 0,
                   60, "the record in the line's database")
        for path in ("/", "/api/state", "/api/shift", "/api/slots/S1", "/api/units/SN-1/records",
                     "/api/line", "/api/session", "/api/openapi.json"):
            r, body = _get(port, path, bearer)
            assert r.status == 200, (path, body)
            outputs.append(body)
        outputs.append(_get(port, "/events", bearer, read=4096)[1])
        # Refusals: a wrong token, a wrong host, an action without a nonce.
        outputs.append(_get(port, "/api/state", {"Authorization": "Bearer " + TOKEN[:-1]})[1])
        outputs.append(_get(port, "/?token=" + TOKEN[:-1], {})[1])
        outputs.append(_get(port, "/api/state", {**bearer, "Host": "evil.example"})[1])
        outputs.append(_get(port, "/api/start-all", {"Cookie": "kv_station_token=" + TOKEN}, "POST")[1])
        # The token on the address becomes a cookie (the one place it goes
        # back, to the browser that gave it): the page it leads to is clean.
        r, body = _get(port, "/?token=" + TOKEN, {})
        assert r.status == 303 and TOKEN.encode() not in body and r.getheader("Location") == "/"
    finally:
        assert station.stop() == 0
    assert b"Line T" in outputs[0] and b'"state": "passed"' in outputs[1]
    files = [tmp_path / name for name in ("station.out", "station.err", "line.jsonl", "line.jsonl.outbox",
                                          "line.jsonl.outbox-wal", "pool.sqlite", "pool.sqlite-wal")]
    outputs += [f.read_bytes() for f in files if f.exists()]
    assert len(outputs) >= 16
    for output in outputs:
        assert TOKEN.encode() not in output
