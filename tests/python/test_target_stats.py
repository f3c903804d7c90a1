"""Ordered target statistics of categorical columns (the estimators' cat_target_stats): the
training statistic of a row never sees the row's own target, prediction uses all training rows,
and the model round-trips through pickling."""

import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from tarnlight import TarnlightClassifier, TarnlightRegressor  # noqa: E402
from tarnlight._target_stats import fit_ordered  # noqa: E402

SMALL = dict(tier=0, n_estimators=15, learning_rate=0.3, num_leaves=7, min_child_samples=5)


def brute_force(codes, targets, weights, order, a):
    """Each row's statistic from the rows of its category strictly before it in `order`."""
    prior = (targets * weights[:, None]).sum(axis=0) / weights.sum()
    rank = np.empty(len(codes), dtype=int)
    rank[order] = np.arange(len(codes))
    out = np.empty_like(targets)
    for i in range(len(codes)):
        if np.isnan(codes[i]):
            out[i] = prior
            continue
        before = (codes == codes[i]) & (rank < rank[i])
        out[i] = ((targets[before] * weights[before, None]).sum(axis=0) + a * prior) / (
            weights[before].sum() + a)
    return out


def test_ordered_statistics_use_only_earlier_rows_of_the_category():
    rng = np.random.default_rng(3)
    n = 60
    codes = rng.integers(0, 5, n).astype(float)
    codes[rng.random(n) < 0.1] = np.nan
    targets = rng.normal(size=(n, 2))
    weights = rng.uniform(0.5, 2.0, n)
    order = rng.permutation(n)
    ordered, (values, stats, prior) = fit_ordered(codes, targets, weights, order, 1.0)
    np.testing.assert_allclose(ordered, brute_force(codes, targets, weights, order, 1.0),
                               rtol=1e-5, atol=1e-6)
    # Per category, the first row visited sees only the prior and the last one every other
    # row of its category, never itself.
    rank = np.argsort(order)
    for v in range(5):
        rows = np.flatnonzero(codes == v)
        first, last = rows[np.argmin(rank[rows])], rows[np.argmax(rank[rows])]
        np.testing.assert_allclose(ordered[first], prior, rtol=1e-6)
        others = rows[rows != last]
        expected = ((targets[others] * weights[others, None]).sum(axis=0) + prior) / (
            weights[others].sum() + 1.0)
        np.testing.assert_allclose(ordered[last], expected, rtol=1e-5)
    assert np.all(ordered[np.isnan(codes)] == prior.astype(np.float32))
    # The statistics for prediction: every training row of the category.
    np.testing.assert_array_equal(values, np.arange(5.0))
    for k, v in enumerate(values):
        rows = codes == v
        expected = ((targets[rows] * weights[rows, None]).sum(axis=0) + prior) / (
            weights[rows].sum() + 1.0)
        np.testing.assert_allclose(stats[k], expected)


def many_level_frame(n=500, levels=30, seed=0):
    """A frame whose target is mostly a per-level effect of a 30-level category column."""
    rng = np.random.default_rng(seed)
    level = rng.integers(0, levels, n)
    effect = rng.normal(size=levels)
    frame = pd.DataFrame({"x": rng.normal(size=n),
                          "shop": pd.Categorical([f"s{v}" for v in level]),
                          "kind": pd.Categorical(rng.choice(["a", "b"], size=n))})
    return frame, effect[level] + 0.3 * frame["x"].to_numpy()


@pytest.mark.parametrize("mode, columns", [
    ("add", ["x", "shop", "kind", "shop:target_mean"]),
    ("replace", ["x", "kind", "shop:target_mean"])])
