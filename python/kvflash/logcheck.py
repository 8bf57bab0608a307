"""kv_logcheck: checks a run log (--log FILE) line by line.

Every line must be a record that docs/schema/run-record.schema.json
accepts, and the records must form an unbroken chain: each record's
"prev" is the SHA-256 of the log's line before it (its bytes without the
newline), the first line's that of nothing. A line that was changed, taken
out or put in afterwards breaks the chain at the line after it, or at
itself; the first such place is named. Records written before the chain
existed (without "prev", from a version before CHAIN_SINCE) may open a
log; they are reported as such, not as a break. A record without "prev"
after the chain began is an unchained append (its writer could not read
the log) when the next chained record follows on from it, and reported.

    kv_logcheck [--schemas DIR] LOG
    kv_logcheck [--key PUB [--witness W]...] [--last DIGEST | --last-file F] LOG
    kv_logcheck --seal --key-file PRIVATE [--witness W] LOG

Exit status 0 when the log is whole (a one-line summary on standard
output), 1 when it is not (the first fault on standard error), 2 for a bad
command line or when the schemas, a key or python3-jsonschema cannot be
found.

The chain has no anchor outside the log: a change to the last line, or
its removal, or a chain recomputed after a change, leaves no sign in the
log itself. --last checks the last line's digest kept from an earlier
check; --key checks the signed checkpoints (kvflash.checkpoint) beside the
log and in a witness kept apart from it.
"""

from __future__ import annotations

import hashlib
import json
import os
import sys
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

GENESIS = hashlib.sha256(b"").hexdigest()
SCHEMA_NAME = "run-record.schema.json"


class LogFault(Exception):
    """The first place where the log is not whole: its 1-based line and what
    is wrong there."""

    def __init__(self, line: int, text: str) -> None:
        super().__init__(f"line {line}: {text}")
        self.line = line
        self.text = text


def schema_dirs(explicit: Optional[str] = None) -> List[Path]:
    """Where the schemas may be, in the order they are tried: the one given,
    the source tree (python/kvflash/ -> docs/schema), and PREFIX/share/
    kv_flashprogram/schema for every folder above this module and above the
    program that runs it (an install below any prefix), then /usr and
    /usr/local."""
    if explicit:
        return [Path(explicit)]
    here = Path(__file__).resolve()
    dirs = [here.parents[2] / "docs" / "schema"]
    tails = [Path("share") / "kv_flashprogram" / "schema"]
    starts = list(here.parents)
    if sys.argv and sys.argv[0]:
        starts += list(Path(sys.argv[0]).resolve().parents)
    for start in starts + [Path("/usr"), Path("/usr/local")]:
        for tail in tails:
            dirs.append(start / tail)
    return dirs


def find_schema(explicit: Optional[str] = None) -> Path:
    for d in schema_dirs(explicit):
        if (d / SCHEMA_NAME).is_file():
            return d / SCHEMA_NAME
    raise FileNotFoundError(f"{SCHEMA_NAME} not found (looked in "
                            + ", ".join(str(d) for d in schema_dirs(explicit)[:3]) + ", ...)")


def record_validator(schema_path: Path):
    """A validator of run records, with references to the schemas next to
    schema_path resolved there and nowhere else (nothing is fetched)."""
    import jsonschema  # python3-jsonschema

    documents: Dict[str, dict] = {}
    for path in set(schema_path.parent.glob("*.schema.json")) | {schema_path}:
        doc = json.loads(path.read_text(encoding="utf-8"))
        doc.setdefault("$id", path.as_uri())
        documents[doc["$id"]] = doc
    root = documents[schema_path.as_uri()]
    cls = jsonschema.validators.validator_for(root)
    cls.check_schema(root)
    try:
        from referencing import Registry, Resource
    except ImportError:  # jsonschema before 4.18 (Debian 12)
        resolver = jsonschema.RefResolver(base_uri="", referrer={}, store=documents)
        return cls(root, resolver=resolver)
    registry = Registry().with_resources(
        (uri, Resource.from_contents(doc)) for uri, doc in documents.items())
    return cls(root, registry=registry)


def read_locked(path) -> bytes:
    """The log's bytes, read under a shared lock of the file (its writers
    append, and cut back a failed append, under an exclusive one), so that
    an append under way is never seen half."""
    with open(path, "rb") as f:
        try:
            import fcntl

            fcntl.flock(f.fileno(), fcntl.LOCK_SH)
        except (ImportError, OSError):
            pass  # no such locks here: read as it is
        return f.read()  # the lock goes with the file


