"""Benchmarks Tarnlight's tiers against LightGBM, XGBoost, CatBoost and scikit-learn's
HistGradientBoosting at matched settings, each run in its own process (run_one.py), and writes
a dated JSON result, a Markdown table and PNG plots under bench/results/ (report.py).

    python bench/driver.py [--quick] [--libs tarnlight,lightgbm,...] [--rows 10000,100000]
    python bench/driver.py --cases binary-1M,binary-10M --tiers 0

Every library runs with the same OMP_NUM_THREADS and OMP_WAIT_POLICY (--omp-wait-policy).

Run through scripts/bench.sh, which prepares the virtual environment first.
"""

import argparse
import dataclasses
import datetime
import importlib.metadata
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import data_gen
from report import REFERENCE, add_ratios, label, write_markdown, write_plots
from runners import MODULES, Settings

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
TASKS = data_gen.TASKS
FULL_ROWS = (10_000, 100_000)
# Beyond FULL_ROWS the default run has the 1M binary case only; other large cases (multiclass-1M,
# binary-10M, ...) are asked for by name with --cases.
FULL_EXTRA_CASES = ("binary-1M",)
TIERS = (0, 1, 2, 3, 5)
RANKING_TIERS = (0, 1, 2)
# The in-context tier is benchmarked on the bundled datasets only: its 30 training epochs and its
# prediction against the whole context take over half an hour per 10,000-row case on 2 cores.
TIER5_MAX_ROWS = 2_000
# Passive waiting: on a shared 2-core machine, threads that spin between parallel regions take
# the cores from the neighbours' builds and from each other. Every library gets the same value.
OMP_WAIT_POLICY = "PASSIVE"
QUICK_REAL = ("breast_cancer",)


def _base_tier(variant):
    """The tier of a variant: 2 for 2, 0 for "0q" (tier 0 on quantized gradients)."""
    return int(str(variant).rstrip("q"))


def _parse_tier(text):
    """A --tiers entry: a tier number, or a tier followed by q for its quantized variant."""
    text = text.strip()
    if text.endswith("q"):
        _base_tier(text)  # raises ValueError on anything but digits before the q
        return text
    return int(text)


def planned_runs(case, libraries, tiers=TIERS, tier5_max_rows=TIER5_MAX_ROWS):
    """(library, variant) pairs for a case; ranking pits Tarnlight against LightGBM alone."""
    runs = []
    for lib in libraries:
        if lib == "tarnlight":
            allowed = RANKING_TIERS if case.task == "ranking" else TIERS
            runs += [(lib, t) for t in tiers
                     if _base_tier(t) in allowed and (t != 5 or case.rows <= tier5_max_rows)]
        elif case.task != "ranking" or lib == REFERENCE:
            runs.append((lib, None))
    return runs


def run_subprocess(case_path, library, variant, settings, repeats, timeout,
                   omp_wait_policy=OMP_WAIT_POLICY, metric_only=False):
    """Runs run_one.py and returns its result record; failures become records too."""
    env = dict(os.environ, OMP_NUM_THREADS=str(settings.threads),
               OMP_WAIT_POLICY=omp_wait_policy)
    cmd = [sys.executable, str(BENCH_DIR / "run_one.py"), str(case_path), library,
           "" if variant is None else str(variant), json.dumps(dataclasses.asdict(settings)),
           str(repeats)] + (["metric"] if metric_only else [])
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env,
                              cwd=BENCH_DIR)
    except subprocess.TimeoutExpired:
        return {"status": "error", "note": f"timed out after {timeout} s"}
    for line in reversed(proc.stdout.splitlines()):  # the result is the last JSON record
        try:
            record = json.loads(line)
        except json.JSONDecodeError:
            continue
        if isinstance(record, dict) and "status" in record:
            return record
    tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
    return {"status": "error", "note": f"exit {proc.returncode}: {tail}"}


