"""Signed checkpoints of a run log, kept where the log cannot be rewritten
with them.

A checkpoint says: when it was made, the log held ``size`` records (lines)
and its last line had the SHA-256 ``digest`` (the chain's head, which
through every record's "prev" stands for the lines before it). It is a
signed note in the form the transparency logs use (C2SP
tlog-checkpoint and signed-note)::

    kv-log/line1.example/srv/line1/run.jsonl      <- origin: which log
    40                                             <- size: records
    8Lf2...base64 of the last line's SHA-256...=   <- root: the last digest
                                                   <- an empty line
    \u2014 kv-log/line1.example/srv/line1/run.jsonl Xy3k...  <- signature line

The signature line is the key's name and the base64 of the key's 4-byte id
(the first bytes of SHA-256(name, "\\n", 0x01, public key)) followed by the
Ed25519 signature of the text above the empty line.

Where they live (the log's own format stays as the programs write it):

- every checkpoint is appended to ``LOG.checkpoints`` beside the log, one
  note after another, an empty line between them;
- the newest also goes to a witness that the log's writers cannot rewrite
  together with the log: a table of the pool's database
  (``kv_log_checkpoint``, one row per origin and key) or a file the job
  names (written whole, then renamed into place). A witness only moves
  forward: a checkpoint smaller than the one it holds is refused.

What a checkpoint proves, given the public key: the log held at least
``size`` records when the key's holder signed, and its record number
``size`` is still the line that was signed; through the chain, every line
before it back to the last unchained append is unchanged. A witness kept
apart proves the log was not cut below it, nor rewritten and signed again
without the key. It cannot prove anything about records after the newest
checkpoint, nor that the key itself was not stolen.
"""

from __future__ import annotations

import base64
import binascii
import datetime
import hashlib
import json
import os
import socket
import sqlite3
import stat
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, List, Optional, Sequence, Tuple

from .logcheck import read_locked  # noqa: F401  (the log as its writers leave it)

GENESIS = hashlib.sha256(b"").hexdigest()
SIG_PREFIX = "\u2014 "  # an em dash and a space open a signature line
_ED25519_ALG = b"\x01"
TABLE = "kv_log_checkpoint"


class CheckpointError(Exception):
    """A checkpoint that cannot be made, read or stored; the message says why."""


# ---------------------------------------------------------------------------
# keys


def _check_private_file(path: Path) -> None:
    """A private key or a secret must be this user's and nobody else's:
    refused when the group or others may read or write it, or when another
    user owns it."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise CheckpointError(f"{path}: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise CheckpointError(f"{path}: not a regular file")
    if st.st_mode & 0o077:
        raise CheckpointError(f"{path}: readable or writable by others (mode {st.st_mode & 0o777:04o}); "
                              f"chmod 600 {path}")
    if st.st_uid != os.geteuid():
        raise CheckpointError(f"{path}: owned by another user (uid {st.st_uid})")


def read_secret_file(path: Path) -> bytes:
    """The bytes of a file that holds a secret, after the check of its owner
    and mode."""
    _check_private_file(path)
    try:
        return path.read_bytes()
    except OSError as e:
        raise CheckpointError(f"{path}: {e.strerror}") from None


class SigningKey:
    """The station's Ed25519 private key. Its repr and str never show it;
    it signs and gives its public half, nothing else."""

    def __init__(self, key: Any, name: str = "") -> None:
        self._key = key
        self.name = name

    @classmethod
    def load(cls, path: Path) -> "SigningKey":
        """A PEM private key (``openssl genpkey -algorithm ed25519``) from a
        file that only this user may read."""
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

        raw = read_secret_file(Path(path))
        try:
            key = serialization.load_pem_private_key(raw, password=None)
        except (ValueError, TypeError):
            raise CheckpointError(f"{path}: not a PEM private key without a passphrase") from None
        finally:
            raw = b""
        if not isinstance(key, Ed25519PrivateKey):
            raise CheckpointError(f"{path}: not an Ed25519 key")
        return cls(key)

    def sign(self, message: bytes) -> bytes:
        return self._key.sign(message)

    def public_key(self) -> Any:
        return self._key.public_key()

    def __repr__(self) -> str:
        return "<secret>"

    __str__ = __repr__

    def __reduce__(self):  # never pickled (a copy of the key in a file)
        raise TypeError("a signing key is not pickled")


def load_public_key(path: Path) -> Any:
    """An Ed25519 public key from a PEM file (``openssl pkey -pubout``)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

    try:
        raw = Path(path).read_bytes()
    except OSError as e:
        raise CheckpointError(f"{path}: {e.strerror}") from None
    try:
        key = serialization.load_pem_public_key(raw)
    except ValueError:
        raise CheckpointError(f"{path}: not a PEM public key") from None
    if not isinstance(key, Ed25519PublicKey):
        raise CheckpointError(f"{path}: not an Ed25519 public key")
    return key


