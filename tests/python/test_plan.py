"""Plans and jobs against the emulator: a job's bytes and record are the
command line's for the same job; each failure has its own exception class;
arguments are refused before anything goes on the wire; a module shared by
threads serialises its calls; a stop and a close leave the context usable."""

from __future__ import annotations

import ctypes
import errno
import json
import os
import subprocess
import sys
import threading
from pathlib import Path
from typing import List

import pytest

from conftest import pattern, run_tool, wait_until

import kvflash

AF1 = kvflash.BLOCKS["AF1"]
FACTORY = AF1 + 63 * kvflash.PAGE_SIZE
MAC = bytes.fromhex("001A2B3C4D5E")


def link_of(e, **kwargs):
    if e.transport == "tcp":
        return kvflash.Server("127.0.0.1", e.port, **kwargs)
    return kvflash.Serial(e.tty, preamble=False)


def hex_file(path: Path, address: int, data: bytes) -> Path:
    """An Intel HEX file with data at address (extended linear address
    records, 16 bytes a line)."""
    lines = []

    def record(kind: int, offset: int, payload: bytes) -> str:
        body = bytes([len(payload), offset >> 8 & 0xFF, offset & 0xFF, kind]) + payload
        return ":" + body.hex().upper() + f"{-sum(body) & 0xFF:02X}"

    lines.append(record(4, 0, (address >> 16).to_bytes(2, "big")))
    for i in range(0, len(data), 16):
        lines.append(record(0, (address + i) & 0xFFFF, data[i:i + 16]))
    lines.append(record(1, 0, b""))
    path.write_text("\n".join(lines) + "\n")
    return path


def without_run_keys(record: dict) -> dict:
    """A record without what differs between two runs of one job."""
    return {k: v for k, v in record.items() if k not in ("time", "seconds", "program", "host", "prev")}


def unchained(record: dict) -> dict:
    """A log's record without the digest of the line before it, which only
    the log's line carries."""
    return {k: v for k, v in record.items() if k != "prev"}


def elf_file(path: Path, address: int, data: bytes) -> Path:
    """A 32-bit little-endian ELF executable with one loadable segment of
    data at the physical address."""
    import struct
    header = struct.pack("<4sBBB9xHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 2, 40, 1, address, 52, 0, 0,
                         52, 32, 1, 40, 0, 0)
    segment = struct.pack("<IIIIIIII", 1, 84, address, address, len(data), len(data), 5, 4)
    path.write_bytes(header + segment + data)
    return path


@pytest.mark.parametrize("transport", ["tcp", "serial"])
def test_a_jobs_frames_and_record_are_the_command_lines(emulator, flashprogram, tmp_path, transport):
    af1 = tmp_path / "af1.bin"
    af1.write_bytes(pattern(5000, 3))
    app = hex_file(tmp_path / "app.hex", 0x06000000, pattern(3000, 4))
    boot = elf_file(tmp_path / "boot.elf", 0x06000C00, pattern(512, 6))
    fac = tmp_path / "fac.bin"
    fac.write_bytes(pattern(100, 5))
    tool_log, lib_log = tmp_path / "tool.jsonl", tmp_path / "lib.jsonl"

    e = emulator(transport)
    tool = run_tool([flashprogram, *e.cli_link(), "-e1", "-e0,0-1", "-1", str(af1),
                     "-a", f"{FACTORY:#x}:{fac}", "--data", f"{FACTORY + 200:#x}:{MAC.hex()}",
                     "--image", str(app), "--image", str(boot), "--verify", "--unit", "SN-7",
                     "--log", str(tool_log)])
    assert tool.returncode == 0, tool.stderr.decode()
    tool_frames = e.trace_lines("RX")
    tool_flash = {b: e.block(b) for b in kvflash.BLOCKS}

    # The same job again on the same module: the erases make it start over.
    plan = kvflash.Plan(erase={"AF1": "all", "AF0": [0, 1]},
                        images=[kvflash.Image.file(app), kvflash.Image.file(boot), kvflash.Image.block("AF1", af1),
                                kvflash.Image.at(FACTORY, fac), kvflash.Image.data(FACTORY + 200, MAC)],
                        verify="all", unit="SN-7", log=str(lib_log))
    events: List[kvflash.Event] = []
    result = kvflash.Job(link_of(e), plan).run(events=events.append)

    assert {b: e.block(b) for b in kvflash.BLOCKS} == tool_flash
    strip = lambda lines: [l.split(None, 1)[1] for l in lines]  # noqa: E731: without the time
    assert strip(e.trace_lines("RX")[len(tool_frames):]) == strip(tool_frames)
    tool_record = json.loads(tool_log.read_text())
    lib_record = json.loads(lib_log.read_text())
    assert result.record == unchained(lib_record)
    assert lib_record["program"] == "libkvflash" and tool_record["program"] == "kv_flashprogram"
    assert without_run_keys(lib_record) == without_run_keys(tool_record)
    assert [ev.image for ev in events if ev.kind == "image"] == [str(af1), str(fac), "data", str(app), str(boot)]
    assert e.block("AF0")[0xC00:0xC00 + 512] == pattern(512, 6)
    assert [ev.step for ev in events if ev.kind == "step"][:4] == ["Connect", "Erase AF1", "Verify Erase AF1", "Erase AF0"]
    assert result.skipped_bytes == 0


