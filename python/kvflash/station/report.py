"""The yield report: one HTML page from a log of run records, with its
charts drawn as inline SVG, readable offline (nothing is fetched).

- yield per hour: runs passed and failed in each hour (UTC), stacked, with
  the hour's yield;
- failures by step: the step of each failure line ("Program AF1" of
  "Program AF1: Protocol error");
- time per unit: how many runs took how long;
- the units: each unit's runs, its last result and failure line.

Yield is passed runs over all runs; first-pass yield is units that passed
on their first run over units. A run that an operator stopped (result
"interrupted") is no failure of the unit: it is counted apart and left out
of the yields, the failures by step, the hours and the times; a unit's
first run is its first that was not stopped.
"""

from __future__ import annotations

import collections
import html
import json
import math
from pathlib import Path
from typing import Any, Dict, Iterable, List, Tuple

from .station import failure_step

_OK = "#2e7d32"
_BAD = "#c62828"
_INK = "#1d2329"
_DIM = "#5f6b76"


def _e(value: Any) -> str:
    return html.escape("" if value is None else str(value), quote=True)


# A run's seconds beyond this (about 31 years) are no run's: such a record,
# like one with a number that is not finite, is counted as a line that is
# not a record (the report's sums and charts stay finite).
_MAX_SECONDS = 1e9


def _no_constant(text: str) -> Any:
    raise ValueError(f"{text} is not a number")


def _finite(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):  # 1e999
        raise ValueError(f"{text} is not finite")
    return value


def _is_record(record: Any) -> bool:
    if not isinstance(record, dict) or "result" not in record:
        return False
    seconds = record.get("seconds")
    if isinstance(seconds, (int, float)) and not isinstance(seconds, bool):
        return 0 <= seconds <= _MAX_SECONDS
    return True


def read_log(path: Path) -> Tuple[List[Dict[str, Any]], int]:
    """The records of a log, and how many lines were not records (a line
    whose numbers are not finite, NaN, Infinity or 1e999, or whose seconds
    no run can take, is none)."""
    records, bad = [], 0
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.strip():
                continue
            try:
                record = json.loads(line, parse_constant=_no_constant, parse_float=_finite)
            except (ValueError, RecursionError):
                bad += 1
                continue
            if _is_record(record):
                records.append(record)
            else:
                bad += 1
    return records, bad


def _stopped(record: Dict[str, Any]) -> bool:
    return record.get("result") == "interrupted"


def _bars_by_hour(records: List[Dict[str, Any]]) -> str:
    hours: Dict[str, List[int]] = collections.OrderedDict()
    for r in sorted(records, key=lambda r: str(r.get("time") or "")):
        hour = str(r.get("time") or "unknown")[:13]
        counts = hours.setdefault(hour, [0, 0])
        counts[0 if r.get("result") == "ok" else 1] += 1
    if not hours:
        return '<p class="empty">No runs.</p>'
    width, height, left, bottom = max(360, 70 * len(hours) + 60), 220, 40, 40
    most = max(sum(c) for c in hours.values())
    scale = (height - bottom - 20) / most
    slot = (width - left - 10) / len(hours)
    parts = [f'<svg class="chart" id="chart-yield" role="img" aria-label="Yield per hour" '
             f'viewBox="0 0 {width} {height}" width="{width}" height="{height}">']
    parts.append(f'<line x1="{left}" y1="{height - bottom}" x2="{width - 10}" y2="{height - bottom}" stroke="{_DIM}"/>')
    for i, (hour, (ok, bad)) in enumerate(hours.items()):
        w = min(slot * 0.7, 60)
        x = left + i * slot + (slot - w) / 2
        y_ok = height - bottom - ok * scale
        y_bad = y_ok - bad * scale
        parts.append(f'<rect class="ok" x="{x:.1f}" y="{y_ok:.1f}" width="{w:.1f}" height="{ok * scale:.1f}" fill="{_OK}">'
                     f'<title>{_e(hour)}: {ok} passed</title></rect>')
        parts.append(f'<rect class="bad" x="{x:.1f}" y="{y_bad:.1f}" width="{w:.1f}" height="{bad * scale:.1f}" fill="{_BAD}">'
                     f'<title>{_e(hour)}: {bad} failed</title></rect>')
        label = hour[5:].replace("T", " ") + "h" if hour != "unknown" else hour
        parts.append(f'<text x="{x + w / 2:.1f}" y="{height - bottom + 15}" text-anchor="middle" font-size="11" fill="{_INK}">{_e(label)}</text>')
        parts.append(f'<text class="hour-yield" x="{x + w / 2:.1f}" y="{y_bad - 4:.1f}" text-anchor="middle" font-size="11" fill="{_INK}">'
                     f'{100 * ok / (ok + bad):.0f} %</text>')
    parts.append(f'<text x="4" y="14" font-size="11" fill="{_DIM}">runs</text>')
    parts.append(f'<text x="{left - 4}" y="{height - bottom - most * scale + 4:.1f}" text-anchor="end" font-size="11" fill="{_DIM}">{most}</text>')
    parts.append("</svg>")
    return "".join(parts)


