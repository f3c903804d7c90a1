"""The functional training API: ``train`` (one Booster, any number of validation sets,
callbacks, custom objective and metric, continued training) and ``cv`` (k-fold
cross-validation with the mean and standard deviation of each metric per iteration)."""

from __future__ import annotations

import collections
import os
import sys

import numpy as np

from . import callback as _cb
from .basic import Booster, Dataset, _quiet

__all__ = ["train", "cv", "CVBooster"]

_ITERATION_KEYS = ("num_iterations", "num_iteration", "n_iter", "num_tree", "num_trees",
                   "num_round", "num_rounds", "num_boost_round", "n_estimators")
_EARLY_STOPPING_KEYS = ("early_stopping_rounds", "early_stopping_round", "early_stopping",
                        "n_iter_no_change")


def _pop_first(params, keys, default=None):
    value = default
    for key in keys:
        if key in params:
            value = params.pop(key)
    return value


def _prepare_params(params, num_boost_round, fobj):
    """(library params, rounds, early stopping rounds, fobj): the iteration count and the
    early stopping of the parameters become the loop's and a callback; a callable objective
    becomes fobj."""
    params = dict(params or {})
    rounds = int(_pop_first(params, _ITERATION_KEYS, num_boost_round))
    stopping = _pop_first(params, _EARLY_STOPPING_KEYS)
    objective = params.get("objective")
    if callable(objective):
        fobj = objective
        params["objective"] = "custom"
    elif fobj is not None and objective is None:
        params["objective"] = "custom"
    # Progress lines of the library follow the loop's length.
    params["num_iterations"] = rounds
    return params, rounds, (int(stopping) if stopping else 0), fobj


def _load_init_model(init_model):
    if init_model is None or isinstance(init_model, Booster):
        return init_model
    if isinstance(init_model, (bytes, bytearray)):
        return Booster.from_bytes(init_model)
    if isinstance(init_model, (str, os.PathLike)):
        return Booster(model_file=init_model)
    raise TypeError("init_model must be a Booster, a model file path or model bytes")


def _sorted_callbacks(callbacks):
    before = [cb for cb in callbacks if getattr(cb, "before_iteration", False)]
    after = [cb for cb in callbacks if not getattr(cb, "before_iteration", False)]
    key = lambda cb: getattr(cb, "order", 0)  # noqa: E731
    return sorted(before, key=key), sorted(after, key=key)


def _wants_progress_bar(params):
    try:
        return sys.stderr.isatty() and float(params.get("verbosity", 1)) >= 0
    except (AttributeError, ValueError):
        return False


