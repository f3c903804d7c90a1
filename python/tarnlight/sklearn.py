"""scikit-learn estimators over the compiled booster: TarnlightClassifier, TarnlightRegressor and
TarnlightRanker.

Each estimator turns its constructor parameters into the library's string parameters, validates
and converts the input (numpy arrays, lists or pandas DataFrames), builds the binned training and
validation datasets, trains one ``_tarnlight.Booster`` and keeps it as ``booster_``.

Data frames (pandas; pyarrow tables and polars DataFrames, converted to pandas): the column
names are kept as ``feature_names_in_`` and checked at prediction time (a frame with other
columns is rejected). Columns of ``category`` dtype and text columns (``string`` or ``object``
holding strings) are passed to the library as their category codes and binned as categorical
features; the category lists seen in ``fit`` are stored, so prediction re-applies the same
codes whatever the order or the set of categories of the new frame (a category unseen in
``fit`` counts as missing). Nullable ``Int64``, ``Float64`` and ``boolean`` columns are numbers
with ``pd.NA`` as missing. scipy sparse matrices are binned column by column (implicit zeros
are zeros) and predicted in blocks of rows.

Tier 5 (``tier=5``, the in-context network) does not boost: ``n_estimators`` is its epoch budget
(``icl_epochs``); ``icl_max_steps`` (off by default) caps the optimiser steps in whole epochs, so
that a larger or wider table, which takes more steps an epoch, trains for fewer epochs. Every epoch
is scored on the ``eval_set`` or, without one, on a seeded share of the training rows that training
never sees (``icl_holdout_fraction``, default 0.1). Training stops once that metric has not
improved for ``early_stopping_rounds`` epochs, or for ``icl_patience`` epochs (default 5) when
``early_stopping_rounds`` is not given, and the best epoch's weights are kept; ``icl_patience=0``
runs the whole budget. ``evals_result_`` holds one entry per epoch (the mean training loss and the
validation metric).
"""

from __future__ import annotations

import functools
import numbers
import os
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.preprocessing import LabelEncoder
from sklearn.utils import assert_all_finite, check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import (
    _check_sample_weight,
    check_is_fitted,
    column_or_1d,
    validate_data,
)

import _tarnlight

from ._inputs import (as_pandas, category_codes, column_kind, in_row_blocks, is_dataframe,
                      is_sparse, numeric_values, string_categories, to_csc)
from .basic import _evals_result, _library_log_level, _param_str

__all__ = ["TarnlightClassifier", "TarnlightRegressor", "TarnlightRanker"]

_MULTICLASS_OBJECTIVES = ("multiclass", "softmax")

# Constructor parameters that are not library keys: the objective (each estimator has its
# default), the seed and thread count (converted below), and the estimator's own switches.
_ESTIMATOR_PARAMS = ("objective", "random_state", "n_jobs", "verbose", "extra_params",
                     "importance_type")
# Constructor parameters named after scikit-learn conventions that the parameter table knows
# neither as a key nor as an alias.
_RENAMED_PARAMS = {"num_leaves": "token_num_leaves", "subsample_freq": "bagging_freq"}


@functools.cache
def _library_keys():
    """{name or alias: library key} from the library's parameter table, plus the renamed
    constructor parameters."""
    keys = {}
    for row in _tarnlight.parameters():
        keys[row["name"]] = row["name"]
        keys.update((alias, row["name"]) for alias in row["aliases"])
    keys.update(_RENAMED_PARAMS)
    return keys


class _EstimatorBooster(_tarnlight.Booster):
    """The booster an estimator keeps as ``booster_``: a ``_tarnlight.Booster`` whose
    ``save_model`` follows the estimator's ``verbose`` switch, so that a quiet estimator also
    saves without the library's INFO line. A booster restored from a pickle is quiet."""

    _verbose = False

    def save_model(self, path):
        with _library_log_level(self._verbose):
            super().save_model(path)

    def __reduce__(self):
        return (_booster_from_bytes, (self._save_bytes(), self._verbose))


