"""The tarnlight command: train from CSV (with validation, weights and query ids), predict scores
and probabilities, dump the summary, and usage errors instead of tracebacks."""

import csv
import subprocess
import sys

import numpy as np
import pytest

import _tarnlight
from tarnlight.cli import main

PARAMS = ["num_iterations=6", "learning_rate=0.3", "min_data_in_leaf=5", "token_num_leaves=7",
          "gate_num_leaves=7", "num_tokens=4"]


def write_csv(path, header, rows):
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)


def read_csv(path):
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    return rows[0], np.array(rows[1:], dtype=np.float64)


def load(path):
    with open(path, "rb") as handle:
        return _tarnlight.Booster._from_bytes(handle.read())


@pytest.fixture
def files(tmp_path):
    """train.csv and valid.csv: label column 'y' in the middle, a missing value spelled NA."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(240, 3))
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    rows = [[f"{a:.6f}", label, f"{b:.6f}", f"{c:.6f}"] for (a, b, c), label in zip(X, y)]
    rows[3][2] = "NA"
    write_csv(tmp_path / "train.csv", ["a", "y", "b", "c"], rows[:180])
    write_csv(tmp_path / "valid.csv", ["a", "y", "b", "c"], rows[180:])
    features = np.array([[r[0], r[2], r[3]] for r in rows], dtype=object)
    features[features == "NA"] = "nan"
    return tmp_path, features.astype(np.float32), y


def test_train_predict_dump(files, capsys):
    folder, X, y = files
    model = str(folder / "model.tarn")
    assert main(["train", str(folder / "train.csv"), "--label", "y", "objective=binary",
                 "--valid", str(folder / "valid.csv"), "-o", model, *PARAMS, "--quiet"]) == 0
    assert "6 iterations" in capsys.readouterr().out

    # The file is a model the library loads; the CLI's predictions are the booster's.
    booster = load(model)
    assert booster.num_iterations() == 6
    assert main(["predict", model, str(folder / "train.csv"), "--label", "y",
                 "-o", str(folder / "scores.csv")]) == 0
    header, scores = read_csv(folder / "scores.csv")
    assert header == ["score"]
    np.testing.assert_array_equal(scores[:, 0], booster.predict(X[:180]))
    assert np.mean((scores[:, 0] > 0) == y[:180]) > 0.8

    assert main(["predict", model, str(folder / "valid.csv"), "--label", "1", "--proba",
                 "-o", str(folder / "proba.csv")]) == 0
    header, proba = read_csv(folder / "proba.csv")
    assert header == ["proba_0", "proba_1"]
    np.testing.assert_array_equal(proba, booster.predict_proba(X[180:]))

    capsys.readouterr()
    assert main(["dump", model]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == ["Tarnlight model dump", "Blocks: 6", "C: 1"]
    assert len(lines) == 9 and all(line.startswith("Block P=4 H=2") for line in lines[3:])
    assert main(["dump", model, "-o", str(folder / "dump.txt")]) == 0
    assert (folder / "dump.txt").read_text().splitlines() == lines


def test_ranking_with_weights_and_query_ids(tmp_path):
    rng = np.random.default_rng(2)
    query = np.repeat(np.arange(20), 8)
    X = rng.normal(size=(len(query), 2))
    relevance = np.clip(np.round(1 + X[:, 0]), 0, 3)
    rows = [[q, r, 1.0 + (i % 2), a, b]
            for i, (q, r, (a, b)) in enumerate(zip(query, relevance, X))]
    write_csv(tmp_path / "rank.csv", ["qid", "rel", "w", "a", "b"], rows)
    model = str(tmp_path / "rank.tarn")
    assert main(["train", str(tmp_path / "rank.csv"), "--label", "rel", "--query", "qid",
                 "--weight", "w", "-o", model, "objective=lambdarank", *PARAMS, "--quiet"]) == 0
    expected = _tarnlight.Dataset.build(X, relevance, weights=1.0 + np.arange(len(X)) % 2,
                                        groups=np.full(20, 8), params={})
    reference = _tarnlight.Booster(expected, {"objective": "lambdarank",
                                              **dict(p.split("=") for p in PARAMS)})
    reference.train()
    booster = load(model)
    np.testing.assert_array_equal(booster.predict(X.astype(np.float32)), reference.predict(X))


@pytest.mark.parametrize("argv, message", [
    ([], "the following arguments are required: COMMAND"),
    (["fit", "x.csv"], "invalid choice: 'fit'"),
    (["train", "{train}"], "the following arguments are required: -o/--output"),
    (["train", "{train}", "-o", "m", "objective"], "unrecognized argument 'objective'"),
    (["train", "{train}", "-o", "m", "--lable", "y"], "unrecognized argument '--lable'"),
    (["predict", "{train}"], "the following arguments are required: data, -o/--output"),
    (["dump", "m", "extra"], "unrecognized arguments: extra"),
])
def test_bad_arguments_are_usage_errors(files, capsys, argv, message):
    folder, _, _ = files
    argv = [a.replace("{train}", str(folder / "train.csv")) for a in argv]
    with pytest.raises(SystemExit) as stop:
        main(argv)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: tarnlight")
    assert message in err


@pytest.mark.parametrize("argv, message", [
    (["train", "{train}", "-o", "{model}", "--label", "y"], "objective must be set"),
    (["train", "{train}", "-o", "{model}", "--label", "q", "objective=binary"], "no column 'q'"),
    (["train", "{folder}/none.csv", "-o", "{model}", "objective=binary"], "cannot read"),
    (["train", "{bad}", "-o", "{model}", "objective=binary"], "line 3, column 'b': 'x1'"),
    (["predict", "{train}", "{train}", "-o", "{model}"], "Invalid model file (bad magic)"),
    (["dump", "{folder}/none.tarn"], "cannot read"),
    (["predict", "{model}", "{short}", "-o", "{folder}/p.csv"],
     "short.csv has no column 'c', a feature the model was trained on"),
    (["train", "{train}", "-o", "{model}", "--label", "y", "objective=binary",
      "num_iterations=5abc"], "num_iterations: '5abc' is not an integer"),
    (["train", "{train}", "-o", "{model}", "--label", "y", "objective=binary",
      "force_deterministic=yes"], "force_deterministic: 'yes' is not a boolean"),
])
def test_data_and_library_errors_print_one_line(files, capsys, argv, message):
    folder, _, _ = files
    model = folder / "model.tarn"
    assert main(["train", str(folder / "train.csv"), "--label", "y", "-o", str(model),
                 "objective=binary", *PARAMS, "--quiet"]) == 0
    write_csv(folder / "bad.csv", ["a", "b"], [["1", "2"], ["3", "x1"]])
    write_csv(folder / "short.csv", ["a", "b"], [["1", "2"]])
    capsys.readouterr()
    values = {"train": folder / "train.csv", "model": model, "folder": folder,
              "bad": folder / "bad.csv", "short": folder / "short.csv"}
    assert main([a.format(**values) for a in argv] + ["--quiet"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tarnlight: error: ") and message in err
    assert len(err.strip().splitlines()) == 1


def test_unknown_parameter_warns_once(files, capfd):
    folder, _, _ = files
    assert main(["train", str(folder / "train.csv"), "--label", "y", "-o",
                 str(folder / "model.tarn"), "objective=binary", *PARAMS, "lerning_rate=0.3",
                 "--quiet"]) == 0
    # Other warnings (about the training itself) may come too; the unknown key is named once.
    unknown = [line for line in capfd.readouterr().err.splitlines() if "Unknown parameter" in line]
    assert unknown == [
        "[TARNLIGHT WARN]  Unknown parameter lerning_rate (did you mean learning_rate?)"]


def test_help_for_each_command_and_module_entry_point():
    for command in ([], ["train"], ["predict"], ["dump"]):
        result = subprocess.run([sys.executable, "-m", "tarnlight", *command, "--help"],
                                capture_output=True, text=True)
        assert result.returncode == 0
        assert result.stdout.startswith("usage: tarnlight")
    result = subprocess.run([sys.executable, "-m", "tarnlight", "train"], capture_output=True,
                            text=True)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr and "usage: tarnlight train" in result.stderr


# ----- data files: CSV / TSV readers, LibSVM, prediction in blocks -----

def _sparse_rows(n=150, seed=2):
    """Labels and a 4-column matrix with many zeros and a few missing values."""
    rng = np.random.default_rng(seed)
    X = np.where(rng.random((n, 4)) < 0.5, np.round(rng.normal(size=(n, 4)), 3), 0.0)
    y = (X[:, 0] - X[:, 1] > 0).astype(int)
    return X, y


COMMON_MISSING = ["NA", "null", "NaN", "?", "", "nan", "NULL"]


def _write_delimited(path, X, y, sep, missing_at=(), spellings=COMMON_MISSING):
    """A header y,a,b,c,d; cells in missing_at are written as missing-value spellings."""
    lines = [sep.join(["y", "a", "b", "c", "d"])]
    for i, (row, label) in enumerate(zip(X, y)):
        fields = [str(label)] + [repr(float(v)) for v in row]
        for k, (r, j) in enumerate(missing_at):
            if r == i:
                fields[j + 1] = spellings[k % len(spellings)]
        lines.append(sep.join(fields))
    path.write_text("\n".join(lines) + "\n")


def _write_libsvm(path, X, y, zero_based=False):
    offset = 0 if zero_based else 1
    lines = []
    for row, label in zip(X, y):
        pairs = [f"{j + offset}:{float(v)!r}" for j, v in enumerate(row) if v != 0]
        lines.append(" ".join([str(label)] + pairs) + "  # a comment")
    path.write_text("\n".join(lines) + "\n")


def _hide_modules(monkeypatch, *names):
    """Makes `import name` fail, as when the package is not installed."""
    for name in names:
        monkeypatch.setitem(sys.modules, name, None)


# The modules to hide so that each reader runs: pandas' comes first, then pyarrow's.
READERS = {"pandas": (), "pyarrow": ("pandas",), "plain": ("pyarrow", "pandas")}


DELIMITED = [("csv", ".csv", []), ("tsv", ".tsv", []), ("tsv", ".txt", ["--format", "tsv"])]
LIBSVM = [("libsvm", ".svm", []), ("libsvm0", ".data", ["--format", "libsvm", "--zero-based"])]


# Delimited files with each reader; LibSVM has one reader.
@pytest.mark.parametrize("fmt, suffix, extra, reader",
                         [(*case, reader) for case in DELIMITED for reader in READERS] +
                         [(*case, "pandas") for case in LIBSVM])
def test_every_file_format_and_reader_trains_and_predicts_alike(tmp_path, monkeypatch, capsys,
                                                                fmt, suffix, extra, reader):
    X, y = _sparse_rows()
    reference = tmp_path / "reference.csv"
    _write_delimited(reference, X, y, ",")
    args = ["objective=binary", *PARAMS, "--quiet"]
    assert main(["train", str(reference), "--label", "y", "-o", str(tmp_path / "r.tarn"),
                 *args]) == 0
    assert main(["predict", str(tmp_path / "r.tarn"), str(reference), "-o",
                 str(tmp_path / "r.csv"), "--quiet"]) == 0

    _hide_modules(monkeypatch, *READERS[reader])
    data = tmp_path / f"data{suffix}"
    if fmt.startswith("libsvm"):
        _write_libsvm(data, X, y, zero_based=fmt == "libsvm0")
    else:
        _write_delimited(data, X, y, "\t" if fmt == "tsv" else ",")
    assert main(["train", str(data), "--label", "y", "-o", str(tmp_path / "m.tarn"), *extra,
                 *args]) == 0
    assert main(["predict", str(tmp_path / "m.tarn"), str(data), "-o", str(tmp_path / "p.csv"),
                 *extra, "--quiet"]) == 0
    assert (tmp_path / "p.csv").read_text() == (tmp_path / "r.csv").read_text()
    capsys.readouterr()


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("spellings", ["common", "unusual"])
def test_missing_spellings_and_prediction_in_blocks(tmp_path, monkeypatch, reader, spellings):
    """Every missing-value spelling reads as NaN with each reader (the common ones without help
    from the plain reader, unusual cases through it), and scoring in blocks of 7 rows writes
    the scores of the whole matrix."""
    X, y = _sparse_rows(100)
    missing = [(i, i % 4) for i in range(0, 100, 3)]
    path = tmp_path / "d.csv"
    _write_delimited(path, X, y, ",", missing_at=missing,
                     spellings=COMMON_MISSING if spellings == "common" else ["Null", "nA", "NAN"])
    expected = X.copy()
    for i, j in missing:
        expected[i, j] = np.nan
    assert main(["train", str(path), "--label", "y", "-o", str(tmp_path / "m.tarn"),
                 "objective=binary", *PARAMS, "--quiet"]) == 0
    _hide_modules(monkeypatch, *READERS[reader])
    if reader != "plain" and spellings == "common":
        monkeypatch.setattr("tarnlight._files._plain_blocks", None)
    monkeypatch.setattr("tarnlight._files.BLOCK_ROWS", 7)
    assert main(["predict", str(tmp_path / "m.tarn"), str(path), "-o", str(tmp_path / "p.csv"),
                 "--proba", "--quiet"]) == 0
    header, values = read_csv(tmp_path / "p.csv")
    assert header == ["proba_0", "proba_1"]
    np.testing.assert_array_equal(values, load(tmp_path / "m.tarn").predict_proba(
        expected.astype(np.float32)))


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("lines, message", [
    (["y,a", "1,2", "0,x1"], "line 3, column 'a': 'x1' is not a number"),
    (["y,a", "1,2", "0,3,4"], "line 3: 3 fields, the header has 2"),
    (["y,a"], "has a header but no data rows"),
])
def test_bad_delimited_files_name_the_line(tmp_path, monkeypatch, capsys, reader, lines, message):
    """Each reader reports the plain reader's message, also when the bad line comes after the
    first block of a prediction."""
    _hide_modules(monkeypatch, *READERS[reader])
    monkeypatch.setattr("tarnlight._files.BLOCK_ROWS", 1)
    bad = tmp_path / "bad.csv"
    bad.write_text("\n".join(lines) + "\n")
    good = tmp_path / "good.csv"
    good.write_text("y,a\n" + "".join(f"{i % 2},{i}\n" for i in range(40)))
    assert main(["train", str(bad), "--label", "y", "-o", str(tmp_path / "m.tarn"),
                 "objective=binary"]) == 1
    assert message in capsys.readouterr().err
    assert main(["train", str(good), "--label", "y", "-o", str(tmp_path / "m.tarn"),
                 "objective=binary", "num_iterations=1", "--quiet"]) == 0
    assert main(["predict", str(tmp_path / "m.tarn"), str(bad), "-o",
                 str(tmp_path / "p.csv")]) == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "p.csv").exists()


@pytest.mark.parametrize("text, extra, message", [
    ("1 1:2 x\n", [], "line 1: 'x' is not index:value"),
    ("1 1:2\nz 1:3\n", [], "line 2: label 'z' is not a number"),
    ("1 0:2\n", [], "feature index 0 is out of range (indices are 1-based; pass --zero-based)"),
    ("1 qid:1 1:2\n0 1:3\n", [], "some lines have a qid and some do not"),
    ("1 1:2\n", ["--weight", "w"], "a LibSVM file gives query ids as qid:ID"),
])
def test_bad_libsvm_files(tmp_path, capsys, text, extra, message):
    path = tmp_path / "bad.svm"
    path.write_text(text)
    assert main(["train", str(path), "-o", str(tmp_path / "m.tarn"), "objective=binary",
                 *extra]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tarnlight: error: ") and message in err


def test_libsvm_query_ids_and_too_wide_prediction_rows(tmp_path, capsys):
    X, y = _sparse_rows(120)
    qids = np.repeat(np.arange(12), 10)
    path = tmp_path / "rank.svm"
    path.write_text("".join(
        f"{label} qid:{q} " + " ".join(f"{j + 1}:{float(v)!r}" for j, v in enumerate(row) if v)
        + "\n"
        for row, label, q in zip(X, y, qids)))
    csv_path = tmp_path / "rank.csv"
    np.savetxt(csv_path, np.c_[y, qids, X], delimiter=",", comments="", header="y,q,a,b,c,d",
               fmt="%.17g")
    args = ["objective=lambdarank", *PARAMS, "--quiet"]
    assert main(["train", str(path), "-o", str(tmp_path / "s.tarn"), *args]) == 0
    assert main(["train", str(csv_path), "--label", "y", "--query", "q", "-o",
                 str(tmp_path / "c.tarn"), *args]) == 0
    np.testing.assert_array_equal(load(tmp_path / "s.tarn").predict(X.astype(np.float32)),
                                  load(tmp_path / "c.tarn").predict(X.astype(np.float32)))
    (tmp_path / "wide.svm").write_text("1 5:1.5\n")
    assert main(["predict", str(tmp_path / "s.tarn"), str(tmp_path / "wide.svm"), "-o",
                 str(tmp_path / "p.csv")]) == 1
    assert "feature index 5 is past the 4 features of the model" in capsys.readouterr().err