def digest(line: bytes) -> str:
    return hashlib.sha256(line).hexdigest()


def split_lines(data: bytes) -> List[bytes]:
    """The lines without their newlines. A last line without a newline is a
    fault: the append that wrote it did not finish."""
    lines = data.split(b"\n")
    if lines[-1] != b"":
        raise LogFault(len(lines), "no newline at its end: an append that did not finish")
    return lines[:-1]


def read_record(number: int, raw: bytes, validator) -> dict:
    if not raw.strip():
        raise LogFault(number, "an empty line")
    try:
        value = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise LogFault(number, f"not JSON ({e})") from None
    if not isinstance(value, dict):
        raise LogFault(number, "not a record")
    if validator is not None:
        import jsonschema

        errors = list(validator.iter_errors(value))
        if errors:
            best = jsonschema.exceptions.best_match(errors)
            where = "/".join(str(p) for p in best.absolute_path)
            raise LogFault(number, "not a valid record: " + best.message
                           + (f" (at /{where})" if where else ""))
    return value


def chain_break(lines: Sequence[bytes], prevs: Sequence[Optional[str]], j: int) -> str:
    """What the first broken link, at 0-based line j, says: line j's prev
    does not match the line before it."""
    n = j + 1  # 1-based
    before = GENESIS if j == 0 else digest(lines[j - 1])
    after = prevs[j + 1] if j + 1 < len(lines) else None
    if after is not None and after == before:
        # Swapped: line j follows on from line j+1, and the line after the
        # pair from line j. A copy of a later line put in before its
        # original looks the same for two lines, not for the third.
        third = prevs[j + 2] if j + 2 < len(lines) else None
        if prevs[j] == digest(lines[j + 1]) and (j + 2 >= len(lines) or third == digest(lines[j])):
            return f"lines {n} and {n + 1} were swapped"
        return f"line {n} was put in (line {n + 1} follows on from the line before it)"
    if j == 0:
        return (f"line 1 does not open the chain: a line was taken out before it, "
                f"or it was changed")
    return (f"line {n}'s prev does not match line {n - 1}: line {n - 1} was changed, "
            f"or a line was taken out between lines {n - 1} and {n}")


# The first version whose records always carry "prev" in a log that their
# writer can read. Release 0.5.0 was made before the chain, and the builds
# after it still name 0.5, so a 0.5 record without "prev" may be honest;
# from the next release on, one is a fault (the chain taken out).
CHAIN_SINCE = (0, 6)


def writes_chain(record: dict) -> bool:
    """Whether the record's program version always writes the chain."""
    version = record.get("version")
    try:
        numbers = tuple(int(p) for p in str(version).split("."))
    except ValueError:
        return False
    return numbers >= CHAIN_SINCE


def _lines_text(numbers: Sequence[int]) -> str:
    if len(numbers) == 1:
        return f"line {numbers[0]}"
    return "lines " + ", ".join(str(n) for n in numbers[:-1]) + f" and {numbers[-1]}"


def examine(data: bytes, validator) -> Tuple[str, List[bytes], List[int]]:
    """The summary of a whole log, its lines and the 1-based lines that are
    unchained appends; LogFault for the first fault.

    The writer leaves "prev" out only when it cannot read the log (a user
    who may append to it but not read it): such a record is an unchained
    append. It comes after records that carry "prev" (the log's creator
    could read it), and the next record that carries "prev" follows on from
    it. A record without "prev" at the log's start is one written before
    the chain existed, unless its version always writes the chain: then the
    chain was taken out."""
    if not data:
        return "empty: no records", [], []
    lines = split_lines(data)
    records = [read_record(number, raw, validator) for number, raw in enumerate(lines, 1)]
    prevs: List[Optional[str]] = [r.get("prev") for r in records]
    first = next((i for i, p in enumerate(prevs) if p is not None), None)
    count = len(lines)
    unchained: List[int] = []
    for j in range(count):
        if prevs[j] is None:
            if first is None or j < first:
                if writes_chain(records[j]):
                    raise LogFault(j + 1, f"no prev, although version {records[j].get('version')} "
                                          "always writes the chain: the chain was taken out")
                continue
            after = prevs[j + 1] if j + 1 < count else None
            if after is not None and after != digest(lines[j]):
                raise LogFault(j + 1, "no prev after the chain began: put in, or written "
                                      "outside the chain")
            unchained.append(j + 1)
            continue
        expected = GENESIS if j == 0 else digest(lines[j - 1])
        if prevs[j] != expected:
            raise LogFault(j + 1, chain_break(lines, prevs, j))
    head = digest(lines[-1])
    counted = "1 record" if count == 1 else f"{count} records"
    if first is None:
        return f"{counted}, no chain: every line predates it", lines, unchained
    loose = ""
    if unchained:
        loose = (f", {_lines_text(unchained)} unchained append{'s' if len(unchained) > 1 else ''} "
                 "(written by a user who could not read the log)")
    if first == 0:
        return f"{counted}, chain whole{loose}, last line's digest {head}", lines, unchained
    predate = "line 1 predates" if first == 1 else f"lines 1-{first} predate"
    return (f"{counted}, {predate} the chain, lines {first + 1}-{count} chained and "
            f"whole{loose}, last line's digest {head}"), lines, unchained


