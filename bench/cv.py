"""Real-data cross-validation: every library on every case of cv_data.CASES under one protocol,
and a Markdown table of the results with mean rank and wins per library.

    python bench/cv.py [--cases a,b] [--libs t0,t1,t2,lightgbm,...] [--out NAME]
    python bench/cv.py --table RUN.jsonl [--before OLD.jsonl] [--md OUT.md]
    python bench/cv.py --trial TRIAL.jsonl [--name NAME] --before OLD.jsonl [--before-name B]
                                                                             (a trial's ratios)
    python bench/cv.py --cases heldout --libs t0 [--fold-seed S] ...   (confirming a rule)

Protocol, the same for every library: 5 folds (stratified for classification, seed 0), the
same folds for all; inside each training fold the last 20 % of a seeded shuffle is the
early-stopping set; learning rate 0.05, at most 500 rounds, patience 50, 2 threads, categorical
columns passed as each library's categorical type, everything else at the library's defaults.
The score of a case is the mean over the folds of RMSE (regression) or log-loss
(classification); smaller is better for every case. Every library trains with model seed 0;
--seeds N repeats each fit with seeds 0..N-1 on the same folds and scores a case by the mean
over the seeds (a single seed moves a small case by several per cent, more than most changes
of defaults do). --fold-seed S draws other folds and early-stopping splits (records name it),
and `--cases heldout` runs the sets of cv_data.HELDOUT instead: a default read off
the usual cases and folds is confirmed on data it was not chosen on.

Results are appended one JSON record per (case, library, fold) to bench/results/<out>.jsonl;
a run that stops part way is resumed by running it again with the same --out.
"""

import argparse
import datetime
import json
import math
import os
import sys
import time
import warnings
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "2")
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402

import cv_data  # noqa: E402

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
FOLDS = 5
SEED = 0
LEARNING_RATE = 0.05
ROUNDS = 500
PATIENCE = 50
THREADS = 2
INNER_VALID = 0.2
TARNLIGHT_TIERS = ("t0", "t1", "t2")
PEERS = ("lightgbm", "xgboost", "catboost", "hgb")
LIBS = TARNLIGHT_TIERS + PEERS
LABELS = {"t0": "Tarnlight t0", "t1": "Tarnlight t1", "t2": "Tarnlight t2", "t3": "Tarnlight t3",
          "lightgbm": "LightGBM", "xgboost": "XGBoost", "catboost": "CatBoost",
          "hgb": "HistGB"}


# ---------------------------------------------------------------------------------------------
# Folds and metrics

def folds(task, y, n_folds=FOLDS, seed=SEED):
    """(train_idx, test_idx) pairs; stratified for classification."""
    from sklearn.model_selection import KFold, StratifiedKFold
    if task == "regression":
        splitter = KFold(n_folds, shuffle=True, random_state=seed)
        return list(splitter.split(np.zeros(len(y))))
    splitter = StratifiedKFold(n_folds, shuffle=True, random_state=seed)
    return list(splitter.split(np.zeros(len(y)), y))


