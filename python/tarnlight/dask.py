"""Data-parallel training and prediction on Dask: DaskTarnlightRegressor,
DaskTarnlightClassifier and DaskTarnlightRanker (install the ``tarnlight[dask]`` extra).

The rows stay where Dask keeps them. ``fit`` computes the partitions of X, y, the weights and
the query ids on the workers, then:

1. Bins agreed by all workers: every worker keeps the rows whose seeded key, drawn from the
   row's index in the whole collection, falls below ``bin_sample_rows`` / rows (about
   ``bin_sample_rows`` rows in all, the same rows however the partitions are spread); the
   samples are gathered in row order, and each worker builds the same reference dataset from
   them (bin mappers and token plan) and bins its own rows with it. With no more rows than
   ``bin_sample_rows`` the sample is every row, and the bins are those of the whole data.
2. One training task pinned to every worker that holds rows. Rank 0's worker listens on a free
   port; the others connect to it, and every statistic that one process would sum over all rows
   is summed over the workers (see docs/distributed.md). Every worker ends with the same model;
   rank 0's is returned.
3. A worker that dies or stops answering ends the others' training with an error naming it
   within ``timeout`` seconds; ``fit`` raises it and keeps no half-made model.

The fitted estimator holds the model as an ordinary estimator would (``booster_``);
``to_local()`` returns the equal ``TarnlightRegressor`` / ``TarnlightClassifier`` /
``TarnlightRanker``. ``predict`` (and ``predict_proba``) of a dask collection maps the local
estimator over its blocks or partitions and returns a dask array; a numpy array or a pandas
DataFrame is predicted in this process.

Inputs: dask arrays (chunked along rows only, or rechunked so) or dask DataFrames with numeric
columns, and a y, ``sample_weight`` and ``group`` partitioned like X. For the ranker, ``group``
holds each row's query id (not group sizes): the rows of a query must be consecutive and in one
partition, so that no query is split between workers. ``eval_set`` takes (X, y) pairs of dask
collections, partitioned independently of the training data, and ``eval_group`` their query ids.

What trains data-parallel: tiers 0 to 3 with the regression, binary, multiclass and
lambdarank objectives; at tier 3 every worker draws its share of the context rows from its own
rows, so the context (and the model) is not the one a single process draws.
``attention_mode="score_tree"`` and the huber / quantile / mae objectives (whose initial score
or gradients need an order statistic of all rows) are rejected with a message before any
training; tier 5 trains in one process only (use the local estimators).
"""
from __future__ import annotations

import uuid
from urllib.parse import urlparse

import numpy as np

try:
    import dask
    import dask.array as da
    import dask.dataframe as dd
    from distributed import default_client, wait

    DASK_INSTALLED = True
    _DASK_IMPORT_ERROR = None
except ImportError as e:  # pragma: no cover - the extra is optional
    # dask.dataframe needs pandas and pyarrow besides dask itself: keep the import's own
    # message, which names the module that is missing.
    DASK_INSTALLED = False
    _DASK_IMPORT_ERROR = e

from .basic import _param_str
from ._dask_worker import (
    _close_listener,
    _make_part,
    _open_listener,
    _part_rows,
    _query_ids,
    _sample_rows,
    _train_on_worker,
)
from .sklearn import (
    TarnlightClassifier,
    TarnlightRanker,
    TarnlightRegressor,
    _booster_from_bytes,
)

__all__ = ["DaskTarnlightRegressor", "DaskTarnlightClassifier", "DaskTarnlightRanker"]


def _require_dask():
    if not DASK_INSTALLED:
        raise ImportError("tarnlight.dask needs dask[distributed,dataframe]: pip install "
                          f"'tarnlight[dask]' ({_DASK_IMPORT_ERROR})") from _DASK_IMPORT_ERROR


# ----- partitions -----

def _is_dask_frame(data):
    return DASK_INSTALLED and isinstance(data, (dd.DataFrame, dd.Series))


def _row_chunks(X):
    """Per-partition delayed objects of a dask array (rows only) or DataFrame / Series."""
    if DASK_INSTALLED and isinstance(X, da.Array):
        if X.ndim == 2 and len(X.chunks[1]) > 1:
            X = X.rechunk({1: X.shape[1]})
        return list(X.to_delayed().ravel())
    if _is_dask_frame(X):
        return list(X.to_delayed())
    raise TypeError(f"expected a dask array or dask DataFrame, got {type(X).__name__}")


