"""The job file: what a station runs, read from TOML into plain values.

A job file names the slots (a serial device, or a debug server's host and
port, each), the plan every unit gets (erases, images, verify level), the
per-unit data (bytes at an address: a number from the pool, a column of the
units' CSV, or fixed bytes), where the units come from (a CSV, or numbers
from the pool), the number pool, the log and the dashboard. Every check is
made here, before anything is opened: a job that loads is one the station
can hand to the engine as it is. Relative paths are taken from the job
file's folder.
"""

from __future__ import annotations

import csv
import ipaddress
import os
import re
import sys
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

from .. import limits  # the blocks, pages and bounds, as the library has them
from .aftertests import TestConfig, load_callable
from .label import LabelConfig

# A token shorter than this is too easy to guess for a dashboard that an
# operator reaches over the network.
MIN_TOKEN = 16
TOKEN_ENV = "KV_STATION_TOKEN"


class JobError(ValueError):
    """A job file that cannot be run: the message names the key."""


@dataclass(frozen=True)
class SlotConfig:
    """One fixture position: a serial device, or a debug server."""

    name: str
    serial: Optional[str] = None
    preamble: bool = False
    host: Optional[str] = None
    port: int = 7413
    idle_timeout_ms: int = 0
    # The USB adapter the slot expects (station/adapter.py): its serial
    # number, its port under /dev/serial/by-path; None for any.
    adapter_serial: Optional[str] = None
    adapter_port: Optional[str] = None

    @property
    def link(self) -> str:
        """The link as a person reads it (and as the record names it)."""
        return self.serial if self.serial else f"{self.host}:{self.port}"


@dataclass(frozen=True)
class ImageConfig:
    """An image of the plan: a file of any format the engine reads
    (``file``), a raw file at a block's start (``block``) or at an address
    (``address``)."""

    path: Path
    block: Optional[str] = None
    address: Optional[int] = None


@dataclass(frozen=True)
class PlanConfig:
    erase: Dict[str, Union[str, Tuple[int, ...]]]
    erase_touched: bool
    images: Tuple[ImageConfig, ...]
    verify: Optional[str]
    skip_blank: bool
    chunk: int


@dataclass(frozen=True)
class RangeConfig:
    """A range of numbers in the pool. ``kind`` "mac": 48-bit MAC
    addresses, written as 6 bytes; "number": serial numbers, written as
    their text (``prefix`` and the number with at least ``digits``
    digits)."""

    name: str
    kind: str
    first: int
    last: int
    prefix: str = ""
    digits: int = 0

    @property
    def family(self) -> str:
        """What the range's numbers name, for the overlap check: "mac" for
        every MAC range (an address is one whatever range it came from);
        "number:PREFIX" for serial numbers, so that SN-000001 and LOT-000001
        are different numbers but SN-000001 and SN-1 (other digits) are
        taken for the same one, as a person reads them."""
        return "mac" if self.kind == "mac" else f"number:{self.prefix}"

    def overlaps(self, other: "RangeConfig") -> bool:
        return self.family == other.family and self.first <= other.last and other.first <= self.last

    def text(self, value: int) -> str:
        if self.kind == "mac":
            return ":".join(f"{value >> shift & 0xFF:02X}" for shift in range(40, -8, -8))
        return f"{self.prefix}{value:0{self.digits}d}"

    def data(self, value: int) -> bytes:
        if self.kind == "mac":
            return value.to_bytes(6, "big")
        return self.text(value).encode("ascii")


@dataclass(frozen=True)
class PoolConfig:
    database: str  # a file (SQLite) or a postgresql:// URL
    on_failure: str  # "release" or "quarantine"
    ranges: Dict[str, RangeConfig]
    lease: int = 0  # numbers of each range a station holds ahead (0: none)
    lease_seconds: float = 3600.0  # how long a lease's numbers may be issued


