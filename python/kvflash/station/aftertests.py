"""Tests after programming: the job's [[test]] steps, run on the unit in
the same run once the plan has passed.

A step is a command or a Python callable, each with a time limit:

- ``command = ["./rf_check", "--channel", "6"]``: run with no shell (a list
  of words; a unit id can never become part of a command line), in the
  job's folder, with the unit in its environment: KV_UNIT, KV_SLOT,
  KV_LINK (the serial device, or HOST:PORT of the debug server), KV_SERIAL
  or KV_SERVER, KV_PREAMBLE, and KV_NUMBER_<RANGE> for each number the unit
  drew (KV_NUMBER_MAC = "02:4B:56:00:00:07"). Status 0 passes. When the
  last line it prints is a JSON object, that object is the step's measured
  values. Its output is kept short in the record (its last line on a
  failure), since a test may print anything.
- ``python = "package.module:function"``: called as
  ``function(module, unit)`` with the module open on the slot's link (a
  :class:`kvflash.Module`, which reads flash and memory back) and a
  :class:`UnitInfo`. It passes when it returns None, True or a dict (the
  measured values); False or an exception fails it.

A step that outlives its limit fails ("timed out after N s"): a command is
killed; a callable's module is stopped, which ends its waits on the line.
The steps run in order and the first failure ends the run: the unit fails
with the step "Test NAME".
"""

from __future__ import annotations

import importlib
import json
import os
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

# What a failing command's line may hold in the record.
_MAX_TEXT = 200
# How long a stopped callable gets to return before the step gives up on it.
_STOP_GRACE = 5.0
# How often a running command's step looks whether the run was stopped.
_STOP_LOOK = 0.1


@dataclass(frozen=True)
class TestConfig:
    __test__ = False  # a job's step, not a test case of pytest's
    name: str
    command: Optional[Tuple[str, ...]] = None
    python: Optional[str] = None  # "module:function"
    timeout: float = 30.0


@dataclass(frozen=True)
class UnitInfo:
    """What a callable is told of the unit under test."""

    id: str
    slot: str
    link: str
    numbers: Dict[str, str] = field(default_factory=dict)


@dataclass
class TestResult:
    __test__ = False
    name: str
    passed: bool
    seconds: float
    values: Optional[Dict[str, Any]] = None
    error: Optional[str] = None

    def record(self) -> Dict[str, Any]:
        return {"name": self.name, "result": "pass" if self.passed else "fail",
                "values": self.values, "seconds": round(self.seconds, 3), "error": self.error}


def _short(text: str) -> str:
    text = " ".join(text.split())
    return text if len(text) <= _MAX_TEXT else text[:_MAX_TEXT - 1] + "…"


def _finite(values: Any) -> bool:
    """Values a record can hold: JSON with finite numbers only."""
    try:
        json.dumps(values, allow_nan=False)
        return True
    except (TypeError, ValueError):
        return False


def load_callable(target: str) -> Callable[..., Any]:
    """The function that "module:function" names; ImportError or
    AttributeError when it is not there."""
    module_name, _, name = target.partition(":")
    fn = getattr(importlib.import_module(module_name), name)
    if not callable(fn):
        raise TypeError(f"{target} is not callable")
    return fn


def _environment(unit: UnitInfo, serial: Optional[str], preamble: bool) -> Dict[str, str]:
    env = dict(os.environ)
    env.update(KV_UNIT=unit.id, KV_SLOT=unit.slot, KV_LINK=unit.link, KV_PREAMBLE="1" if preamble else "0")
    env["KV_SERIAL" if serial else "KV_SERVER"] = unit.link
    for name, text in unit.numbers.items():
        env["KV_NUMBER_" + "".join(c if c.isalnum() else "_" for c in name).upper()] = text
    return env