def environment():
    versions = {}
    for name in ("numpy", "scikit-learn", "lightgbm", "xgboost-cpu", "xgboost", "catboost",
                 "matplotlib", "tarnlight"):
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
    try:
        commit = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=BENCH_DIR,
                                capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f
                       if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {"python": platform.python_version(), "platform": platform.platform(), "cpu": cpu,
            "cores": os.cpu_count(), "tarnlight_commit": commit, "packages": versions}


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description="Tarnlight against its peer libraries.")
    parser.add_argument("--quick", action="store_true",
                        help="only the 10,000-row synthetic cases and one bundled dataset")
    parser.add_argument("--libs", default=",".join(MODULES),
                        help="comma-separated subset of " + ",".join(MODULES))
    parser.add_argument("--rows", help="comma-separated synthetic training sizes "
                        f"(default {','.join(map(str, FULL_ROWS))} and "
                        f"{','.join(FULL_EXTRA_CASES)}; 10000 with --quick)")
    parser.add_argument("--cases", help="comma-separated cases by name instead of --rows, "
                        "--tasks and the bundled set: TASK-ROWS (binary-10M, multiclass-1M, "
                        "ranking-100k, ...) or a bundled dataset (" + ",".join(data_gen.REAL) +
                        ")")
    parser.add_argument("--tasks", default=",".join(TASKS),
                        help="comma-separated subset of " + ",".join(TASKS))
    parser.add_argument("--tiers", default=",".join(map(str, TIERS)),
                        help="comma-separated Tarnlight tiers to run; a tier followed by q "
                             "(e.g. 0q) grows on quantized gradients")
    parser.add_argument("--no-real", action="store_true", help="skip the bundled datasets")
    parser.add_argument("--tier5-max-rows", type=int, default=TIER5_MAX_ROWS,
                        help="largest training set tier 5 runs on (10000 includes the 10k "
                        "synthetic cases: over half an hour each)")
    parser.add_argument("--iterations", type=int, default=Settings.iterations)
    parser.add_argument("--learning-rate", type=float, default=Settings.learning_rate)
    parser.add_argument("--early-stopping", type=int, default=Settings.early_stopping_rounds)
    parser.add_argument("--repeats", type=int, default=3,
                        help="most trainings per run (fewer once 20 s are spent); the fastest "
                        "counts")
    parser.add_argument("--timeout", type=float, default=3600, help="seconds per run")
    parser.add_argument("--omp-wait-policy", choices=("PASSIVE", "ACTIVE"),
                        default=OMP_WAIT_POLICY, help="OMP_WAIT_POLICY for every library")
    parser.add_argument("--out", type=Path, default=RESULTS_DIR)
    args = parser.parse_args()

    libraries = args.libs.split(",")
    unknown = set(libraries) - set(MODULES)
    if unknown:
        parser.error(f"unknown libraries: {', '.join(sorted(unknown))}")
    tasks = args.tasks.split(",")
    if set(tasks) - set(TASKS):
        parser.error(f"unknown tasks: {', '.join(sorted(set(tasks) - set(TASKS)))}")
    if args.cases:
        names = args.cases.split(",")
        for name in names:  # fail before any run, not in the middle of one
            try:
                data_gen.parse_case_name(name)
            except ValueError as e:
                parser.error(str(e))
    else:
        if args.rows:
            sizes = [int(v) for v in args.rows.split(",")]
        else:
            sizes = [10_000] if args.quick else list(FULL_ROWS)
        names = [f"{t}-{data_gen.short_rows(n)}" for n in sizes for t in tasks]
        if not args.rows and not args.quick:
            names += [c for c in FULL_EXTRA_CASES if c.partition("-")[0] in tasks]
        if not args.no_real:
            names += QUICK_REAL if args.quick else list(data_gen.REAL)
    tiers = tuple(_parse_tier(t) for t in args.tiers.split(","))
    settings = Settings(iterations=args.iterations, learning_rate=args.learning_rate,
                        early_stopping_rounds=args.early_stopping)

    started = datetime.datetime.now()
    results = []
    with tempfile.TemporaryDirectory(prefix="tarnlight-bench-") as tmp:
        for name in names:
            case = data_gen.case_from_name(name)
            case_path = Path(tmp) / f"{case.name}.npz"
            case.save(case_path)
            for library, variant in planned_runs(case, libraries, tiers, args.tier5_max_rows):
                load = os.getloadavg()[0]
                t0 = time.perf_counter()
                r = run_subprocess(case_path, library, variant, settings, args.repeats,
                                   args.timeout, args.omp_wait_policy)
                r.update(case=case.name, task=case.task, rows=case.rows,
                         synthetic=case.synthetic, library=library, variant=variant,
                         load_before=load)
                results.append(r)
                summary = (f"train {r['train_s']:.2f} s, {r['metrics']}" if r["status"] == "ok"
                           else f"{r['status']}: {r['note']}")
                print(f"{case.name:>18} {label(library, variant):<14} "
                      f"[{time.perf_counter() - t0:6.1f} s] {summary}", flush=True)
            case_path.unlink()
    add_ratios(results)

    report = {"date": started.isoformat(timespec="seconds"), "quick": args.quick,
              "repeats": args.repeats, "omp_wait_policy": args.omp_wait_policy,
              "settings": dataclasses.asdict(settings), "environment": environment(),
              "results": results}
    args.out.mkdir(parents=True, exist_ok=True)
    stem = args.out / (started.strftime("%Y-%m-%d-%H%M") + ("-quick" if args.quick else ""))
    Path(f"{stem}.json").write_text(json.dumps(report, indent=1))
    write_markdown(Path(f"{stem}.md"), report)
    write_plots(stem, report)
    print(f"wrote {stem}.json, {stem}.md and the plots {stem}-*.png")


if __name__ == "__main__":
    main()
