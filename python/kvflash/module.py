"""One link to one module (:class:`Module`), opened by :func:`open_server`
or :func:`open_serial`: erase, program, verify and read back call by call."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Callable, Iterable, List, Optional, Union

from . import limits
from ._checks import Data, _address, _block_name, _bytes_of, _c_text, _integer, _pages_mask
from ._lib import _PROGRESS_FN, _library, _text
from .errors import Error, _error_of, _refused
from .events import Event, Progress, Result
from .job import _run
from .plan import Plan, Serial, Server

# kvflash_program's flag: more images follow (kvflash.h).
_MORE = 1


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
            address = limits.BLOCKS[_block_name(target).decode()]
            size = limits.BLOCK_SIZE if length is None else length
        else:
            if length is None:
                raise TypeError("read(address, length): the length is missing")
            address, size = _address(target), length
        size = _integer(size, "the length", 0, 0xFFFFFFFF)
        with self._lock:
            # The range is asked of the library before the buffer is set
            # aside, so a read that cannot be allocates nothing. One that
            # does not fit is refused by kvflash_read with no buffer: the
            # library's failure, in its order (a closed link first).
            if size > 0 and not self._lib.kvflash_range_readable(address, size):
                self._lib.kvflash_read(self._context(), address, None, size)
                raise self._error()
            buffer = ctypes.create_string_buffer(size)
            self._call_locked("kvflash_read", address, buffer, size, progress=progress)
        return buffer.raw

    def page_map(self, block: str, *, progress: Optional[Progress] = None) -> List[bool]:
        """The block's 64 pages: True where a page holds data (a byte other
        than 0xFF)."""
        bits = ctypes.c_uint64(0)
        self._call("kvflash_page_map", _block_name(block), ctypes.byref(bits), progress=progress)
        return [bool(bits.value >> page & 1) for page in range(limits.PAGES)]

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
            raise _refused(f"format {format!r} is not one of {', '.join(formats)}")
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
