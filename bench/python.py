#!/usr/bin/python3
"""The Python package kvflash against the command line, on the paced serial line.

A full AF1 image (133,120 bytes) is programmed over kv_modsim's serial line paced
at 115200 baud (``--baud``), the way bench/run.sh measures kv_flashprogram:

- the command line: ``kv_flashprogram -S LINK -dN -e1 -1 image``, the wall time
  of the process;
- the package, one module: a Python process that opens the line, erases AF1,
  programs the image and closes: the wall time of the process, and the time of
  the work inside it (open to close);
- the package, two modules at once: one Python process, two threads, each on a
  module of its own (two emulators, two lines), the same work: the wall time
  of the process, and the work's time from the start of both to the end of the
  later one.

Targets: the package within 1 % of the command line (process against process),
two modules within 2 % of one (work against work). The three cases of one round
follow each other, so that a busy spell of the machine touches them alike; every
run is checked (AF1 must hold the image, followed by erased bytes).

    bench/python.py [--build DIR] [--reps N] [--preamble on|off|both] [--update FILE]

Prints a Markdown section; with --update it replaces that section in FILE (or
appends it). Run with /usr/bin/python3 (bench/run.sh does, as part of make bench).
Exit status 3 when a target was missed and BENCH_STRICT=1; 1 when a run failed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BAUD = 115200
BLOCK = 0x20800
BEGIN = "<!-- kvflash-python: written by bench/python.py -->"
END = "<!-- /kvflash-python -->"

# The work in the Python process: argv = preamble(0|1) image link [link]. Prints
# the work's seconds (open to close, the later thread's end for two modules).
CHILD = r"""
import sys, threading, time
import kvflash
preamble = sys.argv[1] == "1"
image = open(sys.argv[2], "rb").read()
links = sys.argv[3:]
errors = []
def work(link):
    try:
        with kvflash.open_serial(link, preamble=preamble) as m:
            m.erase("AF1")
            m.program("AF1", image)
    except BaseException as e:
        errors.append(e)
start = time.monotonic()
if len(links) == 1:
    work(links[0])
else:
    threads = [threading.Thread(target=work, args=(l,)) for l in links]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
elapsed = time.monotonic() - start
if errors:
    sys.exit("bench child: %r" % errors)
