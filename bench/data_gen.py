"""Benchmark data: synthetic generators for the four tasks and the datasets bundled with
scikit-learn (nothing here downloads). Every case comes split into train, valid (early
stopping, the same rows for every library) and test (the held-out metric).
"""

from dataclasses import dataclass
from typing import Optional

import numpy as np

NUM_FEATURES = 28
MISSING_SHARE = 0.05   # share of NaN cells in the features that have missing values
NUM_CLASSES = 5        # synthetic multiclass
MAX_RELEVANCE = 4      # synthetic ranking labels are 0..4
TASKS = ("regression", "binary", "multiclass", "ranking")


@dataclass
class Split:
    X: np.ndarray                      # float32, C-contiguous, NaN = missing
    y: np.ndarray                      # float32
    groups: Optional[np.ndarray] = None  # int32 query sizes (ranking only)


@dataclass
class Case:
    name: str          # e.g. "binary-10k", "binary-10k-s1" (seed 1) or "breast_cancer"
    task: str          # regression | binary | multiclass | ranking
    rows: int          # training rows
    num_class: int     # classes for multiclass, else 1
    synthetic: bool
    train: Split
    valid: Split
    test: Split
    seed: int = 0      # the data seed (synthetic rows, or the shuffle of a bundled dataset)

    @property
    def dataset(self):
        """The name without the seed suffix: the same data source at every seed."""
        suffix = f"-s{self.seed}"
        return self.name[:-len(suffix)] if self.seed and self.name.endswith(suffix) else self.name

    def save(self, path):
        arrays = {}
        for part in ("train", "valid", "test"):
            split = getattr(self, part)
            arrays[f"{part}_X"] = split.X
            arrays[f"{part}_y"] = split.y
            if split.groups is not None:
                arrays[f"{part}_groups"] = split.groups
        meta = np.array([self.name, self.task, str(self.rows), str(self.num_class),
                         str(int(self.synthetic)), str(self.seed)])
        np.savez(path, meta=meta, **arrays)

    @staticmethod
    def load(path):
        with np.load(path) as f:
            name, task, rows, num_class, synthetic, seed = (str(v) for v in f["meta"])
            parts = {part: Split(f[f"{part}_X"], f[f"{part}_y"],
                                 f[f"{part}_groups"] if f"{part}_groups" in f else None)
                     for part in ("train", "valid", "test")}
        return Case(name, task, int(rows), int(num_class), synthetic == "1", **parts,
                    seed=int(seed))


def _seeded(name, seed):
    """Seed 0 keeps the plain name, so reports of single-seed runs read as before."""
    return f"{name}-s{seed}" if seed else name


# ---------------------------------------------------------------------------------------------
# Synthetic data

def _features(rng, n):
    """28 features of mixed kinds: correlated Gaussians, uniforms, heavy-tailed values and small
    integers. Returns the complete matrix (float64); missing cells are added later."""
    x = np.empty((n, NUM_FEATURES))
    base = rng.standard_normal((n, 4))
    for j in range(8):  # Gaussians correlated through four shared factors
        x[:, j] = 0.7 * base[:, j % 4] + 0.7 * rng.standard_normal(n)
    x[:, 8:16] = rng.uniform(-2.0, 2.0, (n, 8))
    x[:, 16:20] = rng.standard_t(3, (n, 4))
    x[:, 20:24] = rng.integers(0, 6, (n, 4))
    x[:, 24:28] = rng.standard_normal((n, 4))  # pure noise
    return x


def _signal(x, variant=0):
    """A nonlinear score with interactions, thresholds and a smooth part; `variant` shifts which
    features it leans on so multiclass logits differ per class."""
    v = variant
    a, b, c, d = (x[:, (i + 3 * v) % 16] for i in range(4))
    s = (np.sin(1.5 * a) + 0.8 * b * c + np.where(d > 0.3, 1.0, -0.5)
         + 0.5 * np.tanh(x[:, 16 + v % 4]) + 0.3 * (x[:, 20 + v % 4] - 2.5)
         + 0.4 * np.abs(x[:, (v + 9) % 16]) * np.sign(x[:, (v + 5) % 8]))
    return s


def _with_missing(rng, x):
    """Hides MISSING_SHARE of the cells of every third feature (the targets were computed from
    the complete values, so missingness costs information as it does in real data)."""
    x = x.astype(np.float32)
    for j in range(0, NUM_FEATURES, 3):
        x[rng.random(len(x)) < MISSING_SHARE, j] = np.nan
    return np.ascontiguousarray(x)


