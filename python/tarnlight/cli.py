"""The ``tarnlight`` command: train a model from a data file, predict with it, dump its summary.

    tarnlight train train.csv --label y --valid valid.csv -o model.tarn objective=binary
    tarnlight predict model.tarn test.csv -o scores.csv [--proba] [--label y]
    tarnlight dump model.tarn [-o summary.txt]

Data files are CSV or TSV with a header row of column names and numeric values (an empty
field, NA, NaN, ? or null is a missing value), read by pyarrow's or pandas' reader when one is
installed, or LibSVM/SVMlight text (``label [qid:ID] index:value ...``, 1-based indices unless
--zero-based; absent features are zeros); the suffix (.tsv, .svm, .libsvm, .svmlight) or
--format picks the reader. A model keeps the names of its feature columns, and predict picks
those columns from a CSV by name (in any order; other columns, the label among them, are left
out); predict reads its file in blocks of rows, so a file larger than memory can be scored.
Bad arguments print the usage and exit with status 2; errors while reading data or from the
library print one line and exit with status 1; Ctrl-C stops training and exits with
status 130, writing nothing. Output files are written whole or not at all.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

import numpy as np

import _tarnlight

from ._files import (CliError, file_format, libsvm_blocks, read_delimited, read_header,
                     read_libsvm, scored_blocks)
from ._inputs import coo_to_csc
from .basic import _forward_library_log

_LOG_WARN = 2


class _Table:
    """A numeric delimited table: its column names (from the header) and, by split, its
    values."""

    def __init__(self, path, fmt):
        self.path = path
        self.fmt = fmt
        self.names = read_header(path, fmt)

    def column_index(self, column, option):
        """The index of a column given by name or by 0-based position."""
        return _column_index(self.names, column, option, self.path)

    def split(self, special):
        """(feature matrix, feature names, {option: column values}) with the special columns
        ({option: column index}) removed from the features."""
        drop = set(special.values())
        keep = [j for j in range(len(self.names)) if j not in drop]
        # Query ids are compared for equality, so they are read with every digit.
        exact = [special["--query"]] if "--query" in special else []
        _, values, exact_columns = read_delimited(self.path, self.fmt, exact)
        features = np.ascontiguousarray(values[:, keep])
        extracted = {option: exact_columns.get(j, values[:, j]) for option, j in special.items()}
        return features, [self.names[j] for j in keep], extracted


def _position(names, column, unknown, outside):
    """The position of a column given by name or by 0-based index; CliError(unknown) for
    another name, CliError(outside(index)) for an index out of range."""
    if column in names:
        return names.index(column)
    try:
        index = int(column)
    except ValueError:
        raise CliError(unknown) from None
    if not 0 <= index < len(names):
        raise CliError(outside(index))
    return index


def _column_index(names, column, option, path):
    """The index of a column of a file given by name or by 0-based position."""
    return _position(names, column, f"{option}: {path} has no column {column!r}",
                     lambda i: f"{option}: column {i} is outside the {len(names)} columns of "
                               f"{path}")


def _key_values(parser, items):
    """{key: value} from key=value arguments; anything else is a usage error."""
    params = {}
    for text in items:
        key, sep, value = text.partition("=")
        key = key.strip()
        if not sep or not key or key.startswith("-"):
            parser.error(f"unrecognized argument {text!r} (parameters are key=value)")
        params[key] = value.strip()
    return params


def _query_sizes(ids):
    """Group sizes from a query-id column: each run of equal consecutive ids is one group."""
    if np.any(np.isnan(ids)):
        raise CliError("--query: the query column has missing values")
    starts = np.flatnonzero(np.concatenate([[True], ids[1:] != ids[:-1]]))
    return np.diff(np.concatenate([starts, [len(ids)]])).astype(np.int32)


def _read_training(path, args, params, like=None, like_names=None, label_name=None):
    """A training dataset from a data file, or with like (the training dataset) a validation
    dataset binned like it. Returns (dataset, feature names); stores the label column's name
    in label_name["name"] when label_name is given."""
    fmt = file_format(path, args.format)
    if fmt == "libsvm":
        return _read_training_libsvm(path, args, params, like, like_names, label_name)
    table = _Table(path, fmt)
    special = {"--label": table.column_index(args.label, "--label")}
    if label_name is not None:
        label_name["name"] = table.names[special["--label"]]
    if args.weight is not None:
        special["--weight"] = table.column_index(args.weight, "--weight")
    if args.query is not None:
        special["--query"] = table.column_index(args.query, "--query")
    X, names, columns = table.split(special)
    weights = columns.get("--weight")
    groups = _query_sizes(columns["--query"]) if "--query" in columns else None
    if like is not None:
        if names != like_names:
            raise CliError(f"{path} has feature columns {names}, the training file has "
                           f"{like_names}")
        return like.build_like(X, columns["--label"], weights, groups), names
    categorical = [_feature_position(column, names) for column in args.categorical]
    return _tarnlight.Dataset._build(X, columns["--label"], weights, groups, params,
                                     categorical), names


def _read_training_libsvm(path, args, params, like, like_names, label_name):
    """_read_training for a LibSVM file: its first field is the label, qid: gives the query
    groups, and its explicit values are binned as a sparse matrix (absent features are 0)."""
    if args.weight is not None or args.query is not None:
        raise CliError("--weight and --query name columns of a CSV or TSV file; a LibSVM file "
                       "gives query ids as qid:ID")
    parsed = read_libsvm(path, args.zero_based)
    groups = _query_sizes(parsed.qids) if parsed.qids is not None else None
    labels = parsed.labels.astype(np.float32)
    if like is not None:
        if parsed.num_features() > len(like_names):
            raise CliError(f"{path} has {parsed.num_features()} features, the training file "
                           f"{len(like_names)}")
        X = coo_to_csc(parsed.rows, parsed.features, parsed.values, len(labels), len(like_names))
        return like._build_like_sparse(*X, labels, None, groups), like_names
    names = [f"Column_{j}" for j in range(max(parsed.num_features(), 1))]
    if label_name is not None:
        label_name["name"] = "label"
    X = coo_to_csc(parsed.rows, parsed.features, parsed.values, len(labels), len(names))
    categorical = [_feature_position(column, names) for column in args.categorical]
    return _tarnlight.Dataset._build_sparse(*X, labels, None, groups, params, categorical), names


def _feature_position(column, names):
    """A feature column by name or by 0-based index among the features."""
    return _position(names, column, f"--categorical: no feature column {column!r}",
                     lambda i: f"--categorical: feature {i} is outside the {len(names)} "
                               "features")


def _load_booster(path):
    try:
        with open(path, "rb") as handle:
            image = handle.read()
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror}") from error
    return _tarnlight.Booster._from_bytes(image)


def _check_writable(path):
    """Fails now, before any training, when path cannot be written: a folder, a missing folder,
    or one where no file can be made."""
    if os.path.isdir(path):
        raise CliError(f"cannot write {path}: it is a folder")
    folder = os.path.dirname(os.path.abspath(path))
    try:
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".tarnlight-check-"):
            pass
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror}") from error


def _write_atomically(path, write):
    """Calls write(handle) on a temporary text file beside path, then renames it over path, so
    that path never holds a partial file."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        handle = tempfile.NamedTemporaryFile("w", newline="", dir=folder, delete=False,
                                             prefix=f".{os.path.basename(path)}.tmp-")
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror}") from error
    try:
        with handle:
            write(handle)
        os.replace(handle.name, path)
    except BaseException as error:
        os.unlink(handle.name)
        if isinstance(error, OSError):
            raise CliError(f"cannot write {path}: {error.strerror}") from error
        raise


