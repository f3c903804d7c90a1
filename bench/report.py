"""The benchmark's reports: ratio columns against the reference library, the Markdown tables (one
per case, holding only the records measured for that case) and the PNG plots.

A record is one run_one.py result completed by the driver with case, task, rows, synthetic,
library, variant and load_before.
"""

import metrics

REFERENCE = "lightgbm"  # the ratio columns divide by this library's numbers
TASKS = ("regression", "binary", "multiclass", "ranking")


def label(library, variant):
    return f"{library} t{variant}" if variant is not None else library


def add_ratios(records):
    """Construction time, training time, prediction throughput and peak memory relative to the
    reference library on the same case in the same run (times and memory: lower is better;
    throughput: higher). A case without a reference record gets no ratios."""
    ref = {r["case"]: r for r in records if r["library"] == REFERENCE and r["status"] == "ok"}
    for r in records:
        base = ref.get(r["case"])
        if r["status"] != "ok" or base is None:
            continue
        r["train_time_ratio"] = r["train_s"] / base["train_s"]
        r["predict_throughput_ratio"] = r["predict_rows_per_s"] / base["predict_rows_per_s"]
        r["peak_rss_ratio"] = r["peak_rss_mb"] / base["peak_rss_mb"]
        if r.get("construct_s") is not None and base.get("construct_s"):
            r["construct_time_ratio"] = r["construct_s"] / base["construct_s"]


def records_by_case(records):
    """{case: its records} in the order the cases were run. Every record of a case must agree
    on the task and the training rows: a record that does not belongs to another case, and
    putting it in this case's table would show that case's numbers under this one's title."""
    cases = {}
    for r in records:
        cases.setdefault(r["case"], []).append(r)
    for case, rows in cases.items():
        kinds = {(r["task"], r["rows"]) for r in rows}
        if len(kinds) > 1:
            raise ValueError(f"records of case {case} disagree on task and rows: {sorted(kinds)}")
    return cases


def _fmt(value, digits=4):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.{digits}g}"
    return str(value)


def _load_note(results):
    loads = [r["load_before"] for r in results if "load_before" in r]
    return (f"Machine load (1-minute average) before the runs: {min(loads):.1f} to "
            f"{max(loads):.1f}." if loads else "")


def _case_table(case, rows):
    first = rows[0]
    metric_names = list(next((r["metrics"] for r in rows if r["status"] == "ok"), {}))
    lines = [f"## {case} ({first['task']}, {first['rows']:,} training rows)", "",
             "| library | build s | x LGBM | train s | x LGBM | predict rows/s | x LGBM | peak MB "
             "| x LGBM | +MB | " + " | ".join(metric_names) + " | best | iters | n |",
             "|---" * (13 + len(metric_names)) + "|"]
    for r in rows:
        name = label(r["library"], r["variant"])
        if r["status"] != "ok":
            lines.append(f"| {name} | {r['status']}: {r['note']} |")
            continue
        build = r.get("construct_s")
        cells = [name, "-" if build is None else f"{build:.3g}",
                 _fmt(r.get("construct_time_ratio"), 3),
                 f"{r['train_s']:.2f}", _fmt(r.get("train_time_ratio"), 3),
                 f"{r['predict_rows_per_s']:,.0f}", _fmt(r.get("predict_throughput_ratio"), 3),
                 f"{r['peak_rss_mb']:.0f}", _fmt(r.get("peak_rss_ratio"), 3),
                 f"{r['peak_rss_mb'] - r['baseline_rss_mb']:.0f}"]
        cells += [_fmt(r["metrics"].get(m)) for m in metric_names]
        cells += [_fmt(r["best_iteration"]), _fmt(r["num_iterations"]),
                  str(len(r["train_s_all"]))]
        lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


def markdown(report):
    env, s = report["environment"], report["settings"]
    omp = report.get("omp_wait_policy")
    lines = [f"# Benchmark {report['date']}{' (quick)' if report['quick'] else ''}", "",
             f"Settings: {s['num_leaves']} leaves, {s['max_bin']} bins, learning rate "
             f"{s['learning_rate']}, at most {s['iterations']} iterations, early stopping after "
             f"{s['early_stopping_rounds']} rounds on the validation split, {s['threads']} "
             "threads" + (f", OMP_WAIT_POLICY={omp} for every library" if omp else "") +
             f". Tarnlight {env['tarnlight_commit']}; Python {env['python']}; "
             f"{env['cpu']} ({env['cores']} cores). {_load_note(report['results'])}", "",
             "Ratios (x LGBM) divide by LightGBM's number on the same case in the same run: "
             "construction time, training time and peak memory (lower is better), prediction "
             "throughput (higher is better). Build s: building the binned training set alone, "
             "the fastest of up to n builds (LightGBM `Dataset(...).construct()`, Tarnlight "
             "`Dataset.build`, XGBoost `QuantileDMatrix`, CatBoost `Pool.quantize`; '-' where "
             "the library has no public step of its own); training time includes it. Train s: "
             f"the fastest of the n trainings (up to {report['repeats']}, fewer once 20 s were "
             "spent). +MB: peak memory above the process's size after importing the library and "
             "loading the data. Metrics are on the held-out test split. Iters: iterations in "
             "the final model (Tarnlight, XGBoost and CatBoost cut back to the best one; "
             "LightGBM and HistGradientBoosting keep the rounds after it).", ""]
    for case, rows in records_by_case(report["results"]).items():
        lines += _case_table(case, rows)
    paths = {r["library"]: r["predict_path"] for r in report["results"] if "predict_path" in r}
    if paths:
        lines += ["Prediction throughput is measured through these calls, on a C-contiguous "
                  "float32 matrix of the training rows:", "",
                  "| library | prediction call |", "|---|---|"]
        lines += [f"| {lib} | {call} |" for lib, call in paths.items()]
        lines.append("")
    return "\n".join(lines)


def write_markdown(path, report):
    path.write_text(markdown(report))


def write_plots(stem, report):
    """stem-time.png: training time and prediction throughput against rows per synthetic task;
    stem-metric.png: the main held-out metric per case, one dot per library and tier."""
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

    cases = records_by_case(ok)
    if cases:
        ncols = min(4, len(cases))
        nrows = (len(cases) + ncols - 1) // ncols
        fig, axes = plt.subplots(nrows, ncols, figsize=(4 * ncols, 3.2 * nrows), squeeze=False)
        for ax in axes.flat[len(cases):]:
            ax.set_visible(False)
        for ax, (case, rows) in zip(axes.flat, cases.items()):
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
