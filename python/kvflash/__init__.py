"""Erase, program, verify and read back the flash of a Korvalan Wi-Fi module.

The engine of ``kv_flashprogram`` and ``kv_flashread`` (libkvflash, a C
library) reached through :mod:`ctypes`: the same bytes on the wire and the
same failure texts as the two programs. A :class:`Module` is one link to
one module, over the debug server on TCP (:func:`open_server`) or a serial
line (:func:`open_serial`)::

    import kvflash

    with kvflash.open_server("127.0.0.1", 7413) as m:
        m.erase("AF1")
        m.program("AF1", image, progress=lambda step, done, total: None)
        m.verify("AF1", image)
        factory = m.read(0x0801F800, 2048)

A whole job is one :class:`Plan` run by a :class:`Job` on a link (the
engine checks the plan before the link opens, then erases, programs and
reads back as the plan says, and appends the run's record to a log)::

    plan = kvflash.Plan(erase={"AF1": "all"}, images=[kvflash.Image.file("app.hex")],
                        verify="all", unit="SN-0001", log="run.jsonl")
    result = kvflash.Job(kvflash.Server("127.0.0.1", 7413), plan).run(events=print)

Every failure raises a subclass of :class:`Error` (an :class:`OSError`):
:class:`VerifyError` when flash differs, :class:`StoppedError` after a
stop, :class:`LinkError` when the link fails, :class:`PlanError` (also a
:class:`ValueError`) when the plan is refused before the link opens. Its
``step``, ``errno`` and message are the programs' (``"Program AF1:
Protocol error"``). Arguments are checked (``ValueError``, ``TypeError``)
before anything goes on the wire. Modules share nothing: two modules may
be driven from two threads at once (the library runs without the
interpreter's lock). One module serialises its calls with a lock, so a
module shared by threads runs one call at a time; :meth:`Module.stop`
takes no lock and may be called from any thread.

The library is looked for, in this order: the file that the
``KVFLASH_LIBRARY`` environment variable names (only there, when it is
set); the library directory of the prefix this package was installed into
(``make install``, the Debian package); the system's loader path
(``libkvflash.so.0``; ``libkvflash.dll`` on Windows).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Union

from ._version import __version__  # written by the build from CMakeLists.txt

__all__ = [
    "BLOCKS",
    "BLOCK_SIZE",
    "Error",
    "Event",
    "Image",
    "Job",
    "LinkError",
    "Module",
    "Plan",
    "PlanError",
    "Result",
    "Serial",
    "Server",
    "StoppedError",
    "VerifyError",
    "PAGES",
    "PAGE_SIZE",
    "Progress",
    "library_version",
    "open_serial",
    "open_server",
]

#: A progress callback: the step under way (``"Program AF1"``), bytes done,
#: bytes in all. The download's resend notice comes as the step
#: ``"resending seqNbr: N"``.
Progress = Callable[[str, int, int], None]

#: Bytes to program or compare.
Data = Union[bytes, bytearray, memoryview]

#: The flash blocks and their start addresses.
BLOCKS = {"WF": 0x03000000, "AF0": 0x06000000, "AF1": 0x08000000}
#: Bytes in a flash block: 64 pages and 2048 bytes past them.
BLOCK_SIZE = 0x20800
#: Bytes in an erasable page, and pages in a block.
PAGE_SIZE = 2048
PAGES = 64

# kvflash_program's flag: more images follow (kvflash.h).
_MORE = 1


class Error(OSError):
    """A step that failed, as the programs report it: an :class:`OSError`
    whose ``errno`` is the step's error number.

    ``str(error)`` is the programs' failure line, ``"STEP: TEXT"``.
    """

    #: The step that failed in the programs' words: ``"Program AF1"``,
    #: ``"ZSIF_Identify"``, ...
    step: str
    #: The step's stable name (``"Open"``, ``"Check"``, ``"Program AF1"``).
    step_name: str
    #: The failure line, ``"Program AF1: Protocol error"``.
    message: str
    #: Lines that explain it further (``"Error Uploading Image (error: -1)"``,
    #: or the first difference of a verify); ``""`` when there are none.
    detail: str
    #: The run's record (a dict) when the job's plan named a log, else None.
    record: Optional[dict]
    #: The library's result code (``kvflash.h``: ``enum kvflash_result``).
    result: int

    def __init__(
        self,
        step: str,
        errno: int,
        message: str,
        detail: str = "",
        *,
        step_name: str = "",
        record: Optional[dict] = None,
        result: int = -1,
    ) -> None:
        super().__init__(errno, message)
        self.step = step
        self.step_name = step_name
        self.message = message
        self.detail = detail
        self.record = record
        self.result = result

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return (f"kvflash.{type(self).__name__}(step={self.step!r}, errno={self.errno}, "
                f"message={self.message!r})")


class VerifyError(Error):
    """A read-back found flash other than it should be (the first
    difference is in ``detail``)."""


class StoppedError(Error):
    """The call or the job was asked to stop (:meth:`Module.stop`,
    :meth:`Job.stop`)."""


class LinkError(Error):
    """The link did not come up, went away, did not answer in time or did
    not close."""


class PlanError(Error, ValueError):
    """The plan or the call was refused before anything was sent (a file
    that cannot be read, an image that does not fit, an argument out of
    range)."""


# kvflash.h: enum kvflash_result.
_OK = 0
_ERR_INVALID = -2
_ERR_NOT_OPEN = -3
_ERR_ALREADY_OPEN = -4
_ERR_LINK = -5
_ERR_TIMEOUT = -7
_ERR_FLASH_DIFFERS = -8
_ERR_STOPPED = -9
_ERR_PLAN_REFUSED = -10

_ERROR_CLASSES = {
    _ERR_FLASH_DIFFERS: VerifyError,
    _ERR_STOPPED: StoppedError,
    _ERR_LINK: LinkError,
    _ERR_TIMEOUT: LinkError,
    _ERR_PLAN_REFUSED: PlanError,
    _ERR_INVALID: PlanError,
}

# ---------------------------------------------------------------------------
# The library

_PROGRESS_FN = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint64
)

class _Event(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("step", ctypes.c_int),
        ("step_name", ctypes.c_char_p),
        ("done", ctypes.c_uint64),
        ("total", ctypes.c_uint64),
        ("image", ctypes.c_char_p),
        ("address", ctypes.c_uint32),
        ("seq", ctypes.c_int),
        ("pages", ctypes.c_uint64),
    ]


_EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_Event))

_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["libkvflash.dll", "kvflash.dll"]
    if sys.platform == "darwin":
        return ["libkvflash.0.dylib"]
    return ["libkvflash.so.0"]


def _library_candidates() -> List[str]:
    """Where the library is looked for, in order."""
    named = os.environ.get("KVFLASH_LIBRARY")
    if named:
        return [named]
    names = _library_names()
    candidates: List[str] = []
    # Installed as PREFIX/lib/python3*/dist-packages/kvflash/__init__.py:
    # the library installed with the package is in PREFIX/lib (or its
    # multiarch folder). It comes first, so that the package runs the
    # library of its own version, also when the loader was not told about
    # the prefix (no ldconfig after make install).
    here = Path(__file__).resolve().parent
    if len(here.parents) > 3:
        prefix = here.parents[3]
        folders = []
        multiarch = sysconfig.get_config_var("MULTIARCH")
        if multiarch:
            folders.append(prefix / "lib" / multiarch)
        folders += [prefix / "lib", prefix / "lib64", prefix / "bin"]
        candidates += [str(folder / name) for folder in folders for name in names
                       if (folder / name).exists()]
    candidates += names  # the system's loader path
    found = ctypes.util.find_library("kvflash")
    if found:
        candidates.append(found)
    return candidates


def _declare(lib: ctypes.CDLL) -> None:
    """The argument and result types of the C interface (kvflash.h)."""
    p = ctypes.c_void_p
    table = {
        "kvflash_version": (ctypes.c_char_p, []),
        "kvflash_new": (p, []),
        "kvflash_free": (None, [p]),
        "kvflash_set_progress": (None, [p, _PROGRESS_FN, p]),
        "kvflash_open_serial": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_int]),
        "kvflash_open_server": (
            ctypes.c_int,
            [p, ctypes.c_char_p, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint32],
        ),
        "kvflash_close": (ctypes.c_int, [p]),
        "kvflash_erase": (ctypes.c_int, [p, ctypes.c_char_p]),
        "kvflash_erase_pages": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_uint64]),
        "kvflash_program": (
            ctypes.c_int,
            [p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint],
        ),
        "kvflash_program_at": (
            ctypes.c_int,
            [p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint],
        ),
        "kvflash_verify": (
            ctypes.c_int,
            [p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t],
        ),
        "kvflash_verify_at": (
            ctypes.c_int,
            [p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t],
        ),
        "kvflash_read": (ctypes.c_int, [p, ctypes.c_uint32, p, ctypes.c_size_t]),
        "kvflash_page_map": (
            ctypes.c_int,
            [p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64)],
        ),
        "kvflash_stop": (None, [p]),
        "kvflash_step": (ctypes.c_char_p, [p]),
        "kvflash_errno": (ctypes.c_int, [p]),
        "kvflash_message": (ctypes.c_char_p, [p]),
        "kvflash_detail": (ctypes.c_char_p, [p]),
        "kvflash_last_step": (ctypes.c_int, [p]),
        "kvflash_last_result": (ctypes.c_int, [p]),
        "kvflash_step_name": (ctypes.c_char_p, [ctypes.c_int]),
        "kvflash_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        "kvflash_set_events": (None, [p, _EVENT_FN, p]),
        "kvflash_plan_new": (p, []),
        "kvflash_plan_free": (None, [p]),
        "kvflash_plan_server": (
            ctypes.c_int,
            [p, ctypes.c_char_p, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint32],
        ),
        "kvflash_plan_serial": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_int]),
        "kvflash_plan_erase": (ctypes.c_int, [p, ctypes.c_int, ctypes.c_uint64]),
        "kvflash_plan_erase_touched": (ctypes.c_int, [p, ctypes.c_int]),
        "kvflash_plan_image_file": (ctypes.c_int, [p, ctypes.c_char_p]),
        "kvflash_plan_image_block": (ctypes.c_int, [p, ctypes.c_int, ctypes.c_char_p]),
        "kvflash_plan_image_at": (ctypes.c_int, [p, ctypes.c_uint32, ctypes.c_char_p]),
        "kvflash_plan_data": (ctypes.c_int, [p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]),
        "kvflash_plan_verify": (ctypes.c_int, [p, ctypes.c_int]),
        "kvflash_plan_chunk": (ctypes.c_int, [p, ctypes.c_uint32]),
        "kvflash_plan_unit": (ctypes.c_int, [p, ctypes.c_char_p]),
        "kvflash_plan_log": (ctypes.c_int, [p, ctypes.c_char_p]),
        "kvflash_plan_skip_blank": (ctypes.c_int, [p, ctypes.c_int]),
        "kvflash_run": (ctypes.c_int, [p, p]),
        "kvflash_run_link": (ctypes.c_int, [p, p]),
        "kvflash_record": (ctypes.c_char_p, [p]),
        "kvflash_skipped_bytes": (ctypes.c_uint64, [p]),
        "kvflash_read_file": (
            ctypes.c_int,
            [p, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_int],
        ),
    }
    for name, (restype, argtypes) in table.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def _library() -> ctypes.CDLL:
    """The C library, loaded on first use."""
    global _lib
    with _lib_lock:
        if _lib is None:
            tried = []
            for candidate in _library_candidates():
                try:
                    lib = ctypes.CDLL(candidate)
                except OSError as e:
                    tried.append(f"{candidate}: {e}")
                    continue
                _declare(lib)
                _lib = lib
                break
            else:
                raise OSError(
                    "libkvflash not found (set KVFLASH_LIBRARY to its file); tried:\n  "
                    + "\n  ".join(tried)
                )
        return _lib


def library_version() -> str:
    """The version of the C library in use (``"0.5"``)."""
    return _library().kvflash_version().decode()


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def _block_name(block: str) -> bytes:
    if not isinstance(block, str):
        raise TypeError(f"a flash block is named by a str ({', '.join(BLOCKS)}), not {type(block).__name__}")
    name = block.upper()
    if name not in BLOCKS:
        raise ValueError(f"no flash block {block!r} (one of {', '.join(BLOCKS)})")
    return name.encode()


def _block_index(block: str) -> int:
    return list(BLOCKS).index(_block_name(block).decode())


def _bytes_of(data: Data) -> bytes:
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"bytes expected, not {type(data).__name__}")
    return data if isinstance(data, bytes) else bytes(data)


def _integer(value: object, what: str, low: int, high: int) -> int:
    """``value`` as an int from low to high: TypeError for what is no int
    (a bool included), ValueError out of range. ctypes would cut a larger
    number to its low bits without a word, and program another address."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is not from {low} to {high}")
    return value


