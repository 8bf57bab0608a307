"""What a call or a run reports as it goes (:data:`Progress`,
:class:`Event`) and what a run that went through leaves (:class:`Result`)."""

from __future__ import annotations

from typing import Callable, Optional

from ._lib import _Event, _text
from . import limits

#: A progress callback: the step under way (``"Program AF1"``), bytes done,
#: bytes in all. The download's resend notice comes as the step
#: ``"resending seqNbr: N"``.
Progress = Callable[[str, int, int], None]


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
        self.pages = [bool(raw.pages >> p & 1) for p in range(limits.PAGES)] if self.kind == "map" else None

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

