#!/usr/bin/env python3
"""The browser build against its line: the .wasm's size, the page's load
time in headless Chromium, and a full AF1 image (133,120 bytes, mass erase
first, preamble on) programmed from the page through the WebSocket bridge
to kv_modsim paced at 115200 baud, against the line time of the same run
(every byte that crossed the line either way, 10 bit times each). The same
job by kv_flashprogram on a paced line of its own beside it. Prints a
Markdown section on standard output.

    bench/web.py --web build-web/web --build build [--reps 3]

Every run is checked: AF1 must hold the image afterwards.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "web"))
os.environ.setdefault("KV_WEB_DIR", "")

from webharness import RecordingRelay, StaticServer, WebSocketBridge, fake_serial_script  # noqa: E402

BAUD = 115200
BLOCK = 133120


def wait_for(condition, timeout: float, what: str):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise SystemExit(f"bench: timed out waiting for {what}")
        time.sleep(0.005)


class Modsim:
    def __init__(self, binary: str, folder: Path) -> None:
        folder.mkdir()
        self.flash = folder / "flash"
        self.tty = str(folder / "tty")
        ready = folder / "ready"
        self.trace = folder / "trace"
        self.process = subprocess.Popen(
            [binary, "--uart", "--link", self.tty, "--baud", str(BAUD), "--flash-dir", str(self.flash),
             "--trace", str(self.trace), "--ready-file", str(ready)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: ready.exists(), 20, "kv_modsim")

    def af1(self) -> bytes:
        return (self.flash / "af1.bin").read_bytes()

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait()


def browser(profile: Path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    web = Path(args.web).resolve()
    build = Path(args.build).resolve()
    modsim = str(build / "modsim" / "kv_modsim")
    tool = str(build / "kv_flashprogram")
    work = Path(tempfile.mkdtemp(prefix="kv_bench_web."))
    image = bytes((3 + i * 7 + (i >> 8)) % 255 for i in range(BLOCK))
    (work / "af1.bin").write_bytes(image)
    site = StaticServer(web)
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    loads, page_runs, tool_runs, line_times = [], [], [], []
    for rep in range(args.reps):
        # The page's load: navigation start to the engine ready (Start's
        # reason shown by the page's script once it ran).
        driver = browser(work / f"profile{rep}")
        try:
            module = Modsim(modsim, work / f"page{rep}")
            bridge = WebSocketBridge(module.tty)
            driver.execute_cdp_cmd("Page.setBypassCSP", {"enabled": True})
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": fake_serial_script(bridge.url)})
            driver.get(site.url)
            wait_for(lambda: driver.execute_script(
                "return performance.getEntriesByType('resource').some(e => e.name.endsWith('.wasm') && e.responseEnd > 0)"),
                30, "the engine")
            loads.append(driver.execute_script(
                "const w = performance.getEntriesByType('resource').find(e => e.name.endsWith('.wasm'));"
                "return Math.max(w.responseEnd, performance.getEntriesByType('navigation')[0].loadEventEnd) / 1000;"))
            driver.find_element(By.ID, "choose-port").click()
            driver.find_element(By.ID, "file-input").send_keys(str(work / "af1.bin"))
            wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, 'select[aria-label="Where af1.bin goes"]'), 10, "the file")
            Select(driver.find_element(By.CSS_SELECTOR, 'select[aria-label="Where af1.bin goes"]')).select_by_value("AF1")
            Select(driver.find_element(By.ID, "erase-AF1")).select_by_value("all")
            Select(driver.find_element(By.ID, "verify")).select_by_value("none")
            wait_for(lambda: driver.find_element(By.ID, "start").is_enabled(), 10, "Start")
            start = time.monotonic()
            driver.find_element(By.ID, "start").click()
            wait_for(lambda: driver.find_element(By.ID, "result").get_attribute("class") in ("ok", "failed"), 120, "the run")
            wall = time.monotonic() - start
            if driver.find_element(By.ID, "result").get_attribute("class") != "ok":
                raise SystemExit("bench: the page's run failed: " + driver.find_element(By.ID, "failure").text)
            assert module.af1()[:BLOCK] == image, "AF1 does not hold the image"
            # The line time of what crossed it: the page's bytes out, the
            # module's replies back (from the emulator's trace of frames).
            replies = sum(int(line.rsplit("flen=", 1)[1]) + 4 for line in module.trace.read_text().splitlines()
                          if " TX " in line)
            line_times.append((len(bridge.sent) + replies) * 10 / BAUD)
            page_runs.append(wall)
            bridge.close()
            module.stop()
        finally:
            driver.quit()
        module = Modsim(modsim, work / f"tool{rep}")
        start = time.monotonic()
        subprocess.run([tool, "-S", module.tty, "-e1", "-1", str(work / "af1.bin")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tool_runs.append(time.monotonic() - start)
        assert module.af1()[:BLOCK] == image
        module.stop()
    site.close()

    wasm = (web / "kvflash_web.wasm").stat().st_size
    script = (web / "kvflash_web.mjs").stat().st_size
    line = statistics.median(line_times)
    print("## The browser build (make web), full AF1 at 115200 baud\n")
    print(f"Headless Chromium ({args.reps} runs), the page's stand-in port bridged by a WebSocket on")
    print("loopback to `kv_modsim --uart --baud 115200`; mass erase, then a 133,120-byte image into AF1,")
    print("preamble on, no read-back; the wall time is from Start to the result shown. Line time = every")
    print("byte that crossed the line either way times 10 bit times. Target: within 1.02 of the line time.\n")
    print("| What | Figure |")
    print("|---|---|")
    print(f"| kvflash_web.wasm | {wasm:,} bytes |")
    print(f"| kvflash_web.mjs (the engine's loader) | {script:,} bytes |")
    print(f"| Page load, navigation to the engine loaded (median) | {statistics.median(loads) * 1000:.0f} ms |")
    print(f"| Line time | {line:.3f} s |")
    print(f"| Page: wall time (median, min-max) | {statistics.median(page_runs):.3f} s "
          f"({min(page_runs):.3f}-{max(page_runs):.3f}) |")
    ratio = statistics.median(page_runs) / line
    print(f"| Page: ratio to the line time | **{ratio:.4f}** ({'PASS' if ratio <= 1.02 else 'FAIL'}) |")
    print(f"| kv_flashprogram, same job (median) | {statistics.median(tool_runs):.3f} s "
          f"(ratio {statistics.median(tool_runs) / line:.4f}) |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
