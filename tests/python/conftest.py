"""Fixtures of the kvflash package's tests: the emulator kv_modsim as a
child process (over TCP or on its pseudo-terminal), the built programs,
scratch folders.

The test run (tests/python/run_pytest.sh, from CTest) sets KV_MODSIM,
KV_FLASHPROGRAM and KVFLASH_LIBRARY to the build's files and puts python/
on PYTHONPATH.
"""

from __future__ import annotations

import os
import select
import subprocess
import sys
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))


def _built(variable: str) -> str:
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} does not name a built program (run through CTest)")
    return path


class Emulator:
    """kv_modsim with its flash in a folder; ready once its ready line is
    read. ``link`` is what a client opens: the TCP port or the serial
    line's path."""

    def __init__(self, binary: str, folder: Path, transport: str, args: List[str]) -> None:
        self.folder = folder
        self.flash = folder / "flash"
        self.trace = folder / "trace.txt"
        self.transport = transport
        self.tty = str(folder / "tty")
        command = [binary, "--flash-dir", str(self.flash), "--trace", str(self.trace)]
        if transport == "serial":
            command += ["--uart", "--link", self.tty]
        else:
            command += ["--port", "0"]
        self.process = subprocess.Popen(
            command + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL
        )
        line = b""
        while not line.endswith(b"\n"):
            # Bounded only so that an emulator that never starts cannot hang
            # the suite.
            ready, _, _ = select.select([self.process.stdout], [], [], 20)
            if not ready:
                self.stop()
                pytest.fail("kv_modsim printed no ready line")
            byte = os.read(self.process.stdout.fileno(), 1)
            if not byte:
                self.stop()
                pytest.fail(f"kv_modsim did not start: {self.process.stderr.read().decode()}")
            line += byte
        self.ready = line.decode().strip()
        self.port = int(self.ready.rsplit(":", 1)[1]) if transport == "tcp" else 0

    def open(self, **kwargs: object):
        """A kvflash module on this emulator."""
        import kvflash

        if self.transport == "tcp":
            return kvflash.open_server("127.0.0.1", self.port, **kwargs)
        kwargs.setdefault("preamble", False)
        return kvflash.open_serial(self.tty, **kwargs)

    def cli_link(self) -> List[str]:
        """The same link as kv_flashprogram's options."""
        if self.transport == "tcp":
            return ["-s", "127.0.0.1", "-p", str(self.port)]
        return ["-S", self.tty, "-d0"]

    def block(self, name: str) -> bytes:
        """The emulator's copy of a flash block (erased when never written)."""
        path = self.flash / f"{name.lower()}.bin"
        return path.read_bytes() if path.exists() else b"\xff" * 0x20800

    def trace_lines(self, tag: str) -> List[str]:
        if not self.trace.exists():
            return []
        return [l for l in self.trace.read_text().splitlines() if l.split()[1:2] == [tag]]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


@pytest.fixture
def emulator(tmp_path: Path) -> Iterator[Callable[..., Emulator]]:
    """emulator(transport, *args): a started kv_modsim, stopped after the test."""
    binary = _built("KV_MODSIM")
    started: List[Emulator] = []

    def start(transport: str = "tcp", *args: str) -> Emulator:
        folder = tmp_path / f"modsim{len(started)}"
        folder.mkdir()
        e = Emulator(binary, folder, transport, list(args))
        started.append(e)
        return e

    yield start
    for e in started:
        e.stop()


@pytest.fixture
def flashprogram() -> str:
    return _built("KV_FLASHPROGRAM")


def pattern(size: int, seed: int) -> bytes:
    """Bytes that differ from erased flash and from each other's seeds."""
    return bytes((i * 7 + seed * 13 + (i >> 8)) & 0xFF for i in range(size))


def wait_until(condition: Callable[[], bool], timeout: float = 20.0) -> bool:
    """Checks condition until it holds; the bound only stops a hang."""
    import time

    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.005)
    return condition()


def run_tool(args: List[str], timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def last_line(text: bytes) -> str:
    lines = text.decode().strip().splitlines()
    return lines[-1] if lines else ""

