"""Trains tier-0 and tier-2 models on datasets bundled with scikit-learn (no download) with a
validation split and early stopping, and prints each tier's validation metric and training time."""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits
from sklearn.model_selection import train_test_split

import tarnlight


def run(name, X, y, params, metric):
    X_tr, X_va, y_tr, y_va = train_test_split(X, y, test_size=0.25, random_state=0)
    train = tarnlight.Dataset.build(X_tr, y_tr, params=params)
    valid = train.build_like(X_va, y_va)
    for tier in ("0", "2"):
        booster = tarnlight.Booster(train, {**params, "tier": tier})
        booster.add_valid(valid)
        start = time.perf_counter()
        booster.train()
        seconds = time.perf_counter() - start
        label, value = metric(booster, X_va, y_va)
        print(f"{name:14s} tier {tier}: valid {label} = {value:.4f}   "
              f"iterations {booster.num_iterations():4d} (best {booster.best_iteration():4d})   "
              f"train {seconds:6.2f} s")


def main():
    common = {"num_iterations": "300", "learning_rate": "0.1", "early_stopping_rounds": "20",
              "seed": "1"}
    X, y = load_breast_cancer(return_X_y=True)
    run("breast_cancer", X, y, {**common, "objective": "binary"},
        lambda b, X, y: ("accuracy", float(np.mean((b.predict_proba(X)[:, 1] > 0.5) == y))))
    X, y = load_diabetes(return_X_y=True)
    run("diabetes", X, y, {**common, "objective": "regression", "min_data_in_leaf": "10"},
        lambda b, X, y: ("rmse", float(np.sqrt(np.mean((b.predict(X) - y) ** 2)))))
    X, y = load_digits(return_X_y=True)
    run("digits", X, y, {**common, "objective": "multiclass", "num_class": "10"},
        lambda b, X, y: ("accuracy", float(np.mean(b.predict(X).argmax(axis=1) == y))))


if __name__ == "__main__":
    main()
