"""The module's flash and the library's bounds, as the library has them
(``kvflash_limit``, ``kvflash_block_name``, ``kvflash_block_address``):

``BLOCKS``
    the flash blocks and their start addresses (``{"WF": 0x03000000, ...}``);
``BLOCK_SIZE``, ``PAGE_SIZE``, ``PAGES``, ``BLOCK_COUNT``
    bytes in a flash block, bytes in an erasable page, pages in a block,
    blocks;
``CHUNK_MIN``, ``CHUNK_MAX``, ``CHUNK_DEFAULT``
    the download's chunk: its bounds, and the size a plan or a call that
    gives 0 gets;
``UNIT_MAX``, ``DEVICE_MAX``
    bytes in a unit's id and in a serial device's name, at most;
``SERIAL_BAUD``
    the serial line's rate.

They are read from the library on first use, not at import, so that a
caller that only imports the package (``kv_station report``) needs no
library.
"""

from __future__ import annotations

import threading
from typing import Any, Dict, List

from ._lib import _library

# kvflash.h: enum kvflash_limit, and the name each value has here.
_LIMITS = {
    "CHUNK_MIN": 0,      # KVFLASH_LIMIT_CHUNK_MIN
    "CHUNK_MAX": 1,      # KVFLASH_LIMIT_CHUNK_MAX
    "CHUNK_DEFAULT": 2,  # KVFLASH_LIMIT_CHUNK_DEFAULT
    "UNIT_MAX": 3,       # KVFLASH_LIMIT_UNIT_MAX
    "DEVICE_MAX": 4,     # KVFLASH_LIMIT_DEVICE_MAX
    "BLOCK_SIZE": 5,     # KVFLASH_LIMIT_BLOCK_SIZE
    "PAGE_SIZE": 6,      # KVFLASH_LIMIT_PAGE_SIZE
    "PAGES": 7,          # KVFLASH_LIMIT_PAGES
    "BLOCK_COUNT": 8,    # KVFLASH_LIMIT_BLOCK_COUNT
    "SERIAL_BAUD": 9,    # KVFLASH_LIMIT_SERIAL_BAUD
}

#: Every name this module gives.
NAMES = ("BLOCKS", *_LIMITS)

_values: Dict[str, Any] = {}
_lock = threading.Lock()


def _load() -> Dict[str, Any]:
    with _lock:
        if not _values:
            lib = _library()
            values: Dict[str, Any] = {name: int(lib.kvflash_limit(which)) for name, which in _LIMITS.items()}
            # kvflash.h: enum kvflash_block counts from 0.
            values["BLOCKS"] = {lib.kvflash_block_name(block).decode(): int(lib.kvflash_block_address(block))
                                for block in range(values["BLOCK_COUNT"])}
            _values.update(values)
        return _values


def __getattr__(name: str) -> Any:
    if name in NAMES:
        return _load()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted([*globals(), *NAMES])
