"""kv_station's command line."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from pathlib import Path
from typing import List, Optional, Sequence

USAGE = """\
Usage: kv_station [OPTION]... JOB.toml
       kv_station --check JOB.toml
       kv_station report LOG [--title TEXT]
       kv_station report --database URL [--title TEXT]
       kv_station pool JOB.toml status
       kv_station pool JOB.toml release RANGE NUMBER[..NUMBER] [--force]
       kv_station pool JOB.toml release --unit UNIT [--force]
       kv_station certificates LOG --out DIR [--since TIME] (--job JOB.toml | --ca-cert F --ca-key K)

Runs a production station: the slots, plan, units and pool of JOB.toml,
with a live dashboard in the browser (http://127.0.0.1:8750/ unless the
job file or --listen says otherwise).

Options:
  --check             check JOB.toml as the station does before it starts,
                      and exit: 0, or 1 with the first mistake by its key
                      (no link opened, no number drawn, no database opened)
  --listen HOST:PORT  serve the dashboard there (port 0: any free port); an
                      address other than loopback needs an access token
  --ready-file FILE   write the dashboard's address to FILE once it serves
  --start-all         start every slot at once
  --once              start every slot once, wait for them, print a table
                      and exit: 0 when every unit passed, 1 otherwise
  --no-dashboard      with --once: serve no dashboard
  --version           print the version
  -h, --help          this text