def test_flash_that_differs_is_a_verify_error_with_its_record(emulator, tmp_path):
    e = emulator("tcp")
    image = tmp_path / "a.bin"
    image.write_bytes(pattern(3000, 1))
    log = tmp_path / "run.jsonl"
    kvflash.Job(link_of(e), kvflash.Plan(erase={"AF1": "all"}, images=[kvflash.Image.block("AF1", image)])).run()
    image.write_bytes(pattern(3000, 2))  # over it without an erase: flash keeps its cleared bits
    with pytest.raises(kvflash.VerifyError) as caught:
        kvflash.Job(link_of(e), kvflash.Plan(images=[kvflash.Image.block("AF1", image)],
                                             verify="written", log=str(log))).run()
    error = caught.value
    assert isinstance(error, kvflash.Error) and isinstance(error, OSError)
    assert (error.step, error.step_name, error.errno) == ("Verify AF1", "Verify AF1", errno.EIO)
    assert error.detail.startswith("Verify: flash 0x080")
    assert error.record["result"] == "failed" and error.record["images"][0]["verified"] is False


def test_verify_written_reads_back_no_erased_page(emulator, tmp_path):
    e = emulator("tcp")
    image = tmp_path / "a.bin"
    image.write_bytes(pattern(100, 1))
    steps: List[str] = []
    kvflash.Job(link_of(e), kvflash.Plan(erase={"AF1": [0, 1, 2]}, images=[kvflash.Image.block("AF1", image)],
                                         verify="written")).run(events=lambda ev: steps.append(ev.step))
    assert "Verify AF1" in steps and "Verify Erase AF1" not in steps


def test_a_link_that_is_not_there_still_leaves_a_failed_record(emulator, tmp_path):
    e = emulator("tcp")
    port = e.port
    e.stop()
    log = tmp_path / "run.jsonl"
    plan = kvflash.Plan(erase={"AF1": "all"}, unit="SN-404", log=str(log))
    with pytest.raises(kvflash.LinkError) as caught:
        kvflash.Job(kvflash.Server("127.0.0.1", port), plan).run()
    assert caught.value.step_name == "Open" and caught.value.step == "ZSIF_Identify"
    record = json.loads(log.read_text())
    assert unchained(record) == caught.value.record
    assert (record["unit"], record["result"]) == ("SN-404", "failed")
    assert record["error"] == "ZSIF_Identify: Connection refused"


def test_a_plan_refused_before_the_link_opens(emulator, tmp_path):
    e = emulator("tcp")
    plan = kvflash.Plan(erase={"AF1": "all"}, images=[kvflash.Image.block("AF1", tmp_path / "missing.bin")])
    with pytest.raises(kvflash.PlanError) as caught:
        kvflash.Job(link_of(e), plan).run()
    assert isinstance(caught.value, ValueError)
    assert caught.value.step_name == "Check" and caught.value.errno == errno.ENOENT
    assert e.trace_lines("RX") == []