def _booster_from_bytes(image, verbose=False):
    """An estimator booster rebuilt from a model image (for unpickling)."""
    booster = _EstimatorBooster.__new__(_EstimatorBooster)
    _tarnlight.Booster.__setstate__(booster, image)
    booster._verbose = verbose
    return booster


class _TarnlightModel(BaseEstimator):
    """Parameters, input handling, training and prediction shared by the three estimators.

    Rows are bagged by default (subsample=0.7, a new sample every iteration): on the real-data
    cross-validation of bench/cv.py it lowered tier 0's error on 15 of 17 datasets against
    training on every row (geometric mean -4 %, with the categorical defaults).

    ``num_leaves=None``, ``min_child_samples=None`` and ``gate_num_leaves=None`` (the
    defaults) take the estimator's own tree size (see ``_tree_size``). Regression on data with
    a categorical column: 31 leaves of at least 5 rows. On fewer than 20,000 training rows:
    trees of 7 leaves of at least 10 rows for binary classification, with gate trees (tiers
    1-3) of 7 leaves too, and of at least 20 rows for regression on numeric columns only.
    Otherwise the library's 31 leaves of at least 20 rows (and 31-leaf gate trees). On the same
    cross-validation (three model seeds):
    - 5-row leaves lowered the regressor's RMSE on the small sets with categorical columns
      (tier 0: mpg -27 %, midwest -15 %). Every set without one did better with 20 rows
      (diabetes -2.9 %, crime1 -0.7 %), and 7 leaves of those lowered it again (tiers 0, 1
      and 2: -0.2 %, -0.8 %, -0.7 % on the geometric mean; 7-leaf gate trees added nothing).
      Twenty further regression sets, kept apart from these choices, bore them out. Without a
      categorical column, 20 rows won on 11 of 12 (geometric mean -0.4 %) and 7 leaves of 20
      rows on 11 of 12 again (-0.6 %). With one, 5 rows won on 4 of 8 and by 1.6 % on the
      geometric mean.
    - 7 leaves of 10 rows lowered the binary log-loss on all 7 binary sets (tier 0: geometric
      mean -2.6 %), and 7-leaf gate trees lowered tier 2's on 6 of 7 and tier 1's on 5 of 7
      (-0.35 %, -0.26 %); smaller leaves or trees raised the multiclass log-loss (up to +15 %).
    """

    _default_objective = "regression"

    def __init__(self, *, objective=None, n_estimators=100, learning_rate=0.1, tier=2,
                 num_tokens=8, num_heads=2, d_attn=4, attention_mode="qk_leaf",
                 attn_mask="full", eta_attn=0.5, num_leaves=None, gate_num_leaves=None,
                 max_depth=-1, min_child_samples=None, min_child_weight=1e-3, subsample=0.7,
                 subsample_freq=1, colsample_bytree=1.0, reg_alpha=0.0, reg_lambda=1.0,
                 max_bin=255, quantized_gradients=False, random_state=None, n_jobs=None,
                 verbose=False, extra_params=None, importance_type="attention"):
        self.objective = objective
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.tier = tier
        self.num_tokens = num_tokens
        self.num_heads = num_heads
        self.d_attn = d_attn
        self.attention_mode = attention_mode
        self.attn_mask = attn_mask
        self.eta_attn = eta_attn
        self.num_leaves = num_leaves
        self.gate_num_leaves = gate_num_leaves
        self.max_depth = max_depth
        self.min_child_samples = min_child_samples
        self.min_child_weight = min_child_weight
        self.subsample = subsample
        self.subsample_freq = subsample_freq
        self.colsample_bytree = colsample_bytree
        self.reg_alpha = reg_alpha
        self.reg_lambda = reg_lambda
        self.max_bin = max_bin
        self.quantized_gradients = quantized_gradients
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.extra_params = extra_params
        self.importance_type = importance_type

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.sparse = True
        return tags

    # ----- parameters -----

    def _seed(self):
        state = self.random_state
        if state is None:
            return 0
        if isinstance(state, numbers.Integral):
            if not 0 <= int(state) < 2**64:
                raise ValueError(f"random_state must be in [0, 2**64), got {state}")
            return int(state)
        # A RandomState (or anything check_random_state accepts) draws the seed.
        return int(check_random_state(state).randint(np.iinfo(np.int32).max))

    def _num_threads(self):
        n_jobs = self.n_jobs
        if n_jobs is None or n_jobs == 0 or n_jobs == -1:
            return 0
        if n_jobs < 0:
            return max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))
        return int(n_jobs)

    def _objective(self):
        return self.objective if self.objective is not None else self._default_objective

    # Below this many training rows the binary classifier and the regressor on numeric columns
    # default to small trees. The cross-validation that chose them had at most ~10,000 rows per
    # set; larger data keep the library's size, which 100 rounds of 7-leaf trees would underfit.
    _SMALL_TREE_ROWS = 20_000

    def _tree_size(self):
        """{num_leaves, min_child_samples, gate_num_leaves} used where the constructor leaves
        them None."""
        return {"num_leaves": 31, "min_child_samples": 20, "gate_num_leaves": 31}

    def _small_data(self):
        """Whether fit is training on fewer than _SMALL_TREE_ROWS rows. Before fit the rows are
        not known (the Dask estimators set the rows of all their partitions)."""
        rows = getattr(self, "_fit_rows", None)
        return rows is not None and rows < self._SMALL_TREE_ROWS

    def _library_params(self):
        """The constructor parameters as the library's string parameter map, each under its
        library key (scikit-learn names such as n_estimators or reg_lambda are looked up in the
        parameter table); extra_params (any configuration key) are applied last and win."""
        keys = _library_keys()
        objective = self._objective()
        params = {"objective": "custom" if callable(objective) else objective}
        tree_size = self._tree_size()
        for name, value in self.get_params(deep=False).items():
            if value is None and name in tree_size:
                value = tree_size[name]
            if name not in _ESTIMATOR_PARAMS:
                params[keys[name]] = value
        params["seed"] = self._seed()
        params["num_threads"] = self._num_threads()
        if self.tier == 5:
            # The in-context tier trains for epochs rather than boosting iterations.
            params["icl_epochs"] = self.n_estimators
        params.update(self.extra_params or {})
        return {str(key): _param_str(value) for key, value in params.items()}

    # ----- input -----

    def _categorical_positions(self, X, categorical_feature):
        """Positions of the categorical columns chosen in fit: every ``category`` and text
        column of a DataFrame, plus the columns listed in categorical_feature (indices, or
        names for a DataFrame). A text column that an explicit list leaves out is an error."""
        text = set()
        if is_dataframe(X):
            kinds = [column_kind(X.iloc[:, j]) for j in range(X.shape[1])]
            positions = {j for j, kind in enumerate(kinds) if kind == "category"}
            text = {j for j, kind in enumerate(kinds) if kind == "string"}
            names = list(X.columns)
        else:
            positions, names = set(), []
        if isinstance(categorical_feature, str):
            if categorical_feature != "auto":
                raise ValueError(
                    "categorical_feature must be 'auto' or a list of column indices or names, "
                    f"got {categorical_feature!r}")
            return positions | text
        for item in categorical_feature or ():
            if isinstance(item, str):
                if item not in names:
                    raise ValueError(f"categorical_feature names an unknown column {item!r}")
                positions.add(names.index(item))
            elif isinstance(item, numbers.Integral):
                positions.add(int(item))
            else:
                raise ValueError(
                    f"categorical_feature entries must be column indices or names, got {item!r}")
        for j in sorted(text - positions):
            raise ValueError(
                f"column {names[j]!r} holds text, which is binned as categories, but "
                "categorical_feature does not list it: list it there, convert it to numbers, "
                "or drop it")
        return positions

    def _encode_frame(self, X):
        """A copy of the DataFrame X whose ``category`` and text columns hold the category codes
        of fit as floats (NaN for missing or unseen categories) and whose other columns are
        float32 (nullable dtypes' pd.NA as NaN)."""
        X = X.copy(deep=False)
        for j in range(X.shape[1]):
            column = X.iloc[:, j]
            categories = self._categories.get(j)
            if categories is None:
                if column_kind(column) != "numeric":
                    raise ValueError(
                        f"column {X.columns[j]!r} holds categories or text, but it was not a "
                        "categorical column in fit")
                X.isetitem(j, numeric_values(column))
                continue
            # The position of each value in the categories of fit; -1 (unseen or missing)
            # becomes NaN, which the categorical mapper bins as missing.
            X.isetitem(j, category_codes(column, categories))
        return X

    def _validate_X(self, X, *, reset, y=None, categorical_feature="auto", y_numeric=False):
        """Checks feature names and counts, encodes category columns and converts X to a
        C-contiguous float32 matrix (NaN allowed, infinities rejected). Returns X, or (X, y)
        when y is given."""
        X = as_pandas(X)
        frame = is_dataframe(X)
        if reset:
            if frame:
                # Feature names and the y-is-None check before anything reads the columns.
                validate_data(self, X, y, reset=True, skip_check_array=True, ensure_2d=False)
            self._categories = {}
            positions = self._categorical_positions(X, categorical_feature)
            if frame:
                self._categories = {}
                for j in sorted(positions):
                    column = X.iloc[:, j]
                    kind = column_kind(column)
                    if kind != "numeric":
                        self._categories[j] = (column.cat.categories if kind == "category" else
                                               string_categories(column))
                for j, categories in self._categories.items():
                    # Codes travel as float32, exact only up to 2**24.
                    if len(categories) > 2**24:
                        raise ValueError(f"column {X.columns[j]!r} has more than 2**24 "
                                         "categories")
        elif frame and hasattr(self, "feature_names_in_"):
            # A frame with other columns fails here, with sklearn's message naming them, before
            # the category columns are looked up by position.
            validate_data(self, X, reset=False, skip_check_array=True, ensure_2d=False)
        if frame:
            X = self._encode_frame(X)
        # Sparse matrices stay sparse (binned by column, predicted in blocks of rows).
        check = dict(dtype=np.float32, order="C", ensure_all_finite="allow-nan",
                     ensure_min_samples=1, ensure_min_features=1,
                     accept_sparse=("csr", "csc", "coo"))
        if reset:
            X, y = validate_data(self, X, y, reset=True, y_numeric=y_numeric, **check)
            bad = [j for j in positions if not 0 <= j < X.shape[1]]
            if bad:
                raise ValueError(f"categorical_feature index {bad[0]} is outside the "
                                 f"{X.shape[1]} columns of X")
            self._categorical_features = sorted(positions)
            return X, y
        return validate_data(self, X, reset=False, **check)

    # ----- training -----

    def _prepare_target(self, y, sample_weight):
        """Library labels (float32) from the validated y; sets the target attributes."""
        return np.asarray(y, dtype=np.float32)

    def _eval_target(self, y):
        labels = np.asarray(column_or_1d(y, warn=True), dtype=np.float32)
        assert_all_finite(labels, input_name="eval_set y")
        return labels

    def _extra_library_params(self):
        return {}

    def __sklearn_is_fitted__(self):
        return hasattr(self, "booster_")

    def _fit(self, X, y, *, sample_weight, group, eval_set, eval_group, early_stopping_rounds,
             categorical_feature, y_numeric):
        # A refit that fails part way must not leave the previous booster behind next to the
        # new data's feature checks.
        self.__dict__.pop("booster_", None)
        label_name = getattr(y, "name", None)
        X, y = self._validate_X(X, reset=True, y=y, categorical_feature=categorical_feature,
                                y_numeric=y_numeric)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float32,
                                                 ensure_non_negative=True)
        labels = self._prepare_target(y, sample_weight)
        groups = self._check_group(group, X.shape[0], "group")

        self._fit_rows = X.shape[0]
        params = self._library_params()
        params.update(self._extra_library_params())
        if early_stopping_rounds is not None:
            params["early_stopping_rounds"] = _param_str(early_stopping_rounds)
        eval_set = self._check_eval_set(eval_set, eval_group)
        # Tier 5 scores its epochs on held-out training rows when no eval_set is given.
        if early_stopping_rounds and not eval_set and self.tier != 5:
            warnings.warn("early_stopping_rounds needs an eval_set; training runs all "
                          "n_estimators iterations", UserWarning, stacklevel=3)

        with _library_log_level(self.verbose):
            if is_sparse(X):
                train = _tarnlight.Dataset._build_sparse(*to_csc(X), labels, sample_weight,
                                                         groups, params, self._categorical_features)
            else:
                train = _tarnlight.Dataset._build(X, labels, sample_weight, groups, params,
                                                  self._categorical_features)
            booster = _EstimatorBooster(train, params)
            booster._verbose = self.verbose
            # The model keeps the DataFrame's column names, so that the model file names its
            # features for other callers (the command line matches CSV columns by them).
            if hasattr(self, "feature_names_in_"):
                booster.set_column_names([str(name) for name in self.feature_names_in_],
                                         "" if label_name is None else str(label_name))
            for (X_valid, y_valid), valid_group in eval_set:
                X_valid = self._validate_X(X_valid, reset=False)
                valid_labels = self._eval_target(y_valid)
                if len(valid_labels) != X_valid.shape[0]:
                    raise ValueError("eval_set: X and y have different numbers of rows")
                valid_groups = self._check_group(valid_group, X_valid.shape[0], "eval_group")
                if is_sparse(X_valid):
                    valid = train._build_like_sparse(*to_csc(X_valid), valid_labels, None,
                                                     valid_groups)
                else:
                    valid = train.build_like(X_valid, valid_labels, None, valid_groups)
                booster.add_valid_set(valid)
            objective = self._objective()
            if callable(objective):
                # objective(y_true, y_pred) -> (grad, hess), as scikit-learn style APIs call it.
                booster.set_custom_objective(lambda preds: objective(labels, preds))
            booster.train()

        self.booster_ = booster
        self.best_iteration_ = booster.best_iteration()
        self.evals_result_ = _evals_result(booster)
        self._feature_importances = self._token_attention_importances(booster, train, X)
        return self

    def _check_group(self, group, n, name):
        if group is not None:
            raise ValueError(f"{name} is only used by TarnlightRanker")
        return None

    def _check_eval_set(self, eval_set, eval_group):
        """[((X, y), group)] of eval_set (one pair or a list of pairs); every set is scored and
        recorded, early stopping watches the first."""
        if eval_set is None:
            return []
        if isinstance(eval_set, tuple) and len(eval_set) == 2 and not isinstance(
                eval_set[0], tuple):
            eval_set = [eval_set]
        eval_set = list(eval_set)
        for pair in eval_set:
            if len(pair) != 2:
                raise ValueError("eval_set must be a list of (X, y) pairs")
        groups = [None] * len(eval_set)
        if eval_group is not None:
            groups = list(eval_group)
            if len(groups) != len(eval_set):
                raise ValueError("eval_group must hold one group array per eval_set entry")
        return list(zip(eval_set, groups))

    @staticmethod
    def _token_attention_importances(booster, train, X):
        """Per-feature share of the mean token attention on the training rows.

        predict_contrib gives, for every row, each token's readout attention weight averaged over
        the blocks; these weights sum to 1 per row. Their mean over the training rows is split
        equally among the features of the token (a token of k features gives each 1/k of its
        weight), and a feature that belongs to several tokens adds up its shares. The result sums
        to 1. With tier 0 (one token holding every feature) all features get 1/F. Models without
        blocks (tier 5) have no token attention: None.
        """
        tokens = train._token_features()
        if booster.num_tokens() == 0 or booster.num_tokens() != len(tokens):
            return None
        _, contrib = in_row_blocks(booster.predict_contrib, X)
        attention = contrib.astype(np.float64).mean(axis=0)
        importances = np.zeros(X.shape[1], dtype=np.float64)
        for weight, features in zip(attention, tokens):
            if features:
                importances[features] += weight / len(features)
        return importances

    # ----- prediction -----

    def _raw_predict(self, X):
        check_is_fitted(self)
        X = self._validate_X(X, reset=False)
        return in_row_blocks(self.booster_.predict, X)

    @property
    def feature_importances_(self):
        """Per-feature importance (float64, one value per feature) by ``importance_type``.

        "attention" (the default) is the mean token attention weight on the training rows,
        split equally among each token's features and summed per feature (the values sum to
        1); "split" counts the splits on each feature; "gain" sums the splits' reductions of
        the squared leaf output (``Booster.feature_importance``)."""
        check_is_fitted(self)
        if self.importance_type in ("split", "gain"):
            from .basic import Booster

            return Booster._wrap(self.booster_).feature_importance(self.importance_type)
        if self.importance_type != "attention":
            raise ValueError("importance_type must be 'attention', 'split' or 'gain'")
        if self._feature_importances is None:
            raise AttributeError("feature_importances_ needs token attention, which a model "
                                 "without attentive blocks (tier 5) does not have")
        return self._feature_importances


