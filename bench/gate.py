"""The quality gate: trains Tarnlight alone on a fixed list of cases, several seeds each, at
tiers 0-3 (ranking 0-2), and compares each case's held-out metric with the committed baseline
bench/quality_baseline.json. Exits 1 when a case is worse than its tolerance or when the mean
change over the cases is worse than the mean's tolerance.

    python bench/gate.py [--full] [--tier5]            compare with the baseline
    python bench/gate.py --record [--full] [--tier5]   rewrite the baseline from this run
    python bench/gate.py --compare OLD.json NEW.json [--md OUT.md]

A case here is a dataset at one tier; its value is the mean of the main metric over the seeds.
Seed s draws the synthetic rows (or shuffles a bundled dataset's split) with s and trains with
s. The tolerance comes from the spread across the seeds: one standard error of that mean
(sample standard deviation / sqrt(seeds)), at least REL_FLOOR of the value. A case run with
one seed (the 100k cases of --full) takes the relative tolerance of the same task and tier
measured on the cases with several seeds. The mean rule: each case's change in the direction of
worse divided by its tolerance is a score in standard errors; the mean score over the cases
must not exceed 1 / sqrt(cases), one standard error of a mean of independent scores. A
uniform shift that stays inside every case's tolerance still fails it once it is consistent.

Every run writes its results (the same format as the baseline) to bench/results/gate-*.json,
so two builds can be compared with --compare.
"""

import argparse
import concurrent.futures
import dataclasses
import datetime
import json
import math
import statistics
import sys
import tempfile
import time
from pathlib import Path

import data_gen
import metrics
from driver import RESULTS_DIR, environment, planned_runs, run_subprocess
from runners import Settings

BENCH_DIR = Path(__file__).resolve().parent
BASELINE = BENCH_DIR / "quality_baseline.json"
SMALL_CASES = ("regression-10k", "binary-10k", "multiclass-10k", "ranking-10k",
               "breast_cancer", "digits", "diabetes", "wine")
FULL_CASES = ("regression-100k", "binary-100k", "multiclass-100k", "ranking-100k")
SMALL_SEEDS = (0, 1, 2)
FULL_SEEDS = (0,)
TIERS = (0, 1, 2, 3)  # driver.planned_runs keeps ranking to tiers 0-2
TIER5_MAX_ROWS = 2_000  # with --tier5: the bundled datasets only
REL_FLOOR = 0.002  # no tolerance below 0.2 % of the value
TIMEOUT_S = 3600


# ---------------------------------------------------------------------------------------------
# Entries: one per (case, tier), the metric per seed and its mean

def summarize(records):
    """Run records {case, seed, tier, task, status, metrics} -> entries, one per (case, tier)
    in first-seen order, with the main metric per seed ("values", None for a failed run) and
    the mean over the seeds (None when any seed failed)."""
    entries = {}
    for r in records:
        metric, higher_better = metrics.MAIN_METRIC[r["task"]]
        e = entries.setdefault((r["case"], r["tier"]), {
            "case": r["case"], "tier": r["tier"], "task": r["task"], "metric": metric,
            "higher_better": higher_better, "values": {}})
        e["values"][str(r["seed"])] = r["metrics"][metric] if r["status"] == "ok" else None
    for e in entries.values():
        vals = list(e["values"].values())
        e["mean"] = None if None in vals else statistics.fmean(vals)
    return list(entries.values())


def add_tolerances(entries, rel_floor=REL_FLOOR):
    """Sets each entry's "tolerance" (absolute, in the metric's unit) by the rule in the module
    comment."""
    measured = {}  # (task, tier) -> relative tolerances of the entries with several seeds
    for e in entries:
        vals = list(e["values"].values())
        if e["mean"] is None or len(vals) < 2:
            continue
        scale = max(abs(e["mean"]), 1e-12)
        rel = max(rel_floor, statistics.stdev(vals) / math.sqrt(len(vals)) / scale)
        e["tolerance"] = rel * scale
        measured.setdefault((e["task"], e["tier"]), []).append(rel)
    for e in entries:
        if e["mean"] is None or len(e["values"]) >= 2:
            continue
        borrowed = measured.get((e["task"], e["tier"]), [rel_floor])
        e["tolerance"] = max(rel_floor, statistics.fmean(borrowed)) * max(abs(e["mean"]), 1e-12)
    return entries


# ---------------------------------------------------------------------------------------------
# Comparison

@dataclasses.dataclass
class Row:
    case: str
    tier: int
    metric: str
    seeds: str
    old: float = None
    new: float = None
    tolerance: float = None
    verdict: str = ""

    @property
    def change(self):
        return None if self.old is None or self.new is None else self.new - self.old


