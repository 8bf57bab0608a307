"""The pool as a station uses it, on SQLite and PostgreSQL, against
emulated modules: a unit draws each range once, what a failed unit's
numbers become (its own id, a run that never reached its module), and a
pass whose numbers could not be committed."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from conftest import PYTHON, SCHEMA
from test_pool import BACKENDS, new_database

from kvflash.station import runner
from kvflash.station.job import load
from kvflash.station.pool import Pool
from kvflash.station.station import Station

SERIAL_AT, MAC_AT, MAC_AGAIN_AT = 0x1F800, 0x1F900, 0x1FA00


def job_text(slot: str, database: str, on_failure: str = "quarantine", units: str = 'pool = "serial"',
             data: str = "") -> str:
    return f"""
log = "run.jsonl"
[[slot]]
{slot}
[plan]
erase = {{ AF1 = "all" }}
[[plan.image]]
file = "app.bin"
block = "AF1"
{data}
[units]
{units}
[pool]
database = "{database}"
on_failure = "{on_failure}"
[pool.range.serial]
first = 1
last = 99
prefix = "SN-"
digits = 6
[pool.range.mac]
kind = "mac"
first = "02:4B:56:00:00:01"
last = "02:4B:56:00:00:09"
"""


DATA = f"""
[[data]]
address = {0x08000000 + SERIAL_AT}
pool = "serial"
[[data]]
address = {0x08000000 + MAC_AT}
pool = "mac"
[[data]]
address = {0x08000000 + MAC_AGAIN_AT}
pool = "mac"
"""


@pytest.fixture(params=BACKENDS)
def database(request, tmp_path):
    return new_database(request, request.param, tmp_path)


def station_of(tmp_path: Path, text: str) -> Station:
    (tmp_path / "app.bin").write_bytes(b"\x5a" * 512)
    (tmp_path / "units.csv").write_text("unit\nU1\nU2\nU3\n")
    (tmp_path / "job.toml").write_text(text)
    return Station(load(tmp_path / "job.toml"))


def run_one(station: Station, slot: str = "S1", again: bool = False) -> dict:
    assert (station.again(slot) if again else station.start(slot)) == ""
    assert station.wait_idle(120)
    return station.snapshot()["slots"][[s["name"] for s in station.snapshot()["slots"]].index(slot)]


def texts(slot: dict) -> list:
    """The numbers a slot's card shows."""
    return [n["text"] if isinstance(n, dict) else n for n in slot["numbers"]]


def records(tmp_path: Path) -> list:
    import jsonschema

    lines = [json.loads(l) for l in (tmp_path / "run.jsonl").read_text().splitlines()]
    validator = jsonschema.Draft202012Validator(json.loads(SCHEMA.read_text()))
    for line in lines:
        validator.validate(line)
    return lines


def pool_states(station: Station, range_name: str) -> dict:
    with Pool(station.job.pool) as pool:
        return {n["value"]: (n["state"], n["unit"]) for n in pool.numbers(range_name)}


