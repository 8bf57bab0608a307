"""The page in headless Chromium, with navigator.serial standing in for a
serial adapter whose streams reach kv_modsim's serial line: what the page
sends, what flash holds, what it shows and the record it gives, against
kv_flashprogram on the same plan."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from webharness import (NO_SERIAL_SCRIPT, RecordingRelay, StaticServer,  # noqa: E402
                        WebSocketBridge, fake_serial_script)

WEB = Path(os.environ.get("KV_WEB_DIR", ""))
MODSIM = os.environ.get("KV_MODSIM", "")
TOOL = os.environ.get("KV_FLASHPROGRAM", "")
ARTIFACTS = Path(os.environ.get("KV_WEB_ARTIFACTS") or "/tmp")
AF0 = 0x06000000
AF1 = 0x08000000


def wait_until(condition: Callable[[], object], timeout: float = 60.0, what: str = "") -> object:
    """Checks condition until it is true; the bound only stops a hang."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what or condition}")
        time.sleep(0.02)


class Emulator:
    def __init__(self, folder: Path, *args: str) -> None:
        folder.mkdir()
        self.folder = folder
        self.flash = folder / "flash"
        self.trace = folder / "trace"
        self.tty = str(folder / "tty")
        ready = folder / "ready"
        self.process = subprocess.Popen(
            [MODSIM, "--uart", "--link", self.tty, "--flash-dir", str(self.flash), "--trace", str(self.trace),
             "--ready-file", str(ready), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: ready.exists() or self.process.poll() is not None, 20, "kv_modsim")
        assert ready.exists(), f"kv_modsim {args} did not start"

    def block(self, name: str) -> bytes:
        path = self.flash / f"{name}.bin"
        return path.read_bytes() if path.exists() else b"\xff" * 0x20800

    def frames(self) -> List[str]:
        """The trace's lines without their time: every frame each way and
        every flash event, in order."""
        return [line.split(" ", 1)[1] for line in self.trace.read_text().splitlines() if " " in line]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)


@pytest.fixture
def emulators(tmp_path: Path) -> Iterator[Callable[..., Emulator]]:
    if not MODSIM or not TOOL or not (WEB / "kvflash_web.wasm").exists():
        pytest.fail("KV_MODSIM, KV_FLASHPROGRAM and KV_WEB_DIR must name a build (run through CTest)")
    started: List[Emulator] = []

    def start(*args: str) -> Emulator:
        e = Emulator(tmp_path / f"modsim{len(started)}", *args)
        started.append(e)
        return e

    yield start
    for e in started:
        e.stop()


@pytest.fixture
def site() -> Iterator[StaticServer]:
    server = StaticServer(WEB)
    yield server
    server.close()