def train(params, train_set, num_boost_round=100, valid_sets=None, valid_names=None,
          feval=None, init_model=None, callbacks=None, fobj=None, keep_training_booster=False):
    """Trains a Booster.

    Parameters
    ----------
    params : dict
        Configuration keys. ``num_iterations`` (or an alias) overrides num_boost_round;
        ``early_stopping_rounds`` adds ``early_stopping``; a callable ``objective`` is fobj.
    train_set : Dataset
    num_boost_round : int
        Boosting iterations.
    valid_sets : list of Dataset
        Scored after every iteration; validation sets without a reference are binned like
        train_set. train_set itself may be listed (reported as "training").
    valid_names : list of str
        Names of valid_sets (default ``valid_0``, ``valid_1``...).
    feval : callable or list of callables
        ``feval(preds, eval_set) -> (name, value, higher_is_better)`` (or a list of such
        tuples) with the raw scores ((n,) or (n, K)).
    init_model : Booster, str (model file) or bytes
        Continue from this model: its blocks are kept and new ones appended; train_set must
        not be constructed yet (it is binned with the model's bins). Not at tier 3.
    callbacks : list of callables
        See ``tarnlight.callback``.
    fobj : callable
        ``fobj(preds, train_set) -> (grad, hess)`` with raw scores and arrays of their shape;
        the scores start at 0 (set ``init_score`` on the Dataset to start elsewhere).
    keep_training_booster : bool
        Accepted for compatibility; the Booster always stays usable for prediction.

    Returns
    -------
    Booster
        With ``best_iteration`` (0 unless early stopping ran) and ``best_score``.
    """
    params, rounds, stopping, fobj = _prepare_params(params, num_boost_round, fobj)
    init = _load_init_model(init_model)
    if init is not None:
        if train_set._handle is not None:
            raise ValueError("with init_model, train_set must not be constructed yet: it is "
                             "binned with the model's bins")
        train_set._model_bins = init._handle
        if init._names is not None and train_set.feature_name == "auto":
            train_set.feature_name = init._names
    booster = _new_booster(params, train_set, init, fobj)

    include_train = False
    names = list(valid_names or [])
    for i, data in enumerate(valid_sets or []):
        if data is train_set:
            include_train = True
            continue
        booster.add_valid(data, names[i] if i < len(names) else f"valid_{i}")

    callbacks = list(callbacks or [])
    if stopping:
        callbacks.append(_cb.early_stopping(stopping, verbose=False))
    if _wants_progress_bar(params) and not any(
            getattr(cb, "__qualname__", "").startswith("progress_bar") for cb in callbacks):
        callbacks.append(_cb.progress_bar())
    before, after = _sorted_callbacks(callbacks)

    keep = -1
    per_iteration = []  # the evaluation results of every iteration of this run
    if str(params.get("tier", 0)) == "5":
        # The in-context engine trains in one call (its own epochs and early stopping).
        with _quiet(params):
            booster._handle.train()
        booster.best_iteration = booster._handle.best_iteration()
        return booster
    with _quiet(params):
        for i in range(rounds):
            for cb in before:
                cb(_cb.CallbackEnv(booster, params, i, 0, rounds, None))
            stopped = booster._handle.update()
            results = booster._evaluate(feval, include_train)
            per_iteration.append(results)
            try:
                for cb in after:
                    cb(_cb.CallbackEnv(booster, params, i, 0, rounds, results))
            except _cb.EarlyStopException as stop:
                booster.best_iteration = stop.best_iteration
                booster.best_score = _best_score(stop.best_score)
                keep = stop.best_iteration
                break
            if stopped:
                break
        booster._handle.finish_training(keep)
    if not booster.best_score and booster._valid_names and per_iteration:
        # The scores of the iteration the model ends at: the last one, or the best one when
        # the library's own early stopping (early_stopping_rounds in params) ended the run.
        at = len(per_iteration)
        if stopped and keep < 0 and booster._handle.best_iteration() > 0:
            at = min(at, booster._handle.best_iteration())
        booster.best_score = _best_score(per_iteration[at - 1])
    return booster


def _new_booster(params, train_set, init, fobj):
    """A Booster on train_set that continues init (or None) with fobj's gradients (or None)."""
    booster = Booster(params, train_set)
    if init is not None:
        booster._handle.set_init_model(init._handle)
    if fobj is not None:
        booster._set_fobj(fobj)
    return booster


def _best_score(results):
    best = collections.defaultdict(collections.OrderedDict)
    for item in results or []:
        best[item[0]][item[1]] = item[2]
    return best


class CVBooster:
    """The fold boosters of ``cv`` (``boosters``) with the best iteration of the run."""

    def __init__(self):
        self.boosters = []
        self.best_iteration = 0

    def reset_parameter(self, params):
        for booster in self.boosters:
            booster.reset_parameter(params)
        return self

    def predict(self, data, **kwargs):
        """The fold boosters' predictions, one per booster."""
        return [booster.predict(data, **kwargs) for booster in self.boosters]


def _make_folds(train_set, params, nfold, stratified, shuffle, seed):
    """[(train rows, test rows)]: grouped (whole queries) for ranking, stratified by label for
    binary and multiclass objectives, plain otherwise."""
    n = train_set.num_data()
    rng = np.random.default_rng(seed)
    group = train_set.get_group()
    if group is not None:
        bounds = np.concatenate([[0], np.cumsum(group)])
        order = rng.permutation(len(group)) if shuffle else np.arange(len(group))
        fold_of_group = np.empty(len(group), dtype=np.int64)
        fold_of_group[order] = np.arange(len(group)) % nfold
        folds = []
        for k in range(nfold):
            test = np.concatenate([np.arange(bounds[g], bounds[g + 1])
                                   for g in np.flatnonzero(fold_of_group == k)] or [[]])
            test = test.astype(np.int64)
            folds.append((np.setdiff1d(np.arange(n), test), test))
        return folds
    fold_of = np.empty(n, dtype=np.int64)
    objective = str(params.get("objective", ""))
    label = train_set.get_label()
    if stratified and objective in ("binary", "multiclass", "softmax") and label is not None:
        for value in np.unique(label):
            rows = np.flatnonzero(label == value)
            if shuffle:
                rows = rng.permutation(rows)
            fold_of[rows] = np.arange(len(rows)) % nfold
    else:
        rows = rng.permutation(n) if shuffle else np.arange(n)
        fold_of[rows] = np.arange(n) % nfold
    return [(np.flatnonzero(fold_of != k), np.flatnonzero(fold_of == k)) for k in range(nfold)]


