"""Times Dataset.build (binning, token planning) on a large float32 matrix.

Not part of the test run. Usage:
    PYTHONPATH=build/dev/python:python python bench/bench_dataset.py [--rows N] [--cols F]
The thread count follows OMP_NUM_THREADS (the library's default OpenMP team otherwise).
"""

import argparse
import statistics
import time

import numpy as np

import _tarnlight


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--missing", type=float, default=0.02, help="share of NaN cells")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    x[rng.random(x.shape) < args.missing] = np.nan
    y = rng.standard_normal(args.rows).astype(np.float32)
    _tarnlight.Dataset.build(x[:1000], y[:1000])  # load the module's numpy interface first

    times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        data = _tarnlight.Dataset.build(x, y)
        times.append(time.perf_counter() - start)
        assert data.num_data() == args.rows
        del data
    print(f"Dataset.build {args.rows} x {args.cols} float32: "
          f"min {min(times):.3f} s, median {statistics.median(times):.3f} s "
          f"over {args.repeats} runs")


if __name__ == "__main__":
    main()
