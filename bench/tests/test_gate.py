"""The quality gate's judgement: the direction of each metric, the per-case tolerance, the
mean rule and the cases that cannot be compared."""

import math

import pytest

import gate


def _entry(case, values, tier=0, task="binary", tolerance=None):
    metric, higher_better = {"binary": ("logloss", False), "ranking": ("ndcg@10", True)}[task]
    e = {"case": case, "tier": tier, "task": task, "metric": metric,
         "higher_better": higher_better, "values": {str(s): v for s, v in enumerate(values)}}
    e["mean"] = None if None in values else sum(values) / len(values)
    if tolerance is not None:
        e["tolerance"] = tolerance
    return e


@pytest.mark.parametrize("task,shift,verdict", [
    ("binary", +0.02, "WORSE"),    # logloss up
    ("binary", -0.02, "better"),
    ("binary", +0.005, "ok"),
    ("ranking", -0.02, "WORSE"),   # NDCG down
    ("ranking", +0.02, "better"),
    ("ranking", -0.005, "ok"),
])
def test_verdict_follows_the_metric_direction(task, shift, verdict):
    old = [_entry("c", [0.5, 0.5, 0.5], task=task, tolerance=0.01)]
    new = [_entry("c", [0.5 + shift] * 3, task=task)]
    rows, mean = gate.compare(old, new)
    assert [r.verdict for r in rows] == [verdict]
    assert mean.passed == (verdict != "WORSE")
    assert math.isclose(rows[0].change, shift)


def test_mean_rule_fails_a_consistent_shift_that_every_case_tolerates():
    old = [_entry(f"c{i}", [1.0] * 3, tolerance=0.01) for i in range(16)]
    half = [_entry(f"c{i}", [1.005] * 3) for i in range(16)]   # each 0.5 tolerance worse
    rows, mean = gate.compare(old, half)
    assert all(r.verdict == "ok" for r in rows)
    assert math.isclose(mean.score, 0.5) and math.isclose(mean.bound, 0.25)
    assert not mean.passed
    # Noise of both signs within the bound passes.
    mixed = [_entry(f"c{i}", [1.005 if i % 2 else 0.995] * 3) for i in range(16)]
    assert gate.compare(old, mixed)[1].passed


def test_cases_that_cannot_be_compared():
    old = [_entry("failed", [0.5] * 3, tolerance=0.01),
           _entry("reseeded", [0.5] * 3, tolerance=0.01),
           _entry("not-run", [0.5] * 3, tolerance=0.01),
           _entry("failed", [0.5] * 3, tier=5, tolerance=0.01)]   # tier 5 was not run
    new = [_entry("failed", [0.5, None, 0.5]), _entry("reseeded", [0.5] * 2),
           _entry("added", [0.4] * 3)]
    rows, mean = gate.compare(old, new)
    assert [(r.case, r.tier, r.verdict) for r in rows] == [
        ("failed", 0, "ERROR"), ("reseeded", 0, "SEEDS"), ("added", 0, "new")]
    assert not mean.passed
    assert gate.compare(old[:1], [_entry("failed", [0.5] * 3), new[2]])[1].passed


def test_tolerance_is_the_standard_error_over_seeds_with_a_floor():
    spread = _entry("spread", [0.4, 0.5, 0.6])
    flat = _entry("flat", [0.5, 0.5, 0.5])
    single = _entry("single", [2.0])   # borrows the relative tolerance of task and tier
    other_tier = _entry("other", [2.0], tier=1)   # nothing measured there: the floor
    gate.add_tolerances([spread, flat, single, other_tier], rel_floor=0.01)
    se = 0.1 / math.sqrt(3)
    assert math.isclose(spread["tolerance"], se)
    assert math.isclose(flat["tolerance"], 0.005)
    assert math.isclose(single["tolerance"], 2.0 * (se / 0.5 + 0.01) / 2)
    assert math.isclose(other_tier["tolerance"], 0.02)


def test_summarize_takes_the_main_metric_per_seed_and_marks_failures():
    records = [{"case": "wine", "seed": s, "tier": 1, "task": "multiclass", "status": "ok",
                "metrics": {"multi_logloss": 0.1 * (s + 1), "accuracy": 0.9}}
               for s in range(3)]
    records.append({"case": "wine", "seed": 0, "tier": 2, "task": "multiclass",
                    "status": "error", "note": "boom"})
    entries = gate.summarize(records)
    assert [(e["tier"], e["metric"], e["higher_better"]) for e in entries] == [
        (1, "multi_logloss", False), (2, "multi_logloss", False)]
    assert math.isclose(entries[0]["mean"], 0.2)
    assert entries[1]["mean"] is None and entries[1]["values"] == {"0": None}