def _raw_public(key: Any) -> bytes:
    from cryptography.hazmat.primitives import serialization

    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def key_id(name: str, public_key: Any) -> bytes:
    """The note's 4-byte key id of an Ed25519 key under its name."""
    return hashlib.sha256(name.encode() + b"\n" + _ED25519_ALG + _raw_public(public_key)).digest()[:4]


# ---------------------------------------------------------------------------
# the note


def _valid_name(text: str) -> bool:
    return bool(text) and text.isprintable() and not any(c.isspace() for c in text) and "+" not in text


def default_origin(log: Path) -> str:
    """This machine's name and the log's absolute path: one log, one origin."""
    return f"kv-log/{socket.gethostname()}{Path(os.path.abspath(log))}"


@dataclass
class Checkpoint:
    origin: str
    size: int
    digest: str  # hex SHA-256 of line ``size`` (of nothing when 0)
    signatures: List[Tuple[str, bytes, bytes]] = field(default_factory=list)  # name, key id, signature

    def body(self) -> str:
        root = base64.b64encode(bytes.fromhex(self.digest)).decode()
        return f"{self.origin}\n{self.size}\n{root}\n"

    def text(self) -> str:
        lines = [self.body(), "\n"]
        for name, kid, sig in self.signatures:
            lines.append(f"{SIG_PREFIX}{name} {base64.b64encode(kid + sig).decode()}\n")
        return "".join(lines)

    def signed_by(self, public_key: Any) -> Optional[bool]:
        """True when a signature line of the key holds, False when one that
        names the key's id does not, None when none names it."""
        from cryptography.exceptions import InvalidSignature

        seen = None
        for name, kid, sig in self.signatures:
            if kid != key_id(name, public_key):
                continue
            try:
                public_key.verify(sig, self.body().encode())
                return True
            except InvalidSignature:
                seen = False
        return seen


def make(origin: str, size: int, digest: str, key: SigningKey, key_name: Optional[str] = None) -> Checkpoint:
    if not _valid_name(origin):
        raise CheckpointError(f"origin {origin!r}: printable, without spaces or '+'")
    name = key_name or origin
    cp = Checkpoint(origin, size, digest)
    cp.signatures.append((name, key_id(name, key.public_key()), key.sign(cp.body().encode())))
    return cp


def parse(text: str) -> Checkpoint:
    """One note; CheckpointError when it is not a checkpoint."""
    cps = parse_many(text)
    if len(cps) != 1:
        raise CheckpointError(f"{len(cps)} checkpoints where one is expected")
    return cps[0]