def inner_split(train_idx, seed):
    """The training fold as (fit rows, early-stopping rows): the last INNER_VALID of a seeded
    shuffle is the early-stopping set."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(train_idx)
    n_valid = max(1, int(round(len(order) * INNER_VALID)))
    return np.sort(order[:-n_valid]), np.sort(order[-n_valid:])


def score(task, y, pred, num_class):
    """RMSE for regression, log-loss (probabilities clipped to [1e-15, 1 - 1e-15]) otherwise."""
    if task == "regression":
        return float(np.sqrt(np.mean((np.asarray(pred, dtype=float) - y) ** 2)))
    p = np.asarray(pred, dtype=float)
    if task == "binary":
        p = p[:, 1] if p.ndim == 2 else p
        p = np.clip(p, 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    p = np.clip(p.reshape(len(y), num_class), 1e-15, None)
    p = p / p.sum(axis=1, keepdims=True)
    return float(-np.mean(np.log(p[np.arange(len(y)), y.astype(int)])))


# ---------------------------------------------------------------------------------------------
# Libraries: fit on (fit rows, early-stopping rows), return predictions for the test rows
# (values for regression, class probabilities otherwise) and the rounds kept.

def _catboost_frame(X, cats):
    """CatBoost takes categories as integers or strings, not floats: codes with -1 missing."""
    X = X.copy()
    for c in cats:
        X[c] = X[c].cat.codes.astype("int64")
    return X


def fit_predict(lib, case, X_fit, y_fit, X_es, y_es, X_test, tarn_params=None, seed=SEED):
    task, k = case.task, case.num_class
    cats = [c for c in X_fit.columns if str(X_fit[c].dtype) == "category"]
    if lib.startswith("t"):
        from tarnlight.sklearn import TarnlightClassifier, TarnlightRegressor
        cls = TarnlightRegressor if task == "regression" else TarnlightClassifier
        model = cls(tier=int(lib[1:]), n_estimators=ROUNDS, learning_rate=LEARNING_RATE,
                    n_jobs=THREADS, random_state=seed)
        if tarn_params:  # estimator parameters by name, any other library key as extra_params
            known = model.get_params()
            model.set_params(**{k: v for k, v in tarn_params.items() if k in known},
                             extra_params={k: v for k, v in tarn_params.items() if k not in known})
        model.fit(X_fit, y_fit, eval_set=[(X_es, y_es)], early_stopping_rounds=PATIENCE)
        rounds = model.booster_.num_iterations()
    elif lib == "lightgbm":
        import lightgbm as lgb
        cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
        model = cls(n_estimators=ROUNDS, learning_rate=LEARNING_RATE, n_jobs=THREADS,
                    random_state=seed, verbose=-1)
        model.fit(X_fit, y_fit, eval_set=[(X_es, y_es)],
                  callbacks=[lgb.early_stopping(PATIENCE, verbose=False)])
        rounds = model.best_iteration_
    elif lib == "xgboost":
        import xgboost as xgb
        cls = xgb.XGBRegressor if task == "regression" else xgb.XGBClassifier
        model = cls(n_estimators=ROUNDS, learning_rate=LEARNING_RATE, n_jobs=THREADS,
                    random_state=seed, tree_method="hist", enable_categorical=True,
                    early_stopping_rounds=PATIENCE)
        model.fit(X_fit, y_fit, eval_set=[(X_es, y_es)], verbose=False)
        rounds = model.best_iteration + 1
    elif lib == "catboost":
        import catboost as cb
        cls = cb.CatBoostRegressor if task == "regression" else cb.CatBoostClassifier
        model = cls(iterations=ROUNDS, learning_rate=LEARNING_RATE, thread_count=THREADS,
                    random_seed=seed, verbose=False, allow_writing_files=False,
                    cat_features=cats, early_stopping_rounds=PATIENCE)
        model.fit(_catboost_frame(X_fit, cats), y_fit,
                  eval_set=(_catboost_frame(X_es, cats), y_es))
        X_test = _catboost_frame(X_test, cats)
        rounds = model.get_best_iteration() + 1
    elif lib == "hgb":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        cls = HistGradientBoostingRegressor if task == "regression" else \
            HistGradientBoostingClassifier
        model = cls(max_iter=ROUNDS, learning_rate=LEARNING_RATE, early_stopping=True,
                    n_iter_no_change=PATIENCE, random_state=seed,
                    categorical_features="from_dtype")
        model.fit(X_fit, y_fit, X_val=X_es, y_val=y_es)
        rounds = model.n_iter_
    else:
        raise ValueError(f"unknown library {lib!r}")
    pred = model.predict(X_test) if task == "regression" else model.predict_proba(X_test)
    return pred, int(rounds)


# ---------------------------------------------------------------------------------------------
# Running

def run(case_names, libs, out_path, tarn_params=None, seeds=1, fold_seed=SEED):
    done = set()
    if out_path.exists():
        for line in out_path.read_text().splitlines():
            r = json.loads(line)
            if r.get("fold_seed", SEED) == fold_seed:
                done.add((r["case"], r["lib"], r["fold"], r.get("seed", SEED)))
    with out_path.open("a") as out:
        for name in case_names:
            case = cv_data.load(name)
            y = case.y
            for fold, (train_idx, test_idx) in enumerate(folds(case.task, y, seed=fold_seed)):
                fit_idx, es_idx = inner_split(train_idx, fold_seed + fold)
                X = case.X
                parts = (X.iloc[fit_idx], y[fit_idx], X.iloc[es_idx], y[es_idx], X.iloc[test_idx])
                for lib, seed in [(lib, seed) for lib in libs for seed in range(seeds)]:
                    if (name, lib, fold, seed) in done:
                        continue
                    start = time.perf_counter()
                    record = {"case": name, "task": case.task, "rows": len(y), "lib": lib,
                              "fold": fold}
                    if seed != SEED:
                        record["seed"] = seed  # the model seed; the folds stay those of SEED
                    if fold_seed != SEED:
                        record["fold_seed"] = fold_seed
                    if tarn_params and lib.startswith("t"):
                        record["params"] = tarn_params  # a trial's records name their change
                    try:
                        with warnings.catch_warnings():
                            warnings.simplefilter("ignore")
                            pred, rounds = fit_predict(lib, case, *parts, tarn_params, seed)
                        record.update(status="ok", rounds=rounds,
                                      score=score(case.task, y[test_idx], pred, case.num_class))
                    except Exception as e:  # noqa: BLE001 - a failed run is a record too
                        record.update(status="error", note=f"{type(e).__name__}: {e}"[:300])
                    record["seconds"] = round(time.perf_counter() - start, 3)
                    out.write(json.dumps(record) + "\n")
                    out.flush()
                    print(f"{name:16s} fold {fold} seed {seed} {lib:9s} "
                          f"{record.get('score', 'ERROR')} "
                          f"({record['seconds']} s)", flush=True)


# ---------------------------------------------------------------------------------------------
# The table

def load_records(path):
    return [json.loads(line) for line in Path(path).read_text().splitlines() if line.strip()]


def case_scores(records):
    """{case: {lib: score}} for the (case, lib) pairs whose every fold ran for every model seed
    they have: the mean over the seeds of the mean over the folds; plus {case: (task, rows)}."""
    by = {}
    info = {}
    for r in records:
        info[r["case"]] = (r["task"], r["rows"])
        by.setdefault(r["case"], {}).setdefault(r["lib"], {}).setdefault(
            r.get("seed", SEED), []).append(r["score"] if r["status"] == "ok" else None)
    scores = {}
    for case, libs in by.items():
        scores[case] = {lib: float(np.mean([np.mean(v) for v in per_seed.values()]))
                        for lib, per_seed in libs.items()
                        if all(len(v) == FOLDS and None not in v for v in per_seed.values())}
    return scores, info


def summary(scores, libs):
    """Ranks per case (1 = best, ties share the mean rank) over `libs`, and the totals: mean
    rank and wins per library, the cases where the best Tarnlight tier beats the best peer, and
    the geometric mean of tier 0 over LightGBM. Cases missing a library are left out."""
    cases = [c for c in scores if all(lib in scores[c] for lib in libs)]
    ranks = {}
    for c in cases:
        values = sorted(scores[c][lib] for lib in libs)
        ranks[c] = {}
        for lib in libs:
            v = scores[c][lib]
            first = values.index(v)
            last = len(values) - 1 - values[::-1].index(v)
            ranks[c][lib] = (first + last) / 2 + 1
    totals = {lib: {"mean_rank": float(np.mean([ranks[c][lib] for c in cases])) if cases else
                    math.nan,
                    "wins": sum(1 for c in cases if ranks[c][lib] == min(ranks[c].values()))}
              for lib in libs}
    tiers = [lib for lib in libs if lib.startswith("t")]
    peers = [lib for lib in libs if not lib.startswith("t")]
    beats = sum(1 for c in cases if tiers and peers and
                min(scores[c][t] for t in tiers) < min(scores[c][p] for p in peers))
    ratio = math.nan
    if "t0" in libs and "lightgbm" in libs and cases:
        ratio = math.exp(np.mean([math.log(scores[c]["t0"] / scores[c]["lightgbm"])
                                  for c in cases]))
    return cases, ranks, totals, {"cases": len(cases), "tier_beats_peers": beats,
                                  "t0_over_lightgbm": ratio}


def markdown(records, libs, title):
    scores, info = case_scores(records)
    cases, ranks, totals, headline = summary(scores, libs)
    lines = [f"### {title}", "",
             "| case | task | rows | " + " | ".join(LABELS[lib] for lib in libs) + " |",
             "|---|---|---:|" + "---:|" * len(libs)]
    for c in sorted(scores, key=lambda c: (info[c][0], info[c][1])):
        cells = []
        for lib in libs:
            v = scores[c].get(lib)
            if v is None:
                cells.append("n/a")
                continue
            cell = f"{v:.4g}"
            if c in ranks and ranks[c][lib] == min(ranks[c].values()):
                cell = f"**{cell}**"
            cells.append(cell)
        lines.append(f"| {c} | {info[c][0]} | {info[c][1]} | " + " | ".join(cells) + " |")
    lines += ["", "| library | mean rank | wins |", "|---|---:|---:|"]
    for lib in libs:
        lines.append(f"| {LABELS[lib]} | {totals[lib]['mean_rank']:.2f} | {totals[lib]['wins']} |")
    lines += ["", f"Cases ranked: {headline['cases']}. The best Tarnlight tier beats the best "
              f"peer on {headline['tier_beats_peers']} of {headline['cases']}; tier 0 over "
              f"LightGBM, geometric mean of the score ratio: {headline['t0_over_lightgbm']:.4f}.",
              ""]
    return "\n".join(lines), headline, totals


def trial_ratios(records, before):
    """A trial against an earlier run, per library: the score ratio of every case both ran
    (trial / before), the geometric mean of the ratios and the number of cases made better.
    Lower is better for every case."""
    new, _ = case_scores(records)
    old, _ = case_scores(before)
    out = {}
    for case in sorted(new):
        for lib, value in new[case].items():
            if lib in old.get(case, {}):
                out.setdefault(lib, {})[case] = value / old[case][lib]
    return {lib: {"ratios": ratios,
                  "geometric_mean": math.exp(np.mean([math.log(r) for r in ratios.values()])),
                  "better": sum(1 for r in ratios.values() if r < 1)}
            for lib, ratios in out.items()}


def libs_in(records):
    present = {r["lib"] for r in records}
    return [lib for lib in LIBS + ("t3",) if lib in present]


def main():
    parser = argparse.ArgumentParser(description="Real-data cross-validation of every library.")
    parser.add_argument("--cases", default=",".join(cv_data.CASES))
    parser.add_argument("--libs", default=",".join(LIBS))
    parser.add_argument("--out", help="result file name under bench/results (without .jsonl), "
                        "or a path when it holds a slash; default <date>-cv")
    parser.add_argument("--tarn-params", help="JSON object of Tarnlight parameters for a trial "
                        "(estimator names or library keys)")
    parser.add_argument("--seeds", type=int, default=1, help="run every library with model "
                        "seeds 0..N-1 on the same folds; a case's score is the mean over the "
                        "seeds (default 1)")
    parser.add_argument("--fold-seed", type=int, default=SEED, help="seed of the folds and "
                        "the early-stopping splits (default 0; keep one per result file)")
    parser.add_argument("--table", help="write the table of a result file instead of running")
    parser.add_argument("--trial", help="with --before: the score ratios of a trial's result "
                        "file against the earlier run, per case and library")
    parser.add_argument("--before", help="with --table or --trial: an earlier result file")
    parser.add_argument("--name", help="with --trial: only the records of this trial name (a "
                        "file of several trials names each record's trial)")
    parser.add_argument("--before-name", help="with --trial: only the records of this trial "
                        "name in the --before file")
    parser.add_argument("--md", help="with --table: write the Markdown here")
    args = parser.parse_args()
    if args.trial:
        if not args.before:
            sys.exit("--trial needs --before")
        def named(path, name):
            records = load_records(path)
            if name:
                records = [r for r in records if r.get("trial") == name]
                if not records:
                    sys.exit(f"no records of trial {name!r} in {path}")
            return records
        records = named(args.trial, args.name)
        for lib, r in trial_ratios(records, named(args.before, args.before_name)).items():
            print(f"{LABELS.get(lib, lib)}: geometric mean {r['geometric_mean']:.4f}, better on "
                  f"{r['better']} of {len(r['ratios'])}")
            for case, ratio in r["ratios"].items():
                print(f"  {case:16s} {ratio:.4f}")
        return
    if args.table:
        parts = ["# Real-data cross-validation", "",
                 f"{FOLDS} folds, learning rate {LEARNING_RATE}, at most {ROUNDS} rounds, "
                 f"patience {PATIENCE} on an inner {int(INNER_VALID * 100)} % split of each "
                 f"training fold, {THREADS} threads. Scores: RMSE (regression), log-loss "
                 "(binary, multiclass), mean over the folds; bold marks the best of a case.", ""]
        runs = ([("Before", args.before)] if args.before else []) + [
            ("After" if args.before else "Results", args.table)]
        before = load_records(args.before) if args.before else []
        for title, path in runs:
            records = load_records(path)
            own = {r["lib"] for r in records}
            borrowed = [lib for lib in PEERS if lib not in own and
                        any(r["lib"] == lib for r in before)]
            title = f"{title} ({Path(path).name}"
            if path == args.table and borrowed:
                # The peers do not depend on Tarnlight: a run of the Tarnlight tiers alone is
                # ranked against the peer records of the earlier run.
                records = records + [r for r in before if r["lib"] in borrowed]
                title += "; " + ", ".join(LABELS[lib] for lib in borrowed) + " from the Before run"
            text, _, _ = markdown(records, libs_in(records), title + ")")
            parts.append(text)
        text = "\n".join(parts)
        if args.md:
            Path(args.md).write_text(text)
        print(text)
        return
    name = args.out or f"{datetime.date.today().isoformat()}-cv"
    RESULTS_DIR.mkdir(exist_ok=True)
    cases = list(cv_data.HELDOUT) if args.cases == "heldout" else args.cases.split(",")
    unknown = [c for c in cases if c not in cv_data.CASES and c not in cv_data.HELDOUT]
    if unknown:
        sys.exit(f"unknown cases: {unknown}")
    out_path = Path(name) if "/" in name else RESULTS_DIR / f"{name}.jsonl"
    run(cases, args.libs.split(","), out_path,
        json.loads(args.tarn_params) if args.tarn_params else None, args.seeds, args.fold_seed)


if __name__ == "__main__":
    main()