def check(data: bytes, validator) -> Tuple[str, int]:
    """The summary of a whole log and its number of records; LogFault for
    the first fault."""
    summary, lines, _ = examine(data, validator)
    return summary, len(lines)


USAGE = "usage: kv_logcheck [--schemas DIR] LOG\n"

HELP = """\
usage: kv_logcheck [--schemas DIR] LOG
       kv_logcheck [--schemas DIR] [--key PUB [--witness CHECKPOINT|DATABASE]...]
                   [--last DIGEST | --last-file FILE] [--origin ORIGIN] LOG
       kv_logcheck --seal --key-file PRIVATE [--witness CHECKPOINT|DATABASE]
                   [--origin ORIGIN] LOG

Checks every record of LOG against the run record's schema and the chain of
"prev" digests, and names the first line that is not whole.

  --schemas DIR      take run-record.schema.json from DIR
  --key PUB          the station's Ed25519 public key (PEM): every checkpoint
                     beside the log (LOG.checkpoints) and in each witness
                     that this key signed must hold: the log is at least as
                     long as the checkpoint, and its record number SIZE is
                     the line that was signed
  --witness W        a copy of the newest checkpoint kept apart from the
                     log: a checkpoint file, or the database (SQLite file or
                     postgresql:// URL) that holds kv_log_checkpoint
  --last DIGEST      the last line's digest kept from an earlier check: the
                     log must still hold that line
  --last-file FILE   the same from a file: a checkpoint, or a digest
  --origin ORIGIN    the log's name in its checkpoints (by default the one
                     beside the log)
  --seal             check LOG, then sign a checkpoint of it with the
                     private key of --key-file (a PEM file only its owner
                     may read), append it to LOG.checkpoints and store it
                     in the witness

What a checkpoint proves: the key's holder saw the log with at least SIZE
records, and record SIZE is unchanged; through the chain, so is every
record before it back to the last unchained append. A witness kept apart
proves the log was not cut below it. Nothing is proven about records after
the newest checkpoint (only --last covers them), nor against a thief of
the private key.

Exit status: 0 whole, 1 not whole (the first fault on standard error),
2 a bad command line, or schemas, keys or python3-jsonschema not found.
"""


class _Usage(Exception):
    pass


def _options(args: List[str]) -> Tuple[Dict[str, object], List[str]]:
    single = ("--schemas", "--key", "--last", "--last-file", "--origin", "--key-file")
    opts: Dict[str, object] = {"--witness": []}
    rest: List[str] = []
    i = 0
    while i < len(args):
        a = args[i]
        name, eq, value = a.partition("=")
        if name in single or name == "--witness":
            if not eq:
                if i + 1 >= len(args):
                    raise _Usage(f"{name} needs a value")
                value = args[i + 1]
                i += 1
            if name == "--witness":
                opts["--witness"].append(value)  # type: ignore[union-attr]
            elif name in opts:
                raise _Usage(f"{name} given twice")
            else:
                opts[name] = value
        elif a == "--seal":
            opts["--seal"] = True
        elif a.startswith("-") and a != "-":
            raise _Usage(f"unknown option {a}")
        else:
            rest.append(a)
        i += 1
    return opts, rest


def _digest_text(text: str) -> Optional[str]:
    """A SHA-256 given in hex or base64, as hex; None when it is neither."""
    import base64
    import binascii
    import re

    text = text.strip()
    if re.fullmatch(r"[0-9A-Fa-f]{64}", text):
        return text.lower()
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return raw.hex() if len(raw) == 32 else None


