"""The dashboard's page in headless Chromium across the station's life:
a restart of the station under an open page, the reasons of refused
actions, the shift kept across a restart, and scans at a slot."""

from __future__ import annotations

import datetime
import json
from pathlib import Path

from conftest import StationProcess, _free_port, artifacts, wait_until


def _text(driver, css: str) -> str:
    found = driver.find_elements("css selector", css)
    return found[0].text if found else ""


def _job(folder: Path, module, units: str = "unit\nSN-1\n", extra: str = "") -> Path:
    (folder / "app.bin").write_bytes(bytes(range(256)) * 4)
    (folder / "units.csv").write_text(units)
    path = folder / "job.toml"
    path.write_text(f"""
name = "Line R"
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
{extra}""")
    return path


def test_an_open_page_follows_a_restarted_station_and_shows_its_reasons(emulator, browser, tmp_path):
    module = emulator("tcp")
    job = _job(tmp_path, module, "unit\nSN-1\nSN-2\n")
    port = _free_port()
    listen = ("--listen", f"127.0.0.1:{port}")
    station = StationProcess(job, *listen)
    try:
        browser.get(station.url)
        wait_until(lambda: _text(browser, "#live") == "live" and browser.find_elements("id", "slot-S1"),
                   what="the page")
        assert _text(browser, "#total-left") == "2"
        card = browser.find_element("id", "slot-S1")
        card.find_element("css selector", "button.start").click()
        wait_until(lambda: card.get_attribute("data-state") == "passed", what="SN-1 to pass")
        assert station.stop() == 0
        wait_until(lambda: _text(browser, "#live") != "live", what="the page to see the station go")
        station = StationProcess(job, *listen)
        assert station.url == f"http://127.0.0.1:{port}/"
        wait_until(lambda: _text(browser, "#live") == "live", what="the page to reconnect")
        # The new station counts the shift from the log: SN-1 has passed,
        # SN-2 is left.
        wait_until(lambda: _text(browser, "#total-passed") == "1" and _text(browser, "#total-left") == "1",
                   what="the shift's totals from the log")
        assert [r.find_elements("css selector", "td")[1].text
                for r in browser.find_elements("css selector", "#records tr")] == ["SN-1"]
        assert _text(browser, "#shift-start").startswith(datetime.date.today().isoformat())
        card = browser.find_element("id", "slot-S1")
        assert card.get_attribute("data-state") == "idle"
        card.find_element("css selector", "button.start").click()
        wait_until(lambda: card.get_attribute("data-state") == "passed" and _text(browser, "#total-passed") == "2",
                   what="SN-2 to pass")
        assert card.find_element("css selector", ".unit .value").text == "SN-2"
        assert _text(browser, "#total-per-hour") == "2" and _text(browser, "#total-left") == "0"
        assert card.find_element("css selector", ".refusal").text == ""
        # The only unit has passed: the station refuses, and says why.
        card.find_element("css selector", "button.start").click()
        wait_until(lambda: card.find_element("css selector", ".refusal").text == "no units left",
                   what="the station's reason on the card")
        browser.save_screenshot(str(artifacts() / "station-dashboard-restarted.png"))
    finally:
        assert station.stop() == 0
    records = [json.loads(l) for l in (tmp_path / "line.jsonl").read_text().splitlines()]
    assert [(r["unit"], r["result"]) for r in records] == [("SN-1", "ok"), ("SN-2", "ok")]


def _focused(driver):
    return driver.execute_script(
        "const e = document.activeElement; const c = e && e.closest('.card');"
        "return e && e.classList.contains('scan-id') && c ? c.id : null;")


def test_a_scan_at_a_slot_starts_it_and_a_bad_or_passed_id_is_refused_on_its_card(emulator, browser, tmp_path):
    from selenium.webdriver.common.action_chains import ActionChains

    modules = [emulator("tcp"), emulator("tcp")]
    (tmp_path / "app.bin").write_bytes(bytes(range(256)) * 4)
    slots = "".join(f'[[slot]]\nname = "S{i}"\n{m.slot}\n' for i, m in enumerate(modules, 1))
    job = tmp_path / "job.toml"
    job.write_text(f"""
name = "Line S"
log = "line.jsonl"
{slots}
[plan]
erase = {{ AF1 = [0] }}
[[plan.image]]
file = "app.bin"
block = "AF1"
[units]
scan = true
pattern = "SN-[0-9]{{4}}"
""")

    def scan(text):
        # A keyboard-wedge scanner: keys into whatever has the focus, then Enter.
        ActionChains(browser).send_keys(text + "\n").perform()

    station = StationProcess(job)
    try:
        browser.get(station.url)
        wait_until(lambda: _text(browser, "#live") == "live" and _focused(browser) == "slot-S1",
                   what="the page, with S1's field focused")
        s1, s2 = browser.find_element("id", "slot-S1"), browser.find_element("id", "slot-S2")
        scan("SN-0001")
        wait_until(lambda: s1.get_attribute("data-state") == "passed", what="SN-0001 to pass at S1")
        assert s1.find_element("css selector", ".unit .value").text == "SN-0001"
        # The next free slot's field took the focus; the scans go there.
        assert _focused(browser) == "slot-S2"
        # The operator clicks elsewhere on the page: the next scan still
        # goes to the field that had the focus.
        browser.find_element("css selector", "header h1").click()
        assert _focused(browser) is None
        scan("BAD-1")
        wait_until(lambda: s2.find_element("css selector", ".refusal").text != "", what="the refusal")
        assert s2.find_element("css selector", ".refusal").text == \
            "BAD-1 does not match the job's pattern SN-[0-9]{4}"
        assert s2.get_attribute("data-state") == "idle" and _focused(browser) == "slot-S2"
        scan("SN-0001")
        wait_until(lambda: "passed already" in s2.find_element("css selector", ".refusal").text,
                   what="the refusal of a passed unit")
        assert s2.find_element("css selector", ".refusal").text == \
            "SN-0001 has passed already (ask for a rerun to program it again)"
        assert s2.find_element("css selector", ".scan-id").get_attribute("value") == "SN-0001"
        # The operator asks for a rerun: the same scan now starts it.
        s2.find_element("css selector", "input.rerun").click()
        assert _focused(browser) == "slot-S2"
        scan("SN-0001")
        wait_until(lambda: s2.get_attribute("data-state") == "passed", what="the rerun to pass at S2")
        assert s2.find_element("css selector", ".refusal").text == ""
        assert _text(browser, "#total-passed") == "2"
        browser.save_screenshot(str(artifacts() / "station-dashboard-scan.png"))
        # Start without a scan says what is missing.
        s2.find_element("css selector", "button.start").click()
        wait_until(lambda: s2.find_element("css selector", ".refusal").text == "scan the unit's label first",
                   what="the reason of a start without a scan")
    finally:
        assert station.stop() == 0
    records = [json.loads(l) for l in (tmp_path / "line.jsonl").read_text().splitlines()]
    assert [(r["unit"], r["result"]) for r in records] == [("SN-0001", "ok"), ("SN-0001", "ok")]
