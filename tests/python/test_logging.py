"""The library's log lines on the tarnlight logger: levels mapped, verbose setting the logger's
level for a call, applications routing and silencing them, lines from other threads delivered
once without a deadlock, and the command line keeping standard error."""

import logging
import sys
import threading

import numpy as np
import pytest

import _tarnlight
import tarnlight
from tarnlight.cli import main

logger = logging.getLogger("tarnlight")


@pytest.fixture
def records():
    """The records the tarnlight logger emits during the test (at any level it lets through),
    collected by a handler of its own; the logger's level is restored afterwards."""
    collected = []

    class Collect(logging.Handler):
        def emit(self, record):
            collected.append(record)

    handler = Collect(logging.DEBUG)
    saved = logger.level
    logger.addHandler(handler)
    yield collected
    logger.removeHandler(handler)
    logger.setLevel(saved)


def _data(n=120):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 3)).astype(np.float32)
    return X, (X[:, 0] > 0).astype(np.float32)


def test_levels_are_mapped_and_standard_error_stays_clean(records, capfd):
    logger.setLevel(logging.DEBUG)
    _tarnlight.Config.from_dict({"zzz": "1"})            # a WARN line
    X, y = _data()
    _tarnlight.Dataset.build(X, y, params={"tier": "0"})  # an INFO line
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.WARNING, "Unknown parameter zzz"),
        (logging.INFO, "Dataset built: 120 samples, 3 features, 1 tokens")]
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("application_level, verbose, infos", [
    (logging.NOTSET, None, False),   # no level and no verbose: quiet
    (logging.INFO, None, True),      # the application's level stands
    (logging.ERROR, None, False),    # ... also to silence
    (logging.ERROR, 1, True),        # verbose asks for INFO for the call
    (logging.DEBUG, 0, False),       # verbose=0 asks for warnings only
    (logging.NOTSET, -1, False),
])
def test_verbose_sets_the_logger_level_for_the_call(records, application_level, verbose, infos):
    logger.setLevel(application_level)
    X, y = _data()
    params = {"objective": "binary", "num_iterations": 2, "zzz": 1}
    if verbose is not None:
        params["verbose"] = verbose
    tarnlight.train(params, tarnlight.Dataset(X, y, params=params))
    assert any(r.levelno == logging.INFO for r in records) == infos
    # The unknown key's warning passes every level but ERROR's.
    warned = any(r.getMessage() == "Unknown parameter zzz" for r in records)
    assert warned == (application_level < logging.ERROR or verbose is not None)
    assert logger.level == application_level


def test_estimator_verbose_and_a_handler_that_raises(records, monkeypatch):
    from tarnlight.sklearn import TarnlightClassifier

    X, y = _data()
    TarnlightClassifier(n_estimators=2, verbose=True).fit(X, y)
    assert any(r.getMessage().startswith("Dataset built") for r in records)

    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("broken handler")

    # A handler's exception is reported as unraisable and training goes on.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    broken = Broken()
    logger.addHandler(broken)
    try:
        model = TarnlightClassifier(n_estimators=2, verbose=True).fit(X, y)
    finally:
        logger.removeHandler(broken)
    assert model.booster_.num_iterations() == 2
    assert unraisable and all(str(u.exc_value) == "broken handler" for u in unraisable)


@pytest.mark.parametrize("release", [True, False], ids=["lock-released", "lock-held"])
def test_lines_from_worker_threads_arrive_once(records, release):
    """OpenMP workers log while the interpreter lock is released by the calling thread, or held
    by it: every line arrives exactly once and nothing deadlocks."""
    logger.setLevel(logging.INFO)
    done = threading.Event()

    def run():
        _tarnlight._log_from_threads(400, 4, release)
        done.set()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout=60)
    assert done.is_set(), "logging from worker threads deadlocked"
    messages = sorted(r.getMessage() for r in records)
    assert messages == sorted(f"line {i}" for i in range(400))


def test_training_in_threads_while_the_main_thread_holds_the_lock(records):
    """Two boosters train on two Python threads (2 OpenMP threads each) while the main thread
    keeps running Python code; each run's lines all reach the logger."""
    logger.setLevel(logging.INFO)
    X, y = _data(400)
    params = {"objective": "binary", "num_iterations": "5", "num_threads": "2"}
    boosters = [_tarnlight.Booster(_tarnlight.Dataset.build(X, y, params=params), params)
                for _ in range(2)]
    records.clear()
    threads = [threading.Thread(target=b.train, daemon=True) for b in boosters]
    for t in threads:
        t.start()
    spins = 0
    while any(t.is_alive() for t in threads) and spins < 10**8:
        spins += 1  # hold the lock in Python bytecode
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "training deadlocked"
    complete = [r for r in records if r.getMessage().startswith("Training complete")]
    assert len(complete) == 2


def test_command_line_keeps_standard_error(tmp_path, records, capfd):
    X, y = _data()
    path = tmp_path / "t.csv"
    np.savetxt(path, np.c_[y, X], delimiter=",", comments="", header="y,a,b,c")
    assert main(["train", str(path), "-o", str(tmp_path / "m.tarn"), "objective=binary",
                 "num_iterations=2", "zzz=1"]) == 0
    err = capfd.readouterr().err
    assert "[TARNLIGHT WARN]  Unknown parameter zzz" in err
    assert "[TARNLIGHT INFO]  Dataset built: 120 samples, 3 features" in err
    assert records == []
    # Afterwards the package's lines go to the logger again.
    _tarnlight.Config.from_dict({"zzz": "1"})
    assert [r.getMessage() for r in records] == ["Unknown parameter zzz"]