def _address(value: object) -> int:
    return _integer(value, "the address", 0, 0xFFFFFFFF)


def _c_text(value: object, what: str, *, path: bool = False) -> bytes:
    """A text for the C library: a C text ends at its first NUL byte, which
    would make it another text."""
    if path and isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, (str, bytes)):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    raw = (os.fsencode(value) if path else value.encode()) if isinstance(value, str) else value
    if b"\0" in raw:
        raise ValueError(f"{what} holds a NUL byte")
    if not raw:
        raise ValueError(f"{what} is empty")
    return raw


def _pages_mask(pages: Iterable[int]) -> int:
    mask = 0
    for page in pages:
        _integer(page, "a page", 0, PAGES - 1)
        mask |= 1 << page
    return mask


# ---------------------------------------------------------------------------
# A module


class Module:
    """One link to one module. Made by :func:`open_server` or
    :func:`open_serial`; a context manager that closes the link.

    The methods block until the step is done and raise :class:`Error` when
    it fails. ``progress``, where a method takes it, is called with the
    step, bytes done and bytes in all as the step goes on (on the calling
    thread); an exception it raises stops the step and is raised from the
    method (the module is then stopped: close it).

    A module serialises its calls: a lock lets one call at a time reach the
    library, so threads that share a module wait for each other (a callback
    must not call the module it reports on). :meth:`stop` takes no lock.
    """

    def __init__(self) -> None:
        lib = _library()
        handle = lib.kvflash_new()
        if not handle:
            raise MemoryError("kvflash_new")
        self._lib = lib
        self._handle: Optional[int] = handle
        self._open = False
        self._lock = threading.Lock()

    # -- the calls ----------------------------------------------------------

    def _call(self, fn_name: str, *args: object, progress: Optional[Progress] = None) -> None:
        with self._lock:
            self._call_locked(fn_name, *args, progress=progress)

    def _call_locked(self, fn_name: str, *args: object, progress: Optional[Progress] = None) -> int:
        handle = self._context()
        failure: List[BaseException] = []
        callback = None
        if progress is not None:

            def report(_user: object, step: bytes, done: int, total: int) -> None:
                if failure:
                    return
                try:
                    progress(_text(step), done, total)
                except BaseException as e:  # noqa: B902: raised again below
                    failure.append(e)
                    self._lib.kvflash_stop(handle)

            callback = _PROGRESS_FN(report)
            self._lib.kvflash_set_progress(handle, callback, None)
        try:
            r = getattr(self._lib, fn_name)(handle, *args)
        finally:
            if callback is not None:
                self._lib.kvflash_set_progress(handle, _PROGRESS_FN(), None)
        if failure:
            raise failure[0]
        if r < 0:
            raise self._error()
        return r

    def _context(self) -> int:
        if self._handle is None:
            raise ValueError("the module's context has been freed")
        return self._handle

    def _error(self, record: Optional[dict] = None) -> Error:
        return _error_of(self._lib, self._handle, record)

    def _open_server(self, host: str, port: int, client: Optional[str], idle_timeout_ms: int) -> None:
        link = Server(host, port, client=client, idle_timeout_ms=idle_timeout_ms)
        self._call(
            "kvflash_open_server",
            link._host,
            link.port,
            link._client,
            link.idle_timeout_ms,
        )
        self._open = True

    def _open_serial(self, device: str, preamble: bool) -> None:
        link = Serial(device, preamble=preamble)
        self._call("kvflash_open_serial", link._device, 1 if link.preamble else 0)
        self._open = True

    # -- erase, program, verify, read ---------------------------------------

    def erase(
        self,
        block: str,
        pages: Optional[Iterable[int]] = None,
        *,
        progress: Optional[Progress] = None,
    ) -> None:
        """Erases a whole block (``"WF"``, ``"AF0"``, ``"AF1"``), or only the
        given pages of it (0 to 63; all 64 is a mass erase, none erases
        nothing)."""
        name = _block_name(block)
        if pages is None:
            self._call("kvflash_erase", name, progress=progress)
            return
        self._call("kvflash_erase_pages", name, _pages_mask(pages), progress=progress)

    def program(
        self,
        target: Union[str, int],
        data: Data,
        *,
        chunk: int = 0,
        more: bool = False,
        progress: Optional[Progress] = None,
    ) -> None:
        """Programs ``data`` to the start of a block (``"AF1"``) or to an
        address inside one (``0x0801F800``: the step is then ``"Program
        User Region"``). The flash must be erased there first.

        ``chunk`` is the download's chunk size (1 to 1504; 0 for 1496).
        ``more`` tells the module that more images follow, as the programs
        do for every image of a run but the last (the call then pauses a
        second after the copy, as they do)."""
        raw = _bytes_of(data)
        flags = _MORE if more else 0
        chunk = _integer(chunk, "the chunk size", 0, 0xFFFFFFFF)
        if isinstance(target, str):
            self._call("kvflash_program", _block_name(target), raw, len(raw), chunk, flags, progress=progress)
        else:
            self._call("kvflash_program_at", _address(target), raw, len(raw), chunk, flags, progress=progress)

    def verify(
        self,
        target: Union[str, int],
        data: Data,
        *,
        progress: Optional[Progress] = None,
    ) -> None:
        """Reads flash back from the start of a block or from an address and
        compares it with ``data``; raises :class:`Error` (``EIO``, the first
        difference in ``detail``) when they differ."""
        raw = _bytes_of(data)
        if isinstance(target, str):
            self._call("kvflash_verify", _block_name(target), raw, len(raw), progress=progress)
        else:
            self._call("kvflash_verify_at", _address(target), raw, len(raw), progress=progress)

    def read(
        self,
        target: Union[str, int],
        length: Optional[int] = None,
        *,
        progress: Optional[Progress] = None,
    ) -> bytes:
        """Reads ``length`` bytes of the module's memory from an address, or
        a whole block by name (``length`` then defaults to the block's
        133,120 bytes). The range must lie inside one region of the
        module's memory map."""
        if isinstance(target, str):
            address = BLOCKS[_block_name(target).decode()]
            size = BLOCK_SIZE if length is None else length
        else:
            if length is None:
                raise TypeError("read(address, length): the length is missing")
            address, size = _address(target), length
        size = _integer(size, "the length", 0, 0xFFFFFFFF)
        buffer = ctypes.create_string_buffer(size)
        self._call("kvflash_read", address, buffer, size, progress=progress)
        return buffer.raw

    def page_map(self, block: str, *, progress: Optional[Progress] = None) -> List[bool]:
        """The block's 64 pages: True where a page holds data (a byte other
        than 0xFF)."""
        bits = ctypes.c_uint64(0)
        self._call("kvflash_page_map", _block_name(block), ctypes.byref(bits), progress=progress)
        return [bool(bits.value >> page & 1) for page in range(PAGES)]

    def read_file(self, address: int, size: int, path: Union[str, os.PathLike],
                  format: str = "raw") -> None:
        """Reads ``size`` bytes from ``address`` (inside one region of the
        memory map) into the file at ``path`` as ``kv_flashread`` writes
        it: ``"raw"`` bytes, or ``"ihex"`` (Intel HEX) or ``"srec"``
        (S-record) with their addresses. An existing file is replaced whole
        or not at all. Blocks for the read (about 12 s for a whole block on
        the serial line)."""
        formats = {"raw": 0, "ihex": 1, "srec": 2}
        if format not in formats:
            raise ValueError(f"format {format!r} is not one of {', '.join(formats)}")
        with self._lock:
            r = self._lib.kvflash_read_file(self._context(), _address(address),
                                            _integer(size, "the size", 1, 0xFFFFFFFF),
                                            _c_text(path, "the path", path=True), formats[format])
            if r < 0:
                raise self._error()

    def run(self, plan: "Plan", events: Optional[Callable[["Event"], None]] = None) -> "Result":
        """Runs ``plan`` on this module's open link (the plan's images,
        erases, read-back and record; the link stays open). Blocks until the
        job is done; raises an :class:`Error` subclass when it fails.
        ``events`` receives each :class:`Event` on this thread."""
        if not isinstance(plan, Plan):
            raise TypeError(f"a kvflash.Plan expected, not {type(plan).__name__}")
        with self._lock:
            return _run(self._lib, self._context(), plan, None, events, self.stop)

    # -- stop, close ---------------------------------------------------------

    def stop(self) -> None:
        """Asks the call under way to stop; any thread may call it. The call
        raises :class:`Error` with ``errno.EINTR``, and so does every later
        call until :meth:`close`."""
        if self._handle is not None:
            self._lib.kvflash_stop(self._handle)

    def close(self) -> None:
        """Closes the link (the server's registration ends, the port is
        released; also after a stop). Raises :class:`Error` when the close
        itself failed; the link is released all the same. Closing twice is
        harmless."""
        with self._lock:
            if self._handle is None or not self._open:
                return
            self._open = False
            r = self._lib.kvflash_close(self._handle)
            if r < 0:
                raise self._error()

    @property
    def closed(self) -> bool:
        """Whether the link is closed."""
        return not self._open

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        if exc is None:
            self.close()
            return
        # A failure is under way: the link is released, and a failure of
        # the close must not hide it.
        try:
            self.close()
        except Exception:  # noqa: BLE001: the body's exception goes on
            pass

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            self._lib.kvflash_free(handle)


