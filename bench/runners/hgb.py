"""scikit-learn's HistGradientBoosting; its OpenMP threads follow OMP_NUM_THREADS, which the
driver sets for every run."""

from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

from . import Fitted, estimator_predict

PREDICT_PATH = "predict_proba / predict (numpy)"


def construct(case, s, variant=None):
    raise NotImplementedError("the binning happens inside fit; no public step of its own")


def fit(case, s, variant=None):
    if case.task == "ranking":
        raise NotImplementedError("ranking is compared against LightGBM only")
    common = dict(learning_rate=s.learning_rate, max_iter=s.iterations,
                  max_leaf_nodes=s.num_leaves, max_bins=s.max_bin, early_stopping=True,
                  n_iter_no_change=s.early_stopping_rounds, scoring="loss",
                  random_state=s.seed)
    if case.task == "regression":
        model = HistGradientBoostingRegressor(**common)
    else:
        model = HistGradientBoostingClassifier(**common)
    model.fit(case.train.X, case.train.y, X_val=case.valid.X, y_val=case.valid.y)
    predict = estimator_predict(model, case.task)
    # The estimator keeps the rounds after its best one, so it reports no best iteration.
    return Fitted(predict, None, model.n_iter_)