def _aligned_chunks(values, X, name):
    """values (None, or a dask array / Series partitioned like X) as per-partition delayeds."""
    if values is None:
        return None
    if DASK_INSTALLED and isinstance(values, da.Array) and isinstance(X, da.Array):
        values = values.rechunk({0: X.chunks[0]})
    chunks = _row_chunks(values)
    if len(chunks) != len(_row_chunks(X)):
        raise ValueError(f"{name} must be partitioned like X ({len(chunks)} partitions, X has "
                         f"{len(_row_chunks(X))})")
    return chunks


def _check_columns(X):
    """Numeric columns only: category columns have no agreed codes across partitions."""
    if isinstance(X, dd.DataFrame):
        bad = [str(c) for c, t in X.dtypes.items() if not np.issubdtype(t, np.number)]
        if bad:
            raise ValueError("tarnlight.dask takes numeric columns only; convert these first: "
                             + ", ".join(bad))


def _compute_parts(client, X, y, w, qid, classes):
    """Futures of the partitions, computed on the workers, and each future's worker."""
    xs = _row_chunks(X)
    ys = _aligned_chunks(y, X, "y")
    ws = _aligned_chunks(w, X, "sample_weight")
    qs = _aligned_chunks(qid, X, "group")
    # Keys of their own for every fit: with keys from the inputs' hash, a second fit on the same
    # data could ask for parts the scheduler is still releasing after the first, and fail with
    # "lost dependencies".
    make = dask.delayed(_make_part, pure=False)
    parts = [make(xs[i], ys[i], None if ws is None else ws[i], None if qs is None else qs[i],
                  classes) for i in range(len(xs))]
    futures = client.compute(parts)
    wait(futures)
    for f in futures:
        if f.status == "error":
            f.result()  # raises the partition's error
    who_has = client.who_has(futures)
    owners = [sorted(who_has[f.key])[0] for f in futures]
    return futures, owners


def _check_queries_whole(client, futures, name):
    """Raises ValueError when a query id appears in more than one partition."""
    ids = client.gather([client.submit(_query_ids, f, pure=False) for f in futures])
    seen = np.concatenate([i for i in ids if i is not None]) if ids else np.zeros(0)
    if len(seen) != len(np.unique(seen)):
        raise ValueError(f"{name}: a query's rows are split between partitions; keep each "
                         "query in one partition")


# ----- estimators -----