def _error_of(lib: ctypes.CDLL, handle: Optional[int], record: Optional[dict] = None) -> Error:
    """The last call's failure as the exception class its result calls for."""
    result = int(lib.kvflash_last_result(handle))
    cls = _ERROR_CLASSES.get(result, Error)
    return cls(
        _text(lib.kvflash_step(handle)),
        int(lib.kvflash_errno(handle)),
        _text(lib.kvflash_message(handle)),
        _text(lib.kvflash_detail(handle)),
        step_name=_text(lib.kvflash_step_name(lib.kvflash_last_step(handle))),
        record=record,
        result=result,
    )


# ---------------------------------------------------------------------------
# Plans and jobs


class Event:
    """What a run reports as it goes (on the thread that runs it).

    ``kind`` is ``"step"`` (a step begins), ``"progress"`` (``done`` of
    ``total`` bytes), ``"resend"`` (the module asked for chunk ``seq``
    again), ``"map"`` (``pages``: a list of 64 booleans) or ``"image"`` (an
    image begins: ``image`` is its file's name, or ``"data"`` for bytes,
    going to ``address``, ``total`` bytes). ``step`` is the stable name of
    the step under way (``"Erase AF1"``, ``"Program AF1"``, ...)."""

    __slots__ = ("kind", "step", "done", "total", "image", "address", "seq", "pages")
    _KINDS = ("step", "progress", "resend", "map", "image")

    def __init__(self, raw: _Event) -> None:
        self.kind = self._KINDS[raw.kind] if 0 <= raw.kind < len(self._KINDS) else str(raw.kind)
        self.step = _text(raw.step_name)
        self.done = int(raw.done)
        self.total = int(raw.total)
        self.image = _text(raw.image) if raw.image else None
        self.address = int(raw.address) if self.kind == "image" else None
        self.seq = int(raw.seq) if self.kind == "resend" else None
        self.pages = [bool(raw.pages >> p & 1) for p in range(PAGES)] if self.kind == "map" else None

    def __repr__(self) -> str:
        return (f"kvflash.Event({self.kind!r}, step={self.step!r}, done={self.done}, "
                f"total={self.total}, image={self.image!r})")


