"""``kv_station pool JOB status|release``: the pool as an operator sees it.

release takes one number, a span of numbers (``FIRST..LAST``, both in the
range's own writing: ``02:4B:56:00:00:01..02:4B:56:00:00:09`` or
``SN-000001..SN-000009``), or every number of one unit (``--unit UNIT``, in
every range). ``..`` parts a span, as neither a MAC address (colons) nor a
prefix (which may hold '-') can be told from it otherwise: a prefix with
".." in it is written with the numbers' digits alone.
"""

from __future__ import annotations

import sys
from typing import List, Optional, Tuple

from .job import RangeConfig


def _fail(text: str, status: int = 1) -> int:
    print(f"kv_station: {text}", file=sys.stderr)
    return status


def parse_number(r: RangeConfig, text: str) -> Optional[int]:
    """A number of the range as the range writes it (or its digits alone
    for a serial number); None when it is not one."""
    if r.kind == "mac":
        digits = text.replace(":", "")
        if len(digits) == 12:
            try:
                return int(digits, 16)
            except ValueError:
                return None
        return None
    if r.prefix and text.startswith(r.prefix):
        text = text[len(r.prefix):]
    return int(text) if text.isdigit() else None


def parse_span(r: RangeConfig, text: str) -> Optional[Tuple[int, int]]:
    """NUMBER or FIRST..LAST: the first and last value, or None."""
    first_text, sep, last_text = text.partition("..")
    first = parse_number(r, first_text)
    last = parse_number(r, last_text) if sep else first
    if first is None or last is None or last < first:
        return None
    return first, last


def release(job, pool, range_name: Optional[str], span: Optional[str], unit: Optional[str],
            force: bool) -> int:
    """Releases what the command line names; prints a line per number.
    1 when a number was refused or nothing was there to release."""
    from .pool import PoolError

    targets: List[Tuple[RangeConfig, int]] = []
    left = 0
    if unit is not None:
        for n in pool.numbers():
            r = job.pool.ranges.get(n["range"])
            if r is not None and n["unit"] == unit and n["state"] in ("quarantined", "reserved"):
                targets.append((r, n["value"]))
        if not targets:
            return _fail(f"unit {unit}: no quarantined or reserved number")
    else:
        r = job.pool.ranges.get(range_name or "")
        if r is None:
            return _fail(f"no pool range {range_name!r}", 2)
        values = parse_span(r, span or "")
        if values is None:
            return _fail(f"{span!r} is not a number or FIRST..LAST of range {r.name}", 2)
        first, last = values
        if first == last:
            targets.append((r, first))  # one number: its own refusal if it is not there
        else:
            for n in pool.numbers(r.name):
                if first <= n["value"] <= last:
                    if n["state"] in ("quarantined", "reserved"):
                        targets.append((r, n["value"]))
                    else:
                        left += 1
            if not targets:
                return _fail(f"pool range {r.name}: no quarantined or reserved number from "
                             f"{r.text(first)} to {r.text(last)}")
    refused = 0
    for r, value in targets:
        try:
            was = pool.release(r.name, value, force=force)
        except PoolError as e:
            refused += 1
            print(f"kv_station: {e}", file=sys.stderr)
            continue
        print(f"pool range {r.name}: {r.text(value)} released (was {was})")
    if len(targets) > 1 or left:
        print(f"{len(targets) - refused} released, {refused} refused"
              + (f", {left} committed or free left as they are" if left else ""))
    return 1 if refused else 0