def test_a_unit_draws_each_range_once_and_its_own_serial_number_is_its_id(database, tmp_path, emulator):
    module = emulator("tcp")
    station = station_of(tmp_path, job_text(module.slot, database, data=DATA))
    try:
        ids = []
        for _ in range(2):
            slot = run_one(station)
            assert slot["state"] == "passed", slot["error"]
            ids.append(slot["unit"])
            flash = module.block("AF1")
            assert flash[SERIAL_AT:SERIAL_AT + 9] == slot["unit"].encode()
            mac = flash[MAC_AT:MAC_AT + 6]
            assert flash[MAC_AGAIN_AT:MAC_AGAIN_AT + 6] == mac
            assert texts(slot) == [slot["unit"], ":".join(f"{b:02X}" for b in mac)]
        assert ids == ["SN-000001", "SN-000002"]
        # Two serial numbers and two MAC addresses issued, each to its unit.
        assert pool_states(station, "serial") == {1: ("committed", "SN-000001"), 2: ("committed", "SN-000002")}
        assert pool_states(station, "mac") == {0x024B56000001: ("committed", "SN-000001"),
                                               0x024B56000002: ("committed", "SN-000002")}
        last = records(tmp_path)[-1]
        assert (last["unit"], last["result"]) == ("SN-000002", "ok")
        assert last["pool"] == {"numbers": [
            {"range": "serial", "number": "SN-000002", "state": "committed"},
            {"range": "mac", "number": "02:4B:56:00:00:02", "state": "committed"}], "untouched": False}
    finally:
        station.close()
    r = subprocess.run([PYTHON, "-m", "kvflash.logcheck", str(tmp_path / "run.jsonl")], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_failed_units_own_id_is_never_given_to_another_board_its_other_numbers_are(
        database, tmp_path, emulator):
    """on_failure = "release": the MAC address goes back to the pool, the
    unit's id (drawn from the pool) is quarantined for a rerun of the same
    unit, never issued to the next board."""
    module = emulator("tcp", "--fault", "refuse-copy=1")
    station = station_of(tmp_path, job_text(module.slot, database, "release", data=DATA))
    try:
        first = run_one(station)
        assert (first["state"], first["unit"]) == ("failed", "SN-000001")
        assert pool_states(station, "serial") == {1: ("quarantined", "SN-000001")}
        assert pool_states(station, "mac") == {0x024B56000001: ("free", "SN-000001")}
        second = run_one(station)
        assert (second["state"], second["unit"]) == ("passed", "SN-000002")
        assert texts(second) == ["SN-000002", "02:4B:56:00:00:01"]
    finally:
        station.close()
    states = [(r["unit"], r["result"], [n["state"] for n in r["pool"]["numbers"]]) for r in records(tmp_path)]
    assert states == [("SN-000001", "failed", ["quarantined", "free"]),
                      ("SN-000002", "ok", ["committed", "committed"])]


UNTOUCHED = [
    # (the module's faults, None: no module; the image gone after the load;
    #  its numbers after the failure, untouched, the step)
    ("link does not open", None, False, "free", True, "Open"),
    ("refused by its check", (), True, "free", True, "Check"),
    ("copy refused", ("--fault", "refuse-copy=1"), False, "quarantined", False, "Program AF1"),
]


@pytest.mark.parametrize("fault,image_gone,state,untouched,step", [u[1:] for u in UNTOUCHED],
                         ids=[u[0] for u in UNTOUCHED])
def test_numbers_of_a_unit_that_failed_before_any_byte_reached_its_module_go_back(
        database, tmp_path, emulator, fault, image_gone, state, untouched, step):
    """on_failure = "quarantine", yet a unit whose run never reached its
    module gives its numbers back; one whose run did keeps them out."""
    slot = emulator("tcp", *fault).slot if fault is not None else 'server = "127.0.0.1:1"'
    station = station_of(tmp_path, job_text(slot, database, "quarantine", data=DATA))
    if image_gone:
        (tmp_path / "app.bin").unlink()  # after the load: the run's check refuses it
    try:
        result = run_one(station)
        steps = station.snapshot()["totals"]["failures_by_step"]
    finally:
        station.close()
    assert result["state"] == "failed"
    assert steps == {step: 1}, result["error"]
    assert pool_states(station, "serial") == {1: (state, "SN-000001")}
    assert pool_states(station, "mac") == {0x024B56000001: (state, "SN-000001")}
    [record] = records(tmp_path)
    assert record["pool"] == {"numbers": [{"range": "serial", "number": "SN-000001", "state": state},
                                          {"range": "mac", "number": "02:4B:56:00:00:01", "state": state}],
                              "untouched": untouched}


def test_a_pass_whose_number_an_operator_released_meanwhile_is_a_failure_at_the_pool(
        database, tmp_path, emulator, monkeypatch):
    module = emulator("tcp")
    station = station_of(tmp_path, job_text(module.slot, database, units='csv = "units.csv"', data=DATA))
    real = runner.run_unit

    def released_during_the_run(*args, **kwargs):
        with Pool(station.job.pool) as pool:
            for n in pool.numbers("mac"):
                if n["state"] == "reserved":
                    pool.release("mac", n["value"], force=True)
        return real(*args, **kwargs)

    monkeypatch.setattr(runner, "run_unit", released_during_the_run)
    try:
        slot = run_one(station)
        totals = station.snapshot()["totals"]
    finally:
        station.close()
    assert slot["state"] == "failed"
    assert slot["error"].startswith("Pool: pool range mac: 02:4B:56:00:00:01 is no longer reserved by this station")
    assert totals["passed"] == 0 and totals["failures_by_step"] == {"Pool": 1}
    [record] = records(tmp_path)
    assert (record["result"], record["exit"], record["error"]) == ("failed", 1, slot["error"])
    assert record["pool"]["numbers"] == [
        {"range": "serial", "number": "SN-000001", "state": "committed"},
        {"range": "mac", "number": "02:4B:56:00:00:01", "state": None}]
    assert record["pool"]["error"] == slot["error"]


def test_a_job_without_a_pool_runs_to_a_pass_its_record_as_the_engine_wrote_it(tmp_path, emulator):
    module = emulator("tcp")
    (tmp_path / "app.bin").write_bytes(b"\x5a" * 512)
    (tmp_path / "units.csv").write_text("unit\nU1\n")
    text = job_text(module.slot, "x").split("[pool]")[0].replace('pool = "serial"', 'csv = "units.csv"')
    (tmp_path / "job.toml").write_text(text)
    station = Station(load(tmp_path / "job.toml"))
    try:
        slot = run_one(station)
    finally:
        station.close()
    assert (slot["state"], slot["unit"], texts(slot)) == ("passed", "U1", [])
    [record] = records(tmp_path)
    assert record["result"] == "ok" and "pool" not in record
    assert not list(tmp_path.glob(".run.jsonl.*"))


def test_a_record_left_staged_by_a_station_that_ended_goes_into_the_log_as_unsettled(database, tmp_path):
    """A station killed after its run's record but before its numbers were
    settled: the next station appends the record, as a failure whose
    numbers were not settled (its reservations are the sweep's)."""
    staged = {"time": "2026-01-02T03:04:05.000Z", "program": "libkvflash", "version": "0.5.0", "host": "h",
              "unit": "SN-000007", "link": {"server": "127.0.0.1:1"}, "erase": [], "images": [],
              "result": "ok", "exit": 0, "error": None, "seconds": 1.5, "errorImage": None,
              "prev": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}
    (tmp_path / ".run.jsonl.dead01.lock").write_text("")
    (tmp_path / ".run.jsonl.dead01.S1.3.pending").write_text(json.dumps(staged) + "\n")
    (tmp_path / "run.jsonl").write_text("")
    station = station_of(tmp_path, job_text('server = "127.0.0.1:1"', database, data=DATA))
    station.close()
    [record] = records(tmp_path)
    assert (record["unit"], record["result"], record["exit"]) == ("SN-000007", "failed", 1)
    assert record["error"] == "Pool: the station ended before it committed the unit's numbers"
    assert record["pool"] == {"numbers": [], "untouched": False, "settled": False}
    assert sorted(p.name for p in tmp_path.glob(".run.jsonl.*")) == []


class Clock:
    """The lease's clock, moved by the test."""

    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def test_a_station_on_a_lease_runs_through_a_database_outage_and_never_issues_an_ended_lease(
        private_postgres, tmp_path, emulator):
    module = emulator("tcp")
    text = job_text(module.slot, private_postgres.url, units='csv = "units.csv"',
                    data=DATA).replace("[pool.range.serial]", "lease = 3\nlease_seconds = 600\n[pool.range.serial]")
    (tmp_path / "app.bin").write_bytes(b"\x5a" * 512)
    (tmp_path / "units.csv").write_text("unit\nU1\nU2\nU3\nU4\n")
    (tmp_path / "job.toml").write_text(text)
    station = Station(load(tmp_path / "job.toml"))
    clock = Clock()
    station._lease.clock = clock
    macs = {}
    try:
        first = run_one(station)
        assert first["state"] == "passed", first["error"]
        macs["U1"] = module.block("AF1")[MAC_AT:MAC_AT + 6]
        private_postgres.pause()
        # The database is away: the lease's numbers are issued.
        second = run_one(station)
        assert second["state"] == "passed", second["error"]
        macs["U2"] = module.block("AF1")[MAC_AT:MAC_AT + 6]
        assert station._lease.waiting() > 0
        # The lease ends: its last number is never issued.
        clock.now += 600
        third = run_one(station)
        assert third["state"] == "failed"
        assert third["error"].startswith("Pool: pool range serial: the database cannot be reached and the "
                                         "station's lease holds no number of it that is still good")
        private_postgres.resume()
        fourth = run_one(station)
        assert fourth["state"] == "passed", fourth["error"]
        macs["U4"] = module.block("AF1")[MAC_AT:MAC_AT + 6]
    finally:
        station.close()
    assert station._lease.late == [] and station._lease.waiting() == 0
    as_text = {u: ":".join(f"{b:02X}" for b in m) for u, m in macs.items()}
    # Each unit its own MAC address; the ended lease's third one went back
    # to the pool and was drawn again, by U4; the rest of the lease given back.
    assert as_text == {"U1": "02:4B:56:00:00:01", "U2": "02:4B:56:00:00:02", "U4": "02:4B:56:00:00:03"}
    with Pool(station.job.pool) as pool:
        mac = {n["value"] & 0xFF: (n["state"], n["unit"]) for n in pool.numbers("mac")}
        serial = {n["value"]: (n["state"], n["unit"]) for n in pool.numbers("serial")}
    assert mac == {1: ("committed", "U1"), 2: ("committed", "U2"), 3: ("committed", "U4"),
                   4: ("free", None), 5: ("free", None)}
    assert serial == {1: ("committed", "U1"), 2: ("committed", "U2"), 3: ("committed", "U4"),
                      4: ("free", None), 5: ("free", None)}
    results = [(r["unit"], r["result"], [n.get("pending", False) for n in r["pool"]["numbers"]])
               for r in records(tmp_path)]
    # U3 never ran: the station's record of its failure at the step Pool,
    # with no number (every run that started leaves its record).
    assert results == [("U1", "ok", [False, False]), ("U2", "ok", [True, True]), ("U3", "failed", []),
                       ("U4", "ok", [False, False])]


@pytest.mark.parametrize("keys,why", [
    ("lease = -1", "pool.lease: -1 is not a number from 0 to 10000"),
    ("lease = 3\nlease_seconds = 59", "pool.lease_seconds: 59 is not a number from 60"),
    ("lease = 3\nlease_seconds = 60", None),
    ("lease = 0", None),
], ids=["negative lease", "lease under a minute", "a minute", "no lease"])
def test_the_lease_keys_are_checked_at_load(tmp_path, keys, why):
    from kvflash.station.job import JobError

    (tmp_path / "app.bin").write_bytes(b"\x5a" * 512)
    (tmp_path / "job.toml").write_text(job_text('server = "127.0.0.1:1"', "p.sqlite", data=DATA)
                                       .replace("[pool.range.serial]", keys + "\n[pool.range.serial]"))
    if why:
        with pytest.raises(JobError, match=why):
            load(tmp_path / "job.toml")
    else:
        config = load(tmp_path / "job.toml").pool
        assert (config.lease, config.lease_seconds) == (int(keys.split("\n")[0].split("= ")[1]),
                                                        60.0 if "60" in keys else 3600.0)