class Result:
    """A job that went through: ``record`` is the record appended to the
    plan's log (a dict; None without a log), ``skipped_bytes`` the blank
    bytes the plan's ``skip_blank`` left out."""

    __slots__ = ("record", "skipped_bytes")

    def __init__(self, record: Optional[dict], skipped_bytes: int) -> None:
        self.record = record
        self.skipped_bytes = skipped_bytes

    def __repr__(self) -> str:
        return f"kvflash.Result(record={self.record!r}, skipped_bytes={self.skipped_bytes})"


class Image:
    """One image of a plan; made by the four constructors below, checked
    when made (the files are read when the job runs, before the link
    opens)."""

    def __init__(self, kind: str, *, block: Optional[int] = None, address: int = 0,
                 path: Optional[bytes] = None, data: bytes = b"") -> None:
        #: "file", "block", "at" or "data".
        self.kind = kind
        self.block_index = block
        self.address = address
        self.path = path
        self.bytes = data

    @staticmethod
    def file(path: Union[str, os.PathLike]) -> "Image":
        """A file that carries its addresses: Intel HEX, S-record or ELF,
        recognised by its contents."""
        return Image("file", path=_c_text(path, "the image's path", path=True))

    @staticmethod
    def block(block: str, path: Union[str, os.PathLike]) -> "Image":
        """A raw file for the start of a block (``"WF"``, ``"AF0"``, ``"AF1"``)."""
        return Image("block", block=_block_index(block), path=_c_text(path, "the image's path", path=True))

    @staticmethod
    def at(address: int, path: Union[str, os.PathLike]) -> "Image":
        """A raw file for an address inside a block."""
        return Image("at", address=_address(address), path=_c_text(path, "the image's path", path=True))

    @staticmethod
    def data(address: int, data: Data) -> "Image":
        """Bytes for an address inside a block (a serial number, a MAC
        address)."""
        return Image("data", address=_address(address), data=_bytes_of(data))

    def __repr__(self) -> str:
        return f"kvflash.Image({self.kind!r}, path={self.path!r}, address={self.address:#x})"