class _DaskModel:
    """fit on dask collections across the workers, predict by blocks, to_local. The parameters
    are the local estimators' plus client, bin_sample_rows and timeout; tier defaults to 0 and
    importance_type to "split" (attention importances need the training rows in one place)."""

    _local_class = None

    def __init__(self, *, client=None, bin_sample_rows=200_000, timeout=600.0, objective=None,
                 n_estimators=100, learning_rate=0.1, tier=0, num_tokens=8, num_heads=2,
                 d_attn=4, attention_mode="qk_leaf", attn_mask="full", eta_attn=0.5,
                 num_leaves=None, gate_num_leaves=None, max_depth=-1, min_child_samples=None,
                 min_child_weight=1e-3, subsample=0.7, subsample_freq=1, colsample_bytree=1.0,
                 reg_alpha=0.0, reg_lambda=1.0, max_bin=255, quantized_gradients=False,
                 random_state=None, n_jobs=None, verbose=False, extra_params=None,
                 importance_type="split"):
        self.client = client
        self.bin_sample_rows = bin_sample_rows
        self.timeout = timeout
        for name, value in dict(locals()).items():
            if name not in ("self", "client", "bin_sample_rows", "timeout", "__class__"):
                setattr(self, name, value)

    def _client(self):
        _require_dask()
        return self.client if self.client is not None else default_client()

    def _encode_classes(self, client, y):
        return None

    def _dask_fit(self, X, y, *, sample_weight=None, group=None, eval_set=None,
                  eval_group=None, early_stopping_rounds=None):
        _require_dask()
        self.__dict__.pop("booster_", None)
        client = self._client()
        if _is_dask_frame(X):
            _check_columns(X)
        if self.tier == 5:
            raise ValueError("tier 5 trains in one process only: use the local estimator "
                             f"{self._local_class.__name__}")
        if group is not None and not isinstance(self, DaskTarnlightRanker):
            raise ValueError("group is only used by DaskTarnlightRanker")
        classes = self._encode_classes(client, y)
        futures, owners = _compute_parts(client, X, y, sample_weight, group, classes)
        if group is not None:
            _check_queries_whole(client, futures, "group")
        workers = sorted(set(owners))
        size = len(workers)
        by_worker = {w: [f for f, o in zip(futures, owners) if o == w] for w in workers}

        valid_by_worker = []
        eval_set = list(eval_set or [])
        eval_group = list(eval_group or [None] * len(eval_set))
        if len(eval_group) != len(eval_set):
            raise ValueError("eval_group must hold one entry per eval_set pair")
        for (X_valid, y_valid), q_valid in zip(eval_set, eval_group):
            vf, vo = _compute_parts(client, X_valid, y_valid, None, q_valid, classes)
            if q_valid is not None:
                _check_queries_whole(client, vf, "eval_group")
            # Rows held by a worker that trains nothing join the first training worker.
            vo = [o if o in by_worker else workers[0] for o in vo]
            valid_by_worker.append({w: [f for f, o in zip(vf, vo) if o == w] for w in workers})

        lengths = client.gather([client.submit(_part_rows, f, pure=False) for f in futures])
        offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        total = int(offsets[-1])
        # The library parameters are those of the equal local estimator fitted on all the rows
        # (its default tree size depends on their number).
        local = self.to_local()
        local._fit_rows = total
        params = local._library_params()
        params.update(local._extra_library_params())
        if early_stopping_rounds is not None:
            params["early_stopping_rounds"] = _param_str(early_stopping_rounds)
        seed = int(params.get("seed", "0")) % (2**63)
        # Bins agreed by all: every worker keeps the rows of its parts whose seeded key, drawn
        # from the row's index in the collection, falls below bin_sample_rows / total. The
        # sample, put back in row order, is the same however the partitions are spread.
        fraction = min(1.0, self.bin_sample_rows / max(total, 1))
        samples = [s for s in client.gather([
            client.submit(_sample_rows, seed, fraction,
                          [int(offsets[i]) for i, o in enumerate(owners) if o == w],
                          *by_worker[w], workers=[w], pure=False)
            for w in workers]) if s is not None]
        order = np.argsort(np.concatenate([s[2] for s in samples]), kind="stable")
        sample = (np.concatenate([s[0] for s in samples])[order],
                  np.concatenate([s[1] for s in samples])[order])
        [sample_future] = client.scatter([sample], broadcast=True, hash=False)

        host = urlparse(workers[0]).hostname or "127.0.0.1"
        fit_key = uuid.uuid4().hex
        port = client.run(_open_listener, fit_key, size, workers=[workers[0]])[workers[0]]
        tasks = []
        try:
            for rank, w in enumerate(workers):
                valid_counts = [len(v[w]) for v in valid_by_worker]
                valid_parts = [f for v in valid_by_worker for f in v[w]]
                tasks.append(client.submit(
                    _train_on_worker, rank, size, host, port, fit_key, float(self.timeout),
                    params, sample_future, bool(self.verbose), len(by_worker[w]), valid_counts,
                    *by_worker[w], *valid_parts, workers=[w], allow_other_workers=False,
                    pure=False))
            pending = set(tasks)
            lost = []
            while pending:
                try:
                    _, pending = wait(pending, return_when="FIRST_COMPLETED")
                except Exception:  # noqa: BLE001 - a task lost with its worker
                    # Dask cancels the task of a worker that died (its rows died with it);
                    # the surviving ranks notice the closed connection and fail in turn.
                    lost += [t for t in pending if t.status == "cancelled"]
                    pending = {t for t in pending if t.status != "cancelled"}
                if any(t.status == "error" for t in tasks):
                    # Rank 0 is the hub and names the worker that died or went silent; the
                    # others only see rank 0 go. Give it a moment to report.
                    try:
                        wait([tasks[0]], timeout=2.0)
                    except Exception:  # noqa: BLE001 - whatever it is, report a failure
                        pass
                    failed = [t for t in tasks if t.status == "error"]
                    raise failed[0].exception()
            if lost:
                raise RuntimeError(f"{len(lost)} training task(s) were lost with their worker")
            result = tasks[0].result()
        finally:
            client.cancel(tasks)
            try:
                client.run(_close_listener, fit_key, workers=[workers[0]])
            except Exception:  # noqa: BLE001 - rank 0's worker is gone, and its socket with it
                pass
        self.booster_ = _booster_from_bytes(result["image"], self.verbose)
        self.n_features_in_ = int(sample[0].shape[1])
        if _is_dask_frame(X):
            self.feature_names_in_ = np.asarray([str(c) for c in X.columns], dtype=object)
        self._categories = {}
        self._categorical_features = []
        self.best_iteration_ = result["best_iteration"]
        self.evals_result_ = result["evals_result"]
        self._feature_importances = None
        self.n_workers_ = size
        return self

    def to_local(self):
        """The equal single-process estimator (same parameters and model)."""
        params = {k: v for k, v in self.get_params(deep=False).items()
                  if k not in ("client", "bin_sample_rows", "timeout")}
        local = self._local_class(**params)
        for name in ("booster_", "n_features_in_", "feature_names_in_", "_categories",
                     "_categorical_features", "best_iteration_", "evals_result_",
                     "_feature_importances", "classes_", "n_classes_", "_label_encoder"):
            if name in self.__dict__:
                setattr(local, name, self.__dict__[name])
        return local

    def _map_blocks(self, X, method, columns):
        """local.method over the blocks of a dask collection: a dask array of rows (columns=0
        for 1-D results)."""
        local = self.to_local()
        function = getattr(local, method)
        if _is_dask_frame(X):
            # Each partition reaches the local estimator as the pandas frame it is, so its
            # column names are checked against the ones seen in fit, as a local call would.
            lengths = X.map_partitions(len).compute()
            call = dask.delayed(function)
            return da.concatenate([
                da.from_delayed(call(part), (int(n),) if columns == 0 else (int(n), columns),
                                dtype=np.float64)
                for part, n in zip(X.to_delayed(), lengths)])
        if not (DASK_INSTALLED and isinstance(X, da.Array)):
            return function(X)
        if X.ndim == 2 and len(X.chunks[1]) > 1:
            X = X.rechunk({1: X.shape[1]})
        if columns == 0:
            return X.map_blocks(function, drop_axis=1, dtype=np.float64)
        return X.map_blocks(function, chunks=(X.chunks[0], (columns,)), dtype=np.float64)

    def _predict_any(self, X, method, columns=0):
        if DASK_INSTALLED and (isinstance(X, da.Array) or _is_dask_frame(X)):
            return self._map_blocks(X, method, columns)
        return getattr(self.to_local(), method)(X)


