"""Tarnlight: attentive gradient-boosted trees for tabular data.

The classes of the compiled ``_tarnlight`` module are re-exported here. The scikit-learn
estimators (``TarnlightClassifier``, ``TarnlightRegressor``, ``TarnlightRanker``) and the plotting
helpers (``plot_metric``, ``plot_importance``) load on first use, so that importing the package
needs neither scikit-learn nor matplotlib.
"""

from _tarnlight import Booster, Config, Dataset

__all__ = [
    "Booster",
    "Config",
    "Dataset",
    "TarnlightClassifier",
    "TarnlightRegressor",
    "TarnlightRanker",
    "plot_metric",
    "plot_importance",
]

_LAZY = {
    "TarnlightClassifier": "sklearn",
    "TarnlightRegressor": "sklearn",
    "TarnlightRanker": "sklearn",
    "plot_metric": "plotting",
    "plot_importance": "plotting",
}


def __getattr__(name):
    if name in _LAZY:
        import importlib

        module = importlib.import_module(f"{__name__}.{_LAZY[name]}")
        return getattr(module, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