_VERIFY = {None: 0, "all": 1, "written": 2}


class Plan:
    """A whole job, as ``kv_flashprogram``'s command line describes one:
    what to erase, the images in the order they are programmed (the runs
    of :meth:`Image.file` images after all others, in ascending address
    order), the read-back, the unit and the log that the run's record is
    appended to.

    ``erase`` maps a block to ``"all"`` (the mass erase) or to pages (0 to
    63). ``verify`` is None, ``"all"`` (every erased page and every image,
    as ``--verify``) or ``"written"`` (only the bytes written). ``chunk`` is
    the download's chunk size (1 to 1504; 0 for 1496). Everything is
    checked here; ValueError or TypeError when a part cannot be."""

    def __init__(
        self,
        erase: Optional[Dict[str, Union[str, Iterable[int]]]] = None,
        erase_touched: bool = False,
        images: Iterable[Image] = (),
        verify: Optional[str] = None,
        unit: Optional[str] = None,
        log: Optional[Union[str, os.PathLike]] = None,
        skip_blank: bool = False,
        chunk: int = 0,
    ) -> None:
        self.erase: Dict[int, int] = {}
        if erase is not None:
            if not isinstance(erase, dict):
                raise TypeError("erase maps a block to \"all\" or to its pages")
            for block, pages in erase.items():
                if isinstance(pages, str):
                    if pages != "all":
                        raise ValueError(f"erase {block}: \"all\" or pages, not {pages!r}")
                    mask = (1 << PAGES) - 1
                else:
                    mask = _pages_mask(pages)
                self.erase[_block_index(block)] = mask
        for flag, name in ((erase_touched, "erase_touched"), (skip_blank, "skip_blank")):
            if not isinstance(flag, bool):
                raise TypeError(f"{name} must be a bool")
        self.erase_touched = erase_touched
        self.skip_blank = skip_blank
        self.images: List[Image] = list(images)
        for image in self.images:
            if not isinstance(image, Image):
                raise TypeError(f"images holds kvflash.Image values, not {type(image).__name__}")
        blocks = [i.block_index for i in self.images if i.kind == "block"]
        if len(blocks) != len(set(blocks)):
            raise ValueError("one image per block")
        if verify not in _VERIFY:
            raise ValueError(f"verify is None, \"all\" or \"written\", not {verify!r}")
        self.verify = verify
        self.unit = unit
        self._unit = None
        if unit is not None:
            self._unit = _c_text(unit, "the unit")
            if len(self._unit) > 128:
                raise ValueError("the unit holds more than 128 bytes")
        self.log = log
        self._log = None if log is None else _c_text(log, "the log's path", path=True)
        self.chunk = _integer(chunk, "the chunk size", 0, 1504)

    def _build(self, lib: ctypes.CDLL, link: Optional["Server | Serial"]) -> int:
        """The plan in the library: a kvflash_plan that the caller frees."""
        plan = lib.kvflash_plan_new()
        if not plan:
            raise MemoryError("kvflash_plan_new")
        try:
            calls = []
            if isinstance(link, Server):
                calls.append(("server", lib.kvflash_plan_server(plan, link._host, link.port, link._client, link.idle_timeout_ms)))
            elif isinstance(link, Serial):
                calls.append(("serial", lib.kvflash_plan_serial(plan, link._device, 1 if link.preamble else 0)))
            for block, mask in self.erase.items():
                calls.append(("erase", lib.kvflash_plan_erase(plan, block, mask)))
            calls.append(("erase_touched", lib.kvflash_plan_erase_touched(plan, int(self.erase_touched))))
            for image in self.images:
                if image.kind == "file":
                    r = lib.kvflash_plan_image_file(plan, image.path)
                elif image.kind == "block":
                    r = lib.kvflash_plan_image_block(plan, image.block_index, image.path)
                elif image.kind == "at":
                    r = lib.kvflash_plan_image_at(plan, image.address, image.path)
                else:
                    r = lib.kvflash_plan_data(plan, image.address, image.bytes, len(image.bytes))
                calls.append((image.kind, r))
            calls.append(("verify", lib.kvflash_plan_verify(plan, _VERIFY[self.verify])))
            calls.append(("chunk", lib.kvflash_plan_chunk(plan, self.chunk)))
            calls.append(("unit", lib.kvflash_plan_unit(plan, self._unit)))
            calls.append(("log", lib.kvflash_plan_log(plan, self._log)))
            calls.append(("skip_blank", lib.kvflash_plan_skip_blank(plan, int(self.skip_blank))))
            for what, r in calls:
                if r != 0:
                    raise ValueError(f"the plan's {what}: {_text(lib.kvflash_strerror(r))}")
        except BaseException:
            lib.kvflash_plan_free(plan)
            raise
        return plan


