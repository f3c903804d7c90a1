"""Tier 5 on one bundled dataset with the harness's validation split: peak resident memory
(VmHWM) after training and after predicting the test rows, the CPU-seconds of each, and a hash
of the predictions (to check that two builds or thread counts give the same bytes), and the
test metric (accuracy for classification, RMSE for regression) to compare builds whose results
differ.

Usage: PYTHONPATH=build/dev/python:python:bench python bench/tier5_peak.py \\
           [--case digits] [--epochs 30] [--threads 2]
"""

import argparse
import hashlib
import time

import _tarnlight
import numpy as np

from data_gen import real_case

_OBJECTIVE = {"regression": "regression", "binary": "binary", "multiclass": "multiclass"}


def peak_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM"):
                return int(line.split()[1]) // 1024
    return -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", default="digits")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    case = real_case(args.case)
    print(f"start         {peak_mb():5d} MB")
    params = {"objective": _OBJECTIVE[case.task], "tier": "5", "num_threads": str(args.threads),
              "seed": "0", "icl_epochs": str(args.epochs)}
    if case.task == "multiclass":
        params["num_class"] = str(case.num_class)
    start = time.process_time()
    train = _tarnlight.Dataset.build(case.train.X, case.train.y, params=params)
    booster = _tarnlight.Booster(train, params)
    booster.add_valid(train.build_like(case.valid.X, case.valid.y))
    booster.train()
    fit = time.process_time() - start
    print(f"after train   {peak_mb():5d} MB  fit {fit:7.1f} cpu-s")
    start = time.process_time()
    pred = np.asarray(booster.predict(case.test.X))
    predict = time.process_time() - start
    digest = hashlib.sha1(pred.tobytes()).hexdigest()[:12]
    print(f"after predict {peak_mb():5d} MB  predict {predict:5.2f} cpu-s  predictions {digest}")
    y = np.asarray(case.test.y)
    if case.task == "regression":
        print(f"test rmse     {np.sqrt(np.mean((pred.ravel() - y) ** 2)):.4f}")
    else:
        label = pred.reshape(len(y), -1).argmax(axis=1) if case.task == "multiclass" else pred > 0.5
        print(f"test accuracy {np.mean(label.ravel() == y):.4f}")


if __name__ == "__main__":
    main()
