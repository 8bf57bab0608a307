"""A production station over the kvflash package: several slots, each a
module on a serial line or behind a debug server, run from threads of one
process; a live dashboard; a pool of MAC addresses and serial numbers that
never issues one twice; a yield report from the log.

The program is ``kv_station`` (``python3 -m kvflash.station``); the parts:

- :mod:`.job`: the job file (TOML) read and checked into plain values;
- :mod:`.runner`: one unit's run through the engine, the only use of the
  package's run calls;
- :mod:`.pool`: the number pool, on SQLite or PostgreSQL;
- :mod:`.station`: the slots, the units they take, the totals, the updates;
- :mod:`.dashboard` and :mod:`.page`: the dashboard served by the station;
- :mod:`.report`: the yield report, one HTML page;
- :mod:`.cli`: the command line.
"""

from .job import JobError, JobConfig, load
from .pool import Pool, PoolError
from .station import Station

__all__ = ["JobError", "JobConfig", "Pool", "PoolError", "Station", "load"]
