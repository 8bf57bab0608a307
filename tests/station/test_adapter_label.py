"""A slot's physical port (the adapter it expects, from a fake sysfs tree)
and the label of a passed unit (a fake printer on a loopback socket)."""

from __future__ import annotations

import os
import socket
import threading
from pathlib import Path
from typing import List

import pytest

from conftest import wait_until

from kvflash.station import adapter, label
from kvflash.station.job import JobError, load
from kvflash.station.station import Station

USB = "devices/pci0000:00/0000:00:14.0/usb1/1-2"


def fake_tree(root: Path, device: str, serial: str, port_link: str = "") -> None:
    """sysfs and /dev as the kernel and udev lay them out for a USB serial
    adapter whose tty is `device` (its st_rdev), with `serial`; and a
    by-path link to it when port_link is given."""
    st = os.stat(device)
    tty = root / "sys" / USB / "1-2:1.0" / "ttyUSB0" / "tty" / "ttyUSB0"
    tty.mkdir(parents=True)
    usb = root / "sys" / USB
    (usb / "idVendor").write_text("0403\n")
    (usb / "idProduct").write_text("6001\n")
    (usb / "serial").write_text(serial + "\n")
    chars = root / "sys" / "dev" / "char"
    chars.mkdir(parents=True)
    os.symlink(os.path.relpath(tty, chars), chars / f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}")
    if port_link:
        (root / "dev" / "serial" / "by-path").mkdir(parents=True)
        os.symlink(device, root / "dev" / "serial" / "by-path" / port_link)


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.setenv(adapter.SYSFS_ENV, str(tmp_path / "sys"))
    monkeypatch.setenv(adapter.DEV_ENV, str(tmp_path / "dev"))
    fake_tree(tmp_path, "/dev/null", "A50285BI", "pci-0000:00:14.0-usb-0:2:1.0-port0")
    return tmp_path


PORT = "pci-0000:00:14.0-usb-0:2:1.0-port0"
CHECKS = [
    ("no expectation", "/dev/null", None, None, None),
    ("its serial", "/dev/null", "A50285BI", None, None),
    ("its port", "/dev/null", None, PORT, None),
    ("both", "/dev/null", "A50285BI", PORT, None),
    ("another serial", "/dev/null", "B0000001", None, "is USB 0403:6001 serial A50285BI, not serial B0000001"),
    ("not a USB adapter", "/dev/zero", "A50285BI", None, "/dev/zero is not a USB adapter"),
    ("another port's device", "/dev/zero", None, PORT, f"/dev/zero is not the adapter on port {PORT}"),
    ("no adapter on the port", "/dev/null", None, "pci-0000:00:14.0-usb-0:3:1.0-port0", "no adapter on port"),
    ("missing device", "/dev/ttyUSB-not-there", "A50285BI", None, "No such file or directory"),
]


@pytest.mark.parametrize("name,device,serial,port,why", CHECKS, ids=[c[0] for c in CHECKS])
def test_a_slot_runs_only_on_the_adapter_it_names(tree, name, device, serial, port, why):
    found = adapter.check("S1", device, serial, port)
    if why is None:
        assert found is None
    else:
        assert found is not None and why in found and found.startswith("slot S1: ")


def test_the_adapter_is_read_from_sysfs():
    # The real tree: /dev/null is no USB adapter anywhere.
    assert adapter.adapter_of("/dev/null") is None


JOB = """
log = "run.jsonl"
[[slot]]
{slot}
{extra}
[plan]
erase = {{ AF1 = [0, 63] }}
[[plan.image]]
file = "app.bin"
block = "AF1"
[units]
csv = "units.csv"
"""


def job_file(folder: Path, slot: str, extra: str = "", tail: str = "", units: str = "unit\nSN-1\nSN-2\n") -> Path:
    (folder / "app.bin").write_bytes(b"\x5a" * 256)
    (folder / "units.csv").write_text(units)
    path = folder / "job.toml"
    path.write_text(JOB.format(slot=slot, extra=extra) + tail)
    return path


