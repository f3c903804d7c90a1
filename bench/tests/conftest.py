"""The bench modules import each other by plain name (they run as scripts from bench/)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
