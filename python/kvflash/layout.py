"""Data layouts: a block of per-unit fields in the layout the firmware reads.

A layout file describes a block of bytes field by field (docs/PROVISIONING.md):
the unit's id as text, numbers of a given width and byte order, a MAC
address, bytes or text (fixed, or given per unit: from the pool, a column of
the units' CSV, ``--field NAME=VALUE``), the date, fixed bytes, padding, and
a CRC-32 or SHA-256 over the block or a part of it. The file is checked
whole when it is read (sizes, overlaps, the checksums' ranges) and rendered
once per unit::

    layout = kvflash.Layout.load("factory.toml")
    data = layout.render(unit="SN-0001", values={"mac": "02:4B:56:00:00:01"})
    plan = kvflash.Plan(images=[layout.image(data)], unit="SN-0001", ...)

``kv_flashprogram --data-layout FILE --field NAME=VALUE`` reads the same
file with its own reader (src/formats/dataLayout.cpp) and renders the same
bytes; kv_station's ``[[data]]`` entries take one with ``layout = FILE``.

The file is TOML, restricted to what the C++ reader takes: top-level keys,
``[[field]]`` tables, integers, strings and one-line arrays of integers.
"""

from __future__ import annotations

import datetime
import hashlib
import re
import tomllib
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

__all__ = ["Layout", "LayoutError", "Field"]

# A layout is a record the firmware reads, not an image: 64 KiB is far
# more than any such block, and bounds what a typo in a size can ask for.
MAX_BLOCK = 0x10000
# As many fields as any struct a firmware reads; bounds the reader's work.
MAX_FIELDS = 256
# The reader refuses larger files before it parses them (both readers).
MAX_FILE = 0x10000

TYPES = ("unit", "text", "bytes", "uint", "int", "mac", "date", "fixed", "pad", "crc32", "sha256")
# The keys each type takes besides name, type and offset.
_KEYS = {
    "unit": ("size", "pad"),
    "text": ("size", "pad", "value", "pool", "column"),
    "bytes": ("size", "pad", "hex", "pool", "column"),
    "uint": ("size", "endian", "value", "pool", "column"),
    "int": ("size", "endian", "value", "pool", "column"),
    "mac": ("endian", "value", "pool", "column"),
    "date": ("format", "endian"),
    "fixed": ("hex",),
    "pad": ("size", "byte"),
    "crc32": ("endian", "over"),
    "sha256": ("over",),
}
_TOP = ("address", "size", "fill", "field")
_DATE_SIZES = {"text": 10, "ymd": 4, "unix": 4}
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,31}")


class LayoutError(ValueError):
    """A layout file that cannot be read or used, or a value that does not
    fit its field: the message names the file, the field and the key."""


@dataclass(frozen=True)
class Field:
    """One field, checked: where it goes (``offset``, ``size``) and what it
    holds. ``source`` is "value" (fixed in the file), "pool", "column" or
    "given" (a value handed to :meth:`Layout.render`); None for fields
    whose bytes the layout makes itself (unit, date, fixed, pad, checksums)."""

    name: str
    type: str
    offset: int
    size: int
    endian: str = "little"
    pad: int = 0
    source: Optional[str] = None
    pool: Optional[str] = None
    column: Optional[str] = None
    fixed: Optional[bytes] = None  # the bytes of a fixed value (value, hex)
    format: str = "text"  # date
    over: Tuple[int, int] = (0, 0)  # checksums: [from, to)


def parse_int(text: str) -> int:
    """A number as --field gives it: decimal or 0x hexadecimal, '-' for a
    negative one; nothing else (no octal, no spaces), as the C++ reader."""
    m = re.fullmatch(r"(-?)(?:0[xX]([0-9A-Fa-f]+)|([0-9]+))", text)
    if not m:
        raise ValueError(f"{text!r} is not a number (decimal or 0x hexadecimal)")
    value = int(m.group(2), 16) if m.group(2) else int(m.group(3), 10)
    return -value if m.group(1) else value


def parse_hex(text: str) -> bytes:
    """Pairs of hex digits, optionally separated by single colons (as
    --data reads them)."""
    if not re.fullmatch(r"([0-9A-Fa-f]{2}(:?[0-9A-Fa-f]{2})*)?", text):
        raise ValueError(f"{text!r} is not pairs of hex digits")
    return bytes.fromhex(text.replace(":", ""))


def parse_mac(text: str) -> int:
    if not re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}", text):
        raise ValueError(f"{text!r} is not a MAC address (02:4B:56:00:00:01)")
    return int(text.replace(":", ""), 16)


def parse_date(text: str) -> datetime.date:
    if not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", text):
        raise ValueError(f"{text!r} is not a date (YYYY-MM-DD)")
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        raise ValueError(f"{text!r} is not a date (YYYY-MM-DD)") from None


