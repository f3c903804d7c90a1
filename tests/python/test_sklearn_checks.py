"""scikit-learn's estimator checks over the three estimators, with small models so the run stays
quick. Checks that cannot pass are listed as expected failures with the reason."""

import pytest

pytest.importorskip("sklearn")
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from tarnlight import TarnlightClassifier, TarnlightRanker, TarnlightRegressor  # noqa: E402

SMALL = dict(n_estimators=8, learning_rate=0.3, num_leaves=7, gate_num_leaves=7, num_tokens=4,
             min_child_samples=5, n_jobs=1)


def expected_failures(estimator):
    # A row of weight 2 is not the same as the row twice: bin boundaries are fitted on the
    # unweighted values, min_child_samples and the token plan count rows, and bagging draws rows.
    reason = "weights scale gradients and Hessians, but binning and leaf sizes count rows"
    return {"check_sample_weight_equivalence_on_dense_data": reason,
            "check_sample_weight_equivalence_on_sparse_data": reason}


@parametrize_with_checks(
    [TarnlightClassifier(**SMALL), TarnlightRegressor(**SMALL), TarnlightRanker(**SMALL)],
    expected_failed_checks=expected_failures)
def test_sklearn_compatible(estimator, check):
    check(estimator)