class Server:
    """The debug server at ``host:port``, registered with as ``client``
    (default ``"kv_flashprogram"``); ``idle_timeout_ms`` bounds every wait
    for the server, connecting included (0: no bound)."""

    def __init__(self, host: str = "localhost", port: int = 7413, *,
                 client: Optional[str] = None, idle_timeout_ms: int = 0) -> None:
        self._host = _c_text(host, "the host")
        self.host = host
        self.port = _integer(port, "the port", 1, 65535)
        self._client = None if client is None else _c_text(client, "the client")
        self.client = client
        self.idle_timeout_ms = _integer(idle_timeout_ms, "idle_timeout_ms", 0, 0xFFFFFFFF)

    def __repr__(self) -> str:
        return f"kvflash.Server({self.host!r}, {self.port})"


class Serial:
    """The serial line ``device`` at 115200 baud; ``preamble`` sends the
    wake-up preamble before every frame, for a module in deep sleep."""

    def __init__(self, device: Union[str, os.PathLike], preamble: bool = True) -> None:
        self._device = _c_text(device, "the device", path=True)
        if len(self._device) > 255:
            raise ValueError("the device's name is longer than 255 bytes")
        self.device = device
        if not isinstance(preamble, bool):
            raise TypeError("preamble must be a bool")
        self.preamble = preamble

    def __repr__(self) -> str:
        return f"kvflash.Serial({self.device!r}, preamble={self.preamble})"


