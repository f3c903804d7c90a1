"""The inputs users bring: scipy sparse matrices of every format (binned by column, implicit
zeros as zeros, predicted in blocks of rows) give the models and predictions of the dense
matrix."""

import numpy as np
import pytest

import tarnlight
from tarnlight import _inputs

sparse = pytest.importorskip("scipy.sparse")


def _sparse_table(n=400, f=6, seed=3):
    """A mostly-zero matrix with negative values, explicit NaN (missing) and a label that
    depends on which cells are non-zero."""
    rng = np.random.default_rng(seed)
    dense = np.where(rng.random((n, f)) < 0.15, rng.normal(size=(n, f)), 0.0).astype(np.float32)
    dense[rng.random((n, f)) < 0.02] = np.nan
    y = (np.nan_to_num(dense[:, 0]) + (dense[:, 1] != 0) - np.nan_to_num(dense[:, 2]) > 0.1)
    return dense, y.astype(np.float32)


def _with_explicit_zeros(dense):
    """A CSR matrix of dense that also stores some zeros explicitly."""
    csr = sparse.csr_matrix(np.nan_to_num(dense, nan=7.0))
    csr.data[::5] = 0.0
    csr.data[csr.data == 7.0] = np.nan
    return csr


def _duplicated_coo(dense):
    """A COO matrix whose entries are split into two halves at the same cells (summed)."""
    coo = sparse.coo_matrix(dense)
    data = np.concatenate([coo.data * 0.5, coo.data * 0.5])
    rows = np.concatenate([coo.row, coo.row])
    cols = np.concatenate([coo.col, coo.col])
    return sparse.coo_matrix((data, (rows, cols)), shape=dense.shape)


def _unsorted_csc(dense):
    """A CSC matrix of dense whose row indices run backwards within each column."""
    csc = sparse.csc_matrix(dense)
    data, indices = csc.data.copy(), csc.indices.copy()
    for j in range(dense.shape[1]):
        a, b = csc.indptr[j], csc.indptr[j + 1]
        data[a:b], indices[a:b] = data[a:b][::-1], indices[a:b][::-1]
    out = sparse.csc_matrix((data, indices, csc.indptr.copy()), shape=dense.shape)
    out.has_sorted_indices = False
    return out


SPARSE_KINDS = {
    "csr": sparse.csr_matrix,
    "csc": sparse.csc_matrix,
    "csr_array": sparse.csr_array,
    "csc_array-float64": lambda x: sparse.csc_array(x.astype(np.float64)),
    "coo-duplicates": _duplicated_coo,
    "csr-explicit-zeros": _with_explicit_zeros,
    "csc-unsorted-indices": _unsorted_csc,
}


@pytest.mark.parametrize("tier", [0, 2])
@pytest.mark.parametrize("kind", SPARSE_KINDS)
def test_sparse_input_trains_the_dense_model_byte_for_byte(kind, tier, monkeypatch):
    X = SPARSE_KINDS[kind](_sparse_table()[0])
    y = _sparse_table()[1]
    dense = X.toarray().astype(np.float32)
    params = {"objective": "binary", "tier": tier, "num_tokens": 3, "num_iterations": 5,
              "verbose": -1, "seed": 2}
    reference = tarnlight.train(params, tarnlight.Dataset(dense, y),
                                valid_sets=[tarnlight.Dataset(dense[:100], y[:100])])
    valid = tarnlight.Dataset(sparse.csr_matrix(X)[:100], y[:100])
    model = tarnlight.train(params, tarnlight.Dataset(X, y), valid_sets=[valid])
    assert model.model_to_bytes() == reference.model_to_bytes()
    assert model.best_score == reference.best_score
    # Prediction in blocks of 7 rows (the block size is a cell budget) equals the dense one.
    monkeypatch.setattr(_inputs, "_BLOCK_CELLS", 7 * dense.shape[1])
    for options in ({}, {"raw_score": True}, {"pred_contrib": True}):
        np.testing.assert_array_equal(model.predict(X, **options),
                                      reference.predict(dense, **options))


