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

