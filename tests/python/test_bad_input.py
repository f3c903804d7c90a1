"""Bad or odd input through _tarnlight, the estimators and the command line: a clear error (with
the offending value and row) instead of a crash or a quietly wrong model; Ctrl-C stops training;
saving never leaves a partial file; the CLI matches prediction columns by name."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

import _tarnlight
from tarnlight import TarnlightClassifier
from tarnlight.cli import main

P = {"objective": "binary", "num_iterations": "5", "min_data_in_leaf": "5",
     "token_num_leaves": "7", "gate_num_leaves": "7", "num_tokens": "4"}
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def data(n=200, f=6, seed=0):
    X = np.random.default_rng(seed).normal(size=(n, f)).astype(np.float32)
    return X, (X[:, 0] > 0).astype(np.float32)


def with_value(array, row, value):
    array = np.array(array, dtype=np.float32)
    array[row] = value
    return array


def train(X, y, params=P, valid=None, weights=None, categorical=()):
    ds = _tarnlight.Dataset._build(X, y, weights, None, params, list(categorical))
    booster = _tarnlight.Booster(ds, params)
    if valid is not None:
        booster.add_valid(valid(ds))
    booster.train()
    return booster


X, Y = data()
FIRST_ONE, FIRST_ZERO = int(np.argmax(Y == 1)), int(np.argmax(Y == 0))
CODES = np.abs(np.round(X))
BUILD_ALONE = "build it from the training dataset with build_like"

# (name, action, expected message); each action would once have crashed or trained wrongly.
CASES = [
    ("validation set with fewer columns",
     lambda: train(X, Y, valid=lambda ds: _tarnlight.Dataset.build(X[:, :3], Y, params=P)),
     "the validation dataset has 3 features, the training dataset 6; " + BUILD_ALONE),
    ("validation set with one column",
     lambda: train(X, Y, valid=lambda ds: _tarnlight.Dataset.build(X[:, :1], Y, params=P)),
     "the validation dataset has 1 features, the training dataset 6"),
    ("validation set binned on its own",
     lambda: train(X, Y, valid=lambda ds: _tarnlight.Dataset.build(X * 3, Y, params=P)),
     "the validation dataset was binned on its own"),
    ("binary labels 0 and 2", lambda: train(X, Y * 2),
     f"training label 2 at row {FIRST_ONE}: binary labels must be 0 or 1"),
    ("binary labels -1 and 1", lambda: train(X, Y * 2 - 1),
     f"training label -1 at row {FIRST_ZERO}: binary labels must be 0 or 1"),
    ("binary validation label", lambda: train(X, Y, valid=lambda ds: ds.build_like(
        X, with_value(Y, 7, 0.5))), "validation label 0.5 at row 7"),
    ("negative weights", lambda: train(X, Y, weights=np.full(200, -1.0)),
     "weight -1 at row 0: sample weights must be finite and non-negative"),
    ("NaN weight", lambda: train(X, Y, weights=with_value(np.ones(200), 5, np.nan)),
     "weight NaN at row 5"),
    ("all weights zero", lambda: train(X, Y, weights=np.zeros(200)),
     "every sample weight is 0, so no row would count: give the rows that should count a "
     "positive weight, or pass no weights to weigh every row equally"),
    ("NaN label", lambda: train(X, with_value(Y, 11, np.nan)),
     "training label NaN at row 11: labels must be finite numbers"),
    ("infinite regression label",
     lambda: train(X, with_value(Y, 3, np.inf), {**P, "objective": "regression"}),
     "training label inf at row 3: labels must be finite numbers"),
    ("NaN learning rate", lambda: train(X, Y, {**P, "learning_rate": "nan"}),
     "learning_rate is NaN; it must be a number"),
    ("fractional class label",
     lambda: train(X, with_value(Y, 4, 0.9), {**P, "objective": "multiclass", "num_class": "2"}),
     "training label 0.9 at row 4: multiclass labels must be class numbers 0..1 (num_class=2)"),
    ("multiclass without num_class", lambda: train(X, Y, {**P, "objective": "multiclass"}),
     "objective=multiclass needs num_class, the number of classes (2 or more); num_class is 1"),
    ("negative category", lambda: train(with_value(CODES, (9, 2), -1), Y, categorical=[2]),
     "categorical feature 2 holds -1 at row 9: category values must be whole numbers"),
    ("fractional category", lambda: train(with_value(CODES, (5, 0), 2.5), Y, categorical=[0]),
     "categorical feature 0 holds 2.5 at row 5"),
    ("fractional validation category", lambda: train(CODES, Y, categorical=[0], valid=lambda ds:
        ds.build_like(with_value(CODES, (8, 0), 0.5), Y)),
     "categorical feature 0 holds 0.5 at row 8"),
]


@pytest.mark.parametrize("action, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_is_rejected_before_training(action, message, capfd):
    with pytest.raises(RuntimeError) as error:
        action()
    assert message in str(error.value)
    capfd.readouterr()


def test_missing_categories_and_a_shared_binning_still_train():
    codes = CODES.copy()
    codes[::7, 1] = np.nan
    booster = train(codes, Y, categorical=[1],
                    valid=lambda ds: ds.build_like(codes[:50], Y[:50]))
    assert booster.num_iterations() == 5


# ----- Ctrl-C -----

LONG_FIT = textwrap.dedent("""
    import sys, time
    import numpy as np
    import _tarnlight
    X = np.random.default_rng(0).normal(size=(20000, 20)).astype(np.float32)
    y = (X[:, 0] > 0).astype(np.float32)
    params = {"objective": "binary", "num_iterations": "100000", "tier": sys.argv[1],
              "icl_epochs": "100000"}
    booster = _tarnlight.Booster(_tarnlight.Dataset.build(X, y, params=params), params)
    print("training", flush=True)
    try:
        booster.train()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", booster.num_iterations(), flush=True)
        sys.exit(7)
    """)


def interrupt_after_start(command, marker, env=None):
    """Starts command, sends SIGINT a second after marker appears on its standard output (or
    error), and returns (exit code, output). The run would take hours: ending within the
    60-second wait shows that the interrupt was seen (how soon depends on the machine's load
    and the build, so it is not timed here)."""
    # A test run started in the background of a shell without job control inherits SIGINT
    # ignored, and so would the child (Python keeps an ignored SIGINT ignored): give the child
    # the default disposition, as a terminal would.
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, env=env,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    lines = []
    while True:
        line = process.stdout.readline()
        assert line, "exited before it started training: " + "".join(lines)
        lines.append(line)
        if marker in line:
            break
    time.sleep(1.0)
    assert process.poll() is None, "training ended before the interrupt"
    process.send_signal(signal.SIGINT)
    try:
        rest, _ = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError("still training 60 s after SIGINT") from None
    return process.returncode, "".join(lines) + rest


@pytest.mark.parametrize("tier", ["2", "5"])
def test_ctrl_c_stops_a_python_fit(tier):
    code, output = interrupt_after_start(
        [sys.executable, "-c", LONG_FIT, tier], "training", env=_env())
    # The booster keeps the model it had before train(): none.
    assert code == 7 and "KeyboardInterrupt 0" in output, output


def test_ctrl_c_stops_the_command_line(tmp_path):
    rng = np.random.default_rng(1)
    table = rng.normal(size=(20000, 10))
    np.savetxt(tmp_path / "big.csv", table, delimiter=",", header=",".join(
        ["y"] + [f"x{j}" for j in range(9)]), comments="", fmt="%.4f")
    model = tmp_path / "model.tarn"
    code, output = interrupt_after_start(
        [sys.executable, "-m", "tarnlight", "train", str(tmp_path / "big.csv"), "-o", str(model),
         "objective=regression", "num_iterations=100000"], "Dataset built", env=_env())
    assert code == 130, output
    assert output.splitlines()[-1] == "tarnlight: interrupted; nothing was written"
    assert "Traceback" not in output
    assert sorted(os.listdir(tmp_path)) == ["big.csv"]


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return env


# ----- saving -----

def test_failed_save_leaves_the_old_model(tmp_path):
    """A save that fails part way (the file size limit is hit while writing) keeps the old file
    and leaves no temporary file; so does a save over a folder."""
    path = tmp_path / "model.tarn"
    small = train(X, Y)
    small.save_model(str(path))
    old = path.read_bytes()
    script = textwrap.dedent(f"""
        import resource, signal, numpy as np, _tarnlight
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        X = np.random.default_rng(0).normal(size=(500, 6)).astype(np.float32)
        y = (X[:, 0] > 0).astype(np.float32)
        params = {{"objective": "binary", "num_iterations": "60"}}
        booster = _tarnlight.Booster(_tarnlight.Dataset.build(X, y, params=params), params)
        booster.train()
        resource.setrlimit(resource.RLIMIT_FSIZE, ({len(old) + 100}, resource.RLIM_INFINITY))
        try:
            booster.save_model({str(path)!r})
        except RuntimeError as error:
            print(error)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=_env())
    assert f"Cannot write model file: {path} (write: File too large)" in result.stdout, result
    assert path.read_bytes() == old
    (tmp_path / "folder" / "inside").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="Cannot write model file"):
        small.save_model(str(tmp_path / "folder"))
    assert sorted(os.listdir(tmp_path)) == ["folder", "model.tarn"]


