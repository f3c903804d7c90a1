"""Benchmarks Tarnlight's tiers against LightGBM, XGBoost, CatBoost and scikit-learn's
HistGradientBoosting at matched settings, each run in its own process (run_one.py), and writes
a dated JSON result, a Markdown table and PNG plots under bench/results/.

    python bench/driver.py [--quick] [--libs tarnlight,lightgbm,...] [--rows 10000,100000]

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
import metrics
from runners import MODULES, Settings

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
TASKS = ("regression", "binary", "multiclass", "ranking")
FULL_ROWS = (10_000, 100_000, 1_000_000)
TIERS = (0, 1, 2, 3, 5)
RANKING_TIERS = (0, 1, 2)
# The in-context tier is benchmarked on the bundled datasets only: its 30 training epochs and its
# prediction against the whole context take over half an hour per 10,000-row case on 2 cores.
TIER5_MAX_ROWS = 2_000
REFERENCE = "lightgbm"       # the ratio columns divide by this library's numbers
QUICK_REAL = ("breast_cancer",)


def planned_runs(case, libraries, tiers=TIERS, tier5_max_rows=TIER5_MAX_ROWS):
    """(library, variant) pairs for a case; ranking pits Tarnlight against LightGBM alone."""
    runs = []
    for lib in libraries:
        if lib == "tarnlight":
            allowed = RANKING_TIERS if case.task == "ranking" else TIERS
            runs += [(lib, t) for t in tiers
                     if t in allowed and (t != 5 or case.rows <= tier5_max_rows)]
        elif case.task != "ranking" or lib == REFERENCE:
            runs.append((lib, None))
    return runs


def label(library, variant):
    return f"{library} t{variant}" if variant is not None else library


def run_subprocess(case_path, library, variant, settings, repeats, timeout):
    """Runs run_one.py and returns its result record; failures become records too."""
    env = dict(os.environ, OMP_NUM_THREADS=str(settings.threads))
    cmd = [sys.executable, str(BENCH_DIR / "run_one.py"), str(case_path), library,
           "" if variant is None else str(variant), json.dumps(dataclasses.asdict(settings)),
           str(repeats)]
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


def add_ratios(records):
    """Training time, prediction throughput and peak memory relative to the reference library
    on the same case in the same run (time and memory: lower is better; throughput: higher)."""
    ref = {r["case"]: r for r in records
           if r["library"] == REFERENCE and r["status"] == "ok"}
    for r in records:
        base = ref.get(r["case"])
        if r["status"] != "ok" or base is None:
            continue
        r["train_time_ratio"] = r["train_s"] / base["train_s"]
        r["predict_throughput_ratio"] = r["predict_rows_per_s"] / base["predict_rows_per_s"]
        r["peak_rss_ratio"] = r["peak_rss_mb"] / base["peak_rss_mb"]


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
# Reports

def _fmt(value, digits=4):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.{digits}g}"
    return str(value)


def _load_note(results):
    loads = [r["load_before"] for r in results]
    return (f"Machine load (1-minute average) before the runs: {min(loads):.1f} to "
            f"{max(loads):.1f}." if loads else "")


def write_markdown(path, report):
    env, s = report["environment"], report["settings"]
    lines = [f"# Benchmark {report['date']}{' (quick)' if report['quick'] else ''}", "",
             f"Settings: {s['num_leaves']} leaves, {s['max_bin']} bins, learning rate "
             f"{s['learning_rate']}, at most {s['iterations']} iterations, early stopping after "
             f"{s['early_stopping_rounds']} rounds on the validation split, {s['threads']} "
             f"threads. Tarnlight {env['tarnlight_commit']}; Python {env['python']}; "
             f"{env['cpu']} ({env['cores']} cores). {_load_note(report['results'])}", "",
             "Ratios (x LGBM) divide by LightGBM's number on the same case in the same run: "
             "training time and peak memory (lower is better), prediction throughput (higher "
             "is better). Train s: the fastest of the n trainings (up to "
             f"{report['repeats']}, fewer once 20 s were spent). +MB: peak memory above the "
             "process's size after importing the library and loading the data. Metrics are on "
             "the held-out test split. Iters: iterations in the final model (Tarnlight, "
             "XGBoost and CatBoost cut back to the best one; LightGBM and HistGradientBoosting "
             "keep the rounds after it).", ""]
    cases = list(dict.fromkeys(r["case"] for r in report["results"]))
    for case in cases:
        rows = [r for r in report["results"] if r["case"] == case]
        first = rows[0]
        metric_names = list(next((r["metrics"] for r in rows if r["status"] == "ok"), {}))
        lines += [f"## {case} ({first['task']}, {first['rows']:,} training rows)", "",
                  "| library | train s | x LGBM | predict rows/s | x LGBM | peak MB | x LGBM | "
                  "+MB | " + " | ".join(metric_names) + " | best | iters | n |",
                  "|---" * (11 + len(metric_names)) + "|"]
        for r in rows:
            name = label(r["library"], r["variant"])
            if r["status"] != "ok":
                lines.append(f"| {name} | {r['status']}: {r['note']} |")
                continue
            cells = [name, f"{r['train_s']:.2f}", _fmt(r.get("train_time_ratio"), 3),
                     f"{r['predict_rows_per_s']:,.0f}", _fmt(r.get("predict_throughput_ratio"), 3),
                     f"{r['peak_rss_mb']:.0f}", _fmt(r.get("peak_rss_ratio"), 3),
                     f"{r['peak_rss_mb'] - r['baseline_rss_mb']:.0f}"]
            cells += [_fmt(r["metrics"][m]) for m in metric_names]
            cells += [_fmt(r["best_iteration"]), _fmt(r["num_iterations"]),
                      str(len(r["train_s_all"]))]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    path.write_text("\n".join(lines))


def write_plots(stem, report):
    """stem-time.png: training time and prediction throughput against rows per synthetic task;
    stem-metric.png: the main held-out metric per case, one bar per library and tier."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ok = [r for r in report["results"] if r["status"] == "ok"]
    labels = list(dict.fromkeys(label(r["library"], r["variant"]) for r in ok))
    colors = {name: plt.cm.tab10(i % 10) for i, name in enumerate(labels)}

    synthetic = [r for r in ok if r["synthetic"]]
    tasks = [t for t in TASKS if any(r["task"] == t for r in synthetic)]
    if tasks:
        fig, axes = plt.subplots(2, len(tasks), figsize=(4 * len(tasks), 7), squeeze=False)
        for col, task in enumerate(tasks):
            for name in labels:
                pts = sorted((r["rows"], r["train_s"], r["predict_rows_per_s"])
                             for r in synthetic
                             if r["task"] == task and label(r["library"], r["variant"]) == name)
                if not pts:
                    continue
                rows, train, pred = zip(*pts)
                axes[0][col].plot(rows, train, "o-", color=colors[name], label=name)
                axes[1][col].plot(rows, pred, "o-", color=colors[name], label=name)
            axes[0][col].set_title(task)
            axes[0][col].set_ylabel("training time (s)")
            axes[1][col].set_ylabel("prediction (rows/s)")
            for ax in axes[:, col]:
                ax.set_xscale("log")
                ax.set_yscale("log")
                ax.set_xlabel("training rows")
                ax.grid(True, which="both", alpha=0.3)
        axes[0][0].legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(f"{stem}-time.png", dpi=80)
        plt.close(fig)

    cases = list(dict.fromkeys(r["case"] for r in ok))
    if cases:
        ncols = min(4, len(cases))
        nrows = (len(cases) + ncols - 1) // ncols
        fig, axes = plt.subplots(nrows, ncols, figsize=(4 * ncols, 3.2 * nrows), squeeze=False)
        for ax in axes.flat[len(cases):]:
            ax.set_visible(False)
        for ax, case in zip(axes.flat, cases):
            rows = [r for r in ok if r["case"] == case]
            metric, higher_better = metrics.MAIN_METRIC[rows[0]["task"]]
            names = [label(r["library"], r["variant"]) for r in rows]
            values = [r["metrics"][metric] for r in rows]
            # Dots rather than bars: the axis is zoomed on the differences, so bar lengths
            # would mislead.
            ax.scatter(values, names, color=[colors[n] for n in names], zorder=3)
            ax.invert_yaxis()
            ax.set_title(f"{case}: {metric} ({'higher' if higher_better else 'lower'} is better)",
                         fontsize=9)
            ax.tick_params(labelsize=7)
            ax.xaxis.set_major_locator(plt.MaxNLocator(5))
            ax.grid(True, axis="x", alpha=0.3)
            ax.margins(x=0.1, y=0.15)
        fig.tight_layout()
        fig.savefig(f"{stem}-metric.png", dpi=80)
        plt.close(fig)


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description="Tarnlight against its peer libraries.")
    parser.add_argument("--quick", action="store_true",
                        help="only the 10,000-row synthetic cases and one bundled dataset")
    parser.add_argument("--libs", default=",".join(MODULES),
                        help="comma-separated subset of " + ",".join(MODULES))
    parser.add_argument("--rows", help="comma-separated synthetic training sizes "
                        f"(default {','.join(map(str, FULL_ROWS))}; 10000 with --quick)")
    parser.add_argument("--tasks", default=",".join(TASKS),
                        help="comma-separated subset of " + ",".join(TASKS))
    parser.add_argument("--tiers", default=",".join(map(str, TIERS)),
                        help="comma-separated Tarnlight tiers to run")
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
    parser.add_argument("--out", type=Path, default=RESULTS_DIR)
    args = parser.parse_args()

    libraries = args.libs.split(",")
    unknown = set(libraries) - set(MODULES)
    if unknown:
        parser.error(f"unknown libraries: {', '.join(sorted(unknown))}")
    if args.rows:
        sizes = [int(v) for v in args.rows.split(",")]
    else:
        sizes = [10_000] if args.quick else list(FULL_ROWS)
    real = () if args.no_real else QUICK_REAL if args.quick else tuple(data_gen.REAL)
    tasks = args.tasks.split(",")
    if set(tasks) - set(TASKS):
        parser.error(f"unknown tasks: {', '.join(sorted(set(tasks) - set(TASKS)))}")
    tiers = tuple(int(t) for t in args.tiers.split(","))
    settings = Settings(iterations=args.iterations, learning_rate=args.learning_rate,
                        early_stopping_rounds=args.early_stopping)

    makers = [lambda t=t, n=n: data_gen.synthetic_case(t, n) for n in sizes for t in tasks]
    makers += [lambda name=name: data_gen.real_case(name) for name in real]

    started = datetime.datetime.now()
    results = []
    with tempfile.TemporaryDirectory(prefix="tarnlight-bench-") as tmp:
        for make in makers:
            case = make()
            case_path = Path(tmp) / f"{case.name}.npz"
            case.save(case_path)
            for library, variant in planned_runs(case, libraries, tiers, args.tier5_max_rows):
                load = os.getloadavg()[0]
                t0 = time.perf_counter()
                r = run_subprocess(case_path, library, variant, settings, args.repeats,
                                   args.timeout)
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
              "repeats": args.repeats,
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
