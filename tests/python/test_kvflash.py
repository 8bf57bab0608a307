"""The kvflash package against the emulator kv_modsim, over TCP and over its
serial line: programming, verifying, reading back and mapping; the
failures as kvflash.Error with the programs' own failure lines; two modules
from two threads; a stop from another thread."""

from __future__ import annotations

import errno
import os
import re
import subprocess
import sys
import threading
from pathlib import Path
from typing import List, Tuple

import pytest

from conftest import ROOT, last_line, pattern, run_tool, wait_until

import kvflash

TRANSPORTS = ["tcp", "serial"]
AF1 = kvflash.BLOCKS["AF1"]
FACTORY_PAGE = 63  # the last page of AF1, at 0x0801F800
FACTORY = AF1 + FACTORY_PAGE * kvflash.PAGE_SIZE


def test_version_is_the_tools_and_the_librarys():
    assert kvflash.__version__ == "0.5"
    assert kvflash.library_version() == kvflash.__version__


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_program_verify_read_and_map(emulator, transport):
    e = emulator(transport)
    image = pattern(40000, 1)
    reports: List[Tuple[str, int, int]] = []
    with e.open() as m:
        m.erase("AF1", progress=lambda *r: reports.append(r))
        m.program("AF1", image, progress=lambda *r: reports.append(r))
        m.verify("AF1", image, progress=lambda *r: reports.append(r))
        back = m.read(AF1, 4096)
        whole = m.read("AF1")
        used = m.page_map("AF1")
    assert e.block("AF1")[: len(image)] == image
    assert back == image[:4096]
    assert whole == e.block("AF1")
    # 40000 bytes fill pages 0 to 19 (the last one in part).
    assert used == [page < 20 for page in range(kvflash.PAGES)]
    block_bytes = kvflash.PAGES * kvflash.PAGE_SIZE
    assert ("Erase AF1", block_bytes, block_bytes) in reports
    program = [r for r in reports if r[0] == "Program AF1"]
    assert program[0] == ("Program AF1", 0, 40000) and program[-1] == ("Program AF1", 40000, 40000)
    assert [r[1] for r in program] == sorted(r[1] for r in program)
    assert reports[-1] == ("Verify AF1", 40000, 40000)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_the_frames_on_the_wire_are_the_command_lines(emulator, flashprogram, tmp_path, transport):
    """The emulator's trace of an erase and a download, from kv_flashprogram
    and from the package: the same frames, field for field, in the same
    order (and over TCP the same identify, register and unregister)."""
    image = pattern(20000, 11)
    (tmp_path / "af1.bin").write_bytes(image)
    by_tool = emulator(transport)
    tool = run_tool([flashprogram, *by_tool.cli_link(), "-e1", "-1", str(tmp_path / "af1.bin")])
    assert tool.returncode == 0, tool.stderr.decode()
    by_package = emulator(transport)
    with by_package.open() as m:
        m.erase("AF1")
        m.program("AF1", image)

    def frames(e):
        # Over TCP the emulator notes the unregister once it has read it,
        # perhaps after the client ended: wait for it before the stop.
        if transport == "tcp":
            assert wait_until(lambda: any("unregister" in l for l in e.trace_lines("LINK")))
        e.stop()  # the trace is complete once the emulator has ended
        lines = e.trace.read_text().splitlines()
        # Without the time stamps and the server's descriptor numbers; and
        # without the serial line's hang-up, which the emulator notes only
        # when it looks at the line between the close and its own end: a
        # race of the emulator's, not a frame.
        return [re.sub(r"client=\d+", "client=N", l.split(" ", 1)[1]) for l in lines
                if not l.split(" ", 1)[1].startswith("LINK hangup")]

    expected = frames(by_tool)
    assert any(l.startswith("RX svc=2 sub=0x02") for l in expected)  # the copy is there
    assert frames(by_package) == expected


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_pages_erased_and_programmed_at_an_address(emulator, transport):
    e = emulator(transport)
    image = pattern(9000, 2)
    factory = pattern(1500, 3)
    with e.open() as m:
        m.erase("AF1")
        m.program("AF1", image)
        m.program(FACTORY, factory)
        assert m.page_map("AF1")[FACTORY_PAGE]
        # Erasing the factory page leaves the image alone.
        m.erase("AF1", pages=[FACTORY_PAGE])
        assert m.read(FACTORY, 1500) == b"\xff" * 1500
        m.program(FACTORY, factory[::-1])
        m.verify(FACTORY, factory[::-1])
        m.verify("AF1", image)
        used = m.page_map("AF1")
    assert used == [page < 5 or page == FACTORY_PAGE for page in range(kvflash.PAGES)]
    assert e.block("AF1")[0x1F800 : 0x1F800 + 1500] == factory[::-1]


