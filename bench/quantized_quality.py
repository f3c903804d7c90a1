"""Held-out quality of tier 0 grown on quantized gradients against tier 0 on float gradients and
LightGBM, on the harness's synthetic cases with its settings (100 iterations, 31 leaves, early
stopping on the validation rows). Training times are printed for orientation only: compare speed
with bench_train under callgrind or in alternating runs.

    python bench/quantized_quality.py binary-100k regression-100k binary-1M [--no-lgbm] [--seed S]

--seed sets the model seed (feature and row sampling, the rounding draws); the data stay the
harness's.
"""

import argparse
import time

import data_gen
import metrics
from runners import Settings, get


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cases", nargs="+", help="synthetic cases, e.g. binary-100k")
    parser.add_argument("--no-lgbm", action="store_true", help="skip LightGBM")
    parser.add_argument("--seed", type=int, default=Settings.seed, help="model seed")
    args = parser.parse_args()
    settings = Settings(seed=args.seed)
    runs = [("tarnlight", 0, "tier 0"), ("tarnlight", "0q", "tier 0 quantized")]
    if not args.no_lgbm:
        runs.append(("lightgbm", None, "lightgbm"))
    print("| case | seed | run | main metric | second metric | best iteration | train s |")
    print("|---|---|---|---|---|---|---|")
    for name in args.cases:
        case = data_gen.case_from_name(name)
        for library, variant, label in runs:
            start = time.perf_counter()
            fitted = get(library).fit(case, settings, variant)
            seconds = time.perf_counter() - start
            scores = metrics.evaluate(case.task, case.test.y, fitted.predict(case.test.X),
                                      case.test.groups)
            values = [f"{k} {v:.5f}" for k, v in scores.items()] + [""]
            print(f"| {name} | {args.seed} | {label} | {values[0]} | {values[1]} | {fitted.best_iteration} "
                  f"| {seconds:.2f} |", flush=True)


if __name__ == "__main__":
    main()
