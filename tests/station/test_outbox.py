"""Where the station's records go beyond its log: the signed checkpoints of
the log, the outbox to the line's MES (an HTTP receiver that is down, then
up, with the station restarted in between) and the line's database (two
stations into one PostgreSQL, and the line's report of both).

The stations run in this process; their slot's debug server is a closed
port, so that every run fails at once and still writes its record."""

from __future__ import annotations

import hashlib
import hmac
import http.server
import json
import subprocess
import threading
from pathlib import Path
from typing import Any, List, Tuple

import pytest

from conftest import PYTHON, wait_until

from kvflash.station.job import JobError, Unit, load
from kvflash.station.station import Station
from test_logproof import keys, logcheck  # noqa: F401  (a fixture)

SECRET = b"0123456789abcdef-mes-secret"

JOB = """
name = "{name}"
log = "run.jsonl"
[[slot]]
name = "S1"
server = "127.0.0.1:1"
[plan]
erase = {{ AF1 = "all" }}
[units]
csv = "units.csv"
"""


def job_file(folder: Path, extra: str, name: str = "line1") -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "units.csv").write_text("unit\n" + "".join(f"SN-{i}\n" for i in range(1, 10)))
    path = folder / "job.toml"
    path.write_text(JOB.format(name=name) + extra)
    return path


def run_units(station: Station, units: List[str]) -> None:
    for unit in units:
        assert station.start("S1", Unit(unit)) == ""
        assert station.wait_idle(60)


class Receiver:
    """An MES that takes records over HTTP: bound to its port from the
    start (a connection is refused until it listens), then up."""

    def __init__(self) -> None:
        self.got: List[Tuple[Any, bytes, dict]] = []
        got = self.got

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:  # noqa: N802
                body = self.rfile.read(int(self.headers["Content-Length"]))
                got.append((self.headers, body, json.loads(body)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args: object) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
        self.server.server_bind()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/records"
        self.thread = None

    def up(self) -> None:
        self.server.server_activate()
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        if self.thread is not None:
            self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def secret_file(folder: Path) -> Path:
    path = folder / "mes.secret"
    path.write_bytes(SECRET + b"\n")
    path.chmod(0o600)
    return path


def test_a_receiver_down_then_up_gets_every_record_once_in_order_signed(tmp_path, receiver, capsys):
    secret_file(tmp_path)
    job = job_file(tmp_path, f"""
[outbox]
retry_first_ms = 5
retry_max_ms = 50
drain_ms = 0
[[outbox.post]]
url = "{receiver.url}"
secret_file = "mes.secret"
""")
    config = load(job)
    assert "<secret>" in repr(config) and SECRET.decode() not in repr(config)
    station = Station(config)
    run_units(station, ["SN-1", "SN-2"])
    # Down: both wait, and the receiver's failure shows.
    wait_until(lambda: station.snapshot()["outbox"]["targets"][0]["error"], 30, "a failed delivery")
    assert station.snapshot()["outbox"]["depth"] == 2
    station.close()
    # The station restarted: what waited is still there, and one more.
    station = Station(load(job))
    assert station.snapshot()["outbox"]["depth"] == 2
    run_units(station, ["SN-3"])
    assert station.snapshot()["outbox"]["depth"] == 3
    receiver.up()
    wait_until(lambda: station.snapshot()["outbox"]["depth"] == 0, 60, "the outbox emptied")
    station.close()
    assert [body["record"]["unit"] for _, _, body in receiver.got] == ["SN-1", "SN-2", "SN-3"]
    ids = [body["id"] for _, _, body in receiver.got]
    assert len(set(ids)) == 3
    assert [body["seq"] for _, _, body in receiver.got] == sorted(body["seq"] for _, _, body in receiver.got)
    for headers, raw, body in receiver.got:
        assert headers["X-KV-Record-Id"] == body["id"]
        want = "sha256=" + hmac.new(SECRET, raw, hashlib.sha256).hexdigest()
        assert hmac.compare_digest(headers["X-KV-Signature"], want)
        assert body["station"] == "line1" and body["record"]["result"] == "failed"
    # The records sent are the log's (less the chain's key, which only the
    # log has).
    logged = [json.loads(line) for line in (tmp_path / "run.jsonl").read_text().splitlines()]
    for (_, _, body), line in zip(receiver.got, logged):
        line.pop("prev")
        assert body["record"] == line
    # The secret is nowhere the station wrote or said.
    captured = capsys.readouterr()
    places = [captured.out, captured.err, (tmp_path / "run.jsonl").read_text(),
              (tmp_path / "run.jsonl.outbox").read_bytes().decode("latin-1")]
    places += [raw.decode() + str(headers) for headers, raw, _ in receiver.got]
    assert not any(SECRET.decode() in p for p in places)


def test_a_receiver_that_answers_an_error_gets_the_record_again(tmp_path):
    answers = [500, 302, 200]
    got: List[dict] = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self) -> None:  # noqa: N802
            got.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(answers[min(len(got), 3) - 1])
            self.send_header("Location", "http://127.0.0.1:1/")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args: object) -> None:
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        secret_file(tmp_path)
        job = job_file(tmp_path, f"""
[outbox]
retry_first_ms = 5
[[outbox.post]]
url = "http://127.0.0.1:{server.server_address[1]}/r"
secret_file = "mes.secret"
""")
        station = Station(load(job))
        run_units(station, ["SN-1"])
        wait_until(lambda: station.snapshot()["outbox"]["depth"] == 0, 60, "the record taken")
        station.close()
    finally:
        server.shutdown()
        server.server_close()
    assert len(got) == 3 and len({g["id"] for g in got}) == 1