def test_a_refused_registration_is_used_all_the_same_as_the_tool_does(emulator):
    e = emulator("tcp", "--refuse-register")
    image = pattern(3000, 4)
    with e.open(client="production-line-7") as m:
        m.erase("AF1")
        m.program("AF1", image)
        m.verify("AF1", image)
    assert e.block("AF1")[:3000] == image
    registered = [l for l in e.trace_lines("LINK") if "register" in l]
    assert any("production-line-7" in l and "refuse" in l for l in registered), registered


# A fault of the emulator: the step that fails, kvflash.Error's errno and
# detail, and kv_flashprogram's failure line for the same fault, which the
# message must equal.
FAULTS = [
    pytest.param("refuse-dl=2", "Program AF1", errno.EPROTO,
                 "Error Uploading Image (error: -1)", id="RefusedDownload"),
    pytest.param("refuse-copy=1", "Program AF1", errno.EPROTO,
                 "Error Programming Flash (error: -1)", id="RefusedCopy"),
    pytest.param("bad-seq=3", "Program AF1", errno.EPROTO,
                 "Error Uploading Image (error: -1)", id="WrongSequenceNumber"),
    pytest.param("flip-after-copy=1", "Verify AF1", errno.EIO,
                 "Verify: flash 0x08000ea6 holds 0x", id="FlashChangedAfterCopy"),
    pytest.param("disconnect-after=2", "Erase AF1", errno.ECONNRESET, "",
                 id="ServerDisconnects"),
]


@pytest.mark.parametrize("fault, step, err, detail", FAULTS)
def test_an_emulator_fault_is_an_error_with_the_tools_failure_line(
    emulator, flashprogram, tmp_path, fault, step, err, detail
):
    image = pattern(7500, 5)
    e = emulator("tcp", "--fault", fault)
    with pytest.raises(kvflash.Error) as caught:
        with e.open() as m:
            m.erase("AF1")
            m.program("AF1", image)
            m.verify("AF1", image)
    error = caught.value
    assert (error.step, error.errno) == (step, err), repr(error)
    assert error.message == f"{step}: {os.strerror(err)}"
    assert str(error) == error.message
    assert error.detail.startswith(detail) if detail else error.detail == ""

    # kv_flashprogram, the same fault, a fresh emulator: the same line.
    (tmp_path / "af1.bin").write_bytes(image)
    e2 = emulator("tcp", "--fault", fault)
    tool = run_tool([flashprogram, *e2.cli_link(), "-e1", "-1", str(tmp_path / "af1.bin"), "--verify"])
    assert tool.returncode == 1
    assert last_line(tool.stderr) == error.message


