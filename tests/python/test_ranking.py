"""Learning to rank end to end: query groups through datasets, validation and early stopping on
the ranking metric, and NDCG on held-back queries well above a random order."""

import re

import numpy as np
import pytest

import _tarnlight


def make_queries(num_queries, docs=20, seed=0):
    rng = np.random.default_rng(seed)
    n = num_queries * docs
    X = rng.normal(size=(n, 6)).astype(np.float32)
    relevance = 1.5 * X[:, 0] + np.abs(X[:, 1]) + 0.3 * rng.normal(size=n)
    y = np.zeros(n, dtype=np.float32)
    for q in range(num_queries):  # grade 0-3 by rank within the query
        rows = slice(q * docs, (q + 1) * docs)
        y[rows] = np.digitize(relevance[rows], np.quantile(relevance[rows], [0.5, 0.75, 0.9]))
    return X, y, np.full(num_queries, docs, dtype=np.int32)


def ndcg_at(scores, y, groups, k=10):
    total, start = 0.0, 0
    for size in groups:
        s, rel = scores[start:start + size], y[start:start + size]
        discounts = 1 / np.log2(np.arange(2, min(k, size) + 2))
        dcg = np.sum((2 ** rel[np.argsort(-s, kind="stable")][:k] - 1) * discounts)
        ideal = np.sum((2 ** np.sort(rel)[::-1][:k] - 1) * discounts)
        total += dcg / ideal if ideal > 0 else 1.0
        start += size
    return total / len(groups)


@pytest.mark.parametrize("tier", ["0", "1", "2"])
def test_ranking_beats_random_order(tier, library_log):
    X, y, groups = make_queries(300)
    Xv, yv, gv = make_queries(60, seed=1)
    params = {"objective": "lambdarank", "tier": tier, "num_iterations": "40",
              "learning_rate": "0.2", "token_num_leaves": "15", "num_tokens": "4",
              "early_stopping_rounds": "5", "seed": "2"}
    train = _tarnlight.Dataset.build(X, y, groups=groups, params=params)
    booster = _tarnlight.Booster(train, params)
    booster.add_valid(train.build_like(Xv, yv, groups=gv))
    booster.train()
    scores = booster.predict(Xv)
    random_ndcg = np.mean([ndcg_at(np.random.default_rng(s).random(len(yv)), yv, gv)
                           for s in range(5)])
    model_ndcg = ndcg_at(scores, yv, gv)
    assert model_ndcg > random_ndcg + 0.25, (model_ndcg, random_ndcg)
    # The logged validation metric is one minus the mean NDCG@10 of the validation queries.
    assert "valid ndcg_loss=" in "\n".join(library_log())


@pytest.mark.parametrize("tier,message", [
    ("3", "tier=3 (cross-sample) does not support lambdarank"),
    ("5", "tier=5 (beta) does not support lambdarank"),
])
def test_row_attention_tiers_reject_ranking(tier, message):
    X, y, groups = make_queries(5)
    train = _tarnlight.Dataset.build(X, y, groups=groups)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        _tarnlight.Booster(train, {"objective": "lambdarank", "tier": tier})


def test_validation_groups_must_match_rows():
    X, y, groups = make_queries(5)
    train = _tarnlight.Dataset.build(X, y, groups=groups)
    with pytest.raises(ValueError):
        train.build_like(X[:30], y[:30], groups=np.array([20, 20], dtype=np.int32))