def _run_command(test: TestConfig, unit: UnitInfo, folder: Path, serial: Optional[str],
                 preamble: bool, stopped: Callable[[], bool]) -> TestResult:
    start = time.monotonic()
    try:
        proc = subprocess.Popen(list(test.command or ()), cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=_environment(unit, serial, preamble), start_new_session=True)
    except OSError as e:
        return TestResult(test.name, False, time.monotonic() - start, error=f"{test.command[0]}: {e.strerror}")
    # The command's output is collected while it runs; a stop or the time
    # limit ends it (and whatever it started: its own session) at once.
    deadline = start + test.timeout
    while True:
        try:
            out, _ = proc.communicate(timeout=max(0.0, min(_STOP_LOOK, deadline - time.monotonic())))
            break
        except subprocess.TimeoutExpired:
            late = time.monotonic() >= deadline
            if late or stopped():
                os.killpg(proc.pid, 9)
                proc.communicate()
                return TestResult(test.name, False, time.monotonic() - start,
                                  error=f"timed out after {test.timeout:g} s" if late else "stopped")
    seconds = time.monotonic() - start
    lines = [line for line in out.decode("utf-8", "replace").splitlines() if line.strip()]
    values = None
    if lines:
        try:
            parsed = json.loads(lines[-1])
            if isinstance(parsed, dict) and _finite(parsed):
                values = parsed
        except ValueError:
            pass
    if stopped():
        return TestResult(test.name, False, seconds, values, "stopped")
    if proc.returncode != 0:
        why = f"exit status {proc.returncode}" if proc.returncode > 0 else f"killed by signal {-proc.returncode}"
        last = _short(lines[-1]) if lines else ""
        return TestResult(test.name, False, seconds, values, f"{why}: {last}" if last else why)
    return TestResult(test.name, True, seconds, values)


def _run_callable(test: TestConfig, unit: UnitInfo, open_module: Callable[[], Any],
                  stopped: Callable[[], bool]) -> TestResult:
    start = time.monotonic()
    try:
        fn = load_callable(test.python or "")
    except Exception as e:  # an import error of the job's code is the test's failure
        return TestResult(test.name, False, 0.0, error=_short(f"{type(e).__name__}: {e}"))
    box: Dict[str, Any] = {}
    module_box: Dict[str, Any] = {}

    def work() -> None:
        try:
            module = open_module()
            module_box["m"] = module
            try:
                box["value"] = fn(module, unit)
            finally:
                module.close()
        except BaseException as e:  # noqa: B036 - everything a test raises fails it
            box["error"] = e

    thread = threading.Thread(target=work, name=f"test-{test.name}", daemon=True)
    thread.start()
    deadline = start + test.timeout
    while thread.is_alive() and time.monotonic() < deadline and not stopped():
        thread.join(min(_STOP_LOOK, max(0.0, deadline - time.monotonic())))
    if thread.is_alive():
        late = not stopped()
        module = module_box.get("m")
        if module is not None:
            module.stop()
        thread.join(_STOP_GRACE)
        return TestResult(test.name, False, time.monotonic() - start,
                          error=f"timed out after {test.timeout:g} s" if late else "stopped")
    seconds = time.monotonic() - start
    if "error" in box:
        e = box["error"]
        return TestResult(test.name, False, seconds, error=_short(f"{type(e).__name__}: {e}"))
    value = box.get("value")
    if value is False:
        return TestResult(test.name, False, seconds, error="failed")
    if isinstance(value, dict):
        if not _finite(value):
            return TestResult(test.name, False, seconds, error="values that are not finite JSON")
        return TestResult(test.name, True, seconds, dict(value))
    if value is None or value is True:
        return TestResult(test.name, True, seconds)
    return TestResult(test.name, False, seconds, error=f"returned {type(value).__name__}, not None, True, False or a dict")


def run_tests(tests: Tuple[TestConfig, ...], unit: UnitInfo, folder: Path, serial: Optional[str],
              preamble: bool, open_module: Callable[[], Any],
              stopped: Callable[[], bool] = lambda: False,
              on_step: Callable[[str], None] = lambda name: None) -> List[TestResult]:
    """Runs the steps in order until the first failure; the results of the
    steps that ran."""
    results: List[TestResult] = []
    for test in tests:
        if stopped():
            break
        on_step(test.name)
        if test.command is not None:
            result = _run_command(test, unit, folder, serial, preamble, stopped)
        else:
            result = _run_callable(test, unit, open_module, stopped)
        results.append(result)
        if not result.passed:
            break
    return results
