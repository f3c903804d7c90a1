"""Training on a LocalCluster of worker processes: models split over 2 and 3 workers match the
single-process model, a fixed partitioning repeats its model, prediction maps over blocks,
inputs that cannot be split are refused, and a worker killed mid-training fails the fit."""

import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")

from tarnlight.dask import (  # noqa: E402
    DaskTarnlightClassifier,
    DaskTarnlightRanker,
    DaskTarnlightRegressor,
)
from tarnlight.sklearn import TarnlightClassifier, TarnlightRanker, TarnlightRegressor  # noqa: E402

PARAMS = dict(n_estimators=12, num_leaves=15, subsample=1.0, min_child_samples=5)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=50) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def table(kind, n=1200, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5)).astype(np.float32)
    X[::13, 0] = np.nan
    f = np.sin(X[:, 1]) + X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n)
    if kind == "binary":
        y = np.where(f > 0.1, "yes", "no")
    elif kind == "multiclass":
        y = np.digitize(f, [-0.5, 0.8])
    elif kind == "ranking":
        y = np.clip(np.floor(f + 2), 0, 4).astype(np.float32)
    else:
        y = f.astype(np.float32)
    w = rng.uniform(0.5, 1.5, size=n).astype(np.float32)
    qid = np.repeat(np.arange(n // 20), 20)
    return X, y, w, qid


def pinned(client, arrays, cuts, workers):
    """Dask arrays whose row chunks [cuts[i], cuts[i+1]) live on workers[i]."""
    out = []
    for a in arrays:
        chunks = []
        for i, w in enumerate(workers):
            piece = a[cuts[i]:cuts[i + 1]]
            # Keys of their own: with keys from the data's hash, a later test scattering the
            # same rows could meet keys the scheduler is still releasing for an earlier one.
            future = client.scatter(piece, workers=[w], hash=False)
            chunks.append(da.from_delayed(future, shape=piece.shape, dtype=piece.dtype))
        out.append(da.concatenate(chunks))
    return out


CASES = [
    ("regression", 0, DaskTarnlightRegressor, TarnlightRegressor),
    ("binary", 0, DaskTarnlightClassifier, TarnlightClassifier),
    ("ranking", 0, DaskTarnlightRanker, TarnlightRanker),
    ("multiclass", 0, DaskTarnlightClassifier, TarnlightClassifier),
    ("binary", 1, DaskTarnlightClassifier, TarnlightClassifier),
    ("regression", 2, DaskTarnlightRegressor, TarnlightRegressor),
    ("multiclass", 2, DaskTarnlightClassifier, TarnlightClassifier),
]


@pytest.mark.parametrize("num_workers", [2, 3])
@pytest.mark.parametrize("kind,tier,dask_class,local_class", CASES,
                         ids=[f"{c[0]}-tier{c[1]}" for c in CASES])
def test_split_model_matches_single_process(client, kind, tier, dask_class, local_class,
                                            num_workers):
    X, y, w, qid = table(kind)
    workers = sorted(client.scheduler_info()["workers"])[:num_workers]
    cuts = [0, 300, 1000, 1200] if num_workers == 3 else [0, 500, 1200]
    dX, dy, dw, dq = pinned(client, [X, y, w, qid], cuts, workers)
    fit_args = {"group": dq} if kind == "ranking" else {"sample_weight": dw}
    model = dask_class(tier=tier, **PARAMS).fit(dX, dy, **fit_args)
    assert model.n_workers_ == num_workers

    sizes = np.bincount(qid)
    local_args = {"group": sizes} if kind == "ranking" else {"sample_weight": w}
    local = local_class(tier=tier, **PARAMS).fit(X, y, **local_args)
    raw = model.booster_.predict(X)
    expected = local.booster_.predict(X)
    assert np.max(np.abs(raw - expected)) < 1e-4
    assert np.std(raw) > 1e-3  # the model learned something

    # Prediction over blocks equals the local estimator's, and so does to_local's.
    predicted = model.predict(dX)
    assert isinstance(predicted, da.Array)
    np.testing.assert_array_equal(predicted.compute(), model.to_local().predict(X))
    if kind in ("binary", "multiclass"):
        proba = model.predict_proba(dX).compute()
        np.testing.assert_allclose(proba, local.predict_proba(X), atol=1e-4)
        assert model.score(X, y) == pytest.approx(local.score(X, y), rel=1e-3)
    elif kind == "ranking":
        assert model.to_local().score(X, y, group=sizes) == pytest.approx(
            local.score(X, y, group=sizes), rel=1e-3)
    else:
        assert model.to_local().score(X, y) == pytest.approx(local.score(X, y), rel=1e-3)


@pytest.mark.parametrize("kind,dask_class,local_class", [
    ("regression", DaskTarnlightRegressor, TarnlightRegressor),
    ("binary", DaskTarnlightClassifier, TarnlightClassifier),
    ("multiclass", DaskTarnlightClassifier, TarnlightClassifier)])
def test_quantized_tier_zero_model_does_not_depend_on_the_split(client, kind, dask_class,
                                                                local_class):
    # Integer histograms and fixed-point leaf sums: the same model bytes as one process for
    # any split of the rows over the workers.
    X, y, _, _ = table(kind, seed=6)
    params = dict(PARAMS, tier=0, quantized_gradients=True)
    local = local_class(**params).fit(X, y)
    sampled_bins = []
    for cuts in ([0, 500, 1200], [0, 300, 1000, 1200]):
        workers = sorted(client.scheduler_info()["workers"])[:len(cuts) - 1]
        dX, dy = pinned(client, [X, y], cuts, workers)
        model = dask_class(**params).fit(dX, dy)
        assert model.n_workers_ == len(cuts) - 1
        assert model.booster_._save_bytes() == local.booster_._save_bytes()
        # Bins from a sample of the rows: the sample is keyed on the rows, not on the split.
        sampled_bins.append(dask_class(**params, bin_sample_rows=400).fit(dX, dy)
                            .booster_._save_bytes())
    assert sampled_bins[0] == sampled_bins[1]
    assert sampled_bins[0] != local.booster_._save_bytes()  # the bins came from a sample


def test_default_tree_size_counts_the_rows_of_every_partition(client):
    # The classifier's default tree size depends on the training rows: the split fit must see
    # all 1,200 (small trees), as the local fit does, not one partition's or none.
    X, y, _, _ = table("binary", seed=4)
    workers = sorted(client.scheduler_info()["workers"])[:2]
    dX, dy = pinned(client, [X, y], [0, 500, 1200], workers)
    model = DaskTarnlightClassifier(tier=0, n_estimators=4, subsample=1.0).fit(dX, dy)
    local = TarnlightClassifier(tier=0, n_estimators=4, subsample=1.0).fit(X, y)
    np.testing.assert_allclose(model.booster_.predict(X), local.booster_.predict(X), atol=1e-4)


@pytest.mark.parametrize("tier", [0, 3])
def test_fixed_partitioning_repeats_its_model(client, tier):
    X, y, w, _ = table("binary", seed=3)
    workers = sorted(client.scheduler_info()["workers"])
    dX, dy = pinned(client, [X, y], [0, 100, 700, 1200], workers)
    # Bagging (and tier 3's context rows) draw per worker from seeded streams: still the same
    # bytes twice.
    params = dict(PARAMS, subsample=0.7, random_state=5, tier=tier)
    first = DaskTarnlightClassifier(**params).fit(dX, dy)
    second = DaskTarnlightClassifier(**params).fit(dX, dy)
    assert first.booster_._save_bytes() == second.booster_._save_bytes()
    # The split model classifies about as well as one process's on the same rows.
    local = TarnlightClassifier(**params).fit(X, y)
    assert first.score(X, y) > local.score(X, y) - 0.03


def test_attentive_blocks_on_many_rows_share_the_row_samples(client):
    # Above 65,536 rows in all, tier-1 blocks grow their trees on row samples and fit their
    # attention on another, each worker drawing its share from its own rows: the smallest data
    # that takes that path, over 2 worker processes. Iteration 1 is uniform, 2 and 3 attentive.
    X, y, _, _ = table("binary", n=70_000, seed=8)
    workers = sorted(client.scheduler_info()["workers"])[:2]
    dX, dy = pinned(client, [X, y], [0, 30_000, 70_000], workers)
    params = dict(PARAMS, tier=1, n_estimators=3, num_tokens=2, num_leaves=7, gate_num_leaves=7,
                  random_state=1)
    first = DaskTarnlightClassifier(**params).fit(dX, dy)
    second = DaskTarnlightClassifier(**params).fit(dX, dy)
    assert first.n_workers_ == 2
    assert first.booster_._save_bytes() == second.booster_._save_bytes()

    # The workers draw other sample rows than one process, so their model differs from its
    # model as one process's differs on another seed (which draws other samples too), not
    # within the 1e-4 of the data-parallel runs on every row. How far a seed moves it varies
    # a lot from seed to seed (mean |raw score difference| 0.01 to 0.05 here), so the bound is
    # 1.5 times the farthest of three reseeded fits. A sample refit or line search that
    # missed a worker's sums moves it further.
    local = TarnlightClassifier(**params).fit(X, y)
    expected = local.booster_.predict(X)
    split_moved = np.mean(np.abs(first.booster_.predict(X) - expected))
    reseed_moved = max(
        np.mean(np.abs(TarnlightClassifier(**dict(params, random_state=seed)).fit(X, y)
                       .booster_.predict(X) - expected)) for seed in (2, 3, 4))
    print(f"mean |raw score difference| to one process: 2 workers {split_moved:.4f}, "
          f"another seed up to {reseed_moved:.4f}")
    assert 1e-3 < split_moved < 1.5 * reseed_moved
    assert first.score(X, y) > local.score(X, y) - 0.01


def test_dataframes_with_eval_set_and_early_stopping(client):
    X, y, _, _ = table("regression", n=1500, seed=7)
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(5)])
    dX = dd.from_pandas(frame.iloc[:1200], npartitions=3)
    dy = dd.from_pandas(pd.Series(y[:1200]), npartitions=3)
    vX = dd.from_pandas(frame.iloc[1200:], npartitions=2)
    vy = dd.from_pandas(pd.Series(y[1200:]), npartitions=2)
    model = DaskTarnlightRegressor(**dict(PARAMS, n_estimators=200, learning_rate=0.3)).fit(
        dX, dy, eval_set=[(vX, vy)], early_stopping_rounds=3)
    local = TarnlightRegressor(tier=0, **dict(PARAMS, n_estimators=200, learning_rate=0.3)).fit(
        frame.iloc[:1200], y[:1200], eval_set=[(frame.iloc[1200:], y[1200:])],
        early_stopping_rounds=3)
    # Early stopping needs the validation metric over every worker's rows.
    assert model.best_iteration_ == local.best_iteration_ < 200
    assert list(model.feature_names_in_) == list(frame.columns)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the partitions keep their column names
        predicted = model.predict(dX).compute()
    np.testing.assert_allclose(predicted, local.predict(frame.iloc[:1200]), atol=1e-4)
    with pytest.raises(ValueError, match="feature names"):
        model.predict(dX[list(reversed(frame.columns))]).compute()