def _run(lib: ctypes.CDLL, handle: int, plan: Plan, link: Optional[Union[Server, Serial]],
         events: Optional[Callable[[Event], None]], stop: Callable[[], None]) -> Result:
    """Runs plan on the context (open it first when link is given)."""
    failure: List[BaseException] = []
    callback = None
    if events is not None:

        def report(_user: object, raw: "ctypes._Pointer[_Event]") -> None:
            if failure:
                return
            try:
                events(Event(raw.contents))
            except BaseException as e:  # noqa: B902: raised again below
                failure.append(e)
                stop()

        callback = _EVENT_FN(report)
        lib.kvflash_set_events(handle, callback, None)
    c_plan = plan._build(lib, link)
    try:
        r = lib.kvflash_run_link(handle, c_plan) if link is not None else lib.kvflash_run(handle, c_plan)
    finally:
        lib.kvflash_plan_free(c_plan)
        if callback is not None:
            lib.kvflash_set_events(handle, _EVENT_FN(), None)
    raw_record = _text(lib.kvflash_record(handle))
    record = json.loads(raw_record) if raw_record else None
    if failure:
        raise failure[0]
    if r < 0:
        raise _error_of(lib, handle, record)
    return Result(record, int(lib.kvflash_skipped_bytes(handle)))