print("%.6f" % elapsed)
"""


def die(message: str) -> None:
    sys.exit(f"bench/python.py: {message}")


class Emulator:
    """kv_modsim on a paced pseudo-terminal, its AF1 all zero bytes, so that
    only a mass erase and the copy leave the image there."""

    def __init__(self, modsim: str, folder: Path) -> None:
        self.flash = folder / "flash"
        self.flash.mkdir(parents=True)
        (self.flash / "af1.bin").write_bytes(bytes(BLOCK))
        self.link = str(folder / "tty")
        self.process = subprocess.Popen(
            [modsim, "--uart", "--link", self.link, "--baud", str(BAUD), "--flash-dir", str(self.flash)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
        )
        if not self.process.stdout.readline().startswith(b"kv_modsim: uart on"):
            die("kv_modsim did not start")

    def check(self, image: bytes) -> None:
        self.stop()
        flash = (self.flash / "af1.bin").read_bytes()
        if flash != image + b"\xff" * (BLOCK - len(image)):
            die(f"AF1 does not hold the image after the run ({self.flash})")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
            self.process.stdout.close()


def timed(command: List[str], env: Dict[str, str]) -> Tuple[float, str]:
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, env=env, stdin=subprocess.DEVNULL)
    wall = time.monotonic() - start
    if done.returncode != 0:
        die(f"{command[0]} failed: {done.stderr.decode().strip()}")
    return wall, done.stdout.decode()


def find(build: Path, name: str) -> str:
    for path in sorted(build.rglob(name)):
        if path.is_file() and (os.access(path, os.X_OK) or name.endswith(".so.0")):
            return str(path)
    die(f"{name} not found under {build}")
    return ""


def stats(values: List[float]) -> str:
    return f"{statistics.median(values):.3f} s ({min(values):.3f}-{max(values):.3f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--reps", type=int, default=int(os.environ.get("BENCH_REPS", "3")))
    parser.add_argument("--preamble", choices=["on", "off", "both"], default="both")
    parser.add_argument("--update", metavar="FILE")
    args = parser.parse_args()

    build = Path(args.build).resolve()
    tool = find(build, "kv_flashprogram")
    modsim = find(build, "kv_modsim")
    library = find(build, "libkvflash.so.0")
    env = dict(os.environ, KVFLASH_LIBRARY=library, PYTHONPATH=str(ROOT / "python"), PYTHONDONTWRITEBYTECODE="1")
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

    work = Path(tempfile.mkdtemp(prefix="kv_bench_py.", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None))
    image_path = work / "af1.bin"
    image = os.urandom(BLOCK)
    image_path.write_bytes(image)
    modes = {"on": [1], "off": [0], "both": [1, 0]}[args.preamble]
    rows = []
    try:
        for preamble in modes:
            cli, py, py_work, two, two_work = [], [], [], [], []
            for rep in range(args.reps):
                e = Emulator(modsim, work / f"cli{preamble}_{rep}")
                wall, _ = timed([tool, "-S", e.link, f"-d{preamble}", "-e1", "-1", str(image_path)], env)
                e.check(image)
                cli.append(wall)

                e = Emulator(modsim, work / f"py{preamble}_{rep}")
                wall, out = timed([python, "-c", CHILD, str(preamble), str(image_path), e.link], env)
                e.check(image)
                py.append(wall)
                py_work.append(float(out))

                pair = [Emulator(modsim, work / f"two{preamble}_{rep}_{i}") for i in range(2)]
                wall, out = timed([python, "-c", CHILD, str(preamble), str(image_path)] + [p.link for p in pair], env)
                for p in pair:
                    p.check(image)
                two.append(wall)
                two_work.append(float(out))
                print(f"bench: -d{preamble} round {rep + 1}: command line {cli[-1]:.3f} s, "
                      f"package {py[-1]:.3f} s (work {py_work[-1]:.3f} s), "
                      f"two modules {two[-1]:.3f} s (work {two_work[-1]:.3f} s)", file=sys.stderr)
            rows.append((preamble, cli, py, py_work, two, two_work))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = [
        BEGIN,
        "## Python package (kvflash) against the command line, full AF1 at 115200 baud",
        "",
        "`bench/python.py`: a 133,120-byte image into AF1 over `kv_modsim --uart --baud 115200`",
        f"(AF1 zero-filled before, mass-erased and programmed by the run, checked after), {args.reps} rounds;",
        "the cases of a round follow each other. *Command line*: `kv_flashprogram -S LINK -dN -e1 -1 image`,",
        "wall time of the process. *Package*: a `/usr/bin/python3` process that opens the line, erases AF1,",
        "programs the image and closes it, wall time of the process (interpreter start and import included),",
        "and the work inside it (open to close). *Two modules*: one process, two threads, two emulators:",
        "the same work on each at once. Targets: package / command line <= 1.01 (process against process);",
        "two modules / one <= 1.02 (work against work). Machine: as in the table at the top.",
        f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load average at the end"
        f" {' '.join('%.2f' % l for l in os.getloadavg())}.",
        "",
        "| Preamble | Command line | Package (process) | Package (work) | Package / command line | Two modules (process) | Two modules (work) | Two / one (work) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    missed = False
    for preamble, cli, py, py_work, two, two_work in rows:
        ratio = statistics.median(py) / statistics.median(cli)
        pair = statistics.median(two_work) / statistics.median(py_work)
        v1 = "PASS" if ratio <= 1.01 else "MISS"
        v2 = "PASS" if pair <= 1.02 else "MISS"
        missed |= "MISS" in (v1, v2)
        lines.append(
            f"| {'on (-d1)' if preamble else 'off (-d0)'} | {stats(cli)} | {stats(py)} | {stats(py_work)} | "
            f"{ratio:.4f} {v1} | {stats(two)} | {stats(two_work)} | {pair:.4f} {v2} |"
        )
    lines += [
        "",
        "Both go through the same engine and the same line; what the package adds is the",
        "interpreter's start and import (in the process time) and one ctypes call per step.",
        "The two modules share nothing: the library runs without the interpreter's lock, so",
        "the two downloads overlap completely and take as long as one.",
        END,
    ]
    section = "\n".join(lines) + "\n"
    if args.update:
        path = Path(args.update)
        text = path.read_text() if path.exists() else ""
        if BEGIN in text and END in text:
            text = text[: text.index(BEGIN)] + section + text[text.index(END) + len(END) + 1 :]
        else:
            text = text.rstrip("\n") + "\n\n" + section
        path.write_text(text)
    print(section, end="")
    if missed and os.environ.get("BENCH_STRICT") == "1":
        sys.exit(3)


if __name__ == "__main__":
    main()
