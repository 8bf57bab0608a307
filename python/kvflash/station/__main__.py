"""python3 -m kvflash.station: the kv_station program."""

import sys

from .cli import main

sys.exit(main())