def test_implicit_zeros_are_zeros_and_stored_nan_is_missing():
    # Column 0: implicit zeros and an explicit NaN; the zeros share a real bin with an explicit
    # 0.0, the NaN alone is in the missing bin 0.
    csr = sparse.csr_matrix((np.array([np.nan, 0.0, 2.0, 3.0], dtype=np.float32),
                             np.array([0, 0, 0, 1]), np.array([0, 1, 2, 3, 4, 4, 4])),
                            shape=(6, 2))
    data = tarnlight.Dataset(csr, np.zeros(6)).construct()
    bins = data._handle._feature_bins(0)
    assert bins[0] == 0
    assert bins[1] == bins[4] == bins[5] != 0
    assert bins[2] != bins[1]


def test_estimators_take_sparse_input(monkeypatch):
    from tarnlight.sklearn import TarnlightClassifier

    dense, y = _sparse_table(seed=9)
    options = dict(n_estimators=4, tier=1, num_tokens=3, random_state=1)
    reference = TarnlightClassifier(**options).fit(dense, y, eval_set=[(dense[:50], y[:50])])
    X = sparse.csr_matrix(dense)
    model = TarnlightClassifier(**options).fit(X, y, eval_set=[(X[:50], y[:50])])
    assert model.booster_._save_bytes() == reference.booster_._save_bytes()
    assert model.evals_result_ == reference.evals_result_
    np.testing.assert_array_equal(model.feature_importances_, reference.feature_importances_)
    monkeypatch.setattr(_inputs, "_BLOCK_CELLS", 30)
    np.testing.assert_array_equal(model.predict_proba(X), reference.predict_proba(dense))
    np.testing.assert_array_equal(model.predict(sparse.csc_array(dense)), reference.predict(dense))


def test_malformed_sparse_arrays_are_rejected():
    import _tarnlight

    y = np.zeros(3, dtype=np.float32)
    indptr, indices, values = np.array([0, 1, 2]), np.array([0, 2]), np.ones(2)
    data = _tarnlight.Dataset._build_sparse(indptr, indices, values, 3, 2, y)
    assert data.num_features() == 2
    cases = [
        ((np.array([0, 1]), indices, values, 3, 2), ValueError, "one offset per column"),
        ((indptr, indices, np.ones(3), 3, 2), ValueError, "indices and data differ"),
        ((np.array([0, 1, 5]), indices, values, 3, 2), ValueError, "past the end"),
        ((indptr, np.array([0, 3]), values, 3, 2), RuntimeError, "row index 3 is outside 0..2"),
        ((np.array([0, 2, 1]), indices, values, 3, 2), RuntimeError, "offsets go down"),
    ]
    for args, error, message in cases:
        with pytest.raises(error, match=message):
            _tarnlight.Dataset._build_sparse(*args, y)
    with pytest.raises(ValueError, match="different number of features"):
        data._build_like_sparse(np.array([0, 1]), np.array([0]), np.ones(1), 3, 1, y)


# ----- data frames -----

pd = pytest.importorskip("pandas")

# Distinct counts (a, b, c), so that the bins do not depend on how a kind numbers its categories.
_TEXT = ["b", "a", None, "c", "a", "a", "b"] * 30
_N = len(_TEXT)


def _expected_matrix():
    """The float32 matrix every frame kind below must become: nullable integers, floats and
    booleans with pd.NA as NaN, and the text column as codes in its sorted categories."""
    rng = np.random.default_rng(4)
    ints = rng.integers(0, 9, _N).astype(np.float32)
    floats = rng.normal(size=_N).astype(np.float32)
    flags = (rng.random(_N) < 0.5).astype(np.float32)
    ints[::7] = np.nan
    floats[::5] = np.nan
    flags[::11] = np.nan
    codes = np.array([{"a": 0, "b": 1, "c": 2}.get(t, np.nan) for t in _TEXT], np.float32)
    return np.c_[ints, floats, flags, codes].astype(np.float32)


def _pandas_frame(text_dtype):
    m = _expected_matrix()

    def nullable(values, dtype):
        return pd.array([pd.NA if np.isnan(v) else v for v in values.tolist()], dtype=dtype)

    return pd.DataFrame({
        "ints": nullable(m[:, 0], "Int64"),
        "floats": nullable(m[:, 1], "Float64"),
        "flags": pd.array([pd.NA if np.isnan(v) else bool(v) for v in m[:, 2]], dtype="boolean"),
        "text": pd.Series(_TEXT, dtype=text_dtype),
    })