def test_cli_checks_the_output_before_training(tmp_path, capfd):
    np.savetxt(tmp_path / "t.csv", np.c_[Y, X], delimiter=",", comments="",
               header=",".join(["y"] + [f"x{j}" for j in range(6)]))
    for output, reason in [(tmp_path / "none" / "m.tarn", "No such file or directory"),
                           (tmp_path, "it is a folder")]:
        assert main(["train", str(tmp_path / "t.csv"), "-o", str(output), "objective=binary"]) == 1
        err = capfd.readouterr().err
        assert err == f"tarnlight: error: cannot write {output}: {reason}\n"


def test_quiet_estimator_saves_quietly(tmp_path, library_log):
    for verbose, lines in [(False, 0), (True, 1)]:
        model = TarnlightClassifier(n_estimators=3, verbose=verbose).fit(X, Y)
        library_log()
        model.booster_.save_model(str(tmp_path / "m.tarn"))
        err = "\n".join(library_log())
        assert err.count("Model saved to") == lines, err


# ----- prediction columns by name -----

@pytest.fixture
def csv_model(tmp_path):
    """A model trained by the CLI on columns a, y, b, c, d, and its training table."""
    rng = np.random.default_rng(3)
    F = rng.normal(size=(300, 4))
    y = (F[:, 0] - 2 * F[:, 3] > 0).astype(int)
    frame = pd.DataFrame({"a": F[:, 0], "y": y, "b": F[:, 1], "c": F[:, 2], "d": F[:, 3]})
    frame.to_csv(tmp_path / "train.csv", index=False)
    model = tmp_path / "model.tarn"
    assert main(["train", str(tmp_path / "train.csv"), "--label", "y", "-o", str(model),
                 "objective=binary", "num_iterations=20", "--quiet"]) == 0
    return tmp_path, model, frame