def parse_many(text: str) -> List[Checkpoint]:
    """The notes of a file of checkpoints, in order."""
    out: List[Checkpoint] = []
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    i = 0
    while i < len(lines):
        if lines[i] == "":
            i += 1
            continue
        head = lines[i:i + 3]
        if len(head) < 3:
            raise CheckpointError(f"line {i + 1}: a checkpoint is cut short")
        origin, size_text, root = head
        if not _valid_name(origin) or not size_text.isdigit() or (size_text != "0" and size_text[0] == "0"):
            raise CheckpointError(f"line {i + 1}: not a checkpoint (origin, size)")
        try:
            raw = base64.b64decode(root, validate=True)
        except (binascii.Error, ValueError):
            raw = b""
        if len(raw) != 32:
            raise CheckpointError(f"line {i + 3}: not a base64 SHA-256")
        i += 3
        # Extension lines up to the empty line are not ours: refused, so
        # that what is signed is exactly what is read.
        if i >= len(lines) or lines[i] != "":
            raise CheckpointError(f"line {i + 1}: an empty line after the root is expected")
        i += 1
        cp = Checkpoint(origin, int(size_text), raw.hex())
        while i < len(lines) and lines[i].startswith(SIG_PREFIX):
            parts = lines[i][len(SIG_PREFIX):].split(" ")
            try:
                blob = base64.b64decode(parts[1], validate=True) if len(parts) == 2 else b""
            except (binascii.Error, ValueError):
                blob = b""
            if len(blob) != 4 + 64 or not _valid_name(parts[0]):
                raise CheckpointError(f"line {i + 1}: not a signature line")
            cp.signatures.append((parts[0], blob[:4], blob[4:]))
            i += 1
        if not cp.signatures:
            raise CheckpointError(f"line {i + 1}: a checkpoint without a signature")
        out.append(cp)
    return out


# ---------------------------------------------------------------------------
# the log


def whole_lines(data: bytes) -> List[bytes]:
    """The log's whole lines (a last line without its newline is left out)."""
    lines = data.split(b"\n")
    lines.pop()
    return lines


def digest_at(lines: Sequence[bytes], size: int) -> str:
    return GENESIS if size == 0 else hashlib.sha256(lines[size - 1]).hexdigest()


def holds(cp: Checkpoint, lines: Sequence[bytes]) -> Optional[str]:
    """None when the log is at least as long as the checkpoint and its line
    number ``size`` is the one signed; else what is wrong."""
    if cp.size > len(lines):
        n = len(lines)
        gone = f"record {cp.size} was" if n + 1 == cp.size else f"records {n + 1}-{cp.size} were"
        return f"the log has {n} record{'s' if n != 1 else ''}, its checkpoint {cp.size}: {gone} cut off"
    if digest_at(lines, cp.size) != cp.digest:
        return (f"record {cp.size} is not the one the checkpoint signed: it was changed, "
                "or the log before it was rewritten")
    return None


def checkpoints_path(log: Path) -> Path:
    return Path(str(log) + ".checkpoints")


def read_checkpoints(path: Path) -> List[Checkpoint]:
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    except (OSError, UnicodeDecodeError) as e:
        raise CheckpointError(f"{path}: {getattr(e, 'strerror', None) or e}") from None
    try:
        return parse_many(text)
    except CheckpointError as e:
        raise CheckpointError(f"{path}: {e}") from None


def _append_checkpoint(path: Path, cp: Checkpoint) -> None:
    with open(path, "a", encoding="utf-8") as f:
        try:
            import fcntl

            fcntl.flock(f.fileno(), fcntl.LOCK_EX)  # two sealers of one log append one at a time
        except (ImportError, OSError):
            pass
        if f.tell() > 0:
            f.write("\n")
        f.write(cp.text())
        f.flush()
        os.fsync(f.fileno())


# ---------------------------------------------------------------------------
# witnesses


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def is_database(where: str) -> bool:
    if where.startswith(("postgresql://", "postgres://", "sqlite:")):
        return True
    try:
        with open(where, "rb") as f:
            return f.read(16) == b"SQLite format 3\x00"
    except OSError:
        return False