def cv(params, train_set, num_boost_round=100, folds=None, nfold=5, stratified=True,
       shuffle=True, feval=None, init_model=None, fobj=None, callbacks=None, seed=0,
       eval_train_metric=False, return_cvbooster=False):
    """k-fold cross-validation.

    Each fold trains a Booster on the other folds' rows (binned on their own) and scores its
    own rows every iteration; the result holds, per metric, the mean and the standard
    deviation over the folds per iteration: ``{"valid rmse-mean": [...], "valid
    rmse-stdv": [...]}`` (plus ``train ...`` entries with eval_train_metric). Early stopping
    (``early_stopping_rounds`` in params or the callback) watches the fold mean and cuts
    every list at the best iteration.

    folds: an iterable of (train rows, test rows) or an object with ``split(X, y[, groups])``;
    otherwise nfold folds: grouped by query for ranking, stratified by label for binary and
    multiclass (with stratified), shuffled with seed (with shuffle).
    Other parameters as ``train``; return_cvbooster adds ``"cvbooster"``.
    """
    params, rounds, stopping, fobj = _prepare_params(params, num_boost_round, fobj)
    train_set._prepare()
    if folds is None:
        folds = _make_folds(train_set, params, nfold, stratified, shuffle, seed)
    elif hasattr(folds, "split"):
        folds = list(folds.split(train_set._matrix, train_set.get_label(), train_set.get_group()))
    else:
        folds = list(folds)
    init = _load_init_model(init_model)

    cvbooster = CVBooster()
    for train_rows, test_rows in folds:
        fold_train = _rows_of(train_set, train_rows)
        fold_test = _rows_of(train_set, test_rows, reference=fold_train)
        if init is not None:
            fold_train._model_bins = init._handle
        booster = _new_booster(params, fold_train, init, fobj)
        booster.add_valid(fold_test, "valid")
        cvbooster.boosters.append(booster)

    callbacks = list(callbacks or [])
    if stopping:
        callbacks.append(_cb.early_stopping(stopping, verbose=False))
    before, after = _sorted_callbacks(callbacks)
    history = collections.OrderedDict()
    with _quiet(params):
        for i in range(rounds):
            for cb in before:
                cb(_cb.CallbackEnv(cvbooster, params, i, 0, rounds, None))
            per_fold = []
            for booster in cvbooster.boosters:
                booster._handle.update()
                per_fold.append(booster._evaluate(feval, eval_train_metric))
            results = _aggregate(per_fold)
            for data, metric, mean, higher, std in results:
                history.setdefault(f"{data} {metric}-mean", []).append(mean)
                history.setdefault(f"{data} {metric}-stdv", []).append(std)
            try:
                for cb in after:
                    cb(_cb.CallbackEnv(cvbooster, params, i, 0, rounds, results))
            except _cb.EarlyStopException as stop:
                cvbooster.best_iteration = stop.best_iteration
                for key in history:
                    history[key] = history[key][:stop.best_iteration]
                break
        for booster in cvbooster.boosters:
            booster._handle.finish_training(cvbooster.best_iteration or -1)
    result = dict(history)
    if return_cvbooster:
        result["cvbooster"] = cvbooster
    return result


def _rows_of(data, rows, reference=None):
    """A Dataset of the given rows of data (a validation set when reference is given)."""
    data._prepare()
    group = data.get_group()
    sub_group = None
    if group is not None:
        # Whole queries only: the sizes of the groups whose rows are all present, in order.
        bounds = np.concatenate([[0], np.cumsum(group)])
        present = np.zeros(data.num_data(), dtype=bool)
        present[rows] = True
        sub_group = [int(group[g]) for g in range(len(group))
                     if present[bounds[g]:bounds[g + 1]].all()]

    def pick(values):
        return None if values is None else np.asarray(values)[rows]

    return Dataset(data._matrix[rows], label=pick(data.label), weight=pick(data.weight),
                   group=sub_group, init_score=pick(data.init_score), reference=reference,
                   params=data.params, categorical_feature=data._categorical_positions(),
                   feature_name=data._names)


def _aggregate(per_fold):
    """[(data, metric, mean, higher is better, std)] over the folds' results."""
    out = []
    for j, item in enumerate(per_fold[0]):
        values = np.array([fold[j][2] for fold in per_fold], dtype=np.float64)
        out.append((item[0].replace("valid", "valid") if item[0] != "training" else "train",
                    item[1], float(values.mean()), item[3], float(values.std())))
    return out