def _hbars(counts: Iterable[Tuple[str, int]], chart_id: str, label: str, color: str) -> str:
    items = list(counts)
    if not items:
        return '<p class="empty">None.</p>'
    width, row, left = 560, 22, 190
    height = row * len(items) + 10
    most = max(n for _, n in items)
    parts = [f'<svg class="chart" id="{chart_id}" role="img" aria-label="{_e(label)}" '
             f'viewBox="0 0 {width} {height}" width="{width}" height="{height}">']
    for i, (name, n) in enumerate(items):
        y = 5 + i * row
        w = (width - left - 50) * n / most
        parts.append(f'<text x="{left - 6}" y="{y + 14}" text-anchor="end" font-size="12" fill="{_INK}">{_e(name)}</text>')
        parts.append(f'<rect x="{left}" y="{y + 3}" width="{w:.1f}" height="{row - 8}" fill="{color}"><title>{_e(name)}: {n}</title></rect>')
        parts.append(f'<text x="{left + w + 5:.1f}" y="{y + 14}" font-size="12" fill="{_INK}">{n}</text>')
    parts.append("</svg>")
    return "".join(parts)


def _time_histogram(records: List[Dict[str, Any]]) -> str:
    seconds = [float(r["seconds"]) for r in records if isinstance(r.get("seconds"), (int, float))]
    if not seconds:
        return '<p class="empty">No runs.</p>'
    low, high = min(seconds), max(seconds)
    bins = min(12, max(1, len(seconds)))
    step = (high - low) / bins if high > low else 1.0
    counts = [0] * bins
    for s in seconds:
        counts[min(int((s - low) / step), bins - 1)] += 1
    labels = [f"{low + i * step:.2f}–{low + (i + 1) * step:.2f} s" for i in range(bins)]
    return _hbars(zip(labels, counts), "chart-time", "Time per unit", "#1565c0")