def _proofs(path: str, opts: Dict[str, object], lines: List[bytes], unchained: List[int], key) -> str:
    """The checks of --key, --witness, --last and --last-file; the text they
    add to the summary, or LogFault / CheckpointError."""
    from . import checkpoint as ck

    said: List[str] = []
    origin = opts.get("--origin")

    def vouched(size: int) -> str:
        start = max([u for u in unchained if u <= size], default=1)
        return f"records {start}-{size}" if size else "no records"

    if key is not None:
        beside_path = ck.checkpoints_path(Path(path))
        ours: List[ck.Checkpoint] = []
        others = 0
        for cp in ck.read_checkpoints(beside_path):
            signed = cp.signed_by(key)
            if signed is False:
                raise LogFault(0, f"{beside_path}: the checkpoint of {cp.size} records names the key, "
                                  "but its signature does not hold: it was forged or changed")
            if signed and (origin is None or cp.origin == origin):
                ours.append(cp)
            else:
                others += 1
        if origin is None and ours:
            origin = ours[-1].origin
        witnessed: List[Tuple[str, ck.Checkpoint]] = []
        for where in opts["--witness"]:  # type: ignore[union-attr]
            w = ck.open_witness(str(where))
            try:
                found = w.load_all(origin if isinstance(origin, str) else None)
            finally:
                w.close()
            good = []
            for cp in found:
                signed = cp.signed_by(key)
                if signed is False:
                    raise LogFault(0, f"witness {w}: the checkpoint of {cp.origin} names the key, "
                                      "but its signature does not hold")
                if signed:
                    good.append(cp)
            if not good:
                raise LogFault(0, f"witness {w}: no checkpoint signed by the key"
                                  + (f" for {origin}" if origin else ""))
            if len({cp.origin for cp in good}) > 1:
                raise _Usage(f"witness {w}: checkpoints of several logs; name one with --origin")
            origin = origin or good[0].origin
            witnessed.append((str(w), good[0]))
        if not ours and not witnessed:
            raise LogFault(0, "no checkpoint signed by the key, beside the log or in a witness")
        for cp in ours:
            fault = ck.holds(cp, lines)
            if fault is not None:
                raise LogFault(cp.size if cp.size <= len(lines) else 0,
                               f"{fault} (checkpoint in {beside_path})")
        for where, cp in witnessed:
            if ours and cp.origin != ours[-1].origin:
                raise LogFault(0, f"witness {where}: a checkpoint of {cp.origin}, not of {ours[-1].origin}")
            fault = ck.holds(cp, lines)
            if fault is not None:
                raise LogFault(cp.size if cp.size <= len(lines) else 0, f"{fault} (witness {where})")
        newest = max([cp.size for cp in ours] + [cp.size for _, cp in witnessed])
        text = (f"{len(ours)} checkpoint{'s' if len(ours) != 1 else ''} signed by the key hold"
                if ours else "no checkpoint beside the log")
        text += f", the newest at {newest} records vouches for {vouched(newest)}"
        if witnessed:
            text += ", witnessed by " + ", ".join(f"{w} ({cp.size})" for w, cp in witnessed)
        else:
            text += ", no witness"
        if others:
            text += f", {others} by other keys not checked"
        said.append(text)
    if "--last-file" in opts:
        name = str(opts["--last-file"])
        try:
            content = Path(name).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as e:
            raise _Usage(f"{name}: {getattr(e, 'strerror', None) or e}") from None
        plain = _digest_text(content) if "\n" not in content.strip() else None
        if plain is not None:
            opts["--last"] = plain
        else:
            try:
                cp = ck.parse(content)
            except ck.CheckpointError as e:
                raise _Usage(f"{name}: neither a digest nor a checkpoint ({e})") from None
            if key is not None and cp.signed_by(key) is not True:
                raise LogFault(0, f"{name}: the checkpoint is not signed by the key")
            fault = ck.holds(cp, lines)
            if fault is not None:
                raise LogFault(cp.size if cp.size <= len(lines) else 0, f"{fault} ({name})")
            said.append(f"the kept checkpoint's record {cp.size} is there")
    if "--last" in opts:
        want = _digest_text(str(opts["--last"]))
        if want is None:
            raise _Usage(f"--last: {opts['--last']!r} is not a SHA-256 (hex or base64)")
        if want == GENESIS:
            at = 0
        else:
            at = next((k + 1 for k, raw in enumerate(lines) if digest(raw) == want), -1)
        if at < 0:
            raise LogFault(0, f"no record has the kept last digest {want}: the record that was "
                              "last then was changed or taken out")
        said.append(f"the kept last record is record {at}" if at else "the kept digest is the empty log's")
    return "".join("; " + t for t in said)