FAILING = ("WORSE", "ERROR", "SEEDS")


@dataclasses.dataclass
class Mean:
    score: float           # mean of change / tolerance, positive = worse
    bound: float           # 1 / sqrt(cases)
    relative: float        # mean relative change, positive = worse (shown, not judged)
    passed: bool = False   # no failing case and score <= bound


def worse_by(entry, change):
    """The change in the direction of worse: positive when the metric got worse."""
    return -change if entry["higher_better"] else change


def compare(old_entries, new_entries):
    """Rows for every old entry that the new run covers (same case and tier) and every new entry
    that the old one lacks, plus the Mean over the compared cases.

    Verdicts: ok, better (by more than the tolerance), WORSE (by more than it), ERROR (a seed
    failed in the new run), SEEDS (the seeds differ, so the means are not comparable), new
    (no old entry). WORSE, ERROR and SEEDS fail the comparison."""
    new_by_key = {(e["case"], e["tier"]): e for e in new_entries}
    run_cases = {e["case"] for e in new_entries}
    run_tiers = {e["tier"] for e in new_entries}
    rows, scores, rel_changes = [], [], []
    for old in old_entries:
        key = (old["case"], old["tier"])
        if old["case"] not in run_cases or old["tier"] not in run_tiers:
            continue  # e.g. the baseline's 100k cases or tier 5 when the default set ran
        new = new_by_key.pop(key, None)
        row = Row(old["case"], old["tier"], old["metric"], ",".join(old["values"]),
                  old["mean"], None if new is None else new["mean"], old.get("tolerance"))
        if old["mean"] is None:  # the old run failed there: nothing to compare with
            row.verdict = "new"
        elif new is None or new["mean"] is None:
            row.verdict = "ERROR"
        elif set(new["values"]) != set(old["values"]):
            row.verdict = "SEEDS"
        else:
            worse = worse_by(old, row.change)
            row.verdict = ("WORSE" if worse > row.tolerance else
                           "better" if worse < -row.tolerance else "ok")
            scores.append(worse / row.tolerance)
            rel_changes.append(worse / max(abs(old["mean"]), 1e-12))
        rows.append(row)
    for new in new_by_key.values():
        rows.append(Row(new["case"], new["tier"], new["metric"], ",".join(new["values"]),
                        None, new["mean"], new.get("tolerance"), "new"))
    mean = Mean(statistics.fmean(scores) if scores else 0.0,
                1 / math.sqrt(len(scores)) if scores else 0.0,
                statistics.fmean(rel_changes) if rel_changes else 0.0)
    mean.passed = (not any(r.verdict in FAILING for r in rows)
                   and mean.score <= mean.bound)
    return rows, mean


def _num(value):
    return "-" if value is None else f"{value:.5g}"


