"""kv_station report on logs with lines that are not records: each is left
out and counted, and the page is the page of the log without them."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from conftest import PYTHON

VALID = [
    {"time": "2026-01-02T10:00:00.000Z", "unit": "SN-1", "result": "ok", "error": None, "seconds": 1.5},
    {"time": "2026-01-02T10:30:00.000Z", "unit": "SN-2", "result": "failed", "error": "Program AF1: Protocol error",
     "seconds": 2},
    {"time": "2026-01-02T11:00:00.000Z", "unit": "SN-2", "result": "ok", "error": None, "seconds": 0},
]
ODD = '{"time": "2026-01-02T12:00:00.000Z", "unit": "SN-3", "result": "failed", "error": "Open: x", "seconds": %s}'


def report(folder: Path, lines) -> subprocess.CompletedProcess:
    log = folder / "line.jsonl"
    log.write_text("".join(line + "\n" for line in lines))
    return subprocess.run([PYTHON, "-m", "kvflash.station", "report", str(log), "--title", "t"],
                          capture_output=True, timeout=60)


NOTE = '<p class="warn">1 line(s) of the log were not records and are left out.</p>'


@pytest.mark.parametrize("bad", [
    ODD % "NaN", ODD % "Infinity", ODD % "-Infinity", ODD % "1e999", ODD % "-1e999", ODD % "1e308",
    ODD % "-1e308", ODD % ("1" + "0" * 400), ODD % "-1",
    '{"result": "ok", "seconds": 1, "images": [{"bytes": 1e999}]}',
    '{"result": "ok", "seconds": 1, "exit": NaN}',
    "[" * 100000 + "]" * 100000,
], ids=["NaN", "Infinity", "-Infinity", "1e999", "-1e999", "1e308", "-1e308", "10**400", "-1",
        "deep 1e999", "deep NaN", "nested too deep"])
def test_a_line_whose_numbers_are_not_finite_is_left_out_and_counted(tmp_path, bad):
    lines = [json.dumps(r) for r in VALID]
    good = report(tmp_path, lines)
    assert good.returncode == 0, good.stderr
    r = report(tmp_path, lines[:1] + [bad] + lines[1:])
    assert (r.returncode, r.stderr) == (0, b"")
    page = r.stdout.decode()
    assert NOTE in page
    assert page.replace(NOTE, "", 1) == good.stdout.decode()


@pytest.mark.parametrize("seconds,mean", [("0", "0.00 s"), ("1000000000", "333333333.33 s"), ("2.5e2", "83.33 s")],
                         ids=["0", "1e9", "2.5e2"])
def test_a_record_with_finite_seconds_is_counted(tmp_path, seconds, mean):
    lines = [json.dumps(VALID[0]).replace('"seconds": 1.5', f'"seconds": {seconds}'),
             json.dumps(VALID[1]).replace('"seconds": 2', '"seconds": 0'),
             json.dumps(VALID[2])]
    r = report(tmp_path, lines)
    assert r.returncode == 0 and "were not records" not in r.stdout.decode()
    assert f'<b id="mean-time">{mean}</b>' in r.stdout.decode()


def test_a_failure_line_that_is_not_text_is_an_unknown_step(tmp_path):
    r = report(tmp_path, [json.dumps({"unit": "SN-1", "result": "failed", "error": 5, "seconds": 1})])
    assert r.returncode == 0 and "unknown" in r.stdout.decode()