def render(records: List[Dict[str, Any]], title: str, unreadable: int = 0) -> str:
    """The report's page."""
    stopped = sum(1 for r in records if _stopped(r))
    everything, records = records, [r for r in records if not _stopped(r)]
    ok_runs = sum(1 for r in records if r.get("result") == "ok")
    by_unit: Dict[str, List[Dict[str, Any]]] = collections.OrderedDict()
    for r in sorted(everything, key=lambda r: str(r.get("time") or "")):
        by_unit.setdefault(str(r.get("unit") or "(no unit)"), []).append(r)
    ran = [[r for r in runs if not _stopped(r)] for runs in by_unit.values()]
    ran = [runs for runs in ran if runs]
    first_pass = sum(1 for runs in ran if runs[0].get("result") == "ok")
    passed_units = sum(1 for runs in ran if runs[-1].get("result") == "ok")
    failures = collections.Counter(failure_step(r.get("error") if isinstance(r.get("error"), str) else None)
                                   for r in records if r.get("result") != "ok")
    seconds = [float(r["seconds"]) for r in records if isinstance(r.get("seconds"), (int, float))]
    mean = sum(seconds) / len(seconds) if seconds else math.nan

    def pct(a: int, b: int) -> str:
        return f"{100 * a / b:.1f} %" if b else "–"

    rows = []
    for unit, runs in by_unit.items():
        last = runs[-1]
        ok = last.get("result") == "ok"
        rows.append(
            f'<tr class="{"ok" if ok else "stopped" if _stopped(last) else "fail"}"><td class="unit">{_e(unit)}</td><td>{len(runs)}</td>'
            f'<td class="result">{_e(last.get("result"))}</td><td>{_e(last.get("time"))}</td>'
            f'<td>{_e(last.get("seconds"))}</td><td>{_e(_link(last.get("link")))}</td>'
            f'<td class="error">{_e(last.get("error") or "")}</td></tr>')
    stopped_style = f"tr.stopped td.result, tr.stopped td.error {{ color: {_DIM}; }}\n" if stopped else ""
    note = (f'<p class="warn">{unreadable} line(s) of the log were not records and are left out.</p>'
            if unreadable else "")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{_e(title)}</title>
<style>
body {{ font: 14px/1.4 system-ui, sans-serif; color: {_INK}; margin: 20px 28px; }}
h1 {{ font-size: 20px; }} h2 {{ font-size: 15px; margin-top: 26px; }}
.summary {{ display: flex; gap: 12px; flex-wrap: wrap; }}
.summary div {{ border: 1px solid #cfd8dc; border-radius: 6px; padding: 6px 12px; }}
.summary b {{ display: block; font-size: 20px; }}
table {{ border-collapse: collapse; font-size: 13px; }}
td, th {{ text-align: left; padding: 3px 8px; border-bottom: 1px solid #eceff1; }}
tr.fail td.result, td.error {{ color: {_BAD}; }} tr.ok td.result {{ color: {_OK}; }}
{stopped_style}.empty, .warn {{ color: {_DIM}; }}
</style></head>
<body>
<h1>{_e(title)}</h1>
{note}
<section class="summary">
<div><b id="runs">{len(everything)}</b>runs</div>
<div><b id="passed">{ok_runs}</b>passed</div>
<div><b id="failed">{len(records) - ok_runs}</b>failed</div>
<div><b id="yield">{pct(ok_runs, len(records))}</b>yield</div>
{f'<div><b id="interrupted">{stopped}</b>interrupted</div>' + chr(10) if stopped else ""}<div><b id="units">{len(by_unit)}</b>units</div>
<div><b id="units-passed">{passed_units}</b>units passed</div>
<div><b id="first-pass">{pct(first_pass, len(ran))}</b>first-pass yield</div>
<div><b id="mean-time">{"–" if math.isnan(mean) else f"{mean:.2f} s"}</b>mean time per run</div>
</section>
<h2>Yield per hour (UTC)</h2>
{_bars_by_hour(records)}
<h2>Failures by step</h2>
{_hbars(failures.most_common(), "chart-failures", "Failures by step", _BAD)}
<h2>Time per unit</h2>
{_time_histogram(records)}
<h2>Units</h2>
<table id="units-table"><thead><tr><th>Unit</th><th>Runs</th><th>Last result</th><th>Time (UTC)</th><th>Seconds</th><th>Link</th><th>Failure line</th></tr></thead>
<tbody>
{"".join(rows)}
</tbody></table>
</body></html>
"""


def _link(link: Any) -> str:
    if isinstance(link, dict) and link:
        return str(next(iter(link.values())))
    return ""


def report(log: Path, title: str = "") -> str:
    records, bad = read_log(log)
    return render(records, title or f"Yield report: {log.name}", bad)
