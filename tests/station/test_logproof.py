"""kv_logcheck's proofs beyond the chain: signed checkpoints beside the log
and in a witness (a file, the pool's SQLite or PostgreSQL database), the
kept last digest (--last, --last-file), the records whose version always
writes the chain, and honest appends by a user who cannot read the log.

The logs are written by the engine's own log writer (a run of
kvflash.Job that fails at once on a closed port still appends its record),
then changed as a forger would."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import io
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import List

import pytest

from conftest import PYTHON, ROOT, wait_until

from test_pool import new_database

LOGCHECK = str(ROOT / "scripts" / "kv_logcheck")


def write_records(log: Path, count: int, first: int = 1) -> None:
    """count records appended by the engine's writer (runs refused at a
    closed port)."""
    import kvflash

    for i in range(first, first + count):
        plan = kvflash.Plan(erase={"AF1": "all"}, unit=f"SN-{i:04d}", log=str(log))
        with pytest.raises(kvflash.Error):
            kvflash.Job(kvflash.Server("127.0.0.1", 1), plan).run()


def lines_of(log: Path) -> List[bytes]:
    return log.read_bytes().split(b"\n")[:-1]


def put_lines(log: Path, lines: List[bytes]) -> None:
    log.write_bytes(b"".join(line + b"\n" for line in lines))


def sha(line: bytes) -> str:
    return hashlib.sha256(line).hexdigest()


def rechain(lines: List[bytes], start: int) -> List[bytes]:
    """The chain recomputed from line start (0-based) on, as a forger with
    the log in hand does."""
    out = list(lines)
    for j in range(start, len(out)):
        record = json.loads(out[j])
        record["prev"] = sha(out[j - 1]) if j else hashlib.sha256(b"").hexdigest()
        out[j] = json.dumps(record, separators=(",", ":")).encode()
    return out


def logcheck(*args: str) -> subprocess.CompletedProcess:
    """kv_logcheck's main in this process (its launcher is tested in
    tests/logcheck_test.cpp): status, standard output and error."""
    from kvflash.logcheck import main

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = main(["kv_logcheck", *map(str, args)])
    return subprocess.CompletedProcess(args, status, out.getvalue(), err.getvalue())


@pytest.fixture
def keys(tmp_path):
    """Two Ed25519 key pairs as PEM files: the station's and another."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    made = {}
    for name in ("station", "other"):
        key = Ed25519PrivateKey.generate()
        private = tmp_path / f"{name}.key"
        private.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))
        private.chmod(0o600)
        public = tmp_path / f"{name}.pub"
        public.write_bytes(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                         serialization.PublicFormat.SubjectPublicKeyInfo))
        made[name] = (private, public, key)
    return made


def sealed_log(tmp_path: Path, keys, records: int = 6, at: int = 4) -> Path:
    """A log sealed at ``at`` records (beside it and in witness.ckpt), with
    records after the checkpoint."""
    log = tmp_path / "run.jsonl"
    write_records(log, at)
    r = logcheck("--seal", "--key-file", keys["station"][0], "--witness", tmp_path / "witness.ckpt", log)
    assert r.returncode == 0, r.stderr
    assert f"sealed at {at} records" in r.stdout
    write_records(log, records - at, at + 1)
    return log


def copy_log(tmp_path: Path, log: Path, lines: List[bytes], name: str) -> Path:
    copy = tmp_path / name
    put_lines(copy, lines)
    Path(str(copy) + ".checkpoints").write_bytes(Path(str(log) + ".checkpoints").read_bytes())
    return copy


def test_a_log_cut_at_every_line_fails_below_its_witnessed_checkpoint(tmp_path, keys):
    log = sealed_log(tmp_path, keys, records=6, at=4)
    lines = lines_of(log)
    witness = tmp_path / "witness.ckpt"
    for k in range(len(lines) + 1):
        cut = copy_log(tmp_path, log, lines[:k], f"cut{k}.jsonl")
        r = logcheck("--key", keys["station"][1], "--witness", witness, cut)
        if k < 4:
            assert r.returncode == 1, (k, r.stdout)
            assert f"the log has {k} record" in r.stderr and "cut off" in r.stderr, r.stderr
        else:
            assert r.returncode == 0, (k, r.stderr)
            assert "the newest at 4 records vouches for records 1-4, witnessed by" in r.stdout
        # The same cut with the checkpoints beside the log taken away too:
        # the witness alone tells.
        Path(str(cut) + ".checkpoints").unlink()
        r = logcheck("--key", keys["station"][1], "--witness", witness, cut)
        assert r.returncode == (1 if k < 4 else 0), (k, r.stderr)
    # A cut inside a line is the unfinished append it looks like.
    torn = tmp_path / "torn.jsonl"
    torn.write_bytes(log.read_bytes()[:-7])
    r = logcheck("--key", keys["station"][1], "--witness", witness, torn)
    assert r.returncode == 1 and ":6: no newline at its end" in r.stderr