def _train(args):
    params = args.params
    _check_writable(args.output)
    table_label = {}
    train, names = _read_training(args.data, args, params, label_name=table_label)
    booster = _tarnlight.Booster(train, params)
    booster.set_column_names(names, table_label["name"])
    if args.valid is not None:
        valid, _ = _read_training(args.valid, args, params, like=train, like_names=names)
        booster.add_valid(valid)
    booster.train()
    booster.save_model(args.output)
    print(f"wrote {args.output}: {booster.num_iterations()} iterations, best iteration "
          f"{booster.best_iteration()}, {len(names)} features")


def _prediction_columns(booster, names, args):
    """The positions of the model's features among the columns of a delimited file: picked by
    name when the model keeps feature names, else (older model files) every column but --label
    in file order, with a warning."""
    model_names = booster.feature_names()
    if not model_names:
        print(f"tarnlight: warning: {args.model} stores no feature names (an older model file); "
              f"the columns of {args.data} are taken by position", file=sys.stderr)
        label = None if args.label is None else _column_index(names, args.label, "--label",
                                                               args.data)
        return [j for j in range(len(names)) if j != label]
    if args.label is not None and args.label in model_names:
        raise CliError(f"--label: {args.label!r} is a feature column of the model")
    missing = [name for name in model_names if name not in names]
    if missing:
        raise CliError(f"{args.data} has no column {missing[0]!r}, a feature the model was "
                       f"trained on" + (f" ({len(missing)} features are missing)"
                                        if len(missing) > 1 else ""))
    repeated = [name for name in model_names if names.count(name) > 1]
    if repeated:
        raise CliError(f"{args.data} has more than one column named {repeated[0]!r}")
    return [names.index(name) for name in model_names]


def _predict(args):
    booster = _load_booster(args.model)
    fmt = file_format(args.data, args.format)
    probe = np.zeros((0, booster.num_features()), dtype=np.float32)
    probe = booster.predict_proba(probe) if args.proba else booster.predict(probe)
    width = 1 if probe.ndim == 1 else probe.shape[1]
    prefix = "proba" if args.proba else "score"
    header = prefix if width == 1 else ",".join(f"{prefix}_{k}" for k in range(width))
    rows = [0]

    def start(handle):
        handle.seek(0)
        handle.truncate()
        handle.write(header + "\n")
        rows[0] = 0

    def score(handle, X):
        if len(X) == 0:
            return
        X = np.ascontiguousarray(X, dtype=np.float32)
        values = booster.predict_proba(X) if args.proba else booster.predict(X)
        np.savetxt(handle, values.reshape(len(X), -1), fmt="%.17g", delimiter=",")
        rows[0] += len(X)

    def write(handle):
        if fmt == "libsvm":
            start(handle)
            for block in libsvm_blocks(args.data, booster.num_features(), args.zero_based):
                score(handle, block)
            return
        names = read_header(args.data, fmt)
        columns = _prediction_columns(booster, names, args)
        scored_blocks(args.data, fmt, names, lambda: start(handle),
                      lambda block: score(handle, block[:, columns]))
        if rows[0] == 0:
            raise CliError(f"{args.data} has a header but no data rows")

    _write_atomically(args.output, write)
    print(f"wrote {args.output}: {rows[0]} rows")