report LOG            write a yield report of LOG (HTML) on standard output
report --database URL the same of every station's records in the line's
                      database (the pool's: a SQLite file or postgresql:// URL)
pool JOB status       the pool's ranges and the numbers waiting for an
                      operator (quarantined, or reserved by a station that
                      has gone)
pool JOB release RANGE NUMBER[..NUMBER] [--force]
pool JOB release --unit UNIT [--force]
                      give quarantined numbers back, and reserved ones
                      whose station has gone: one number, the numbers
                      from FIRST to LAST (FIRST..LAST, as the range writes
                      them), or every number of a unit; --force: also
                      those whose station may still be running (after a
                      look at it)
certificates LOG      the certificates of LOG's units: a PEM bundle and a CSV
                      of the issued ones, a CRL of the revoked ones

Exit status: 0 on success, 1 on a failure, 2 for a usage error.
"""


def _fail(text: str, status: int = 1) -> int:
    print(f"kv_station: {text}", file=sys.stderr)
    return status


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        print(f"kv_station: {message}\nTry 'kv_station --help'.", file=sys.stderr)
        sys.exit(2)

    def parse_args(self, args=None, namespace=None):  # type: ignore[override]
        _refuse_unknown(self, sys.argv[1:] if args is None else args)
        return super().parse_args(args, namespace)

    def print_help(self, file=None) -> None:  # type: ignore[override]
        (file or sys.stdout).write(USAGE)


def _distance(a: str, b: str) -> int:
    """The edit distance of a and b, a swap of two neighbouring letters
    counting as one edit ("lsiten" is one from "listen")."""
    d = [[i + j if i * j == 0 else 0 for j in range(len(b) + 1)] for i in range(len(a) + 1)]
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                d[i][j] = min(d[i][j], d[i - 2][j - 2] + 1)
    return d[len(a)][len(b)]


def closest_option(typed: str, options: Sequence[str]) -> Optional[str]:
    """The long option that ``typed`` is a typo of, as the programs find it:
    two edits at most, and fewer than a third of the name ("--lisen" is
    --listen, "--xyz" is nothing at all); none when it begins several."""
    if not typed or sum(o.startswith(typed) for o in options) > 1:
        return None
    bound = min(2, max(1, len(typed) // 3))
    best, best_distance = None, bound + 1
    for o in options:
        d = _distance(typed, o)
        if d < best_distance:
            best, best_distance = o, d
    return best


def _refuse_unknown(parser: argparse.ArgumentParser, argv: Sequence[str]) -> None:
    """Refuses a long option that is none of the parser's (nor the start of
    one, which argparse takes), with the one it is a typo of, before
    argparse would take its value for the job file."""
    options = [o[2:] for a in parser._actions for o in a.option_strings if o.startswith("--")]
    valued = [o[2:] for a in parser._actions for o in a.option_strings if o.startswith("--") and a.nargs != 0]
    words = iter(argv)
    for word in words:
        if word == "--":
            return
        if not word.startswith("--"):
            continue
        name, eq, _ = word[2:].partition("=")
        if name in valued and not eq:
            next(words, None)
        if any(o.startswith(name) for o in options):
            continue
        print(f"kv_station: unrecognized option '--{name}'", file=sys.stderr)
        closest = closest_option(name, options)
        if closest is not None:
            print(f"kv_station: did you mean --{closest}? (--help lists the long options)", file=sys.stderr)
        print("Try 'kv_station --help'.", file=sys.stderr)
        sys.exit(2)


def main(argv: Optional[List[str]] = None) -> int:
    """kv_station with ``argv`` (else the command line's); a closed pipe
    on standard output ends it quietly, as it ends the programs."""
    from .._launch import quiet_pipe

    return quiet_pipe(lambda: _main(argv))


def _main(argv: Optional[List[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["report"]:
        return _report(argv[1:])
    if argv[:1] == ["pool"]:
        return _pool(argv[1:])
    if argv[:1] == ["certificates"]:
        from .certificates import main as certificates

        return certificates(argv[1:])
    p = _Parser(prog="kv_station", add_help=True)
    p.add_argument("job")
    p.add_argument("--listen")
    p.add_argument("--ready-file")
    p.add_argument("--start-all", action="store_true")
    p.add_argument("--once", action="store_true")
    p.add_argument("--no-dashboard", action="store_true")
    p.add_argument("--check", action="store_true")
    p.add_argument("--version", action="version", version="kv_station " + _version())
    args = p.parse_args(argv)
    if args.no_dashboard and not args.once:
        p.error("--no-dashboard goes with --once")
    if args.check:
        return _check(args)
    return _serve(args)


def _version() -> str:
    import kvflash

    return kvflash.__version__


def _load(path: str):
    from .job import JobError, load

    try:
        return load(path)
    except JobError as e:
        # The job file, then the key of its first mistake (a file that
        # cannot be read or parsed is named by the message itself).
        text = str(e)
        if not text.startswith(f"{Path(path)}: "):
            text = f"{path}: {text}"
        print(f"kv_station: {text}", file=sys.stderr)
        return None


def _check(args: argparse.Namespace) -> int:
    """--check: the job as the station loads it, and --listen. The pool's
    database is not opened: its ranges are compared with the job's when
    the station starts, before any number is drawn, and a check touches
    nothing that a station shares."""
    from .job import JobError, _listen

    job = _load(args.job)
    if job is None:
        return 1
    if args.listen:
        try:
            _listen(args.listen, "--listen")
        except JobError as e:
            return _fail(str(e), 2)
    units = (f"units from pool range {job.units.pool}" if job.units.pool
             else f"{len(job.units.rows)} units")
    print(f"{args.job}: ok: {len(job.slots)} slots, {len(job.plan.images)} images, "
          f"{len(job.data)} data entries, {units}")
    return 0


def _serve(args: argparse.Namespace) -> int:
    from .dashboard import DashboardServer
    from .job import JobError, _listen
    from .pool import PoolError
    from .station import Station

    job = _load(args.job)
    if job is None:
        return 1
    listen = job.listen
    if args.listen:
        try:
            listen = _listen(args.listen, "--listen")
        except JobError as e:
            return _fail(str(e), 2)
    try:
        station = Station(job)
    except (PoolError, OSError) as e:
        return _fail(f"pool: {e}")
    for range_name, value, holder in station.swept:
        text = job.pool.ranges[range_name].text(value) if range_name in job.pool.ranges else value
        print(f"kv_station: pool range {range_name}: {text} quarantined: its station ({holder}) "
              "has gone; release it after a look at the unit", file=sys.stderr)
    for record in station.recovered:
        print(f"kv_station: the record of unit {record.get('unit')} that a station which has ended left "
              f"unsettled is in the log now, as a failure", file=sys.stderr)
    server = None
    if not args.no_dashboard:
        try:
            server = DashboardServer(station, listen, job.token)
        except PermissionError as e:
            return _fail(str(e))
        except OSError as e:
            return _fail(f"dashboard {listen[0]}:{listen[1]}: {e.strerror or e}")
        threading.Thread(target=server.serve_forever, name="dashboard", daemon=True).start()
        print(f"kv_station: dashboard on {server.url}", flush=True)
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(server.url + "\n")
            os.replace(tmp, args.ready_file)

    done = threading.Event()

    def on_signal(signum: int, frame: object) -> None:
        done.set()

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    status = 0
    try:
        if args.once or args.start_all:
            station.start_all()
        if args.once:
            waiter = threading.Thread(target=lambda: (station.wait_idle(), done.set()), daemon=True)
            waiter.start()
        while not done.wait(1.0):
            pass
    finally:
        station.close()
        if server is not None:
            server.close()
    if args.once:
        status = _table(station)
    return status


def _table(station) -> int:
    snap = station.snapshot()
    print(f"{'SLOT':8} {'UNIT':16} {'RESULT':8} {'SECONDS':>8}  FAILURE LINE")
    bad = 0
    for s in snap["slots"]:
        result = {"passed": "PASS", "failed": "FAIL", "stopped": "STOPPED"}.get(s["state"], "NOT RUN")
        bad += result != "PASS"
        seconds = f"{s['seconds']:.3f}" if s["seconds"] is not None else ""
        print(f"{s['name']:8} {s['unit']:16} {result:8} {seconds:>8}  {s['error'] or ''}".rstrip())
    # This run's slots (the totals are the shift's, which the log may
    # have begun before this run); a stopped run is no failure.
    states = [s["state"] for s in snap["slots"]]
    passed, runs = states.count("passed"), states.count("passed") + states.count("failed")
    stopped = f", {states.count('stopped')} interrupted" if "stopped" in states else ""
    print(f"kv_station: {passed} of {runs} runs passed{stopped}")
    return 1 if bad else 0


def _report(argv: List[str]) -> int:
    from .report import report

    p = _Parser(prog="kv_station report")
    p.add_argument("log", nargs="?")
    p.add_argument("--database")
    p.add_argument("--title", default="")
    args = p.parse_args(argv)
    if (args.log is None) == (args.database is None):
        p.error("give LOG or --database URL")
    if args.database is not None:
        return _line_report(args.database, args.title)
    try:
        page = report(Path(args.log), args.title)
    except OSError as e:
        return _fail(f"{args.log}: {e.strerror}")
    sys.stdout.write(page)
    return 0


def _line_report(url: str, title: str) -> int:
    """The yield report of every station's records in the line's database
    (outbox.py puts them there), through the same page as a log's."""
    from .linerecords import RecordStore
    from .report import render

    if not url.startswith(("postgresql://", "postgres://")) and not os.path.isfile(url):
        return _fail(f"{url}: no such database file")
    try:
        store = RecordStore(url)
        try:
            records = store.records()
        finally:
            store.close()
    except Exception as e:  # sqlite3.Error, psycopg2.Error
        return _fail(f"database: {str(e).strip()}")
    sys.stdout.write(render(records, title or "Yield report: the line"))
    return 0


def _pool(argv: List[str]) -> int:
    from .pool import Pool, PoolError

    p = _Parser(prog="kv_station pool")
    p.add_argument("job")
    p.add_argument("action", choices=["status", "release"])
    p.add_argument("range", nargs="?")
    p.add_argument("number", nargs="?")
    p.add_argument("--unit")
    p.add_argument("--force", action="store_true")
    args = p.parse_args(argv)
    if args.action == "release" and (args.unit is None) == (args.number is None):
        p.error("release RANGE NUMBER[..NUMBER] or release --unit UNIT")
    if args.unit is not None and args.range is not None:
        p.error("release --unit UNIT takes no range")
    job = _load(args.job)
    if job is None:
        return 1
    if job.pool is None:
        return _fail(f"{args.job}: no [pool]")
    try:
        with Pool(job.pool) as pool:
            if args.action == "release":
                from .poolcli import release

                return release(job, pool, args.range, args.number, args.unit, args.force)
            for range_name, value, holder in pool.sweep():
                r = job.pool.ranges.get(range_name)
                print(f"pool range {range_name}: {r.text(value) if r else value} "
                      f"quarantined: its station ({holder}) has gone")
            for name, counts in pool.ranges().items():
                print(f"{name}: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
            beats = pool.holders()
            for n in pool.numbers():
                if n["state"] in ("quarantined", "reserved"):
                    r = job.pool.ranges.get(n["range"])
                    text = r.text(n["value"]) if r else n["value"]
                    beat = ""
                    if n["state"] == "reserved":
                        age = beats.get(n["holder"], (None, None))[0]
                        beat = " heartbeat=" + ("none" if age is None else f"{age:.0f}s")
                    print(f"  {n['range']} {text} {n['state']} unit={n['unit']} holder={n['holder']}{beat} "
                          f"since={n['changed']}" + (f" note={n['note']}" if n["note"] else ""))
    except PoolError as e:
        return _fail(str(e))
    return 0

