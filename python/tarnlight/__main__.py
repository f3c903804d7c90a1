"""``python -m tarnlight``: the command-line tool."""

import sys

from tarnlight.cli import main

sys.exit(main())
