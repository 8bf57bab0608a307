"""The C library (libkvflash) through :mod:`ctypes`: where it is looked
for, the types of its functions, and what its texts and codes mean."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import List, Optional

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
        "kvflash_limit": (ctypes.c_uint64, [ctypes.c_int]),
        "kvflash_block_address": (ctypes.c_uint32, [ctypes.c_int]),
        "kvflash_block_name": (ctypes.c_char_p, [ctypes.c_int]),
        "kvflash_range_readable": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_uint64]),
        "kvflash_plan_check": (ctypes.c_int, [p, p]),
        "kvflash_plan_description": (ctypes.c_char_p, [p]),
        "kvflash_read_file": (
            ctypes.c_int,
            [p, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_int],
        ),
    }
    for name, (restype, argtypes) in table.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    # Functions that a library of this version may not have yet: declared
    # where it has them; _has() tells which.
    optional = {
        "kvflash_plan_pause_every_image": (ctypes.c_int, [p, ctypes.c_int]),
    }
    for name, (restype, argtypes) in optional.items():
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.restype = restype
            fn.argtypes = argtypes


def _has(name: str) -> bool:
    """Whether the library in use has the function ``name``."""
    return getattr(_library(), name, None) is not None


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