class Job:
    """A plan on a link: :meth:`run` opens the link, runs the plan, closes
    the link and appends the record (also when the link does not come up).
    :meth:`stop` may be called from any thread at any time."""

    def __init__(self, link: Union[Server, Serial], plan: Plan) -> None:
        if not isinstance(link, (Server, Serial)):
            raise TypeError(f"a kvflash.Server or kvflash.Serial expected, not {type(link).__name__}")
        if not isinstance(plan, Plan):
            raise TypeError(f"a kvflash.Plan expected, not {type(plan).__name__}")
        self.link = link
        self.plan = plan
        self._lib = _library()
        self._lock = threading.Lock()
        self._handle: Optional[int] = None
        self._stopped = False

    def run(self, events: Optional[Callable[[Event], None]] = None) -> Result:
        """Runs the job and blocks until it is done, failed or stopped:
        seconds for an erase, about 12 s per block on the serial line.
        Raises a subclass of :class:`Error` on failure (``.record`` holds
        the failed record when the plan names a log)."""
        handle = self._lib.kvflash_new()
        if not handle:
            raise MemoryError("kvflash_new")
        with self._lock:
            self._handle = handle
            if self._stopped:
                self._lib.kvflash_stop(handle)
        try:
            return _run(self._lib, handle, self.plan, self.link, events, self.stop)
        finally:
            with self._lock:
                self._handle = None
            self._lib.kvflash_free(handle)

    def stop(self) -> None:
        """Asks the job to stop, from any thread: a run under way raises
        :class:`StoppedError`; a run that has not begun stops at once."""
        with self._lock:
            self._stopped = True
            if self._handle is not None:
                self._lib.kvflash_stop(self._handle)


def open_server(
    host: str = "localhost",
    port: int = 7413,
    *,
    client: Optional[str] = None,
    idle_timeout_ms: int = 0,
) -> Module:
    """A module behind the debug server at ``host:port``, identified and
    registered as ``client`` (default ``"kv_flashprogram"``), as
    ``kv_flashprogram -s HOST -p PORT`` does. ``idle_timeout_ms`` bounds
    every wait for the server, connecting included (0: no bound)."""
    m = Module()
    try:
        m._open_server(host, port, client, idle_timeout_ms)
    except BaseException:
        m.__del__()
        raise
    return m


def open_serial(device: str, *, preamble: bool = True) -> Module:
    """A module on the serial line ``device`` at 115200 baud, as
    ``kv_flashprogram -S DEVICE`` does; ``preamble`` sends the wake-up
    preamble before every frame (``-d1``, the programs' default), for a
    module in deep sleep."""
    m = Module()
    try:
        m._open_serial(device, preamble)
    except BaseException:
        m.__del__()
        raise
    return m
from .layout import Layout, LayoutError  # noqa: E402,F401  (blocks of per-unit fields: layout.py)