def test_refuses_what_cannot_be_split(client):
    X, y, _, qid = table("ranking", n=400)
    dX = da.from_array(X, chunks=(130, 5))
    dy = da.from_array(y, chunks=130)
    # Chunks of 130 rows cut queries of 20 rows.
    with pytest.raises(ValueError, match="split between partitions"):
        DaskTarnlightRanker(**PARAMS).fit(dX, dy, group=da.from_array(qid, chunks=130))
    with pytest.raises(RuntimeError, match="attention_mode=score_tree"):
        DaskTarnlightRegressor(**dict(PARAMS, tier=2, attention_mode="score_tree")).fit(dX, dy)
    with pytest.raises(RuntimeError, match="objective=quantile"):
        DaskTarnlightRegressor(**dict(PARAMS, objective="quantile")).fit(dX, dy)
    with pytest.raises(ValueError, match="tier 5 trains in one process"):
        DaskTarnlightRegressor(**dict(PARAMS, tier=5)).fit(dX, dy)


def test_missing_dask_piece_is_named(client, monkeypatch):
    # dask.dataframe fails to import without pyarrow even when dask[distributed] is installed:
    # the error must name what is missing, not only the extra.
    import tarnlight.dask as tdask

    monkeypatch.setattr(tdask, "DASK_INSTALLED", False)
    monkeypatch.setattr(tdask, "_DASK_IMPORT_ERROR",
                        ModuleNotFoundError("No module named 'pyarrow'"))
    X, y, _, _ = table("regression", n=100)
    with pytest.raises(ImportError, match="pyarrow") as raised:
        DaskTarnlightRegressor(**PARAMS).fit(da.from_array(X, chunks=50), da.from_array(y, chunks=50))
    assert "tarnlight[dask]" in str(raised.value)