class FileWitness:
    """The newest checkpoint in a file of its own, replaced whole."""

    def __init__(self, path: Path) -> None:
        self.path = Path(path)

    def __str__(self) -> str:
        return str(self.path)

    def load(self, origin: Optional[str] = None, kid: Optional[bytes] = None) -> Optional[Checkpoint]:
        try:
            text = self.path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return None
        except (OSError, UnicodeDecodeError) as e:
            raise CheckpointError(f"{self.path}: {getattr(e, 'strerror', None) or e}") from None
        try:
            cp = parse(text)
        except CheckpointError as e:
            raise CheckpointError(f"{self.path}: {e}") from None
        return cp if origin is None or cp.origin == origin else None

    def load_all(self, origin: Optional[str] = None) -> List[Checkpoint]:
        cp = self.load(origin)
        return [] if cp is None else [cp]

    def store(self, cp: Checkpoint, kid: bytes) -> None:
        old = self.load()
        if old is not None and old.origin == cp.origin and old.size > cp.size:
            raise CheckpointError(f"{self.path}: holds a newer checkpoint ({old.size} records)")
        tmp = self.path.with_name(self.path.name + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(cp.text())
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)

    def close(self) -> None:
        pass


class DatabaseWitness:
    """The newest checkpoint of each log and key in the pool's database
    (SQLite file or PostgreSQL URL), table kv_log_checkpoint. Every
    statement is parameterised."""

    def __init__(self, url: str) -> None:
        self.url = url
        self._pg = url.startswith(("postgresql://", "postgres://"))
        try:
            if self._pg:
                import psycopg2

                self._errors: Tuple[type, ...] = (psycopg2.Error,)
                # A URL's own connect_timeout wins; else 10 s.
                self._db = (psycopg2.connect(url) if "connect_timeout=" in url
                            else psycopg2.connect(url, connect_timeout=10))
            else:
                self._errors = (sqlite3.Error,)
                path = url[len("sqlite:"):] if url.startswith("sqlite:") else url
                self._db = sqlite3.connect(path, timeout=30)
            self._run(f"CREATE TABLE IF NOT EXISTS {TABLE} (origin TEXT NOT NULL, key_id TEXT NOT NULL, "
                      "size BIGINT NOT NULL, digest TEXT NOT NULL, note TEXT NOT NULL, "
                      "changed TEXT NOT NULL, PRIMARY KEY (origin, key_id))")
        except self._errors_or_os() as e:
            raise CheckpointError(f"witness database: {e}".strip()) from None

    def _errors_or_os(self) -> Tuple[type, ...]:
        return getattr(self, "_errors", ()) + (OSError,)

    def __str__(self) -> str:
        # The URL without its password, if it has one.
        if "@" in self.url and self._pg:
            scheme, rest = self.url.split("://", 1)
            return f"{scheme}://{rest.rsplit('@', 1)[1]}"
        return self.url

    def _run(self, sql: str, params: Sequence[Any] = ()) -> List[Tuple[Any, ...]]:
        cur = self._db.cursor()
        cur.execute(sql.replace("?", "%s") if self._pg else sql, tuple(params))
        rows = cur.fetchall() if cur.description else []
        self._db.commit()
        return rows

    def load(self, origin: Optional[str] = None, kid: Optional[bytes] = None) -> Optional[Checkpoint]:
        sql, params = f"SELECT origin, note FROM {TABLE} WHERE 1 = 1", []
        if origin is not None:
            sql += " AND origin = ?"
            params.append(origin)
        if kid is not None:
            sql += " AND key_id = ?"
            params.append(kid.hex())
        try:
            rows = self._run(sql, params)
        except self._errors as e:
            raise CheckpointError(f"witness database: {e}".strip()) from None
        if not rows:
            return None
        if len(rows) > 1:
            raise CheckpointError(f"witness database: checkpoints of {len(rows)} logs "
                                  f"({', '.join(sorted(r[0] for r in rows))}); name one with --origin")
        return parse(rows[0][1])

    def load_all(self, origin: Optional[str] = None) -> List[Checkpoint]:
        """Every log's newest checkpoint (of one origin, when given), of any key."""
        sql, params = f"SELECT note FROM {TABLE}", []
        if origin is not None:
            sql += " WHERE origin = ?"
            params.append(origin)
        try:
            rows = self._run(sql + " ORDER BY origin, key_id", params)
        except self._errors as e:
            raise CheckpointError(f"witness database: {e}".strip()) from None
        return [parse(r[0]) for r in rows]

    def store(self, cp: Checkpoint, kid: bytes) -> None:
        try:
            cur = self._db.cursor()
            sql = (f"INSERT INTO {TABLE} (origin, key_id, size, digest, note, changed) VALUES (?, ?, ?, ?, ?, ?) "
                   f"ON CONFLICT (origin, key_id) DO UPDATE SET size = excluded.size, digest = excluded.digest, "
                   f"note = excluded.note, changed = excluded.changed WHERE {TABLE}.size <= excluded.size")
            cur.execute(sql.replace("?", "%s") if self._pg else sql,
                        (cp.origin, kid.hex(), cp.size, cp.digest, cp.text(), _now()))
            moved = cur.rowcount
            self._db.commit()
        except self._errors as e:
            raise CheckpointError(f"witness database: {e}".strip()) from None
        if moved != 1:
            raise CheckpointError(f"witness database: holds a newer checkpoint of {cp.origin}")

    def close(self) -> None:
        try:
            self._db.close()
        except self._errors:
            pass


