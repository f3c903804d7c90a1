"""The cross-validation harness's judgement: scores, ranks with ties, wins, the tier-against-peer
count and the tier-0 ratio, and the folds every library shares."""

import json
import math
import sys

import numpy as np
import pytest

import cv


def test_scores_match_their_definitions():
    y = np.array([0, 1, 1, 0])
    p1 = np.array([0.2, 0.7, 0.9, 0.4])
    expected = -np.mean(np.log([0.8, 0.7, 0.9, 0.6]))
    assert cv.score("binary", y, p1, 2) == pytest.approx(expected)
    assert cv.score("binary", y, np.column_stack([1 - p1, p1]), 2) == pytest.approx(expected)
    probs = np.array([[0.5, 0.25, 0.25], [0.1, 0.8, 0.1]])
    assert cv.score("multiclass", np.array([0, 1]), probs, 3) == pytest.approx(
        -np.mean(np.log([0.5, 0.8])))
    assert cv.score("regression", np.array([1.0, 2.0]), np.array([2.0, 4.0]), 1) == \
        pytest.approx(math.sqrt(2.5))


def test_summary_ranks_ties_wins_and_headlines():
    libs = ["t0", "t2", "lightgbm", "catboost"]
    scores = {
        "a": {"t0": 1.0, "t2": 0.9, "lightgbm": 1.1, "catboost": 0.95},  # t2 wins
        "b": {"t0": 2.0, "t2": 2.0, "lightgbm": 2.0, "catboost": 1.0},   # three-way tie
        "c": {"t0": 3.0, "lightgbm": 3.0, "catboost": 3.0},              # t2 missing: left out
    }
    cases, ranks, totals, headline = cv.summary(scores, libs)
    assert cases == ["a", "b"]
    assert ranks["a"] == {"t2": 1, "catboost": 2, "t0": 3, "lightgbm": 4}
    assert ranks["b"] == {"catboost": 1, "t0": 3, "t2": 3, "lightgbm": 3}
    assert totals["t2"] == {"mean_rank": 2.0, "wins": 1}
    assert totals["catboost"] == {"mean_rank": 1.5, "wins": 1}
    assert headline["tier_beats_peers"] == 1
    assert headline["t0_over_lightgbm"] == pytest.approx(math.sqrt(1.0 / 1.1))


def test_folds_and_inner_splits_are_fixed_and_disjoint():
    y = np.array([0, 1] * 50)
    first = cv.folds("binary", y)
    assert [list(t) for _, t in first] == [list(t) for _, t in cv.folds("binary", y)]
    tests = np.concatenate([t for _, t in first])
    assert sorted(tests) == list(range(100))
    train, _ = first[0]
    fit, es = cv.inner_split(train, 0)
    assert len(es) == round(0.2 * len(train))
    assert sorted(np.concatenate([fit, es])) == sorted(train)


def test_trial_ratios_of_one_named_trial_in_a_file_of_several(tmp_path, monkeypatch, capsys):
    def records(score, **extra):
        return [dict(case="a", task="binary", rows=10, lib="t0", fold=f, status="ok",
                     score=score, **extra) for f in range(cv.FOLDS)]
    before, trials = tmp_path / "before.jsonl", tmp_path / "trials.jsonl"
    before.write_text("".join(json.dumps(r) + "\n" for r in records(2.0)))
    trials.write_text("".join(json.dumps(r) + "\n" for r in
                              records(1.0, trial="x") + records(3.0, trial="y")))
    for name, ratio in (("x", "0.5000"), ("y", "1.5000")):
        monkeypatch.setattr(sys, "argv", ["cv.py", "--trial", str(trials), "--name", name,
                                          "--before", str(before)])
        cv.main()
        assert f"geometric mean {ratio}, better on {int(name == 'x')} of 1" in \
            capsys.readouterr().out
    # Two trials of one file against each other.
    monkeypatch.setattr(sys, "argv", ["cv.py", "--trial", str(trials), "--name", "x",
                                      "--before", str(trials), "--before-name", "y"])
    cv.main()
    assert "geometric mean 0.3333, better on 1 of 1" in capsys.readouterr().out
    monkeypatch.setattr(sys, "argv", ["cv.py", "--trial", str(trials), "--name", "z",
                                      "--before", str(before)])
    with pytest.raises(SystemExit, match="no records of trial 'z'"):
        cv.main()


def test_runs_under_another_fold_seed_are_named_and_resumed_apart(tmp_path, monkeypatch):
    case = cv.cv_data.Case("a", "regression", cv.cv_data.pd.DataFrame({"x": np.arange(40.0)}),
                           np.arange(40.0))
    monkeypatch.setattr(cv.cv_data, "load", lambda name: case)
    tested = []

    def fit_predict(lib, case, X_fit, y_fit, X_es, y_es, X_test, tarn_params, seed):
        tested.append(tuple(X_test["x"]))
        return np.full(len(X_test), y_fit.mean()), 1
    monkeypatch.setattr(cv, "fit_predict", fit_predict)

    out = tmp_path / "run.jsonl"
    cv.run(["a"], ["t0"], out, fold_seed=1)
    cv.run(["a"], ["t0"], out, fold_seed=1)  # nothing left to do
    cv.run(["a"], ["t0"], out)               # the usual folds are not taken as done
    records = cv.load_records(out)
    assert [r.get("fold_seed", 0) for r in records] == [1] * cv.FOLDS + [0] * cv.FOLDS
    assert set(tested[:cv.FOLDS]) != set(tested[cv.FOLDS:])
    assert tested[cv.FOLDS:] == [tuple(case.X["x"].iloc[t]) for _, t in
                                 cv.folds("regression", case.y)]
