"""The Python ``Dataset`` and ``Booster``: lazily built datasets and a booster with the training,
prediction, inspection and persistence methods of the usual GBDT packages, over the compiled
``_tarnlight`` classes (which stay available underneath as ``Dataset._handle`` and
``Booster._handle``).
"""

from __future__ import annotations

import atexit
import base64
import contextlib
import json
import logging
import numbers
import os

import numpy as np

import _tarnlight

from ._inputs import (as_pandas, frame_to_matrix, in_row_blocks, is_dataframe, is_sparse,
                      rows_of, to_csc)

__all__ = ["Dataset", "Booster", "TarnlightError"]

# The library's log lines go to this logger (levels: DEBUG, INFO, WARNING, CRITICAL for the
# library's DEBUG, INFO, WARN, FATAL), so applications route or silence them with the logging
# module. Estimators and ``train`` set its level from ``verbose`` for the duration of a call.
logger = logging.getLogger("tarnlight")

# Library log levels (DEBUG 0, INFO 1, WARN 2, FATAL 3) and the logging levels they map to.
_LOGGING_LEVELS = {0: logging.DEBUG, 1: logging.INFO, 2: logging.WARNING, 3: logging.CRITICAL}


def _forward_line(level, message):
    """The library's log handler: one line at its level on the tarnlight logger."""
    logger.log(_LOGGING_LEVELS.get(level, logging.INFO), message)


def _forward_library_log(enabled):
    """Sends the library's lines to the tarnlight logger (True, the package's default) or
    straight to standard error with their "[TARNLIGHT INFO]" prefixes (False, the CLI's)."""
    _tarnlight._set_log_handler(_forward_line if enabled else None)


_forward_library_log(True)
# Lines logged while the interpreter shuts down go to standard error.
atexit.register(_forward_library_log, False)


def _library_threshold(logging_level):
    """The lowest library level whose lines the logger at logging_level keeps."""
    for library_level in sorted(_LOGGING_LEVELS):
        if _LOGGING_LEVELS[library_level] >= logging_level:
            return library_level
    return max(_LOGGING_LEVELS)


class TarnlightError(RuntimeError):
    """Raised by the Python layer for misuse it detects itself (the library raises RuntimeError)."""


def _param_str(value):
    """A parameter value as the library's string form."""
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    return str(value)


# Keys the Python layer reads itself: the logger's level for a call.
_PYTHON_KEYS = ("verbose", "verbosity")


def _library_params(params):
    """params with string values, without the Python-only entries (callables, None, the
    verbosity keys)."""
    out = {}
    for key, value in (params or {}).items():
        if value is None or callable(value) or key in _PYTHON_KEYS:
            continue
        out[str(key)] = _param_str(value)
    return out


def _evals_result(booster):
    """The estimators' evals_result_ of a trained booster: each set's metric per iteration."""
    train, valid = booster._eval_history_sets()
    if len(train) == 0:
        return {}
    metric = booster.metric_name() or "metric"
    result = {"training": {metric: train.tolist()}}
    for v, values in enumerate(valid):
        result[f"valid_{v}"] = {metric: values.tolist()}
    return result


@contextlib.contextmanager
def _library_log_level(verbose):
    """Sets the tarnlight logger's level from verbose for the block, then restores it: INFO
    for True or a positive number (DEBUG from 2 up), WARNING for False, 0 or a negative number.
    With verbose None the level the application gave the logger stays, and a logger without one
    is WARNING (quiet). The library's threshold follows the logger, so lines the logger would
    drop are not even formatted.

    The threshold is process-wide: a quiet fit in one thread also quiets INFO lines that another
    thread's library calls write meanwhile.
    """
    saved = logger.level
    if verbose is not None:
        logger.setLevel(logging.WARNING if verbose <= 0 else
                        logging.INFO if verbose < 2 else logging.DEBUG)
    elif saved == logging.NOTSET:
        logger.setLevel(logging.WARNING)
    previous = _tarnlight._set_log_level(_library_threshold(logger.getEffectiveLevel()))
    try:
        yield
    finally:
        _tarnlight._set_log_level(previous)
        logger.setLevel(saved)


def _quiet(params):
    """_library_log_level with the verbosity the params ask for ("verbosity" or "verbose")."""
    verbose = None
    for key in ("verbosity", "verbose"):
        if params and key in params:
            verbose = float(params[key])
    return _library_log_level(verbose)


