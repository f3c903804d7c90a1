"""One runner per library family, all behind the same function:

    fit(case, settings, variant) -> Fitted
    construct(case, settings, variant) -> the library's training dataset, binned
    PREDICT_PATH: the call behind Fitted.predict, named in the reports

`case` is a data_gen.Case, `settings` a Settings (the values every library is matched on) and
`variant` the library's own choice (the tier for Tarnlight, unused by the peers). `fit` builds
the library's datasets from case.train and case.valid, trains with early stopping on the valid
split and returns a Fitted whose `predict(X)` gives what metrics.evaluate expects for the task.
`construct` builds only the binned training set, the step each library's training starts with
(a runner whose library has no public step of its own raises NotImplementedError). Timing and
memory are measured around these calls by run_one.py.
"""

import importlib
from dataclasses import dataclass
from typing import Callable, Optional

# Library name -> module in this package.
MODULES = {"tarnlight": "tarn", "lightgbm": "lgbm", "xgboost": "xgb", "catboost": "catb",
           "sklearn_hgb": "hgb"}


@dataclass
class Settings:
    iterations: int = 100
    learning_rate: float = 0.1
    num_leaves: int = 31
    max_bin: int = 255
    early_stopping_rounds: int = 10
    threads: int = 2
    seed: int = 0


@dataclass
class Fitted:
    predict: Callable                  # X -> predictions in the task's metric space
    best_iteration: Optional[int]      # None where the library does not report one
    num_iterations: int                # iterations kept in the model


def estimator_predict(model, task):
    """The prediction function metrics.evaluate expects from an estimator with predict and
    predict_proba: values for regression and ranking, the positive class's probability for
    binary, every class's probability for multiclass."""
    if task in ("regression", "ranking"):
        return model.predict
    if task == "binary":
        return lambda x: model.predict_proba(x)[:, 1]
    return model.predict_proba


def get(library):
    return importlib.import_module(f"{__name__}.{MODULES[library]}")
