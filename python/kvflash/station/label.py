"""Labels: after a pass, a label for the unit from a template (ZPL, the
label printers' language) sent to a printer's raw TCP port (9100) or
written to a file.

A template names its fields in braces: {unit}, {date} (the day, YYYY-MM-DD),
{time}, {slot}, {job}, and {NAME} for the number the unit drew from the
pool range NAME (its text: a MAC address, a serial number). Nothing else is
read from a template: it is text with holes, not code, so a field can never
reach attributes of the station's objects. A value is put in as text with
the characters that ZPL takes as commands (^ and ~) refused, since a unit id
from a scan or a CSV must not be able to change the label's layout.

A printer that does not answer fails the label, never the unit's
programming: the run stays a pass, and the card says that its label did
not print.
"""

from __future__ import annotations

import datetime
import re
import socket
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional, Tuple

_FIELD = re.compile(r"\{([A-Za-z_][A-Za-z0-9_-]*)\}")
# Long enough for a printer on the line's network, short enough that a
# printer that is off does not hold the slot.
_PRINTER_TIMEOUT = 5.0


class LabelError(Exception):
    """A label that could not be made or sent: the text says why."""


@dataclass(frozen=True)
class LabelConfig:
    template: str  # the template's text, read when the job loads
    printer: Optional[Tuple[str, int]] = None  # host and port of a raw TCP printer
    file: Optional[str] = None  # a path with fields, relative to the job's folder
    folder: Optional[Path] = None
    timeout: float = _PRINTER_TIMEOUT

    def fields(self) -> set:
        return set(_FIELD.findall(self.template)) | (set(_FIELD.findall(self.file)) if self.file else set())


def render(template: str, values: Dict[str, str]) -> str:
    """The template with its fields filled; LabelError for a field with no
    value or a value that ZPL would take as a command."""
    def fill(m: "re.Match[str]") -> str:
        name = m.group(1)
        if name not in values:
            raise LabelError(f"label: no value for {{{name}}}")
        value = values[name]
        if "^" in value or "~" in value or any(ord(c) < 0x20 for c in value):
            raise LabelError(f"label: {{{name}}} holds a character a label cannot print")
        return value
    return _FIELD.sub(fill, template)


def values_for(unit: str, slot: str, job: str, numbers: Dict[str, str],
               now: Optional[datetime.datetime] = None) -> Dict[str, str]:
    now = now or datetime.datetime.now().astimezone()
    values = {"unit": unit, "slot": slot, "job": job, "date": now.strftime("%Y-%m-%d"),
              "time": now.strftime("%H:%M:%S")}
    for name, text in numbers.items():
        values.setdefault(name, text)
    return values


def send(config: LabelConfig, values: Dict[str, str]) -> str:
    """Makes the label and sends it; returns where it went. LabelError
    when it could not be made or the printer did not take it."""
    text = render(config.template, values).encode("utf-8")
    if config.printer is not None:
        host, port = config.printer
        try:
            with socket.create_connection((host, port), timeout=config.timeout) as s:
                s.sendall(text)
                s.shutdown(socket.SHUT_WR)
        except OSError as e:
            raise LabelError(f"label: printer {host}:{port}: {e.strerror or e}") from None
        return f"{host}:{port}"
    # A value in a file's name is one name: a unit id "../x" or "a/b"
    # cannot move the label out of its folder.
    for name in _FIELD.findall(config.file or ""):
        value = values.get(name, "")
        if "/" in value or "\\" in value or value in (".", ".."):
            raise LabelError(f"label: {{{name}}} cannot be part of a file's name")
    name = render(config.file or "", values)
    if Path(name).is_absolute() or ".." in Path(name).parts:
        raise LabelError("label: the file's name leaves its folder")
    path = (config.folder or Path(".")) / name
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text)
    except OSError as e:
        raise LabelError(f"label: {path}: {e.strerror}") from None
    return str(path)
