"""Tier 5 against tier 0 on the bundled datasets, side by side in one process: the held-out
metric of each and the CPU-seconds of its training and prediction. Tier 0 trains with the
validation split and early stopping as the harness does; tier 5 trains with or without it
(--no-valid: the library's own held-out rows decide when to stop). Extra tier-5 parameters come
as KEY=VALUE arguments, so defaults can be compared on the same splits.

Usage: PYTHONPATH=build/dev/python:python:bench python bench/tier5_small.py \\
           [--cases breast_cancer,wine] [--no-valid] [--threads 2] [KEY=VALUE ...]
"""

import argparse
import time

import _tarnlight
import numpy as np

from data_gen import real_case
from metrics import MAIN_METRIC, evaluate

_OBJECTIVE = {"regression": "regression", "binary": "binary", "multiclass": "multiclass"}


def _predict(booster, task, x):
    raw = np.asarray(booster.predict(x))
    if task == "binary":
        return 1.0 / (1.0 + np.exp(-raw.reshape(-1)))
    if task == "multiclass":
        raw = raw.reshape(len(x), -1)
        e = np.exp(raw - raw.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)
    return raw.reshape(-1)


def run(case, tier, extra, threads, with_valid):
    params = {"objective": _OBJECTIVE[case.task], "tier": str(tier), "num_threads": str(threads),
              "seed": "0", "verbosity": "-1"}
    if tier == 0:
        params.update({"num_iterations": "100", "learning_rate": "0.1",
                       "early_stopping_rounds": "10"})
    if case.task == "multiclass":
        params["num_class"] = str(case.num_class)
    if tier == 5:
        params.update(extra)
    start = time.process_time()
    train = _tarnlight.Dataset.build(case.train.X, case.train.y, params=params)
    booster = _tarnlight.Booster(train, params)
    if with_valid:
        booster.add_valid(train.build_like(case.valid.X, case.valid.y))
    booster.train()
    fit_cpu = time.process_time() - start
    start = time.process_time()
    pred = _predict(booster, case.task, case.test.X)
    predict_cpu = time.process_time() - start
    return evaluate(case.task, case.test.y, pred), fit_cpu, predict_cpu, booster.best_iteration()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="breast_cancer,wine")
    parser.add_argument("--no-valid", action="store_true")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("extra", nargs="*", help="tier-5 KEY=VALUE parameters")
    args = parser.parse_args()
    extra = dict(item.split("=", 1) for item in args.extra)
    print(f"tier-5 parameters: {extra or 'defaults'}; tier 5 "
          f"{'without' if args.no_valid else 'with'} the validation split")
    for name in args.cases.split(","):
        case = real_case(name)
        metric, _ = MAIN_METRIC[case.task]
        for tier in (0, 5):
            scores, fit_cpu, predict_cpu, best = run(case, tier, extra, args.threads,
                                                     tier == 0 or not args.no_valid)
            others = " ".join(f"{k}={v:.4f}" for k, v in scores.items() if k != metric)
            print(f"{name:14s} tier {tier}: {metric}={scores[metric]:.4f} {others}  "
                  f"fit {fit_cpu:7.1f} CPU-s  predict {predict_cpu:6.2f} CPU-s  best={best}",
                  flush=True)


if __name__ == "__main__":
    main()
