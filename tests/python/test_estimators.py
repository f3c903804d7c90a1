"""The scikit-learn estimators beyond sklearn's own checks: pandas frames with category columns,
label encoding, the metric history and early stopping, quiet runs, pickling through the model
image, feature importances, ranking and the plots."""

import pickle

import numpy as np
import pytest

import _tarnlight

pytest.importorskip("sklearn")
from sklearn.exceptions import NotFittedError  # noqa: E402

pd = pytest.importorskip("pandas")

from tarnlight import (  # noqa: E402
    TarnlightClassifier,
    TarnlightRanker,
    TarnlightRegressor,
    plot_importance,
    plot_metric,
)

SMALL = dict(n_estimators=12, learning_rate=0.3, num_leaves=7, gate_num_leaves=7, num_tokens=4,
             min_child_samples=5)


def regression_data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = X[:, 0] + 0.5 * X[:, 1] ** 2 + 0.1 * rng.normal(size=n)
    return X, y


def category_frame(n=400, seed=0):
    """A frame whose target depends on a string category column (levels out of code order)
    and a numeric column."""
    rng = np.random.default_rng(seed)
    levels = np.array(["red", "green", "blue", "amber", "violet"])
    effect = {"red": 2.0, "green": -1.0, "blue": 1.5, "amber": -2.0, "violet": 0.0}
    colour = rng.choice(levels, size=n)
    x = rng.normal(size=n)
    frame = pd.DataFrame({"x": x, "colour": pd.Categorical(colour), "z": rng.normal(size=n)})
    y = np.array([effect[c] for c in colour]) + 0.5 * x
    return frame, y


def test_category_columns_are_encoded_kept_and_checked():
    frame, y = category_frame()
    model = TarnlightRegressor(**SMALL).fit(frame, y)
    assert list(model.feature_names_in_) == ["x", "colour", "z"]
    predicted = model.predict(frame)
    assert np.corrcoef(predicted, y)[0, 1] > 0.9
    assert frame["colour"].dtype == "category"  # the caller's frame is untouched

    # The same values under another category order and with an extra level map to the codes
    # seen in fit.
    reordered = frame.copy()
    reordered["colour"] = frame["colour"].cat.set_categories(
        ["violet", "red", "pink", "green", "blue", "amber"])
    np.testing.assert_array_equal(model.predict(reordered), predicted)
    # A plain string column is encoded the same way.
    as_strings = frame.assign(colour=frame["colour"].astype(str))
    np.testing.assert_array_equal(model.predict(as_strings), predicted)
    # An unseen level counts as missing.
    unseen = frame.head(5).assign(colour=pd.Categorical(["pink"] * 5))
    missing = frame.head(5).assign(colour=pd.Categorical([np.nan] * 5))
    np.testing.assert_array_equal(model.predict(unseen), model.predict(missing))

    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict(frame), predicted)
    np.testing.assert_array_equal(restored.predict(reordered), predicted)

    with pytest.raises(ValueError, match="Feature names unseen at fit time"):
        model.predict(frame.rename(columns={"z": "w"}))
    with pytest.raises(ValueError, match="same order"):
        model.predict(frame[["colour", "x", "z"]])
    with pytest.raises(ValueError, match="not a categorical column in fit"):
        model.predict(frame.assign(x=pd.Categorical(frame["x"].round())))


def test_category_column_is_binned_by_category():
    # Category codes 3, 3, 3, 1, 1, 7 (and a missing one): the categorical mapper gives bins by
    # descending count, 3 -> 1, 1 -> 2, 7 -> 3; a numerical mapper would order them by value.
    codes = np.array([3, 3, 3, 1, 1, 7, np.nan], dtype=np.float32)
    X = np.column_stack([codes, np.arange(7, dtype=np.float32)])
    y = np.zeros(7, dtype=np.float32)
    data = _tarnlight.Dataset._build(X, y, params={"max_bin": "255"}, categorical_features=[0])
    np.testing.assert_array_equal(data._feature_bins(0), [1, 1, 1, 2, 2, 3, 0])
    with pytest.raises(RuntimeError, match="categorical feature index 2 is outside 0..1"):
        _tarnlight.Dataset._build(X, y, categorical_features=[2])

    # categorical_feature by index for arrays and by name for frames select the same column.
    frame = pd.DataFrame({"a": codes, "b": np.arange(7.0)})
    for data_in, chosen in [(X, [0]), (frame, ["a"])]:
        model = TarnlightRegressor(**{**SMALL, "min_child_samples": 1})
        model.fit(data_in, np.arange(7.0), categorical_feature=chosen)
        assert model._categorical_features == [0]
    with pytest.raises(ValueError, match="outside the 2 columns"):
        TarnlightRegressor(**SMALL).fit(X, np.arange(7.0), categorical_feature=[5])