def test_killing_a_worker_mid_training_fails_within_the_timeout(client):
    # Runs last: the killed worker is replaced by its nanny under another address.
    X, y, _, _ = table("regression", n=3000, seed=11)
    workers = sorted(client.scheduler_info()["workers"])
    dX, dy = pinned(client, [X, y], [0, 1000, 2000, 3000], workers)
    timeout = 20.0
    model = DaskTarnlightRegressor(**dict(PARAMS, n_estimators=100000, num_leaves=63),
                                   timeout=timeout)
    outcome = {}

    def run():
        try:
            model.fit(dX, dy)
            outcome["error"] = None
        except Exception as e:  # noqa: BLE001 - the test inspects whatever fit raised
            outcome["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    # Wait until every worker runs its training task, then kill the last one.
    deadline = time.time() + 60
    while time.time() < deadline:
        processing = client.processing()
        if all(any("_train_on_worker" in str(k) for k in processing.get(w, ()))
               for w in workers):
            break
        time.sleep(0.1)
    else:
        pytest.fail("the training tasks never started")
    pid = client.run(os.getpid, workers=[workers[2]])[workers[2]]
    time.sleep(1.0)
    killed = time.time()
    os.kill(pid, signal.SIGKILL)
    thread.join(timeout + 30)
    assert not thread.is_alive(), "fit hung after a worker died"
    elapsed = time.time() - killed
    error = outcome["error"]
    print(f"fit failed {elapsed:.2f} s after the kill: {error}")
    assert error is not None
    assert "rank 2" in str(error), str(error)  # rank 0, the hub, names the dead worker
    assert elapsed < timeout
    assert not hasattr(model, "booster_")