class TarnlightRegressor(RegressorMixin, _TarnlightModel):
    """Attentive gradient-boosted trees for regression (objective 'regression' by default;
    'huber', 'quantile' and 'mae' through ``objective``). Leaves hold at least 5 rows when the
    training data have a categorical column; without one, fewer than 20,000 training rows grow
    trees of 7 leaves of at least 20 rows. ``num_leaves`` and ``min_child_samples`` override
    these."""

    def _tree_size(self):
        # On the cross-validation the small sets with categorical columns gained from small
        # leaves, and the sets without one from small trees of the library's leaf size (see
        # the class docstring of the base). Before fit no column is known to be categorical,
        # nor the rows, and the library's size holds.
        if getattr(self, "_categorical_features", None):
            return {"num_leaves": 31, "min_child_samples": 5, "gate_num_leaves": 31}
        if self._small_data():
            return {"num_leaves": 7, "min_child_samples": 20, "gate_num_leaves": 31}
        return super()._tree_size()

    def fit(self, X, y, sample_weight=None, eval_set=None, eval_group=None,
            early_stopping_rounds=None, categorical_feature="auto"):
        return self._fit(X, y, sample_weight=sample_weight, group=None, eval_set=eval_set,
                         eval_group=eval_group, early_stopping_rounds=early_stopping_rounds,
                         categorical_feature=categorical_feature, y_numeric=True)

    def predict(self, X):
        return self._raw_predict(X)


