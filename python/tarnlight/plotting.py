"""Plots of a fitted estimator: the metric per iteration (plot_metric), the feature
importances (plot_importance) and one token tree (plot_tree). matplotlib is an optional
dependency, imported on first use; plot_tree uses graphviz instead when asked to."""

from __future__ import annotations

import numpy as np

__all__ = ["plot_metric", "plot_importance", "plot_tree"]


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


def _booster_of(model):
    from .basic import Booster

    if isinstance(model, Booster):
        return model
    handle = getattr(model, "booster_", model)
    booster = Booster._wrap(handle)
    names = getattr(model, "feature_names_in_", None)
    if names is not None:
        booster._names = [str(n) for n in names]
    return booster


def _tree_layout(tree):
    """[(ref, depth, x position)] of every node and leaf, leaves spaced evenly left to right."""
    placed = []
    counter = [0]

    def walk(ref, depth):
        if ref < 0:
            x = counter[0]
            counter[0] += 1
        else:
            node = tree["nodes"][ref]
            x = (walk(node["left"], depth + 1) + walk(node["right"], depth + 1)) / 2.0
        placed.append((ref, depth, x))
        return x

    walk(0 if tree["num_leaves"] > 1 else -1, 0)
    return placed


def _node_label(tree, ref, names, precision):
    if ref < 0:
        values = tree.get("leaf_values") or [[0.0]]
        return f"leaf {~ref}: {values[~ref][0]:.{precision}g}"
    node = tree["nodes"][ref]
    name = names[node["split_feature"]]
    threshold = node["threshold"]
    if isinstance(threshold, list):
        return f"{name} in {threshold}"
    missing = "missing left" if node["missing_left"] else "missing right"
    return f"{name} <= {threshold:.{precision}g}\n{missing}"


def plot_tree(model, tree_index=0, ax=None, figsize=None, precision=3, engine="matplotlib"):
    """Draws token tree tree_index of a Booster or fitted estimator (token trees counted over
    the blocks in order, as Booster.num_trees() counts them; tiers 0-3).

    engine "matplotlib" returns the axes; "graphviz" returns a graphviz.Digraph (needs the
    graphviz package). Splits show the feature, the raw threshold (rows at or below go left)
    and where missing values go; leaves show their value (first output).
    """
    booster = _booster_of(model)
    trees = [t for block in booster.dump_model()["blocks"] for t in block["token_trees"]]
    if not 0 <= tree_index < len(trees):
        raise IndexError(f"tree_index must be in [0, {len(trees)})")
    tree = trees[tree_index]
    names = booster.feature_name()
    layout = _tree_layout(tree)
    if engine == "graphviz":
        try:
            import graphviz
        except ImportError as error:
            raise ImportError("plot_tree(engine='graphviz') needs graphviz") from error
        graph = graphviz.Digraph()
        for ref, _, _ in layout:
            graph.node(str(ref), _node_label(tree, ref, names, precision))
            if ref >= 0:
                node = tree["nodes"][ref]
                graph.edge(str(ref), str(node["left"]), "yes")
                graph.edge(str(ref), str(node["right"]), "no")
        return graph
    if engine != "matplotlib":
        raise ValueError("engine must be 'matplotlib' or 'graphviz'")
    ax = _axes(ax, figsize)
    where = {ref: (x, -depth) for ref, depth, x in layout}
    for ref, (x, y) in where.items():
        if ref >= 0:
            node = tree["nodes"][ref]
            for child in (node["left"], node["right"]):
                ax.plot([x, where[child][0]], [y, where[child][1]], color="grey", zorder=1)
        ax.text(x, y, _node_label(tree, ref, names, precision), ha="center", va="center",
                fontsize=8, zorder=2,
                bbox=dict(boxstyle="round", facecolor="white" if ref >= 0 else "#e8f0ff"))
    ax.set_axis_off()
    ax.set_title(f"Tree {tree_index}")
    return ax
