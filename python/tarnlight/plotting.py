"""Plots of a fitted estimator: the metric per iteration (plot_metric) and the feature
importances (plot_importance). matplotlib is an optional dependency, imported on first use."""

from __future__ import annotations

import numpy as np

__all__ = ["plot_metric", "plot_importance"]


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("plotting needs matplotlib: pip install matplotlib") from error
    return plt


def _axes(ax, figsize):
    if ax is not None:
        return ax
    _, ax = _pyplot().subplots(1, 1, figsize=figsize)
    return ax


def plot_metric(estimator, metric=None, dataset_names=None, ax=None, title="Metric during training",
                xlabel="Iterations", ylabel="auto", figsize=None, grid=True):
    """Plots the metric of every recorded iteration, one line per dataset.

    estimator: a fitted Tarnlight estimator, or its ``evals_result_`` dictionary
    ({dataset name: {metric name: values}}). metric: which metric to draw (the first one by
    default). dataset_names: which datasets to draw (all by default, 'training' first).
    Returns the matplotlib axes.
    """
    evals = estimator if isinstance(estimator, dict) else getattr(estimator, "evals_result_", None)
    if not evals:
        raise ValueError("no metric history to plot: fit the estimator first (tier-5 models "
                         "record none)")
    names = list(evals) if dataset_names is None else list(dataset_names)
    for name in names:
        if name not in evals:
            raise ValueError(f"no dataset named {name!r} in the history; have {list(evals)}")
    if metric is None:
        metric = next(iter(evals[names[0]]))
    ax = _axes(ax, figsize)
    for name in names:
        if metric not in evals[name]:
            raise ValueError(f"no metric {metric!r} for dataset {name!r}")
        values = evals[name][metric]
        ax.plot(np.arange(1, len(values) + 1), values, label=name)
    ax.legend(loc="best")
    if title:
        ax.set_title(title)
    if xlabel:
        ax.set_xlabel(xlabel)
    if ylabel:
        ax.set_ylabel(metric if ylabel == "auto" else ylabel)
    ax.grid(grid)
    return ax


def plot_importance(estimator, ax=None, max_num_features=None, title="Feature importance",
                    xlabel="Share of token attention", ylabel="Features", height=0.2,
                    figsize=None, grid=True, precision=3):
    """Horizontal bars of ``feature_importances_``, largest on top, labelled with the feature
    names (``feature_names_in_``, or Feature 0, 1, ... for array input).

    max_num_features limits the bars to the largest ones. Returns the matplotlib axes.
    """
    importances = np.asarray(estimator.feature_importances_, dtype=np.float64)
    names = getattr(estimator, "feature_names_in_", None)
    if names is None:
        names = [f"Feature {j}" for j in range(len(importances))]
    order = np.argsort(importances, kind="stable")
    if max_num_features is not None and max_num_features > 0:
        order = order[-max_num_features:]
    ax = _axes(ax, figsize)
    positions = np.arange(len(order))
    ax.barh(positions, importances[order], align="center", height=height)
    ax.set_yticks(positions)
    ax.set_yticklabels([str(names[j]) for j in order])
    for y, value in zip(positions, importances[order]):
        ax.text(value, y, f" {value:.{precision}f}", va="center")
    if title:
        ax.set_title(title)
    if xlabel:
        ax.set_xlabel(xlabel)
    if ylabel:
        ax.set_ylabel(ylabel)
    ax.grid(grid)
    return ax