def _int_range(kind: str, size: int) -> Tuple[int, int]:
    bits = 8 * size
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if kind == "int" else (0, (1 << bits) - 1)


class Layout:
    """A checked layout: its fields in file order, the block's ``size``,
    the ``fill`` byte of what no field covers and the ``address`` it names
    (None when it names none)."""

    def __init__(self, fields: List[Field], size: int, fill: int, address: Optional[int],
                 name: str = "layout") -> None:
        self.fields = fields
        self.size = size
        self.fill = fill
        self.address = address
        self.name = name

    # -- reading ----------------------------------------------------------

    @classmethod
    def load(cls, path: Union[str, Path]) -> "Layout":
        path = Path(path)
        try:
            raw = path.read_bytes()
        except OSError as e:
            raise LayoutError(f"{path}: {e.strerror}") from None
        if len(raw) > MAX_FILE:
            raise LayoutError(f"{path}: larger than {MAX_FILE} bytes")
        try:
            table = tomllib.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, tomllib.TOMLDecodeError) as e:
            raise LayoutError(f"{path}: {e}") from None
        return cls.from_dict(table, str(path))

    @classmethod
    def from_dict(cls, table: Mapping[str, Any], name: str = "layout") -> "Layout":
        def fail(text: str) -> LayoutError:
            return LayoutError(f"{name}: {text}")

        def number(value: Any, key: str, low: int, high: int) -> int:
            if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
                raise fail(f"{key}: a number from {low} to {high} is needed")
            return value

        def text(value: Any, key: str) -> str:
            if not isinstance(value, str):
                raise fail(f"{key}: a text is needed")
            return value

        for key in table:
            if key not in _TOP:
                raise fail(f"unknown key {key!r} (known: {', '.join(_TOP)})")
        address = number(table["address"], "address", 0, 0xFFFFFFFF) if "address" in table else None
        fill = number(table.get("fill", 0xFF), "fill", 0, 255)
        raw_fields = table.get("field", [])
        if not isinstance(raw_fields, list) or not raw_fields:
            raise fail("no [[field]]")
        if len(raw_fields) > MAX_FIELDS:
            raise fail(f"more than {MAX_FIELDS} fields")
        fields: List[Field] = []
        names = set()
        at = 0
        for i, f in enumerate(raw_fields):
            if not isinstance(f, dict):
                raise fail(f"field[{i}]: a table is needed")
            fname = f.get("name")
            label = f"field[{i}]"
            if not isinstance(fname, str) or not _NAME.fullmatch(fname):
                raise fail(f"{label}.name: letters, digits and '_' (1 to 32, not a digit first)")
            label = f"field {fname}"
            if fname in names:
                raise fail(f"{label}: the name is given twice")
            names.add(fname)
            ftype = f.get("type")
            if ftype not in TYPES:
                raise fail(f"{label}.type: one of {', '.join(TYPES)}")
            known = ("name", "type", "offset") + _KEYS[ftype]
            for key in f:
                if key not in known:
                    raise fail(f"{label}: unknown key {key!r} for type {ftype} (known: {', '.join(known)})")
            offset = number(f["offset"], f"{label}.offset", 0, MAX_BLOCK) if "offset" in f else at
            endian = f.get("endian", "big" if ftype == "mac" else "little")
            if endian not in ("little", "big"):
                raise fail(f"{label}.endian: \"little\" or \"big\"")
            kw: Dict[str, Any] = {"endian": endian}
            sources = [k for k in ("value", "hex", "pool", "column") if k in f and k in _KEYS[ftype]]
            if ftype in ("fixed",):
                sources = []
            if len(sources) > 1:
                raise fail(f"{label}: give one of {', '.join(sources)}")
            source = sources[0] if sources else None
            if source in ("pool", "column"):
                kw["source"] = source
                kw[source] = text(f[source], f"{label}.{source}")
                if not kw[source]:
                    raise fail(f"{label}.{source}: a text is needed")
            if ftype in ("unit", "text", "bytes"):
                size = number(f.get("size"), f"{label}.size", 1, MAX_BLOCK)
                kw["pad"] = number(f.get("pad", 0), f"{label}.pad", 0, 255)
                if ftype != "unit" and source is None:
                    kw["source"] = "given"
                if source == "value":
                    data = text(f["value"], f"{label}.value").encode("utf-8")
                    kw["source"], kw["fixed"] = "value", data
                elif source == "hex":
                    try:
                        data = parse_hex(text(f["hex"], f"{label}.hex"))
                    except ValueError as e:
                        raise fail(f"{label}.hex: {e}") from None
                    kw["source"], kw["fixed"] = "value", data
                if kw.get("fixed") is not None and len(kw["fixed"]) > size:
                    raise fail(f"{label}: {len(kw['fixed'])} bytes do not fit {size}")
            elif ftype in ("uint", "int"):
                size = number(f.get("size"), f"{label}.size", 1, 8)
                if size not in (1, 2, 4, 8):
                    raise fail(f"{label}.size: 1, 2, 4 or 8")
                if source is None:
                    kw["source"] = "given"
                elif source == "value":
                    low, high = _int_range(ftype, size)
                    value = number(f["value"], f"{label}.value", low, high)
                    kw["source"] = "value"
                    kw["fixed"] = value.to_bytes(size, endian, signed=ftype == "int")
            elif ftype == "mac":
                size = 6
                if source is None:
                    kw["source"] = "given"
                elif source == "value":
                    try:
                        value = parse_mac(text(f["value"], f"{label}.value"))
                    except ValueError as e:
                        raise fail(f"{label}.value: {e}") from None
                    kw["source"], kw["fixed"] = "value", value.to_bytes(6, endian)
            elif ftype == "date":
                fmt = f.get("format", "text")
                if fmt not in _DATE_SIZES:
                    raise fail(f"{label}.format: \"text\", \"ymd\" or \"unix\"")
                size, kw["format"] = _DATE_SIZES[fmt], fmt
            elif ftype == "fixed":
                try:
                    data = parse_hex(text(f.get("hex"), f"{label}.hex"))
                except ValueError as e:
                    raise fail(f"{label}.hex: {e}") from None
                if not data:
                    raise fail(f"{label}.hex: no bytes")
                size, kw["source"], kw["fixed"] = len(data), "value", data
            elif ftype == "pad":
                size = number(f.get("size"), f"{label}.size", 1, MAX_BLOCK)
                kw["pad"] = number(f.get("byte", fill), f"{label}.byte", 0, 255)
            else:  # crc32, sha256
                size = 4 if ftype == "crc32" else 32
                over = f.get("over")
                if over is None:
                    kw["over"] = (0, offset)
                else:
                    if (not isinstance(over, list) or len(over) != 2):
                        raise fail(f"{label}.over: [FROM, TO], the bytes FROM up to TO (not included)")
                    kw["over"] = (number(over[0], f"{label}.over", 0, MAX_BLOCK),
                                  number(over[1], f"{label}.over", 0, MAX_BLOCK))
            fields.append(Field(fname, ftype, offset, size, **kw))
            at = offset + size
        end = max(f.offset + f.size for f in fields)
        size = number(table["size"], "size", 1, MAX_BLOCK) if "size" in table else end
        if end > MAX_BLOCK:
            raise fail(f"the fields end at {end}, past {MAX_BLOCK} bytes")
        for f in fields:
            if f.offset + f.size > size:
                raise fail(f"field {f.name}: bytes {f.offset} to {f.offset + f.size - 1} "
                           f"are past the block's {size} bytes")
        ordered = sorted(fields, key=lambda f: f.offset)
        for a, b in zip(ordered, ordered[1:]):
            if b.offset < a.offset + a.size:
                raise fail(f"field {b.name}: overlaps field {a.name} (bytes {b.offset} to "
                           f"{min(a.offset + a.size, b.offset + b.size) - 1})")
        for i, f in enumerate(fields):
            if f.type not in ("crc32", "sha256"):
                continue
            lo, hi = f.over
            if not lo < hi <= size:
                raise fail(f"field {f.name}.over: [{lo}, {hi}] is not a range inside the block's {size} bytes")
            if lo < f.offset + f.size and f.offset < hi:
                raise fail(f"field {f.name}.over: the range [{lo}, {hi}] holds the checksum itself")
            for later in fields[i + 1:]:
                if later.type in ("crc32", "sha256") and lo < later.offset + later.size and later.offset < hi:
                    raise fail(f"field {f.name}.over: the range [{lo}, {hi}] holds field {later.name}, "
                               "a checksum made after it")
        return cls(fields, size, fill, address, name)

    # -- what a unit needs -----------------------------------------------

    def needs(self) -> Dict[str, Field]:
        """The fields whose value comes with each unit (pool, column or
        given), by name."""
        return {f.name: f for f in self.fields if f.source in ("pool", "column", "given")}

    @property
    def pools(self) -> List[str]:
        """The pool ranges the layout draws numbers from, in field order,
        each once."""
        out: List[str] = []
        for f in self.fields:
            if f.pool and f.pool not in out:
                out.append(f.pool)
        return out

    @property
    def columns(self) -> List[str]:
        return [f.column for f in self.fields if f.column]

    # -- rendering --------------------------------------------------------

    def render(self, unit: Optional[str] = None, values: Optional[Mapping[str, Any]] = None,
               date: Union[None, str, datetime.date] = None) -> bytes:
        """The block for one unit. ``values`` maps a field's name to its
        value: a text read as ``--field NAME=VALUE`` reads it (a number in
        decimal or 0x, a MAC address, hex pairs for bytes, the text itself
        for text), or an int (uint, int, mac) or bytes (bytes). A value for
        the unit field's name replaces ``unit``. ``date`` is the date the
        date fields hold (default: today, UTC). Raises LayoutError."""
        values = dict(values or {})
        for key in values:
            if not any(f.name == key for f in self.fields):
                raise LayoutError(f"{self.name}: no field {key!r}")
        if date is None:
            day = datetime.datetime.now(datetime.timezone.utc).date()
        elif isinstance(date, datetime.date):
            day = date
        else:
            try:
                day = parse_date(date)
            except ValueError as e:
                raise LayoutError(f"{self.name}: the date: {e}") from None
        block = bytearray([self.fill]) * self.size
        for f in self.fields:
            label = f"{self.name}: field {f.name}"
            try:
                data = self._bytes(f, unit, values, day)
            except ValueError as e:
                raise LayoutError(f"{label}: {e}") from None
            if data is not None:
                block[f.offset:f.offset + f.size] = data
        for f in self.fields:
            lo, hi = f.over
            if f.type == "crc32":
                block[f.offset:f.offset + 4] = (zlib.crc32(bytes(block[lo:hi])) & 0xFFFFFFFF).to_bytes(4, f.endian)
            elif f.type == "sha256":
                block[f.offset:f.offset + 32] = hashlib.sha256(bytes(block[lo:hi])).digest()
        return bytes(block)

    def _bytes(self, f: Field, unit: Optional[str], values: Dict[str, Any],
               day: datetime.date) -> Optional[bytes]:
        if f.type in ("crc32", "sha256"):
            return None
        if f.type == "pad":
            return bytes([f.pad]) * f.size
        if f.type == "date":
            if f.name in values:
                given_day = values[f.name]
                day = given_day if isinstance(given_day, datetime.date) else parse_date(_as_text(given_day))
            if f.format == "text":
                return day.isoformat().encode("ascii")
            if f.format == "ymd":
                return day.year.to_bytes(2, f.endian) + bytes([day.month, day.day])
            seconds = (day - datetime.date(1970, 1, 1)).days * 86400
            if not 0 <= seconds <= 0xFFFFFFFF:
                raise ValueError(f"{day} does not fit 32 bits of seconds")
            return seconds.to_bytes(4, f.endian)
        if f.name in values:
            given: Any = values[f.name]
        elif f.type == "unit":
            if unit is None:
                raise ValueError("no unit id (--unit ID, or --field NAME=ID)")
            given = unit
        elif f.fixed is not None:
            return f.fixed + bytes([f.pad]) * (f.size - len(f.fixed))
        else:
            where = {"pool": f"from pool range {f.pool}", "column": f"from column {f.column}"}
            raise ValueError(f"no value ({where.get(f.source or '', 'given')}: --field {f.name}=VALUE)")
        if f.type in ("unit", "text"):
            if not isinstance(given, str):
                raise ValueError("a text is needed")
            data = given.encode("utf-8")
        elif f.type == "bytes":
            data = given if isinstance(given, (bytes, bytearray)) else parse_hex(_as_text(given))
        elif f.type in ("uint", "int"):
            number = given if isinstance(given, int) and not isinstance(given, bool) else parse_int(_as_text(given))
            low, high = _int_range(f.type, f.size)
            if not low <= number <= high:
                raise ValueError(f"{number} does not fit {f.size} bytes ({low} to {high})")
            return number.to_bytes(f.size, f.endian, signed=f.type == "int")
        elif f.type == "mac":
            number = given if isinstance(given, int) and not isinstance(given, bool) else parse_mac(_as_text(given))
            if not 0 <= number < 1 << 48:
                raise ValueError(f"{number} is not a MAC address")
            return number.to_bytes(6, f.endian)
        else:
            raise ValueError(f"a {f.type} field takes no value")
        if len(data) > f.size:
            raise ValueError(f"{len(data)} bytes do not fit {f.size}")
        return bytes(data) + bytes([f.pad]) * (f.size - len(data))

    def image(self, data: bytes, address: Optional[int] = None) -> Any:
        """The rendered block as a plan's image at ``address`` (default
        the layout's own), as ``--data`` would give it."""
        import kvflash  # the package's Image; imported here to keep this module standalone

        where = self.address if address is None else address
        if where is None:
            raise LayoutError(f"{self.name}: no address (give address = ... in the file)")
        return kvflash.Image.data(where, data)

    def __repr__(self) -> str:
        return f"kvflash.Layout({self.name!r}, {len(self.fields)} fields, {self.size} bytes)"


def _as_text(value: Any) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{type(value).__name__} is not a value for this field")
    return value