@pytest.mark.parametrize("forgery", ["recomputed", "stripped-0.5", "stripped-0.6"])
def test_a_forged_log_that_the_chain_alone_passes_fails_its_checkpoint(tmp_path, keys, forgery):
    log = sealed_log(tmp_path, keys, records=5, at=5)
    lines = lines_of(log)
    # A failed run turned into a pass.
    record = json.loads(lines[1])
    assert record["result"] == "failed"
    record.update(result="ok", exit=0, error=None)
    lines[1] = json.dumps(record, separators=(",", ":")).encode()
    if forgery == "recomputed":
        lines = rechain(lines, 2)
    else:
        version = forgery.split("-")[1]
        stripped = []
        for line in lines:
            r = json.loads(line)
            r.pop("prev")
            r["version"] = version
            stripped.append(json.dumps(r, separators=(",", ":")).encode())
        lines = stripped
    forged = copy_log(tmp_path, log, lines, "forged.jsonl")
    plain = logcheck(forged)
    if forgery == "stripped-0.6":
        # A version that always writes the chain: its records without it
        # are a fault, key or not.
        assert plain.returncode == 1
        assert ":1: no prev, although version 0.6 always writes the chain" in plain.stderr
    else:
        assert plain.returncode == 0, plain.stderr  # what the chain alone cannot see
    r = logcheck("--key", keys["station"][1], "--witness", tmp_path / "witness.ckpt", forged)
    assert r.returncode == 1
    if forgery != "stripped-0.6":
        assert ":5: record 5 is not the one the checkpoint signed" in r.stderr, r.stderr


def test_a_checkpoint_of_another_key_or_a_changed_one_is_refused(tmp_path, keys):
    log = sealed_log(tmp_path, keys, records=4, at=4)
    # The log and its checkpoint both made anew by someone without the
    # station's key: signed with another.
    r = logcheck("--key", keys["other"][1], log)
    assert r.returncode == 1 and "no checkpoint signed by the key" in r.stderr
    r = logcheck("--key", keys["other"][1], "--witness", tmp_path / "witness.ckpt", log)
    assert r.returncode == 1 and "no checkpoint signed by the key" in r.stderr
    # A checkpoint whose size was raised after it was signed.
    beside = Path(str(log) + ".checkpoints")
    text = beside.read_text().split("\n")
    text[1] = "3"
    beside.write_text("\n".join(text))
    r = logcheck("--key", keys["station"][1], log)
    assert r.returncode == 1 and "its signature does not hold" in r.stderr
    # The well-formed neighbour: the right key over an untouched log.
    (tmp_path / "b").mkdir()
    log2 = sealed_log(tmp_path / "b", keys, 3, 3)
    r = logcheck("--key", keys["station"][1], log2)
    assert r.returncode == 0 and "1 checkpoint signed by the key hold" in r.stdout and "no witness" in r.stdout


def test_a_log_from_before_the_chain_passes_as_before_and_can_be_sealed(tmp_path, keys):
    log = tmp_path / "old.jsonl"
    write_records(log, 3)
    old = []
    for line in lines_of(log):
        r = json.loads(line)
        r.pop("prev")
        old.append(json.dumps(r, separators=(",", ":")).encode())
    put_lines(log, old)
    r = logcheck(log)
    assert r.returncode == 0 and r.stdout == f"{log}: 3 records, no chain: every line predates it\n"
    write_records(log, 1, 4)  # the writer goes on from the old lines
    r = logcheck(log)
    assert r.returncode == 0 and "lines 1-3 predate the chain, lines 4-4 chained and whole" in r.stdout
    assert logcheck("--seal", "--key-file", keys["station"][0], log).returncode == 0
    r = logcheck("--key", keys["station"][1], log)
    assert r.returncode == 0 and "vouches for records 1-4" in r.stdout


def _append_without_read(log: Path, unit: str) -> None:
    """One record appended by a user who may write the log but not read it,
    through the engine's writer in a process of that user."""
    script = ("import kvflash\n"
              f"plan = kvflash.Plan(erase={{'AF1': 'all'}}, unit={unit!r}, log={str(log)!r})\n"
              "try:\n    kvflash.Job(kvflash.Server('127.0.0.1', 1), plan).run()\n"
              "except kvflash.Error:\n    pass\n")
    if os.geteuid() == 0:
        os.chown(log, 0, 0)
        log.chmod(0o622)  # others may write, not read
        command = ["runuser", "-u", "nobody", "--", PYTHON, "-c", script]
    else:
        log.chmod(0o200)  # its owner may write, not read
        command = [PYTHON, "-c", script]
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    subprocess.run(command, check=True, env=env, timeout=60, cwd="/")
    log.chmod(0o644)


