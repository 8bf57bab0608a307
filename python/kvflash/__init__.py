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

Every failure raises :class:`Error`, whose ``step``, ``errno`` and message
are the programs' (``"Program AF1: Protocol error"``). Modules share
nothing: two modules may be driven from two threads at once (the library
runs without the interpreter's lock). :meth:`Module.stop` may be called
from any thread.

The library is looked for, in this order: the file that the
``KVFLASH_LIBRARY`` environment variable names (only there, when it is
set); the library directory of the prefix this package was installed into
(``make install``, the Debian package); the system's loader path
(``libkvflash.so.0``; ``libkvflash.dll`` on Windows).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import Callable, Iterable, List, Optional, Union

from ._version import __version__  # written by the build from CMakeLists.txt

__all__ = [
    "BLOCKS",
    "BLOCK_SIZE",
    "Error",
    "Module",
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


class Error(Exception):
    """A step that failed, as the programs report it.

    ``str(error)`` is the programs' failure line, ``"STEP: TEXT"``.
    """

    #: The step that failed: ``"Program AF1"``, ``"ZSIF_Identify"``, ...
    step: str
    #: The error number (``errno.EPROTO``, ``errno.EINTR`` after a stop, ...).
    errno: int
    #: The failure line, ``"Program AF1: Protocol error"``.
    message: str
    #: Lines that explain it further (``"Error Uploading Image (error: -1)"``,
    #: or the first difference of a verify); ``""`` when there are none.
    detail: str

    def __init__(self, step: str, errno: int, message: str, detail: str = "") -> None:
        super().__init__(message)
        self.step = step
        self.errno = errno
        self.message = message
        self.detail = detail

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return f"kvflash.Error(step={self.step!r}, errno={self.errno}, message={self.message!r})"


# ---------------------------------------------------------------------------
# The library

_PROGRESS_FN = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint64
)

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
    name = block.upper()
    if name not in BLOCKS:
        raise ValueError(f"no flash block {block!r} (one of {', '.join(BLOCKS)})")
    return name.encode()


def _bytes_of(data: Data) -> bytes:
    return data if isinstance(data, bytes) else bytes(data)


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
    """

    def __init__(self) -> None:
        lib = _library()
        handle = lib.kvflash_new()
        if not handle:
            raise MemoryError("kvflash_new")
        self._lib = lib
        self._handle: Optional[int] = handle
        self._open = False

    # -- the calls ----------------------------------------------------------

    def _call(self, fn_name: str, *args: object, progress: Optional[Progress] = None) -> None:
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

    def _context(self) -> int:
        if self._handle is None:
            raise ValueError("the module's context has been freed")
        return self._handle

    def _error(self) -> Error:
        h = self._handle
        return Error(
            _text(self._lib.kvflash_step(h)),
            int(self._lib.kvflash_errno(h)),
            _text(self._lib.kvflash_message(h)),
            _text(self._lib.kvflash_detail(h)),
        )

    def _open_server(self, host: str, port: int, client: Optional[str], idle_timeout_ms: int) -> None:
        self._call(
            "kvflash_open_server",
            host.encode(),
            port,
            client.encode() if client is not None else None,
            idle_timeout_ms,
        )
        self._open = True

    def _open_serial(self, device: str, preamble: bool) -> None:
        self._call("kvflash_open_serial", os.fsencode(device), 1 if preamble else 0)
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
        mask = 0
        for page in pages:
            if not 0 <= page < PAGES:
                raise ValueError(f"page {page} is not one of 0 to {PAGES - 1}")
            mask |= 1 << page
        self._call("kvflash_erase_pages", name, mask, progress=progress)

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
        if isinstance(target, str):
            self._call("kvflash_program", _block_name(target), raw, len(raw), chunk, flags, progress=progress)
        else:
            self._call("kvflash_program_at", target, raw, len(raw), chunk, flags, progress=progress)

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
            self._call("kvflash_verify_at", target, raw, len(raw), progress=progress)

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
            address, size = target, length
        if size < 0:
            raise ValueError("a negative length")
        buffer = ctypes.create_string_buffer(size)
        self._call("kvflash_read", address, buffer, size, progress=progress)
        return buffer.raw

    def page_map(self, block: str, *, progress: Optional[Progress] = None) -> List[bool]:
        """The block's 64 pages: True where a page holds data (a byte other
        than 0xFF)."""
        bits = ctypes.c_uint64(0)
        self._call("kvflash_page_map", _block_name(block), ctypes.byref(bits), progress=progress)
        return [bool(bits.value >> page & 1) for page in range(PAGES)]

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
        except Error:
            pass

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            self._handle = None
            self._lib.kvflash_free(handle)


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
