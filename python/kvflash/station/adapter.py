"""The slot's physical port: which USB serial adapter a slot's device is.

A fixture is wired to one USB port, and a station must not program the
unit of one fixture through the adapter of another (two adapters swapped
after a reboot renumber /dev/ttyUSB*). A slot may therefore name the
adapter it expects, by the USB serial number that the adapter reports, by
its stable path under /dev/serial/by-path, or both; before every run the
station looks at what the slot's device really is and refuses the run
when the device is missing or is another adapter, saying which it found.

What a device is comes from sysfs, the standard way: the device's number
(its st_rdev) leads through /sys/dev/char/MAJOR:MINOR to its node in the
device tree, and the USB device above it carries idVendor, idProduct and
serial. The roots are settings, so that the tests give a fake tree:
KV_STATION_SYSFS (default /sys) and KV_STATION_DEV (default /dev).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

SYSFS_ENV = "KV_STATION_SYSFS"
DEV_ENV = "KV_STATION_DEV"


@dataclass(frozen=True)
class Adapter:
    """What sysfs says of a serial device's USB adapter."""

    vendor: str
    product: str
    serial: str
    node: str  # the USB device's folder under /sys/devices

    def describe(self) -> str:
        return f"USB {self.vendor}:{self.product} serial {self.serial or '(none)'}"


def _roots() -> tuple[Path, Path]:
    return Path(os.environ.get(SYSFS_ENV) or "/sys"), Path(os.environ.get(DEV_ENV) or "/dev")


def _read(path: Path) -> str:
    try:
        return path.read_text(encoding="ascii", errors="replace").strip()
    except OSError:
        return ""


def adapter_of(device: str) -> Optional[Adapter]:
    """The USB adapter behind a character device, or None when the device
    is not one (a built-in UART, a pseudo-terminal) or sysfs does not know
    it. Raises OSError when the device itself is missing."""
    sysfs, _ = _roots()
    st = os.stat(device)
    node = sysfs / "dev" / "char" / f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"
    try:
        here = node.resolve(strict=True)
    except OSError:
        return None
    top = sysfs.resolve()
    # Up from the tty's node to the first folder that is a USB device.
    while here != top and top in here.parents:
        if (here / "idVendor").exists() and (here / "idProduct").exists():
            return Adapter(_read(here / "idVendor"), _read(here / "idProduct"), _read(here / "serial"),
                           str(here))
        here = here.parent
    return None


def check(slot_name: str, device: str, serial: Optional[str], by_path: Optional[str]) -> Optional[str]:
    """None when the slot's device is the adapter the slot names (or names
    none); else the reason to refuse the run, naming what was found."""
    if serial is None and by_path is None:
        return None
    want = " and ".join(x for x in (f"serial {serial}" if serial is not None else "",
                                    f"port {by_path}" if by_path is not None else "") if x)
    try:
        st = os.stat(device)
    except OSError as e:
        return f"slot {slot_name}: {device}: {e.strerror} (expected the adapter with {want})"
    if by_path is not None:
        _, dev = _roots()
        link = dev / "serial" / "by-path" / by_path
        try:
            there = os.stat(link)
        except OSError:
            return f"slot {slot_name}: no adapter on port {by_path} ({link} is missing)"
        if there.st_rdev != st.st_rdev:
            return f"slot {slot_name}: {device} is not the adapter on port {by_path}"
    if serial is not None:
        found = adapter_of(device)
        if found is None:
            return f"slot {slot_name}: {device} is not a USB adapter (expected serial {serial})"
        if found.serial != serial:
            return f"slot {slot_name}: {device} is {found.describe()}, not serial {serial}"
    return None