def test_a_job_stopped_from_another_thread(emulator, tmp_path):
    e = emulator("tcp")
    image = tmp_path / "a.bin"
    image.write_bytes(pattern(60000, 1))
    job = kvflash.Job(link_of(e), kvflash.Plan(images=[kvflash.Image.block("AF0", image)], chunk=64))
    seen = threading.Event()

    def events(ev: kvflash.Event) -> None:
        if ev.kind == "progress" and ev.done > 0:
            seen.set()

    outcome: List[BaseException] = []

    def run() -> None:
        try:
            job.run(events=events)
        except BaseException as err:  # noqa: B902
            outcome.append(err)

    t = threading.Thread(target=run)
    t.start()
    assert seen.wait(20)
    job.stop()
    t.join(20)
    assert len(outcome) == 1 and isinstance(outcome[0], kvflash.StoppedError), outcome
    # A job stopped before it runs does not touch the module.
    job.stop()
    with pytest.raises(kvflash.StoppedError):
        job.run()


def test_module_run_and_read_file(emulator, tmp_path):
    e = emulator("tcp")
    with e.open() as m:
        m.run(kvflash.Plan(erase={"AF1": [63]}, images=[kvflash.Image.data(FACTORY, MAC)], verify="all"))
        m.read_file(FACTORY, 16, tmp_path / "f.hex", format="ihex")
        m.read_file(FACTORY, 16, tmp_path / "f.bin")
    assert (tmp_path / "f.bin").read_bytes() == MAC + b"\xff" * 10
    assert (tmp_path / "f.hex").read_text().startswith(":02000004")


# Arguments that used to wrap, be cut or be dropped: refused before anything
# is sent.
BAD_ARGUMENTS = [
    pytest.param(lambda m: m.program(2**32 + AF1, b"x"), ValueError, id="AddressPast32Bits"),
    pytest.param(lambda m: m.program(-1, b"x"), ValueError, id="NegativeAddress"),
    pytest.param(lambda m: m.verify(2**32 + AF1, b"x"), ValueError, id="VerifyAddressPast32Bits"),
    pytest.param(lambda m: m.read(2**32 + AF1, 4), ValueError, id="ReadAddressPast32Bits"),
    pytest.param(lambda m: m.program("AF1", b"x", chunk=2**32 + 16), ValueError, id="ChunkPast32Bits"),
    pytest.param(lambda m: m.erase("AF1", pages=[0, 64]), ValueError, id="Page64"),
    pytest.param(lambda m: m.erase("AF1", pages=[-1]), ValueError, id="PageMinus1"),
    pytest.param(lambda m: m.erase(None), TypeError, id="EraseNone"),
    pytest.param(lambda m: m.program("AF1", "text"), TypeError, id="TextForBytes"),
    pytest.param(lambda m: m.program(float(AF1), b"x"), TypeError, id="FloatAddress"),
]


