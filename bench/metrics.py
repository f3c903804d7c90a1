"""Held-out metrics per task, computed the same way for every library from its predictions:
regression -> raw values, binary -> probability of class 1, multiclass -> (n, K) probabilities,
ranking -> raw scores. Returns {metric name: value}; the first entry is the task's main metric.
"""

import numpy as np

# Main metric per task and whether larger is better (for the plots and the table).
MAIN_METRIC = {"regression": ("rmse", False), "binary": ("logloss", False),
               "multiclass": ("multi_logloss", False), "ranking": ("ndcg@10", True)}

_EPS = 1e-15


def evaluate(task, y, pred, groups=None):
    y = np.asarray(y, dtype=np.float64)
    pred = np.asarray(pred, dtype=np.float64)
    if task == "regression":
        return {"rmse": float(np.sqrt(np.mean((pred - y) ** 2)))}
    if task == "binary":
        p = np.clip(pred, _EPS, 1 - _EPS)
        logloss = -np.mean(y * np.log(p) + (1 - y) * np.log(1 - p))
        return {"logloss": float(logloss), "auc": auc(y, pred)}
    if task == "multiclass":
        labels = y.astype(np.int64)
        p = np.clip(pred[np.arange(len(y)), labels], _EPS, 1.0)
        return {"multi_logloss": float(-np.mean(np.log(p))),
                "accuracy": float(np.mean(np.argmax(pred, axis=1) == labels))}
    if task == "ranking":
        return {"ndcg@10": ndcg_at(y, pred, groups, 10)}
    raise ValueError(f"unknown task {task}")


def auc(y, score):
    """Area under the ROC curve by the rank-sum formula, ties sharing their mean rank. Plain
    numpy: a lazily imported helper would add its own memory to the run's measured peak."""
    pos = y > 0.5
    n_pos, n_neg = pos.sum(), len(y) - pos.sum()
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    order = np.argsort(score, kind="mergesort")
    _, first, counts = np.unique(score[order], return_index=True, return_counts=True)
    ranks = np.empty(len(score))
    ranks[order] = np.repeat(first + (counts + 1) / 2.0, counts)  # 1-based mean rank per tie
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def ndcg_at(y, score, groups, k):
    """Mean NDCG@k over queries with gain 2^label - 1 and discount 1 / log2(rank + 1); a query
    whose labels are all zero counts as 1. Rows of a query are ordered by score, ties kept in
    input order."""
    total = 0.0
    start = 0
    discount = 1.0 / np.log2(np.arange(2, k + 2))
    for size in groups:
        lab = y[start:start + size]
        sc = score[start:start + size]
        start += size
        ideal = np.sort(lab)[::-1][:k]
        best = np.sum((2.0 ** ideal - 1) * discount[:len(ideal)])
        if best == 0:
            total += 1.0
            continue
        got = lab[np.argsort(-sc, kind="stable")][:k]
        total += np.sum((2.0 ** got - 1) * discount[:len(got)]) / best
    return float(total / len(groups))
