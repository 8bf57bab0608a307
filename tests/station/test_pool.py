"""The number pool on SQLite and on a real PostgreSQL: the moves a number
makes, refused moves, the reservations of a station that has gone, and four
station processes drawing at once with one of them killed mid-run."""

from __future__ import annotations

import collections
import dataclasses
import itertools
import os
import re
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import PYTHON, wait_until

from kvflash.station.job import PoolConfig, RangeConfig
from kvflash.station.pool import HOLDER_TIMEOUT, Holder, Pool, PoolError, holder_id

HERE = Path(__file__).resolve().parent
BACKENDS = ["sqlite", "postgresql"]
_databases = itertools.count()

MAC = RangeConfig("mac", "mac", 0x024B56000000, 0x024B56000003)
SERIAL = RangeConfig("sn", "number", 7, 1000, prefix="SN-", digits=5)


def new_database(request, backend: str, tmp_path: Path) -> str:
    """A new, empty pool database of either kind."""
    if backend == "sqlite":
        return str(tmp_path / f"pool{next(_databases)}.sqlite")
    server = request.getfixturevalue("postgres")
    import psycopg2

    name = f"kvpool_{os.getpid()}_{next(_databases)}"
    admin = psycopg2.connect(server.url)
    admin.autocommit = True
    with admin.cursor() as c:
        # A name made here of letters and digits: no outside input.
        c.execute(f"CREATE DATABASE {name}")
    admin.close()
    return server.url.rsplit("/", 1)[0] + "/" + name


@pytest.fixture(params=BACKENDS)
def database(request, tmp_path):
    return new_database(request, request.param, tmp_path)


def pool_of(database, on_failure="quarantine", holder=None, **ranges):
    return Pool(PoolConfig(database, on_failure, ranges or {"mac": MAC, "sn": SERIAL}), holder)


def states(pool, range_name):
    return {n["value"]: (n["state"], n["unit"]) for n in pool.numbers(range_name)}


def test_numbers_are_issued_in_order_and_written_as_the_range_says(database):
    with pool_of(database) as pool:
        a = pool.reserve("mac", "U1")
        b = pool.reserve("mac", "U2")
        s = pool.reserve("sn", None)
        assert (a.text, b.text) == ("02:4B:56:00:00:00", "02:4B:56:00:00:01")
        assert MAC.data(b.value) == bytes([0x02, 0x4B, 0x56, 0, 0, 1])
        assert s.text == "SN-00007" and SERIAL.data(s.value) == b"SN-00007"
        # A unit id drawn from the pool is its own unit.
        assert states(pool, "sn") == {7: ("reserved", "SN-00007")}


def test_commit_is_for_good_a_given_back_number_comes_first_a_quarantined_one_never(database):
    with pool_of(database) as pool:
        a, b, c = (pool.reserve("mac", u) for u in ("U1", "U2", "U3"))
        pool.commit(a)
        pool.give_back(b)
        pool.quarantine(c, "U3: Program AF1: Protocol error")
        again = pool.reserve("mac", "U4")
        assert again.value == b.value  # given back: issued again, lowest first
        d = pool.reserve("mac", "U5")
        assert d.value == c.value + 1  # neither the committed nor the quarantined one
        assert states(pool, "mac")[c.value] == ("quarantined", "U3")
        with pytest.raises(PoolError, match="no numbers left"):
            pool.reserve("mac", "U6")


@pytest.mark.parametrize("move", ["commit", "give_back", "quarantine"])
def test_a_number_is_settled_once_only_by_its_holder(database, move):
    with pool_of(database) as mine, pool_of(database) as other:
        n = mine.reserve("mac", "U1")
        settle = {"commit": lambda p: p.commit(n), "give_back": lambda p: p.give_back(n),
                  "quarantine": lambda p: p.quarantine(n, "x")}[move]
        other.holder = "elsewhere/1/1"
        with pytest.raises(PoolError, match="no longer reserved by this station"):
            settle(other)
        settle(mine)
        with pytest.raises(PoolError, match="no longer reserved by this station"):
            settle(mine)


def test_a_rerun_gets_its_own_quarantined_number_back_and_no_other_unit_does(database):
    with pool_of(database) as pool:
        n = pool.reserve("mac", "U1")
        pool.quarantine(n, "U1: failed")
        assert pool.reclaim("mac", n.value, "U2") is None
        assert pool.reserve("mac", "U2").value != n.value
        back = pool.reclaim("mac", n.value, "U1")
        assert back is not None and back.value == n.value
        pool.commit(back)
        assert states(pool, "mac")[n.value] == ("committed", "U1")
        assert pool.reclaim("mac", n.value, "U1") is None  # committed: for good