def _arrow_table(dictionary):
    pa = pytest.importorskip("pyarrow")
    m = _expected_matrix()

    def masked(values, type_):
        return pa.array([None if np.isnan(v) else type_(v) for v in values.tolist()])

    text = pa.array(_TEXT, type=pa.string())
    return pa.table({"ints": masked(m[:, 0], int), "floats": masked(m[:, 1], float),
                     "flags": masked(m[:, 2], bool),
                     "text": text.dictionary_encode() if dictionary else text})


def _polars_frame(categorical):
    pl = pytest.importorskip("polars")
    m = _expected_matrix()

    def masked(values, type_):
        return [None if np.isnan(v) else type_(v) for v in values.tolist()]

    return pl.DataFrame({"ints": masked(m[:, 0], int), "floats": masked(m[:, 1], float),
                         "flags": masked(m[:, 2], bool),
                         "text": pl.Series(_TEXT, dtype=pl.Categorical if categorical else
                                           pl.String)})


FRAME_KINDS = {
    "pandas-nullable-string": lambda: _pandas_frame("string"),
    "pandas-nullable-object": lambda: _pandas_frame(object),
    "pandas-category": lambda: _pandas_frame("category"),
    "pyarrow-string": lambda: _arrow_table(False),
    "pyarrow-dictionary": lambda: _arrow_table(True),
    "polars-string": lambda: _polars_frame(False),
    "polars-categorical": lambda: _polars_frame(True),
}


@pytest.mark.parametrize("kind", FRAME_KINDS)
def test_frames_train_and_predict_as_their_encoded_matrix(kind):
    frame = FRAME_KINDS[kind]()
    X = _expected_matrix()
    y = (np.nan_to_num(X[:, 0]) + 3 * (X[:, 3] == 2) > 5).astype(np.float32)
    params = {"objective": "binary", "num_iterations": 4, "verbose": -1, "tier": 1,
              "num_tokens": 3, "min_data_in_leaf": 5}
    reference = tarnlight.train(params, tarnlight.Dataset(X, y, categorical_feature=[3]))
    model = tarnlight.train(params, tarnlight.Dataset(frame, y))
    assert model.feature_name() == ["ints", "floats", "flags", "text"]
    np.testing.assert_array_equal(model.predict(frame), reference.predict(X))
    # New rows are coded with the training categories: "c" alone is still code 2, and an
    # unseen value is missing.
    rows = pd.DataFrame({"ints": [1.0, 1.0], "floats": [0.0, 0.0], "flags": [1.0, 1.0],
                         "text": pd.Series(["c", "zzz"], dtype=object)})
    np.testing.assert_array_equal(
        model.predict(rows), reference.predict(np.array([[1, 0, 1, 2], [1, 0, 1, np.nan]],
                                                        dtype=np.float32)))


@pytest.mark.parametrize("kind", ["pandas-nullable-string", "pyarrow-dictionary",
                                  "polars-string"])
def test_estimators_take_frames(kind):
    from tarnlight.sklearn import TarnlightRegressor

    frame = FRAME_KINDS[kind]()
    X = _expected_matrix()
    y = np.nan_to_num(X[:, 1]) + (X[:, 3] == 0)
    options = dict(n_estimators=4, tier=0, random_state=3)
    reference = TarnlightRegressor(**options).fit(X, y, categorical_feature=[3])
    model = TarnlightRegressor(**options).fit(frame, y)
    assert list(model.feature_names_in_) == ["ints", "floats", "flags", "text"]
    np.testing.assert_array_equal(model.predict(frame), reference.predict(X))


def test_text_columns_that_are_not_wanted_as_categories_fail_clearly():
    from tarnlight.sklearn import TarnlightRegressor

    frame = _pandas_frame("string")
    y = np.arange(_N, dtype=np.float32)
    message = "column 'text' holds text, which is binned as categories"
    with pytest.raises(ValueError, match=message):
        tarnlight.Dataset(frame, y, categorical_feature=["ints"]).construct()
    with pytest.raises(ValueError, match=message):
        TarnlightRegressor(n_estimators=2).fit(frame, y, categorical_feature=[0])
    mixed = frame.assign(text=pd.Series([{"a": 1}] * _N, dtype=object))
    with pytest.raises(TypeError, match="column 'text' holds mixed values: convert it"):
        tarnlight.Dataset(mixed, y).construct()
    with pytest.raises(TypeError, match="column 'text' holds mixed values"):
        TarnlightRegressor(n_estimators=2).fit(mixed, y)
