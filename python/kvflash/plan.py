"""A whole job as data (:class:`Plan`, its :class:`Image` values) and the
links it may run on (:class:`Server`, :class:`Serial`)."""

from __future__ import annotations

import ctypes
import json
import os
from typing import Dict, Iterable, List, Optional, Union

from . import limits
from ._checks import Data, _address, _block_index, _bytes_of, _c_text, _integer, _pages_mask
from ._lib import _has, _library, _text
from .errors import PlanError, _refused, _refused_type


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
    the download's chunk size (1 to 1504; 0 for 1496). ``pause_every_image``
    pauses after every image as the programs once did, instead of staging
    the runs of one block together (a library that cannot refuses it).
    Everything is checked here; :class:`PlanError` (a ValueError, or a
    TypeError as well for a value of the wrong type) when a part cannot
    be."""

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
        pause_every_image: bool = False,
    ) -> None:
        self.erase: Dict[int, int] = {}
        if erase is not None:
            if not isinstance(erase, dict):
                raise _refused_type("erase maps a block to \"all\" or to its pages")
            for block, pages in erase.items():
                if isinstance(pages, str):
                    if pages != "all":
                        raise _refused(f"erase {block}: \"all\" or pages, not {pages!r}")
                    mask = (1 << limits.PAGES) - 1
                else:
                    mask = _pages_mask(pages)
                self.erase[_block_index(block)] = mask
        for flag, name in ((erase_touched, "erase_touched"), (skip_blank, "skip_blank"),
                           (pause_every_image, "pause_every_image")):
            if not isinstance(flag, bool):
                raise _refused_type(f"{name} must be a bool")
        self.erase_touched = erase_touched
        self.skip_blank = skip_blank
        if pause_every_image and not _has("kvflash_plan_pause_every_image"):
            raise _refused("pause_every_image: not supported by this library")
        self.pause_every_image = pause_every_image
        self.images: List[Image] = list(images)
        for image in self.images:
            if not isinstance(image, Image):
                raise _refused_type(f"images holds kvflash.Image values, not {type(image).__name__}")
        blocks = [i.block_index for i in self.images if i.kind == "block"]
        if len(blocks) != len(set(blocks)):
            raise _refused("one image per block")
        if verify not in _VERIFY:
            raise _refused(f"verify is None, \"all\" or \"written\", not {verify!r}")
        self.verify = verify
        self.unit = unit
        self._unit = None
        if unit is not None:
            self._unit = _c_text(unit, "the unit")
            if len(self._unit) > limits.UNIT_MAX:
                raise _refused(f"the unit holds more than {limits.UNIT_MAX} bytes")
        self.log = log
        self._log = None if log is None else _c_text(log, "the log's path", path=True)
        self.chunk = _integer(chunk, "the chunk size", 0, limits.CHUNK_MAX)
        if 0 < self.chunk < limits.CHUNK_MIN:
            raise _refused(f"the chunk size {chunk} is below {limits.CHUNK_MIN}")

    def check(self, link: Optional[Union["Server", "Serial"]] = None) -> dict:
        """Makes every check that a run of this plan makes before the link
        opens (on ``link`` when given), and opens and sends nothing: every
        image file read and placed, overlaps, blocks, formats, the log's
        file or folder (nothing is written). Returns what the run would do
        as a dict (the library's description: ``"erases"``, ``"images"``
        in the order of programming, ``"verify"``, ``"chunk"``, ...);
        raises :class:`PlanError` with the library's message and step when
        the run would be refused."""
        if link is not None and not isinstance(link, (Server, Serial)):
            raise _refused_type(f"a kvflash.Server or kvflash.Serial expected, not {type(link).__name__}")
        lib = _library()
        handle = lib.kvflash_new()
        if not handle:
            raise MemoryError("kvflash_new")
        try:
            plan = self._build(lib, link)
            try:
                r = lib.kvflash_plan_check(handle, plan)
            finally:
                lib.kvflash_plan_free(plan)
            if r != 0:
                raise PlanError(
                    _text(lib.kvflash_step(handle)),
                    int(lib.kvflash_errno(handle)),
                    _text(lib.kvflash_message(handle)),
                    _text(lib.kvflash_detail(handle)),
                    step_name=_text(lib.kvflash_step_name(lib.kvflash_last_step(handle))),
                    result=int(r),
                )
            return json.loads(_text(lib.kvflash_plan_description(handle)))
        finally:
            lib.kvflash_free(handle)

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
            if self.pause_every_image:
                calls.append(("pause_every_image", lib.kvflash_plan_pause_every_image(plan, 1)))
            for what, r in calls:
                if r != 0:
                    raise _refused(f"the plan's {what}: {_text(lib.kvflash_strerror(r))}", result=r)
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
        if len(self._device) > limits.DEVICE_MAX:
            raise _refused(f"the device's name is longer than {limits.DEVICE_MAX} bytes")
        self.device = device
        if not isinstance(preamble, bool):
            raise _refused_type("preamble must be a bool")
        self.preamble = preamble

    def __repr__(self) -> str:
        return f"kvflash.Serial({self.device!r}, preamble={self.preamble})"