def _query_sizes(rng, n):
    """Query sizes between 5 and 40 summing to exactly n."""
    sizes = []
    left = n
    while left > 0:
        size = min(int(rng.integers(5, 41)), left)
        sizes.append(size)
        left -= size
    return np.asarray(sizes, dtype=np.int32)


def _synthetic_split(task, rng, n):
    x = _features(rng, n)
    groups = None
    if task == "regression":
        y = _signal(x) + 0.5 * rng.standard_normal(n)
    elif task == "binary":
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-1.5 * _signal(x)))).astype(float)
    elif task == "multiclass":
        logits = np.stack([_signal(x, k) for k in range(NUM_CLASSES)], axis=1)
        y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1).astype(float)
    elif task == "ranking":
        groups = _query_sizes(rng, n)
        # Relevance depends on the row's score relative to its query, as in search logs.
        s = _signal(x) + 0.5 * rng.standard_normal(n)
        qid = np.repeat(np.arange(len(groups)), groups)
        s -= (np.bincount(qid, s) / groups)[qid]
        y = np.clip(np.floor(s + 1.5), 0, MAX_RELEVANCE)
    else:
        raise ValueError(f"unknown task {task}")
    return Split(_with_missing(rng, x), y.astype(np.float32), groups)


def synthetic_case(task, rows, seed=0):
    """`rows` training rows; valid and test hold rows / 5 each (at least 1,000)."""
    held_out = max(rows // 5, 1000)
    rng = np.random.default_rng([seed, rows, TASKS.index(task)])
    splits = [_synthetic_split(task, rng, n) for n in (rows, held_out, held_out)]
    num_class = NUM_CLASSES if task == "multiclass" else 1
    return Case(_seeded(f"{task}-{short_rows(rows)}", seed), task, rows, num_class, True, *splits,
                seed=seed)


def short_rows(rows):
    """10000 -> "10k", 1000000 -> "1M"; sizes that are not whole thousands keep every digit,
    so two sizes never share a name."""
    if rows % 1_000_000 == 0:
        return f"{rows // 1_000_000}M"
    if rows % 1000 == 0:
        return f"{rows // 1000}k"
    return str(rows)


def parse_rows(text):
    """The inverse of short_rows: "10k" -> 10000, "10M" -> 10000000, "2500" -> 2500."""
    scale = {"k": 1000, "M": 1_000_000}.get(text[-1:], 1)
    return int(text[:-1] if scale > 1 else text) * scale


def parse_case_name(name):
    """(task, rows) of a synthetic case named TASK-ROWS (e.g. "binary-10M"), or (None, None)
    for a bundled dataset's name; ValueError for anything else."""
    if name in REAL:
        return None, None
    task, _, rows = name.partition("-")
    try:
        if task in TASKS and parse_rows(rows) > 0:
            return task, parse_rows(rows)
    except ValueError:
        pass
    raise ValueError(f"unknown case {name!r}: expected TASK-ROWS (e.g. binary-10M, tasks "
                     f"{', '.join(TASKS)}) or one of {', '.join(REAL)}")


def case_from_name(name, seed=0):
    task, rows = parse_case_name(name)
    return real_case(name, seed) if task is None else synthetic_case(task, rows, seed)


# ---------------------------------------------------------------------------------------------
# Datasets bundled with scikit-learn

REAL = {  # name -> (loader name in sklearn.datasets, task)
    "breast_cancer": ("load_breast_cancer", "binary"),
    "digits": ("load_digits", "multiclass"),
    "diabetes": ("load_diabetes", "regression"),
    "wine": ("load_wine", "multiclass"),
}


def real_case(name, seed=0):
    """A bundled dataset shuffled and split 60/20/20, stratified by class for classification."""
    import sklearn.datasets
    from sklearn.model_selection import train_test_split

    loader, task = REAL[name]
    x, y = getattr(sklearn.datasets, loader)(return_X_y=True)
    x = x.astype(np.float32)
    y = y.astype(np.float32)
    strat = y if task != "regression" else None
    x_tr, x_rest, y_tr, y_rest = train_test_split(x, y, test_size=0.4, random_state=seed,
                                                  stratify=strat)
    strat = y_rest if task != "regression" else None
    x_va, x_te, y_va, y_te = train_test_split(x_rest, y_rest, test_size=0.5, random_state=seed,
                                              stratify=strat)
    num_class = int(y.max()) + 1 if task == "multiclass" else 1
    splits = [Split(np.ascontiguousarray(a), b) for a, b in
              ((x_tr, y_tr), (x_va, y_va), (x_te, y_te))]
    return Case(_seeded(name, seed), task, len(y_tr), num_class, False, *splits, seed=seed)
