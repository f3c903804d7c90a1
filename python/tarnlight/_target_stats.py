"""Ordered target statistics of categorical columns for the estimators.

A categorical column with many categories is hard on a tree: each category holds few rows and a
split that groups categories by their gradients in the node fits noise. A target statistic turns
the column into one number per row, the prior-smoothed mean of the target over the rows of the
same category, which a tree can split like any other number.

Computed naively on the training rows, a row's statistic would include its own target and the
trees would learn to read the target through it. The training statistic is therefore ordered:
the rows are visited in a seeded random permutation, and each row's statistic uses only the rows
of its category that come before it in the permutation,

    stat(i) = (sum of w*t over earlier rows of i's category + a * prior)
              / (sum of w over those rows + a),

where t is the target (one indicator column per class for multiclass), w the sample weight,
prior the weighted mean target of all training rows and a the prior's weight in rows. Rows for
prediction (and validation sets) use the statistics of all training rows. A missing category,
and at prediction a category unseen in fit, takes the prior.
"""

from __future__ import annotations

import dataclasses

import numpy as np


@dataclasses.dataclass
class TargetStats:
    """The statistics of one categorical column: the category values seen in fit (sorted), the
    statistic of each ([category, target column]) and the prior ([target column])."""

    column: int
    values: np.ndarray
    stats: np.ndarray
    prior: np.ndarray

    def transform(self, codes):
        """[rows, target columns] float32: the statistic of each row's category, the prior for
        missing and unseen categories."""
        out = np.broadcast_to(self.prior, (len(codes), len(self.prior))).copy()
        if len(self.values):
            where = np.minimum(np.searchsorted(self.values, codes), len(self.values) - 1)
            seen = self.values[where] == codes  # NaN never equals
            out[seen] = self.stats[where[seen]]
        return out.astype(np.float32)


def fit_ordered(codes, targets, weights, order, prior_weight):
    """(ordered statistics of the training rows [rows, target columns] float32, TargetStats
    over all training rows without the column set).

    codes: [rows] category values (NaN missing); targets: [rows, target columns]; weights:
    [rows]; order: a permutation of the rows (the visiting order)."""
    codes = np.asarray(codes, dtype=np.float64)
    targets = np.asarray(targets, dtype=np.float64)
    weights = np.asarray(weights, dtype=np.float64)
    wt = targets * weights[:, None]
    total = weights.sum()
    prior = wt.sum(axis=0) / total if total > 0 else np.zeros(targets.shape[1])

    rank = np.empty(len(codes), dtype=np.int64)
    rank[order] = np.arange(len(codes))
    seen = ~np.isnan(codes)
    rows = np.flatnonzero(seen)
    # Rows of each category together, in permutation order inside a category.
    rows = rows[np.lexsort((rank[rows], codes[rows]))]
    c = codes[rows]
    start = np.r_[True, c[1:] != c[:-1]] if len(rows) else np.zeros(0, dtype=bool)
    group = np.cumsum(start) - 1
    firsts = np.flatnonzero(start)

    def before(values):
        """Sums of `values` over the earlier rows of the same category (exclusive)."""
        running = np.cumsum(values, axis=0) - values
        return running - running[firsts][group]

    sum_wt = before(wt[rows])
    sum_w = before(weights[rows])
    ordered = np.broadcast_to(prior, targets.shape).copy()
    ordered[rows] = (sum_wt + prior_weight * prior) / (sum_w + prior_weight)[:, None]

    values = c[firsts]
    group_wt = np.add.reduceat(wt[rows], firsts, axis=0) if len(rows) else wt[:0]
    group_w = np.add.reduceat(weights[rows], firsts) if len(rows) else weights[:0]
    stats = (group_wt + prior_weight * prior) / (group_w + prior_weight)[:, None]
    return ordered.astype(np.float32), (values, stats, prior)
