"""Checks of the arguments of plans and calls, made before anything goes
to the library: each refusal is a :class:`~kvflash.PlanError`."""

from __future__ import annotations

import os
from typing import Iterable, Union

from .errors import _refused, _refused_type
from . import limits

#: Bytes to program or compare.
Data = Union[bytes, bytearray, memoryview]


def _block_name(block: str) -> bytes:
    if not isinstance(block, str):
        raise _refused_type(f"a flash block is named by a str ({', '.join(limits.BLOCKS)}), not {type(block).__name__}")
    name = block.upper()
    if name not in limits.BLOCKS:
        raise _refused(f"no flash block {block!r} (one of {', '.join(limits.BLOCKS)})")
    return name.encode()


def _block_index(block: str) -> int:
    return list(limits.BLOCKS).index(_block_name(block).decode())


def _bytes_of(data: Data) -> bytes:
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise _refused_type(f"bytes expected, not {type(data).__name__}")
    return data if isinstance(data, bytes) else bytes(data)


def _integer(value: object, what: str, low: int, high: int) -> int:
    """``value`` as an int from low to high: a refusal for what is no int
    (a bool included) or is out of range. ctypes would cut a larger
    number to its low bits without a word, and program another address."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise _refused_type(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise _refused(f"{what} {value} is not from {low} to {high}")
    return value


def _address(value: object) -> int:
    return _integer(value, "the address", 0, 0xFFFFFFFF)


def _c_text(value: object, what: str, *, path: bool = False) -> bytes:
    """A text for the C library: a C text ends at its first NUL byte, which
    would make it another text."""
    if path and isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, (str, bytes)):
        raise _refused_type(f"{what} must be a str, not {type(value).__name__}")
    raw = (os.fsencode(value) if path else value.encode()) if isinstance(value, str) else value
    if b"\0" in raw:
        raise _refused(f"{what} holds a NUL byte")
    if not raw:
        raise _refused(f"{what} is empty")
    return raw


def _pages_mask(pages: Iterable[int]) -> int:
    mask = 0
    for page in pages:
        _integer(page, "a page", 0, limits.PAGES - 1)
        mask |= 1 << page
    return mask