def _to_matrix(data, categories=None, categorical=None):
    """(float32 C-ordered matrix, column names or None, {position: categories}) of data.

    Data frames (pandas, pyarrow, polars) go through frame_to_matrix: ``category`` and text
    columns become codes in their categories (those of the training data when `categories`
    holds them; NaN for missing or unseen values), nullable numbers and pd.NA become floats
    and NaN. `categorical` holds the declared categorical positions (None for "auto"). A scipy
    sparse matrix is returned as it is (it is binned from its columns and predicted in blocks
    of rows).
    """
    if is_sparse(data):
        if len(data.shape) != 2:
            raise ValueError("data must be two-dimensional")
        return data, None, {}
    data = as_pandas(data)
    if is_dataframe(data):
        matrix, names, found, _ = frame_to_matrix(data, categories, categorical)
        return matrix, names, found
    matrix = np.asarray(data, dtype=np.float32)
    if matrix.ndim != 2:
        raise ValueError("data must be two-dimensional")
    return np.ascontiguousarray(matrix), None, {}


class Dataset:
    """A training or validation table, binned when first needed.

    Parameters
    ----------
    data : array-like of shape (n, F), scipy sparse matrix or pandas DataFrame
        Feature values; NaN is missing. DataFrame ``category`` columns are categorical. A
        sparse matrix (CSR, CSC, ...) is binned column by column without a dense copy; its
        implicit zeros are the value 0, not missing values.
    label : array-like of shape (n,) or None
        Targets (class numbers 0..K-1 for classification, relevance grades for ranking).
    weight : array-like of shape (n,) or None
        Row weights.
    group : array-like or None
        Sizes of consecutive query groups (ranking); they sum to n.
    init_score : array-like of shape (n,) or (n, K) or None
        Raw scores the rows start from instead of the objective's initial score.
    categorical_feature : "auto" or list of int or str
        Columns binned as categorical codes (non-negative integers); "auto" takes the
        DataFrame ``category`` columns.
    reference : Dataset or None
        The training Dataset whose bins a validation set uses. Without it the table gets
        bins of its own.
    params : dict or None
        Configuration keys used for binning and token planning (``max_bin``, ``num_tokens``...).
    feature_name : "auto" or list of str
        Column names; "auto" takes a DataFrame's columns, else ``Column_0``, ``Column_1``...
    """

    def __init__(self, data, label=None, weight=None, group=None, init_score=None,
                 categorical_feature="auto", reference=None, params=None, feature_name="auto"):
        self.data = data
        self.label = label
        self.weight = weight
        self.group = group
        self.init_score = init_score
        self.categorical_feature = categorical_feature
        self.reference = reference
        self.params = dict(params or {})
        self.feature_name = feature_name
        self._handle = None
        self._model_bins = None  # a _tarnlight.Booster whose bins the data must use
        self._matrix = None
        self._given_names = None
        self._categories = {}

    # ----- construction -----

    def _prepare(self):
        if self._matrix is not None:
            return
        reference_categories = self.reference._categories if self.reference is not None else None
        if self.reference is not None:
            self.reference._prepare()
        data = as_pandas(self.data)
        matrix, names, categories = _to_matrix(data, reference_categories or None,
                                               self._declared_positions(data))
        self._matrix = matrix
        self._categories = categories
        # Names the caller gave (a DataFrame's columns or feature_name), which the model keeps.
        self._given_names = names if self.feature_name == "auto" else None
        if self.feature_name == "auto":
            self._names = names or [f"Column_{j}" for j in range(matrix.shape[1])]
        else:
            self._names = [str(n) for n in self.feature_name]
            if len(self._names) != matrix.shape[1]:
                raise ValueError("feature_name must hold one name per column")
            self._given_names = self._names

    def _declared_positions(self, data):
        """The positions categorical_feature lists in the data frame data (None for "auto",
        or when data is no data frame)."""
        spec = self.categorical_feature
        if isinstance(spec, str) or not is_dataframe(data):
            return None
        names = [str(c) for c in data.columns]
        return {names.index(item) if isinstance(item, str) and item in names else item
                for item in spec or ()}

    def _categorical_positions(self):
        positions = set(self._categories)
        spec = self.categorical_feature
        if isinstance(spec, str):
            if spec != "auto":
                raise ValueError("categorical_feature must be 'auto' or a list of columns")
            return sorted(positions)
        for item in spec or ():
            if isinstance(item, str):
                if item not in self._names:
                    raise ValueError(f"categorical_feature names an unknown column {item!r}")
                positions.add(self._names.index(item))
            else:
                positions.add(int(item))
        return sorted(positions)

    def _label_array(self):
        if self.label is None:
            return np.zeros(self._matrix.shape[0], dtype=np.float32)
        return np.ascontiguousarray(np.asarray(self.label, dtype=np.float32).ravel())

    def construct(self):
        """Bins the table (once) and returns self. A validation set is binned with its
        reference's bins; a training set for continued training with the model's."""
        if self._handle is not None:
            return self
        self._prepare()
        y = self._label_array()
        w = None if self.weight is None else np.asarray(self.weight, dtype=np.float32).ravel()
        g = None if self.group is None else np.asarray(self.group, dtype=np.int32).ravel()
        params = _library_params(self.params)
        sparse = is_sparse(self._matrix)
        # A sparse matrix travels as its CSC arrays and shape, a dense one as itself.
        X = to_csc(self._matrix) if sparse else (self._matrix,)
        with _quiet(self.params):
            if self.reference is not None:
                self.reference.construct()
                handle = self.reference._handle
                build_like = handle._build_like_sparse if sparse else handle.build_like
                self._handle = build_like(*X, y, w, g)
            elif self._model_bins is not None:
                build = (_tarnlight.Dataset._build_with_model_sparse if sparse else
                         _tarnlight.Dataset._build_with_model)
                self._handle = build(*X, y, w, g, params, self._model_bins)
            else:
                build = _tarnlight.Dataset._build_sparse if sparse else _tarnlight.Dataset._build
                self._handle = build(*X, y, w, g, params, self._categorical_positions())
        return self

    def create_valid(self, data, label=None, weight=None, group=None, init_score=None):
        """A validation Dataset binned like this one."""
        return Dataset(data, label=label, weight=weight, group=group, init_score=init_score,
                       reference=self, params=self.params)

    def subset(self, used_indices):
        """A new Dataset of the given rows (binned on its own when constructed)."""
        idx = np.asarray(used_indices)
        self._prepare()

        def pick(values):
            return None if values is None else np.asarray(values)[idx]

        sub = Dataset(rows_of(self._matrix, idx), label=pick(self.label), weight=pick(self.weight),
                      init_score=pick(self.init_score), params=self.params,
                      categorical_feature=self._categorical_positions(),
                      feature_name=self._names)
        return sub

    # ----- accessors -----

    def num_data(self):
        """Number of rows (int)."""
        self._prepare()
        return self._matrix.shape[0]

    def num_feature(self):
        """Number of features (int)."""
        self._prepare()
        return self._matrix.shape[1]

    def get_feature_name(self):
        """Column names (list of str)."""
        self._prepare()
        return list(self._names)

    def get_label(self):
        """Labels as float32 (n,), or None."""
        return None if self.label is None else np.asarray(self.label, dtype=np.float32).ravel()

    def get_weight(self):
        """Row weights (n,) or None."""
        return None if self.weight is None else np.asarray(self.weight, dtype=np.float32).ravel()

    def get_group(self):
        """Query group sizes or None."""
        return None if self.group is None else np.asarray(self.group, dtype=np.int32).ravel()

    def get_init_score(self):
        """Starting raw scores or None."""
        return None if self.init_score is None else np.asarray(self.init_score, np.float64)

    def _init_score_flat(self):
        score = self.get_init_score()
        return None if score is None else np.ascontiguousarray(score.ravel())


