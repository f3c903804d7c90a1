"""Readers of the command line's data files.

Delimited text (CSV, TSV) has a header row of column names and numeric fields; an empty field,
NA, NaN, ? or null (any case) is a missing value. It is read by pandas' C reader when pandas is
installed (which also takes its own missing-value tokens such as N/A and None), else by
pyarrow's, else by a plain reader; the plain reader also runs when a fast one fails or meets a
field it does not take as a number (a missing-value spelling in an unusual case, say), so every
error names the line and column of the bad field. pandas comes first because on the 2-core
machines this is measured on its reader was the faster one (bench/bench_csv.py). One difference
remains: pandas reads a row with fewer fields than the header with the absent ones missing,
where the other readers reject the row.

LibSVM / SVMlight text has one row per line: ``label [qid:ID] index:value ...`` with a ``#``
comment allowed at the end; indices are 1-based unless the caller says they are 0-based, and
features a line leaves out are zeros (not missing values).

Whole files are read for training; prediction reads blocks of rows, so that a file larger than
memory can be scored.
"""

from __future__ import annotations

import csv
import itertools
import os

import numpy as np

# Rows per block when a file is scored block by block.
BLOCK_ROWS = 65536

_MISSING = ("", "na", "nan", "?", "null")
# Every spelling of the missing tokens in any mix of cases, for readers that compare exactly.
_MISSING_SPELLINGS = sorted({"".join(letters) for token in _MISSING for letters in
                             itertools.product(*[(c.lower(), c.upper()) for c in token])})

_LIBSVM_SUFFIXES = (".svm", ".libsvm", ".svmlight")


class CliError(Exception):
    """An error worth one line on standard error and exit status 1."""


class _FastReaderFailed(Exception):
    """A fast reader could not read the file; the plain reader reads it or names the error."""


def file_format(path, given=None):
    """"csv", "tsv" or "libsvm": the given format, else the one the file's suffix names (.tsv
    and .tab are TSV; .svm, .libsvm and .svmlight are LibSVM; anything else CSV)."""
    if given:
        return given
    suffix = os.path.splitext(str(path))[1].lower()
    if suffix in (".tsv", ".tab"):
        return "tsv"
    if suffix in _LIBSVM_SUFFIXES:
        return "libsvm"
    return "csv"


def _delimiter(fmt):
    return "\t" if fmt == "tsv" else ","


def _open_error(path, error):
    return CliError(f"cannot read {path}: {error.strerror or error}")


# ----- delimited text -----

def read_header(path, fmt):
    """The column names of a delimited file's header row."""
    try:
        with open(path, newline="") as handle:
            header = next(csv.reader(handle, delimiter=_delimiter(fmt)), None)
    except OSError as error:
        raise _open_error(path, error) from error
    if not header:
        raise CliError(f"{path} is empty")
    return [name.strip() for name in header]


def read_delimited(path, fmt, exact=()):
    """(column names, float32 matrix, {j: float64 column j for j in exact}) of a whole
    delimited file. The matrix is float32, what the library takes, so that a large file is
    converted once into half the bytes; the columns in exact (query ids, say) keep every
    digit."""
    names = read_header(path, fmt)
    try:
        frame = _read_fast(path, fmt, names, float32=not exact)
    except _FastReaderFailed:
        frame = np.concatenate(list(_plain_blocks(path, fmt, names, None)), axis=0)
    if len(frame) == 0:
        raise CliError(f"{path} has a header but no data rows")
    if isinstance(frame, np.ndarray):
        return names, frame.astype(np.float32), {j: frame[:, j] for j in exact}
    # A frame parsed as float32 is one block: the matrix is a view of it, without a copy.
    return (names, frame.to_numpy(dtype=np.float32, copy=False),
            {j: frame.iloc[:, j].to_numpy(dtype=np.float64) for j in exact})


def _read_fast(path, fmt, names, float32=False):
    """The pandas frame of the file (float32 columns when float32 is true: pandas parses each
    field as a double and rounds it once, as a float64 parse then a cast would), else pyarrow's
    float64 matrix; _FastReaderFailed when neither can read it."""
    try:
        import pandas  # noqa: F401
    except ImportError:
        return _read_arrow(path, fmt, names)
    import pandas as pd

    options = _pandas_options(fmt)
    if float32:
        options["dtype"] = np.float32
    try:
        frame = pd.read_csv(path, **options)
    except Exception as error:  # a layout error: the plain reader names it
        raise _FastReaderFailed() from error
    _check_frame(frame, names)
    return frame


