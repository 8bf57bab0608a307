"""A station process as the pool sees it, for the pool's tests: draws
numbers one unit at a time and settles each as a run would.

    pool_worker.py DATABASE NAME COUNT OUTPUT

DATABASE is a file (SQLite) or a postgresql:// URL; the range "num" is
1000 to 1999. Unit i of worker NAME is NAME-i: every seventh is given back,
every eleventh quarantined, the others committed. Each move is written to
OUTPUT after the pool has made it ("R value unit", then "C", "G" or "Q"),
so that the test can hold the workers' own accounts against the pool's.
"""

import os
import sys
import time

from kvflash.station.job import PoolConfig, RangeConfig
from kvflash.station.pool import Pool

POOL_RANGES = {"num": RangeConfig("num", "number", 1000, 1999)}


def main() -> int:
    database, name, count, output = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    config = PoolConfig(database, "quarantine", POOL_RANGES)
    with Pool(config) as pool, open(output, "a", buffering=1) as out:
        for i in range(count):
            unit = f"{name}-{i}"
            n = pool.reserve("num", unit)
            out.write(f"R {n.value} {unit}\n")
            time.sleep(0.002)  # the run
            if i % 7 == 3:
                pool.give_back(n)
                out.write(f"G {n.value} {unit}\n")
            elif i % 11 == 5:
                pool.quarantine(n, "failed")
                out.write(f"Q {n.value} {unit}\n")
            else:
                pool.commit(n)
                out.write(f"C {n.value} {unit}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
