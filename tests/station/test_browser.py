"""The dashboard and the report in a real browser (headless Chromium):
eight emulated modules, four on serial lines and four behind debug
servers, one of which refuses its copy into flash. The page must show the
faulty slot's failure line in red, the line's totals and failures by step,
and then the same unit run again passing with its own MAC address; the
report of the log must show the same runs."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import PYTHON, SCHEMA, StationProcess, artifacts, wait_until

FACTORY = 0x0801F800
FAULTY = 6  # slot S6


def _text(driver, css: str) -> str:
    found = driver.find_elements("css selector", css)
    return found[0].text if found else ""


def _validator():
    import jsonschema

    schema = json.loads(SCHEMA.read_text())
    return jsonschema.Draft202012Validator(schema)


def test_the_dashboard_shows_the_line_as_it_runs(emulator, browser, tmp_path):
    modules = []
    for i in range(1, 9):
        fault = ["--fault", "refuse-copy=1"] if i == FAULTY else []
        modules.append(emulator("serial" if i <= 4 else "tcp", *fault))
    image = bytes((i * 31 + 7) & 0xFF for i in range(4096))
    (tmp_path / "app.bin").write_bytes(image)
    (tmp_path / "units.csv").write_text("unit\n" + "".join(f"SN-000{i}\n" for i in range(1, 9)))
    slots = "".join(f"[[slot]]\nname = \"S{i}\"\n{m.slot}\n" for i, m in enumerate(modules, 1))
    (tmp_path / "job.toml").write_text(f"""
name = "Line 1"
log = "line1.jsonl"
{slots}
[plan]
erase = {{ AF1 = "all" }}
verify = "written"
[[plan.image]]
file = "app.bin"
block = "AF1"