def test_resend_notices_go_to_the_progress_callback_and_nothing_is_printed(emulator, capfd):
    e = emulator("tcp", "--fault", "resend-dl=2x2")
    image = pattern(5000, 6)
    steps: List[str] = []
    with e.open() as m:
        m.erase("AF1")
        m.program("AF1", image, progress=lambda step, done, total: steps.append(step))
        m.program(FACTORY, image[:100])  # no callback: the notices are dropped
        m.verify("AF1", image)
    assert steps.count("resending seqNbr: 1") == 2, steps
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_two_modules_are_programmed_at_once_from_two_threads(emulator, transport):
    modules = [emulator(transport), emulator(transport)]
    images = [pattern(kvflash.BLOCK_SIZE, 7), pattern(kvflash.BLOCK_SIZE, 8)]
    # Each thread's download waits in its progress callback until the other
    # one's has begun as well: calls that were serialised (a lock held over
    # a call, or the interpreter's lock kept) would never meet here.
    meet = threading.Barrier(2, timeout=30)
    errors: List[BaseException] = []

    def program(e, image):
        met = []

        def progress(step, done, total):
            if step == "Program AF1" and done > 0 and not met:
                met.append(True)
                meet.wait()

        try:
            with e.open() as m:
                m.erase("AF1")
                m.program("AF1", image, progress=progress)
                m.verify("AF1", image)
        except BaseException as x:  # reported by the main thread
            errors.append(x)

    threads = [threading.Thread(target=program, args=a) for a in zip(modules, images)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    for e, image in zip(modules, images):
        assert e.block("AF1") == image


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_stop_from_another_thread_ends_the_wait_at_once(emulator, transport):
    # The module answers nothing from the 6th frame on: the download waits
    # (on TCP without a bound, on the serial line for 10 s of silence).
    e = emulator(transport, "--fault", "silence-after=6")
    image = pattern(20000, 9)
    m = e.open()
    outcome: List[BaseException] = []

    def program():
        try:
            m.program("AF1", image)
        except BaseException as x:
            outcome.append(x)

    m.erase("AF1")  # frames 1-3
    worker = threading.Thread(target=program)
    worker.start()
    assert wait_until(lambda: any("silence" in l for l in e.trace_lines("FAULT")))
    m.stop()
    worker.join(timeout=20)
    assert not worker.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], kvflash.Error), outcome
    stopped = outcome[0]
    assert (stopped.step, stopped.errno) == ("Program AF1", errno.EINTR), repr(stopped)
    assert stopped.message == "Program AF1: " + os.strerror(errno.EINTR)
    # The stop holds until the close, which releases the link all the same.
    with pytest.raises(kvflash.Error) as again:
        m.verify("AF1", image[:16])
    assert (again.value.step, again.value.errno) == ("Verify AF1", errno.EINTR)
    m.close()
    assert m.closed
    if transport == "tcp":
        assert wait_until(lambda: any("unregister" in l for l in e.trace_lines("LINK")))


def test_an_exception_in_the_progress_callback_stops_the_call(emulator):
    e = emulator("tcp")

    def progress(step, done, total):
        if done >= 3000:
            raise KeyboardInterrupt

    with e.open() as m:
        m.erase("AF1")
        with pytest.raises(KeyboardInterrupt):
            m.program("AF1", pattern(30000, 10), progress=progress)
    downloads = [l for l in e.trace_lines("RX") if "svc=2 sub=0x01" in l]
    assert len(downloads) < 20  # not the whole image


# Calls that the library refuses before anything goes on the wire.
REFUSED = [
    pytest.param(lambda m: m.program(0x09000000, b"x"), "Program User Region", errno.EFAULT, id="AddressOutsideFlash"),
    pytest.param(lambda m: m.program(FACTORY, bytes(4097)), "Program User Region", errno.EFBIG, id="PastTheBlock"),
    pytest.param(lambda m: m.program("AF0", b""), "Program AF0", errno.ENODATA, id="NoBytes"),
    pytest.param(lambda m: m.program("AF0", b"x", chunk=1505), "Program AF0", errno.EINVAL, id="ChunkTooLarge"),
    pytest.param(lambda m: m.read(0x0801FFFF, 0x1000), "Read Region", errno.EINVAL, id="ReadAcrossRegions"),
]


@pytest.mark.parametrize("call, step, err", REFUSED)
def test_a_call_with_bad_arguments_is_refused_with_its_step(emulator, call, step, err):
    e = emulator("tcp")
    with e.open() as m:
        with pytest.raises(kvflash.Error) as caught:
            call(m)
    assert (caught.value.step, caught.value.errno) == (step, err)
    assert [l for l in e.trace_lines("RX") if "svc=2" in l] == []


def test_a_closed_module_refuses_calls(emulator):
    e = emulator("tcp")
    m = e.open()
    m.close()
    m.close()
    with pytest.raises(kvflash.Error) as caught:
        m.page_map("AF1")
    assert (caught.value.step, caught.value.errno) == ("Map AF1", errno.ENOTCONN)
    with pytest.raises(ValueError):
        m.erase("AF2")


