"""Which runs the harness plans for a case, including quantized variants."""

from types import SimpleNamespace

import pytest

import driver


@pytest.mark.parametrize("task, rows, tiers, expected", [
    ("binary", 10_000, (0, "0q", 2), [0, "0q", 2, None]),
    ("binary", 1_000_000, (0, "0q", 5), [0, "0q", None]),   # tier 5 only on small cases
    ("ranking", 100_000, ("0q", 3, "2q"), ["0q", "2q", None]),  # tier 3 does not rank
])
def test_planned_runs_keep_quantized_variants_of_allowed_tiers(task, rows, tiers, expected):
    case = SimpleNamespace(task=task, rows=rows)
    runs = driver.planned_runs(case, ["tarnlight", "lightgbm"], tiers)
    assert [variant for _, variant in runs] == expected


def test_tier_entries_parse_or_fail():
    assert [driver._parse_tier(t) for t in "0,0q, 2".split(",")] == [0, "0q", 2]
    for bad in ("q", "xq", "t1"):
        with pytest.raises(ValueError):
            driver._parse_tier(bad)
