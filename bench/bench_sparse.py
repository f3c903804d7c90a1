"""Peak memory of training tier 0 on a large scipy sparse matrix, against the sparse matrix's
own size plus the dataset's bins.

Not part of the test run. Usage:
    PYTHONPATH=build/dev/python:python python bench/bench_sparse.py [--rows N] [--cols F]
        [--density D] [--iterations K]
Peak resident memory is the process's high-water mark (getrusage ru_maxrss), read before the
matrix is made, after it is made, and after training; the budget is the CSR arrays plus one
bin byte per cell plus 20 %.
"""

import argparse
import resource
import time

import numpy as np


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def make_csr(rows, cols, density, seed):
    """A CSR float32 matrix with about rows * cols * density explicit values, made row block by
    row block so that no dense matrix exists, and a label that depends on a few columns."""
    import scipy.sparse

    rng = np.random.default_rng(seed)
    per_row = max(1, int(round(cols * density)))
    col_index = rng.integers(0, cols, size=(rows, per_row), dtype=np.int32)
    col_index.sort(axis=1)
    values = rng.standard_normal((rows, per_row), dtype=np.float32)
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int64)
    csr = scipy.sparse.csr_matrix((values.ravel(), col_index.ravel(), indptr), shape=(rows, cols))
    csr.sum_duplicates()
    informative = np.asarray(csr[:, :50].sum(axis=1)).ravel()
    y = (informative + 0.1 * rng.standard_normal(rows) > 0).astype(np.float32)
    return csr, y


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=10_000)
    parser.add_argument("--density", type=float, default=0.001)
    parser.add_argument("--iterations", type=int, default=20)
    args = parser.parse_args()

    import tarnlight

    start_peak = peak_bytes()
    csr, y = make_csr(args.rows, args.cols, args.density, seed=0)
    csr_bytes = csr.data.nbytes + csr.indices.nbytes + csr.indptr.nbytes
    matrix_peak = peak_bytes()
    bins = args.rows * args.cols
    start = time.perf_counter()
    booster = tarnlight.train({"objective": "binary", "tier": 0, "verbose": -1},
                              tarnlight.Dataset(csr, y), num_boost_round=args.iterations)
    seconds = time.perf_counter() - start
    train_peak = peak_bytes()
    scores = booster.predict(csr[:1000])
    assert scores.shape == (1000,)

    budget = 1.2 * (csr_bytes + bins)
    mib = 1 << 20
    print(f"matrix {args.rows} x {args.cols}, density {args.density}: {csr.nnz} explicit values")
    print(f"CSR arrays {csr_bytes / mib:.1f} MiB, bins {bins / mib:.1f} MiB, "
          f"budget (+20 %) {budget / mib:.1f} MiB")
    print(f"peak RSS: after import {start_peak / mib:.1f} MiB, with the matrix "
          f"{matrix_peak / mib:.1f} MiB, after training {train_peak / mib:.1f} MiB")
    print(f"training's growth over the interpreter {(train_peak - start_peak) / mib:.1f} MiB "
          f"= {(train_peak - start_peak) / budget:.2f} x budget; whole process "
          f"{train_peak / budget:.2f} x budget")
    print(f"training time {seconds:.1f} s for {args.iterations} iterations")


if __name__ == "__main__":
    main()
