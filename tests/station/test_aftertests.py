"""The job's tests after programming, step by step: commands and callables,
their values, their failures and their time limits."""

from __future__ import annotations

import sys
import textwrap
import threading
from pathlib import Path

import pytest

from kvflash.station.aftertests import TestConfig, UnitInfo, run_tests
from kvflash.station.job import JobError, load

UNIT = UnitInfo("SN-7", "S2", "/dev/ttyUSB3", {"mac": "02:4B:56:00:00:07", "serial": "SN-7"})


class FakeModule:
    """Stands in for the open module: a stop ends a wait in it."""

    def __init__(self) -> None:
        self.stopped = threading.Event()
        self.closed = False

    def stop(self) -> None:
        self.stopped.set()

    def close(self) -> None:
        self.closed = True


def script(folder: Path, name: str, body: str) -> str:
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return f"./{name}"


def test_a_command_sees_the_unit_and_returns_its_values(tmp_path):
    cmd = script(tmp_path, "check.sh", 'echo "noise"\n'
                 'printf \'{"unit":"%s","slot":"%s","link":"%s","mac":"%s","serial_link":"%s"}\\n\' '
                 '"$KV_UNIT" "$KV_SLOT" "$KV_LINK" "$KV_NUMBER_MAC" "$KV_SERIAL"\n')
    [result] = run_tests((TestConfig("env", command=(cmd,)),), UNIT, tmp_path, "/dev/ttyUSB3", True,
                         FakeModule)
    assert result.passed and result.error is None
    assert result.values == {"unit": "SN-7", "slot": "S2", "link": "/dev/ttyUSB3",
                             "mac": "02:4B:56:00:00:07", "serial_link": "/dev/ttyUSB3"}
    assert result.record()["result"] == "pass"


COMMAND_FAILURES = [
    ("status", "echo 'RSSI too low: -91'\nexit 3\n", "exit status 3: RSSI too low: -91"),
    ("signal", "kill -TERM $$\n", "killed by signal 15"),
    ("time limit", "sleep 30\n", "timed out after 0.5 s"),
]


@pytest.mark.parametrize("name,body,why", COMMAND_FAILURES, ids=[c[0] for c in COMMAND_FAILURES])
def test_a_command_that_fails_says_why(tmp_path, name, body, why):
    cmd = script(tmp_path, "t.sh", body)
    [result] = run_tests((TestConfig("t", command=(cmd,), timeout=0.5),), UNIT, tmp_path, None, False,
                         FakeModule)
    assert not result.passed and result.error == why


def test_a_unit_id_never_becomes_a_command_line(tmp_path):
    cmd = script(tmp_path, "echo.sh", 'printf \'{"arg":"%s"}\\n\' "$1"\n')
    hostile = UnitInfo("x; touch pwned", "S1", "h:1")
    [result] = run_tests((TestConfig("t", command=(cmd, "$KV_UNIT")),), hostile, tmp_path, None, False,
                         FakeModule)
    assert result.passed and result.values == {"arg": "$KV_UNIT"}
    assert not (tmp_path / "pwned").exists()


def test_the_first_failure_ends_the_steps(tmp_path):
    ok = script(tmp_path, "ok.sh", "exit 0\n")
    bad = script(tmp_path, "bad.sh", "exit 1\n")
    results = run_tests((TestConfig("a", command=(ok,)), TestConfig("b", command=(bad,)),
                         TestConfig("c", command=(ok,))), UNIT, tmp_path, None, False, FakeModule)
    assert [(r.name, r.passed) for r in results] == [("a", True), ("b", False)]


