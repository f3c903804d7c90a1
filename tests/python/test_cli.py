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