def test_open_failures_read_as_the_tools(emulator, flashprogram, tmp_path):
    e = emulator("tcp")
    port = e.port
    e.stop()  # nobody listens on its port any more
    with pytest.raises(kvflash.Error) as caught:
        kvflash.open_server("127.0.0.1", port)
    tool = run_tool([flashprogram, "-s", "127.0.0.1", "-p", str(port)])
    assert caught.value.step == "ZSIF_Identify"
    assert caught.value.message == last_line(tool.stderr) == "ZSIF_Identify: Connection refused"

    missing = str(tmp_path / "no-such-tty")
    with pytest.raises(kvflash.Error) as caught:
        kvflash.open_serial(missing)
    tool = run_tool([flashprogram, "-S", missing])
    assert caught.value.message == last_line(tool.stderr)
    assert caught.value.errno == errno.ENOENT


def test_the_package_installs_with_debians_pip_and_setuptools(tmp_path):
    """pip install --no-build-isolation ./python into a throwaway virtual
    environment that sees Debian's modules, offline."""
    python = "/usr/bin/python3"
    probe = subprocess.run(
        [python, "-c", "import importlib.util as u, sys; "
         "sys.exit(any(u.find_spec(n) is None for n in ('pip', 'setuptools', 'wheel', 'venv')))"],
        capture_output=True,
    )
    if probe.returncode != 0:
        if os.environ.get("CI") == "true":
            pytest.fail("python3-pip, python3-setuptools or python3-wheel is missing")
        pytest.skip("python3-pip, python3-setuptools or python3-wheel is not installed")
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True)
    source = tmp_path / "source"  # pip builds in the tree it is given
    subprocess.run(["cp", "-r", str(ROOT / "python"), str(source)], check=True)
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    install = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation", str(source)],
        capture_output=True, env=env, timeout=300,
    )
    assert install.returncode == 0, install.stdout.decode() + install.stderr.decode()
    check = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import kvflash, sys; print(kvflash.__file__); print(kvflash.library_version())"],
        capture_output=True, env=env, cwd=str(tmp_path),
    )
    assert check.returncode == 0, check.stderr.decode()
    where, version = check.stdout.decode().split()
    assert where.startswith(str(venv)) and version == "0.5"


# What callers import from kvflash (the station among them): the package's
# modules may move code between them, never take one of these away.
PUBLIC_NAMES = ["BLOCKS", "BLOCK_SIZE", "Data", "Error", "Event", "Image", "Job", "Layout", "LayoutError",
                "LinkError", "Module",
                "PAGES", "PAGE_SIZE", "Plan", "PlanError", "Progress", "Result", "Serial", "Server",
                "StoppedError", "VerifyError", "__version__", "library_version", "open_serial",
                "open_server"]


def test_every_name_callers_import_is_still_exported():
    namespace: dict = {}
    exec("from kvflash import " + ", ".join(PUBLIC_NAMES), namespace)
    assert [n for n in PUBLIC_NAMES if namespace[n] is None] == []
    assert set(kvflash.__all__) <= set(dir(kvflash))
    for name in kvflash.__all__:
        assert getattr(kvflash, name) is not None


class HoldingProxy:
    """A loopback proxy between the library and the emulator's debug
    server: it passes everything on, except that while ``hold`` is set it
    keeps what the server sends until :meth:`release`. So a reply can be
    made to arrive after a stop cut its call short."""

    def __init__(self, port: int) -> None:
        import socket
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.hold = False
        self.held = b""
        self.clients: List[object] = []
        self.lock = threading.Lock()
        self.threads: List[threading.Thread] = []
        self._start(self._accept)

    def _start(self, fn, *args) -> None:
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def _accept(self) -> None:
        import socket
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            self.clients += [client, server]
            self.last_client = client
            self._start(self._pump, client, server, False)
            self._start(self._pump, server, client, True)

    def _pump(self, source, sink, from_server: bool) -> None:
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    sink.shutdown(2)
                except OSError:
                    pass
                return
            with self.lock:
                if from_server and self.hold:
                    self.held += data
                    self.sink = sink
                    continue
            try:
                sink.sendall(data)
            except OSError:
                return

    def release(self) -> None:
        """Sends what was held on, and passes everything from now on."""
        with self.lock:
            self.hold = False
            held, self.held = self.held, b""
            if held:
                self.sink.sendall(held)

    def inject(self, data: bytes) -> None:
        """Sends data that answers nothing to the last connection's client,
        and waits until the client's socket in this process holds it."""
        import fcntl
        import socket
        import struct
        import termios
        self.last_client.sendall(data)
        peer = self.last_client.getpeername()

        def pending() -> int:
            # The library's socket is the one whose own address is the
            # peer of the proxy's end (looked at through a copy of its fd).
            for fd in os.listdir("/proc/self/fd"):
                try:
                    copy = os.dup(int(fd))
                except OSError:
                    continue
                try:
                    s = socket.socket(fileno=copy)
                except OSError:
                    os.close(copy)
                    continue
                with s:
                    try:
                        if s.family == socket.AF_INET and s.getsockname() == peer:
                            return struct.unpack("i", fcntl.ioctl(copy, termios.FIONREAD, b"\0" * 4))[0]
                    except OSError:
                        pass
            return 0

        assert wait_until(lambda: pending() >= len(data))

    def close(self) -> None:
        self.listener.close()
        for s in self.clients:
            s.close()