def _read_arrow(path, fmt, names):
    try:
        import pyarrow.csv as pacsv
    except ImportError:
        raise _FastReaderFailed() from None
    try:
        table = pacsv.read_csv(path, **_arrow_options(fmt, names))
    except Exception as error:  # a conversion or layout error: the plain reader names it
        raise _FastReaderFailed() from error
    return _arrow_matrix(table.columns, table.num_rows)


def _arrow_options(fmt, names):
    import pyarrow as pa
    import pyarrow.csv as pacsv

    return dict(
        read_options=pacsv.ReadOptions(column_names=names, skip_rows=1),
        parse_options=pacsv.ParseOptions(delimiter=_delimiter(fmt)),
        convert_options=pacsv.ConvertOptions(
            column_types={name: pa.float64() for name in names},
            null_values=_MISSING_SPELLINGS, strings_can_be_null=True))


def _arrow_matrix(columns, num_rows):
    """The columns (arrays or chunked arrays) as a float64 matrix in column-major order, each
    chunk copied once into its place (callers pick columns and make them row-major float32
    anyway)."""
    values = np.empty((len(columns), num_rows), dtype=np.float64)
    for j, column in enumerate(columns):
        start = 0
        for chunk in getattr(column, "chunks", [column]):
            values[j, start:start + len(chunk)] = chunk.to_numpy(zero_copy_only=False)
            start += len(chunk)
    return values.T


def _pandas_options(fmt):
    # Near pandas' defaults, which keep its reader at full speed; "?" joins its missing-value
    # tokens.
    return dict(sep=_delimiter(fmt), na_values=["?"], engine="c")


def _check_frame(frame, names):
    """Raises _FastReaderFailed (the plain reader must read the file) unless the frame has one
    numeric column per name."""
    if frame.shape[1] != len(names) or any(dtype.kind not in "iuf" for dtype in frame.dtypes):
        raise _FastReaderFailed()


def _fast_blocks(path, fmt, names, rows):
    try:
        import pandas as pd
    except ImportError:
        yield from _arrow_blocks(path, fmt, names, rows)
        return
    try:
        chunks = pd.read_csv(path, chunksize=rows, **_pandas_options(fmt))
        for chunk in chunks:
            _check_frame(chunk, names)
            yield chunk.to_numpy(dtype=np.float64)
    except _FastReaderFailed:
        raise
    except Exception as error:
        raise _FastReaderFailed() from error


def _arrow_blocks(path, fmt, names, rows):
    try:
        import pyarrow.csv as pacsv
    except ImportError:
        yield from _plain_blocks(path, fmt, names, rows)
        return
    options = _arrow_options(fmt, names)
    options["read_options"].block_size = max(1 << 20, rows * len(names) * 8)
    try:
        reader = pacsv.open_csv(path, **options)
    except Exception as error:
        raise _FastReaderFailed() from error
    while True:
        try:
            batch = reader.read_next_batch()
        except StopIteration:
            return
        except Exception as error:
            raise _FastReaderFailed() from error
        yield _arrow_matrix(batch.columns, batch.num_rows)


def _plain_blocks(path, fmt, names, rows):
    """Blocks of the plain reader: the csv module, field by field, naming the first bad one."""
    try:
        handle = open(path, newline="")
    except OSError as error:
        raise _open_error(path, error) from error
    with handle:
        reader = csv.reader(handle, delimiter=_delimiter(fmt))
        next(reader, None)
        block = []
        for row in reader:
            if not row:
                continue
            line = reader.line_num
            if len(row) != len(names):
                raise CliError(f"{path} line {line}: {len(row)} fields, the header has "
                               f"{len(names)}")
            block.append([_number(path, field, line, names[j]) for j, field in enumerate(row)])
            if rows is not None and len(block) == rows:
                yield np.array(block, dtype=np.float64)
                block = []
        if block or rows is None:
            yield np.array(block, dtype=np.float64).reshape(len(block), len(names))