@pytest.mark.parametrize("labels", [["cat", "dog"], ["cat", "dog", "eel"], [-3, 10, 7, 2]])
def test_class_labels_of_any_type_round_trip(labels):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 3))
    cuts = np.quantile(X[:, 0], np.linspace(0, 1, len(labels) + 1)[1:-1])
    index = np.digitize(X[:, 0] + 0.3 * X[:, 1], cuts)
    y = np.array(labels, dtype=object if isinstance(labels[0], str) else None)[index]
    model = TarnlightClassifier(**SMALL).fit(X, y)
    assert list(model.classes_) == sorted(labels)
    assert model.n_classes_ == len(labels)
    proba = model.predict_proba(X)
    assert proba.shape == (len(X), len(labels))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    predicted = model.predict(X)
    np.testing.assert_array_equal(predicted, model.classes_[proba.argmax(axis=1)])
    assert set(predicted) <= set(labels)
    assert model.score(X, y) > 0.8
    objective = "binary" if len(labels) == 2 else "multiclass"
    assert list(model.evals_result_["training"]) == [
        "binary_logloss" if objective == "binary" else "multi_logloss"]


def test_metric_history_and_early_stopping():
    X, y = regression_data()
    model = TarnlightRegressor(**SMALL).fit(X, y)
    history = model.evals_result_
    assert list(history) == ["training"]
    rmse = history["training"]["rmse"]
    assert len(rmse) == SMALL["n_estimators"] == model.booster_.num_iterations()
    assert all(b < a for a, b in zip(rmse, rmse[1:]))
    final = np.sqrt(np.mean((model.predict(X) - y.astype(np.float32)) ** 2))
    assert rmse[-1] == pytest.approx(final, rel=1e-5)

    # Validation labels that turn against the training labels: the validation metric is best
    # early and training stops `rounds` iterations after its best.
    X_valid, y_valid = regression_data(n=150, seed=1)
    rounds = 3
    model = TarnlightRegressor(**{**SMALL, "n_estimators": 60}).fit(
        X, y, eval_set=[(X_valid, -y_valid)], early_stopping_rounds=rounds)
    valid = model.evals_result_["valid_0"]["rmse"]
    train = model.evals_result_["training"]["rmse"]
    assert len(valid) == len(train) == model.best_iteration_ + rounds < 60
    assert model.best_iteration_ == int(np.argmin(valid)) + 1
    assert model.booster_.num_iterations() == model.best_iteration_

    # Without early stopping every iteration is kept; best_iteration_ still names the best.
    model = TarnlightRegressor(**SMALL).fit(X, y, eval_set=(X_valid, y_valid))
    valid = model.evals_result_["valid_0"]["rmse"]
    assert len(valid) == model.booster_.num_iterations() == SMALL["n_estimators"]
    assert model.best_iteration_ == int(np.argmin(valid)) + 1


def test_several_eval_sets_are_recorded_and_the_first_stops_early():
    X, y = regression_data(n=300)
    sets = [(X[200:250], y[200:250]), (X[250:], y[250:])]
    model = TarnlightRegressor(**dict(SMALL, n_estimators=40, learning_rate=0.5)).fit(
        X[:200], y[:200], eval_set=sets, early_stopping_rounds=3)
    first, second = model.evals_result_["valid_0"]["rmse"], model.evals_result_["valid_1"]["rmse"]
    assert len(first) == len(second) < 40
    assert model.best_iteration_ == int(np.argmin(first)) + 1
    # The model is cut at the best iteration; the second set's record there is its error.
    pred = model.predict(X[250:])
    assert second[model.best_iteration_ - 1] == pytest.approx(
        np.sqrt(np.mean((pred - y[250:]) ** 2)), rel=1e-5)


@pytest.mark.parametrize("importance_type", ["split", "gain"])
def test_importance_types_of_the_estimator(importance_type):
    X, y = regression_data(n=200)
    model = TarnlightRegressor(**SMALL, importance_type=importance_type).fit(X, y)
    importances = model.feature_importances_
    assert importances.shape == (X.shape[1],) and importances.sum() > 0


