"""The dashboard's page: HTML, style and script in one text, nothing
fetched from elsewhere. The script builds the page from the station's
messages with DOM calls and textContent only, so that a unit id or a
failure line can never become markup."""

from __future__ import annotations

import html

_STYLE = """
:root { --ok: #2e7d32; --bad: #c62828; --run: #1565c0; --ink: #1d2329; --dim: #5f6b76; --stop: #e65100; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--ink); background: #f3f5f7; }
header { display: flex; align-items: center; gap: 16px; padding: 10px 18px; background: #263238; color: #fff; }
header h1 { font-size: 17px; margin: 0; flex: 1; }
header .live { font-size: 12px; opacity: .8; }
button { font: inherit; padding: 4px 10px; border: 1px solid #90a4ae; border-radius: 4px; background: #fff; cursor: pointer; }
button:disabled { opacity: .4; cursor: default; }
main { padding: 14px 18px; display: grid; gap: 14px; }
.totals { display: flex; gap: 12px; flex-wrap: wrap; }
.total { background: #fff; border-radius: 6px; padding: 8px 14px; min-width: 120px; box-shadow: 0 1px 2px #0002; }
.total b { display: block; font-size: 22px; }
.total span { color: var(--dim); font-size: 12px; }
#total-passed { color: var(--ok); } #total-failed { color: var(--bad); } #total-interrupted { color: var(--stop); }
.shift { color: var(--dim); font-size: 12px; align-self: center; }
.slots { display: grid; grid-template-columns: repeat(auto-fill, minmax(230px, 1fr)); gap: 10px; }
.card { background: #fff; border-radius: 6px; padding: 10px; box-shadow: 0 1px 2px #0002; border-top: 4px solid #b0bec5; }
.card[data-state=running] { border-top-color: var(--run); }
.card[data-state=passed] { border-top-color: var(--ok); }
.card[data-state=failed] { border-top-color: var(--bad); }
.card[data-state=stopped] { border-top-color: var(--stop); }
.card .head { display: flex; gap: 6px; align-items: baseline; }
.card .name { font-weight: 600; }
.card .link { color: var(--dim); font-size: 12px; flex: 1; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.card .badge { font-size: 11px; font-weight: 600; text-transform: uppercase; }
.card[data-state=passed] .badge { color: var(--ok); }
.card[data-state=failed] .badge { color: var(--bad); }
.card[data-state=stopped] .badge { color: var(--stop); }
.card[data-state=running] .badge { color: var(--run); }
.card .unit { font-family: ui-monospace, monospace; margin-top: 4px; min-height: 1.4em; }
.card .numbers { font-family: ui-monospace, monospace; font-size: 12px; color: var(--dim); min-height: 1.2em; display: flex; flex-wrap: wrap; gap: 2px 12px; }
.card .label { font-family: system-ui, sans-serif; font-size: 11px; color: var(--dim); text-transform: uppercase; margin-right: 4px; }
.card .step { margin-top: 4px; min-height: 1.4em; }
.bar { height: 8px; background: #e0e6ea; border-radius: 4px; overflow: hidden; margin: 4px 0; }
.bar .fill { height: 100%; width: 0; background: var(--run); transition: width .1s; }
.card[data-state=passed] .fill { background: var(--ok); }
.card[data-state=failed] .fill { background: var(--bad); }
.card .meta { color: var(--dim); font-size: 12px; min-height: 1.2em; display: flex; gap: 10px; }
.card .meta span:empty { display: none; }
.card .failure { color: var(--bad); font-weight: 600; min-height: 1.4em; overflow-wrap: anywhere; }
.card .actions { display: flex; gap: 6px; margin-top: 6px; }
.card .scan { display: flex; gap: 8px; align-items: center; margin: 6px 0 2px; }
.card .scan-id { flex: 1; min-width: 0; font: 13px ui-monospace, monospace; padding: 4px 6px; border: 1px solid #90a4ae; border-radius: 4px; }
.card .scan-id:focus { outline: 2px solid var(--run); border-color: var(--run); }
.card .rerun-label { font-size: 12px; color: var(--dim); white-space: nowrap; }
.card .refusal { color: var(--bad); font-size: 12px; min-height: 1.2em; overflow-wrap: anywhere; }
#notice { color: #ffcdd2; font-size: 13px; }
.panels { display: grid; grid-template-columns: minmax(260px, 1fr) 2fr; gap: 14px; }
.panel { background: #fff; border-radius: 6px; padding: 10px 14px; box-shadow: 0 1px 2px #0002; }
.panel h2 { font-size: 14px; margin: 0 0 8px; }
.fbar { display: grid; grid-template-columns: 140px 1fr 30px; gap: 6px; align-items: center; margin: 3px 0; font-size: 12px; }
.fbar .track { background: #fde0e0; height: 12px; border-radius: 3px; overflow: hidden; }
.fbar .track div { background: var(--bad); height: 100%; }
table { border-collapse: collapse; width: 100%; font-size: 12px; }
td, th { text-align: left; padding: 3px 6px; border-bottom: 1px solid #eceff1; }
td.fail { color: var(--bad); }
td.interrupted { color: var(--stop); }
td.ok { color: var(--ok); }
.empty { color: var(--dim); font-size: 12px; }
[hidden] { display: none !important; }
.tabs { display: flex; gap: 4px; }
.tabs button { background: transparent; color: #fff; border-color: #607d8b; }
.tabs button[aria-pressed=true] { background: #fff; color: var(--ink); }
#line-stations tr.this td:first-child { font-weight: 600; }
#line-stations td.num { text-align: right; font-variant-numeric: tabular-nums; }
#line-stations td.passed { color: var(--ok); } #line-stations td.failed { color: var(--bad); }
#line-stations td.interrupted { color: var(--stop); }
#line-stations ol { margin: 0; padding-left: 16px; }
#line-status { color: var(--dim); font-size: 12px; }
#line-status.away { color: var(--bad); font-weight: 600; }
"""