def _seal(path: str, opts: Dict[str, object], validator) -> int:
    from . import checkpoint as ck

    try:
        key = ck.SigningKey.load(Path(str(opts["--key-file"])))
    except ck.CheckpointError as e:
        sys.stderr.write(f"kv_logcheck: {e}\n")
        return 2
    witnesses = [ck.open_witness(str(w)) for w in opts["--witness"]]  # type: ignore[union-attr]
    if len(witnesses) > 1:
        sys.stderr.write("kv_logcheck: --seal stores into one witness\n")
        return 2
    try:
        examine(read_locked(path), validator)
        cp = ck.seal(Path(path), key, opts.get("--origin"), witnesses[0] if witnesses else None)  # type: ignore[arg-type]
    except OSError as e:
        sys.stderr.write(f"kv_logcheck: {path}: {e.strerror}\n")
        return 1
    except LogFault as fault:
        sys.stderr.write(f"{path}:{fault.line}: {fault.text}\n")
        return 1
    except ck.CheckpointError as e:
        sys.stderr.write(f"kv_logcheck: {e}\n")
        return 1
    finally:
        for w in witnesses:
            w.close()
    if cp is None:
        sys.stdout.write(f"{path}: already sealed as it stands\n")
        return 0
    where = str(ck.checkpoints_path(Path(path))) + "".join(f" and {w}" for w in witnesses)
    sys.stdout.write(f"{path}: sealed at {cp.size} records, last line's digest {cp.digest}, in {where}\n")
    return 0


def main(argv: Sequence[str]) -> int:
    args = list(argv[1:])
    if args[:1] in (["-h"], ["--help"]):
        sys.stdout.write(HELP if args[0] == "--help" else USAGE)
        return 0
    try:
        opts, rest = _options(args)
        if len(rest) != 1:
            raise _Usage("")
        if "--seal" in opts and ("--key-file" not in opts or "--key" in opts or "--last" in opts
                                 or "--last-file" in opts):
            raise _Usage("--seal goes with --key-file, and without --key, --last or --last-file")
        if "--key-file" in opts and "--seal" not in opts:
            raise _Usage("--key-file goes with --seal")
        if opts["--witness"] and "--key" not in opts and "--seal" not in opts:
            raise _Usage("--witness goes with --key or --seal")
        if "--last" in opts and "--last-file" in opts:
            raise _Usage("--last or --last-file, not both")
    except _Usage as e:
        if str(e):
            sys.stderr.write(f"kv_logcheck: {e}\n")
        sys.stderr.write(USAGE)
        return 2
    schemas = opts.get("--schemas")
    path = rest[0]
    try:
        import jsonschema  # noqa: F401
    except ImportError:
        sys.stderr.write("kv_logcheck: python3-jsonschema is not installed "
                         "(apt-get install python3-jsonschema)\n")
        return 2
    try:
        validator = record_validator(find_schema(schemas))  # type: ignore[arg-type]
    except (OSError, ValueError) as e:
        sys.stderr.write(f"kv_logcheck: {e}\n")
        return 2
    if "--seal" in opts:
        return _seal(path, opts, validator)
    proving = any(k in opts for k in ("--key", "--last", "--last-file"))
    key = None
    if "--key" in opts:
        from .checkpoint import CheckpointError, load_public_key

        try:
            key = load_public_key(Path(str(opts["--key"])))
        except CheckpointError as e:
            sys.stderr.write(f"kv_logcheck: {e}\n")
            return 2
    try:
        data = read_locked(path)
    except OSError as e:
        sys.stderr.write(f"kv_logcheck: {path}: {e.strerror}\n")
        return 1
    try:
        summary, lines, unchained = examine(data, validator)
        if proving:
            summary += _proofs(path, opts, lines, unchained, key)
    except LogFault as fault:
        where = f"{path}:{fault.line}" if fault.line else path
        sys.stderr.write(f"{where}: {fault.text}\n")
        return 1
    except _Usage as e:
        sys.stderr.write(f"kv_logcheck: {e}\n")
        return 2
    except Exception as e:  # a checkpoint or witness that cannot be read
        from .checkpoint import CheckpointError

        if not isinstance(e, CheckpointError):
            raise
        sys.stderr.write(f"{path}: {e}\n")
        return 1
    sys.stdout.write(f"{path}: {summary}\n")
    return 0


if __name__ == "__main__":
    from kvflash._launch import kv_logcheck

    sys.exit(kv_logcheck())
