"""Tarnlight: attentive gradient-boosted trees for tabular data.

``Dataset`` and ``Booster`` are Python classes over the compiled ``_tarnlight`` ones (``Config``
is the compiled class itself); ``train`` and ``cv`` are the functional training API with the
callbacks of ``tarnlight.callback``. The scikit-learn
estimators (``TarnlightClassifier``, ``TarnlightRegressor``, ``TarnlightRanker``) and the plotting
helpers (``plot_metric``, ``plot_importance``) load on first use, so that importing the package
needs neither scikit-learn nor matplotlib.
"""

from _tarnlight import Config

from .basic import Booster, Dataset, TarnlightError
from .callback import (EarlyStopException, early_stopping, log_evaluation, progress_bar,
                       record_evaluation, reset_parameter)
from .engine import CVBooster, cv, train

__all__ = [
    "Booster",
    "Config",
    "Dataset",
    "TarnlightError",
    "train",
    "cv",
    "CVBooster",
    "EarlyStopException",
    "early_stopping",
    "log_evaluation",
    "record_evaluation",
    "reset_parameter",
    "progress_bar",
    "plot_tree",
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
    "plot_tree": "plotting",
}


def __getattr__(name):
    if name in _LAZY:
        import importlib

        module = importlib.import_module(f"{__name__}.{_LAZY[name]}")
        return getattr(module, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
