"""Tier 5 through the booster: training hands over to the in-context engine, predictions and
context neighbours come from it, and its models survive model files."""

import numpy as np
import pytest

import _tarnlight

SMALL = {"tier": "5", "icl_d_model": "8", "icl_row_dim": "8", "icl_heads": "2",
         "icl_grid_layers": "1", "icl_icl_layers": "1", "icl_cls_queries": "2",
         "icl_epochs": "2", "context_size": "32", "icl_episode_rows": "64", "seed": "4"}


def make_data(n=120, f=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    y = (X[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(np.float32)
    return X, y


def trained(objective="binary", extra=None):
    X, y = make_data()
    params = {**SMALL, "objective": objective, **(extra or {})}
    ds = _tarnlight.Dataset.build(X, y, params=params)
    booster = _tarnlight.Booster(ds, params)
    booster.train()
    return booster, X


def test_tier5_predicts_and_reports_neighbours():
    booster, X = trained()
    assert booster.num_iterations() == 0 and booster.num_tokens() == 0
    assert booster.best_iteration() >= 1
    scores = booster.predict(X)
    assert scores.shape == (len(X),) and np.all(np.isfinite(scores))
    proba = booster.predict_proba(X)
    assert proba.shape == (len(X), 2)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-scores)))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    indices, weights = booster.predict_neighbors(X[:5], 40)
    assert indices.dtype == np.int32 and weights.dtype == np.float32
    assert indices.shape == weights.shape == (5, 40)
    # A 32-row context: the columns beyond it are padding.
    assert np.all(indices[:, 32:] == -1) and np.all(weights[:, 32:] == 0)
    assert np.all((indices[:, :32] >= 0) & (indices[:, :32] < len(X)))
    assert np.all(np.diff(weights[:, :32], axis=1) <= 0)
    with pytest.raises(RuntimeError, match="predict_contrib is not supported for tier=5"):
        booster.predict_contrib(X)
    with pytest.raises(ValueError):
        booster.predict_neighbors(X, -1)


def test_tier5_model_files(tmp_path):
    booster, X = trained("multiclass", {"num_class": "2"})
    path = str(tmp_path / "icl.tarn")
    booster.save_model(path)

    X2, y2 = make_data(seed=1)
    other = _tarnlight.Booster(_tarnlight.Dataset.build(X2, y2), {"objective": "binary",
                                                                  "tier": "0"})
    other.load_model(path)
    np.testing.assert_array_equal(other.predict(X), booster.predict(X))
    np.testing.assert_array_equal(other.predict_neighbors(X[:3], 4)[0],
                                  booster.predict_neighbors(X[:3], 4)[0])

    # Loading a boosted model removes the engine again.
    boosted = _tarnlight.Booster(_tarnlight.Dataset.build(X, make_data()[1]),
                                 {"objective": "binary", "tier": "0", "num_iterations": "3"})
    boosted.train()
    boosted_path = str(tmp_path / "boosted.tarn")
    boosted.save_model(boosted_path)
    other.load_model(boosted_path)
    with pytest.raises(RuntimeError, match="only available for tier=5"):
        other.predict_neighbors(X[:3], 4)
    np.testing.assert_array_equal(other.predict(X), boosted.predict(X))


def test_tier5_needs_eight_rows():
    X, y = make_data(n=7)
    params = {**SMALL, "objective": "binary"}
    booster = _tarnlight.Booster(_tarnlight.Dataset.build(X, y, params=params), params)
    with pytest.raises(RuntimeError, match="at least 8 training rows"):
        booster.train()


def test_tier5_model_bytes_do_not_depend_on_thread_count(tmp_path):
    files = []
    for threads in ("1", "2"):
        booster, _ = trained(extra={"num_threads": threads})
        path = tmp_path / f"icl{threads}.tarn"
        booster.save_model(str(path))
        files.append(path.read_bytes())
    assert files[0] == files[1]


def test_estimator_epoch_budget_and_eval_history():
    from tarnlight import TarnlightClassifier

    X, y = make_data(n=160)
    small = {k: v for k, v in SMALL.items() if k not in ("tier", "icl_epochs")}
    clf = TarnlightClassifier(tier=5, n_estimators=3, extra_params=small)
    clf.fit(X[:120], y[:120], eval_set=(X[120:], y[120:]))
    # n_estimators is the epoch budget; every epoch leaves its loss and validation metric.
    train = clf.evals_result_["training"]["binary_logloss"]
    valid = clf.evals_result_["valid_0"]["binary_logloss"]
    assert len(train) == len(valid) == 3
    assert np.all(np.isfinite(train)) and np.all(np.isfinite(valid))
    assert clf.best_iteration_ == int(np.argmin(valid)) + 1
    # Early stopping cuts the budget: a metric that cannot improve for 1 round stops at once
    # after the best epoch, so fewer epochs than the budget run unless every epoch improves.
    long = TarnlightClassifier(tier=5, n_estimators=40, extra_params=small)
    long.fit(X[:120], y[:120], eval_set=(X[120:], y[120:]), early_stopping_rounds=1)
    history = long.evals_result_["valid_0"]["binary_logloss"]
    assert len(history) <= 40
    assert long.best_iteration_ == int(np.argmin(history)) + 1
    if len(history) < 40:
        assert np.min(history[:-1]) <= history[-1]


def test_estimator_early_stopping_without_eval_set_uses_held_out_rows():
    import warnings

    from tarnlight import TarnlightClassifier

    X, y = make_data(n=160)
    small = {k: v for k, v in SMALL.items() if k not in ("tier", "icl_epochs")}
    # Tier 5 scores its epochs on held-out training rows, so early_stopping_rounds without an
    # eval_set is honoured rather than warned about; the held-out metric stays internal.
    clf = TarnlightClassifier(tier=5, n_estimators=3, extra_params=small)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        clf.fit(X, y, early_stopping_rounds=1)
    assert list(clf.evals_result_) == ["training"]
    assert 1 <= len(clf.evals_result_["training"]["binary_logloss"]) <= 3
