"""Conversion of the inputs users bring into what the compiled module takes.

Sparse matrices (``scipy.sparse`` CSR, CSC and the other formats, matrices and arrays) are
binned column by column from their CSC arrays, so no dense copy of the matrix is made; an
implicit zero is the value 0, not a missing value (store NaN explicitly for missing). Prediction
densifies one block of rows at a time. scipy is imported only when such a matrix is passed.
"""

from __future__ import annotations

import numpy as np

# A sparse matrix is predicted in blocks of rows of at most this many cells (64 MiB of float32).
_BLOCK_CELLS = 1 << 24


def is_sparse(data):
    """True for a scipy.sparse matrix or array (without importing scipy for anything else)."""
    if not type(data).__module__.startswith("scipy.sparse"):
        return False
    import scipy.sparse

    return scipy.sparse.issparse(data)


def to_csc(data):
    """The CSC form of a sparse matrix as the compiled module takes it:
    (indptr int64, indices int32, data float32, rows, cols), with duplicate entries summed.

    A CSR matrix is converted by scipy (one copy of the explicit values); the index arrays are
    converted only when their types differ.
    """
    import scipy.sparse

    csc = scipy.sparse.csc_matrix(data) if data.format != "csc" else data
    if not csc.has_canonical_format:
        csc = csc.copy()
        csc.sum_duplicates()
    return (np.asarray(csc.indptr, dtype=np.int64), np.asarray(csc.indices, dtype=np.int32),
            np.asarray(csc.data, dtype=np.float32), int(csc.shape[0]), int(csc.shape[1]))


def rows_of(data, rows):
    """The given rows of a sparse matrix (as CSR) or of an array."""
    if is_sparse(data):
        return data.tocsr()[rows]
    return data[rows]


def in_row_blocks(predict, data):
    """predict(X) over a matrix: called once for a dense one; for a sparse one, called on dense
    float32 blocks of rows and the results (arrays, or tuples of arrays) joined by row."""
    if not is_sparse(data):
        return predict(data)
    csr = data.tocsr()
    n, f = csr.shape
    step = max(1, _BLOCK_CELLS // max(f, 1))
    parts = [predict(np.ascontiguousarray(csr[start:start + step].toarray(), dtype=np.float32))
             for start in range(0, max(n, 1), step)]
    if n == 0:
        return parts[0]
    if isinstance(parts[0], tuple):
        return tuple(np.concatenate(items, axis=0) for items in zip(*parts))
    return np.concatenate(parts, axis=0)


# ----- data frames -----

def is_dataframe(data):
    """True for a pandas DataFrame (or anything with its columns, dtypes and positional
    access)."""
    return hasattr(data, "iloc") and hasattr(data, "dtypes") and hasattr(data, "columns")


def as_pandas(data):
    """A pyarrow Table or RecordBatch, or a polars DataFrame, as a pandas DataFrame with the same
    column names (pandas is then needed); anything else unchanged. Neither package is imported
    unless such an object is passed."""
    module = type(data).__module__.split(".")[0]
    if module == "pyarrow" and hasattr(data, "schema") and hasattr(data, "to_pandas"):
        return data.to_pandas()
    if module == "polars" and hasattr(data, "get_column"):
        try:
            return data.to_pandas()  # needs pyarrow
        except ModuleNotFoundError:
            return _polars_to_pandas(data)
    return data


def _polars_to_pandas(frame):
    """A polars DataFrame as pandas without pyarrow: numbers (nulls as NaN) and strings
    (categorical and enum columns as their string values, nulls as None)."""
    import pandas as pd
    import polars as pl

    columns = {}
    for name in frame.columns:
        series = frame.get_column(name)
        if series.dtype in (pl.Categorical, pl.Enum) or isinstance(series.dtype, pl.Enum):
            series = series.cast(pl.String)
        if series.dtype == pl.Boolean:
            series = series.cast(pl.Float32)
        columns[name] = series.to_numpy()
    return pd.DataFrame(columns)


def column_kind(column):
    """How a pandas column is binned: "category" (category dtype), "string" (text: taken as
    categories), or "numeric" (numbers, booleans and the nullable Int/Float/boolean dtypes).
    Raises TypeError for an object column holding anything else."""
    import pandas as pd

    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    if dtype != object:
        return "string" if pd.api.types.is_string_dtype(dtype) else "numeric"
    inferred = pd.api.types.infer_dtype(column, skipna=True)
    if inferred == "string":
        return "string"
    if inferred in ("empty", "integer", "floating", "mixed-integer-float", "boolean", "decimal"):
        return "numeric"
    raise TypeError(
        f"column {column.name!r} holds {inferred} values: convert it to numbers, or to strings "
        "or the category dtype to bin it as categories")


def string_categories(column):
    """The categories of a text column: its distinct non-missing values, sorted."""
    import pandas as pd

    return pd.Index(sorted(set(column.dropna().astype(str))), dtype=object)


def category_codes(column, categories):
    """float32 positions of the column's values in categories; NaN for missing values and for
    values not among the categories."""
    codes = categories.get_indexer(column.to_numpy(dtype=object)).astype(np.float32)
    codes[codes < 0] = np.nan
    return codes


def numeric_values(column):
    """A numeric column as float32 with NaN for missing values (pd.NA included)."""
    if column.dtype == object:
        column = column.astype("Float64")
    return column.to_numpy(dtype=np.float32, na_value=np.nan)


def frame_to_matrix(frame, categories=None, categorical=None):
    """(float32 C-ordered matrix, column names, {position: categories}, text positions) of a
    pandas DataFrame.

    Category and text columns become codes: positions in their categories, which are the
    column's own (category dtype: its categories; text: its sorted distinct values) or, for the
    positions in `categories` (those of the training data), the given ones, so that new data is
    coded as in training (unseen and missing values are NaN). `categorical` lists the positions
    that the caller declared categorical (None: "auto"); a text column outside that list raises
    ValueError, since text cannot be binned as numbers.
    """
    names = [str(c) for c in frame.columns]
    columns, found, text = [], {}, []
    for j in range(frame.shape[1]):
        column = frame.iloc[:, j]
        kind = column_kind(column)
        if kind == "string":
            text.append(j)
            if categorical is not None and j not in categorical:
                raise ValueError(
                    f"column {names[j]!r} holds text, which is binned as categories, but "
                    "categorical_feature does not list it: list it there, convert it to "
                    "numbers, or drop it")
        if categories and j in categories:
            cats = categories[j]
        elif kind == "category":
            cats = column.cat.categories
        elif kind == "string":
            cats = string_categories(column)
        else:
            columns.append(numeric_values(column))
            continue
        columns.append(category_codes(column, cats))
        found[j] = cats
    matrix = (np.column_stack(columns) if columns else
              np.empty((frame.shape[0], 0), dtype=np.float32))
    return np.ascontiguousarray(matrix, dtype=np.float32), names, found, text


def coo_to_csc(rows, cols, values, num_rows, num_cols):
    """The CSC arrays (indptr int64, indices int32, data float32, rows, cols) of a matrix given
    by the coordinates of its explicit values, with numpy alone; within a column the values keep
    their order, and of a repeated cell the library keeps the last."""
    cols = np.asarray(cols, dtype=np.int64)
    order = np.argsort(cols, kind="stable")
    indptr = np.zeros(num_cols + 1, dtype=np.int64)
    np.cumsum(np.bincount(cols, minlength=num_cols), out=indptr[1:])
    return (indptr, np.asarray(rows, dtype=np.int32)[order],
            np.asarray(values, dtype=np.float32)[order], int(num_rows), int(num_cols))