def _number(path, field, line, name):
    text = field.strip()
    if text.lower() in _MISSING:
        return np.nan
    try:
        return float(text)
    except ValueError:
        raise CliError(f"{path} line {line}, column {name!r}: {field!r} is not a number") from None


def scored_blocks(path, fmt, names, start, score, rows=None):
    """Calls start() and then score(block) on every value block of a delimited file, one block
    in memory at a time. When the fast reader fails part way, start() is called again and the
    plain reader reads the file from the top (or names its bad field). rows: the block size
    (default BLOCK_ROWS)."""
    rows = rows or BLOCK_ROWS
    try:
        start()
        for block in _fast_blocks(path, fmt, names, rows):
            score(block)
        return
    except _FastReaderFailed:
        pass
    start()
    for block in _plain_blocks(path, fmt, names, rows):
        score(block)


# ----- LibSVM / SVMlight -----

class LibSvmRows:
    """Parsed LibSVM lines: labels, query ids (None when no line has one) and the explicit
    values as coordinates (row, 0-based feature, value)."""

    def __init__(self, labels, qids, rows, features, values):
        self.labels = np.asarray(labels, dtype=np.float64)
        self.qids = None if qids is None else np.asarray(qids, dtype=np.float64)
        self.rows = np.asarray(rows, dtype=np.int64)
        self.features = np.asarray(features, dtype=np.int64)
        self.values = np.asarray(values, dtype=np.float32)

    def num_features(self):
        """One more than the largest feature index (0 without values)."""
        return int(self.features.max()) + 1 if len(self.features) else 0

    def dense(self, num_features):
        """The rows as a dense float32 matrix of num_features columns (zeros where a line has
        no value)."""
        matrix = np.zeros((len(self.labels), num_features), dtype=np.float32)
        matrix[self.rows, self.features] = self.values
        return matrix


def _parse_libsvm(path, lines, first_line, zero_based):
    labels, qids, rows, features, values = [], [], [], [], []
    offset = 0 if zero_based else 1
    seen_qid = False
    for number, line in enumerate(lines, start=first_line):
        tokens = line.partition("#")[0].split()
        if not tokens:
            continue
        row = len(labels)
        try:
            labels.append(float(tokens[0]))
        except ValueError:
            raise CliError(f"{path} line {number}: label {tokens[0]!r} is not a number") from None
        qid = np.nan
        for token in tokens[1:]:
            key, sep, text = token.partition(":")
            try:
                if not sep:
                    raise ValueError
                if key == "qid":
                    qid, seen_qid = float(text), True
                    continue
                index, value = int(key) - offset, float(text)
            except ValueError:
                raise CliError(f"{path} line {number}: {token!r} is not index:value") from None
            if index < 0:
                hint = "" if zero_based else " (indices are 1-based; pass --zero-based)"
                raise CliError(f"{path} line {number}: feature index {key} is out of range{hint}")
            rows.append(row)
            features.append(index)
            values.append(value)
        qids.append(qid)
    if seen_qid and np.isnan(qids).any():
        raise CliError(f"{path}: some lines have a qid and some do not")
    return LibSvmRows(labels, qids if seen_qid else None, rows, features, values)


def read_libsvm(path, zero_based=False):
    """The LibSvmRows of a whole file."""
    try:
        with open(path) as handle:
            parsed = _parse_libsvm(path, handle, 1, zero_based)
    except OSError as error:
        raise _open_error(path, error) from error
    if len(parsed.labels) == 0:
        raise CliError(f"{path} has no data rows")
    return parsed


def libsvm_blocks(path, num_features, zero_based=False, rows=None):
    """Dense float32 blocks of num_features columns, at most `rows` rows each (default
    BLOCK_ROWS); a feature index past num_features is an error."""
    rows = rows or BLOCK_ROWS
    try:
        handle = open(path)
    except OSError as error:
        raise _open_error(path, error) from error
    with handle:
        first = 1
        while True:
            lines = list(itertools.islice(handle, rows))
            if not lines:
                return
            parsed = _parse_libsvm(path, lines, first, zero_based)
            first += len(lines)
            if parsed.num_features() > num_features:
                index = parsed.num_features() - 1 + (0 if zero_based else 1)
                raise CliError(f"{path}: feature index {index} is past the {num_features} "
                               "features of the model")
            yield parsed.dense(num_features)