class TarnlightClassifier(ClassifierMixin, _TarnlightModel):
    """Attentive gradient-boosted trees for classification. Labels of any type are encoded to
    0..n_classes_-1: two classes train the 'binary' objective, more train 'multiclass'. Binary
    models on fewer than 20,000 training rows grow trees (and gate trees) of 7 leaves of at
    least 10 rows unless ``num_leaves``, ``min_child_samples`` or ``gate_num_leaves`` say
    otherwise."""

    def _prepare_target(self, y, sample_weight):
        check_classification_targets(y)
        self._label_encoder = LabelEncoder().fit(y)
        self.classes_ = self._label_encoder.classes_
        self.n_classes_ = len(self.classes_)
        if self.n_classes_ < 2:
            raise ValueError(f"{type(self).__name__} needs samples of at least 2 classes in the "
                             f"data, but the data contains only one class: {self.classes_[0]!r}")
        encoded = self._label_encoder.transform(y)
        if sample_weight is not None:
            weighted = np.unique(encoded[sample_weight > 0])
            if len(weighted) < 2:
                raise ValueError("the rows with positive sample weight hold only one class")
        return encoded.astype(np.float32)

    def _eval_target(self, y):
        return self._label_encoder.transform(column_or_1d(y, warn=True)).astype(np.float32)

    def _objective(self):
        if self.objective is not None:
            return self.objective
        # Set before the parameters are made: _prepare_target runs first in fit.
        return "binary" if self.n_classes_ == 2 else "multiclass"

    def _tree_size(self):
        # Binary log-loss did best on small data with small trees of small leaves (gate trees
        # included); multiclass with the library's size.
        if self._objective() == "binary" and self._small_data():
            return {"num_leaves": 7, "min_child_samples": 10, "gate_num_leaves": 7}
        return super()._tree_size()

    def _extra_library_params(self):
        if self._objective() in _MULTICLASS_OBJECTIVES:
            return {"num_class": str(self.n_classes_)}
        return {}

    def fit(self, X, y, sample_weight=None, eval_set=None, eval_group=None,
            early_stopping_rounds=None, categorical_feature="auto"):
        return self._fit(X, y, sample_weight=sample_weight, group=None, eval_set=eval_set,
                         eval_group=eval_group, early_stopping_rounds=early_stopping_rounds,
                         categorical_feature=categorical_feature, y_numeric=False)

    def predict_proba(self, X):
        check_is_fitted(self)
        X = self._validate_X(X, reset=False)
        return in_row_blocks(self.booster_.predict_proba, X)

    def predict(self, X):
        probabilities = self.predict_proba(X)
        return self.classes_[np.argmax(probabilities, axis=1)]


