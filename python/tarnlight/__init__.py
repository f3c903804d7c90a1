"""Tarnlight: attentive gradient-boosted trees for tabular data.

The classes of the compiled ``_tarnlight`` module are re-exported here.
"""

from _tarnlight import Booster, Config, Dataset

__all__ = ["Booster", "Config", "Dataset"]
