"""Load time of a numeric CSV file by the command line's reader against pandas.read_csv on the
same file, measured side by side in one run.

Not part of the test run. Usage:
    PYTHONPATH=build/dev/python:python python bench/bench_csv.py [--rows N] [--cols F]
        [--repeats R] [--keep PATH]
The file has a header, a 0/1 label column and F float columns written with 7 significant
digits (a few fields empty, as missing values). Runs alternate between the two readers (which
one goes first alternates too, and each result is dropped before the next run); the ratios are
of the best and of the median times.
"""

import argparse
import os
import tempfile
import time

import numpy as np


def write_file(path, rows, cols, seed=0):
    import pandas as pd

    rng = np.random.default_rng(seed)
    values = rng.standard_normal((rows, cols)).astype(np.float32)
    values[rng.random(values.shape) < 0.001] = np.nan
    frame = pd.DataFrame(values, columns=[f"f{j}" for j in range(cols)])
    frame.insert(0, "label", (rng.random(rows) < 0.5).astype(np.int8))
    frame.to_csv(path, index=False, float_format="%.7g", na_rep="")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=28)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--keep", help="write the file here and keep it")
    args = parser.parse_args()

    import pandas as pd

    from tarnlight._files import read_delimited

    folder = tempfile.mkdtemp(prefix="tarnlight_csv_")
    path = args.keep or os.path.join(folder, "data.csv")
    if not os.path.exists(path):
        write_file(path, args.rows, args.cols)
    size = os.path.getsize(path)
    # The readers agree (checked once, outside the timed runs).
    frame = pd.read_csv(path)
    names, values, _ = read_delimited(path, "csv")
    assert values.shape == frame.shape and names == list(frame.columns)
    np.testing.assert_array_equal(values, frame.to_numpy(dtype=np.float32))
    del frame, values

    readers = {"pandas.read_csv": lambda: pd.read_csv(path),
               "tarnlight reader": lambda: read_delimited(path, "csv")}
    times = {name: [] for name in readers}
    for repeat in range(args.repeats):
        # Alternate which reader goes first; each result is dropped before the next run.
        order = list(readers) if repeat % 2 == 0 else list(readers)[::-1]
        for name in order:
            start = time.perf_counter()
            result = readers[name]()
            times[name].append(time.perf_counter() - start)
            del result
    try:
        import pyarrow

        engine = f"pyarrow {pyarrow.__version__}"
    except ImportError:
        engine = "no pyarrow"
    print(f"{args.rows} x {args.cols + 1} CSV, {size / (1 << 20):.0f} MiB; {engine}, "
          f"pandas {pd.__version__}; {os.cpu_count()} cores")
    for name, values in times.items():
        print(f"{name}: best {min(values):.2f} s, median {np.median(values):.2f} s, runs " +
              ", ".join(f"{v:.2f}" for v in values))
    best = min(times["tarnlight reader"]) / min(times["pandas.read_csv"])
    median = np.median(times["tarnlight reader"]) / np.median(times["pandas.read_csv"])
    print(f"ratio tarnlight / pandas: {best:.2f} (best), {median:.2f} (median)")
    if not args.keep:
        os.remove(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
