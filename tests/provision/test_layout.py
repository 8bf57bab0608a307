"""One layout, three renderers: kv_flashprogram --data-layout, kvflash.Layout
and kv_station's [[data]] layout put the same bytes into the module, which
the document's C reader reads back from the emulator's flash file; and the
layouts one reader refuses, the other refuses too."""

from __future__ import annotations

import os
import subprocess
import tomllib
from pathlib import Path

import pytest

import kvflash
from conftest import doc_block, records, run, run_station, write_job

FIELDS = {"mac": "02:4B:56:00:00:01", "serial": "1", "cal": "-2"}


def test_same_bytes_from_the_command_line_python_and_the_station(tmp_path: Path, emulator) -> None:
    layout_file = tmp_path / "factory.toml"
    layout_file.write_text(doc_block("toml", "The factory block"))
    layout = kvflash.Layout.load(layout_file)

    # The station: the pool draws the first MAC address and serial number,
    # the CSV gives cal, the date is the run's.
    station_module = emulator()
    job = write_job(tmp_path, station_module, '[[data]]\nlayout = "factory.toml"\n')
    r = run_station(job)
    assert r.returncode == 0, r.stderr.decode()
    (record,) = records(tmp_path / "line.jsonl")
    (image,) = record["images"]
    station_bytes = bytes.fromhex(image["data"])
    assert image["address"] == 0x0801F800 and image["attributes"] == {"kind": "layout", "layout": "factory.toml"}
    made = station_bytes[34:38]
    day = f"{int.from_bytes(made[:2], 'little'):04d}-{made[2]:02d}-{made[3]:02d}"

    # Python, with the same values and the station's date.
    python_bytes = layout.render(unit="SN-0001", values=FIELDS, date=day)

    # The command line against a module of its own.
    cli_module = emulator()
    program = os.environ["KV_FLASHPROGRAM"]
    args = [program, "-s", "127.0.0.1", "-p", str(cli_module.port), "--data-layout", str(layout_file),
            "--unit", "SN-0001", "--field", f"made={day}", "--log", str(tmp_path / "cli.jsonl")]
    for name, value in FIELDS.items():
        args += ["--field", f"{name}={value}"]
    run(args, tmp_path)
    (cli_record,) = records(tmp_path / "cli.jsonl")
    cli_bytes = bytes.fromhex(cli_record["images"][0]["data"])

    assert python_bytes.hex() == station_bytes.hex() == cli_bytes.hex()
    assert station_module.read(0x0801F800, 64) == python_bytes == cli_module.read(0x0801F800, 64)

    # The document's C reader, on the station module's flash file.
    source = tmp_path / "factory_reader.c"
    source.write_text(doc_block("c", "struct factory_block"))
    binary = tmp_path / "factory_reader"
    run(["gcc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-o", str(binary), str(source)], tmp_path,
        {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    out = run([str(binary), str(station_module.flash / "af1.bin")], tmp_path).stdout.decode()
    assert out == f"unit=SN-0001 mac=02:4B:56:00:00:01 serial=1 cal=-2 made={day}\n"
    # A block whose checksum does not hold is refused by the reader.
    bad = bytearray((station_module.flash / "af1.bin").read_bytes())
    bad[0x1F800 + 40] ^= 1
    (tmp_path / "bad.bin").write_bytes(bytes(bad))
    r = subprocess.run([str(binary), str(tmp_path / "bad.bin")], capture_output=True)
    assert (r.returncode, r.stdout) == (1, b"bad block\n")


F = '[[field]]\nname = "f"\n'
REFUSED = {
    "inline table": F + "type = {a = 1}\n",
    "float": F + 'type = "uint"\nsize = 1.5\n',
    "leading zero": F + 'type = "uint"\nsize = 04\n',
    "other table": "[field]\n",
    "key twice": F + 'type = "pad"\ntype = "pad"\n',
    "unknown type": F + 'type = "float"\n',
    "key of another type": F + 'type = "uint"\nsize = 4\nhex = "00"\n',
    "int size": F + 'type = "uint"\nsize = 3\n',
    "value too big": F + 'type = "uint"\nsize = 1\nvalue = 256\n',
    "text too long": F + 'type = "text"\nsize = 2\nvalue = "abc"\n',
    "overlap": F + 'type = "uint"\nsize = 4\n[[field]]\nname = "g"\ntype = "pad"\nsize = 2\noffset = 3\n',
    "past size": 'size = 2\n' + F + 'type = "uint"\nsize = 4\n',
    "crc over itself": F + 'type = "crc32"\nover = [0, 4]\n',
    "crc at start": F + 'type = "crc32"\n',
    "crc over a later sum": '[[field]]\nname = "a"\ntype = "crc32"\noffset = 40\nover = [0, 40]\n'
                            '[[field]]\nname = "b"\ntype = "sha256"\noffset = 8\nover = [0, 4]\n',
    "two sources": F + 'type = "uint"\nsize = 4\npool = "a"\ncolumn = "b"\n',
    "no fields": "size = 4\n",
}
# Each refused one's well-formed neighbour: read by both.
ACCEPTED = {
    "table": F + 'type = "pad"\nsize = 1\n',
    "underscore number": "address = 0x0801_F800\n" + F + 'type = "uint"\nsize = 4\nvalue = 1_000\n',
    "literal string": F + "type = 'text'\nsize = 3\nvalue = '\\\\x'\n",
    "escape": F + 'type = "text"\nsize = 3\nvalue = "a\\u00e9"\n',
    "negative fits": F + 'type = "int"\nsize = 1\nvalue = -128\n',
    "touching": F + 'type = "uint"\nsize = 4\nvalue = 7\n[[field]]\nname = "g"\ntype = "pad"\nsize = 2\noffset = 4\n',
    "crc over a part": F + 'type = "fixed"\nhex = "0102"\n[[field]]\nname = "s"\ntype = "crc32"\nover = [0, 2,]\n',
    "crc over an earlier sum": F + 'type = "fixed"\nhex = "01020304"\n[[field]]\nname = "a"\ntype = "crc32"\n'
                               '[[field]]\nname = "b"\ntype = "sha256"\nover = [0, 8]\n',
}


def _cli(tmp_path: Path, text: str) -> subprocess.CompletedProcess:
    path = tmp_path / "l.toml"
    path.write_text(text if "address" in text else "address = 0x0801F800\n" + text)
    return subprocess.run([os.environ["KV_FLASHPROGRAM"], "-n", "--data-layout", str(path)],
                          capture_output=True, timeout=60)


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_by_both_readers(tmp_path: Path, name: str) -> None:
    text = REFUSED[name]
    try:
        kvflash.Layout.from_dict(tomllib.loads(text), "l.toml")
    except (kvflash.LayoutError, tomllib.TOMLDecodeError):
        pass
    else:
        pytest.fail(f"Python read the layout ({name})")
    r = _cli(tmp_path, text)
    assert r.returncode == 1
    assert b"Bad --data-layout Option: Invalid argument" in r.stderr, r.stderr


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_neighbours_read_by_both(tmp_path: Path, name: str) -> None:
    path = tmp_path / "l.toml"
    path.write_text(ACCEPTED[name])
    layout = kvflash.Layout.load(path)
    r = _cli(tmp_path, ACCEPTED[name])
    assert r.returncode == 0, r.stderr.decode()
    assert f"{layout.size} bytes at 0x0801F800" in r.stdout.decode()


def test_station_unit_ids_from_the_pool_in_a_layout(tmp_path: Path, emulator) -> None:
    """Unit ids drawn from the pool: a layout's field of that range holds
    the unit's own number, the unit field its text."""
    (tmp_path / "ids.toml").write_text('address = 0x0801F800\n'
                                       '[[field]]\nname = "id"\ntype = "unit"\nsize = 12\n'
                                       '[[field]]\nname = "n"\ntype = "uint"\nsize = 4\npool = "serial"\n'
                                       '[[field]]\nname = "mac"\ntype = "mac"\npool = "mac"\n')
    module = emulator()
    job = write_job(tmp_path, module, '[[data]]\nlayout = "ids.toml"\n')
    text = job.read_text().replace('[units]\ncsv = "units.csv"', '[units]\npool = "serial"\ncount = 1')
    job.write_text(text.replace("[pool.range.serial]\n", '[pool.range.serial]\nprefix = "SN-"\ndigits = 6\n'))
    r = run_station(job)
    assert r.returncode == 0, r.stderr.decode()
    (record,) = records(tmp_path / "line.jsonl")
    assert record["unit"] == "SN-000001"
    want = b"SN-000001\0\0\0" + (1).to_bytes(4, "little") + bytes.fromhex("024B56000001")
    assert bytes.fromhex(record["images"][0]["data"]) == want == module.read(0x0801F800, len(want))