def test_appends_by_a_user_who_cannot_read_the_log_are_reported_not_faults(keys, request):
    # A folder that the other user can reach (pytest's own is private).
    folder = Path(tempfile.mkdtemp(prefix="kv_unchained."))
    request.addfinalizer(lambda: shutil.rmtree(folder, ignore_errors=True))
    folder.chmod(0o755)
    if os.geteuid() == 0:
        # The other user must reach the package and the library (a build in
        # a private home folder is out of its reach).
        probe = subprocess.run(["runuser", "-u", "nobody", "--", PYTHON, "-c",
                                "import kvflash, os; open(os.environ['KVFLASH_LIBRARY'], 'rb')"],
                               env=dict(os.environ, PYTHONPATH=str(ROOT / "python")), cwd="/",
                               capture_output=True, timeout=60)
        if probe.returncode != 0:
            pytest.skip("the user nobody cannot reach the package or the library here")
    log = folder / "run.jsonl"
    write_records(log, 2)
    _append_without_read(log, "SN-W1")
    _append_without_read(log, "SN-W2")
    lines = lines_of(log)
    assert len(lines) == 4 and all("prev" not in json.loads(x) for x in lines[2:])
    r = logcheck(log)
    assert r.returncode == 0, r.stderr
    assert "lines 3 and 4 unchained appends (written by a user who could not read the log)" in r.stdout
    write_records(log, 1, 5)  # a writer who can read goes on from the last of them
    r = logcheck(log)
    assert r.returncode == 0 and "5 records, chain whole, lines 3 and 4 unchained appends" in r.stdout
    # What an unchained append cannot vouch for: the lines before it. A
    # checkpoint says so.
    assert logcheck("--seal", "--key-file", keys["station"][0], log).returncode == 0
    r = logcheck("--key", keys["station"][1], log)
    assert r.returncode == 0 and "the newest at 5 records vouches for records 4-5" in r.stdout
    # A record without prev put in between chained ones is still a fault.
    lines = lines_of(log)
    stray = json.loads(lines[0])
    stray.pop("prev")
    put_lines(log, lines[:1] + [json.dumps(stray).encode()] + lines[1:])
    r = logcheck(log)
    assert r.returncode == 1 and ":2: no prev after the chain began" in r.stderr


