"""Tarnlight at one tier (the variant): the string parameters carry the matched settings."""

import _tarnlight

from . import Fitted, estimator_predict

PREDICT_PATH = "Booster.predict / predict_proba (numpy)"

_OBJECTIVE = {"regression": "regression", "binary": "binary", "multiclass": "multiclass",
              "ranking": "lambdarank"}


def _params(case, s, variant):
    # A variant "0q" is tier 0 grown on quantized gradients.
    tier, quantized, _ = str(variant).partition("q")
    params = {"objective": _OBJECTIVE[case.task], "tier": tier,
              "num_iterations": str(s.iterations), "learning_rate": str(s.learning_rate),
              "token_num_leaves": str(s.num_leaves), "gate_num_leaves": str(s.num_leaves),
              "max_bin": str(s.max_bin), "early_stopping_rounds": str(s.early_stopping_rounds),
              "num_threads": str(s.threads), "seed": str(s.seed)}
    if case.task == "multiclass":
        params["num_class"] = str(case.num_class)
    if quantized:
        params["quantized_gradients"] = "true"
    return params


def construct(case, s, variant=None):
    return _tarnlight.Dataset.build(case.train.X, case.train.y, groups=case.train.groups,
                                    params=_params(case, s, variant))


def fit(case, s, variant):
    params = _params(case, s, variant)
    train = _tarnlight.Dataset.build(case.train.X, case.train.y, groups=case.train.groups,
                                     params=params)
    valid = train.build_like(case.valid.X, case.valid.y, groups=case.valid.groups)
    try:
        booster = _tarnlight.Booster(train, params)
        booster.add_valid(valid)
        booster.train()
    except RuntimeError as e:
        if str(variant) == "5":  # the in-context tier may be unavailable in this build
            raise NotImplementedError(f"tier 5 rejected by the library: {e}") from e
        raise
    # With early stopping the model is cut back to its best iteration after training.
    predict = estimator_predict(booster, case.task)
    return Fitted(predict, booster.best_iteration(), booster.num_iterations())