class TarnlightRanker(_TarnlightModel):
    """Attentive gradient-boosted trees for ranking with the 'lambdarank' objective.

    ``group`` holds the sizes of the query groups of consecutive rows; without it all rows form
    one query. Relevance labels must be finite numbers in [0, 31] (the gain of a label r is
    2**r - 1). ``score`` is the mean NDCG@k over the query groups, with k the library's
    ``ndcg_truncation`` (10 unless extra_params sets it).
    """

    _default_objective = "lambdarank"

    def _prepare_target(self, y, sample_weight):
        return self._eval_target(y)

    def _eval_target(self, y):
        labels = np.asarray(column_or_1d(y, warn=True), dtype=np.float64)
        if not np.all(np.isfinite(labels)) or labels.min(initial=0) < 0 or labels.max(
                initial=0) > 31:
            raise ValueError("ranking labels must be finite relevance grades in [0, 31]")
        return labels.astype(np.float32)

    def _check_group(self, group, n, name):
        if group is None:
            return None
        sizes = np.asarray(column_or_1d(group), dtype=np.int64)
        if np.any(sizes <= 0) or sizes.sum() != n:
            raise ValueError(f"{name} must hold positive group sizes that sum to the {n} rows")
        return sizes.astype(np.int32)

    def fit(self, X, y, sample_weight=None, group=None, eval_set=None, eval_group=None,
            early_stopping_rounds=None, categorical_feature="auto"):
        return self._fit(X, y, sample_weight=sample_weight, group=group, eval_set=eval_set,
                         eval_group=eval_group, early_stopping_rounds=early_stopping_rounds,
                         categorical_feature=categorical_feature, y_numeric=True)

    def predict(self, X):
        return self._raw_predict(X)

    def score(self, X, y, group=None):
        """Mean NDCG@k of the predicted order over the query groups (one group without
        ``group``); a group whose labels are all 0 counts as 0, as in the library's metric."""
        scores = self.predict(X)
        labels = self._eval_target(y).astype(np.float64)
        if len(labels) != len(scores):
            raise ValueError("X and y have different numbers of rows")
        sizes = self._check_group(group, len(labels), "group")
        if sizes is None:
            sizes = np.array([len(labels)])
        k = int((self.extra_params or {}).get("ndcg_truncation", 10))
        bounds = np.concatenate([[0], np.cumsum(sizes)])
        values = [_ndcg(scores[a:b], labels[a:b], k) for a, b in zip(bounds[:-1], bounds[1:])]
        return float(np.mean(values))


def _ndcg(scores, labels, k):
    top = min(k, len(labels))
    if top < 1:
        return 0.0
    discounts = 1.0 / np.log2(np.arange(top) + 2.0)
    gains = np.exp2(labels) - 1.0
    order = np.argsort(-scores, kind="stable")[:top]
    ideal = np.sort(gains)[::-1][:top]
    ideal_dcg = float(ideal @ discounts)
    return float(gains[order] @ discounts) / ideal_dcg if ideal_dcg > 0 else 0.0