def test_cli_predict_matches_columns_by_name(csv_model, capfd):
    folder, model, frame = csv_model
    with open(model, "rb") as handle:
        booster = _tarnlight.Booster._from_bytes(handle.read())
    assert booster.feature_names() == ["a", "b", "c", "d"] and booster.label_name() == "y"
    expected = booster.predict(frame[["a", "b", "c", "d"]].to_numpy(np.float32))
    # The label column is left out without --label, other columns are ignored, and the order
    # of the columns does not matter.
    frame.assign(extra=1.0)[["d", "extra", "c", "y", "b", "a"]].to_csv(
        folder / "shuffled.csv", index=False)
    assert main(["predict", str(model), str(folder / "shuffled.csv"),
                 "-o", str(folder / "p.csv")]) == 0
    scores = pd.read_csv(folder / "p.csv")["score"].to_numpy()
    np.testing.assert_array_equal(scores, expected)

    frame[["a", "b", "d"]].to_csv(folder / "short.csv", index=False)
    capfd.readouterr()
    assert main(["predict", str(model), str(folder / "short.csv"),
                 "-o", str(folder / "p2.csv")]) == 1
    assert capfd.readouterr().err == (f"tarnlight: error: {folder / 'short.csv'} has no column "
                                      "'c', a feature the model was trained on\n")
    assert not (folder / "p2.csv").exists()


def test_model_without_names_predicts_by_position_with_a_warning(csv_model, capfd):
    folder, _, frame = csv_model
    features = frame[["a", "b", "c", "d"]].to_numpy(np.float32)
    booster = train(features, frame["y"].to_numpy(np.float32), {**P, "num_tokens": "2"})
    booster.save_model(str(folder / "old.tarn"))
    frame[["a", "b", "c", "d"]].to_csv(folder / "features.csv", index=False)
    capfd.readouterr()
    assert main(["predict", str(folder / "old.tarn"), str(folder / "features.csv"),
                 "-o", str(folder / "p.csv")]) == 0
    assert "stores no feature names (an older model file); the columns of" in capfd.readouterr().err
    np.testing.assert_array_equal(pd.read_csv(folder / "p.csv")["score"].to_numpy(),
                                  booster.predict(features))


def test_estimators_keep_the_frame_column_names():
    frame = pd.DataFrame(X[:, :3], columns=["p", "q", "r"])
    model = TarnlightClassifier(n_estimators=3).fit(frame, pd.Series(Y, name="target"))
    assert model.booster_.feature_names() == ["p", "q", "r"]
    assert model.booster_.label_name() == "target"
    restored = _tarnlight.Booster._from_bytes(model.booster_._save_bytes())
    assert restored.feature_names() == ["p", "q", "r"]
    assert TarnlightClassifier(n_estimators=3).fit(X, Y).booster_.feature_names() == []


# ----- unaligned buffers -----

def test_unaligned_arrays_train_and_predict_as_aligned_ones():
    # A buffer unpickled from a byte stream can start at any byte; the library reads typed
    # values, so such arrays are copied to aligned memory first (the sanitizer build checks
    # the reads).
    def unaligned(a):
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
        out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
        out.flags.writeable = True
        out[...] = a
        assert not out.flags.aligned
        return out

    aligned = train(X, Y)
    moved = train(unaligned(X), unaligned(Y))
    assert moved._save_bytes() == aligned._save_bytes()
    np.testing.assert_array_equal(moved.predict(unaligned(X)), aligned.predict(X))
