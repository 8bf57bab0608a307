"""A station's lease of numbers, so that it runs on while the pool's
database cannot be reached (``[pool] lease = N``).

The station draws up to N numbers of every range it uses in one
transaction (:meth:`Pool.lease`): they are reserved for the station, with
no unit yet, and nobody else can take them. A unit's run takes its numbers
from the lease; while the database answers, the lease is topped up to N at
every draw, the number is bound to its unit at once and settled at once.
While it does not answer, the station issues what is left of its lease,
and keeps the moves it could not make (the binding to the unit, the
commit, give-back or quarantine) in order, to make them once the database
answers again (at the next draw, at a heartbeat, or when the station
stops).

A lease lasts ``lease_seconds`` from the moment its draw began (by the
station's monotonic clock, so never longer than the database's own
note): a number of a lease that has ended is never issued; it is given
back as soon as the database answers. When the station stops, the numbers
it did not use are given back. A station that ends without reaching the
database leaves them reserved: its heartbeat then runs out (its bound is
the lease's length and more) and the sweep quarantines them, as anything
of a holder that has gone, since the pool cannot know whether they were
issued.

A move that the database refuses after the fact (an operator released a
number during the outage) cannot change the unit's result any more: it is
printed on the station's standard error and kept in :attr:`Lease.late`.
"""

from __future__ import annotations

import sys
import threading
import time
from typing import Callable, Dict, List, Optional, Tuple

from .job import PoolConfig
from .pool import Number, Pool, PoolAway, PoolError


class Lease:
    """The lease of one station process; every method may be called from
    any slot's thread (one at a time: they share one connection)."""

    def __init__(self, config: PoolConfig, ranges: List[str],
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.config = config
        self.ranges = sorted(set(ranges))  # the ranges the station draws from
        self.clock = clock
        self.late: List[str] = []
        self._lock = threading.RLock()
        self._pool: Optional[Pool] = None
        self._free: Dict[str, List[Tuple[Number, float]]] = {}  # range: (number, end of its lease)
        self._ended: List[Number] = []  # of leases that ended, to give back
        self._pending: List[Tuple[str, Number, str]] = []  # (move, number, unit or note)

    # -- the database ---------------------------------------------------------

    def _db(self) -> Pool:
        if self._pool is None:
            self._pool = Pool(self.config)
        return self._pool

    def _lost(self) -> None:
        if self._pool is not None:
            self._pool.close()
        self._pool = None

    def _try(self, fn) -> bool:
        """Runs fn(pool); False when the database cannot be reached."""
        try:
            fn(self._db())
            return True
        except PoolAway:
            self._lost()
            return False

    def flush(self) -> bool:
        """Makes the moves kept while the database was away, in order, and
        gives back the numbers of leases that ended; False while it is
        still away."""
        with self._lock:
            self._expire()
            while self._pending:
                move, number, arg = self._pending[0]
                try:
                    if not self._try(lambda pool: self._make(pool, move, number, arg)):
                        return False
                except PoolError as e:
                    text = f"pool: {number.text} of range {number.range}: {move} after the outage refused: {e}"
                    self.late.append(text)
                    print(f"kv_station: {text}", file=sys.stderr, flush=True)
                self._pending.pop(0)
            while self._ended:
                number = self._ended[0]
                try:
                    if not self._try(lambda pool: pool.give_back(number)):
                        return False
                except PoolError:
                    pass  # released by an operator meanwhile: free already
                self._ended.pop(0)
            return True

    @staticmethod
    def _make(pool: Pool, move: str, number: Number, arg: str) -> None:
        if move == "bind":
            pool.bind(number, arg)
        elif move == "commit":
            pool.commit(number)
        elif move == "give back":
            pool.give_back(number)
        else:
            pool.quarantine(number, arg)

    def _expire(self) -> None:
        now = self.clock()
        for name, numbers in self._free.items():
            ended = [n for n, end in numbers if end <= now]
            if ended:
                self._ended.extend(ended)
                numbers[:] = [(n, end) for n, end in numbers if end > now]

    # -- what a run does (the methods of Pool that station runs use) --------------

    def reserve(self, range_name: str, unit: Optional[str]) -> Number:
        """A number of the lease for the unit (None: the number is the
        unit's own id); topped up first while the database answers."""
        with self._lock:
            if self.flush() and len(self._free.get(range_name, [])) < self.config.lease:
                self._top_up(range_name)
            self._expire()  # the last look: a number of a lease that has ended is never issued
            free = self._free.setdefault(range_name, [])
            if not free:
                if self._pool is None:
                    raise PoolAway(f"pool range {range_name}: the database cannot be reached and the "
                                   "station's lease holds no number of it that is still good")
                raise PoolError(f"pool range {range_name}: no numbers left")
            number = free.pop(0)[0]
            owner = unit if unit is not None else number.text
            self._move("bind", number, owner)
            return number

    def _top_up(self, wanted: str) -> None:
        """Draws what every range of the lease lacks, in one transaction."""
        counts = {}
        for name in set(self.ranges) | {wanted}:
            held = len(self._free.setdefault(name, []))
            if held < self.config.lease:
                counts[name] = self.config.lease - held
        began = self.clock()
        drawn: Dict[str, List[Number]] = {}
        try:
            if not self._try(lambda pool: drawn.update(pool.lease(counts, self.config.lease_seconds))):
                return
        except PoolError:
            return  # a range ran out or clashed: what the lease holds is still good
        for name, numbers in drawn.items():
            free = self._free[name]
            free.extend((n, began + self.config.lease_seconds) for n in numbers)
            free.sort(key=lambda item: item[0].value)

    def reclaim(self, range_name: str, value: int, unit: str) -> Optional[Number]:
        """A rerun's own number again, while the database answers."""
        with self._lock:
            got: List[Optional[Number]] = []
            if self.flush() and self._try(lambda pool: got.append(pool.reclaim(range_name, value, unit))):
                return got[0]
            return None

    def _move(self, move: str, number: Number, arg: str) -> bool:
        """Made at once when the database answers (a refusal raises): True;
        else kept for later: False."""
        with self._lock:
            if not self.flush() or not self._try(lambda pool: self._make(pool, move, number, arg)):
                self._pending.append((move, number, arg))
                return False
            return True

    def commit(self, number: Number) -> bool:
        return self._move("commit", number, "")

    def give_back(self, number: Number) -> bool:
        return self._move("give back", number, "")

    def quarantine(self, number: Number, note: str) -> bool:
        return self._move("quarantine", number, note[:200])

    # -- the station ----------------------------------------------------------

    def waiting(self) -> int:
        """Moves and given-back numbers still waiting for the database."""
        with self._lock:
            return len(self._pending) + len(self._ended)

    def close(self) -> bool:
        """Gives back what the lease did not issue; True when everything
        reached the database."""
        with self._lock:
            for numbers in self._free.values():
                self._ended.extend(n for n, _ in numbers)
            self._free.clear()
            done = self.flush()
            self._lost()
            if not done:
                print(f"kv_station: pool: the database cannot be reached: {self.waiting()} move(s) of the "
                      "station's lease did not reach it; its numbers stay reserved until its heartbeat "
                      "runs out, then the sweep quarantines them", file=sys.stderr, flush=True)
            return done