@pytest.fixture
def checks(tmp_path, monkeypatch):
    (tmp_path / "unitchecks.py").write_text(textwrap.dedent("""
        import math
        def values(module, unit):
            return {"unit": unit.id, "mac": unit.numbers["mac"], "rssi": -42.5}
        def passes(module, unit):
            return None
        def false(module, unit):
            return False
        def raises(module, unit):
            raise RuntimeError("no beacon on channel 6")
        def nan(module, unit):
            return {"rssi": math.nan}
        def number(module, unit):
            return 3
        def hangs(module, unit):
            module.stopped.wait(30)
            raise OSError("stopped")
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    sys.modules.pop("unitchecks", None)


CALLABLES = [
    ("values", True, {"unit": "SN-7", "mac": "02:4B:56:00:00:07", "rssi": -42.5}, None),
    ("passes", True, None, None),
    ("false", False, None, "failed"),
    ("raises", False, None, "RuntimeError: no beacon on channel 6"),
    ("nan", False, None, "values that are not finite JSON"),
    ("number", False, None, "returned int, not None, True, False or a dict"),
    ("hangs", False, None, "timed out after 0.5 s"),
]


@pytest.mark.parametrize("fn,passed,values,why", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_a_callable_gets_the_open_module_and_the_unit(checks, tmp_path, fn, passed, values, why):
    modules = []

    def open_module():
        modules.append(FakeModule())
        return modules[-1]

    [result] = run_tests((TestConfig(fn, python=f"unitchecks:{fn}", timeout=0.5),), UNIT, tmp_path, None,
                         False, open_module)
    assert (result.passed, result.values, result.error) == (passed, values, why)
    assert len(modules) == 1
    if fn == "hangs":
        assert modules[0].stopped.is_set()
    assert modules[0].closed or fn == "hangs"


JOB = """
[[slot]]
server = "127.0.0.1:1"
[plan]
erase = { AF1 = "all" }
[units]
csv = "units.csv"
"""

BAD_TESTS = [
    ("both", '[[test]]\nname = "a"\ncommand = ["./x"]\npython = "m:f"\n', "give either command"),
    ("neither", '[[test]]\nname = "a"\n', "give either command"),
    ("a string command", '[[test]]\ncommand = "./x --fast"\n', "a list of words"),
    ("missing program", '[[test]]\ncommand = ["./nothere"]\n', "no such file"),
    ("bad target", '[[test]]\npython = "no function"\n', '"module:function"'),
    ("no module", '[[test]]\npython = "not_a_module_here:f"\n', "ModuleNotFoundError"),
    ("timeout", '[[test]]\ncommand = ["true"]\ntimeout = 0\n', "more than 0"),
    ("twice", '[[test]]\nname = "a"\ncommand = ["true"]\n[[test]]\nname = "a"\ncommand = ["true"]\n', "given twice"),
]


@pytest.mark.parametrize("name,text,why", BAD_TESTS, ids=[b[0] for b in BAD_TESTS])
def test_a_bad_test_step_is_refused_at_load(tmp_path, name, text, why):
    (tmp_path / "units.csv").write_text("unit\nSN-1\n")
    (tmp_path / "job.toml").write_text(JOB + text)
    with pytest.raises(JobError, match=why):
        load(tmp_path / "job.toml")


def test_good_test_steps_load(tmp_path):
    (tmp_path / "units.csv").write_text("unit\nSN-1\n")
    (tmp_path / "mychecks.py").write_text("def rf(module, unit):\n    return True\n")
    (tmp_path / "job.toml").write_text(JOB + '[[test]]\nname = "rf"\npython = "mychecks:rf"\ntimeout = 5\n'
                                       '[[test]]\nname = "boot"\ncommand = ["true"]\n')
    job = load(tmp_path / "job.toml")
    assert [(t.name, t.python, t.command, t.timeout) for t in job.tests] == [
        ("rf", "mychecks:rf", None, 5.0), ("boot", None, ("true",), 30.0)]
    sys.modules.pop("mychecks", None)


# ---------------------------------------------------------------------------
# Through the station, against an emulated module


STATION_JOB = """
log = "run.jsonl"
[[slot]]
{slot}
[plan]
erase = {{ AF1 = [0] }}
[[plan.image]]
file = "app.bin"
block = "AF1"
[units]
csv = "units.csv"
{tests}
"""

READBACK = '''
def image(module, unit):
    got = module.read(0x08000000, 256)
    want = open(__file__.rsplit("/", 1)[0] + "/app.bin", "rb").read()
    if got != want:
        raise AssertionError("flash differs from app.bin")
    return {"bytes": len(got), "first": got[0]}
'''


def station_job(folder: Path, slot: str, tests: str, units: str = "unit\nSN-1\n") -> Path:
    (folder / "app.bin").write_bytes(bytes(range(256)))
    (folder / "units.csv").write_text(units)
    (folder / "readback.py").write_text(READBACK)
    path = folder / "job.toml"
    path.write_text(STATION_JOB.format(slot=slot, tests=tests))
    return path


def finished(station):
    from conftest import wait_until
    wait_until(lambda: station.snapshot()["slots"][0]["state"] not in ("running",), 60, "the run")
    return station.snapshot()


def log_records(folder: Path) -> list:
    import json
    return [json.loads(line) for line in (folder / "run.jsonl").read_text().splitlines()]


def check_log(folder: Path, record: dict) -> None:
    import json
    import subprocess

    import jsonschema
    from conftest import PYTHON, SCHEMA

    jsonschema.Draft202012Validator(json.loads(SCHEMA.read_text())).validate(record)
    ran = subprocess.run([PYTHON, "-m", "kvflash.logcheck", str(folder / "run.jsonl")], capture_output=True,
                         text=True)
    assert ran.returncode == 0, ran.stdout + ran.stderr


def test_tests_after_programming_read_the_unit_back_and_go_into_its_record(emulator, tmp_path):
    from kvflash.station.station import Station

    module = emulator("tcp")
    script(tmp_path, "boot.sh", 'printf \'{"boot_ms": 412, "unit": "%s"}\\n\' "$KV_UNIT"\n')
    tests = ('[[test]]\nname = "readback"\npython = "readback:image"\n'
             '[[test]]\nname = "boot"\ncommand = ["./boot.sh"]\n')
    station = Station(load(station_job(tmp_path, module.slot, tests)))
    try:
        assert station.start("S1") == ""
        view = finished(station)
    finally:
        station.close()
        sys.modules.pop("readback", None)
    assert view["slots"][0]["state"] == "passed", view["slots"][0]["error"]
    [record] = log_records(tmp_path)
    assert record["result"] == "ok" and record["program"] == "libkvflash"
    assert [(t["name"], t["result"], t["values"], t["error"]) for t in record["tests"]] == [
        ("readback", "pass", {"bytes": 256, "first": 0}, None),
        ("boot", "pass", {"boot_ms": 412, "unit": "SN-1"}, None)]
    assert list(record)[-2:] == ["tests", "prev"]
    check_log(tmp_path, record)


def test_a_failed_test_fails_the_unit_with_its_name(emulator, tmp_path):
    from kvflash.station.station import Station

    module = emulator("tcp")
    script(tmp_path, "rf.sh", "echo 'RSSI -91 dBm below -80'\nexit 2\n")
    tests = '[[test]]\nname = "rf"\ncommand = ["./rf.sh"]\n[[test]]\nname = "never"\ncommand = ["true"]\n'
    station = Station(load(station_job(tmp_path, module.slot, tests)))
    try:
        assert station.start("S1") == ""
        view = finished(station)
    finally:
        station.close()
    slot = view["slots"][0]
    assert slot["state"] == "failed" and slot["error"] == "Test rf: exit status 2: RSSI -91 dBm below -80"
    assert view["totals"]["failures_by_step"] == {"Test rf": 1}
    [record] = log_records(tmp_path)
    assert (record["result"], record["exit"], record["error"]) == ("failed", 1, slot["error"])
    assert [(t["name"], t["result"]) for t in record["tests"]] == [("rf", "fail")]
    check_log(tmp_path, record)


def test_a_stop_during_a_test_is_an_interrupted_run(emulator, tmp_path):
    from conftest import wait_until
    from kvflash.station.station import Station

    module = emulator("tcp")
    script(tmp_path, "slow.sh", "sleep 30\n")
    station = Station(load(station_job(tmp_path, module.slot, '[[test]]\nname = "slow"\ncommand = ["./slow.sh"]\n'
                                       'timeout = 60\n')))
    try:
        assert station.start("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["step"] == "Test slow", 30, "the test")
        assert station.stop("S1") == ""
        view = finished(station)
    finally:
        station.close()
    assert view["slots"][0]["state"] == "stopped"
    [record] = log_records(tmp_path)
    assert record["result"] == "interrupted" and record["error"].startswith("Test slow: ")