def test_callable_objective_of_the_estimator():
    X, y = regression_data(n=200)

    def squared_error(y_true, y_pred):
        return y_pred - y_true, np.ones_like(y_pred)

    custom = TarnlightRegressor(**dict(SMALL, tier=0), objective=squared_error).fit(X, y)
    builtin = TarnlightRegressor(**dict(SMALL, tier=0)).fit(X, y)
    # The custom run starts at 0 instead of the label mean, so it trails at first and then
    # catches up: it must fit the data much better than a constant.
    assert np.mean((custom.predict(X) - y) ** 2) < 0.5 * np.var(y)
    assert custom.booster_.metric_name() == ""
    assert builtin.booster_.metric_name() == "rmse"


@pytest.mark.parametrize("eval_set, message", [
    ([(np.zeros((3, 4)), np.zeros(3)), (np.zeros((3, 4)),)], "list of \\(X, y\\) pairs"),
    ([(np.zeros((3, 5)), np.zeros(3))], "X has 5 features"),
    ([(np.zeros((3, 4)), np.zeros(2))], "different numbers of rows"),
    ([(np.zeros((3, 4)), np.array([0.0, np.nan, 1.0]))], "eval_set y contains NaN"),
])
def test_bad_eval_sets(eval_set, message):
    X, y = regression_data(n=60)
    model = TarnlightRegressor(**SMALL).fit(X, y)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, eval_set=eval_set)
    # The failed refit leaves no model behind.
    with pytest.raises(NotFittedError):
        model.predict(X)
    with pytest.warns(UserWarning, match="early_stopping_rounds needs an eval_set"):
        model.fit(X, y, early_stopping_rounds=2)
    assert model.booster_.num_iterations() == SMALL["n_estimators"]


def test_verbose_switch_and_library_errors(library_log):
    X, y = regression_data(n=100)
    level = _tarnlight._get_log_level()
    TarnlightRegressor(**SMALL).fit(X, y)
    assert not [line for line in library_log() if line.startswith("INFO")]
    assert _tarnlight._get_log_level() == level

    TarnlightRegressor(**SMALL, verbose=-1).fit(X, y)
    assert not [line for line in library_log() if line.startswith("INFO")]

    TarnlightRegressor(**SMALL, verbose=True).fit(X, y)
    err = "\n".join(library_log())
    assert "INFO Dataset built: 100 samples, 4 features" in err
    assert "Training complete" in err

    # Library errors reach the caller as RuntimeError with the library's message, and the log
    # threshold is restored after them too.
    with pytest.raises(RuntimeError, match=r"^learning_rate/lr must be in \(0, 1\]$"):
        TarnlightRegressor(**{**SMALL, "learning_rate": 2.0}).fit(X, y)
    with pytest.raises(RuntimeError, match="token_num_leaves must be in"):
        TarnlightRegressor(**SMALL, extra_params={"token_num_leaves": 1}).fit(X, y)
    assert _tarnlight._get_log_level() == level


def test_parameters_map_to_library_keys_and_extra_params_win():
    keys = {row["name"] for row in _tarnlight.parameters()}
    params = TarnlightRegressor(n_estimators=7, num_leaves=5, subsample_freq=3, reg_lambda=2.5,
                                min_child_samples=9, random_state=4, n_jobs=2)._library_params()
    # Every constructor parameter reaches the library under its key from the parameter table.
    assert set(params) <= keys
    assert {k: params[k] for k in ("num_iterations", "token_num_leaves", "bagging_freq",
                                   "lambda_v", "min_data_in_leaf", "seed", "num_threads")} == {
        "num_iterations": "7", "token_num_leaves": "5", "bagging_freq": "3", "lambda_v": "2.5",
        "min_data_in_leaf": "9", "seed": "4", "num_threads": "2"}
    # extra_params come last: a key replaces the constructor's value, an alias is read after it.
    params = TarnlightRegressor(extra_params={"num_iterations": 11, "lr": 0.5})._library_params()
    config = _tarnlight.Config.from_dict(params)
    assert (config.num_iterations, config.learning_rate) == (11, 0.5)