class Booster:
    """A trained or training model.

    Parameters
    ----------
    params : dict or None
        Configuration keys (see the parameter reference); values of any type.
    train_set : Dataset or None
        The training data; needed to train (``update``, ``tarnlight.train``).
    model_file : str or os.PathLike or None
        A model file to load instead; the booster then predicts and saves but cannot train.
    model_str : str or None
        A string from ``model_to_string`` to load instead.
    """

    def __init__(self, params=None, train_set=None, model_file=None, model_str=None):
        self.params = dict(params or {})
        self.best_iteration = 0
        self.best_score = {}
        self.train_set = train_set
        self._valid_sets = []
        self._valid_names = []
        self._fobj = None
        self._names = None
        # The categories of the training data's category and text columns, by position, so
        # that prediction codes a data frame's values as training did.
        self._categories = {}
        if model_file is not None:
            with open(model_file, "rb") as f:
                self._handle = _tarnlight.Booster._from_bytes(f.read())
        elif model_str is not None:
            self._handle = _tarnlight.Booster._from_bytes(base64.b64decode(model_str))
        elif train_set is not None:
            if not isinstance(train_set, Dataset):
                raise TypeError("train_set must be a tarnlight.Dataset")
            train_set.construct()
            self._names = train_set.get_feature_name()
            self._categories = dict(train_set._categories)
            with _quiet(self.params):
                self._handle = _tarnlight.Booster(train_set._handle, _library_params(self.params))
            # The model file carries the caller's names, so that other callers can match columns
            # by them.
            if train_set._given_names:
                self._handle.set_column_names(train_set._given_names)
            init = train_set._init_score_flat()
            if init is not None:
                self._handle.set_init_score(init)
        else:
            raise TypeError("Booster needs train_set, model_file or model_str")

    @classmethod
    def from_bytes(cls, data):
        """A Booster holding the model of a model-file image (bytes, as ``save_model`` writes
        or ``model_to_bytes`` returns); it predicts and saves but cannot train."""
        booster = cls.__new__(cls)
        booster.__init__(model_str=base64.b64encode(bytes(data)).decode("ascii"))
        return booster

    @classmethod
    def _wrap(cls, handle, params=None):
        booster = cls.__new__(cls)
        booster.params = dict(params or {})
        booster.best_iteration = handle.best_iteration()
        booster.best_score = {}
        booster.train_set = None
        booster._valid_sets, booster._valid_names = [], []
        booster._fobj = None
        booster._names = None
        booster._categories = {}
        booster._handle = handle
        return booster

    # ----- training -----

    def add_valid(self, data, name):
        """Adds a validation Dataset (binned like the training set when it has no reference),
        scored every iteration under ``name``."""
        if data.reference is None and data._handle is None and self.train_set is not None:
            data.reference = self.train_set
        data.construct()
        self._handle.add_valid_set(data._handle, data._init_score_flat())
        self._valid_sets.append(data)
        self._valid_names.append(name)
        return self

    def update(self, train_set=None, fobj=None):
        """Runs one boosting iteration; returns True when the configured early stopping ends
        training. ``fobj(preds, train_set) -> (grad, hess)`` replaces the objective's
        gradients (it must be given from the first call on)."""
        if train_set is not None and train_set is not self.train_set:
            raise TarnlightError("update trains on the Booster's own train_set")
        if fobj is not None and fobj is not self._fobj:
            if self._handle.current_iteration() > 0:
                raise TarnlightError("fobj must be set from the first update on")
            self._set_fobj(fobj)
        with _quiet(self.params):
            return bool(self._handle.update())

    def _set_fobj(self, fobj):
        self._fobj = fobj
        train_set = self.train_set
        self._handle.set_custom_objective(None if fobj is None else
                                          (lambda preds: fobj(preds, train_set)))

    def current_iteration(self):
        """Number of boosting iterations the model holds (int)."""
        return int(self._handle.num_iterations())

    def reset_parameter(self, params):
        """Changes parameters between iterations; only ``learning_rate`` can change."""
        for key, value in params.items():
            if key not in ("learning_rate", "eta", "shrinkage_rate"):
                raise ValueError(f"{key} cannot change between iterations; only learning_rate")
            self._handle.set_learning_rate(float(value))
            self.params["learning_rate"] = value
        return self

    def _metric_name(self):
        try:
            return self._handle.metric_name()
        except RuntimeError:
            return ""

    def _scores(self, set_index):
        return self._handle._current_scores(set_index)

    def _evaluate(self, feval=None, include_train=False):
        """[(data name, metric name, value, higher is better)] of the last iteration: the
        built-in metric (when the objective has one) and feval's, per set."""
        results = []
        train, valid = self._handle._eval_history_sets()
        metric = self._metric_name()
        sets = []
        if include_train:
            sets.append(("training", 0, self.train_set, train))
        for v, name in enumerate(self._valid_names):
            sets.append((name, v + 1, self._valid_sets[v], valid[v] if v < len(valid) else None))
        for name, index, data, history in sets:
            if metric and history is not None and len(history):
                results.append((name, metric, float(history[-1]), False))
            for func in _as_list(feval):
                for item in _as_list_of_results(func(self._scores(index), data)):
                    results.append((name, item[0], float(item[1]), bool(item[2])))
        return results

    def eval_train(self, feval=None):
        """The metrics of the training rows at the current iteration."""
        return [r for r in self._evaluate(feval, include_train=True) if r[0] == "training"]

    def eval_valid(self, feval=None):
        """The metrics of every validation set at the current iteration."""
        return self._evaluate(feval)

    # ----- prediction -----

    def predict(self, data, raw_score=False, pred_contrib=False, num_iteration=None):
        """Predictions for the rows of data.

        Parameters
        ----------
        data : array-like of shape (n, F) or pandas DataFrame
            The rows to predict; NaN is missing.
        raw_score : bool
            The raw scores instead of the objective's output (probability of class 1 for
            binary, (n, K) class probabilities for multiclass, the score otherwise).
        pred_contrib : bool
            Per-feature contributions plus the expected value in the last column, (n, F + 1)
            or (n, K * (F + 1)); each row adds up to its raw score. The documentation's page
            on the tiers describes the decomposition of attentive blocks.
        num_iteration : int or None
            Use the first num_iteration blocks (None or <= 0: all).
        """
        X, _, _ = _to_matrix(data, self._categories or None)
        k = int(num_iteration or 0)
        if pred_contrib:
            return in_row_blocks(lambda block: self._handle._predict_shap(block, k), X)
        scores = in_row_blocks(lambda block: self._handle._predict_iterations(block, k), X)
        if raw_score:
            return scores
        try:
            # Raises for objectives without probabilities (regression, ranking, custom).
            self._handle.predict_proba(np.zeros((0, X.shape[1]), dtype=np.float32))
        except RuntimeError:
            return scores
        if scores.ndim == 1:
            return 1.0 / (1.0 + np.exp(-scores))
        shifted = np.exp(scores - scores.max(axis=1, keepdims=True))
        return shifted / shifted.sum(axis=1, keepdims=True)

    # ----- inspection -----

    def num_trees(self):
        """Number of token trees in the model (one per iteration at tier 0; gate trees are
        not counted)."""
        return sum(block["num_tokens"] for block in self._dump()["blocks"]) if \
            self._handle.num_iterations() else 0

    def num_feature(self):
        """Number of features of the model (int)."""
        return int(self._handle.num_features())

    def feature_name(self):
        """Feature names: the training Dataset's or the model file's, else ``Column_0``,
        ``Column_1``..."""
        if self._names is not None:
            return list(self._names)
        stored = self._handle.feature_names()
        if stored:
            return list(stored)
        return [f"Column_{j}" for j in range(self.num_feature())]

    def _dump(self):
        return json.loads(self._handle._dump_json())

    def dump_model(self):
        """The model as a JSON-friendly dict: objective, outputs, initial scores, features
        (names, types and bin bounds) and ``blocks``, each with its attention parameters
        (``query``, ``key``, ``token_bias``, ``rho``, self-attention arrays...), its
        ``token_trees`` (with ``leaf_values``) and ``gate_tree``. A tree's ``nodes`` hold
        ``split_feature``, ``threshold`` (raw value; values <= it go left; a list of
        categories for categorical splits), ``missing_left`` and children ``left``/``right``
        (>= 0 a node, < 0 the leaf ~ref); ``count`` and ``leaf_count`` give training row
        counts when the booster holds its training data."""
        model = self._dump()
        for name, feature in zip(self.feature_name(), model["features"]):
            feature["name"] = name
        model["feature_names"] = self.feature_name()
        model["best_iteration"] = self.best_iteration
        return model

    def trees_to_dataframe(self):
        """A pandas DataFrame with one row per node of every token tree (tiers 0-3):
        block_index, token, node_depth, node_index, left_child, right_child, split_feature,
        threshold, decision_type, missing_direction, value (leaf value, first output) and
        count (training rows, when known)."""
        import pandas as pd

        rows = []
        names = self.feature_name()
        for b, block in enumerate(self._dump()["blocks"]):
            for t, tree in enumerate(block["token_trees"]):
                rows.extend(_tree_rows(tree, b, t, names))
        return pd.DataFrame(rows)

    def feature_importance(self, importance_type="split"):
        """Per-feature importance (float64, length F): "split" counts the splits on each
        feature in the token and gate trees; "gain" adds each token-tree split's reduction of
        the row-weighted squared leaf output (sum over children of count * mean^2 minus the
        node's), which needs row counts: the training data or, without it, equal weights."""
        model = self._dump()
        out = np.zeros(model["num_features"], dtype=np.float64)
        for block in model["blocks"]:
            trees = list(block["token_trees"])
            if importance_type == "split":
                trees.append(block["gate_tree"])
                for tree in trees:
                    for node in tree["nodes"]:
                        out[node["split_feature"]] += 1
            elif importance_type == "gain":
                for tree in trees:
                    _add_gain(tree, out)
            else:
                raise ValueError("importance_type must be 'split' or 'gain'")
        return out

    # ----- persistence -----

    def save_model(self, filename, num_iteration=None):
        """Writes the model file (the library's binary format) to filename."""
        if num_iteration:
            raise ValueError("save_model writes the whole model; use predict(num_iteration=)")
        self._handle.save_model(os.fspath(filename))
        return self

    def model_to_bytes(self):
        """The model file's image (bytes)."""
        return self._handle._save_bytes()

    def model_to_string(self):
        """The model file's image as base64 text; ``Booster(model_str=...)`` loads it."""
        return base64.b64encode(self.model_to_bytes()).decode("ascii")

    def __getstate__(self):
        return {"model": self.model_to_bytes(), "params": self.params,
                "best_iteration": self.best_iteration, "names": self._names,
                "categories": self._categories}

    def __setstate__(self, state):
        self.__init__(model_str=base64.b64encode(state["model"]).decode("ascii"),
                      params=state["params"])
        self.best_iteration = state["best_iteration"]
        self._names = state["names"]
        self._categories = state.get("categories", {})


