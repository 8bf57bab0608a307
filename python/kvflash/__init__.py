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
:class:`ValueError`) for every refusal of a plan or of an argument,
here or by the library's check before the link opens (one for a value of
the wrong type is a :class:`TypeError` as well). Its ``step``, ``errno``
and message are the programs' (``"Program AF1: Protocol error"``).
Arguments are checked before anything goes on the wire. Modules share nothing: two modules may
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
# The package's modules, each one job: _lib (the C library through ctypes),
# errors (the exception classes), limits (the flash and the library's
# bounds), _checks (arguments checked before the library sees them), events
# (what a run reports), plan (plans, images, links), job (a plan run on a
# link) and module (a link call by call). Every name a caller used from
# kvflash is still here.
from ._version import __version__  # written by the build from CMakeLists.txt
from ._checks import Data
from ._lib import _library, library_version
from .errors import Error, LinkError, PlanError, StoppedError, VerifyError
from .events import Event, Progress, Result
from .job import Job
from . import limits
from .module import Module, open_serial, open_server
from .plan import Image, Plan, Serial, Server

# The classes are kvflash's, wherever they are written: their names in
# tracebacks, reprs and pickles stay kvflash.Error, kvflash.Plan, ...
for _cls in (Error, LinkError, PlanError, StoppedError, VerifyError, Event, Result, Job, Module,
             Image, Plan, Serial, Server):
    _cls.__module__ = __name__
del _cls


def __getattr__(name: str) -> object:
    """The limits (``kvflash.BLOCKS``, ``kvflash.CHUNK_MAX``, ...): read from
    the library on first use (:mod:`kvflash.limits`)."""
    if name in limits.NAMES:
        return getattr(limits, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list:
    return sorted([*globals(), *limits.NAMES])


__all__ = [
    "BLOCKS",
    "BLOCK_COUNT",
    "BLOCK_SIZE",
    "CHUNK_DEFAULT",
    "CHUNK_MAX",
    "CHUNK_MIN",
    "DEVICE_MAX",
    "SERIAL_BAUD",
    "UNIT_MAX",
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
from .layout import Layout, LayoutError  # noqa: E402,F401  (blocks of per-unit fields: layout.py)
