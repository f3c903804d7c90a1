"""Times data-parallel training on a LocalCluster against one process: binary classification of
synthetic rows, tiers 0 and 2, wall time and peak resident memory per process, and the rows
each worker held.

Not part of the test run. Usage:
    PYTHONPATH=build/dev/python:python python bench/bench_dask.py [--rows N] [--cols F]
        [--workers W] [--iterations I] [--tiers 0 2] [--out FILE.jsonl]
or `bash scripts/bench.sh --dask [ARGS]` (installs Dask into the bench environment).
Both sides get the same number of threads in all: one process with W threads against W worker
processes with one thread each. The single-process run happens in a child process so that its
peak memory is its own.
"""

import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np


def make_rows(rows, cols, seed, start=0):
    """Rows start..start+rows of the synthetic table (the same rows whichever process makes
    them): a noisy non-linear boundary over the first features."""
    rng = np.random.default_rng([seed, start])
    X = rng.standard_normal((rows, cols), dtype=np.float32)
    f = X[:, 0] + np.sin(X[:, 1]) + X[:, 2] * X[:, 3] + 0.5 * rng.standard_normal(rows)
    return X, (f > 0).astype(np.float32)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def single(args, tier):
    from tarnlight.sklearn import TarnlightClassifier

    parts = [make_rows(args.chunk, args.cols, args.seed, s)
             for s in range(0, args.rows, args.chunk)]
    X = np.concatenate([p[0] for p in parts])
    y = np.concatenate([p[1] for p in parts])
    del parts
    start = time.perf_counter()
    model = TarnlightClassifier(tier=tier, n_estimators=args.iterations, subsample=1.0,
                                n_jobs=args.workers).fit(X, y)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_mib": peak_mib(),
                      "logloss": float(model.evals_result_["training"][
                          next(iter(model.evals_result_["training"]))][-1])}))


def distributed_run(args, tier):
    import dask
    import dask.array as da
    from distributed import Client, LocalCluster, wait

    from tarnlight.dask import DaskTarnlightClassifier

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, memory_limit=0) as cluster, Client(cluster) as c:
        starts = list(range(0, args.rows, args.chunk))
        make = dask.delayed(make_rows, nout=2)
        pieces = [make(min(args.chunk, args.rows - s), args.cols, args.seed, s) for s in starts]
        X = da.concatenate([da.from_delayed(p[0], (min(args.chunk, args.rows - s), args.cols),
                                            np.float32) for p, s in zip(pieces, starts)])
        y = da.concatenate([da.from_delayed(p[1], (min(args.chunk, args.rows - s),),
                                            np.float32) for p, s in zip(pieces, starts)])
        X, y = c.persist([X, y])
        wait([X, y])
        # The rows each worker holds, and so trains on: Dask places the chunks as its workers
        # come free, not always evenly, and a worker's peak memory follows its share.
        held = c.who_has(X)
        rows_held = {}
        for key, rows in zip((k for row in X.__dask_keys__() for k in row), X.chunks[0]):
            for worker in held[key]:
                rows_held[worker] = rows_held.get(worker, 0) + rows
        start = time.perf_counter()
        try:
            model = DaskTarnlightClassifier(tier=tier, n_estimators=args.iterations,
                                            subsample=1.0, n_jobs=1).fit(X, y)
        except Exception as e:  # noqa: BLE001 - reported, not raised
            return {"error": str(e)}
        seconds = time.perf_counter() - start
        peaks = c.run(peak_mib)
        workers = sorted(peaks)
        return {"seconds": seconds, "peak_mib_per_worker": [peaks[w] for w in workers],
                "rows_per_worker": [rows_held.get(w, 0) for w in workers],
                "workers": model.n_workers_}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--cols", type=int, default=28)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--iterations", type=int, default=50)
    parser.add_argument("--chunk", type=int, default=500_000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--tiers", type=int, nargs="+", default=[0, 2])
    parser.add_argument("--out", default=None,
                        help="append each tier's record to this JSON-lines file")
    parser.add_argument("--single", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.single is not None:
        single(args, args.single)
        return
    failed = False
    for tier in args.tiers:
        command = [sys.executable, __file__, "--single", str(tier)] + sys.argv[1:]
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        one = json.loads(out.strip().splitlines()[-1])
        split = distributed_run(args, tier)
        record = json.dumps({"tier": tier, "rows": args.rows, "cols": args.cols,
                             "iterations": args.iterations, "one_process": one,
                             f"{args.workers}_workers": split})
        print(record)
        if args.out:
            with open(args.out, "a") as f:
                f.write(record + "\n")
        if "seconds" in split:
            print(f"tier {tier}: {args.workers} workers / one process time ratio "
                  f"{split['seconds'] / one['seconds']:.2f}, peak memory per worker / one "
                  f"process {max(split['peak_mib_per_worker']) / one['peak_mib']:.2f}")
        else:
            failed = True
    # A failed distributed fit is recorded above and fails the command too.
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
