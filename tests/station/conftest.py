"""Fixtures of kv_station's tests: emulated modules (kv_modsim over TCP or
on a pseudo-terminal), kv_station as a child process, headless Chromium,
and a PostgreSQL server of the test's own.

tests/station/run_pytest.sh (from CTest) sets KV_MODSIM, KVFLASH_LIBRARY
and KV_STATION_ARTIFACTS (where screenshots are kept) and puts python/ on
PYTHONPATH.
"""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
SCHEMA = ROOT / "docs" / "schema" / "run-record.schema.json"
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def _env_without_preload() -> dict:
    """The environment for programs that are not ours (Chromium, the
    database): no sanitizer run time preloaded into them."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def wait_until(condition: Callable[[], object], timeout: float = 30.0, what: str = "") -> object:
    """Checks condition until it is true; the bound only stops a hang."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what or condition}")
        time.sleep(0.02)


def artifacts() -> Path:
    path = Path(os.environ.get("KV_STATION_ARTIFACTS") or tempfile.gettempdir())
    path.mkdir(parents=True, exist_ok=True)
    return path


class Emulator:
    """kv_modsim with its flash in a folder, ready once its ready file is
    there. ``slot`` is its [[slot]] entry for a job file."""

    def __init__(self, folder: Path, transport: str, args: List[str]) -> None:
        binary = os.environ.get("KV_MODSIM")
        if not binary or not os.access(binary, os.X_OK):
            pytest.fail("KV_MODSIM does not name a built kv_modsim (run through CTest)")
        self.folder = folder
        self.flash = folder / "flash"
        ready = folder / "ready"
        command = [binary, "--flash-dir", str(self.flash), "--ready-file", str(ready)]
        self.tty = str(folder / "tty")
        command += ["--uart", "--link", self.tty] if transport == "serial" else ["--port", "0"]
        self.process = subprocess.Popen(command + args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: ready.exists() or self.process.poll() is not None, 20, "kv_modsim")
        if not ready.exists():
            pytest.fail(f"kv_modsim {' '.join(args)} did not start")
        line = ready.read_text().strip()
        if transport == "serial":
            self.slot = f'serial = "{self.tty}"'
        else:
            self.slot = f'server = "127.0.0.1:{line.rsplit(":", 1)[1]}"'

    def block(self, name: str) -> bytes:
        path = self.flash / f"{name.lower()}.bin"
        return path.read_bytes() if path.exists() else b"\xff" * 0x20800

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def emulator(tmp_path: Path) -> Iterator[Callable[..., Emulator]]:
    started: List[Emulator] = []

    def start(transport: str = "tcp", *args: str) -> Emulator:
        folder = tmp_path / f"modsim{len(started)}"
        folder.mkdir()
        e = Emulator(folder, transport, list(args))
        started.append(e)
        return e

    yield start
    for e in started:
        e.stop()


class StationProcess:
    """kv_station JOB as a child process, with its dashboard on a free
    loopback port."""

    def __init__(self, job: Path, *args: str, env: Optional[dict] = None) -> None:
        self.ready = job.parent / "station.ready"
        self.out = open(job.parent / "station.out", "wb")
        self.err = open(job.parent / "station.err", "wb")
        self.process = subprocess.Popen(
            [PYTHON, "-m", "kvflash.station", str(job), "--listen", "127.0.0.1:0",
             "--ready-file", str(self.ready), *args],
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, env=env)
        wait_until(lambda: self.ready.exists() or self.process.poll() is not None, 30, "kv_station")
        if not self.ready.exists():
            pytest.fail(f"kv_station did not start: {(job.parent / 'station.err').read_text()}")
        self.url = self.ready.read_text().strip()

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        self.err.close()
        return self.process.returncode


@pytest.fixture
def browser(tmp_path: Path):
    """Headless Chromium through chromedriver, with a fresh profile and
    nothing that reaches the network by itself."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tmp_path / "chromium-profile"
    profile.mkdir()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=1400,1000"):
        options.add_argument(flag)
    service = Service("/usr/bin/chromedriver", env=_env_without_preload())
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


# ---------------------------------------------------------------------------
# PostgreSQL


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    """A PostgreSQL server in a folder of its own, trust authentication on
    127.0.0.1 only; run as "nobody" when the tests run as root (the server
    refuses root)."""

    def __init__(self) -> None:
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2]))
        if not bins:
            pytest.fail("no /usr/lib/postgresql/*/bin (apt-get install postgresql)")
        self.bin = Path(bins[-1])
        self.folder = Path(tempfile.mkdtemp(prefix="kv_station_pg."))
        self.prefix: List[str] = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody")
            os.chown(self.folder, user.pw_uid, user.pw_gid)
            self.prefix = ["runuser", "-u", "nobody", "--"]
        self.data = self.folder / "data"
        self.port = _free_port()
        env = _env_without_preload()
        self._run([str(self.bin / "initdb"), "-D", str(self.data), "-U", "kvpool", "--auth=trust",
                   "-E", "UTF8", "--no-sync"], env)
        self._run([str(self.bin / "pg_ctl"), "-D", str(self.data), "-w", "-l", str(self.folder / "log"),
                   "-o", f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1 -c fsync=off",
                   "start"], env)
        self.url = f"postgresql://kvpool@127.0.0.1:{self.port}/postgres"

    def _run(self, command: List[str], env: dict) -> None:
        r = subprocess.run(self.prefix + command, capture_output=True, env=env, cwd=self.folder,
                           stdin=subprocess.DEVNULL, timeout=120)
        if r.returncode != 0:
            pytest.fail(f"{command[0]} failed: {r.stdout.decode()}{r.stderr.decode()}")

    def pause(self) -> None:
        """Stops the server (its clients' connections end), keeping its data."""
        self._run([str(self.bin / "pg_ctl"), "-D", str(self.data), "-w", "-m", "fast", "stop"],
                  _env_without_preload())

    def resume(self) -> None:
        self._run([str(self.bin / "pg_ctl"), "-D", str(self.data), "-w", "-l", str(self.folder / "log"),
                   "-o", f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1 -c fsync=off",
                   "start"], _env_without_preload())

    def stop(self) -> None:
        subprocess.run(self.prefix + [str(self.bin / "pg_ctl"), "-D", str(self.data), "-m", "immediate",
                                      "stop"], capture_output=True, env=_env_without_preload(),
                       stdin=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres() -> Iterator[Postgres]:
    server = Postgres()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def private_postgres() -> Iterator[Postgres]:
    """A PostgreSQL server of the test's own, which it may stop and start."""
    server = Postgres()
    try:
        yield server
    finally:
        server.stop()