_SCRIPT = r"""
"use strict";
let CSRF = document.querySelector('meta[name=kv-csrf]').content;
const SCAN = document.querySelector('meta[name=kv-scan]').content === "true";
const $ = (id) => document.getElementById(id);
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}
function rate(bps) {
  if (!bps) return "";
  return bps >= 1024 ? (bps / 1024).toFixed(1) + " KiB/s" : bps + " B/s";
}
// An action: a POST with this station's nonce. What the station refuses is
// shown with its own reason, on the card it was asked on (or the header).
async function act(path, body, where) {
  const show = (text) => { if (where) where.querySelector(".refusal").textContent = text; else flash(text); };
  let r;
  try {
    r = await fetch(path, { method: "POST", credentials: "same-origin",
      headers: body === undefined ? { "X-Station-CSRF": CSRF } : { "X-Station-CSRF": CSRF, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (e) {
    show("the station cannot be reached"); return false;
  }
  let j = null;
  try { j = await r.json(); } catch (e) { j = null; }
  if (r.ok && j && j.ok) { show(""); return true; }
  show(j && typeof j.reason === "string" ? j.reason : "the station answered " + r.status);
  // A nonce the station does not know: the page was loaded from an earlier
  // one. The event stream brings this one's.
  if (r.status === 403) reconnect();
  return false;
}
function flash(text) { $("notice").textContent = text || ""; }
function card(s) {
  let c = $("slot-" + s.name);
  if (!c) {
    c = el("div", "card"); c.id = "slot-" + s.name;
    const head = el("div", "head");
    head.append(el("span", "name", s.name), el("span", "link", s.link), el("span", "badge"));
    const bar = el("div", "bar"); bar.append(el("div", "fill"));
    const meta = el("div", "meta"); meta.append(el("span", "rate"), el("span", "eta"), el("span", "time"));
    const actions = el("div", "actions");
    for (const [what, label] of [["start", "Start"], ["stop", "Stop"], ["again", "Run again"]]) {
      const b = el("button", what, label); b.dataset.action = what;
      b.addEventListener("click", () => act("/api/slots/" + encodeURIComponent(s.name) + "/" + what, undefined, c));
      actions.append(b);
    }
    const unit = el("div", "unit"); unit.append(el("span", "label", "Unit"), el("span", "value"));
    c.append(head, unit, el("div", "numbers"), el("div", "step"), bar, meta,
             el("div", "failure"), actions, el("div", "refusal"));
    if (SCAN) c.insertBefore(scanner(s.name, c), unit);
    $("slots").append(c);
  }
  c.dataset.state = s.state;
  c.querySelector(".badge").textContent = s.state === "stopped" ? "interrupted" : s.state;
  c.querySelector(".unit .value").textContent = s.unit || "";
  const numbers = c.querySelector(".numbers"); numbers.replaceChildren();
  for (const n of s.numbers || []) {
    const e = el("span", "number"); e.dataset.range = n.range;
    e.append(el("span", "label", n.label), el("span", "value", n.text));
    numbers.append(e);
  }
  c.querySelector(".step").textContent = s.state === "running" ? s.step : (s.state === "idle" ? "" : s.step);
  const pct = s.state === "passed" ? 100 : (s.total ? Math.min(100, 100 * s.done / s.total) : 0);
  c.querySelector(".fill").style.width = pct.toFixed(1) + "%";
  c.querySelector(".rate").textContent = s.state === "running" ? rate(s.rate) : "";
  c.querySelector(".eta").textContent = s.state === "running" && s.eta !== null ? s.eta.toFixed(1) + " s left" : "";
  c.querySelector(".time").textContent = s.seconds !== null ? s.seconds.toFixed(2) + " s" :
    (s.elapsed !== null ? s.elapsed.toFixed(1) + " s" : "");
  c.querySelector(".failure").textContent = s.error || (s.label_error ? "Label not printed: " + s.label_error : "");
  const running = s.state === "running";
  c.querySelector("button.start").disabled = running;
  c.querySelector("button.stop").disabled = !running;
  c.querySelector("button.again").disabled = !(s.state === "failed" || s.state === "stopped");
}
// A keyboard-wedge scanner types the label's text into the focused field
// and ends it with Enter. The field of the slot where the operator works
// keeps the focus: after a unit starts, the next free slot's field takes
// it; after a refusal it stays, with the text selected, so that the next
// scan replaces it.
function scanner(name, c) {
  const box = el("div", "scan");
  const input = el("input"); input.type = "text"; input.className = "scan-id";
  input.autocomplete = "off"; input.spellcheck = false; input.placeholder = "Scan the unit's label";
  input.setAttribute("aria-label", "Unit id of slot " + name);
  const rerun = el("input"); rerun.type = "checkbox"; rerun.className = "rerun";
  const label = el("label", "rerun-label"); label.append(rerun, " rerun");
  input.addEventListener("focus", () => { lastScan = input; });
  input.addEventListener("keydown", async (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    const id = input.value.trim();
    if (!id) return;
    // Read-only, not disabled, while the station answers: the field keeps
    // the focus, and the next scan's keys are not lost.
    input.readOnly = true;
    const ok = await act("/api/slots/" + encodeURIComponent(name) + "/start", { unit: id, rerun: rerun.checked }, c);
    input.readOnly = false;
    if (ok) {
      input.value = ""; rerun.checked = false;
      nextFree(c).focus();
    } else {
      input.focus(); input.select();
    }
  });
  // The box is ticked with the mouse: the focus goes back to the field,
  // ready for the scan again.
  rerun.addEventListener("change", () => { input.focus(); input.select(); });
  box.append(input, label);
  return box;
}
// A scan while no field has the focus (the operator clicked the page or a
// button) goes to the field that had it last: the keys follow the focus
// there before the browser places them.
let lastScan = null;
document.addEventListener("keydown", (e) => {
  if (!SCAN || !lastScan || !lastScan.isConnected) return;
  const at = document.activeElement;
  if (at && at.tagName === "INPUT" && at.type === "text") return;
  // A printable key starts the scan (its Enter then follows into the
  // field); Enter and space on a button stay the button's.
  if (e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.altKey && !e.metaKey) lastScan.focus();
}, true);
function nextFree(c) {
  const cards = [...$("slots").children];
  const at = cards.indexOf(c);
  for (let i = 1; i <= cards.length; i++) {
    const other = cards[(at + i) % cards.length];
    if (other.dataset.state !== "running") return other.querySelector("input.scan-id");
  }
  return c.querySelector("input.scan-id");
}
function totals(t) {
  $("total-passed").textContent = t.passed;
  $("total-failed").textContent = t.failed;
  $("total-yield").textContent = t.yield === null ? "–" : t.yield.toFixed(1) + " %";
  $("total-per-hour").textContent = t.per_hour;
  $("total-interrupted").textContent = t.interrupted;
  $("shift-start").textContent = t.shift_start.replace("T", " ").replace(/[+-]\d\d:\d\d$/, "");
  $("total-left").textContent = t.units_left === null ? "∞" : t.units_left;
  const f = $("failures"); f.replaceChildren();
  const steps = Object.entries(t.failures_by_step);
  if (!steps.length) f.append(el("div", "empty", "No failures."));
  const most = Math.max(1, ...steps.map(([, n]) => n));
  for (const [step, n] of steps) {
    const row = el("div", "fbar"); row.dataset.step = step;
    const track = el("div", "track"); const fill = el("div"); fill.style.width = (100 * n / most) + "%";
    track.append(fill); row.append(el("span", "label", step), track, el("span", "count", n));
    f.append(row);
  }
}
function record(r, atTop) {
  const body = $("records");
  const tr = el("tr");
  const ok = r.result === "ok";
  const cls = ok ? "ok" : (r.result === "interrupted" ? "interrupted" : "fail");
  tr.append(el("td", "", r.time ? r.time.replace("T", " ").replace("Z", "") : ""), el("td", "unit", r.unit),
            el("td", cls, r.result), el("td", "", typeof r.seconds === "number" ? r.seconds.toFixed(2) : ""),
            el("td", "fail", r.error || ""));
  if (atTop) body.prepend(tr); else body.append(tr);
  while (body.children.length > 20) body.lastChild.remove();
}
let source = null;
function reconnect() { if (source) source.close(); source = null; setTimeout(connect, 200); }
function connect() {
  if (source) return;
  source = new EventSource("/events");
  source.onopen = () => { $("live").textContent = "live"; };
  source.onerror = () => {
    $("live").textContent = "reconnecting…";
    // A stream the browser gave up on (the station answered with an
    // error while it restarted) is opened again.
    if (source && source.readyState === EventSource.CLOSED) reconnect();
  };
  source.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.type === "hello") {
      CSRF = msg.csrf;
    } else if (msg.type === "state") {
      const first = !$("slots").children.length;
      // The cards stay (and the focus in them); the ones the station no
      // longer has go.
      const names = new Set(msg.slots.map((s) => "slot-" + s.name));
      for (const c of [...$("slots").children]) if (!names.has(c.id)) c.remove();
      $("records").replaceChildren();
      msg.slots.forEach(card); totals(msg.totals); msg.records.forEach((r) => record(r, false));
      flash("");
      // The first free slot's field, when nothing else has the focus.
      if (SCAN && first && (document.activeElement === document.body || !document.activeElement)) {
        const c = $("slots").firstElementChild;
        if (c) (c.dataset.state !== "running" ? c.querySelector("input.scan-id") : nextFree(c)).focus();
      }
    } else {
      if (msg.slot) card(msg.slot);
      if (msg.totals) totals(msg.totals);
      if (msg.record) record(msg.record, true);
    }
    if (msg.outbox !== undefined) $("outbox").textContent = msg.outbox ? "outbox: " + msg.outbox.depth + " waiting" : "";
    document.body.dataset.updates = String(Number(document.body.dataset.updates || 0) + 1);
  };
}
// The line: every station that writes into the line's database, read
// from the station on request while its tab is shown.
const LINE = document.querySelector('meta[name=kv-line]').content === "true";
let lineTimer = null, lineTurn = 0;
function ago(text) {
  const t = Date.parse(text || "");
  if (!Number.isFinite(t)) return "";
  const s = Math.max(0, Math.round((Date.now() - t) / 1000));
  return s < 120 ? s + " s ago" : (s < 7200 ? Math.round(s / 60) + " min ago" : Math.round(s / 3600) + " h ago");
}
function utc(text) { return text ? text.replace("T", " ").replace(/\.\d+Z$/, "").replace("Z", "") : ""; }
function lineShown(j) {
  const body = $("line-stations"); body.replaceChildren();
  for (const s of j.stations) {
    const tr = el("tr", s.this ? "this" : "");
    tr.dataset.station = s.station; tr.dataset.host = s.host;
    const last = el("td", "last", utc(s.last_time));
    if (s.last_time) last.append(el("div", "empty", ago(s.last_time)));
    const recs = el("ol", "records");
    for (const r of s.records) {
      const li = el("li", r.result === "ok" ? "ok" : (r.result === "interrupted" ? "interrupted" : "fail"));
      li.textContent = r.unit + " " + r.result + (r.error ? ": " + r.error : "");
      recs.append(li);
    }
    const cell = el("td", "recent"); cell.append(recs);
    tr.append(el("td", "station", s.station + (s.this ? " (this station)" : "")), el("td", "host", s.host),
              el("td", "num passed", s.passed), el("td", "num failed", s.failed),
              el("td", "num interrupted", s.interrupted),
              el("td", "num yield", s.yield === null ? "–" : s.yield.toFixed(1) + " %"),
              el("td", "num per-hour", s.per_hour), last, cell);
    body.append(tr);
  }
  if (!j.stations.length) {
    const tr = el("tr"); const td = el("td", "empty", "No station has written into the line's database yet.");
    td.colSpan = 9; tr.append(td); body.append(tr);
  }
  const t = j.totals;
  $("line-passed").textContent = t.passed; $("line-failed").textContent = t.failed;
  $("line-interrupted").textContent = t.interrupted; $("line-per-hour").textContent = t.per_hour;
  $("line-yield").textContent = t.yield === null ? "–" : t.yield.toFixed(1) + " %";
  $("line-shift").textContent = j.shift_start.replace("T", " ").replace(/[+-]\d\d:\d\d$/, "");
  return j.stations.length + " stations in " + j.database + (j.more ? " (the most recent shown)" : "") +
    ", read at " + new Date().toLocaleTimeString();
}
async function lineRefresh() {
  lineTimer = null;
  // One reading loop: a tab opened again while a read is under way starts
  // a new turn, and the old one ends with its read.
  const turn = lineTurn;
  const status = $("line-status");
  let r = null, j = null;
  try {
    r = await fetch("/api/line", { credentials: "same-origin", cache: "no-store" });
    try { j = await r.json(); } catch (e) { j = null; }
  } catch (e) { j = null; }
  if (r && r.ok && j && Array.isArray(j.stations)) {
    status.className = ""; status.textContent = lineShown(j);
  } else {
    status.className = "away";
    status.textContent = j && typeof j.reason === "string" ? j.reason :
      (r ? "the station answered " + r.status : "the station cannot be reached");
  }
  document.body.dataset.lineReads = String(Number(document.body.dataset.lineReads || 0) + 1);
  if (turn === lineTurn && !$("line-view").hidden) lineTimer = setTimeout(lineRefresh, 5000);
}
function showTab(line) {
  $("station-view").hidden = line; $("line-view").hidden = !line;
  $("tab-station").setAttribute("aria-pressed", String(!line));
  $("tab-line").setAttribute("aria-pressed", String(line));
  if (lineTimer) { clearTimeout(lineTimer); lineTimer = null; }
  lineTurn++;
  if (line) lineRefresh();
}
if (LINE) {
  $("tab-station").addEventListener("click", () => showTab(false));
  $("tab-line").addEventListener("click", () => showTab(true));
}
$("start-all").addEventListener("click", () => act("/api/start-all"));
connect();
"""


