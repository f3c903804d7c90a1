"""The functional training API of the tarnlight package: Booster.update against a full train,
custom objectives and metrics, several validation sets and callbacks, cv against hand-made
folds, continued training, loading and inspecting models."""

import io
import pickle

import numpy as np
import pytest

import _tarnlight
import tarnlight as tl
from tarnlight import callback


def make_data(n=360, f=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    X[rng.random(X.shape) < 0.05] = np.nan
    z = np.nan_to_num(X[:, 0]) + np.nan_to_num(X[:, 1]) * np.nan_to_num(X[:, 2])
    return X, (z > 0).astype(np.float32), z.astype(np.float32)


SMALL = {"num_tokens": 3, "token_num_leaves": 7, "gate_num_leaves": 4, "min_data_in_leaf": 5,
         "num_heads": 2, "learning_rate": 0.2}


@pytest.fixture(autouse=True)
def quiet_library():
    previous = _tarnlight._set_log_level(2)
    yield
    _tarnlight._set_log_level(previous)


def params(tier, objective="binary", **extra):
    return {"objective": objective, "tier": tier, **SMALL, **extra}


@pytest.mark.parametrize("tier", [0, 1, 2, 3])
def test_update_steps_give_the_model_of_one_train_call(tier):
    X, y, _ = make_data()
    p = {k: str(v) for k, v in params(tier, num_iterations=8).items()}
    data = _tarnlight.Dataset.build(X[:260], y[:260], params=p)
    whole = _tarnlight.Booster(data, p)
    whole.add_valid(data.build_like(X[260:], y[260:]))
    whole.train()
    stepped = _tarnlight.Booster(data, p)
    stepped.add_valid_set(data.build_like(X[260:], y[260:]))
    for i in range(8):
        assert stepped.update() is False
        assert stepped.current_iteration() == i + 1
    stepped.finish_training()
    assert stepped._save_bytes() == whole._save_bytes()
    # The package's train drives update the same way.
    booster = tl.train(params(tier), tl.Dataset(X[:260], y[:260], params=params(tier)), 8)
    assert booster.model_to_bytes() == whole._save_bytes()


@pytest.mark.parametrize("tier", [0, 2])
def test_numpy_binary_objective_gives_the_built_in_model(tier):
    X, y, _ = make_data()
    builtin = tl.train(params(tier), tl.Dataset(X, y, params=params(tier)), 6)
    start = builtin.dump_model()["init_score"][0]

    def logloss(preds, data):
        p = 1.0 / (1.0 + np.exp(-preds))
        return p - data.get_label(), p * (1.0 - p)

    custom_params = dict(params(tier), objective=logloss)
    custom = tl.train(custom_params,
                      tl.Dataset(X, y, init_score=np.full(len(y), start), params=params(tier)), 6)
    np.testing.assert_allclose(custom.predict(X, raw_score=True) + start,
                               builtin.predict(X, raw_score=True), rtol=1e-4, atol=1e-4)
    trees = [[n["split_feature"] for n in t["nodes"]]
             for b in builtin.dump_model()["blocks"] for t in b["token_trees"]]
    custom_trees = [[n["split_feature"] for n in t["nodes"]]
                    for b in custom.dump_model()["blocks"] for t in b["token_trees"]]
    assert custom_trees == trees


def test_custom_objective_errors():
    X, y, _ = make_data(n=120)
    with pytest.raises(ValueError, match="one value per score"):
        tl.train(params(0, objective=lambda p, d: (p[:3], p[:3])), tl.Dataset(X, y), 2)
    with pytest.raises(RuntimeError, match="tier 5"):
        tl.train({"objective": lambda p, d: (p, p), "tier": 5}, tl.Dataset(X, y), 2)


def test_validation_sets_metrics_and_early_stopping():
    X, y, _ = make_data(n=500)
    train = tl.Dataset(X[:300], y[:300], params=params(1))
    first = tl.Dataset(X[300:400], y[300:400], reference=train)
    second = tl.Dataset(X[400:], y[400:])  # binned like train by add_valid
    record = {}

    def error_rate(preds, data):
        return "error", float(np.mean((preds > 0) != (data.get_label() > 0.5))), False

    booster = tl.train(params(1, learning_rate=0.5), train, 60,
                       valid_sets=[train, first, second], valid_names=["fit", "a", "b"],
                       feval=error_rate,
                       callbacks=[callback.record_evaluation(record),
                                  callback.early_stopping(4, first_metric_only=True)])
    assert set(record) == {"training", "a", "b"}
    assert set(record["a"]) == {"binary_logloss", "error"}
    # Every set's first metric is watched (the error is not); the set that stalls first for
    # four iterations stops the run at its best iteration.
    ran = len(record["a"]["binary_logloss"])
    bests = {name: int(np.argmin(record[name]["binary_logloss"])) + 1 for name in ("a", "b")}
    best = booster.best_iteration
    assert ran < 60 and best in bests.values() and ran == best + 4
    assert best == booster.current_iteration()
    # The metric per set matches a recomputation from the predictions.
    p = booster.predict(X[400:], num_iteration=best)
    logloss = -np.mean(y[400:] * np.log(p) + (1 - y[400:]) * np.log(1 - p))
    assert record["b"]["binary_logloss"][best - 1] == pytest.approx(logloss, rel=1e-5)

    # Without early stopping the best scores are those of the last iteration; with the
    # library's own early stopping, those of the iteration the model ends at.
    for extra, rounds in (({}, 12), ({"early_stopping_rounds": 2}, 200)):
        record = {}
        booster = tl.train(params(1, learning_rate=0.5, **extra), train, rounds,
                           valid_sets=[first], valid_names=["a"],
                           callbacks=[callback.record_evaluation(record)])
        history = record["a"]["binary_logloss"]
        at = booster.best_iteration if extra else len(history)
        assert len(history) < rounds if extra else len(history) == rounds
        assert booster.best_score["a"]["binary_logloss"] == history[at - 1]


def test_reset_parameter_changes_the_learning_rate_and_predictions_follow():
    X, _, z = make_data()
    data = tl.Dataset(X, z, params=params(0, "regression"))
    rates = [0.3, 0.2, 0.1, 0.05]
    booster = tl.train(params(0, "regression"), data, 4, valid_sets=[data],
                       callbacks=[callback.reset_parameter(learning_rate=rates)])
    trained = booster._handle._current_scores  # closed run: scores are gone
    with pytest.raises(RuntimeError):
        trained(0)
    fixed = tl.train(params(0, "regression", learning_rate=0.3), tl.Dataset(X, z), 1)
    np.testing.assert_allclose(booster.predict(X, num_iteration=1), fixed.predict(X), rtol=1e-6)
    # Later blocks move the scores less: the step of the last block is the smallest.
    steps = [np.abs(booster.predict(X, num_iteration=k + 1) - booster.predict(
        X, num_iteration=k)).mean() for k in (1, 2, 3)]
    assert steps[2] < steps[0]


def test_cv_matches_hand_made_folds():
    X, _, z = make_data(n=300)
    p = params(1, "regression")
    folds = [(np.arange(100, 300), np.arange(100)),
             (np.r_[0:100, 200:300], np.arange(100, 200)),
             (np.arange(200), np.arange(200, 300))]
    result = tl.cv(p, tl.Dataset(X, z, params=p), 5, folds=folds)
    rmse = []
    for train_rows, test_rows in folds:
        booster = tl.train(p, tl.Dataset(X[train_rows], z[train_rows], params=p), 5)
        pred = booster.predict(X[test_rows])
        rmse.append(np.sqrt(np.mean((pred - z[test_rows]) ** 2)))
    assert result["valid rmse-mean"][-1] == pytest.approx(np.mean(rmse), rel=1e-6)
    assert result["valid rmse-stdv"][-1] == pytest.approx(np.std(rmse), rel=1e-5)


def test_cv_folds_are_stratified_or_grouped():
    from tarnlight.engine import _make_folds

    X, y, _ = make_data(n=300)
    folds = _make_folds(tl.Dataset(X, y), {"objective": "binary"}, 3, True, True, 0)
    assert sorted(np.concatenate([test for _, test in folds]).tolist()) == list(range(300))
    shares = [y[test].mean() for _, test in folds]
    assert max(shares) - min(shares) < 0.02
    groups = [10, 20, 30, 40, 50, 60, 90]
    grouped = _make_folds(tl.Dataset(X, y, group=groups), {}, 3, True, True, 0)
    bounds = np.cumsum([0] + groups)
    for _, test in grouped:
        for a, b in zip(bounds[:-1], bounds[1:]):
            inside = np.isin(np.arange(a, b), test)
            assert inside.all() or not inside.any()


def test_cv_early_stopping_cuts_the_history():
    X, _, z = make_data(n=300)
    result = tl.cv(params(0, "regression", learning_rate=0.9, early_stopping_rounds=2),
                   tl.Dataset(X, z), 40, nfold=3, return_cvbooster=True)
    means = result["valid rmse-mean"]
    assert len(means) < 40 and int(np.argmin(means)) == len(means) - 1
    assert all(b.current_iteration() == len(means) for b in result["cvbooster"].boosters)


@pytest.mark.parametrize("tier", [0, 1, 2])
def test_continued_training_appends_blocks(tier, tmp_path):
    X, y, _ = make_data()
    p = params(tier)
    first = tl.train(p, tl.Dataset(X[:200], y[:200], params=p), 4)
    path = tmp_path / "first.tarn"
    first.save_model(path)
    for init in (first, str(path), first.model_to_bytes()):
        more = tl.train(p, tl.Dataset(X[100:], y[100:], params=p), 3, init_model=init)
        assert more.current_iteration() == 7
        np.testing.assert_allclose(more.predict(X, raw_score=True, num_iteration=4),
                                   first.predict(X, raw_score=True), rtol=1e-12)
    # The new blocks fit the new rows: their loss on them goes down.
    def loss(b):
        q = b.predict(X[100:])
        return -np.mean(y[100:] * np.log(q) + (1 - y[100:]) * np.log(1 - q))
    assert loss(more) < loss(first)
    with pytest.raises(ValueError, match="not be constructed"):
        tl.train(p, tl.Dataset(X, y).construct(), 1, init_model=first)
    with pytest.raises(RuntimeError, match="tier 3"):
        tl.train(params(3), tl.Dataset(X, y), 1, init_model=first)


def test_loading_and_inspecting_a_model(tmp_path):
    X, y, _ = make_data()
    names = [f"f{j}" for j in range(X.shape[1])]
    booster = tl.train(params(2), tl.Dataset(X, y, feature_name=names, params=params(2)), 3)
    path = tmp_path / "m.tarn"
    booster.save_model(path)
    for loaded in (tl.Booster(model_file=path), tl.Booster.from_bytes(path.read_bytes()),
                   tl.Booster(model_str=booster.model_to_string()),
                   pickle.loads(pickle.dumps(booster))):
        np.testing.assert_array_equal(loaded.predict(X), booster.predict(X))
        assert loaded.num_feature() == 5 and loaded.current_iteration() == 3
        # The model file keeps the training Dataset's names.
        assert loaded.feature_name() == names
    model = booster.dump_model()
    assert len(model["blocks"]) == 3 and model["feature_names"] == names
    block = model["blocks"][0]
    assert {"query", "key", "rho", "token_trees", "gate_tree"} <= set(block)
    assert booster.num_trees() == sum(b["num_tokens"] for b in model["blocks"])
    # A numerical split's threshold is a raw value: rows at or below it go left.
    tree = next(t for b in model["blocks"] for t in b["token_trees"] if t["nodes"])
    node = tree["nodes"][0]
    column = X[:, node["split_feature"]]
    left = tree["nodes"][0]["left"]
    assert node["count"] == len(X)
    below = np.sum(column <= node["threshold"]) + (np.isnan(column).sum()
                                                   if node["missing_left"] else 0)
    left_count = tree["nodes"][left]["count"] if left >= 0 else tree["leaf_count"][~left]
    assert left_count == below
    frame = booster.trees_to_dataframe()
    assert len(frame) == sum(2 * t["num_leaves"] - 1 for b in model["blocks"]
                             for t in b["token_trees"])
    assert set(frame["split_feature"].dropna()) <= set(names)


def test_importance_types():
    X, _, z = make_data(n=400)
    z = 3 * np.nan_to_num(X[:, 0])  # only the first feature matters
    booster = tl.train(params(0, "regression"), tl.Dataset(X, z), 5)
    split = booster.feature_importance("split")
    gain = booster.feature_importance("gain")
    assert split.sum() == sum(len(t["nodes"]) + len(b["gate_tree"]["nodes"]) for b in
                              booster.dump_model()["blocks"] for t in b["token_trees"])
    assert np.argmax(gain) == 0 and gain[0] > 0.9 * gain.sum()
    with pytest.raises(ValueError):
        booster.feature_importance("cover")


def test_progress_line_and_fallback_on_a_fake_terminal():
    line = callback.format_progress(25, 100, "valid rmse=0.5", elapsed=10.0)
    assert line.startswith("[#####---------------] 25/100 valid rmse=0.5")
    assert line.endswith("left 0:30")
    stream = io.StringIO()
    bar = callback.progress_bar(stream=stream, use_tqdm=False)
    for i in range(3):
        bar(callback.CallbackEnv(None, {}, i, 0, 3, [("valid", "rmse", 1.0 / (i + 1), False)]))
    text = stream.getvalue()
    assert text.count("\r") == 3 and "3/3 valid rmse=0.333333" in text and text.endswith("\n")


def test_plot_tree_draws_every_node():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    X, y, _ = make_data()
    booster = tl.train(params(0), tl.Dataset(X, y), 2)
    tree = booster.dump_model()["blocks"][1]["token_trees"][0]
    ax = tl.plot_tree(booster, tree_index=1)
    assert len(ax.texts) == 2 * tree["num_leaves"] - 1
    with pytest.raises(IndexError):
        tl.plot_tree(booster, tree_index=2)