@dataclass(frozen=True)
class DataConfig:
    """Bytes at an address for each unit, as ``--data`` writes them."""

    address: int
    pool: Optional[str] = None
    column: Optional[str] = None
    value: Optional[bytes] = None
    layout: Optional[Any] = None  # kvflash.Layout: a block of fields (provision.py)
    provision: Optional[Any] = None  # a key or a certificate (provision.py)


@dataclass(frozen=True)
class Unit:
    """A unit to run: its id and its row of the units' CSV."""

    id: str
    values: Dict[str, str] = field(default_factory=dict)
    slot: Optional[str] = None


@dataclass(frozen=True)
class UnitsConfig:
    rows: Tuple[Unit, ...] = ()
    pool: Optional[str] = None  # unit ids drawn from this range
    count: int = 0  # at most this many from the pool (0: until it runs out)
    scan: bool = False  # unit ids from a scanner at each slot (or the API)
    pattern: Optional[str] = None  # what a scanned or given unit id must match


@dataclass(frozen=True)
class JobConfig:
    path: Path
    name: str
    slots: Tuple[SlotConfig, ...]
    plan: PlanConfig
    data: Tuple[DataConfig, ...]
    units: UnitsConfig
    log: Path
    pool: Optional[PoolConfig]
    listen: Tuple[str, int]
    token: Optional[Any]  # accesstoken.AccessToken: <secret>
    checkpoint: Optional[Any] = None  # sealer.CheckpointConfig
    outbox: Optional[Any] = None  # outbox.OutboxConfig
    # The dashboard over HTTPS: a PEM certificate (chain) and its key.
    tls: Optional[Tuple[Path, Path]] = None
    # Plain HTTP off loopback, only when the job says so in these words.
    insecure_http: bool = False
    # The local times of day when a shift begins (the dashboard's totals).
    shift_starts: Tuple[Tuple[int, int], ...] = ((0, 0),)
    label: Optional[LabelConfig] = None
    tests: Tuple[TestConfig, ...] = ()
    # The browser page's folder (make web), served under /web/ (webfiles.py).
    web: Optional[Path] = None


# ---------------------------------------------------------------------------


def _int(value: Any, key: str, low: int = 0, high: int = 0xFFFFFFFF) -> int:
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise JobError(f"{key}: {value!r} is not a number") from None
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
        raise JobError(f"{key}: {value!r} is not a number from {low} to {high}")
    return value


def _str(value: Any, key: str) -> str:
    if not isinstance(value, str) or not value:
        raise JobError(f"{key}: a text is needed")
    return value


def _table(value: Any, key: str) -> Dict[str, Any]:
    if not isinstance(value, dict):
        raise JobError(f"{key}: a table is needed")
    return value


def _known(table: Dict[str, Any], key: str, allowed: Tuple[str, ...]) -> None:
    unknown = sorted(set(table) - set(allowed))
    if unknown:
        raise JobError(f"{key}: unknown key {unknown[0]!r} (known: {', '.join(allowed)})")


def hex_bytes(text: str, key: str) -> bytes:
    """HEXBYTES as --data reads them: pairs of hex digits, optionally
    separated by single colons."""
    if not re.fullmatch(r"[0-9A-Fa-f]{2}(:?[0-9A-Fa-f]{2})*", text):
        raise JobError(f"{key}: {text!r} is not pairs of hex digits")
    return bytes.fromhex(text.replace(":", ""))


def _mac(value: Any, key: str) -> int:
    if isinstance(value, int) and not isinstance(value, bool):
        return _int(value, key, 0, (1 << 48) - 1)
    text = _str(value, key)
    if not re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}", text):
        raise JobError(f"{key}: {text!r} is not a MAC address (02:4B:56:00:00:01)")
    return int(text.replace(":", ""), 16)


def _listen(text: str, key: str) -> Tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise JobError(f"{key}: {text!r} is not HOST:PORT")
    return host.strip("[]"), _int(port, key, 0, 65535)