def test_a_check_waits_for_an_append_under_way_and_a_cut_back_one_is_no_fault(tmp_path, keys):
    log = sealed_log(tmp_path, keys, records=3, at=3)
    whole = log.read_bytes()
    with open(log, "r+b") as f:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)  # as the writer holds it
        f.seek(0, 2)
        f.write(b'{"time":"2026-')  # an append cut short...
        f.flush()
        check = subprocess.Popen([PYTHON, LOGCHECK, "--key", str(keys["station"][1]), str(log)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        inode = os.fstat(f.fileno()).st_ino

        def waiting() -> bool:
            # /proc/locks lists a blocked request with "->".
            return any(line.split()[1] == "->" and f":{inode} " in line
                       for line in Path("/proc/locks").read_text().splitlines() if "->" in line)

        wait_until(waiting, 60, "kv_logcheck waiting for the log's lock")
        f.truncate(len(whole))  # ...and cut back under the same lock
        fcntl.flock(f.fileno(), fcntl.LOCK_UN)
    out, err = check.communicate(timeout=60)
    assert check.returncode == 0, err
    assert "3 records, chain whole" in out


def test_the_kept_last_digest_catches_a_removed_or_changed_last_line(tmp_path, keys):
    log = tmp_path / "run.jsonl"
    write_records(log, 3)
    r = logcheck(log)
    kept = r.stdout.rsplit(" ", 1)[1].strip()
    assert kept == sha(lines_of(log)[-1])
    write_records(log, 2, 4)  # the log goes on
    r = logcheck("--last", kept, log)
    assert r.returncode == 0 and "the kept last record is record 3" in r.stdout
    digest_file = tmp_path / "kept.txt"
    digest_file.write_text(kept + "\n")
    assert logcheck("--last-file", digest_file, log).returncode == 0
    lines = lines_of(log)
    for name, changed in (("removed", lines[:2]),
                          ("changed", lines[:2] + [lines[2].replace(b'SN-0003', b'SN-0009')])):
        forged = tmp_path / f"{name}.jsonl"
        put_lines(forged, changed)
        assert logcheck(forged).returncode == 0  # the chain alone cannot tell
        r = logcheck("--last", kept, forged)
        assert r.returncode == 1 and "no record has the kept last digest" in r.stderr, r.stderr
    # A checkpoint file as the kept last line: its size and digest, and its
    # signature when a key is given.
    assert logcheck("--seal", "--key-file", keys["station"][0], "--witness", tmp_path / "w.ckpt", log).returncode == 0
    r = logcheck("--last-file", tmp_path / "w.ckpt", log)
    assert r.returncode == 0 and "the kept checkpoint's record 5 is there" in r.stdout
    put_lines(tmp_path / "short.jsonl", lines_of(log)[:4])
    r = logcheck("--last-file", tmp_path / "w.ckpt", tmp_path / "short.jsonl")
    assert r.returncode == 1 and "record 5 was cut off" in r.stderr
    r = logcheck("--key", keys["other"][1], "--last-file", tmp_path / "w.ckpt", log)
    assert r.returncode == 1
    assert logcheck("--last", "xyz", log).returncode == 2


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_the_pool_database_witnesses_the_newest_checkpoint(request, tmp_path, keys, backend):
    database = new_database(request, backend, tmp_path)
    log = tmp_path / "run.jsonl"
    write_records(log, 2)
    origin = "kv-log/it's-line-1"  # a quote in it: parameters, never SQL text
    seal = ["--seal", "--key-file", keys["station"][0], "--witness", database, "--origin", origin, log]
    assert logcheck(*seal).returncode == 0
    write_records(log, 2, 3)
    assert logcheck(*seal).returncode == 0
    r = logcheck("--key", keys["station"][1], "--witness", database, log)
    assert r.returncode == 0, r.stderr
    assert "2 checkpoints signed by the key hold, the newest at 4 records" in r.stdout
    # Both the log and the checkpoints beside it cut back to 2 records:
    # the database still holds 4.
    put_lines(log, lines_of(log)[:2])
    from kvflash.checkpoint import read_checkpoints

    beside = Path(str(log) + ".checkpoints")
    beside.write_text(read_checkpoints(beside)[0].text())
    assert logcheck("--key", keys["station"][1], log).returncode == 0  # beside alone: fooled
    r = logcheck("--key", keys["station"][1], "--witness", database, log)
    assert r.returncode == 1 and "records 3-4 were cut off" in r.stderr
    # Nor does the witness go back: a seal of the shorter log is refused.
    r = logcheck(*seal)
    assert r.returncode == 1 and "not sealed" in r.stderr


def test_a_private_key_that_others_may_read_is_refused_and_never_shown(tmp_path, keys):
    private = keys["station"][0]
    log = tmp_path / "run.jsonl"
    write_records(log, 1)
    private.chmod(0o644)
    r = logcheck("--seal", "--key-file", private, log)
    assert r.returncode == 2 and "chmod 600" in r.stderr
    private.chmod(0o600)
    r = logcheck("--seal", "--key-file", private, log)
    assert r.returncode == 0
    from cryptography.hazmat.primitives import serialization

    from kvflash.checkpoint import SigningKey

    key = SigningKey.load(private)
    assert repr(key) == str(key) == "<secret>"
    raw = keys["station"][2].private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                           serialization.NoEncryption())
    pem_body = private.read_text().splitlines()[1]
    outputs = r.stdout + r.stderr + log.read_text() + Path(str(log) + ".checkpoints").read_text()
    assert pem_body not in outputs and raw.hex() not in outputs


@pytest.mark.parametrize("args", [
    ["--witness", "w.ckpt"],            # a witness is checked with a key
    ["--seal"],                         # a seal needs the private key
    ["--key-file", "station.key"],      # which signs only
    ["--last", "00", "--last-file", "x"],
    ["--frobnicate"],
    ["--key"],
])
def test_a_wrong_command_line_is_refused_and_the_help_says_what_is_proven(tmp_path, args):
    log = tmp_path / "run.jsonl"
    write_records(log, 1)
    r = logcheck(*args, log)
    assert r.returncode == 2 and r.stderr.endswith("usage: kv_logcheck [--schemas DIR] LOG\n"), r.stderr
    assert logcheck(log).returncode == 0  # the well-formed neighbour
    help_text = logcheck("--help").stdout
    assert "What a checkpoint proves" in help_text and "Nothing is proven about records after" in help_text
    assert logcheck("-h").stdout == "usage: kv_logcheck [--schemas DIR] LOG\n"