BAD_OUTBOX = [
    ('[[outbox.post]]\nurl = "ftp://mes/x"\nsecret_file = "mes.secret"\n', "http:// or https://"),
    ('[[outbox.post]]\nurl = "http://u:pw@mes/x"\nsecret_file = "mes.secret"\n', "no user or password"),
    ('[[outbox.post]]\nurl = "http://mes/x"\nsecret_file = "none.secret"\n', "none.secret"),
    ('[outbox]\ndatabase = true\n', "needs a \\[pool\\]"),
    ('[outbox]\nretry_first_ms = 10\nretry_max_ms = 5\n', "below retry_first_ms"),
    ('[checkpoint]\nkey_file = "station.key"\n', "checkpoint.witness"),
    ('[checkpoint]\nkey_file = "station.key"\nwitness = "w.ckpt"\nevery = 0\n', "checkpoint.every"),
]


@pytest.mark.parametrize("extra,says", BAD_OUTBOX)
def test_a_wrong_outbox_or_checkpoint_is_refused_by_key(tmp_path, keys, extra, says):  # noqa: F811
    secret_file(tmp_path)
    (tmp_path / "station.key").write_bytes(keys["station"][0].read_bytes())
    (tmp_path / "station.key").chmod(0o600)
    with pytest.raises(JobError, match=says):
        load(job_file(tmp_path, extra))


@pytest.mark.parametrize("mode", [0o640, 0o604])
def test_a_secret_that_others_may_read_is_refused(tmp_path, keys, mode):  # noqa: F811
    secret_file(tmp_path).chmod(mode)
    with pytest.raises(JobError, match="chmod 600"):
        load(job_file(tmp_path, '[[outbox.post]]\nurl = "http://mes/x"\nsecret_file = "mes.secret"\n'))
    key = tmp_path / "station.key"
    key.write_bytes(keys["station"][0].read_bytes())
    key.chmod(mode)
    with pytest.raises(JobError, match="checkpoint.key_file: .*chmod 600"):
        load(job_file(tmp_path, '[checkpoint]\nkey_file = "station.key"\nwitness = "w.ckpt"\n'))


def test_the_station_seals_its_log_every_n_records_and_when_it_stops(tmp_path, keys):  # noqa: F811
    key = tmp_path / "station.key"
    key.write_bytes(keys["station"][0].read_bytes())
    key.chmod(0o600)
    job = job_file(tmp_path, '[checkpoint]\nkey_file = "station.key"\nwitness = "witness.ckpt"\nevery = 2\n')
    config = load(job)
    assert "<secret>" in repr(config)
    station = Station(config)
    run_units(station, ["SN-1", "SN-2"])
    from kvflash.checkpoint import read_checkpoints

    beside = Path(str(tmp_path / "run.jsonl") + ".checkpoints")
    # The checkpoint is made on a thread of its own: the third unit runs
    # once it is there, or the checkpoint could see the third record too.
    wait_until(lambda: beside.exists() and [cp.size for cp in read_checkpoints(beside)] == [2], 30,
               "the checkpoint of 2 records")
    run_units(station, ["SN-3"])
    station.close()
    assert [cp.size for cp in read_checkpoints(beside)] == [2, 3]
    r = logcheck("--key", keys["station"][1], "--witness", tmp_path / "witness.ckpt", tmp_path / "run.jsonl")
    assert r.returncode == 0, r.stderr
    assert "2 checkpoints signed by the key hold, the newest at 3 records vouches for records 1-3" in r.stdout
    pem_body = key.read_text().splitlines()[1]
    shown = json.dumps(station.snapshot()) + repr(station.sealer.config) + (tmp_path / "run.jsonl").read_text()
    assert pem_body not in shown and "<secret>" in repr(station.sealer.config)
    # A log changed behind the station's back is not sealed again.
    lines = (tmp_path / "run.jsonl").read_bytes().split(b"\n")
    lines[1] = lines[1].replace(b"SN-2", b"SN-8")
    (tmp_path / "run.jsonl").write_bytes(b"\n".join(lines))
    station = Station(load(job))
    run_units(station, ["SN-4", "SN-5"])
    station.sealer.wait()
    assert station.sealer.error and "not sealed" in station.sealer.error
    station.close()
    assert [cp.size for cp in read_checkpoints(beside)] == [2, 3]


