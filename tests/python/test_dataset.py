"""The Dataset class: array conversion, binning seen from Python, input checks and the lifetime
of validation datasets."""

import gc

import numpy as np
import pytest

import _tarnlight

Dataset = _tarnlight.Dataset


def _bins(data):
    return np.stack([data._feature_bins(j) for j in range(data.num_features())], axis=1)


@pytest.fixture(scope="module")
def matrix():
    rng = np.random.default_rng(5)
    x = rng.integers(0, 60, size=(300, 4)).astype(np.float32)
    x[rng.random(x.shape) < 0.1] = np.nan
    return x


def test_build_counts_log_line_and_package_export(library_log):
    import tarnlight

    x = np.arange(20, dtype=np.float32).reshape(10, 2)
    data = Dataset.build(x, np.zeros(10), params={"num_tokens": "3"})
    assert (data.num_data(), data.num_features()) == (10, 2)
    assert library_log() == ["INFO Dataset built: 10 samples, 2 features, 3 tokens"]
    assert tarnlight.Config is _tarnlight.Config
    with pytest.raises(TypeError):
        Dataset()


def test_bins_of_a_worked_example():
    x = np.array([[v] for v in range(1, 11)] + [[np.nan]], dtype=np.float32)
    data = Dataset.build(x, np.zeros(11), params={"max_bin": "4"})
    assert data._feature_bins(0).tolist() == [1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 0]
    with pytest.raises(IndexError):
        data._feature_bins(1)


@pytest.mark.parametrize("convert", [
    lambda x: x.astype(np.float64),
    lambda x: np.asfortranarray(x),
    lambda x: np.asfortranarray(x.astype(np.float64)),
    lambda x: np.repeat(x, 2, axis=1)[:, ::2],  # strided view
    lambda x: x.tolist(),
], ids=["float64", "fortran", "fortran-float64", "strided", "list"])
def test_any_layout_gives_the_bins_of_c_ordered_float32(matrix, convert):
    y = np.arange(len(matrix), dtype=np.float64)
    reference = Dataset.build(matrix, y)
    converted = Dataset.build(convert(matrix), y.tolist())
    np.testing.assert_array_equal(_bins(converted), _bins(reference))
    np.testing.assert_array_equal(_bins(reference.build_like(convert(matrix), y)), _bins(reference))


def test_integer_matrix_is_converted():
    x = np.arange(40, dtype=np.int64).reshape(20, 2) * 3
    np.testing.assert_array_equal(_bins(Dataset.build(x, np.zeros(20))),
                                  _bins(Dataset.build(x.astype(np.float32), np.zeros(20))))


def test_max_bin_256_keeps_every_bin_in_a_byte():
    # 16325 distinct values: the 255 quantiles fall one short of the maximum.
    x = np.arange(1, 16326, dtype=np.float32).reshape(-1, 1)
    bins = Dataset.build(x, np.zeros(len(x)), params={"max_bin": "256"})._feature_bins(0)
    assert bins.max() == 255 and bins[-1] == 255
    assert len(np.unique(bins)) == 255
    assert np.all(np.diff(bins.astype(int)) >= 0)


_X = np.arange(20, dtype=np.float32).reshape(10, 2)
_Y = np.zeros(10)


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((np.zeros(10), _Y), {}, IndexError, "invalid axis"),
    ((np.float32(1), _Y), {}, IndexError, "invalid axis"),
    ((np.zeros((10, 2, 1)), _Y), {}, ValueError, "^X must be two-dimensional$"),
    ((_X, np.zeros(9)), {}, ValueError, "^y must hold one value per row of X$"),
    ((_X, np.zeros(11)), {}, ValueError, "^y must hold one value per row of X$"),
    ((_X, _Y), {"weights": np.ones(3)}, ValueError, "^weights must hold one value per row of X$"),
    ((_X, _Y), {"weights": np.ones(12)}, ValueError, "^weights must hold one value per row of X$"),
    ((_X, _Y), {"groups": [4, 4]}, ValueError, "^groups must sum to the number of rows of X$"),
    ((_X, _Y), {"groups": [4, 7]}, ValueError, "^groups must sum to the number of rows of X$"),
    ((_X, _Y), {"groups": [0, 10]}, RuntimeError, "^Group size must be positive$"),
    ((np.zeros((0, 2)), np.zeros(0)), {}, RuntimeError, "^num_data must be > 0$"),
    ((np.zeros((5, 0)), np.zeros(5)), {}, RuntimeError, "^num_features must be > 0$"),
    ((_X, _Y), {"params": {"max_bin": "many"}}, RuntimeError,
     "^max_bin: 'many' is not an integer$"),
])
def test_build_rejects_bad_input(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        Dataset.build(*args, **kwargs)


def test_build_rejects_non_string_params():
    with pytest.raises(TypeError):
        Dataset.build(_X, _Y, params={"max_bin": 4})


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((_X[:, :1], _Y), {}, ValueError,
     "^build_like: X has a different number of features than the training dataset$"),
    ((np.zeros((10, 3)), _Y), {}, ValueError,
     "^build_like: X has a different number of features than the training dataset$"),
    ((np.zeros(2), _Y), {}, IndexError, "invalid axis"),
    ((np.zeros((10, 2, 2)), _Y), {}, ValueError, "^X must be two-dimensional$"),
    ((_X, np.zeros(3)), {}, ValueError, "^y must hold one value per row of X$"),
    ((_X, _Y), {"weights": np.ones(9)}, ValueError, "^weights must hold one value per row of X$"),
    ((_X, _Y), {"groups": np.array([2, 2])}, ValueError,
     "^groups must sum to the number of rows of X$"),
])
def test_build_like_rejects_bad_input(args, kwargs, error, message):
    train = Dataset.build(_X, _Y)
    with pytest.raises(error, match=message):
        train.build_like(*args, **kwargs)


def test_build_like_maps_with_training_bins():
    train = Dataset.build(np.arange(1, 11, dtype=np.float32).reshape(5, 2), np.zeros(5))
    # Training columns 1,3,5,7,9 and 2,4,6,8,10 get five bins each.
    valid = train.build_like([[-50, 4], [100, np.nan], [5, 2.5]], [1, 2, 3],
                             weights=[1, 1, 2], groups=[1, 2])
    assert valid.num_data() == 3 and valid.num_features() == 2
    assert _bins(valid).tolist() == [[1, 2], [5, 0], [3, 2]]
    empty = train.build_like(np.zeros((0, 2)), [])
    assert empty.num_data() == 0


def test_validation_dataset_keeps_training_mappers_alive():
    rng = np.random.default_rng(9)
    train = Dataset.build(rng.normal(size=(500, 3)), np.zeros(500))
    x_valid = rng.normal(size=(50, 3)) * 2
    expected = _bins(train.build_like(x_valid, np.zeros(50)))
    valid = train.build_like(x_valid[:10], np.zeros(10))
    chained = valid.build_like(x_valid[:5], np.zeros(5))
    del train, valid
    gc.collect()
    # Churn the allocator so freed mappers would be overwritten.
    junk = [Dataset.build(rng.normal(size=(500, 3)), np.zeros(500)) for _ in range(3)]
    np.testing.assert_array_equal(_bins(chained.build_like(x_valid, np.zeros(50))), expected)
    del junk