[[data]]
address = {FACTORY:#x}
pool = "mac"

[units]
csv = "units.csv"

[pool]
database = "pool.sqlite"
on_failure = "quarantine"
[pool.range.mac]
kind = "mac"
first = "02:4B:56:00:00:01"
last = "02:4B:56:00:00:FF"
""")
    station = StationProcess(tmp_path / "job.toml")
    try:
        browser.get(station.url)
        wait_until(lambda: _text(browser, "#live") == "live" and
                   len(browser.find_elements("css selector", ".card")) == 8, what="the slots' cards")
        assert _text(browser, "#total-left") == "8"
        browser.find_element("id", "start-all").click()
        wait_until(lambda: _text(browser, "#total-passed") == "7" and _text(browser, "#total-failed") == "1",
                   what="seven passed and one failed")
        faulty = browser.find_element("id", f"slot-S{FAULTY}")
        assert faulty.get_attribute("data-state") == "failed"
        failure = faulty.find_element("css selector", ".failure")
        assert failure.text == "Program AF1: Protocol error"
        assert failure.value_of_css_property("color") in ("rgba(198, 40, 40, 1)", "rgb(198, 40, 40)")
        assert faulty.find_element("css selector", ".unit .value").text == f"SN-000{FAULTY}"
        assert faulty.find_element("css selector", ".unit .label").text.lower() == "unit"
        assert faulty.find_element("css selector", '.numbers [data-range="mac"] .label').text == "MAC"
        for i in set(range(1, 9)) - {FAULTY}:
            card = browser.find_element("id", f"slot-S{i}")
            assert card.get_attribute("data-state") == "passed"
            assert card.find_element("css selector", ".failure").text == ""
            assert card.find_element("css selector", ".fill").get_attribute("style").find("100%") >= 0
        assert _text(browser, "#total-yield") == "87.5 %"
        assert _text(browser, "#total-left") == "0"
        bar = browser.find_element("css selector", '.fbar[data-step="Program AF1"]')
        assert bar.find_element("css selector", ".count").text == "1"
        assert len(browser.find_elements("css selector", "#records tr")) == 8
        first_mac = faulty.find_element("css selector", ".numbers .value").text
        browser.save_screenshot(str(artifacts() / "station-dashboard.png"))

        # The faulty module's fault was its first copy only: the unit run
        # again passes, with the MAC address it had.
        faulty.find_element("css selector", "button.again").click()
        wait_until(lambda: _text(browser, "#total-passed") == "8", what="the unit run again to pass")
        assert faulty.get_attribute("data-state") == "passed"
        assert faulty.find_element("css selector", ".failure").text == ""
        assert faulty.find_element("css selector", ".numbers .value").text == first_mac
        assert _text(browser, "#total-failed") == "1"
        assert _text(browser, "#total-yield") == "88.9 %"
        top = browser.find_elements("css selector", "#records tr")[0].find_elements("css selector", "td")
        assert (top[1].text, top[2].text) == (f"SN-000{FAULTY}", "ok")
        browser.save_screenshot(str(artifacts() / "station-dashboard-after-rerun.png"))
    finally:
        assert station.stop() == 0

    # Every module holds the image and a MAC address of its own; the log
    # holds nine records the schema accepts, SN-0006's failure first.
    macs = set()
    for i, m in enumerate(modules, 1):
        af1 = m.block("AF1")
        assert af1[:len(image)] == image, f"S{i}"
        mac = af1[FACTORY - 0x08000000:][:6]
        assert mac[:5] == bytes([0x02, 0x4B, 0x56, 0, 0])
        macs.add(mac)
    assert len(macs) == 8
    assert ":".join(f"{b:02X}" for b in modules[FAULTY - 1].block("AF1")[0x1F800:0x1F806]) == first_mac
    records = [json.loads(l) for l in (tmp_path / "line1.jsonl").read_text().splitlines()]
    validator = _validator()
    for r in records:
        validator.validate(r)
    assert len(records) == 9
    mine = [r for r in records if r["unit"] == f"SN-000{FAULTY}"]
    assert [(r["result"], r["error"]) for r in mine] == [("failed", "Program AF1: Protocol error"), ("ok", None)]

    # The pool: eight MAC addresses committed, none left reserved.
    from kvflash.station.job import load
    from kvflash.station.pool import Pool

    with Pool(load(tmp_path / "job.toml").pool) as pool:
        assert pool.ranges()["mac"]["committed"] == 8
        assert pool.ranges()["mac"]["reserved"] == 0

    # The report of the log, offline in the same browser.
    out = tmp_path / "report.html"
    with open(out, "wb") as f:
        r = subprocess.run([PYTHON, "-m", "kvflash.station", "report", str(tmp_path / "line1.jsonl"),
                            "--title", "Line 1"], stdout=f, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    page = out.read_text()
    # Nothing from elsewhere: no address to load a script, style, font or image from.
    assert not re.search(r"""(?i)\b(src|href)\s*=|@import|url\(""", page)
    shutil.copy(out, artifacts() / "station-report.html")
    browser.get(out.as_uri())
    assert _text(browser, "h1") == "Line 1"
    assert (_text(browser, "#runs"), _text(browser, "#passed"), _text(browser, "#failed")) == ("9", "8", "1")
    assert _text(browser, "#yield") == "88.9 %"
    assert (_text(browser, "#units"), _text(browser, "#units-passed")) == ("8", "8")
    assert _text(browser, "#first-pass") == "87.5 %"
    rows = browser.find_elements("css selector", "#units-table tbody tr")
    assert len(rows) == 8
    cells = {row.find_elements("css selector", "td")[0].text: [c.text for c in row.find_elements("css selector", "td")]
             for row in rows}
    assert cells[f"SN-000{FAULTY}"][1:3] == ["2", "ok"]
    failures = browser.find_element("id", "chart-failures")
    assert "Program AF1" in failures.text
    assert len(browser.find_elements("css selector", "#chart-yield rect.ok")) >= 1
    assert browser.find_element("id", "chart-time").is_displayed()
    browser.save_screenshot(str(artifacts() / "station-report.png"))
