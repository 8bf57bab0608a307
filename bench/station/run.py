#!/usr/bin/python3
"""kv_station with 32 slots, each against a module of its own on a serial
line paced at 115200 baud (kv_modsim --uart --baud 115200): the batch's
time against one module's, and the station's CPU per slot.

    bench/station/run.py [BUILD_DIR] [--image-bytes N] [--slots N] [--append RESULTS.md]

One module's time is the run of a job with one slot; the batch's time is
from the first unit's start to the last one's end, both from the records
in the log (start time and seconds), so that the interpreter's start is
not counted. CPU is the station process's user and system time (wait4),
for the one-slot job and for the batch. Every module's flash is checked
to hold the image afterwards; a wrong run ends the bench with status 1.
Target: the batch within 1.05 times one module's time.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TARGET = 1.05


def start_modsim(binary: Path, folder: Path, baud: int) -> subprocess.Popen:
    ready = folder / "ready"
    p = subprocess.Popen([str(binary), "--uart", "--link", str(folder / "tty"), "--baud", str(baud),
                          "--flash-dir", str(folder / "flash"), "--ready-file", str(ready)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 20
    while not ready.exists():
        if p.poll() is not None or time.monotonic() > end:
            sys.exit(f"bench: kv_modsim did not start in {folder}")
        time.sleep(0.01)
    return p


def run_station(job: Path, env: dict) -> tuple:
    """Runs kv_station --once; returns (status, CPU seconds, out, err). The
    CPU is the children's usage across the run: the station is the only
    child reaped meanwhile (the emulators run on)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.Popen([sys.executable, "-m", "kvflash.station", str(job), "--once", "--no-dashboard"],
                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return p.returncode, cpu, out.decode(), err.decode()


def span(log: Path) -> tuple:
    records = [json.loads(l) for l in log.read_text().splitlines() if l.strip()]
    starts, ends = [], []
    for r in records:
        t = datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
        starts.append(t)
        ends.append(t + r["seconds"])
    return records, max(ends) - min(starts)


def main() -> int:
    a = argparse.ArgumentParser()
    a.add_argument("build", nargs="?", default=str(ROOT / "build"))
    a.add_argument("--slots", type=int, default=32)
    a.add_argument("--image-bytes", type=int, default=16384)
    a.add_argument("--reps", type=int, default=3)
    a.add_argument("--append")
    args = a.parse_args()
    build = Path(args.build).resolve()
    modsim = build / "modsim" / "kv_modsim"
    library = build / "libkvflash.so.0"
    for f in (modsim, library):
        if not f.exists():
            sys.exit(f"bench: {f} not built")
    env = dict(os.environ, KVFLASH_LIBRARY=str(library), PYTHONPATH=str(ROOT / "python"),
               PYTHONDONTWRITEBYTECODE="1")
    work = Path(tempfile.mkdtemp(prefix="kv_station_bench."))
    image = bytes((i * 37 + 11) & 0xFF for i in range(args.image_bytes))
    (work / "app.bin").write_bytes(image)
    sims = []
    try:
        for i in range(args.slots):
            folder = work / f"m{i}"
            folder.mkdir()
            sims.append((folder, start_modsim(modsim, folder, 115200)))

        def job(name: str, count: int) -> Path:
            (work / f"{name}.csv").write_text("unit\n" + "".join(f"{name}-{i:02d}\n" for i in range(count)))
            slots = "".join(f'[[slot]]\nname = "S{i:02d}"\nserial = "{sims[i][0] / "tty"}"\n'
                            for i in range(count))
            path = work / f"{name}.toml"
            path.write_text(f'log = "{name}.jsonl"\n{slots}\n[plan]\nerase = {{ AF1 = "all" }}\n'
                            f'verify = "written"\n[[plan.image]]\nfile = "app.bin"\nblock = "AF1"\n'
                            f'[units]\ncsv = "{name}.csv"\n')
            return path

        one_job, batch_job = job("one", 1), job("batch", args.slots)
        reps = []
        for rep in range(args.reps):
            for name in ("one", "batch"):
                (work / f"{name}.jsonl").unlink(missing_ok=True)
            status1, cpu1, out1, err1 = run_station(one_job, env)
            if status1 != 0:
                print(out1, err1, file=sys.stderr)
                sys.exit("bench: the one-module run failed")
            _, one = span(work / "one.jsonl")
            status, cpu, out, err = run_station(batch_job, env)
            if status != 0:
                print(out, err, file=sys.stderr)
                sys.exit("bench: the batch failed")
            records, batch = span(work / "batch.jsonl")
            for folder, _ in sims:
                af1 = (folder / "flash" / "af1.bin").read_bytes()
                if af1[:len(image)] != image:
                    sys.exit(f"bench: {folder} does not hold the image")
            reps.append((batch / one, one, batch, cpu1, cpu, max(r["seconds"] for r in records)))
            print(f"rep {rep + 1}: one {one:.3f} s, batch {batch:.3f} s, ratio {batch / one:.3f}",
                  file=sys.stderr)
        reps.sort()
        ratio, one, batch, cpu1, cpu, slowest = reps[len(reps) // 2]
        ratios = ", ".join(f"{r[0]:.3f}" for r in reps)
        load = os.getloadavg()[0]
    finally:
        for _, p in sims:
            p.terminate()
        for _, p in sims:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    ok = ratio <= TARGET
    cpus = os.cpu_count()
    section = f"""
## kv_station, {args.slots} slots on one station at 115200 baud

`bench/station/run.py` ({datetime.date.today()}, {platform.machine()}, {cpus} CPUs shared with
other work, load average {load:.1f} at the end, Python {platform.python_version()}): {args.slots} emulated modules, each on its own
serial line paced at 115200 baud (`kv_modsim --uart --baud 115200`), one slot each; the plan is
a mass erase of AF1, a {args.image_bytes:,}-byte image into AF1 and its read-back. Times from the
records of the log (start and seconds), so the interpreter's start is not counted; every
module's flash holds the image afterwards. The row shown is the repetition with the median ratio.

| | Time | Station CPU (user + system) |
|---|---|---|
| one module (a job of one slot) | {one:.3f} s | {cpu1:.2f} s |
| {args.slots} modules at once, first start to last end | {batch:.3f} s (slowest unit {slowest:.3f} s) | {cpu:.2f} s, {1000 * cpu / args.slots:.0f} ms per slot |
| batch / one module, median of {args.reps} | **{ratio:.3f}** (target ≤ {TARGET}: {"met" if ok else "MISSED"}; all: {ratios}) | |

The station's CPU includes the interpreter's start and the job file's reading (the one-slot
run's {cpu1:.2f} s is mostly that); per slot the runs cost
{1000 * max(cpu - cpu1, 0) / max(args.slots - 1, 1):.0f} ms each beyond the first, for
{args.image_bytes * 2:,} bytes through the line and back.
"""
    print(section)
    if args.append:
        with open(args.append, "a") as f:
            f.write(section)
    return 0 if ok else 2


if __name__ == "__main__":
    sys.exit(main())