@pytest.mark.parametrize("call, error", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_before_the_wire(emulator, call, error):
    e = emulator("tcp")
    with e.open() as m:
        before = len(e.trace_lines("RX"))
        with pytest.raises(error):
            call(m)
        assert len(e.trace_lines("RX")) == before
        m.program(AF1 + 100, b"\x00")  # the well-formed neighbour goes through
        m.erase("AF1", pages=[0, 63])


BAD_OPENS = [
    pytest.param(dict(port=70000), ValueError, id="Port70000"),
    pytest.param(dict(port=0), ValueError, id="Port0"),
    pytest.param(dict(idle_timeout_ms=-5), ValueError, id="NegativeIdle"),
    pytest.param(dict(idle_timeout_ms=2**40), ValueError, id="IdlePast32Bits"),
    pytest.param(dict(host="127.0.0.1\0evil"), ValueError, id="HostWithNul"),
    pytest.param(dict(port="7413"), TypeError, id="PortAsText"),
]


@pytest.mark.parametrize("kwargs, error", BAD_OPENS)
def test_bad_links_are_refused_before_anything_opens(emulator, kwargs, error):
    e = emulator("tcp")
    args = dict(host="127.0.0.1", port=e.port) | kwargs
    with pytest.raises(error):
        kvflash.open_server(args.pop("host"), args.pop("port"), **args)
    with pytest.raises(error):
        kvflash.Server(**(dict(host="127.0.0.1", port=e.port) | kwargs))
    assert e.trace_lines("RX") == []
    kvflash.open_server("127.0.0.1", e.port, idle_timeout_ms=2**32 - 1).close()


# Every refusal of a plan is a PlanError: a ValueError as it always was, or
# a TypeError as well for a part of the wrong type. The rows "run" are
# refused by the library's check when the job runs, before the link opens.
PLAN_REFUSALS = [
    pytest.param(lambda d: kvflash.Plan(chunk=5000), ValueError, id="Chunk5000"),
    pytest.param(lambda d: kvflash.Plan(chunk=-1), ValueError, id="ChunkMinus1"),
    pytest.param(lambda d: kvflash.Plan(chunk="16"), TypeError, id="ChunkAsText"),
    pytest.param(lambda d: kvflash.Plan(erase={"AF2": "all"}), ValueError, id="EraseBlockAF2"),
    pytest.param(lambda d: kvflash.Plan(erase={"AF0": [0, 1, 64]}), ValueError, id="ErasePage64"),
    pytest.param(lambda d: kvflash.Plan(erase={"AF0": "most"}), ValueError, id="EraseMost"),
    pytest.param(lambda d: kvflash.Plan(erase=["AF0"]), TypeError, id="EraseNotAMap"),
    pytest.param(lambda d: kvflash.Plan(erase_touched="yes"), TypeError, id="EraseTouchedText"),
    pytest.param(lambda d: kvflash.Plan(skip_blank=1), TypeError, id="SkipBlankInt"),
    pytest.param(lambda d: kvflash.Plan(verify="some"), ValueError, id="VerifySome"),
    pytest.param(lambda d: kvflash.Plan(unit="x" * 200), ValueError, id="Unit200Bytes"),
    pytest.param(lambda d: kvflash.Plan(unit=""), ValueError, id="UnitEmpty"),
    pytest.param(lambda d: kvflash.Plan(unit="SN\0-1"), ValueError, id="UnitWithNul"),
    pytest.param(lambda d: kvflash.Plan(unit=7), TypeError, id="UnitInt"),
    pytest.param(lambda d: kvflash.Plan(log="run\0.jsonl"), ValueError, id="LogWithNul"),
    pytest.param(lambda d: kvflash.Plan(images=["app.hex"]), TypeError, id="ImageAsText"),
    pytest.param(lambda d: kvflash.Plan(images=[kvflash.Image.block("AF1", "a"), kvflash.Image.block("af1", "b")]),
                 ValueError, id="TwoImagesForOneBlock"),
    pytest.param(lambda d: kvflash.Image.block("AF2", "a"), ValueError, id="ImageBlockAF2"),
    pytest.param(lambda d: kvflash.Image.block(1, "a"), TypeError, id="ImageBlockInt"),
    pytest.param(lambda d: kvflash.Image.data(2**32, b"x"), ValueError, id="DataPast32Bits"),
    pytest.param(lambda d: kvflash.Image.data(FACTORY, "text"), TypeError, id="DataAsText"),
    pytest.param(lambda d: kvflash.Image.at(FACTORY, ""), ValueError, id="EmptyPath"),
    pytest.param(lambda d: kvflash.Server("127.0.0.1", 70000), ValueError, id="ServerPort70000"),
    pytest.param(lambda d: kvflash.Serial("/dev/" + "x" * 300), ValueError, id="SerialNameTooLong"),
    pytest.param(lambda d: d.run(kvflash.Plan(images=[kvflash.Image.data(0x09000000, b"x")])),
                 ValueError, id="runDataOutsideFlash"),
    pytest.param(lambda d: d.run(kvflash.Plan(images=[kvflash.Image.block("AF1", d.file(0x20801))])),
                 ValueError, id="runImagePastItsBlock"),
    pytest.param(lambda d: d.run(kvflash.Plan(images=[kvflash.Image.file(d.file(10))])),
                 ValueError, id="runFileOfNoFormat"),
    pytest.param(lambda d: d.run(kvflash.Plan(images=[kvflash.Image.block("AF1", d.path / "missing.bin")])),
                 ValueError, id="runMissingFile"),
    pytest.param(lambda d: d.run(kvflash.Plan(images=[kvflash.Image.data(FACTORY, b"ab"),
                                                      kvflash.Image.at(FACTORY + 1, d.file(2))])),
                 ValueError, id="runImagesOverlap"),
    # Only the check: the run refuses it before the link opens as well, but
    # the library gives that refusal KVFLASH_ERR_IO, not ..._PLAN_REFUSED.
    pytest.param(lambda d: kvflash.Plan(log=d.path / "no-folder" / "run.jsonl").check(),
                 ValueError, id="checkLogInNoFolder"),
    pytest.param(lambda d: kvflash.Plan().check(link="127.0.0.1"), TypeError, id="checkLinkAsText"),
]


class NoServer:
    """A port that refuses connections (bound, never listening): a job whose
    plan the check lets through fails at the link instead, a LinkError."""

    def __init__(self, path: Path) -> None:
        import socket
        self.path = path
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def run(self, plan: kvflash.Plan) -> None:
        """Checks the plan, then runs it: a plan that the check refuses is
        refused by the run with the same step and message."""
        link = kvflash.Server("127.0.0.1", self.port)
        try:
            plan.check(link)
        except kvflash.PlanError as refused:
            with pytest.raises(kvflash.PlanError) as ran:
                kvflash.Job(link, plan).run()
            assert (ran.value.step_name, ran.value.message) == (refused.step_name, refused.message)
            raise
        kvflash.Job(link, plan).run()

    def file(self, size: int) -> Path:
        path = self.path / f"image{size}.bin"
        path.write_bytes(pattern(size, 1))
        return path


@pytest.fixture
def no_server(tmp_path):
    d = NoServer(tmp_path)
    yield d
    d.socket.close()


@pytest.mark.parametrize("make, also", PLAN_REFUSALS)
def test_every_refusal_of_a_plan_is_a_plan_error(no_server, make, also):
    with pytest.raises(kvflash.PlanError) as caught:
        make(no_server)
    error = caught.value
    assert isinstance(error, also) and isinstance(error, kvflash.Error)
    assert error.step_name in ("Check", "Log") and error.message and str(error) == error.message


def test_the_neighbours_of_refused_plans_are_taken(no_server):
    assert kvflash.Plan(erase={"AF0": range(64)}).erase == {1: 2**64 - 1}
    kvflash.Plan(chunk=1504, unit="x" * 128, erase={"af0": [0, 63]}, verify="written",
                 images=[kvflash.Image.block("AF1", "a"), kvflash.Image.block("AF0", "b"),
                         kvflash.Image.data(2**32 - 1, b"x")])
    kvflash.Server("127.0.0.1", 65535)
    # The library's check lets these through: the link is what fails then.
    for image in (kvflash.Image.block("AF1", no_server.file(0x20800)), kvflash.Image.data(FACTORY, b"x")):
        with pytest.raises(kvflash.LinkError):
            no_server.run(kvflash.Plan(images=[image]))


def test_one_module_from_three_threads_returns_each_its_own_bytes(emulator):
    e = emulator("tcp")
    blocks = {name: pattern(3000, i + 1) for i, name in enumerate(kvflash.BLOCKS)}
    with e.open() as m:
        for name, data in blocks.items():
            m.erase(name, pages=[0, 1])
            m.program(name, data)
        wrong: List[str] = []

        def reader(name: str) -> None:
            for _ in range(15):
                if m.read(kvflash.BLOCKS[name], 3000) != blocks[name]:
                    wrong.append(name)

        threads = [threading.Thread(target=reader, args=(n,)) for n in blocks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert wrong == []


def test_a_stopped_call_that_needs_no_link_work_fails_all_the_same(emulator):
    e = emulator("tcp")
    with e.open() as m:
        m.stop()
        with pytest.raises(kvflash.StoppedError) as caught:
            m.erase("AF1", pages=[])  # nothing to erase: no exchange at all
        assert caught.value.errno == errno.EINTR


def test_a_stopped_and_closed_context_opens_again(emulator):
    e = emulator("tcp")
    lib = kvflash._library()
    handle = lib.kvflash_new()
    try:
        assert lib.kvflash_open_server(handle, b"127.0.0.1", e.port, None, 0) == 0
        lib.kvflash_stop(handle)
        assert lib.kvflash_erase(handle, b"AF1") == -errno.EINTR
        assert lib.kvflash_close(handle) == 0
        assert lib.kvflash_open_server(handle, b"127.0.0.1", e.port, None, 0) == 0
        used = ctypes.c_uint64(0)
        assert lib.kvflash_page_map(handle, b"AF1", ctypes.byref(used)) == 0
        assert lib.kvflash_close(handle) == 0
    finally:
        lib.kvflash_free(handle)


def test_a_second_open_keeps_the_working_link(emulator):
    e = emulator("tcp")
    lib = kvflash._library()
    handle = lib.kvflash_new()
    try:
        assert lib.kvflash_open_server(handle, b"127.0.0.1", e.port, None, 0) == 0
        assert lib.kvflash_open_server(handle, b"127.0.0.1", e.port, None, 0) == -errno.EISCONN
        used = ctypes.c_uint64(0)
        assert lib.kvflash_page_map(handle, b"AF1", ctypes.byref(used)) == 0
        assert lib.kvflash_close(handle) == 0
    finally:
        lib.kvflash_free(handle)
    lib.kvflash_stop(None)  # nothing to stop, nothing to crash


def test_exit_keeps_the_bodys_exception_when_the_close_fails(emulator, monkeypatch):
    e = emulator("tcp")
    m = e.open()

    def failing_close() -> None:
        raise kvflash.LinkError("KHI_Close", errno.EPIPE, "KHI_Close: Broken pipe")

    monkeypatch.setattr(m, "close", failing_close)
    with pytest.raises(RuntimeError, match="the body's own"):
        with m:
            raise RuntimeError("the body's own")
    monkeypatch.undo()
    m.close()


@pytest.mark.parametrize("transport", ["tcp", "serial"])
def test_skip_blank_reports_the_bytes_it_left_out(emulator, tmp_path, transport):
    e = emulator(transport)
    image = tmp_path / "a.bin"
    image.write_bytes(b"\xff" * 1000 + pattern(1000, 3) + b"\xff" * 48)
    plan = dict(erase={"AF1": [0]}, images=[kvflash.Image.block("AF1", image)])
    plain = kvflash.Job(link_of(e), kvflash.Plan(**plan)).run()
    with e.open() as m:
        without = m.read(AF1, 2048)
    skip = kvflash.Job(link_of(e), kvflash.Plan(**plan, skip_blank=True, verify="written")).run()
    with e.open() as m:
        assert m.read(AF1, 2048) == without
    assert (plain.skipped_bytes, skip.skipped_bytes) == (0, 1048)


# The unit's id as the C library takes it (kvflash_plan_unit) and as a Plan
# takes it: the same bytes are taken or refused by both. Lengths in bytes
# of UTF-8, not characters.
UNIT_LENGTHS = [
    pytest.param("x", True, id="1"),
    pytest.param("x" * 127, True, id="127"),
    pytest.param("x" * 128, True, id="128"),
    pytest.param("é" * 64, True, id="128InTwoByteCharacters"),
    pytest.param("x" * 129, False, id="129"),
    pytest.param("€" * 43, False, id="129InThreeByteCharacters"),
]


@pytest.mark.parametrize("unit, taken", UNIT_LENGTHS)
def test_a_unit_id_is_taken_by_a_plan_as_by_the_library(unit, taken):
    lib = kvflash._library()
    plan = lib.kvflash_plan_new()
    try:
        by_library = lib.kvflash_plan_unit(plan, unit.encode())
    finally:
        lib.kvflash_plan_free(plan)
    assert by_library == (0 if taken else kvflash._lib._ERR_INVALID)
    if taken:
        assert kvflash.Plan(unit=unit).unit == unit
    else:
        with pytest.raises(kvflash.PlanError):
            kvflash.Plan(unit=unit)


# The package's bounds are the library's: what a Plan takes at each bound,
# the library's setter takes, and the first value past it both refuse.
BOUNDS = [
    pytest.param("chunk", lambda: 0, True, id="ChunkDefault"),
    pytest.param("chunk", lambda: kvflash.CHUNK_MIN, True, id="ChunkMin"),
    pytest.param("chunk", lambda: kvflash.CHUNK_MAX, True, id="ChunkMax"),
    pytest.param("chunk", lambda: kvflash.CHUNK_MAX + 1, False, id="ChunkPastMax"),
    pytest.param("unit", lambda: "u" * kvflash.UNIT_MAX, True, id="UnitMax"),
    pytest.param("unit", lambda: "u" * (kvflash.UNIT_MAX + 1), False, id="UnitPastMax"),
    pytest.param("device", lambda: "/dev/" + "d" * (kvflash.DEVICE_MAX - 5), True, id="DeviceMax"),
    pytest.param("device", lambda: "/dev/" + "d" * (kvflash.DEVICE_MAX - 4), False, id="DevicePastMax"),
]


@pytest.mark.parametrize("part, value, taken", BOUNDS)
def test_the_packages_bounds_are_the_librarys(part, value, taken):
    lib = kvflash._library()
    v = value()
    plan = lib.kvflash_plan_new()
    try:
        setter = {"chunk": lambda: lib.kvflash_plan_chunk(plan, v),
                  "unit": lambda: lib.kvflash_plan_unit(plan, v.encode()),
                  "device": lambda: lib.kvflash_plan_serial(plan, v.encode(), 0)}[part]
        assert (setter() == 0) == taken
    finally:
        lib.kvflash_plan_free(plan)
    make = {"chunk": lambda: kvflash.Plan(chunk=v), "unit": lambda: kvflash.Plan(unit=v),
            "device": lambda: kvflash.Serial(v)}[part]
    if taken:
        make()
    else:
        with pytest.raises(kvflash.PlanError):
            make()


def test_the_blocks_are_where_the_engine_reads_them(emulator):
    e = emulator("tcp")
    assert len(kvflash.BLOCKS) == kvflash.BLOCK_COUNT
    with e.open() as m:
        for name, address in kvflash.BLOCKS.items():
            m.erase(name, pages=[kvflash.PAGES - 1])
            m.program(address + (kvflash.PAGES - 1) * kvflash.PAGE_SIZE, name.encode())
            assert e.block(name)[(kvflash.PAGES - 1) * kvflash.PAGE_SIZE:][:len(name)] == name.encode()
            assert len(m.read(name)) == kvflash.BLOCK_SIZE


def test_the_package_imports_without_the_library(tmp_path):
    # Only what needs the library loads it: the station's report imports
    # the package and its station without one.
    env = dict(os.environ, KVFLASH_LIBRARY=str(tmp_path / "no-such-library.so"))
    code = ("import kvflash, kvflash.station\n"
            "try:\n    kvflash.BLOCKS\nexcept OSError as e:\n    print('needs the library:', e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().startswith("needs the library: libkvflash not found")


def test_check_describes_the_plan_and_sends_nothing(emulator, tmp_path):
    e = emulator("tcp")
    app = hex_file(tmp_path / "app.hex", 0x06000000, pattern(3000, 4))
    af1 = tmp_path / "af1.bin"
    af1.write_bytes(pattern(5000, 3))
    plan = kvflash.Plan(erase={"AF1": "all", "AF0": [0, 1]},
                        images=[kvflash.Image.file(app), kvflash.Image.block("AF1", af1),
                                kvflash.Image.data(FACTORY, MAC)],
                        verify="written", unit="SN-9", log=tmp_path / "run.jsonl", chunk=512)
    description = plan.check(link_of(e))
    assert description["link"] == {"kind": "server", "host": "127.0.0.1", "port": e.port,
                                   "client": "kv_flashprogram"}
    assert [(x["block"], x["mass"]) for x in description["erases"]] == [("AF1", True), ("AF0", False)]
    assert [(i["source"], i["address"], i["size"]) for i in description["images"]] == [
        (str(af1), AF1, 5000), ("data", FACTORY, len(MAC)), (str(app), 0x06000000, 3000)]
    assert (description["verify"], description["chunk"], description["unit"]) == ("written", 512, "SN-9")
    assert e.trace_lines("RX") == [] and not (tmp_path / "run.jsonl").exists()
    # What it describes is what the run does.
    events: List[kvflash.Event] = []
    kvflash.Job(link_of(e), plan).run(events=events.append)
    assert [(ev.image, ev.address, ev.total) for ev in events if ev.kind == "image"] == [
        (i["source"], i["address"], i["size"]) for i in description["images"]]
