"""The tasks tarnlight.dask runs on the Dask workers: making the partitions, the bin sample, the
listening socket of rank 0 and the training task. They live apart from the estimators so that a
worker imports only numpy and the library, not scikit-learn, SciPy and pandas (about 125 MiB of
resident memory in every worker process)."""
from __future__ import annotations

import socket

import numpy as np

import _tarnlight
from .basic import _evals_result, _library_log_level

# ----- partitions -----

def _make_part(x, y, w, qid, classes):
    """One partition as numpy arrays: float32 X, library labels, weights, query ids."""
    x = np.ascontiguousarray(np.asarray(x, dtype=np.float32))
    if x.ndim == 1:
        x = x.reshape(-1, 1)
    y = np.asarray(y).ravel()
    if classes is not None:
        codes = np.searchsorted(classes, y)
        y = codes
    part = {"X": x, "y": np.asarray(y, dtype=np.float32)}
    part["w"] = None if w is None else np.asarray(w, dtype=np.float32).ravel()
    part["qid"] = None if qid is None else np.asarray(qid).ravel()
    if len(part["y"]) != len(x):
        raise ValueError("X and y partitions have different numbers of rows")
    return part


def _concat(parts):
    """The parts of one worker as one set of arrays (ranking groups from the query ids)."""
    X = np.concatenate([p["X"] for p in parts]) if parts else None
    y = np.concatenate([p["y"] for p in parts]) if parts else None
    w = None
    if parts and parts[0]["w"] is not None:
        w = np.concatenate([p["w"] for p in parts])
    groups = None
    if parts and parts[0]["qid"] is not None:
        sizes = []
        for p in parts:
            qid = p["qid"]
            if len(qid) == 0:
                continue
            starts = np.flatnonzero(np.r_[True, qid[1:] != qid[:-1]])
            if len(np.unique(qid[starts])) != len(starts):
                raise ValueError("group: the rows of a query must be consecutive")
            sizes.append(np.diff(np.r_[starts, len(qid)]))
        groups = np.concatenate(sizes).astype(np.int32) if sizes else np.zeros(0, np.int32)
    return X, y, w, groups


def _query_ids(part):
    return None if part["qid"] is None else np.unique(part["qid"])


# ----- bins and training -----

def _part_rows(part):
    return len(part["y"])


def _row_keys(seed, rows):
    """A 53-bit pseudo-random key per row index (splitmix64 of the seed and the index): the
    same for a row wherever it is held."""
    with np.errstate(over="ignore"):
        z = np.uint64(seed) * np.uint64(0x9E3779B97F4A7C15) + rows.astype(np.uint64)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return z >> np.uint64(11)


def _sample_rows(seed, fraction, offsets, *parts):
    """The rows of this worker's parts whose key falls below `fraction` (every row for a
    fraction of 1), keyed by their index in the whole collection (parts[i] starts at
    offsets[i]), so that the sample does not depend on which worker holds which partition.
    Returns their X, y and indices."""
    xs, ys, rows = [], [], []
    for offset, part in zip(offsets, parts):
        index = np.arange(offset, offset + len(part["y"]), dtype=np.int64)
        if fraction < 1.0:
            keep = _row_keys(seed, index) < np.uint64(fraction * 2.0**53)
            xs.append(part["X"][keep])
            ys.append(part["y"][keep])
            rows.append(index[keep])
        else:
            xs.append(part["X"])
            ys.append(part["y"])
            rows.append(index)
    if not parts:
        return None
    return np.concatenate(xs), np.concatenate(ys), np.concatenate(rows)


# Listening sockets opened on rank 0's worker for a fit that has not started yet, by fit key.
# The port is chosen by binding to port 0 and stays bound until the training task takes the
# socket over, so no other process can take it in between.
_LISTENERS = {}


def _open_listener(key, backlog):
    """Opens a listening socket on this worker for fit `key`; returns its port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("", 0))
        sock.listen(backlog)
    except OSError:
        sock.close()
        raise
    _LISTENERS[key] = sock
    return sock.getsockname()[1]


def _close_listener(key):
    """Closes fit `key`'s listening socket if its training task never took it."""
    sock = _LISTENERS.pop(key, None)
    if sock is not None:
        sock.close()


def _train_on_worker(rank, size, host, port, fit_key, timeout, params, sample, verbose,
                     num_train, valid_counts, *parts):
    """Builds this worker's datasets with the agreed bins and trains with the others. Returns
    rank 0's model image and training record (None elsewhere)."""
    parts = list(parts)
    train_parts = parts[:num_train]
    valid_parts = []
    at = num_train
    for count in valid_counts:
        valid_parts.append(parts[at:at + count])
        at += count
    # Only rank 0 reports progress: every rank computes the same metrics.
    with _library_log_level(verbose and rank == 0):
        X_ref, y_ref = sample
        reference = _tarnlight.Dataset._build(X_ref, y_ref, None, None, params, [])
        X, y, w, groups = _concat(train_parts)
        train = reference.build_like(X, y, w, groups)
        booster = _tarnlight.Booster(train, params)
        num_features = X_ref.shape[1]
        for vparts in valid_parts:
            if vparts:
                Xv, yv, _, gv = _concat(vparts)
            else:
                # A worker with no rows of this set still takes part in its metric.
                Xv = np.zeros((0, num_features), np.float32)
                yv = np.zeros(0, np.float32)
                gv = None
            booster.add_valid_set(train.build_like(Xv, yv, None, gv))
        listen_fd = -1
        if rank == 0 and size > 1:
            sock = _LISTENERS.pop(fit_key, None)
            if sock is None:
                raise RuntimeError(f"the listening socket of this fit is gone from rank 0's "
                                   f"worker (port {port}): was the worker restarted?")
            listen_fd = sock.detach()  # the collective closes it
        _tarnlight._train_distributed(booster, rank, size, host, port, timeout, listen_fd)
        if rank != 0:
            return None
        # The training record is not part of the model image: it travels beside it.
        return {"image": booster._save_bytes(), "best_iteration": booster.best_iteration(),
                "evals_result": _evals_result(booster)}
