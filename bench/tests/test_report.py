"""The report writer: each case's table holds the records of that case alone, and its ratio
columns divide by that case's reference run."""

import pytest

import data_gen
import report


def _record(case, library, train_s, variant=None, rows=1_000_000, task="binary", **extra):
    r = {"case": case, "task": task, "rows": rows, "synthetic": True, "library": library,
         "variant": variant, "status": "ok", "train_s": train_s, "train_s_all": [train_s],
         "predict_rows_per_s": 1000.0 * train_s, "peak_rss_mb": 100.0 * train_s,
         "baseline_rss_mb": 10.0, "construct_s": train_s / 10, "best_iteration": 7,
         "num_iterations": 7, "metrics": {"logloss": train_s / 100, "auc": 0.5},
         "load_before": 1.0, "predict_path": f"{library}.predict"}
    r.update(extra)
    return r


def _tables(markdown):
    """{case heading: [the first cell of every table row]} per "## " section."""
    tables, current = {}, None
    for line in markdown.splitlines():
        if line.startswith("## "):
            current = tables.setdefault(line[3:].split(" (")[0], [])
        elif current is not None and line.startswith("| ") and not line.startswith("| library"):
            current.append([c.strip() for c in line.strip("|").split("|")])
        elif not line.strip().startswith("|") and line.strip():
            current = None
    return tables


def _report(records):
    report.add_ratios(records)
    return {"date": "2026-12-15T09:14:05", "quick": False, "repeats": 3,
            "omp_wait_policy": "PASSIVE", "results": records,
            "settings": {"num_leaves": 31, "max_bin": 255, "learning_rate": 0.1,
                         "iterations": 100, "early_stopping_rounds": 10, "threads": 2},
            "environment": {"tarnlight_commit": "abc", "python": "3.13", "cpu": "x",
                            "cores": 2}}


def test_each_case_table_holds_only_its_own_records():
    # A 1M run beside a 100k run of every library and a second seed of the 1M case: the peers
    # measured on 100k rows must not appear under binary-1M, nor the seeds share a table.
    records = [_record("binary-1M", "tarnlight", 20.0, variant=0),
               _record("binary-1M", "lightgbm", 10.0),
               _record("binary-100k", "lightgbm", 1.0, rows=100_000),
               _record("binary-100k", "catboost", 3.0, rows=100_000),
               _record("binary-100k", "sklearn_hgb", 1.5, rows=100_000, construct_s=None),
               _record("binary-1M-s1", "lightgbm", 12.0)]
    text = report.markdown(_report(records))
    tables = _tables(text)
    assert {case: [row[0] for row in rows] for case, rows in tables.items()} == {
        "binary-1M": ["tarnlight t0", "lightgbm"],
        "binary-100k": ["lightgbm", "catboost", "sklearn_hgb"],
        "binary-1M-s1": ["lightgbm"]}
    # Ratios come from the same case's LightGBM: build, train, predict, memory all 2x.
    t0 = tables["binary-1M"][0]
    assert (t0[1], t0[2], t0[3], t0[4], t0[6], t0[8]) == ("2", "2", "20.00", "2", "2", "2")
    assert tables["binary-100k"][1][4] == "3"
    assert tables["binary-100k"][2][1:3] == ["-", "-"]  # no construction step of its own
    assert "OMP_WAIT_POLICY=PASSIVE" in text
    assert "| catboost | catboost.predict |" in text


def test_records_of_one_case_that_disagree_on_the_data_are_refused():
    records = [_record("binary-1M", "lightgbm", 10.0),
               _record("binary-1M", "catboost", 3.0, rows=100_000)]
    with pytest.raises(ValueError, match="binary-1M"):
        report.markdown(_report(records))


def test_failed_runs_keep_their_row_and_get_no_ratio():
    records = [_record("binary-1M", "lightgbm", 10.0),
               {**_record("binary-1M", "xgboost", 0.0), "status": "error",
                "note": "timed out after 3600 s"}]
    text = report.markdown(_report(records))
    assert "| xgboost | error: timed out after 3600 s |" in text
    assert "train_time_ratio" not in records[1]


@pytest.mark.parametrize("rows,name", [(10_000, "10k"), (100_000, "100k"), (1_000_000, "1M"),
                                       (10_000_000, "10M"), (1_500_000, "1500k"),
                                       (2_500, "2500")])
def test_case_names_tell_every_size_apart(rows, name):
    assert data_gen.short_rows(rows) == name
    assert data_gen.parse_case_name(f"binary-{name}") == ("binary", rows)


@pytest.mark.parametrize("name", ["binary", "binary-", "binary-xk", "clustering-10k", "iris"])
def test_unknown_case_names_are_refused(name):
    with pytest.raises(ValueError, match="unknown case"):
        data_gen.parse_case_name(name)