def _dump(args):
    booster = _load_booster(args.model)
    if args.output is not None:
        booster._dump_text(args.output)
        return
    with tempfile.TemporaryDirectory(prefix="tarnlight_dump_") as folder:
        path = os.path.join(folder, "dump.txt")
        booster._dump_text(path)
        with open(path) as handle:
            sys.stdout.write(handle.read())


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tarnlight",
        description="Train attentive gradient-boosted tree models on CSV files, predict with "
                    "them and summarise them.")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--quiet", action="store_true",
                        help="hide the library's progress lines (warnings still show)")
    files = argparse.ArgumentParser(add_help=False)
    files.add_argument("--format", choices=("csv", "tsv", "libsvm"),
                       help="format of the data files (default: from the suffix: .tsv and .tab "
                            "TSV, .svm, .libsvm and .svmlight LibSVM, else CSV)")
    files.add_argument("--zero-based", action="store_true",
                       help="LibSVM feature indices start at 0 (default: at 1)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    train = commands.add_parser(
        "train", parents=[common, files], help="train a model from a CSV file",
        description="Train a model from a CSV file with a header row and write the model file. "
                    "Parameters are key=value pairs of the library's configuration keys, for "
                    "example objective=binary num_iterations=200 learning_rate=0.1.")
    train.add_argument("data", help="training CSV file")
    train.add_argument("params", nargs="*", metavar="key=value",
                       help="configuration parameters (objective is required); they may come "
                            "before or after the options")
    train.add_argument("-o", "--output", required=True, help="model file to write")
    train.add_argument("--label", default="0",
                       help="label column, by name or 0-based index (default: the first)")
    train.add_argument("--valid", help="validation CSV file with the same columns; used for the "
                                       "validation metric and early_stopping_rounds")
    train.add_argument("--weight", help="column of row weights, by name or index")
    train.add_argument("--query", help="column of query ids for ranking: consecutive rows with "
                                       "the same id form one query group")
    train.add_argument("--categorical", action="append", default=[], metavar="COLUMN",
                       help="a feature column holding non-negative integer category codes, by "
                            "name or by index among the features (repeatable)")
    train.set_defaults(run=_train, subparser=train)

    predict = commands.add_parser(
        "predict", parents=[common, files], help="write the predictions of a model for a CSV file",
        description="Predict every row of a CSV file with a header row and write a CSV of raw "
                    "scores (one column score, or score_0.. for several outputs) or, with "
                    "--proba, of class probabilities (proba_0, proba_1, ...).")
    predict.add_argument("model", help="model file written by train")
    predict.add_argument("data", help="CSV file of rows to predict")
    predict.add_argument("-o", "--output", required=True, help="CSV file to write")
    predict.add_argument("--proba", action="store_true", help="write probabilities")
    predict.add_argument("--label", help="a column to leave out of the features (by name or "
                                         "index); needed only with model files that keep no "
                                         "feature names, whose columns are taken by position")
    predict.set_defaults(run=_predict, subparser=predict)

    dump = commands.add_parser(
        "dump", parents=[common], help="write the text summary of a model",
        description="Write the text summary of a model file: block count, output count and one "
                    "line per block.")
    dump.add_argument("model", help="model file")
    dump.add_argument("-o", "--output", help="text file to write (default: standard output)")
    dump.set_defaults(run=_dump, subparser=dump)
    return parser


def main(argv=None):
    parser = build_parser()
    # key=value parameters may sit between or after the options of train, where argparse
    # leaves them over; every other leftover is a usage error.
    args, extra = parser.parse_known_args(argv)
    if args.command == "train":
        args.params = _key_values(args.subparser, args.params + extra)
    elif extra:
        args.subparser.error(f"unrecognized arguments: {' '.join(extra)}")
    previous = _tarnlight._get_log_level()
    if args.quiet:
        _tarnlight._set_log_level(max(previous, _LOG_WARN))
    # The command's progress lines go to standard error with their prefixes, as a command
    # line user expects, rather than to the tarnlight logger.
    _forward_library_log(False)
    try:
        args.run(args)
    except (CliError, RuntimeError, ValueError, IndexError, OSError) as error:
        print(f"tarnlight: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("tarnlight: interrupted; nothing was written", file=sys.stderr)
        return 130
    finally:
        _tarnlight._set_log_level(previous)
        _forward_library_log(True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
