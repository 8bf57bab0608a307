"""The whole job checked at load, before any slot opens or any number is
drawn: links, data, the plan as the library checks it; and the command
line around it (--check, a mistyped option, a closed pipe)."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

import test_station as base
from conftest import PYTHON

from kvflash.station.job import JobError, load

SLOTS = '[[slot]]\nserver = "127.0.0.1:1"\n'
POOL = ('[pool]\ndatabase = "pool.sqlite"\n'
        '[pool.range.mac]\nkind = "mac"\nfirst = "02:4B:56:00:00:01"\nlast = "02:4B:56:00:00:09"\n'
        '[pool.range.sn]\nfirst = 1\nlast = 99999\nprefix = "SN-"\n')


def job_text(slots: str = SLOTS, plan: str = "", data: str = "", tail: str = "") -> str:
    return ('log = "run.jsonl"\n' + slots
            + '[plan]\nerase = { AF1 = "all" }\n' + (plan or '[[plan.image]]\nfile = "app.bin"\nblock = "AF1"\n')
            + data + '[units]\ncsv = "units.csv"\n' + tail)


def serial(*devices: str) -> str:
    return "".join(f'[[slot]]\nname = "S{i}"\nserial = "{d}"\n' for i, d in enumerate(devices))


def server(*addresses: str) -> str:
    return "".join(f'[[slot]]\nname = "T{i}"\nserver = "{a}"\n' for i, a in enumerate(addresses))


def data(address: int, source: str) -> str:
    return f"[[data]]\naddress = 0x{address:08X}\n{source}\n"


def image(file: str, where: str) -> str:
    return f'[[plan.image]]\nfile = "{file}"\n{where}\n'


MAC = 'pool = "mac"'
SN = 'pool = "sn"'

BAD = [
    ("one serial device twice", dict(slots=serial("tty1", "tty2", "tty1")), r"^slot\[2\]\.serial: .*tty1 is the link of slot S0"),
    ("one device by two names", dict(slots=serial("tty1", "by-path/port1")), r"^slot\[1\]\.serial: "),
    ("one server twice", dict(slots=server("127.0.0.1:7415", "127.0.0.1:7416", "127.0.0.1:7415")), r"^slot\[2\]\.server: 127\.0\.0\.1:7415"),
    ("localhost and 127.0.0.1", dict(slots=server("localhost:7415", "127.0.0.1:7415")), r"^slot\[1\]\.server: "),
    ("data outside flash", dict(data=data(0x0901F000, 'hex = "01:02"')), r"^data\[0\]: "),
    ("data from the pool outside flash", dict(data=data(0x0901F000, MAC), tail=POOL), r"^data\[0\]: "),
    ("data past the end of its block", dict(data=data(0x080207FE, 'hex = "01:02:03"')), r"^data\[0\]: "),
    ("a serial number past the end of its block", dict(data=data(0x080207F9, SN), tail=POOL), r"^data\[0\]: "),
    ("two data at one address", dict(data=data(0x0801F800, MAC) + data(0x0801F800, 'hex = "01"'), tail=POOL),
     r"^data\[1\]\.address: 0x0801F800-0x0801F800 overlaps data\[0\] \(0x0801F800-0x0801F805\)"),
    ("data overlapping data", dict(data=data(0x0801F800, 'hex = "01:02"') + data(0x0801F7FA, SN), tail=POOL),
     r"^data\[1\]\.address: .* overlaps data\[0\]"),
    ("data over an image's bytes", dict(data=data(0x08000010, 'hex = "01"')), r"^data\[0\]: "),
    ("a raw image too big for its block", dict(plan=image("big.bin", 'block = "AF1"')), r"^plan\.image\[0\]: "),
    ("a raw image past its block", dict(plan=image("app.bin", "address = 0x080206FF")), r"^plan\.image\[0\]: "),
    ("an image outside flash", dict(plan=image("app.bin", "address = 0x0901F000")), r"^plan\.image\[0\]: "),
    ("two images that differ", dict(plan=image("app.bin", 'block = "AF1"') + image("zero.bin", "address = 0x08000100")),
     r"^plan\.image\[1\]: "),
    ("two images for one block", dict(plan=image("app.bin", 'block = "AF1"') + image("zero.bin", 'block = "AF1"')),
     r"^plan\.image\[1\]: "),
    ("a HEX file as a raw image", dict(plan=image("app.hex", 'block = "AF1"')), r"^plan\.image\[0\]: "),
    ("a log without its folder", dict(tail='log = "none/run.jsonl"\n'), r"^log: "),
    ("a log that is a folder", dict(tail='log = "logs"\n'), r"^log: .*Is a directory"),
]

GOOD = [
    ("serial devices", dict(slots=serial("tty1", "tty2", "by-path/port3"))),
    ("one host, two ports; two hosts, one port", dict(slots=server("127.0.0.1:7415", "127.0.0.1:7416", "127.0.0.2:7415"))),
    ("serial and server", dict(slots=serial("tty1") + server("127.0.0.1:7415"))),
    ("data side by side", dict(data=data(0x0801F800, MAC) + data(0x0801F806, SN) + data(0x0801F80F, 'hex = "01"'), tail=POOL)),
    ("data up to the end of its block", dict(data=data(0x080207FE, 'hex = "01:02"'))),
    ("data after an image", dict(data=data(0x08000200, MAC), tail=POOL)),
    ("data over an image's blank bytes", dict(plan=image("blank.bin", 'block = "AF1"'), data=data(0x08000010, MAC), tail=POOL)),
    ("a raw image as big as its block", dict(plan=image("full.bin", 'block = "AF1"'))),
    ("images side by side", dict(plan=image("app.bin", 'block = "AF1"') + image("zero.bin", "address = 0x08000200"))),
    ("an image over another's same bytes", dict(plan=image("app.bin", 'block = "AF1"') + image("app.bin", "address = 0x08000000"))),
    ("a HEX file", dict(plan=image("app.hex", ""))),
    ("a log in a folder", dict(tail='log = "logs/run.jsonl"\n')),
]


def write(folder: Path, **parts: str) -> Path:
    tail = parts.pop("tail", "")
    text = job_text(**parts)
    if tail.startswith("log = "):
        text = text.replace('log = "run.jsonl"\n', tail)
        tail = ""
    path = base.write_job(folder, text + tail)
    (folder / "big.bin").write_bytes(b"\x5a" * 0x20801)
    (folder / "full.bin").write_bytes(b"\x5a" * 0x20800)
    (folder / "zero.bin").write_bytes(b"\x00" * 256)
    (folder / "blank.bin").write_bytes(b"\x5a" * 16 + b"\xff" * 16 + b"\x5a" * 16)
    # Intel HEX: 4 bytes at 0x08000300.
    (folder / "app.hex").write_text(":020000040800F2\n:0403000001020304EF\n:00000001FF\n")
    (folder / "by-path").mkdir(exist_ok=True)
    link = folder / "by-path" / "port1"
    if not link.is_symlink():
        link.symlink_to(folder / "tty1")
    (folder / "logs").mkdir(exist_ok=True)
    return path


@pytest.mark.parametrize("parts,why", [(p, w) for _, p, w in BAD], ids=[n for n, _, _ in BAD])
def test_a_job_that_would_fail_every_unit_is_refused_at_load_by_its_key(tmp_path, parts, why):
    with pytest.raises(JobError, match=why):
        load(write(tmp_path, **parts))


@pytest.mark.parametrize("parts", [p for _, p in GOOD], ids=[n for n, _ in GOOD])
def test_its_well_formed_neighbours_load(tmp_path, parts):
    job = load(write(tmp_path, **parts))
    assert job.slots


def test_a_bad_job_draws_no_number_and_names_its_file_and_key(tmp_path):
    path = write(tmp_path, data=data(0x0901F000, MAC), tail=POOL)
    r = subprocess.run([PYTHON, "-m", "kvflash.station", str(path), "--once", "--no-dashboard"],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(f"kv_station: {path}: data[0]: ")
    assert not (tmp_path / "pool.sqlite").exists()
    assert not (tmp_path / "run.jsonl").exists()


def station(*args: str, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([PYTHON, "-m", "kvflash.station", *args], capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL, **kw)


@pytest.mark.parametrize("database", ["pool.sqlite", "postgresql://kvpool@127.0.0.1:1/none"],
                         ids=["sqlite", "postgresql nobody listens to"])
def test_check_takes_a_good_job_without_opening_its_pool_or_a_link(tmp_path, database):
    path = write(tmp_path, data=data(0x0801F800, MAC), tail=POOL.replace("pool.sqlite", database))
    r = station("--check", str(path))
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == f"{path}: ok: 1 slots, 1 images, 1 data entries, 1 units\n"
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == [
        "app.bin", "app.hex", "big.bin", "blank.bin", "full.bin", "job.toml", "units.csv", "zero.bin"]


def test_check_leaves_a_pool_in_use_as_it_was(tmp_path):
    from kvflash.station.pool import Pool

    path = write(tmp_path, data=data(0x0801F800, MAC), tail=POOL)
    with Pool(load(path).pool) as pool:
        pool.reserve("mac", "U1")
    before = {p.name: p.read_bytes() for p in tmp_path.glob("pool.sqlite*")}
    assert station("--check", str(path)).returncode == 0
    assert {p.name: p.read_bytes() for p in tmp_path.glob("pool.sqlite*")} == before


@pytest.mark.parametrize("parts,why", [(p, w) for _, p, w in BAD[::3]], ids=[n for n, _, _ in BAD[::3]])
def test_check_names_the_first_mistake_by_its_key(tmp_path, parts, why):
    path = write(tmp_path, **parts)
    r = station("--check", str(path))
    assert r.returncode == 1 and r.stdout == b""
    line = r.stderr.decode()
    assert line.startswith(f"kv_station: {path}: ") and line.endswith("\n") and line.count("\n") == 1
    import re

    assert re.search(why.replace("^", ""), line)


def test_check_with_a_listen_address_checks_it_too(tmp_path):
    path = write(tmp_path)
    assert station("--check", str(path), "--listen", "127.0.0.1:0").returncode == 0
    r = station("--check", str(path), "--listen", "127.0.0.1")
    assert r.returncode == 2 and b"--listen: '127.0.0.1' is not HOST:PORT" in r.stderr


@pytest.mark.parametrize("args,lines", [
    (["--lisen", "1.2.3.4:9", "JOB"], ["kv_station: unrecognized option '--lisen'",
                                        "kv_station: did you mean --listen? (--help lists the long options)"]),
    (["--lsiten=1.2.3.4:9", "JOB"], ["kv_station: unrecognized option '--lsiten'",
                                      "kv_station: did you mean --listen? (--help lists the long options)"]),
    (["JOB", "--chek"], ["kv_station: unrecognized option '--chek'",
                         "kv_station: did you mean --check? (--help lists the long options)"]),
    (["--xyz", "JOB"], ["kv_station: unrecognized option '--xyz'"]),
    (["report", "LOG", "--titel", "x"], ["kv_station: unrecognized option '--titel'",
                                         "kv_station: did you mean --title? (--help lists the long options)"]),
], ids=["--lisen", "--lsiten=", "--chek", "--xyz", "report --titel"])
def test_a_mistyped_option_is_named_with_the_one_meant(tmp_path, args, lines):
    path = write(tmp_path)
    r = station(*[str(path) if a == "JOB" else str(tmp_path / "log") if a == "LOG" else a for a in args])
    assert r.returncode == 2 and r.stdout == b""
    assert r.stderr.decode().splitlines() == lines + ["Try 'kv_station --help'."]


@pytest.mark.parametrize("args", [["--lis", "127.0.0.1:0"], ["--listen=127.0.0.1:0"], ["--listen", "127.0.0.1:0"]],
                         ids=["a prefix", "with =", "apart"])
def test_the_well_formed_options_are_taken(tmp_path, args):
    path = write(tmp_path)
    r = station(*args, "--check", str(path))
    assert r.returncode == 0, r.stderr


def _closed_pipe_run(command, cwd):
    """The command with its standard output a pipe whose reader has gone."""
    read, write_end = os.pipe()
    os.close(read)
    try:
        return subprocess.run(command, stdout=write_end, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=60, cwd=cwd)
    finally:
        os.close(write_end)


@pytest.mark.parametrize("args", [
    ["-m", "kvflash.station", "pool", "JOB", "status"],
    ["-m", "kvflash.station", "report", "LOG"],
    ["-m", "kvflash.station", "--check", "JOB"],
    ["-m", "kvflash.station", "--help"],
    ["-m", "kvflash.station", "--version"],
    ["-m", "kvflash.logcheck", "LOG"],
    [str(Path(__file__).resolve().parents[2] / "scripts" / "kv_logcheck"), "LOG"],
    [str(Path(__file__).resolve().parents[2] / "scripts" / "kv_station"), "--check", "JOB"],
], ids=["pool status", "report", "--check", "--help", "--version", "kv_logcheck", "scripts/kv_logcheck",
        "scripts/kv_station"])
def test_a_closed_pipe_ends_every_command_quietly_as_it_ends_the_programs(tmp_path, args):
    import signal

    path = write(tmp_path, data=data(0x0801F800, MAC), tail=POOL)
    (tmp_path / "run.jsonl").write_text("")
    command = [PYTHON] + [str(path) if a == "JOB" else str(tmp_path / "run.jsonl") if a == "LOG" else a
                          for a in args]
    r = _closed_pipe_run(command, tmp_path)
    assert (r.returncode, r.stderr) == (-signal.SIGPIPE, b"")
