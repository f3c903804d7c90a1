"""The Booster class end to end: training on every tier and objective, prediction shapes and
transforms, early stopping, model files, determinism across thread counts and error mapping."""

import threading

import numpy as np
import pytest

import _tarnlight

BASE = {"num_iterations": "12", "learning_rate": "0.2", "min_data_in_leaf": "5",
        "token_num_leaves": "7", "gate_num_leaves": "7", "num_tokens": "4", "seed": "3"}


def make_data(kind, n=300, f=6, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    X[rng.random(size=X.shape) < 0.05] = np.nan
    signal = np.nan_to_num(X[:, 0]) + 0.5 * np.nan_to_num(X[:, 1]) ** 2
    if kind == "regression":
        y = signal + 0.1 * rng.normal(size=n)
    elif kind == "binary":
        y = (signal > np.median(signal)).astype(np.float32)
    else:
        y = np.digitize(signal, np.quantile(signal, [1 / 3, 2 / 3])).astype(np.float32)
    return X, y.astype(np.float32)


def train(kind="binary", tier="2", extra=None, n=300, valid=False):
    X, y = make_data(kind, n=n)
    params = {**BASE, "objective": kind, "tier": tier, **(extra or {})}
    if kind == "multiclass":
        params["num_class"] = "3"
    ds = _tarnlight.Dataset.build(X, y, params=params)
    booster = _tarnlight.Booster(ds, params)
    if valid:
        Xv, yv = make_data(kind, n=150, f=X.shape[1])
        booster.add_valid(ds.build_like(Xv, yv))
    booster.train()
    return booster, X, y


@pytest.mark.parametrize("kind", ["regression", "binary", "multiclass"])
@pytest.mark.parametrize("tier", ["0", "1", "2", "3"])
def test_training_fits_every_tier_and_objective(kind, tier):
    booster, X, y = train(kind, tier)
    scores = booster.predict(X)
    assert booster.num_iterations() == 12
    assert np.all(np.isfinite(scores))
    if kind == "regression":
        assert scores.shape == (len(X),)
        assert np.sqrt(np.mean((scores - y) ** 2)) < 0.8 * np.std(y)
    elif kind == "binary":
        assert scores.shape == (len(X),)
        assert np.mean((scores > 0) == (y > 0.5)) > 0.8
    else:
        assert scores.shape == (len(X), 3)
        assert np.mean(scores.argmax(axis=1) == y) > 0.7


def test_predict_proba_transforms():
    booster, X, _ = train("binary", "1")
    raw = booster.predict(X)
    proba = booster.predict_proba(X)
    assert proba.shape == (len(X), 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-raw)))

    booster, X, _ = train("multiclass", "2")
    raw = booster.predict(X)
    proba = booster.predict_proba(X)
    expected = np.exp(raw - raw.max(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, expected / expected.sum(axis=1, keepdims=True))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)


@pytest.mark.parametrize("kind, metric", [("binary", "binary_logloss"),
                                          ("multiclass", "multi_logloss"), ("regression", "rmse")])
def test_metric_name_and_proba_follow_the_objective(kind, metric, library_log):
    booster, X, _ = train(kind, "1", extra={"num_iterations": "2"}, n=120, valid=True)
    assert booster.metric_name() == metric
    assert f"train {metric}=" in "\n".join(library_log())
    if kind != "regression":
        return
    with pytest.raises(RuntimeError, match="predict_proba needs a classification model; this "
                       "model's objective is 'regression' \\(use predict for its scores\\)"):
        booster.predict_proba(X)


def test_contributions():
    booster, X, _ = train("binary", "0")
    scores, contrib = booster.predict_contrib(X)
    np.testing.assert_array_equal(scores, booster.predict(X))
    assert contrib.dtype == np.float32 and contrib.shape == (len(X), 1)
    np.testing.assert_allclose(contrib, 1.0, rtol=1e-6)

    booster, X, _ = train("regression", "2")
    scores, contrib = booster.predict_contrib(X)
    np.testing.assert_array_equal(scores, booster.predict(X))
    assert contrib.shape == (len(X), booster.num_tokens())
    np.testing.assert_allclose(contrib.sum(axis=1), 1.0, rtol=1e-5)


