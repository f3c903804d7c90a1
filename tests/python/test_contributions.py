"""predict(pred_contrib=True): per-feature contributions plus the expected value add up to the
raw score on every tier, do not depend on the thread count, and for tier 0 are exact TreeSHAP
values (checked against a brute-force Shapley computation in the C++ tests)."""

import numpy as np
import pytest

import _tarnlight
import tarnlight as tl


@pytest.fixture(autouse=True)
def quiet_library():
    previous = _tarnlight._set_log_level(2)
    yield
    _tarnlight._set_log_level(previous)


def data(n=500, f=6, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    X[rng.random(X.shape) < 0.05] = np.nan
    z = np.nan_to_num(X[:, 0]) * 2 + np.nan_to_num(X[:, 1]) * np.nan_to_num(X[:, 2])
    return X, z


CASES = [
    ("tier0-regression", 0, "regression", {}),
    ("tier1-binary", 1, "binary", {}),
    ("tier2-binary", 2, "binary", {}),
    ("tier2-score-tree", 2, "regression", {"attention_mode": "score_tree"}),
    # A sharp context temperature, a small rate and small trees (blocks that do not fit the
    # rows closely), so that blocks take a cross-sample step.
    ("tier3-binary", 3, "binary", {"row_context_size": 100, "row_tau": 0.1, "attn_warmup": 2,
                                   "num_tokens": 4, "token_num_leaves": 3, "gate_num_leaves": 3,
                                   "learning_rate": 0.05}),
    ("tier2-multiclass", 2, "multiclass", {"num_class": 3}),
]


def labels(objective, z):
    if objective == "binary":
        return (z > 0).astype(np.float32)
    if objective == "multiclass":
        return np.digitize(z, [-0.5, 0.5]).astype(np.float32)
    return z


@pytest.mark.parametrize("tier,objective,extra", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_contributions_add_up_to_the_raw_score(tier, objective, extra):
    X, z = data()
    p = {"objective": objective, "tier": tier, "num_tokens": 3, "token_num_leaves": 7,
         "gate_num_leaves": 4, "min_data_in_leaf": 5, "learning_rate": 0.3, **extra}
    booster = tl.train(p, tl.Dataset(X, labels(objective, z), params=p), 12)
    raw = booster.predict(X, raw_score=True).reshape(len(X), -1)
    k = raw.shape[1]
    contrib = booster.predict(X, pred_contrib=True)
    assert contrib.shape == (len(X), k * (X.shape[1] + 1))
    sums = contrib.reshape(len(X), k, X.shape[1] + 1).sum(axis=2)
    np.testing.assert_allclose(sums, raw, atol=1e-5)
    # A loaded model has no training rows: the explained rows weight the paths instead, and
    # the rows still add up.
    loaded = tl.Booster.from_bytes(booster.model_to_bytes())
    other = loaded.predict(X[:50], pred_contrib=True).reshape(50, k, -1).sum(axis=2)
    np.testing.assert_allclose(other, raw[:50], atol=1e-5)
    # Fewer blocks: the rows add up to the raw score of those blocks.
    part = booster.predict(X, pred_contrib=True, num_iteration=4).reshape(len(X), k, -1)
    np.testing.assert_allclose(part.sum(axis=2),
                               booster.predict(X, raw_score=True, num_iteration=4).reshape(
                                   len(X), k), atol=1e-5)
    if tier == 3:
        assert any(b["cross_gamma"] != 0 for b in booster.dump_model()["blocks"])


def test_tier0_expected_value_is_the_mean_training_prediction():
    X, z = data()
    p = {"objective": "regression", "tier": 0, "token_num_leaves": 8, "learning_rate": 0.3}
    booster = tl.train(p, tl.Dataset(X, z, params=p), 10)
    contrib = booster.predict(X, pred_contrib=True)
    # Node weights are training-row counts, so the expected value is the mean prediction.
    np.testing.assert_allclose(contrib[:, -1], booster.predict(X).mean(), rtol=1e-9)
    assert np.ptp(contrib[:, -1]) == 0
    # Features the trees never split on get nothing.
    unused = booster.feature_importance("split") == 0
    assert np.all(contrib[:, :-1][:, unused] == 0)
    # The informative feature carries the largest mean absolute share.
    assert np.argmax(np.abs(contrib[:, :-1]).mean(axis=0)) == 0


def test_contributions_do_not_depend_on_the_thread_count():
    X, z = data()
    out = []
    for threads in (1, 2):
        p = {"objective": "regression", "tier": 2, "num_tokens": 3, "num_threads": threads}
        booster = tl.train(p, tl.Dataset(X, z, params=p), 5)
        out.append(booster.predict(X, pred_contrib=True))
    np.testing.assert_array_equal(out[0], out[1])


def test_tier5_has_no_contributions():
    X, z = data(n=120)
    p = {"objective": "regression", "tier": 5, "num_iterations": 2}
    booster = tl.train(p, tl.Dataset(X, z, params=p), 2)
    with pytest.raises(RuntimeError, match="tier-5"):
        booster.predict(X, pred_contrib=True)
