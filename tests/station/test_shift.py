"""The shift's totals: rebuilt from the log when the station starts, with
interrupted runs apart from the yield and the failures by step."""

from __future__ import annotations

import datetime
import json

import pytest

from conftest import wait_until
from test_station import GOOD, write_job

from kvflash.station.job import JobError, load
from kvflash.station.shift import shift_start
from kvflash.station.station import Station


def _at(minutes_ago: float) -> str:
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=minutes_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def _record(unit, result, minutes_ago, error=None, seconds=1.5):
    return json.dumps({"time": _at(minutes_ago), "unit": unit, "result": result, "error": error,
                       "seconds": seconds, "exit": 0 if result == "ok" else 1})


def test_a_station_that_starts_counts_the_shift_from_the_log(tmp_path):
    # The shift began an hour ago: the runs before it are another shift's.
    begin = (datetime.datetime.now() - datetime.timedelta(hours=1)).strftime("%H:%M")
    (tmp_path / "run.jsonl").write_text("\n".join([
        _record("SN-0", "ok", 24 * 60 + 5),
        _record("SN-1", "failed", 120, "Program AF1: Protocol error"),
        _record("SN-1", "ok", 50),
        _record("SN-2", "failed", 40, "Erase AF1: Timeout"),
        _record("SN-3", "interrupted", 30, "Program AF1: Interrupted system call"),
        "not a record",
        '{"time": "' + _at(20) + '", "unit": "SN-4", "result": "ok", "seconds": 1e999}',
        _record("SN-5", "failed", 10, "Program AF1: Protocol error"),
    ]) + "\n")
    units = "unit\n" + "".join(f"SN-{i}\n" for i in range(7))
    job = load(write_job(tmp_path, GOOD + f'[dashboard]\nshift_starts = ["{begin}"]\n', units))
    station = Station(job)
    snap = station.snapshot()
    t = snap["totals"]
    assert (t["passed"], t["failed"], t["interrupted"]) == (2, 2, 1)
    assert t["yield"] == 50.0
    assert t["failures_by_step"] == {"Erase AF1": 1, "Program AF1": 1}
    assert t["per_hour"] == 2
    assert t["shift_start"] == shift_start(datetime.datetime.now().astimezone(), job.shift_starts).isoformat(
        timespec="minutes")
    assert [r["unit"] for r in snap["records"]] == ["SN-5", "SN-4", "SN-3", "SN-2", "SN-1"]
    assert snap["records"][1]["seconds"] is None
    # SN-0, SN-1 and SN-4 passed (in any shift): they are not offered again.
    assert t["units_left"] == 4
    assert [station.units.take("S1").id for _ in range(4)] == ["SN-2", "SN-3", "SN-5", "SN-6"]


def test_without_a_log_the_shift_is_empty_and_begins_at_midnight(tmp_path):
    station = Station(load(write_job(tmp_path, GOOD)))
    t = station.snapshot()["totals"]
    assert (t["passed"], t["failed"], t["interrupted"], t["per_hour"], t["units_left"]) == (0, 0, 0, 0, 1)
    assert t["shift_start"].startswith(datetime.date.today().isoformat() + "T00:00")


@pytest.mark.parametrize("now,starts,begins", [
    ("2026-05-04 07:00", [(6, 0), (14, 0), (22, 0)], "2026-05-04 06:00"),
    ("2026-05-04 05:59", [(6, 0), (14, 0), (22, 0)], "2026-05-03 22:00"),
    ("2026-05-04 22:00", [(6, 0), (14, 0), (22, 0)], "2026-05-04 22:00"),
    ("2026-05-04 00:00", [(0, 0)], "2026-05-04 00:00"),
    ("2026-05-04 23:59", [(0, 0)], "2026-05-04 00:00"),
])
def test_the_shift_begins_at_the_last_start_of_the_day(now, starts, begins):
    now = datetime.datetime.fromisoformat(now).astimezone()
    assert shift_start(now, starts) == datetime.datetime.fromisoformat(begins).astimezone()


@pytest.mark.parametrize("value,why", [
    ('"06:00"', "a list"), ("[]", "a list"), ('["6:00"]', "HH:MM"), ('["24:00"]', "HH:MM"),
    ('["06:00", "06:00"]', "twice"),
])
def test_bad_shift_starts_are_refused(tmp_path, value, why):
    with pytest.raises(JobError, match=f"dashboard.shift_starts: .*{why}"):
        load(write_job(tmp_path, GOOD + f"[dashboard]\nshift_starts = {value}\n"))


def test_a_stopped_run_is_interrupted_not_a_failure(tmp_path, emulator):
    silent = emulator("tcp", "--fault", "silence-after=3")
    station = Station(load(write_job(tmp_path, GOOD.replace('server = "127.0.0.1:1"', silent.slot))))
    try:
        assert station.start("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["step"] not in ("Start", ""), what="a step")
        assert station.stop("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["state"] != "running", 30, what="the stop")
        t = station.snapshot()["totals"]
        assert station.snapshot()["slots"][0]["state"] == "stopped"
        assert (t["passed"], t["failed"], t["interrupted"], t["yield"], t["failures_by_step"]) == (0, 0, 1, None, {})
        assert station.snapshot()["records"][0]["result"] == "interrupted"
    finally:
        station.close()
    # A station started on the same log counts it the same way.
    t = Station(load(tmp_path / "job.toml")).snapshot()["totals"]
    assert (t["failed"], t["interrupted"]) == (0, 1)


def test_once_counts_its_own_runs_not_the_shifts(tmp_path, emulator):
    import subprocess

    from conftest import PYTHON

    module = emulator("tcp")
    (tmp_path / "run.jsonl").write_text(_record("SN-0", "ok", 5) + "\n" + _record("SN-9", "failed", 4, "Open: x") + "\n")
    job = write_job(tmp_path, GOOD.replace('server = "127.0.0.1:1"', module.slot))
    r = subprocess.run([PYTHON, "-m", "kvflash.station", str(job), "--once", "--no-dashboard"],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[-1] == "kv_station: 1 of 1 runs passed"


@pytest.mark.parametrize("count,left", [(0, [5, 4, 4]), (3, [3, 2, 2])], ids=["no count", "count"])
def test_units_left_from_the_pool_go_on_after_a_restart(tmp_path, emulator, count, left):
    module = emulator("tcp")
    text = (GOOD.replace('server = "127.0.0.1:1"', module.slot).replace('[units]\ncsv = "units.csv"\n', "")
            + f'[units]\npool = "sn"\ncount = {count}\n'
            + '[pool]\ndatabase = "pool.sqlite"\n[pool.range.sn]\nfirst = 1\nlast = 5\nprefix = "SN-"\n')
    job = load(write_job(tmp_path, text))
    station = Station(job)
    try:
        seen = [station.snapshot()["totals"]["units_left"]]
        assert station.start("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["state"] == "passed", what="the unit to pass")
        seen.append(station.snapshot()["totals"]["units_left"])
    finally:
        station.close()
    seen.append(Station(load(tmp_path / "job.toml")).snapshot()["totals"]["units_left"])
    assert seen == left


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_a_log_that_is_not_a_file_does_not_hold_the_start(tmp_path, kind):
    import os

    # Loaded first: the job's check refuses a log that is a folder, which
    # would fail every run; the shift must not hold the start all the same.
    job = load(write_job(tmp_path, GOOD))
    if kind == "fifo":
        os.mkfifo(tmp_path / "run.jsonl")
    else:
        (tmp_path / "run.jsonl").mkdir()
    t = Station(job).snapshot()["totals"]
    assert (t["passed"], t["failed"]) == (0, 0)