def open_witness(where: str):
    return DatabaseWitness(where) if is_database(where) else FileWitness(Path(where))


# ---------------------------------------------------------------------------
# sealing


def _prev(line: bytes) -> Optional[str]:
    try:
        value = json.loads(line)
    except ValueError:
        return None
    prev = value.get("prev") if isinstance(value, dict) else None
    return prev if isinstance(prev, str) else None


def seal(log: Path, key: SigningKey, origin: Optional[str] = None, witness: Any = None,
         key_name: Optional[str] = None, min_new: int = 0) -> Optional[Checkpoint]:
    """Signs the log as it stands and keeps the checkpoint: appended beside
    the log and stored in the witness. Refused (CheckpointError) when the
    log no longer holds its newest checkpoint (beside it, or the witness's),
    or when a record since then does not follow on from the line before it.
    None when fewer than ``min_new`` records came since the last one."""
    origin = origin or default_origin(log)
    name = key_name or origin
    kid = key_id(name, key.public_key())
    lines = whole_lines(read_locked(log))
    beside = checkpoints_path(log)
    known = []
    for cp in read_checkpoints(beside):
        signed = cp.signed_by(key.public_key())
        if signed is False:
            raise CheckpointError(f"{beside}: a checkpoint of {cp.size} records names this key "
                                  "but its signature does not hold")
        if signed and cp.origin == origin:
            known.append(cp)
    if witness is not None:
        held = witness.load(origin, kid)
        if held is not None:
            if held.signed_by(key.public_key()) is not True:
                raise CheckpointError(f"witness {witness}: its checkpoint is not signed by this key")
            known.append(held)
    newest = max((cp.size for cp in known), default=0)
    for cp in known:
        fault = holds(cp, lines)
        if fault is not None:
            raise CheckpointError(f"{log}: not sealed: {fault}")
    for j in range(newest, len(lines)):
        prev = _prev(lines[j])
        if prev is not None and prev != digest_at(lines, j):
            raise CheckpointError(f"{log}: not sealed: record {j + 1} does not follow on from record {j}")
    if known and len(lines) - newest < max(min_new, 1):
        return None
    cp = make(origin, len(lines), digest_at(lines, len(lines)), key, name)
    _append_checkpoint(beside, cp)
    if witness is not None:
        witness.store(cp, kid)
    return cp
