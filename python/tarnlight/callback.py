"""Callbacks of ``tarnlight.train`` and ``tarnlight.cv``: early stopping, evaluation logging and
recording, learning-rate schedules and the progress bar.

A callback is a callable taking a ``CallbackEnv``; one with ``before_iteration = True`` runs
before each iteration, the others after it. ``order`` sorts them. Raising ``EarlyStopException``
ends training at the iteration it names.
"""

from __future__ import annotations

import collections
import math
import sys
import time

__all__ = ["CallbackEnv", "EarlyStopException", "early_stopping", "log_evaluation",
           "record_evaluation", "reset_parameter", "progress_bar"]

CallbackEnv = collections.namedtuple(
    "CallbackEnv",
    ["model", "params", "iteration", "begin_iteration", "end_iteration",
     "evaluation_result_list"])
CallbackEnv.__doc__ = """What a callback sees: the Booster (or CVBooster), the parameters, the
0-based iteration just run (or about to run), the first and one-past-last iterations, and the
evaluation results [(data name, metric name, value, higher is better[, stdv])]."""


class EarlyStopException(Exception):
    """Ends training; best_iteration (1-based) and best_score are what the run keeps."""

    def __init__(self, best_iteration, best_score):
        super().__init__(best_iteration)
        self.best_iteration = best_iteration
        self.best_score = best_score


def _format_result(item):
    if len(item) > 4:
        return f"{item[0]}'s {item[1]}: {item[2]:g} + {item[4]:g}"
    return f"{item[0]}'s {item[1]}: {item[2]:g}"


def log_evaluation(period=1, show_stdv=True):
    """Prints the evaluation results every `period` iterations (and at the last one)."""

    def _callback(env):
        if period > 0 and env.evaluation_result_list and (
                (env.iteration + 1) % period == 0 or env.iteration + 1 == env.end_iteration):
            text = "\t".join(_format_result(item if show_stdv else item[:4])
                             for item in env.evaluation_result_list)
            print(f"[{env.iteration + 1}]\t{text}")

    _callback.order = 10
    return _callback


def record_evaluation(eval_result):
    """Records every evaluation result into the dict eval_result:
    ``eval_result[data name][metric name]`` is the list of values per iteration (for cv also
    ``metric-stdv``)."""
    if not isinstance(eval_result, dict):
        raise TypeError("eval_result must be a dict")
    eval_result.clear()

    def _callback(env):
        for item in env.evaluation_result_list:
            data, metric, value = item[0], item[1], item[2]
            if len(item) > 4:
                eval_result.setdefault(data, collections.OrderedDict()).setdefault(
                    f"{metric}-mean", []).append(value)
                eval_result[data].setdefault(f"{metric}-stdv", []).append(item[4])
            else:
                eval_result.setdefault(data, collections.OrderedDict()).setdefault(
                    metric, []).append(value)

    _callback.order = 20
    return _callback


def reset_parameter(**kwargs):
    """Sets parameters before each iteration: each value is a list (one entry per iteration)
    or a function of the 0-based iteration. Only ``learning_rate`` can change."""

    def _callback(env):
        new = {}
        for key, value in kwargs.items():
            if isinstance(value, list):
                if len(value) != env.end_iteration - env.begin_iteration:
                    raise ValueError(f"the list for {key} must hold one value per iteration")
                new[key] = value[env.iteration - env.begin_iteration]
            else:
                new[key] = value(env.iteration - env.begin_iteration)
        if new:
            env.model.reset_parameter(new)
            env.params.update(new)

    _callback.before_iteration = True
    _callback.order = 10
    return _callback


def early_stopping(stopping_rounds, first_metric_only=False, verbose=True, min_delta=0.0):
    """Stops when no validation metric (the first one only, with first_metric_only) has
    improved by more than min_delta for stopping_rounds iterations; the Booster then keeps
    the blocks up to the best iteration of the metric that stopped it. The training set's own
    metrics are not watched."""
    if stopping_rounds <= 0:
        raise ValueError("stopping_rounds must be > 0")
    state = {}

    def _init(env):
        items = [item for item in env.evaluation_result_list if item[0] != "training"]
        if not items:
            raise ValueError("early stopping needs at least one validation set")
        if first_metric_only:
            first = items[0][1]
            items = [item for item in items if item[1] == first]
        state["keys"] = [(item[0], item[1]) for item in items]
        state["best"] = [-math.inf if item[3] else math.inf for item in items]
        state["best_iter"] = [0] * len(items)
        state["best_list"] = [None] * len(items)

    def _callback(env):
        if not state:
            _init(env)
        results = {(item[0], item[1]): item for item in env.evaluation_result_list}
        for i, key in enumerate(state["keys"]):
            item = results[key]
            value, higher = item[2], item[3]
            better = value > state["best"][i] + min_delta if higher else \
                value < state["best"][i] - min_delta
            if better or state["best_list"][i] is None:
                state["best"][i] = value
                state["best_iter"][i] = env.iteration
                state["best_list"][i] = env.evaluation_result_list
            elif env.iteration - state["best_iter"][i] >= stopping_rounds:
                if verbose:
                    print(f"Early stopping, best iteration is: [{state['best_iter'][i] + 1}]")
                raise EarlyStopException(state["best_iter"][i] + 1, state["best_list"][i])
            if env.iteration + 1 == env.end_iteration:
                raise EarlyStopException(state["best_iter"][i] + 1, state["best_list"][i])

    _callback.order = 30
    return _callback


def format_progress(iteration, total, metric_text, elapsed, width=20):
    """One progress line: a bar, the iteration, the metric text and the estimated time left
    (from the mean time per iteration so far)."""
    done = min(max(iteration / total, 0.0), 1.0) if total > 0 else 1.0
    filled = int(round(done * width))
    left = elapsed / iteration * (total - iteration) if iteration > 0 else 0.0
    minutes, seconds = divmod(int(round(left)), 60)
    bar = "#" * filled + "-" * (width - filled)
    text = f" {metric_text}" if metric_text else ""
    return f"[{bar}] {iteration}/{total}{text} left {minutes:d}:{seconds:02d}"


def progress_bar(stream=None, use_tqdm=None):
    """A progress bar of the run on stream (standard error): tqdm's when installed (unless
    use_tqdm is False), else one line rewritten in place by ``format_progress``. Added by
    ``train`` when standard error is a terminal."""
    stream = sys.stderr if stream is None else stream
    state = {}

    def _metric_text(env):
        items = [item for item in env.evaluation_result_list if item[0] != "training"] or \
            env.evaluation_result_list
        return f"{items[0][0]} {items[0][1]}={items[0][2]:.6g}" if items else ""

    def _callback(env):
        total = env.end_iteration - env.begin_iteration
        done = env.iteration - env.begin_iteration + 1
        if not state:
            state["start"] = time.monotonic()
            bar = None
            if use_tqdm is not False:
                try:
                    from tqdm import tqdm

                    bar = tqdm(total=total, file=stream, leave=False)
                except ImportError:
                    bar = None
            state["bar"] = bar
        text = _metric_text(env)
        bar = state["bar"]
        if bar is not None:
            bar.set_postfix_str(text, refresh=False)
            bar.update(1)
            if done >= total:
                bar.close()
            return
        line = format_progress(done, total, text, time.monotonic() - state["start"])
        stream.write("\r" + line + ("\n" if done >= total else ""))
        stream.flush()

    _callback.order = 40
    return _callback