def dashboard_page(job_name: str, csrf: str, script_nonce: str, scan: bool = False, line: bool = False) -> str:
    """The page; ``scan``: every card has a field for a scanner; ``line``:
    a tab shows every station of the line (from the line's database)."""
    name = html.escape(job_name)
    tabs = ('<nav class="tabs"><button id="tab-station" aria-pressed="true">This station</button>'
            '<button id="tab-line" aria-pressed="false">The line</button></nav>') if line else ""
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="kv-csrf" content="{html.escape(csrf)}">
<meta name="kv-scan" content="{'true' if scan else 'false'}">
<meta name="kv-line" content="{'true' if line else 'false'}">
<title>kv_station – {name}</title>
<style>{_STYLE}</style></head>
<body>
<header><h1>kv_station – {name}</h1>{tabs}<span id="notice"></span><span id="outbox"></span><span class="live" id="live">connecting…</span>
<button id="start-all">Start all idle slots</button></header>
<main id="station-view">
<section class="totals">
 <div class="total"><b id="total-passed">0</b><span>passed</span></div>
 <div class="total"><b id="total-failed">0</b><span>failed</span></div>
 <div class="total"><b id="total-interrupted">0</b><span>interrupted (not in the yield)</span></div>
 <div class="total"><b id="total-yield">–</b><span>yield</span></div>
 <div class="total"><b id="total-per-hour">0</b><span>units passed in the last hour</span></div>
 <div class="total"><b id="total-left">–</b><span>units left</span></div>
 <div class="shift">Shift since <span id="shift-start"></span><br>(local time; totals from the log)</div>