def test_untrained_booster():
    X, y = make_data("binary", n=50)
    ds = _tarnlight.Dataset.build(X, y)
    booster = _tarnlight.Booster(ds, {"objective": "binary"})
    assert (booster.num_tokens(), booster.num_iterations(), booster.best_iteration()) == (0, 0, 0)
    scores, contrib = booster.predict_contrib(X)
    assert scores.shape == (50,) and contrib.shape == (50, 0)


def test_layouts_and_dtypes_give_the_same_predictions():
    booster, X, _ = train("regression", "2")
    reference = booster.predict(X)
    np.testing.assert_array_equal(booster.predict(X.astype(np.float64)), reference)
    np.testing.assert_array_equal(booster.predict(np.asfortranarray(X)), reference)


def test_booster_keeps_its_datasets_alive():
    X, y = make_data("binary")
    params = {**BASE, "objective": "binary"}
    ds = _tarnlight.Dataset.build(X, y, params=params)
    valid = ds.build_like(X[:100], y[:100])
    booster = _tarnlight.Booster(ds, params)
    booster.add_valid(valid)
    del ds, valid
    booster.train()
    assert booster.num_iterations() == 12


def test_early_stopping_truncates_to_best_iteration(library_log):
    booster, _, _ = train("binary", "1", {"num_iterations": "200", "early_stopping_rounds": "3",
                                          "learning_rate": "0.9"}, n=200, valid=True)
    err = "\n".join(library_log())
    assert "Early stopping at iteration" in err
    assert booster.num_iterations() == booster.best_iteration() < 200


def test_model_file_round_trip(tmp_path):
    booster, X, _ = train("multiclass", "3")
    path = str(tmp_path / "model.tarn")
    booster.save_model(path)
    X2, y2 = make_data("multiclass", n=40)
    other = _tarnlight.Booster(_tarnlight.Dataset.build(X2, y2), {"objective": "regression"})
    other.load_model(path)
    np.testing.assert_array_equal(other.predict(X), booster.predict(X))
    assert other.num_iterations() == booster.num_iterations()
    with pytest.raises(RuntimeError, match="Cannot open model file"):
        other.load_model(str(tmp_path / "missing.tarn"))
    np.testing.assert_array_equal(other.predict(X), booster.predict(X))


@pytest.mark.parametrize("tier", ["0", "1", "2", "3"])
def test_model_bytes_do_not_depend_on_thread_count(tmp_path, tier):
    files = []
    for threads in ("1", "2", "3"):
        booster, _, _ = train("multiclass", tier, {"num_threads": threads})
        path = tmp_path / f"m{threads}.tarn"
        booster.save_model(str(path))
        files.append(path.read_bytes())
    assert files[0] == files[1] == files[2]


def test_concurrent_predictions_agree():
    # Eight threads predict at once on a fresh model, so they race to build the prediction cache.
    booster, X, _ = train("binary", "3")
    expected = booster.predict(X)
    results = [None] * 8

    def work(j):
        results[j] = booster.predict(X)

    threads = [threading.Thread(target=work, args=(j,)) for j in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)


def test_errors_reach_python_with_library_messages():
    X, y = make_data("binary", n=50)
    ds = _tarnlight.Dataset.build(X, y)
    with pytest.raises(RuntimeError, match="^objective must be set$"):
        _tarnlight.Booster(ds, {})
    with pytest.raises(RuntimeError, match="^tier: 'two' is not an integer$"):
        _tarnlight.Booster(ds, {"objective": "binary", "tier": "two"})
    with pytest.raises(RuntimeError, match="^Unknown objective: poisson$"):
        _tarnlight.Booster(ds, {"objective": "poisson"}).train()
    booster, X, _ = train("binary", "0")
    with pytest.raises(RuntimeError, match="^Predict: num_features=7 does not match the 6 "
                                           "features the model was trained on$"):
        booster.predict(np.zeros((3, 7), dtype=np.float32))
    with pytest.raises(RuntimeError, match="only available for tier=5"):
        booster.predict_neighbors(X, 3)
    with pytest.raises(IndexError):
        booster.predict(np.zeros(6, dtype=np.float32))