def _make_database(postgres, name: str) -> str:
    import psycopg2

    admin = psycopg2.connect(postgres.url)
    admin.autocommit = True
    with admin.cursor() as c:
        c.execute(f"CREATE DATABASE {name}")  # a name made here: no outside input
    admin.close()
    return postgres.url.rsplit("/", 1)[0] + "/" + name


def test_two_stations_write_into_one_postgresql_and_the_line_report_counts_both(tmp_path, postgres):
    import os

    url = _make_database(postgres, f"kvline_{os.getpid()}")
    stations = []
    for name, units in (("line1-a", ["SN-1", "SN-2"]), ("line1-b", ["SN-7"])):
        job = job_file(tmp_path / name, f'[outbox]\ndatabase = "{url}"\nretry_first_ms = 5\n', name)
        station = Station(load(job))
        run_units(station, units)
        stations.append(station)
    for station in stations:
        wait_until(lambda s=station: s.snapshot()["outbox"]["depth"] == 0, 60, "records in the database")
        station.close()
    r = subprocess.run([PYTHON, "-m", "kvflash.station", "report", "--database", url],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert '<b id="runs">3</b>' in r.stdout and '<b id="units">3</b>' in r.stdout
    for unit in ("SN-1", "SN-2", "SN-7"):
        assert f'<td class="unit">{unit}</td>' in r.stdout


def test_a_station_whose_database_is_away_keeps_running_and_catches_up(tmp_path):
    away = tmp_path / "db-not-yet"  # a folder that is not there: SQLite cannot open it
    job = job_file(tmp_path / "st", f'[outbox]\ndatabase = "{away}/line.sqlite"\nretry_first_ms = 5\n'
                                    "retry_max_ms = 20\n")
    station = Station(load(job))
    run_units(station, ["SN-1", "SN-2"])
    assert station.snapshot()["slots"][0]["state"] == "failed"  # ran (and failed at the closed port)
    wait_until(lambda: station.snapshot()["outbox"]["targets"][0]["error"], 30, "a failed delivery")
    assert station.snapshot()["outbox"]["depth"] == 2
    away.mkdir()
    wait_until(lambda: station.snapshot()["outbox"]["depth"] == 0, 60, "the database caught up")
    station.close()
    from kvflash.station.linerecords import RecordStore

    store = RecordStore(str(away / "line.sqlite"))
    try:
        assert [r["unit"] for r in store.records()] == ["SN-1", "SN-2"]
    finally:
        store.close()


def test_the_page_shows_the_outbox_depth_as_it_changes(tmp_path, receiver, browser):
    from conftest import StationProcess

    secret_file(tmp_path)
    job = job_file(tmp_path, f"""
[outbox]
retry_first_ms = 5
retry_max_ms = 50
[[outbox.post]]
url = "{receiver.url}"
secret_file = "mes.secret"
""")
    station = StationProcess(job)
    try:
        browser.get(station.url)

        def shown() -> str:
            found = browser.find_elements("id", "outbox")
            return found[0].text if found else ""

        wait_until(lambda: shown() == "outbox: 0 waiting", 30, "the outbox's line")
        browser.find_element("id", "start-all").click()
        wait_until(lambda: shown() == "outbox: 1 waiting", 30, "one record waiting")
        receiver.up()
        wait_until(lambda: shown() == "outbox: 0 waiting", 30, "the record taken")
        page = browser.page_source
    finally:
        assert station.stop() == 0
    assert [body["record"]["unit"] for _, _, body in receiver.got] == ["SN-1"]
    # The secret is neither on the page nor in what the station printed.
    said = (tmp_path / "station.out").read_text() + (tmp_path / "station.err").read_text()
    assert SECRET.decode() not in page + said


def test_a_witness_that_does_not_answer_holds_no_slot(tmp_path, keys):  # noqa: F811
    import socket

    # A "database" that takes connections and never answers them.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    key = tmp_path / "station.key"
    key.write_bytes(keys["station"][0].read_bytes())
    key.chmod(0o600)
    # Its wait is longer than any run here: the seal waits until the end.
    url = f"postgresql://kv@127.0.0.1:{silent.getsockname()[1]}/line?connect_timeout=3600"
    station = Station(load(job_file(tmp_path, f'[checkpoint]\nkey_file = "station.key"\n'
                                              f'witness = "{url}"\nevery = 1\n')))
    try:
        run_units(station, ["SN-1"])
        # The seal waits on the silent database; the slot does not.
        run_units(station, ["SN-2", "SN-3"])
        assert station.snapshot()["totals"]["failed"] == 3
        assert station.sealer._thread.is_alive() and station.sealer.last is None
    finally:
        silent.close()  # its waiting connections are reset: the seal fails at once
        station.close()
    assert station.sealer.error and "witness database" in station.sealer.error