</section>
<section class="slots" id="slots"></section>
<section class="panels">
 <div class="panel"><h2>Failures by step</h2><div id="failures"></div></div>
 <div class="panel"><h2>Last records</h2><table><thead><tr><th>Time (UTC)</th><th>Unit</th><th>Result</th><th>s</th><th>Failure</th></tr></thead>
 <tbody id="records"></tbody></table></div>
</section>
</main>
<main id="line-view" hidden>
<section class="totals">
 <div class="total"><b id="line-passed">0</b><span>passed (the line)</span></div>
 <div class="total"><b id="line-failed">0</b><span>failed</span></div>
 <div class="total"><b id="line-interrupted">0</b><span>interrupted (not in the yield)</span></div>
 <div class="total"><b id="line-yield">–</b><span>yield</span></div>
 <div class="total"><b id="line-per-hour">0</b><span>units passed in the last hour</span></div>
 <div class="shift">Shift since <span id="line-shift"></span><br>(local time; totals from the line's database)</div>
</section>
<div class="panel"><h2>Stations of the line</h2><p id="line-status">reading…</p>
<table><thead><tr><th>Station</th><th>Host</th><th>Passed</th><th>Failed</th><th>Interrupted</th><th>Yield</th>
<th>Units / hour</th><th>Last record (UTC)</th><th>Last records</th></tr></thead>
<tbody id="line-stations"></tbody></table></div>
</main>
<script nonce="{script_nonce}">{_SCRIPT}</script>
</body></html>
"""
