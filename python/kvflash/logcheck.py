"""kv_logcheck: checks a run log (--log FILE) line by line.

Every line must be a record that docs/schema/run-record.schema.json
accepts, and the records must form an unbroken chain: each record's
"prev" is the SHA-256 of the log's line before it (its bytes without the
newline), the first line's that of nothing. A line that was changed, taken
out or put in afterwards breaks the chain at the line after it, or at
itself; the first such place is named. Records written before the chain
existed (without "prev") may open a log; they are reported as such, not as
a break.

    kv_logcheck [--schemas DIR] LOG

Exit status 0 when the log is whole (a one-line summary on standard
output), 1 when it is not (the first fault on standard error), 2 for a bad
command line or when the schemas or python3-jsonschema cannot be found.

The chain has no anchor outside the log: a change to the last line, or
its removal, leaves no line after it to tell. The summary therefore ends
with the last line's digest, to be kept elsewhere (a line controller's
database, a ticket) and compared later.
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


def check(data: bytes, validator) -> Tuple[str, int]:
    """The summary of a whole log and its number of records; LogFault for
    the first fault."""
    if not data:
        return "empty: no records", 0
    lines = split_lines(data)
    prevs: List[Optional[str]] = []
    for number, raw in enumerate(lines, 1):
        record = read_record(number, raw, validator)
        prevs.append(record.get("prev"))
    first = next((i for i, p in enumerate(prevs) if p is not None), None)
    count = len(lines)
    if first is None:
        return f"{'1 record' if count == 1 else f'{count} records'}, no chain: every line predates it", count
    for j in range(first, count):
        if prevs[j] is None:
            raise LogFault(j + 1, "no prev after the chain began: put in, or written "
                                  "outside the chain")
        expected = GENESIS if j == 0 else digest(lines[j - 1])
        if prevs[j] != expected:
            raise LogFault(j + 1, chain_break(lines, prevs, j))
    head = digest(lines[-1])
    records = "1 record" if count == 1 else f"{count} records"
    if first == 0:
        return f"{records}, chain whole, last line's digest {head}", count
    predate = "line 1 predates" if first == 1 else f"lines 1-{first} predate"
    return (f"{records}, {predate} the chain, lines {first + 1}-{count} chained and "
            f"whole, last line's digest {head}"), count


USAGE = "usage: kv_logcheck [--schemas DIR] LOG\n"


def main(argv: Sequence[str]) -> int:
    args = list(argv[1:])
    schemas = None
    if args[:1] in (["-h"], ["--help"]):
        sys.stdout.write(USAGE)
        return 0
    if len(args) >= 2 and args[0] == "--schemas":
        schemas = args[1]
        args = args[2:]
    elif args and args[0].startswith("--schemas="):
        schemas = args[0].split("=", 1)[1]
        args = args[1:]
    if len(args) != 1:
        sys.stderr.write(USAGE)
        return 2
    path = args[0]
    try:
        import jsonschema  # noqa: F401
    except ImportError:
        sys.stderr.write("kv_logcheck: python3-jsonschema is not installed "
                         "(apt-get install python3-jsonschema)\n")
        return 2
    try:
        validator = record_validator(find_schema(schemas))
    except (OSError, ValueError) as e:
        sys.stderr.write(f"kv_logcheck: {e}\n")
        return 2
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        sys.stderr.write(f"kv_logcheck: {path}: {e.strerror}\n")
        return 1
    try:
        summary, _ = check(data, validator)
    except LogFault as fault:
        sys.stderr.write(f"{path}:{fault.line}: {fault.text}\n")
        return 1
    sys.stdout.write(f"{path}: {summary}\n")
    return 0


if __name__ == "__main__":
    from kvflash._launch import kv_logcheck

    sys.exit(kv_logcheck())