def test_estimator_statistics_round_trip(mode, columns, tmp_path):
    frame, y = many_level_frame()
    train, test = frame.iloc[:400], frame.iloc[400:]
    model = TarnlightRegressor(**SMALL, cat_target_stats=mode).fit(train, y[:400])
    # Only 'shop' reaches the three categories; the model reads the statistic by name.
    assert model.booster_.feature_names() == columns
    stats = model._target_stats[0]
    means = pd.Series(y[:400]).groupby(train["shop"].to_numpy()).agg(["sum", "count"])
    prior = y[:400].mean()
    expected = (means["sum"] + prior) / (means["count"] + 1.0)
    np.testing.assert_allclose(stats.stats[:, 0], expected.loc[
        train["shop"].cat.categories[stats.values.astype(int)]].to_numpy(), rtol=1e-6)
    predicted = model.predict(test)
    # The booster alone reads the statistics as a column of its own: the estimator's prediction
    # is the booster's on the codes with the statistics of fit beside them.
    by_name = {"x": test["x"], "shop": test["shop"].cat.codes, "kind": test["kind"].cat.codes,
               "shop:target_mean": expected.loc[test["shop"].astype(str)].to_numpy()}
    matrix = np.column_stack([by_name[c] for c in columns]).astype(np.float32)
    np.testing.assert_allclose(model.booster_.predict(matrix), predicted, rtol=1e-6)
    assert np.sqrt(np.mean((predicted - y[400:]) ** 2)) < 0.6 * np.std(y[400:])
    assert model.feature_importances_.shape == (3,)
    assert np.isclose(model.feature_importances_.sum(), 1.0)

    # Pickling keeps the statistics; the same data with one thread or two give the same model.
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.predict(test), predicted)
    one = TarnlightRegressor(**SMALL, cat_target_stats=mode, n_jobs=1).fit(train, y[:400])
    two = TarnlightRegressor(**SMALL, cat_target_stats=mode, n_jobs=2).fit(train, y[:400])
    assert one.booster_._save_bytes() == two.booster_._save_bytes()

    # A category unseen in fit reads the prior, like a missing one.
    unseen = test.copy()
    unseen["shop"] = pd.Categorical(["new"] * len(test))
    missing = test.copy()
    missing["shop"] = pd.Categorical([None] * len(test), categories=["s1"])
    np.testing.assert_array_equal(model.predict(unseen), model.predict(missing))


def test_classifier_statistics_per_class_and_the_seed_orders_rows():
    frame, y = many_level_frame()
    labels = np.digitize(y, [-0.5, 0.5])
    model = TarnlightClassifier(**SMALL, cat_target_stats="add").fit(frame, labels)
    assert model.booster_.feature_names()[3:] == [f"shop:target_mean:{k}" for k in range(3)]
    np.testing.assert_allclose(model._target_stats[0].stats.sum(axis=1), 1.0, rtol=1e-6)
    proba = model.predict_proba(frame)
    assert np.mean(np.argmax(proba, axis=1) == labels) > 0.8
    # The training statistics follow the permutation the seed draws.
    other = TarnlightClassifier(**SMALL, cat_target_stats="add", random_state=7).fit(frame, labels)
    assert not np.array_equal(other.predict_proba(frame), proba)


@pytest.mark.parametrize("params, fit_X, message", [
    (dict(cat_target_stats="yes"), "frame", "cat_target_stats must be None, 'add' or 'replace'"),
    (dict(cat_target_stats="add", cat_target_stats_min_categories=0), "frame",
     "cat_target_stats_min_categories must be a positive integer"),
    (dict(cat_target_stats="add"), "sparse", "cat_target_stats needs dense X")])
def test_bad_statistics_settings_are_named(params, fit_X, message):
    frame, y = many_level_frame(n=100)
    if fit_X == "sparse":
        sparse = pytest.importorskip("scipy.sparse")
        X = sparse.csr_matrix(np.c_[frame["x"], frame["shop"].cat.codes])
        with pytest.raises(ValueError, match=message):
            TarnlightRegressor(**SMALL, **params).fit(X, y, categorical_feature=[1])
        return
    with pytest.raises(ValueError, match=message):
        TarnlightRegressor(**SMALL, **params).fit(frame, y)


def test_statistics_model_rejects_sparse_rows_at_prediction():
    sparse = pytest.importorskip("scipy.sparse")
    frame, y = many_level_frame(n=200)
    X = np.c_[frame["x"], frame["shop"].cat.codes].astype(float)
    model = TarnlightRegressor(**SMALL, cat_target_stats="add").fit(X, y, categorical_feature=[1])
    assert len(model._target_stats) == 1  # integer codes named categorical get statistics too
    with pytest.raises(ValueError, match="target statistics, which need dense X"):
        model.predict(sparse.csr_matrix(X))