# Five rounds: before the mend the late reply made the close fail in 7 of
# 13 tries, as the reply came before or after the close looked.
@pytest.mark.parametrize("round", range(5))
def test_a_close_after_a_stop_that_cut_an_exchange_short_succeeds(emulator, round):
    # The module's reply comes after the stop ended the call: it answers
    # the request the stop cut short, and the close that ends the
    # registration works.
    e = emulator("tcp")
    proxy = HoldingProxy(e.port)
    try:
        m = kvflash.open_server("127.0.0.1", proxy.port)
        proxy.hold = True
        outcome: List[BaseException] = []

        def read() -> None:
            try:
                m.read(AF1, 4096)
            except BaseException as x:  # noqa: B902
                outcome.append(x)

        worker = threading.Thread(target=read)
        worker.start()
        assert wait_until(lambda: proxy.held != b"")  # the reply is here, the call still waits
        m.stop()
        worker.join(timeout=20)
        assert len(outcome) == 1 and isinstance(outcome[0], kvflash.StoppedError), outcome
        proxy.release()
        m.close()
        assert m.closed
        assert wait_until(lambda: any("unregister" in l for l in e.trace_lines("LINK")))
    finally:
        proxy.close()


def test_a_read_past_its_region_is_refused_before_its_buffer_is_set_aside(emulator, monkeypatch):
    import ctypes

    asked: List[int] = []
    make = ctypes.create_string_buffer

    def create_string_buffer(size, *args):
        asked.append(size)
        # No test sets 4 GiB aside: before the mend this one did.
        assert size <= 0x20800, f"a buffer of {size} bytes set aside before the range was checked"
        return make(size, *args)

    e = emulator("tcp")
    with e.open() as m:
        monkeypatch.setattr(ctypes, "create_string_buffer", create_string_buffer)
        with pytest.raises(kvflash.PlanError) as caught:
            m.read(AF1, 0xFFFFFFFF)
        assert (caught.value.step, caught.value.errno) == ("Read Region", errno.EINVAL)
        assert asked == []
        # The neighbours: the whole block, and nothing at all.
        assert m.read(AF1, 0x20800) == e.block("AF1")
        assert m.read(AF1, 0) == b""
        assert asked == [0x20800, 0]
    with pytest.raises(kvflash.Error) as caught:
        m.read(AF1, 0xFFFFFFFF)
    assert (caught.value.step, caught.value.errno) == ("Read Region", errno.ENOTCONN)


def test_a_message_that_answers_nothing_still_fails_the_close(emulator):
    # The neighbour of a late reply after a stop: with no stop, a message
    # waiting at the close is out of step, as the programs report it.
    e = emulator("tcp")
    proxy = HoldingProxy(e.port)
    try:
        m = kvflash.open_server("127.0.0.1", proxy.port)
        m.read(AF1, 16)
        proxy.inject(b"\0\0\0\0")
        with pytest.raises(kvflash.LinkError) as caught:
            m.close()
        assert caught.value.message == "KHI_Close: Protocol error"
        assert m.closed
        assert wait_until(lambda: any("unregister" in l for l in e.trace_lines("LINK")))
    finally:
        proxy.close()
