"""Runs one library on one case in a process of its own and prints one JSON line with the
dataset-construction time, training time, prediction throughput, peak resident memory and
held-out metrics.

    python run_one.py CASE.npz LIBRARY VARIANT SETTINGS_JSON REPEATS [metric]

With `metric` (the quality gate) the model is trained once and only the held-out metrics are
reported: no construction timing, no repeats, no throughput.

A fresh process per run keeps peak memory (ru_maxrss) attributable to that run alone. Training
is repeated up to REPEATS times, stopping once REPEAT_BUDGET_S seconds have been spent, and the
fastest counts: on a shared machine the slow runs measure the neighbours, not the library.
"""

import json
import resource
import sys
import time
import traceback

import metrics
import runners
from data_gen import Case

REPEAT_BUDGET_S = 20.0     # no further training once this much time has been spent
CONSTRUCT_BUDGET_S = 10.0  # the same for the dataset-construction timing
MIN_PREDICT_SECONDS = 0.5  # repeat the throughput prediction until this much time has passed
MAX_PREDICT_REPEATS = 5


def _rss_mb():
    """Peak resident memory of this process so far, in MiB. Linux carries ru_maxrss across
    exec, so it can never fall below the driver's size at the fork; the high-water mark of
    the process's own address space (VmHWM) starts afresh at exec and is read instead."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0  # kB
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # KiB on Linux


def _time_construct(module, case, settings, variant, repeats):
    """The fastest of up to `repeats` constructions of the binned training set (None and a
    note when the library has no such step)."""
    times = []
    try:
        while len(times) < repeats and sum(times) < CONSTRUCT_BUDGET_S:
            built = None  # frees the previous dataset first
            start = time.perf_counter()
            built = module.construct(case, settings, variant)
            times.append(time.perf_counter() - start)
    except NotImplementedError as e:
        return {"construct_s": None, "construct_note": str(e)}
    del built
    return {"construct_s": min(times), "construct_s_all": times}


def run_metric_only(case_path, library, variant, settings):
    module = runners.get(library)
    case = Case.load(case_path)
    fitted = module.fit(case, settings, variant)
    pred = fitted.predict(case.test.X)
    return {"status": "ok", "metrics": metrics.evaluate(case.task, case.test.y, pred,
                                                        case.test.groups),
            "best_iteration": fitted.best_iteration, "num_iterations": fitted.num_iterations}


def run(case_path, library, variant, settings, repeats):
    module = runners.get(library)  # imports the library before the baseline is read
    case = Case.load(case_path)
    baseline_mb = _rss_mb()
    construct = _time_construct(module, case, settings, variant, repeats)

    train_times = []
    while len(train_times) < repeats and sum(train_times) < REPEAT_BUDGET_S:
        fitted = None  # frees the previous model before the next one is trained
        start = time.perf_counter()
        fitted = module.fit(case, settings, variant)
        train_times.append(time.perf_counter() - start)

    # The test prediction gives the metric and warms up any lazily built prediction state.
    pred = fitted.predict(case.test.X)
    scores = metrics.evaluate(case.task, case.test.y, pred, case.test.groups)

    # Throughput on the training rows: the best of a few repeats.
    x = case.train.X
    times = []
    while not times or (sum(times) < MIN_PREDICT_SECONDS and len(times) < MAX_PREDICT_REPEATS):
        start = time.perf_counter()
        fitted.predict(x)
        times.append(time.perf_counter() - start)
    return {"status": "ok", "train_s": min(train_times), "train_s_all": train_times,
            "predict_rows_per_s": len(x) / min(times), "peak_rss_mb": _rss_mb(),
            "baseline_rss_mb": baseline_mb, "predict_path": module.PREDICT_PATH, **construct,
            "best_iteration": fitted.best_iteration, "num_iterations": fitted.num_iterations,
            "metrics": scores}


def main():
    case_path, library, variant, settings_json, repeats = sys.argv[1:6]
    metric_only = sys.argv[6:7] == ["metric"]
    settings = runners.Settings(**json.loads(settings_json))
    try:
        if metric_only:
            result = run_metric_only(case_path, library, variant or None, settings)
        else:
            result = run(case_path, library, variant or None, settings, int(repeats))
    except NotImplementedError as e:  # the runner does not cover this task
        result = {"status": "skipped", "note": str(e)}
    except Exception as e:  # reported as a failed run; the driver goes on with the next one
        traceback.print_exc()
        result = {"status": "error", "note": f"{type(e).__name__}: {e}"}
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