class DaskTarnlightRegressor(_DaskModel, TarnlightRegressor):
    """TarnlightRegressor trained across the workers of a Dask cluster (see the module)."""

    _local_class = TarnlightRegressor

    def fit(self, X, y, sample_weight=None, eval_set=None, early_stopping_rounds=None):
        return self._dask_fit(X, y, sample_weight=sample_weight, eval_set=eval_set,
                              early_stopping_rounds=early_stopping_rounds)

    def predict(self, X):
        return self._predict_any(X, "predict")


class DaskTarnlightClassifier(_DaskModel, TarnlightClassifier):
    """TarnlightClassifier trained across the workers of a Dask cluster (see the module)."""

    _local_class = TarnlightClassifier

    def _encode_classes(self, client, y):
        from sklearn.preprocessing import LabelEncoder

        if DASK_INSTALLED and isinstance(y, da.Array):
            classes = np.asarray(da.unique(y).compute())
        else:
            classes = np.asarray(y.unique().compute())
        classes = np.sort(classes)
        if len(classes) < 2:
            raise ValueError("DaskTarnlightClassifier needs at least 2 classes in y")
        self._label_encoder = LabelEncoder().fit(classes)
        self.classes_ = self._label_encoder.classes_
        self.n_classes_ = len(self.classes_)
        return self.classes_

    def fit(self, X, y, sample_weight=None, eval_set=None, early_stopping_rounds=None):
        return self._dask_fit(X, y, sample_weight=sample_weight, eval_set=eval_set,
                              early_stopping_rounds=early_stopping_rounds)

    def predict_proba(self, X):
        return self._predict_any(X, "predict_proba", self.n_classes_)

    def predict(self, X):
        if DASK_INSTALLED and (isinstance(X, da.Array) or _is_dask_frame(X)):
            probabilities = self.predict_proba(X)
            classes = self.classes_
            return probabilities.map_blocks(lambda p: classes[np.argmax(p, axis=1)],
                                            drop_axis=1, dtype=classes.dtype)
        return self.to_local().predict(X)


class DaskTarnlightRanker(_DaskModel, TarnlightRanker):
    """TarnlightRanker trained across the workers of a Dask cluster (see the module); ``group``
    holds per-row query ids, each query within one partition."""

    _local_class = TarnlightRanker

    def fit(self, X, y, sample_weight=None, group=None, eval_set=None, eval_group=None,
            early_stopping_rounds=None):
        if group is None:
            raise ValueError("DaskTarnlightRanker.fit needs group (per-row query ids)")
        return self._dask_fit(X, y, sample_weight=sample_weight, group=group,
                              eval_set=eval_set, eval_group=eval_group,
                              early_stopping_rounds=early_stopping_rounds)

    def predict(self, X):
        return self._predict_any(X, "predict")