def comparison_markdown(rows, mean, old_name="baseline", new_name="now"):
    lines = [f"| case | tier | metric | seeds | {old_name} | {new_name} | change | change % | "
             "tolerance | verdict |", "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        pct = ("-" if r.change is None or not r.old else f"{100 * r.change / abs(r.old):+.2f}")
        change = "-" if r.change is None else f"{r.change:+.4g}"
        lines.append(f"| {r.case} | {r.tier} | {r.metric} | {r.seeds} | {_num(r.old)} | "
                     f"{_num(r.new)} | {change} | {pct} | {_num(r.tolerance)} | {r.verdict} |")
    failed = sum(r.verdict in FAILING for r in rows)
    compared = sum(r.verdict in ("ok", "better", "WORSE") for r in rows)
    lines += ["", f"Mean over {compared} cases of change / tolerance (positive = worse): "
              f"{mean.score:+.3f}, bound {mean.bound:.3f}; mean relative change "
              f"{100 * mean.relative:+.3f} %. Cases failing: {failed}. "
              f"Gate: {'PASSED' if mean.passed else 'FAILED'}."]
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Running

def gate_runs(full, tier5):
    """(case name, seed, tier) triples of the gate, in run order."""
    cases = [(c, SMALL_SEEDS) for c in SMALL_CASES]
    if full:
        cases += [(c, FULL_SEEDS) for c in FULL_CASES]
    tiers = TIERS + ((5,) if tier5 else ())
    runs = []
    for name, seeds in cases:
        for seed in seeds:
            case = data_gen.case_from_name(name, seed)
            for _, tier in planned_runs(case, ["tarnlight"], tiers, TIER5_MAX_ROWS):
                runs.append((case, tier))
    return runs


def run_gate(full, tier5, jobs, threads):
    """Runs every gate case and returns the run records. Each run is a run_one.py process with
    `threads` threads, `jobs` at a time: results do not depend on the thread count, so two
    single-thread runs side by side give the same metrics in less time on 2 cores."""
    settings_for = {}
    with tempfile.TemporaryDirectory(prefix="tarnlight-gate-") as tmp:
        runs = gate_runs(full, tier5)
        for case, _ in runs:
            path = Path(tmp) / f"{case.name}.npz"
            if not path.exists():
                case.save(path)
            settings_for[case.name] = Settings(threads=threads, seed=case.seed)

        def one(run):
            case, tier = run
            start = time.perf_counter()
            r = run_subprocess(Path(tmp) / f"{case.name}.npz", "tarnlight", tier,
                               settings_for[case.name], 1, TIMEOUT_S, metric_only=True)
            r.update(case=case.dataset, seed=case.seed, tier=tier, task=case.task,
                     rows=case.rows, seconds=time.perf_counter() - start)
            summary = r["metrics"] if r["status"] == "ok" else f"{r['status']}: {r['note']}"
            print(f"{case.name:>18} t{tier} [{r['seconds']:6.1f} s] {summary}", flush=True)
            return r

        # Largest cases and highest tiers first, so that no long run is left alone at the end;
        # the records come back in the gate's own order.
        order = sorted(range(len(runs)), key=lambda i: (-runs[i][0].rows, -runs[i][1]))
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            done = dict(zip(order, pool.map(one, [runs[i] for i in order])))
    return [done[i] for i in range(len(runs))]


def load_entries(path):
    return json.loads(Path(path).read_text())["entries"]


def main():
    parser = argparse.ArgumentParser(description="Tarnlight's quality gate.")
    parser.add_argument("--record", action="store_true",
                        help="rewrite the baseline from this run instead of comparing")
    parser.add_argument("--full", action="store_true",
                        help="add the 100,000-row case of every task (one seed each)")
    parser.add_argument("--tier5", action="store_true",
                        help="add tier 5 on the bundled datasets (slow: minutes per case)")
    parser.add_argument("--baseline", type=Path, default=BASELINE)
    parser.add_argument("--jobs", type=int, default=2, help="runs side by side")
    parser.add_argument("--threads", type=int, default=1, help="threads per run")
    parser.add_argument("--out", type=Path, help="this run's results (default "
                        "bench/results/gate-<date>.json)")
    parser.add_argument("--compare", nargs=2, type=Path, metavar=("OLD", "NEW"),
                        help="compare two gate results (or baselines) instead of running")
    parser.add_argument("--md", type=Path, help="with --compare: also write the table here")
    args = parser.parse_args()

    if args.compare:
        old, new = args.compare
        rows, mean = compare(load_entries(old), load_entries(new))
        text = comparison_markdown(rows, mean, old.stem, new.stem)
        print(text)
        if args.md:
            args.md.write_text(f"# Quality: {old.name} against {new.name}\n\n{text}\n")
        return 0 if mean.passed else 1

    started = datetime.datetime.now()
    t0 = time.perf_counter()
    records = run_gate(args.full, args.tier5, args.jobs, args.threads)
    elapsed = time.perf_counter() - t0
    entries = add_tolerances(summarize(records))
    result = {"date": started.isoformat(timespec="seconds"), "elapsed_s": round(elapsed, 1),
              "environment": environment(),
              "settings": dataclasses.asdict(Settings(threads=args.threads)),
              "rule": f"tolerance = max({REL_FLOOR} x |mean|, stdev over seeds / sqrt(seeds)); "
              "one seed: the mean relative tolerance of the task and tier",
              "entries": entries, "records": records}
    out = args.out or RESULTS_DIR / f"gate-{started:%Y-%m-%d-%H%M}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(result, indent=1))
    print(f"wrote {out} ({elapsed:.0f} s)")

    if args.record:
        if any(e["mean"] is None for e in entries):
            print("not recorded: some runs failed", file=sys.stderr)
            return 1
        result.pop("records")
        args.baseline.write_text(json.dumps(result, indent=1) + "\n")
        print(f"recorded {len(entries)} cases in {args.baseline}")
        return 0
    if not args.baseline.exists():
        print(f"no baseline at {args.baseline}: record one with --record", file=sys.stderr)
        return 1
    rows, mean = compare(load_entries(args.baseline), entries)
    print(comparison_markdown(rows, mean))
    print(f"Run time: {elapsed:.0f} s.")
    return 0 if mean.passed else 1


if __name__ == "__main__":
    sys.exit(main())