@pytest.fixture
def browser(tmp_path: Path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tmp_path / "chromium-profile"
    profile.mkdir()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=1100,1300"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


class Page:
    """The page as an operator uses it."""

    def __init__(self, driver, url: str, script: str, downloads: Path, bridged: bool = True) -> None:
        from selenium.webdriver.common.by import By
        self.By = By
        self.driver = driver
        # The stand-in port's WebSocket is the test's device, not the
        # page's: the page's own policy allows it no connection elsewhere.
        # The pages that need no bridge keep the policy in force.
        if bridged:
            driver.execute_cdp_cmd("Page.setBypassCSP", {"enabled": True})
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": script})
        downloads.mkdir(exist_ok=True)
        self.downloads = downloads
        driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
        driver.get(url)

    def el(self, id_: str):
        return self.driver.find_element(self.By.ID, id_)

    def choose_port(self) -> None:
        self.el("choose-port").click()
        wait_until(lambda: "chosen" in self.el("port-name").text or "USB" in self.el("port-name").text,
                   10, "the port")

    def add_files(self, *paths: Path) -> None:
        self.el("file-input").send_keys("\n".join(str(p) for p in paths))
        wait_until(lambda: len(self.driver.find_elements(self.By.CSS_SELECTOR, "#files tbody tr")) >= len(paths),
                   10, "the file rows")

    def place(self, name: str, where: str) -> None:
        from selenium.webdriver.support.ui import Select
        Select(self.driver.find_element(self.By.CSS_SELECTOR, f'select[aria-label="Where {name} goes"]')).select_by_value(where)

    def select(self, id_: str, value: str) -> None:
        from selenium.webdriver.support.ui import Select
        Select(self.el(id_)).select_by_value(value)

    def start(self) -> None:
        wait_until(lambda: self.el("start").is_enabled(), 10, f"Start enabled ({self.el('why-not').text})")
        self.el("start").click()

    def result(self, timeout: float = 90) -> str:
        """The result's name (KVFLASH_OK, KVFLASH_ERR_STOPPED, ...) once the run ended."""
        wait_until(lambda: self.el("result").get_attribute("class") in ("ok", "failed"), timeout, "the result")
        return self.el("result").get_attribute("data-result")

    def failure(self) -> str:
        return self.el("failure").text if self.el("failure").is_displayed() else ""

    def serial(self) -> dict:
        return self.driver.execute_script("return window.__kvSerial")

    def record(self) -> dict:
        self.el("download").click()
        files = wait_until(lambda: [p for p in self.downloads.glob("kv_flashweb-record-*.json")], 20, "the download")
        return json.loads(files[0].read_text())


def screenshot(driver, name: str) -> None:
    """The whole page, beyond the window, into the artifacts."""
    import base64
    size = driver.execute_script("return [document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 1}})
    (ARTIFACTS / name).write_bytes(base64.b64decode(shot["data"]))


def run_tool(args: List[str], cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([TOOL, *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120)


def hex_file(path: Path, address: int, data: bytes) -> None:
    """Intel HEX with extended linear addresses, 16 bytes a line."""
    lines = []

    def line(kind: int, at: int, payload: bytes) -> str:
        body = bytes([len(payload), (at >> 8) & 0xFF, at & 0xFF, kind]) + payload
        return ":" + body.hex().upper() + f"{(-sum(body)) & 0xFF:02X}"

    upper = None
    for i in range(0, len(data), 16):
        at = address + i
        if at >> 16 != upper:
            upper = at >> 16
            lines.append(line(4, 0, upper.to_bytes(2, "big")))
        lines.append(line(0, at & 0xFFFF, data[i:i + 16]))
    lines.append(line(1, 0, b""))
    path.write_text("\n".join(lines) + "\n")


def pattern(n: int, seed: int) -> bytes:
    return bytes((seed + i * 13 + (i >> 7)) & 0xFF for i in range(n))


# The keys of a record that differ between two runs of one job by their nature.
_RUN_KEYS = ("time", "program", "host", "seconds", "link", "prev")


def same_job(record: dict) -> dict:
    return {k: v for k, v in record.items() if k not in _RUN_KEYS}


def test_page_programs_hex_and_raw_as_the_program_does(emulators, site, browser, tmp_path: Path) -> None:
    files = tmp_path / "files"
    files.mkdir()
    app = pattern(3000, 5)
    raw = pattern(2048 + 300, 9)
    hex_file(files / "app.hex", AF0 + 0x1000, app)
    (files / "af1.bin").write_bytes(raw)

    # kv_flashprogram on the same plan, through a relay that keeps its bytes.
    reference = emulators()
    relay = RecordingRelay(reference.tty, tmp_path)
    try:
        ran = run_tool(["-S", relay.path, "-e1", "--erase-touched", "-1", "af1.bin", "--image", "app.hex",
                        "--verify=written", "--log", str(tmp_path / "tool.jsonl")], files)
    finally:
        relay.close()
    assert ran.returncode == 0, ran.stderr
    tool_record = json.loads((tmp_path / "tool.jsonl").read_text().splitlines()[-1])

    module = emulators()
    bridge = WebSocketBridge(module.tty)
    page = Page(browser, site.url, fake_serial_script(bridge.url), tmp_path / "downloads")
    page.choose_port()
    page.add_files(files / "app.hex", files / "af1.bin")
    page.place("af1.bin", "AF1")
    page.select("erase-AF1", "all")
    page.start()
    assert page.result() == "KVFLASH_OK", page.failure()
    assert page.el("result").text == "Done: the module is programmed."
    screenshot(browser, "web-page-done.png")

    # The module saw the same frames, and the line the same bytes.
    assert module.frames() == reference.frames()
    assert bridge.sent == relay.sent
    assert page.serial()["baud"] == 115200
    # Flash holds both images.
    assert module.block("af1")[:len(raw)] == raw
    assert module.block("af0")[0x1000:0x1000 + len(app)] == app
    assert module.block("af0") == reference.block("af0") and module.block("af1") == reference.block("af1")
    # Every step's bar is full.
    bars = browser.find_elements(page.By.CSS_SELECTOR, "#steps progress")
    assert bars and all(b.get_attribute("value") == b.get_attribute("max") for b in bars)
    # The record is the program's, run aside.
    record = page.record()
    assert record["program"] == "kv_flashweb"
    assert record["link"] == {"serial": "webserial"}
    assert same_job(record) == same_job(tool_record)
    # The port was let go.
    wait_until(lambda: bridge.closes == bridge.opens == 1, 10, "the bridge to close")
    assert page.serial()["state"] == "closed"
    bridge.close()


def test_silent_module_fails_with_the_programs_line_and_releases_the_port(emulators, site, browser,
                                                                          tmp_path: Path) -> None:
    files = tmp_path / "files"
    files.mkdir()
    (files / "af1.bin").write_bytes(pattern(6000, 3))
    # The module answers the first frames, then nothing.
    reference = emulators("--fault", "silence-after=4")
    ran = run_tool(["-S", reference.tty, "-e1", "-1", "af1.bin"], files)
    assert ran.returncode == 1
    tool_lines = ran.stderr.strip().splitlines()

    module = emulators("--fault", "silence-after=4")
    bridge = WebSocketBridge(module.tty)
    page = Page(browser, site.url, fake_serial_script(bridge.url), tmp_path / "downloads")
    page.choose_port()
    page.add_files(files / "af1.bin")
    page.place("af1.bin", "AF1")
    page.select("erase-AF1", "all")
    page.select("verify", "none")
    page.start()
    assert page.result(timeout=60) == "KVFLASH_ERR_TIMEOUT"
    assert page.el("result").text == "Failed during Program AF1: No answer in time."
    # The failure line of the program, last line of its output.
    assert page.failure().splitlines()[-1] == tool_lines[-1]
    screenshot(browser, "web-page-failed.png")
    wait_until(lambda: bridge.closes == bridge.opens == 1, 10, "the bridge to close")
    assert page.serial()["state"] == "closed"
    # The port can be used again at once.
    assert browser.find_element(page.By.ID, "start").is_enabled()
    bridge.close()


def test_stop_ends_the_run_and_releases_the_port(emulators, site, browser, tmp_path: Path) -> None:
    files = tmp_path / "files"
    files.mkdir()
    image = pattern(0x20000, 7)
    (files / "af1.bin").write_bytes(image)
    module = emulators("--baud", "115200")
    bridge = WebSocketBridge(module.tty)
    page = Page(browser, site.url, fake_serial_script(bridge.url), tmp_path / "downloads")
    page.choose_port()
    page.add_files(files / "af1.bin")
    page.place("af1.bin", "AF1")
    page.select("erase-AF1", "all")
    page.start()
    # Stop once the download is under way.
    wait_until(lambda: browser.execute_script(
        "const bars = document.querySelectorAll('#steps progress');"
        "return bars.length > 0 && bars[bars.length - 1].value > 0 && bars[bars.length - 1].value < bars[bars.length - 1].max;"),
        30, "the download to begin")
    page.el("stop").click()
    assert page.result(timeout=30) == "KVFLASH_ERR_STOPPED"
    assert page.el("result").text == "Stopped during Program AF1."
    assert page.failure().endswith(": Interrupted system call")
    wait_until(lambda: bridge.closes == bridge.opens == 1, 10, "the bridge to close")
    assert page.serial()["state"] == "closed"
    # Not all of the image reached flash.
    assert module.block("af1")[:len(image)] != image
    bridge.close()


def test_malformed_hex_is_refused_before_a_byte_is_sent(emulators, site, browser, tmp_path: Path) -> None:
    files = tmp_path / "files"
    files.mkdir()
    hex_file(files / "bad.hex", AF1, pattern(64, 1))
    text = (files / "bad.hex").read_text().splitlines()
    text[2] = text[2][:-2] + ("00" if text[2][-2:] != "00" else "01")  # a wrong checksum
    (files / "bad.hex").write_text("\n".join(text) + "\n")
    ran = run_tool(["-S", str(tmp_path / "no-such-tty"), "--image", "bad.hex"], files)
    assert ran.returncode == 1

    module = emulators()
    bridge = WebSocketBridge(module.tty)
    page = Page(browser, site.url, fake_serial_script(bridge.url), tmp_path / "downloads")
    page.choose_port()
    page.add_files(files / "bad.hex")
    page.start()
    assert page.result() == "KVFLASH_ERR_PLAN_REFUSED"
    assert page.failure().splitlines()[-1] == ran.stderr.strip().splitlines()[-1]
    assert page.serial()["opens"] == 0 and bridge.opens == 0
    assert bridge.sent == b""
    bridge.close()


def test_page_says_when_the_browser_has_no_web_serial(site, browser, tmp_path: Path) -> None:
    page = Page(browser, site.url, NO_SERIAL_SCRIPT, tmp_path / "downloads", bridged=False)
    wait_until(lambda: page.el("no-serial").is_displayed(), 10, "the notice")
    assert "no Web Serial" in page.el("no-serial").text
    assert not page.el("start").is_enabled()
    assert not page.el("choose-port").is_enabled()


def test_page_loads_nothing_from_elsewhere(site, browser, tmp_path: Path) -> None:
    page = Page(browser, site.url, fake_serial_script("ws://127.0.0.1:9/"), tmp_path / "downloads", bridged=False)
    wait_until(lambda: browser.execute_script("return document.readyState") == "complete", 10, "the page")
    wait_until(lambda: page.el("why-not").text != "", 10, "the page's script")
    urls = browser.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    assert urls, "the page loaded no resource at all"
    assert all(u.startswith(site.url) for u in urls), urls
    # The engine loaded without an error shown.
    assert "did not load" not in page.el("result").text
    severe = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert severe == []
