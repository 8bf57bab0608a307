"""The module's flash and the library's bounds: the blocks and their
start addresses, the pages, the download's chunk, the unit's length."""

from __future__ import annotations

#: The flash blocks and their start addresses.
BLOCKS = {"WF": 0x03000000, "AF0": 0x06000000, "AF1": 0x08000000}
#: Bytes in a flash block: 64 pages and 2048 bytes past them.
BLOCK_SIZE = 0x20800
#: Bytes in an erasable page, and pages in a block.
PAGE_SIZE = 2048
PAGES = 64
#: The download's chunk size: from CHUNK_MIN to CHUNK_MAX bytes, CHUNK_DEFAULT
#: when a plan or a call gives 0.
CHUNK_MIN = 1
CHUNK_MAX = 1504
CHUNK_DEFAULT = 1496
#: Bytes in a unit's id, at most.
UNIT_MAX = 128
#: Bytes in a serial device's name, at most.
DEVICE_MAX = 255