def is_loopback(host: str) -> bool:
    """Whether the dashboard's address is reachable from this machine only."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _slot(raw: Any, index: int, folder: Path) -> SlotConfig:
    key = f"slot[{index}]"
    t = _table(raw, key)
    _known(t, key, ("name", "serial", "preamble", "server", "timeout_ms", "adapter_serial", "adapter_port"))
    name = _str(t.get("name", f"S{index + 1}"), f"{key}.name")
    if not re.fullmatch(r"[A-Za-z0-9_.-]{1,32}", name):
        raise JobError(f"{key}.name: {name!r}: letters, digits, '.', '_' and '-' only")
    if ("serial" in t) == ("server" in t):
        raise JobError(f"{key}: give either serial = DEVICE or server = HOST:PORT")
    timeout = _int(t.get("timeout_ms", 0), f"{key}.timeout_ms")
    if "serial" in t:
        preamble = t.get("preamble", False)
        if not isinstance(preamble, bool):
            raise JobError(f"{key}.preamble: true or false")
        # A relative device path is the job folder's, as every other path.
        device = str(folder / _str(t["serial"], f"{key}.serial"))
        adapter_serial = _str(t["adapter_serial"], f"{key}.adapter_serial") if "adapter_serial" in t else None
        adapter_port = _str(t["adapter_port"], f"{key}.adapter_port") if "adapter_port" in t else None
        if adapter_port is not None and not re.fullmatch(r"[A-Za-z0-9_.:-]{1,128}", adapter_port):
            raise JobError(f"{key}.adapter_port: a name under /dev/serial/by-path")
        return SlotConfig(name, serial=device, preamble=preamble, adapter_serial=adapter_serial,
                          adapter_port=adapter_port)
    if "adapter_serial" in t or "adapter_port" in t:
        raise JobError(f"{key}: adapter_serial and adapter_port are for a serial slot")
    host, port = _listen(_str(t["server"], f"{key}.server"), f"{key}.server")
    if port == 0:
        raise JobError(f"{key}.server: port 0")
    return SlotConfig(name, host=host, port=port, idle_timeout_ms=timeout)


def _plan(raw: Any, folder: Path) -> PlanConfig:
    t = _table(raw, "plan")
    _known(t, "plan", ("erase", "erase_touched", "image", "verify", "skip_blank", "chunk"))
    erase: Dict[str, Union[str, Tuple[int, ...]]] = {}
    for block, pages in _table(t.get("erase", {}), "plan.erase").items():
        key = f"plan.erase.{block}"
        if block not in limits.BLOCKS:
            raise JobError(f"{key}: no such block (one of {', '.join(limits.BLOCKS)})")
        if pages == "all":
            erase[block] = "all"
        elif isinstance(pages, list) and pages:
            numbers = tuple(_int(p, key, 0, limits.PAGES - 1) for p in pages)
            if len(set(numbers)) != len(numbers):
                raise JobError(f"{key}: a page given twice")
            erase[block] = numbers
        else:
            raise JobError(f"{key}: \"all\" or a list of pages 0 to 63")
    images = []
    for i, image in enumerate(t.get("image", [])):
        key = f"plan.image[{i}]"
        it = _table(image, key)
        _known(it, key, ("file", "block", "address"))
        path = folder / _str(it.get("file"), f"{key}.file")
        if not path.is_file():
            raise JobError(f"{key}.file: {path}: no such file")
        if "block" in it and "address" in it:
            raise JobError(f"{key}: block or address, not both")
        block = it.get("block")
        if block is not None and block not in limits.BLOCKS:
            raise JobError(f"{key}.block: {block!r} is not one of {', '.join(limits.BLOCKS)}")
        address = _int(it["address"], f"{key}.address") if "address" in it else None
        images.append(ImageConfig(path, block, address))
    verify = t.get("verify", "written")
    if verify == "none":
        verify = None
    if verify not in ("all", "written", None):
        raise JobError("plan.verify: \"all\", \"written\" or \"none\"")
    flags = {}
    for key in ("erase_touched", "skip_blank"):
        flags[key] = t.get(key, False)
        if not isinstance(flags[key], bool):
            raise JobError(f"plan.{key}: true or false")
    return PlanConfig(erase, flags["erase_touched"], tuple(images), verify, flags["skip_blank"],
                    _int(t.get("chunk", 0), "plan.chunk", 0, limits.CHUNK_MAX))


def _pool(raw: Any, folder: Path) -> PoolConfig:
    t = _table(raw, "pool")
    _known(t, "pool", ("database", "on_failure", "range", "lease", "lease_seconds"))
    database = _str(t.get("database"), "pool.database")
    if not database.startswith(("postgresql://", "postgres://")):
        database = str(folder / database)
    on_failure = t.get("on_failure", "quarantine")
    if on_failure not in ("release", "quarantine"):
        raise JobError("pool.on_failure: \"release\" or \"quarantine\"")
    ranges = {}
    for name, r in _table(t.get("range", {}), "pool.range").items():
        key = f"pool.range.{name}"
        if not re.fullmatch(r"[A-Za-z0-9_-]{1,32}", name):
            raise JobError(f"{key}: letters, digits, '_' and '-' only")
        rt = _table(r, key)
        _known(rt, key, ("kind", "first", "last", "prefix", "digits"))
        kind = rt.get("kind", "number")
        if kind == "mac":
            first, last = _mac(rt.get("first"), f"{key}.first"), _mac(rt.get("last"), f"{key}.last")
        elif kind == "number":
            first = _int(rt.get("first"), f"{key}.first", 0, (1 << 62))
            last = _int(rt.get("last"), f"{key}.last", 0, (1 << 62))
        else:
            raise JobError(f"{key}.kind: \"mac\" or \"number\"")
        if last < first:
            raise JobError(f"{key}: last is below first")
        prefix = rt.get("prefix", "")
        if not isinstance(prefix, str) or not re.fullmatch(r"[ -~]{0,32}", prefix):
            raise JobError(f"{key}.prefix: printable text of up to 32 characters")
        r = RangeConfig(name, kind, first, last, prefix, _int(rt.get("digits", 0), f"{key}.digits", 0, 20))
        # Two ranges over the same numbers would issue one number twice,
        # once from each: refused here, and against the database's other
        # ranges when the pool opens.
        for other in ranges.values():
            if r.overlaps(other):
                raise JobError(f"{key}: its numbers {r.text(max(r.first, other.first))} to "
                               f"{r.text(min(r.last, other.last))} are in pool.range.{other.name} too")
        ranges[name] = r
    if not ranges:
        raise JobError("pool: no [pool.range.NAME]")
    # A lease of up to 10000 numbers a range, for a minute to a week.
    lease = _int(t.get("lease", 0), "pool.lease", 0, 10000)
    lease_seconds = _int(t.get("lease_seconds", 3600), "pool.lease_seconds", 60, 7 * 24 * 3600)
    return PoolConfig(database, on_failure, ranges, lease, float(lease_seconds))


def _units(raw: Any, folder: Path, pool: Optional[PoolConfig], slots: Tuple[SlotConfig, ...]) -> UnitsConfig:
    t = _table(raw, "units")
    _known(t, "units", ("csv", "pool", "count", "scan", "pattern"))
    scan, pattern = _scan(t)
    if scan:
        if "csv" in t or "pool" in t:
            raise JobError("units.scan: unit ids come from scans, not from csv or pool as well")
        return UnitsConfig(scan=True, pattern=pattern)
    if ("csv" in t) == ("pool" in t):
        raise JobError("units: give either csv = FILE or pool = RANGE (or scan = true)")
    if pattern is not None:
        raise JobError("units.pattern: goes with scan = true")
    if "pool" in t:
        name = _str(t["pool"], "units.pool")
        if pool is None or name not in pool.ranges:
            raise JobError(f"units.pool: no range {name!r} in [pool.range]")
        return UnitsConfig(pool=name, count=_int(t.get("count", 0), "units.count"))
    path = folder / _str(t["csv"], "units.csv")
    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(line for line in f if line.strip() and not line.startswith("#")))
    except OSError as e:
        raise JobError(f"units.csv: {path}: {e.strerror}") from None
    names = {s.name for s in slots}
    units, seen = [], set()
    for n, row in enumerate(rows, 2):
        row = {k.strip(): (v or "").strip() for k, v in row.items() if k}
        uid = row.get("unit", "")
        if not uid or len(uid.encode()) > limits.UNIT_MAX:
            raise JobError(f"units.csv line {n}: a unit id of 1 to {limits.UNIT_MAX} bytes is needed (column 'unit')")
        if uid in seen:
            raise JobError(f"units.csv line {n}: unit {uid!r} given twice")
        seen.add(uid)
        slot = row.get("slot") or None
        if slot is not None and slot not in names:
            raise JobError(f"units.csv line {n}: no slot {slot!r}")
        units.append(Unit(uid, row, slot))
    return UnitsConfig(rows=tuple(units))


def _scan(t: Dict[str, Any]) -> Tuple[bool, Optional[str]]:
    """units.scan (true: ids from a scanner at each slot) and units.pattern
    (a regular expression that a whole scanned id must match)."""
    scan = t.get("scan", False)
    if not isinstance(scan, bool):
        raise JobError("units.scan: true or false")
    pattern = None
    if "pattern" in t:
        pattern = _str(t["pattern"], "units.pattern")
        try:
            re.compile(pattern)
        except re.error as e:
            raise JobError(f"units.pattern: {pattern!r}: {e}") from None
    return scan, pattern


def _data(raw: Any, pool: Optional[PoolConfig], units: UnitsConfig, folder: Path) -> Tuple[DataConfig, ...]:
    from . import provision

    out = []
    for i, d in enumerate(raw):
        key = f"data[{i}]"
        t = _table(d, key)
        if "layout" in t or "kind" in t:
            out.append(provision.data_config(t, key, folder, pool, units))
            continue
        _known(t, key, ("address", "pool", "column", "hex"))
        address = _int(t.get("address"), f"{key}.address")
        sources = [k for k in ("pool", "column", "hex") if k in t]
        if len(sources) != 1:
            raise JobError(f"{key}: give one of pool = RANGE, column = NAME, hex = BYTES")
        if "pool" in t:
            name = _str(t["pool"], f"{key}.pool")
            if pool is None or name not in pool.ranges:
                raise JobError(f"{key}.pool: no range {name!r} in [pool.range]")
            out.append(DataConfig(address, pool=name))
        elif "column" in t:
            column = _str(t["column"], f"{key}.column")
            if not units.rows or column not in units.rows[0].values:
                raise JobError(f"{key}.column: the units' CSV has no column {column!r}")
            for u in units.rows:
                hex_bytes(u.values[column], f"units.csv unit {u.id} column {column}")
            out.append(DataConfig(address, column=column))
        else:
            out.append(DataConfig(address, value=hex_bytes(_str(t["hex"], f"{key}.hex"), f"{key}.hex")))
    provision.check_job(tuple(out))
    return tuple(out)


def _label(raw: Any, folder: Path, pool: Optional[PoolConfig]) -> LabelConfig:
    t = _table(raw, "label")
    _known(t, "label", ("template", "printer", "file"))
    path = folder / _str(t.get("template"), "label.template")
    try:
        template = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        raise JobError(f"label.template: {path}: {getattr(e, 'strerror', None) or e}") from None
    if ("printer" in t) == ("file" in t):
        raise JobError("label: give either printer = HOST:PORT or file = NAME")
    printer = None
    name = None
    if "printer" in t:
        text = _str(t["printer"], "label.printer")
        host, _, port = text.rpartition(":")
        if not host:
            host, port = text, "9100"
        printer = (host.strip("[]"), _int(port, "label.printer", 1, 65535))
    else:
        name = _str(t["file"], "label.file")
    config = LabelConfig(template, printer, name, folder)
    known = {"unit", "slot", "job", "date", "time"} | set(pool.ranges if pool else ())
    unknown = sorted(config.fields() - known)
    if unknown:
        raise JobError(f"label: no field {{{unknown[0]}}} (unit, slot, job, date, time or a pool range)")
    return config


def _tests(raw: Any, folder: Path) -> Tuple[TestConfig, ...]:
    if not isinstance(raw, list):
        raise JobError("test: [[test]] entries")
    out: List[TestConfig] = []
    for i, entry in enumerate(raw):
        key = f"test[{i}]"
        t = _table(entry, key)
        _known(t, key, ("name", "command", "python", "timeout"))
        name = _str(t.get("name", f"T{i + 1}"), f"{key}.name")
        if not re.fullmatch(r"[A-Za-z0-9 _.-]{1,32}", name):
            raise JobError(f"{key}.name: letters, digits, spaces, '.', '_' and '-', at most 32")
        if any(x.name == name for x in out):
            raise JobError(f"{key}.name: {name!r} given twice")
        if ("command" in t) == ("python" in t):
            raise JobError(f"{key}: give either command = [WORDS] or python = \"module:function\"")
        timeout = t.get("timeout", 30)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= 3600:
            raise JobError(f"{key}.timeout: seconds, more than 0 and at most 3600")
        if "command" in t:
            words = t["command"]
            # A list of words, run without a shell: nothing in a unit's id
            # or numbers can become part of a command line.
            if not isinstance(words, list) or not words or not all(isinstance(w, str) and w for w in words):
                raise JobError(f"{key}.command: a list of words, [\"./check\", \"--fast\"]")
            program = words[0]
            if "/" in program and not (folder / program).exists():
                raise JobError(f"{key}.command: {folder / program}: no such file")
            out.append(TestConfig(name, command=tuple(words), timeout=float(timeout)))
            continue
        target = _str(t["python"], f"{key}.python")
        if not re.fullmatch(r"[A-Za-z_][\w.]*:[A-Za-z_]\w*", target):
            raise JobError(f"{key}.python: \"module:function\"")
        # The job's folder is where its own test modules live.
        if str(folder) not in sys.path:
            sys.path.insert(0, str(folder))
        try:
            load_callable(target)
        except Exception as e:
            raise JobError(f"{key}.python: {target}: {type(e).__name__}: {e}") from None
        out.append(TestConfig(name, python=target, timeout=float(timeout)))
    return tuple(out)


def _token(t: Dict[str, Any], folder: Path) -> Optional[Any]:
    """The dashboard's access token: the environment variable first, then
    the job file's token_file, then its token. There is no default one."""
    token = os.environ.get(TOKEN_ENV) or None
    if token is None and "token_file" in t:
        path = folder / _str(t["token_file"], "dashboard.token_file")
        try:
            token = path.read_text(encoding="utf-8").strip() or None
        except OSError as e:
            raise JobError(f"dashboard.token_file: {path}: {e.strerror}") from None
    if token is None and "token" in t:
        token = _str(t["token"], "dashboard.token")
    if token is not None and (len(token) < MIN_TOKEN or not token.isprintable()):
        raise JobError(f"dashboard token: at least {MIN_TOKEN} printable characters")
    from .accesstoken import AccessToken

    return AccessToken.of(token)