def test_an_operator_releases_a_quarantined_number_but_never_a_committed_one(database):
    with pool_of(database) as pool:
        a, b = pool.reserve("mac", "U1"), pool.reserve("mac", "U2")
        pool.quarantine(a, "x")
        pool.commit(b)
        assert pool.release("mac", a.value) == "quarantined"
        with pytest.raises(PoolError, match="is committed"):
            pool.release("mac", b.value)
        with pytest.raises(PoolError, match="never issued"):
            pool.release("mac", MAC.last)
        assert pool.reserve("mac", "U3").value == a.value


def test_a_range_in_use_is_not_changed_by_another_job_file(database):
    with pool_of(database):
        pass
    moved = RangeConfig("mac", "mac", MAC.first + 1, MAC.last)
    with pytest.raises(PoolError, match="a range in use is not changed"):
        pool_of(database, mac=moved)
    # The same range again, and a new one beside it, are fine.
    with pool_of(database, mac=MAC, other=RangeConfig("other", "number", 1, 2)) as pool:
        assert pool.reserve("other", "U").value == 1


def _dead_pid() -> int:
    gone = subprocess.run([PYTHON, "-c", "import os; print(os.getpid())"], capture_output=True)
    return int(gone.stdout)


def _holder(**change) -> str:
    """A holder like this process, with some of its names changed."""
    return dataclasses.replace(Holder.parse(holder_id()), **change).text


HOLDERS = [
    # (the holder, its heartbeat's age in seconds or None for none, swept)
    ("this machine, its process ended", lambda: _holder(pid=_dead_pid()), 0, True),
    ("this machine, its id taken by a later process", lambda: _holder(pid=1, start="never"), 0, True),
    ("another machine of the same host name", lambda: _holder(pid=_dead_pid(), machine="f" * 32), 0, False),
    ("another PID namespace (a container)", lambda: _holder(pid=_dead_pid(), pidns="1"), 0, False),
    ("a copy of this machine's id, another boot", lambda: _holder(pid=_dead_pid(), boot="b" * 32), 0, False),
    ("another machine, its heartbeat too old", lambda: _holder(machine="f" * 32), 10 * HOLDER_TIMEOUT, True),
    ("an earlier version's name, no heartbeat", lambda: f"{socket.gethostname()}/{_dead_pid()}/1", None, False),
    ("this process", holder_id, 0, False),
]


@pytest.mark.parametrize("make,age,swept", [h[1:] for h in HOLDERS], ids=[h[0] for h in HOLDERS])
def test_a_reservation_is_swept_only_when_its_holder_has_surely_gone(database, make, age, swept):
    """Swept: quarantined with the holder named, never issued again; a
    holder that may be alive keeps its reservation."""
    holder = make()
    with pool_of(database) as pool:
        other = pool_of(database, holder=holder)
        taken = other.reserve("mac", "U1")
        other.close()

        def set_age(execute):
            if age is None:
                execute("DELETE FROM kv_pool_holder WHERE holder = ?", (holder,))
            else:
                execute("UPDATE kv_pool_holder SET beat = beat - ? WHERE holder = ?", (age, holder))

        pool._retry(set_age)
        assert [(r, v, h) for r, v, h in pool.sweep()] == ([("mac", taken.value, holder)] if swept else [])
        number = {n["value"]: n for n in pool.numbers("mac")}[taken.value]
        if swept:
            assert (number["state"], number["note"]) == ("quarantined", f"holder gone: {holder}")
        else:
            assert number["state"] == "reserved"
        assert pool.reserve("mac", "U2").value == taken.value + 1


def test_an_operator_releases_a_reservation_whose_station_may_run_only_with_force(database):
    with pool_of(database) as pool:
        alive = pool_of(database, holder=_holder(machine="f" * 32))
        n = alive.reserve("mac", "U1")
        dead = pool_of(database, holder=_holder(pid=_dead_pid()))
        m = dead.reserve("mac", "U2")
        with pytest.raises(PoolError, match=f"reserved for unit U1 by the station {re.escape(alive.holder)} "
                                            r"\(heartbeat [0-9]+ s ago\), which may still be running it; "
                                            "--force releases it anyway"):
            pool.release("mac", n.value)
        assert states(pool, "mac")[n.value] == ("reserved", "U1")
        assert pool.release("mac", m.value) == "reserved"  # its station has gone
        assert pool.release("mac", n.value, force=True) == "reserved"
        with pytest.raises(PoolError, match="no longer reserved by this station"):
            alive.commit(n)
        alive.close()
        dead.close()