def _as_list(value):
    if value is None:
        return []
    return list(value) if isinstance(value, (list, tuple)) else [value]


def _as_list_of_results(result):
    """feval may return one (name, value, higher_is_better) or a list of them."""
    if isinstance(result, list):
        return result
    return [result]


def _tree_rows(tree, block, token, names):
    nodes = tree["nodes"]
    leaves = tree.get("leaf_values") or []
    counts = tree.get("leaf_count")
    prefix = f"{block}-{token}"
    rows = []

    def ref_name(ref):
        return f"{prefix}-S{ref}" if ref >= 0 else f"{prefix}-L{~ref}"

    def walk(ref, depth, parent):
        if ref >= 0:
            node = nodes[ref]
            f = node["split_feature"]
            rows.append(dict(block_index=block, token=token, node_depth=depth,
                             node_index=ref_name(ref), left_child=ref_name(node["left"]),
                             right_child=ref_name(node["right"]), parent_index=parent,
                             split_feature=names[f] if f < len(names) else f"Column_{f}",
                             threshold=node["threshold"], decision_type=node["decision_type"],
                             missing_direction="left" if node["missing_left"] else "right",
                             value=None, count=node.get("count")))
            walk(node["left"], depth + 1, ref_name(ref))
            walk(node["right"], depth + 1, ref_name(ref))
        else:
            leaf = ~ref
            rows.append(dict(block_index=block, token=token, node_depth=depth,
                             node_index=ref_name(ref), left_child=None, right_child=None,
                             parent_index=parent, split_feature=None, threshold=None,
                             decision_type=None, missing_direction=None,
                             value=leaves[leaf][0] if leaves else None,
                             count=counts[leaf] if counts else None))

    walk(0 if tree["num_leaves"] > 1 else -1, 1, None)
    return rows


def _add_gain(tree, out):
    """Adds each split's reduction of the count-weighted squared mean leaf output."""
    nodes = tree["nodes"]
    values = np.asarray(tree.get("leaf_values") or [[0.0]], dtype=np.float64)
    counts = tree.get("leaf_count")

    def stats(ref):
        if ref < 0:
            c = counts[~ref] if counts else 1.0
            return c, c * values[~ref]
        cl, sl = stats(nodes[ref]["left"])
        cr, sr = stats(nodes[ref]["right"])
        c, s = cl + cr, sl + sr
        if c > 0:
            gain = 0.0
            for cc, ss in ((cl, sl), (cr, sr)):
                if cc > 0:
                    gain += float(np.sum(ss * ss)) / cc
            gain -= float(np.sum(s * s)) / c
            out[nodes[ref]["split_feature"]] += max(gain, 0.0)
        return c, s

    if tree["num_leaves"] > 1:
        stats(0)