def test_quantized_gradients_switch_from_the_estimators():
    X, y = regression_data(n=2000)
    X_test, y_test = regression_data(n=1000, seed=1)
    models = [TarnlightRegressor(**SMALL, tier=0, quantized_gradients=q).fit(X, y)
              for q in (False, True)]
    assert models[1]._library_params()["quantized_gradients"] == "true"
    predictions = [m.predict(X_test) for m in models]
    assert not np.array_equal(predictions[0], predictions[1])
    rmse = [np.sqrt(np.mean((p - y_test) ** 2)) for p in predictions]
    assert rmse[1] < 1.05 * rmse[0]
    with pytest.raises(RuntimeError, match="quantized_gradients applies to tree tiers 0-3"):
        TarnlightRegressor(**SMALL, tier=5, quantized_gradients=True).fit(X, y)


@pytest.mark.parametrize("cls, objective, fit_rows, categorical, size", [
    (TarnlightRegressor, "regression", 500, [2], ("31", "5", "31")),
    (TarnlightRegressor, "regression", 50_000, [2], ("31", "5", "31")),
    (TarnlightRegressor, "regression", 19_999, [], ("7", "20", "31")),
    (TarnlightRegressor, "regression", 20_000, [], ("31", "20", "31")),
    (TarnlightRegressor, "regression", None, None, ("31", "20", "31")),  # before fit
    (TarnlightClassifier, "binary", 500, [2], ("7", "10", "7")),
    (TarnlightClassifier, "binary", 19_999, [], ("7", "10", "7")),
    (TarnlightClassifier, "binary", 20_000, [], ("31", "20", "31")),  # large data: library's
    (TarnlightClassifier, "binary", None, None, ("31", "20", "31")),   # rows not known yet
    (TarnlightClassifier, "multiclass", 500, [], ("31", "20", "31")),
    (TarnlightRanker, "lambdarank", 500, [], ("31", "20", "31"))])
def test_tree_size_defaults_by_estimator(cls, objective, fit_rows, categorical, size):
    # None picks the estimator's own size; a value given by name or as a library key wins.
    keys = ("token_num_leaves", "min_data_in_leaf", "gate_num_leaves")
    model = cls(objective=objective)
    assert (model.num_leaves, model.min_child_samples, model.gate_num_leaves) == (None,) * 3
    model._fit_rows = fit_rows  # as fit sets them from the training data
    if categorical is not None:
        model._categorical_features = categorical
    params = model._library_params()
    assert tuple(params[k] for k in keys) == size
    model.set_params(num_leaves=12, min_child_samples=12, gate_num_leaves=12)
    assert tuple(model._library_params()[k] for k in keys) == ("12",) * 3
    params = cls(objective=objective, extra_params=dict.fromkeys(keys, 3))._library_params()
    assert tuple(params[k] for k in keys) == ("3",) * 3


def test_regressor_tree_size_follows_the_categorical_columns_of_the_last_fit():
    # Leaves of 5 rows with a categorical column (by dtype or listed by index), trees of 7
    # leaves of 20 rows without; each fit decides afresh.
    frame, y = category_frame(n=200)
    codes = np.column_stack([frame["x"], frame["colour"].cat.codes])
    model = TarnlightRegressor(tier=0, n_estimators=2)
    small_leaves, small_trees = ("31", "5"), ("7", "20")
    for X, categorical, size in [(frame, "auto", small_leaves), (codes, "auto", small_trees),
                                 (codes, [1], small_leaves),
                                 (frame[["x", "z"]], "auto", small_trees)]:
        model.fit(X, y, categorical_feature=categorical)
        params = model._library_params()
        assert (params["token_num_leaves"], params["min_data_in_leaf"]) == size


@pytest.mark.parametrize("cls, target", [
    (TarnlightRegressor, lambda y: y),        # 7-leaf trees of 20 rows
    (TarnlightClassifier, lambda y: y > 0)])  # 7-leaf trees of 10 rows, 7-leaf gate trees
def test_default_tree_sizes_give_the_same_model_bytes_for_any_thread_count(tmp_path, cls,
                                                                            target):
    X, y = regression_data(n=400)
    files = []
    for threads in (1, 2):
        model = cls(tier=1, n_estimators=6, num_tokens=2, n_jobs=threads).fit(X, target(y))
        assert model._library_params()["token_num_leaves"] == "7"
        path = tmp_path / f"{threads}.tarn"
        model.booster_.save_model(str(path))
        files.append(path.read_bytes())
    assert files[0] == files[1]


