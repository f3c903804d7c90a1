"""The ``tarnlight`` command: train a model from a CSV file, predict with it, dump its summary.

    tarnlight train train.csv --label y --valid valid.csv -o model.tarn objective=binary
    tarnlight predict model.tarn test.csv -o scores.csv [--proba] [--label y]
    tarnlight dump model.tarn [-o summary.txt]

CSV files have a header row of column names and numeric values; an empty field, NA, NaN or ?
is a missing value. A model keeps the names of its feature columns, and predict picks those
columns from the CSV by name (in any order; other columns, the label among them, are left
out). Bad arguments print the usage and exit with status 2; errors while reading data or from
the library print one line and exit with status 1; Ctrl-C stops training and exits with
status 130, writing nothing. Output files are written whole or not at all.
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
import tempfile

import numpy as np

import _tarnlight

from .basic import _forward_library_log

_MISSING = {"", "na", "nan", "?", "null"}
_LOG_WARN = 2


class CliError(Exception):
    """An error worth one line on standard error and exit status 1."""


class _Table:
    """A numeric CSV table: column names and a float64 matrix."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, newline="") as handle:
                rows = list(csv.reader(handle))
        except OSError as error:
            raise CliError(f"cannot read {path}: {error.strerror}") from error
        if not rows:
            raise CliError(f"{path} is empty")
        self.names = [name.strip() for name in rows[0]]
        body = [row for row in rows[1:] if row]
        if not body:
            raise CliError(f"{path} has a header but no data rows")
        self.values = np.empty((len(body), len(self.names)), dtype=np.float64)
        for i, row in enumerate(body):
            if len(row) != len(self.names):
                raise CliError(f"{path} line {i + 2}: {len(row)} fields, the header has "
                               f"{len(self.names)}")
            for j, field in enumerate(row):
                self.values[i, j] = self._number(field, i, j)

    def _number(self, field, i, j):
        text = field.strip()
        if text.lower() in _MISSING:
            return np.nan
        try:
            return float(text)
        except ValueError:
            raise CliError(f"{self.path} line {i + 2}, column {self.names[j]!r}: {field!r} is "
                           "not a number") from None

    def column_index(self, column, option):
        """The index of a column given by name or by 0-based position."""
        if column in self.names:
            return self.names.index(column)
        try:
            index = int(column)
        except ValueError:
            raise CliError(f"{option}: {self.path} has no column {column!r}") from None
        if not 0 <= index < len(self.names):
            raise CliError(f"{option}: column {index} is outside the {len(self.names)} columns "
                           f"of {self.path}")
        return index

    def split(self, special):
        """(feature matrix, feature names, {option: column values}) with the special columns
        ({option: column index}) removed from the features."""
        drop = set(special.values())
        keep = [j for j in range(len(self.names)) if j not in drop]
        features = np.ascontiguousarray(self.values[:, keep], dtype=np.float32)
        extracted = {option: self.values[:, j] for option, j in special.items()}
        return features, [self.names[j] for j in keep], extracted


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
    """A training dataset from a CSV file, or with like (the training dataset) a validation
    dataset binned like it. Returns (dataset, feature names); stores the label column's name
    in label_name["name"] when label_name is given."""
    table = _Table(path)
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


def _feature_position(column, names):
    """A feature column by name or by 0-based index among the features."""
    if column in names:
        return names.index(column)
    try:
        index = int(column)
    except ValueError:
        raise CliError(f"--categorical: no feature column {column!r}") from None
    if not 0 <= index < len(names):
        raise CliError(f"--categorical: feature {index} is outside the {len(names)} features")
    return index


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


def _prediction_matrix(booster, table, args):
    """The feature matrix the model expects from a CSV table: its feature columns picked by
    name when the model keeps their names, else (older model files) every column but --label
    in file order, with a warning."""
    names = booster.feature_names()
    if not names:
        print(f"tarnlight: warning: {args.model} stores no feature names (an older model file); "
              f"the columns of {args.data} are taken by position", file=sys.stderr)
        special = {} if args.label is None else {
            "--label": table.column_index(args.label, "--label")}
        return table.split(special)[0]
    if args.label is not None and args.label in names:
        raise CliError(f"--label: {args.label!r} is a feature column of the model")
    missing = [name for name in names if name not in table.names]
    if missing:
        raise CliError(f"{args.data} has no column {missing[0]!r}, a feature the model was "
                       f"trained on" + (f" ({len(missing)} features are missing)"
                                        if len(missing) > 1 else ""))
    repeated = [name for name in names if table.names.count(name) > 1]
    if repeated:
        raise CliError(f"{args.data} has more than one column named {repeated[0]!r}")
    columns = [table.names.index(name) for name in names]
    return np.ascontiguousarray(table.values[:, columns], dtype=np.float32)


def _predict(args):
    booster = _load_booster(args.model)
    table = _Table(args.data)
    X = _prediction_matrix(booster, table, args)
    values = booster.predict_proba(X) if args.proba else booster.predict(X)
    values = values.reshape(len(X), -1)
    prefix = "proba" if args.proba else "score"
    header = [prefix] if values.shape[1] == 1 else [f"{prefix}_{k}" for k in range(values.shape[1])]

    def write(handle):
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows([[f"{v:.17g}" for v in row] for row in values])

    _write_atomically(args.output, write)
    print(f"wrote {args.output}: {len(values)} rows")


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
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    train = commands.add_parser(
        "train", parents=[common], help="train a model from a CSV file",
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
        "predict", parents=[common], help="write the predictions of a model for a CSV file",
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
