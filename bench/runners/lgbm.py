"""LightGBM through its native training API; the reference of the ratio columns."""

import lightgbm as lgb

from . import Fitted

PREDICT_PATH = "Booster.predict (numpy)"

_OBJECTIVE = {"regression": ("regression", "l2"), "binary": ("binary", "binary_logloss"),
              "multiclass": ("multiclass", "multi_logloss"), "ranking": ("lambdarank", "ndcg")}


def _dataset_params(s):
    return {"max_bin": s.max_bin, "num_threads": s.threads, "verbose": -1}


def construct(case, s, variant=None):
    return lgb.Dataset(case.train.X, case.train.y, group=case.train.groups,
                       params=_dataset_params(s)).construct()


def fit(case, s, variant=None):
    objective, metric = _OBJECTIVE[case.task]
    params = {"objective": objective, "metric": metric, "num_leaves": s.num_leaves,
              "max_bin": s.max_bin, "learning_rate": s.learning_rate,
              "num_threads": s.threads, "seed": s.seed, "verbose": -1}
    if case.task == "multiclass":
        params["num_class"] = case.num_class
    if case.task == "ranking":
        # Pairs below rank 10 carry no weight in Tarnlight's lambdarank (its cut-off is 10):
        # the same truncation here keeps the two objectives the same.
        params["eval_at"] = [10]
        params["lambdarank_truncation_level"] = 10
    train = lgb.Dataset(case.train.X, case.train.y, group=case.train.groups,
                        params=_dataset_params(s))
    valid = lgb.Dataset(case.valid.X, case.valid.y, group=case.valid.groups, reference=train)
    booster = lgb.train(params, train, num_boost_round=s.iterations, valid_sets=[valid],
                        callbacks=[lgb.early_stopping(s.early_stopping_rounds, verbose=False)])
    # predict() stops at the best iteration when early stopping was used.
    return Fitted(booster.predict, booster.best_iteration, booster.num_trees()
                  // max(case.num_class, 1))