def test_classifier_tree_size_follows_the_number_of_classes():
    X, y = regression_data(n=120)
    two = TarnlightClassifier(tier=0, n_estimators=2).fit(X, y > 0)
    three = TarnlightClassifier(tier=0, n_estimators=2).fit(X, np.digitize(y, [-0.5, 0.5]))
    assert two._library_params()["token_num_leaves"] == "7"
    assert three._library_params()["token_num_leaves"] == "31"


def test_unknown_extra_params_warn_once_and_bad_values_name_the_key(library_log):
    X, y = regression_data(n=100)
    TarnlightRegressor(**SMALL, extra_params={"lerning_rate": 0.2}).fit(X, y)
    # Other warnings (about the training itself) may come too; the unknown key is named once.
    unknown = [line for line in library_log() if "Unknown parameter" in line]
    assert unknown == ["WARNING Unknown parameter lerning_rate (did you mean learning_rate?)"]
    with pytest.raises(RuntimeError, match="^token_num_leaves: '7.5' is not an integer$"):
        TarnlightRegressor(**{**SMALL, "num_leaves": 7.5}).fit(X, y)


@pytest.mark.parametrize("make", [
    lambda: TarnlightClassifier(**SMALL, tier=3),
    lambda: TarnlightRegressor(**SMALL, objective="huber"),
    lambda: TarnlightRanker(**SMALL),
])
def test_pickle_keeps_predictions_through_the_model_image(make, tmp_path):
    X, y = regression_data()
    target = (y > np.median(y)).astype(int) if isinstance(make(), TarnlightClassifier) else y
    if isinstance(make(), TarnlightRanker):
        target = np.digitize(y, [0, 1, 2])
    model = make().fit(X, target)
    restored = pickle.loads(pickle.dumps(model))
    method = "predict_proba" if hasattr(model, "predict_proba") else "predict"
    np.testing.assert_array_equal(getattr(restored, method)(X), getattr(model, method)(X))
    np.testing.assert_array_equal(restored.feature_importances_, model.feature_importances_)
    assert restored.best_iteration_ == model.best_iteration_

    # The bytes are the model file's image, and load back into a booster.
    model.booster_.save_model(str(tmp_path / "model.tarn"))
    image = model.booster_._save_bytes()
    assert image == (tmp_path / "model.tarn").read_bytes()
    booster = _tarnlight.Booster._from_bytes(image)
    np.testing.assert_array_equal(booster.predict(X), model.booster_.predict(X))
    # Loading into a trained booster replaces its model.
    other = TarnlightRegressor(**SMALL, tier=0).fit(X, y).booster_
    other._load_bytes(image)
    np.testing.assert_array_equal(other.predict(X), model.booster_.predict(X))
    with pytest.raises(RuntimeError):
        _tarnlight.Booster._from_bytes(image[:-1])


def test_feature_importances_from_token_attention():
    X, y = regression_data()
    # One token holds every feature at tier 0: each feature gets the same share.
    model = TarnlightRegressor(**SMALL, tier=0).fit(X, y)
    np.testing.assert_allclose(model.feature_importances_, 0.25, rtol=1e-6)

    model = TarnlightRegressor(**SMALL, tier=2).fit(X, y)
    importances = model.feature_importances_
    assert importances.shape == (4,)
    assert np.all(importances >= 0)
    assert importances.sum() == pytest.approx(1.0, rel=1e-5)
    assert not hasattr(TarnlightRegressor(), "feature_importances_")


def test_ranker_groups_score_and_early_stopping():
    rng = np.random.default_rng(4)
    sizes = rng.integers(5, 15, size=40)
    X = rng.normal(size=(sizes.sum(), 5))
    relevance = np.clip(np.round(1.5 + X[:, 0] + 0.3 * rng.normal(size=len(X))), 0, 4)
    model = TarnlightRanker(**SMALL).fit(X, relevance, group=sizes)
    # score is the mean NDCG@10 that the library's metric reports as one minus its value.
    loss = model.evals_result_["training"]["ndcg_loss"]
    assert model.score(X, relevance, group=sizes) == pytest.approx(1 - loss[-1], abs=1e-9)
    assert model.score(X, relevance, group=sizes) > 0.8

    valid_sizes = sizes[:10]
    Xv, yv = X[: valid_sizes.sum()], relevance[: valid_sizes.sum()]
    model = TarnlightRanker(**{**SMALL, "n_estimators": 40}).fit(
        X, relevance, group=sizes, eval_set=[(Xv, yv)], eval_group=[valid_sizes],
        early_stopping_rounds=2)
    assert len(model.evals_result_["valid_0"]["ndcg_loss"]) <= 40
    assert model.booster_.num_iterations() == model.best_iteration_

    with pytest.raises(ValueError, match="sum to the"):
        TarnlightRanker(**SMALL).fit(X, relevance, group=sizes[:-1])
    with pytest.raises(ValueError, match="relevance grades"):
        TarnlightRanker(**SMALL).fit(X, relevance - 1, group=sizes)
    with pytest.raises(ValueError, match="only used by TarnlightRanker"):
        TarnlightRegressor(**SMALL).fit(X, relevance, eval_set=[(Xv, yv)],
                                        eval_group=[valid_sizes])