@pytest.mark.parametrize("backend", BACKENDS)
def test_four_stations_at_once_one_killed_no_number_twice_none_lost(backend, tmp_path, request):
    database = new_database(request, backend, tmp_path)
    outputs = [tmp_path / f"worker{i}.txt" for i in range(4)]
    env = dict(os.environ)
    workers = [subprocess.Popen([PYTHON, str(HERE / "pool_worker.py"), database, f"W{i}", "50",
                                 str(outputs[i])], env=env, stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
               for i in range(4)]
    # The last one is killed once it is well into its numbers.
    wait_until(lambda: outputs[3].exists() and outputs[3].read_text().count("\n") >= 30, 60,
               "the fourth station's numbers")
    workers[3].send_signal(signal.SIGKILL)
    for w in workers[:3]:
        assert w.wait(timeout=120) == 0, w.stderr.read().decode()
    workers[3].wait(timeout=30)
    for w in workers:
        w.stderr.close()

    lines = {i: [l.split() for l in outputs[i].read_text().splitlines()] for i in range(4)}
    with pool_of(database, num=RangeConfig("num", "number", 1000, 1999)) as pool:
        before = {n["value"]: n for n in pool.numbers("num")}
        swept = pool.sweep()
        after = {n["value"]: n for n in pool.numbers("num")}
        unissued = pool.ranges()["num"]["unissued"]

    # Each survivor drew 50 and settled every one.
    for i in range(3):
        assert len([l for l in lines[i] if l[0] == "R"]) == 50
        assert len([l for l in lines[i] if l[0] != "R"]) == 50
    every = [l for i in range(4) for l in lines[i]]
    commits = [int(l[1]) for l in every if l[0] == "C"]
    assert len(commits) == len(set(commits)), "a number committed to two units"
    last = [l for l in lines[3] if l[0] == "R"]
    uncertain = {int(last[-1][1])} if last else set()
    # A number is reserved again only after it was given back.
    reserved = collections.Counter(int(l[1]) for l in every if l[0] == "R")
    given_back = collections.Counter(int(l[1]) for l in every if l[0] == "G")
    for value, times in reserved.items():
        if value in uncertain:
            times -= 1
        assert times <= given_back[value] + 1, f"{value} reserved {times} times, given back {given_back[value]}"
    # What the workers saw is what the pool holds.
    for l in every:
        if l[0] in ("C", "Q"):
            state = {"C": "committed", "Q": "quarantined"}[l[0]]
            assert (after[int(l[1])]["state"], after[int(l[1])]["unit"]) == (state, l[2])
    # None lost: every number below the range's next is there, settled;
    # the killed station's reservation (at most the one it was running) is
    # quarantined as its holder is gone, and only that.
    assert sorted(after) == list(range(1000, 1000 + len(after)))
    assert 1000 + len(after) == 2000 - unissued
    assert not [v for v, n in after.items() if n["state"] == "reserved"]
    killed = str(workers[3].pid)
    assert len(swept) <= 1
    for _, value, holder in swept:
        assert holder.split("/")[1] == killed
        assert before[value]["state"] == "reserved" and after[value]["state"] == "quarantined"
        assert before[value]["unit"].startswith("W3-")
    # The killed station's last number may have been moved in the pool
    # without its line being written: only the pool's account holds for it.
    quarantined = {v for v, n in after.items() if n["state"] == "quarantined"}
    expected = {int(l[1]) for l in every if l[0] == "Q"} | {v for _, v, _ in swept}
    assert expected <= quarantined and quarantined - expected <= uncertain


OVERLAPS = [
    # (the range already in the database, the one a second job file brings, refused)
    ("another name, same MACs", MAC, RangeConfig("mac_b", "mac", MAC.first + 2, MAC.last + 5), True),
    ("renamed, same first and last", MAC, RangeConfig("mac_renamed", "mac", MAC.first, MAC.last), True),
    ("numbers of one prefix, other digits", SERIAL, RangeConfig("sn2", "number", 1000, 2000, "SN-", 7), True),
    ("MACs and numbers over the same values", MAC, RangeConfig("n", "number", MAC.first, MAC.last), False),
    ("numbers of another prefix", SERIAL, RangeConfig("lot", "number", 7, 1000, "LOT-", 5), False),
    ("renamed, numbers after the old ones", MAC, RangeConfig("mac_next", "mac", MAC.last + 1, MAC.last + 9), False),
]


@pytest.mark.parametrize("old,new,refused", [o[1:] for o in OVERLAPS], ids=[o[0] for o in OVERLAPS])
def test_a_range_over_another_ranges_numbers_is_refused_whatever_its_name(database, old, new, refused):
    with pool_of(database, **{old.name: old}) as pool:
        issued = pool.reserve(old.name, "U1")
        pool.commit(issued)
    if refused:
        with pytest.raises(PoolError, match=f"are in the database's range {old.name} too"):
            pool_of(database, **{new.name: new})
        # Nothing of the refused range is left in the database.
        with pool_of(database, **{old.name: old}) as pool:
            assert set(pool.ranges()) == {old.name}
        return
    with pool_of(database, **{new.name: new}) as pool:
        assert pool.reserve(new.name, "U2").value == new.first


def test_two_ranges_of_one_job_over_the_same_numbers_are_refused(database, tmp_path):
    from kvflash.station.job import JobError, load

    job = tmp_path / "job.toml"
    body = ('[[slot]]\nserver = "127.0.0.1:1"\n[plan]\nerase = { AF1 = "all" }\n[units]\npool = "a"\n'
            f'[pool]\ndatabase = "{database}"\n'
            '[pool.range.a]\nkind = "mac"\nfirst = "02:4B:56:00:00:01"\nlast = "02:4B:56:00:00:09"\n'
            '[pool.range.b]\nkind = "mac"\nfirst = "02:4B:56:00:00:09"\nlast = "02:4B:56:00:00:0F"\n')
    job.write_text(body)
    with pytest.raises(JobError, match="pool.range.b: its numbers 02:4B:56:00:00:09 to 02:4B:56:00:00:09 "
                                       "are in pool.range.a too"):
        load(job)
    # The neighbour: the second range one address further on loads.
    job.write_text(body.replace('first = "02:4B:56:00:00:09"\nlast = "02:4B:56:00:00:0F"',
                                'first = "02:4B:56:00:00:0A"\nlast = "02:4B:56:00:00:0F"'))
    assert list(load(job).pool.ranges) == ["a", "b"]
    # A pool opened without the job file's check refuses them too.
    with pytest.raises(PoolError, match="range b: its numbers"):
        pool_of(database, a=RangeConfig("a", "mac", 1, 9), b=RangeConfig("b", "mac", 9, 15))


def _pool_command(job, *args):
    return subprocess.run([PYTHON, "-m", "kvflash.station", "pool", str(job), *args], capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


def test_an_operator_releases_one_number_a_span_or_every_number_of_a_unit(database, tmp_path):
    job = tmp_path / "job.toml"
    job.write_text('[[slot]]\nserver = "127.0.0.1:1"\n[plan]\nerase = { AF1 = "all" }\n[units]\npool = "sn"\n'
                   f'[pool]\ndatabase = "{database}"\n'
                   f'[pool.range.mac]\nkind = "mac"\nfirst = "{MAC.text(MAC.first)}"\nlast = "{MAC.text(MAC.last)}"\n'
                   f'[pool.range.sn]\nfirst = {SERIAL.first}\nlast = {SERIAL.last}\nprefix = "SN-"\ndigits = 5\n')
    with pool_of(database) as pool:
        m = [pool.reserve("mac", u) for u in ("U1", "U2", "U3")]
        s = pool.reserve("sn", "U1")
        pool.quarantine(m[0], "U1: failed")
        pool.quarantine(s, "U1: failed")
        pool.commit(m[1])
        pool.quarantine(m[2], "U3: failed")
        running = pool_of(database, holder=_holder(machine="f" * 32))
        m.append(running.reserve("mac", "U4"))
        running.close()

        r = _pool_command(job, "release", "mac", f"{MAC.text(m[0].value)}..{MAC.text(MAC.last)}")
        assert r.returncode == 1
        assert r.stdout.splitlines() == [f"pool range mac: {m[0].text} released (was quarantined)",
                                         f"pool range mac: {m[2].text} released (was quarantined)",
                                         "2 released, 1 refused, 1 committed or free left as they are"]
        assert f"{m[3].text} is reserved for unit U4 by the station" in r.stderr
        assert [states(pool, "mac")[x.value][0] for x in m] == ["free", "committed", "free", "reserved"]

        r = _pool_command(job, "release", "--unit", "U1")
        assert (r.returncode, r.stdout) == (0, f"pool range sn: {s.text} released (was quarantined)\n")
        r = _pool_command(job, "release", "--unit", "U1")
        assert (r.returncode, r.stderr) == (1, "kv_station: unit U1: no quarantined or reserved number\n")

        r = _pool_command(job, "release", "mac", m[3].text.replace(":", ""), "--force")
        assert (r.returncode, r.stdout) == (0, f"pool range mac: {m[3].text} released (was reserved)\n")
        for args, why in ((["release", "mac", "02:4B..02:4C"], "is not a number or FIRST..LAST"),
                          (["release", "sn", "SN-00009..SN-00008"], "is not a number or FIRST..LAST"),
                          (["release", "sn", "--unit", "U1"], "takes no range"),
                          (["release", "mac"], "release RANGE NUMBER")):
            r = _pool_command(job, *args)
            assert r.returncode == 2 and why in r.stderr, (args, r.stderr)


CONTAINER = """
import sys
from kvflash.station.job import PoolConfig, RangeConfig
from kvflash.station.pool import Pool

pool = Pool(PoolConfig(sys.argv[1], "quarantine", {"mac": RangeConfig("mac", "mac", %d, %d)}))
n = pool.reserve("mac", "IN-A-CONTAINER")
print(n.value, pool.holder, flush=True)
sys.stdin.read()  # runs until the test closes its input
pool.commit(n)
print("committed", flush=True)
"""


def test_a_station_in_its_own_pid_namespace_is_never_taken_for_gone(database):
    """A station in a container of this machine (its own PID namespace, as
    unshare makes one): its process id means another process here, yet
    its reservation stays its own while it runs, and it commits it."""
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no PID namespace here: {probe.stderr.decode().strip()}")
    inner = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", PYTHON, "-c",
                              CONTAINER % (MAC.first, MAC.last), database],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        value, holder = inner.stdout.readline().split()
        assert Holder.parse(holder).pid < 10  # the namespace's own process ids
        with pool_of(database) as pool:
            assert pool.sweep() == []
            with pytest.raises(PoolError, match="which may still be running it"):
                pool.release("mac", int(value))
            assert states(pool, "mac")[int(value)] == ("reserved", "IN-A-CONTAINER")
        inner.stdin.close()
        assert inner.stdout.readline() == "committed\n"
    finally:
        if not inner.stdin.closed:
            inner.stdin.close()
        inner.wait(timeout=60)
        inner.stdout.close()
    assert inner.returncode == 0


def test_a_lease_holds_numbers_of_every_range_ahead_and_gives_back_what_it_did_not_use(database):
    from kvflash.station.lease import Lease

    config = PoolConfig(database, "quarantine", {"mac": MAC, "sn": SERIAL}, lease=3, lease_seconds=600)
    lease = Lease(config, ["mac", "sn"])
    n = lease.reserve("mac", "U1")
    with pool_of(database) as pool:
        # Both ranges topped up at the first draw, reserved for the station
        # with no unit yet; the one issued is its unit's.
        assert states(pool, "mac") == {MAC.first: ("reserved", "U1"), MAC.first + 1: ("reserved", None),
                                       MAC.first + 2: ("reserved", None)}
        assert states(pool, "sn") == {7: ("reserved", None), 8: ("reserved", None), 9: ("reserved", None)}
        assert {x["holder"] for x in pool.numbers()} == {holder_id()}
        # Another station draws past the lease.
        assert pool.reserve("mac", "U2").value == MAC.first + 3
        assert lease.commit(n) is True
        assert lease.close() is True
        assert states(pool, "mac") == {MAC.first: ("committed", "U1"), MAC.first + 1: ("free", None),
                                       MAC.first + 2: ("free", None), MAC.first + 3: ("reserved", "U2")}
        assert {v: s for v, (s, _) in states(pool, "sn").items()} == {7: "free", 8: "free", 9: "free"}


def test_a_running_station_renews_its_heartbeat(database):
    from conftest import wait_until
    from kvflash.station.pool import Heartbeat

    with pool_of(database) as pool:
        pool.reserve("mac", "U1")  # the first draw makes the holder's heartbeat

        def beat_time():
            return float(pool._retry(lambda execute: execute(
                "SELECT beat FROM kv_pool_holder WHERE holder = ?", (pool.holder,)).fetchone()[0]))

        first = beat_time()
        beat = Heartbeat(pool.config, every=0.01)
        try:
            wait_until(lambda: beat_time() > first, 30, "a newer heartbeat")
        finally:
            beat.stop()
