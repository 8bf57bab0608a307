"""An operator's stop is a run "interrupted", not a failure: in its record
(also when the stop came before the engine began), in the station's
totals and in the report."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import test_station as base
from conftest import PYTHON, wait_until

from kvflash.station import runner
from kvflash.station.job import load
from kvflash.station.station import Station


def _job(folder: Path, slot: str, pool: bool = False) -> Path:
    text = base.GOOD.replace('server = "127.0.0.1:1"', slot)
    if pool:
        text += ('[[data]]\naddress = 0x0801F800\npool = "mac"\n[pool]\ndatabase = "pool.sqlite"\n'
                 'on_failure = "release"\n[pool.range.mac]\nkind = "mac"\nfirst = "02:4B:56:00:00:01"\n'
                 'last = "02:4B:56:00:00:09"\n')
    return base.write_job(folder, text)


def _records(folder: Path):
    path = folder / "run.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_a_run_stopped_before_the_engine_began_writes_its_record_as_interrupted(tmp_path, emulator):
    module = emulator("tcp")
    job = load(_job(tmp_path, module.slot))
    stopper = runner.Stopper()
    stopper.stop()
    outcome = runner.run_unit(job.slots[0], job.plan, "SN-1", [], job.log, lambda e: None, stopper)
    assert outcome.result == "interrupted" and outcome.record is not None
    assert [(r["unit"], r["result"]) for r in _records(tmp_path)] == [("SN-1", "interrupted")]
    assert module.block("AF1") == b"\xff" * 0x20800


def test_a_run_that_is_not_stopped_is_untouched_by_it(tmp_path, emulator):
    module = emulator("tcp")
    job = load(_job(tmp_path, module.slot))
    outcome = runner.run_unit(job.slots[0], job.plan, "SN-1", [], job.log, lambda e: None, runner.Stopper())
    assert outcome.result == "ok"
    assert [(r["unit"], r["result"]) for r in _records(tmp_path)] == [("SN-1", "ok")]
    assert module.block("AF1")[:512] == b"\x5a" * 512


def test_the_station_counts_a_stop_apart_from_failures_and_yield(tmp_path, emulator):
    silent = emulator("tcp", "--fault", "silence-after=3")
    station = Station(load(_job(tmp_path, silent.slot, pool=True)))
    try:
        # Stopped at once: while the unit's number is drawn, or the engine
        # checks the plan, or waits for the silent module.
        assert station.start("S1") == ""
        assert station.stop("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["state"] != "running", 30, "the stop")
        totals = station.snapshot()["totals"]
        assert (totals["passed"], totals["failed"], totals["interrupted"]) == (0, 0, 1)
        assert totals["yield"] is None and totals["failures_by_step"] == {}
        assert station.snapshot()["slots"][0]["state"] == "stopped"
        assert [r["result"] for r in _records(tmp_path)] == ["interrupted"]
    finally:
        station.close()


def _record(unit: str, result: str, hour: int, error=None, seconds=1.0) -> str:
    return json.dumps({"time": f"2026-01-02T{hour:02d}:00:00.000Z", "unit": unit, "result": result,
                       "error": error, "seconds": seconds, "link": {"serial": "/dev/ttyUSB0"}})


def _report(tmp_path: Path, lines) -> str:
    log = tmp_path / "line.jsonl"
    log.write_text("\n".join(lines) + "\n")
    r = subprocess.run([PYTHON, "-m", "kvflash.station", "report", str(log)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def _box(page: str, name: str) -> str:
    return page.split(f'<b id="{name}">')[1].split("<")[0]


def test_the_report_shows_stops_apart_and_leaves_them_out_of_yield_and_failures(tmp_path):
    page = _report(tmp_path, [
        _record("SN-1", "interrupted", 10, "Program User Region 1: Interrupted system call", 0.4),
        _record("SN-1", "ok", 11),
        _record("SN-2", "ok", 11),
        _record("SN-3", "failed", 11, "Program AF1: Protocol error"),
        _record("SN-4", "interrupted", 12, "Open: Interrupted system call", 0.1),
    ])
    assert [_box(page, k) for k in ("runs", "passed", "failed", "yield", "interrupted", "units",
                                    "units-passed", "first-pass", "mean-time")] == [
        "5", "2", "1", "66.7 %", "2", "4", "2", "66.7 %", "1.00 s"]
    failures = page.split('id="chart-failures"')[1].split("</svg>")[0]
    assert "Program AF1" in failures and "Program User Region" not in failures and "Open" not in failures
    assert '<tr class="stopped"><td class="unit">SN-4</td>' in page
    assert "<title>2026-01-02T10: 0 failed</title>" not in page  # the stop's hour holds no run


def test_a_report_without_stops_shows_no_stop(tmp_path):
    page = _report(tmp_path, [_record("SN-1", "ok", 11), _record("SN-2", "failed", 11, "Open: x")])
    assert 'id="interrupted"' not in page and "tr.stopped" not in page
    assert [_box(page, k) for k in ("runs", "passed", "failed", "yield")] == ["2", "1", "1", "50.0 %"]


def test_a_library_that_cannot_be_loaded_is_filed_by_its_step_with_a_record(tmp_path, monkeypatch):
    import jsonschema
    import kvflash

    from conftest import SCHEMA
    from kvflash.station.pool import Pool

    job = load(_job(tmp_path, 'serial = "tty1"', pool=True))

    def no_library(*args, **kwargs):
        raise OSError("libkvflash not found (set KVFLASH_LIBRARY to its file); tried:\n  libkvflash.so.0: no")

    monkeypatch.setattr(kvflash, "Job", no_library)
    station = Station(job)
    try:
        assert station.start("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["state"] != "running", 30, "the run")
        snap = station.snapshot()
        assert snap["slots"][0]["error"] == ("Library: libkvflash not found (set KVFLASH_LIBRARY to its file); "
                                             "tried:; libkvflash.so.0: no")
        assert snap["totals"]["failures_by_step"] == {"Library": 1}
    finally:
        station.close()
    records = _records(tmp_path)
    assert [(r["program"], r["unit"], r["result"], r["error"]) for r in records] == [
        ("kv_station", "SN-1", "failed", snap["slots"][0]["error"])]
    validator = jsonschema.Draft202012Validator(json.loads(SCHEMA.read_text()))
    validator.validate(records[0])
    # In the chain that kv_logcheck checks, before a record of the library.
    monkeypatch.undo()
    ok = runner.run_unit(job.slots[0], job.plan, "SN-2", [], job.log, lambda e: None, runner.Stopper())
    assert ok.result == "failed" and ok.record is not None  # the library's own: tty1 is no device
    from kvflash.station import poolrecord, record

    poolrecord.append_record(job.log, record.make(job.slots[0], job.plan, "SN-3", "failed", "Pool: x", 0.0))
    assert [r["program"] for r in _records(tmp_path)] == ["kv_station", "libkvflash", "kv_station"]
    r = subprocess.run([PYTHON, "-m", "kvflash.logcheck", str(job.log)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    with Pool(job.pool) as pool:
        assert [n["state"] for n in pool.numbers("mac")] == ["free"]