def test_a_wrong_adapter_is_refused_before_a_unit_is_taken(emulator, tmp_path, monkeypatch):
    module = emulator("serial")
    monkeypatch.setenv(adapter.SYSFS_ENV, str(tmp_path / "sys"))
    monkeypatch.setenv(adapter.DEV_ENV, str(tmp_path / "dev"))
    fake_tree(tmp_path, module.tty, "A50285BI")
    station = Station(load(job_file(tmp_path, module.slot, 'adapter_serial = "B0000001"')))
    try:
        why = station.start("S1")
        assert why.startswith("slot S1: ") and "serial A50285BI, not serial B0000001" in why
        view = station.snapshot()
        assert view["slots"][0]["state"] == "idle" and view["slots"][0]["error"] == why
        assert view["totals"]["units_left"] == 2 and not (tmp_path / "run.jsonl").exists()
    finally:
        station.close()
    # The right adapter runs the unit.
    (tmp_path / "job.toml").write_text((tmp_path / "job.toml").read_text().replace("B0000001", "A50285BI"))
    station = Station(load(tmp_path / "job.toml"))
    try:
        assert station.start("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["state"] not in ("running",), 30, "the run")
        assert station.snapshot()["slots"][0]["state"] == "passed"
    finally:
        station.close()


def test_adapter_keys_are_for_serial_slots(tmp_path):
    with pytest.raises(JobError, match="for a serial slot"):
        load(job_file(tmp_path, 'server = "127.0.0.1:1"', 'adapter_serial = "A1"'))


class FakePrinter:
    """A raw TCP printer on loopback: keeps every label it was sent."""

    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.labels: List[bytes] = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while chunk := conn.recv(4096):
                    data += chunk
                self.labels.append(data)

    def close(self) -> None:
        # A close alone leaves the socket listening while accept() waits
        # in it; shutdown wakes the accept and ends the listening.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


TEMPLATE = "^XA^FO20,20^FDUnit {unit}^FS^FO20,60^FDMAC {mac}^FS^FO20,100^FD{date} {slot}^FS^XZ\n"
POOL = """
[[data]]
address = 0x0801F800
pool = "mac"
[pool]
database = "pool.sqlite"
[pool.range.mac]
kind = "mac"
first = "02:4B:56:00:00:01"
last = "02:4B:56:00:00:09"
"""


def test_a_passed_unit_gets_its_label_and_a_dead_printer_fails_the_label_only(emulator, tmp_path):
    module = emulator("tcp")
    printer = FakePrinter()
    (tmp_path / "label.zpl").write_text(TEMPLATE)
    tail = POOL + f'[label]\ntemplate = "label.zpl"\nprinter = "127.0.0.1:{printer.port}"\n'
    station = Station(load(job_file(tmp_path, module.slot, tail=tail)))
    try:
        assert station.start("S1") == ""
        wait_until(lambda: printer.labels, 30, "the label")
        wait_until(lambda: station.snapshot()["slots"][0]["state"] == "passed", 30, "the pass")
        text = printer.labels[0].decode()
        assert text.startswith("^XA^FO20,20^FDUnit SN-1^FS^FO20,60^FDMAC 02:4B:56:00:00:01^FS")
        assert " S1^FS^XZ" in text
        assert station.snapshot()["slots"][0]["label"] == f"127.0.0.1:{printer.port}"
        # The printer goes away: the next unit still passes, its card says why no label.
        printer.close()
        assert station.start("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["state"] not in ("running",), 30, "the run")
        view = station.snapshot()["slots"][0]
        assert view["state"] == "passed" and view["label"] is None, view
        assert view["label_error"].startswith(f"label: printer 127.0.0.1:{printer.port}: ")
        assert station.snapshot()["totals"]["passed"] == 2
    finally:
        station.close()


def test_labels_into_files_keep_to_their_folder(emulator, tmp_path):
    module = emulator("tcp")
    (tmp_path / "label.zpl").write_text("^XA^FD{unit}^FS^XZ\n")
    tail = '[label]\ntemplate = "label.zpl"\nfile = "labels/{unit}.zpl"\n'
    station = Station(load(job_file(tmp_path, module.slot, tail=tail, units="unit\nSN-1\n../evil\n")))
    try:
        assert station.start("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["state"] == "passed", 30, "the pass")
        assert (tmp_path / "labels" / "SN-1.zpl").read_text() == "^XA^FDSN-1^FS^XZ\n"
        assert station.start("S1") == ""
        wait_until(lambda: station.snapshot()["slots"][0]["state"] not in ("running",), 30, "the run")
        assert "cannot be part of a file's name" in station.snapshot()["slots"][0]["label_error"]
        assert not (tmp_path / "evil.zpl").exists()
    finally:
        station.close()


RENDER = [
    ("plain", "{unit} {mac}", {"unit": "SN-1", "mac": "02:4B"}, "SN-1 02:4B"),
    ("braces kept when not a field", "{unit} {{", {"unit": "A"}, "A {{"),
    ("a caret would be a command", "{unit}", {"unit": "A^XZ"}, label.LabelError),
    ("a tilde too", "{unit}", {"unit": "~JA"}, label.LabelError),
    ("a field with no value", "{serial}", {"unit": "A"}, label.LabelError),
    ("no attribute of a value", "{unit.__class__}", {"unit": "A"}, "{unit.__class__}"),
]


@pytest.mark.parametrize("name,template,values,want", RENDER, ids=[r[0] for r in RENDER])
def test_a_label_template_is_text_with_holes(name, template, values, want):
    if want is label.LabelError:
        with pytest.raises(label.LabelError):
            label.render(template, values)
    else:
        assert label.render(template, values) == want


def test_a_label_field_the_job_cannot_fill_is_refused_at_load(tmp_path):
    (tmp_path / "label.zpl").write_text("^XA^FD{unit} {serial}^FS^XZ\n")
    with pytest.raises(JobError, match=r"label: no field \{serial\}"):
        load(job_file(tmp_path, 'server = "127.0.0.1:1"',
                      tail='[label]\ntemplate = "label.zpl"\nprinter = "127.0.0.1:9100"\n'))