def _tls(t: Dict[str, Any], folder: Path) -> Tuple[Optional[Tuple[Path, Path]], bool]:
    """dashboard.tls_certificate and dashboard.tls_key (both or neither:
    PEM files), and dashboard.insecure_http (true: plain HTTP off loopback)."""
    given = [k for k in ("tls_certificate", "tls_key") if k in t]
    tls = None
    if len(given) == 1:
        raise JobError(f"dashboard.{given[0]}: give both tls_certificate and tls_key")
    if given:
        paths = []
        for k in ("tls_certificate", "tls_key"):
            path = folder / _str(t[k], f"dashboard.{k}")
            if not path.is_file():
                raise JobError(f"dashboard.{k}: {path}: no such file")
            paths.append(path)
        tls = (paths[0], paths[1])
    insecure = t.get("insecure_http", False)
    if not isinstance(insecure, bool):
        raise JobError("dashboard.insecure_http: true or false")
    if insecure and tls:
        raise JobError("dashboard.insecure_http: not with tls_certificate and tls_key")
    return tls, insecure


def load(path: Union[str, Path]) -> JobConfig:
    """Reads and checks a job file; raises :class:`JobError`."""
    path = Path(path)
    try:
        with open(path, "rb") as f:
            raw = tomllib.load(f)
    except OSError as e:
        raise JobError(f"{path}: {e.strerror}") from None
    except tomllib.TOMLDecodeError as e:
        raise JobError(f"{path}: {e}") from None
    folder = path.resolve().parent
    _known(raw, "job", ("name", "log", "slot", "plan", "data", "units", "pool", "dashboard",
                        "checkpoint", "outbox", "label", "test"))
    slots = tuple(_slot(s, i, folder) for i, s in enumerate(raw.get("slot", [])))
    if not slots:
        raise JobError("job: no [[slot]]")
    if len({s.name for s in slots}) != len(slots):
        raise JobError("slot: a name given twice")
    plan = _plan(raw.get("plan", {}), folder)
    pool = _pool(raw["pool"], folder) if "pool" in raw else None
    units = _units(raw.get("units", {}), folder, pool, slots)
    data = _data(raw.get("data", []), pool, units, folder)
    if not plan.images and not data and not plan.erase:
        raise JobError("plan: nothing to erase or program")
    dash = _table(raw.get("dashboard", {}), "dashboard")
    _known(dash, "dashboard", ("listen", "token", "token_file", "tls_certificate", "tls_key",
                               "insecure_http", "shift_starts", "web"))
    listen = _listen(_str(dash.get("listen", "127.0.0.1:8750"), "dashboard.listen"), "dashboard.listen")
    tls, insecure_http = _tls(dash, folder)
    from .shift import parse_starts

    shift_starts = tuple(parse_starts(dash["shift_starts"], "dashboard.shift_starts")) \
        if "shift_starts" in dash else ((0, 0),)
    log = folder / _str(raw.get("log", "station.jsonl"), "log")
    from . import outbox as _outbox, sealer as _sealer, webfiles as _webfiles

    checkpoint = _sealer.parse(raw["checkpoint"], folder, pool is not None) if "checkpoint" in raw else None
    outbox = (_outbox.parse(raw["outbox"], folder, log, pool.database if pool else None)
              if "outbox" in raw else None)
    job = JobConfig(
        path=path,
        name=str(raw.get("name", path.stem)),
        slots=slots,
        plan=plan,
        data=data,
        units=units,
        log=log,
        pool=pool,
        listen=listen,
        token=_token(dash, folder),
        checkpoint=checkpoint,
        outbox=outbox,
        tls=tls,
        insecure_http=insecure_http,
        shift_starts=shift_starts,
        label=_label(raw["label"], folder, pool) if "label" in raw else None,
        tests=_tests(raw.get("test", []), folder),
        web=_webfiles.parse(dash["web"], folder) if "web" in dash else None,
    )
    from .jobcheck import check

    check(job)
    return job
