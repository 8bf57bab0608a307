"""The record of a run that ended before the engine could write one (its
pool numbers could not be drawn, the library could not be loaded, a fault
of the station), in the record format the library writes, so that every
run that started leaves its record. The station appends it to the log as
it appends the records it settles (:func:`.poolrecord.append_record`, the
library's chain and lock).
"""

from __future__ import annotations

import datetime
import socket
from typing import Any, Dict, List, Optional

from .job import PlanConfig, SlotConfig


def _now() -> str:
    t = datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def make(slot: SlotConfig, plan: PlanConfig, unit: Optional[str], result: str, error: str,
         seconds: float) -> Dict[str, Any]:
    """The record of a run that ended without one from the engine: nothing
    was erased or programmed ("images" is empty, as for a refused plan)."""
    import kvflash

    erase: List[Dict[str, Any]] = []
    for block, pages in plan.erase.items():
        erase.append({"block": block, "pages": pages if pages == "all" else list(pages)})
    link = {"serial": slot.serial} if slot.serial else {"server": f"{slot.host}:{slot.port}"}
    return {
        "time": _now(),
        "program": "kv_station",
        "version": kvflash.__version__,
        "host": socket.gethostname(),
        "unit": unit or None,
        "link": link,
        "erase": erase,
        "images": [],
        "result": result,
        "exit": 1,
        "error": error,
        "seconds": round(max(seconds, 0.0), 3),
        "errorImage": None,
    }