def test_plots():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    frame, y = category_frame(n=200)
    model = TarnlightRegressor(**SMALL).fit(frame, y, eval_set=[(frame.head(80), y[:80])])
    ax = plot_metric(model)
    lines = ax.get_lines()
    assert [line.get_label() for line in lines] == ["training", "valid_0"]
    np.testing.assert_array_equal(lines[1].get_ydata(), model.evals_result_["valid_0"]["rmse"])
    assert ax.get_ylabel() == "rmse"

    ax = plot_importance(model, max_num_features=2)
    widths = [patch.get_width() for patch in ax.patches]
    assert widths == sorted(model.feature_importances_)[-2:]
    top = model.feature_names_in_[np.argmax(model.feature_importances_)]
    assert ax.get_yticklabels()[-1].get_text() == top
    plt.close("all")

    with pytest.raises(ValueError, match="no metric history"):
        plot_metric({})



def hour_frame(n, seed, objective):
    """A 24-level 'hour' category with shuffled codes, so that no threshold on the codes groups
    hours of like effect, and a weak numeric column. Regression: a smooth daily cycle plus
    every fifth hour; multiclass: the hour modulo 3, with a tenth of the labels redrawn."""
    rng = np.random.default_rng(seed)
    hour = rng.integers(0, 24, size=n)
    x = rng.normal(size=n)
    if objective == "regression":
        y = np.sin(hour / 24 * 2 * np.pi) * 3 + (hour % 5 == 0) * 2.0 + 0.3 * x
        y = y + 0.3 * rng.normal(size=n)
    else:
        y = np.where(rng.random(n) < 0.1, rng.integers(0, 3, size=n), hour % 3)
    return rng.permutation(24)[hour], x, y


@pytest.mark.parametrize("objective", ["regression", "multiclass"])
def test_category_column_splits_by_sets_of_categories(tmp_path, objective):
    codes, x, y = hour_frame(1200, 1, objective)
    # Small trees: a threshold on shuffled codes separates few like hours per split, a set of
    # categories any number of them.
    params = dict(tier=0, n_estimators=40, learning_rate=0.1, num_leaves=4, random_state=0)
    fit_rows, test_rows = slice(0, 900), slice(900, None)
    as_category = pd.DataFrame({"hour": pd.Categorical(codes), "x": x})
    as_number = pd.DataFrame({"hour": codes.astype(float), "x": x})
    cls = TarnlightRegressor if objective == "regression" else TarnlightClassifier
    errors = {}
    for name, frame in (("category", as_category), ("number", as_number)):
        model = cls(**params).fit(frame.iloc[fit_rows], y[fit_rows])
        if objective == "regression":
            errors[name] = np.mean((model.predict(frame.iloc[test_rows]) - y[test_rows]) ** 2)
        else:
            p = model.predict_proba(frame.iloc[test_rows])
            errors[name] = -np.mean(np.log(p[np.arange(300), y[test_rows]]))
    assert errors["category"] < 0.9 * errors["number"], errors

    # The categorical nodes survive the model file, and the model bytes do not depend on the
    # thread count.
    files = []
    for threads in (1, 2):
        model = cls(**params, n_jobs=threads).fit(as_category.iloc[fit_rows], y[fit_rows])
        path = tmp_path / f"cat{threads}.tarn"
        model.booster_.save_model(str(path))
        files.append(path.read_bytes())
    assert files[0] == files[1]
    loaded = _tarnlight.Booster(_tarnlight.Dataset.build(x[:50, None], x[:50]),
                                {"objective": "regression"})
    loaded.load_model(str(path))
    X_test = np.column_stack([codes, x])[test_rows].astype(np.float32)
    np.testing.assert_array_equal(loaded.predict(X_test), model.booster_.predict(X_test))
