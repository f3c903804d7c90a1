"""CatBoost grown leaf-wise (Lossguide) so that the leaf count matches the other libraries."""

import catboost as cb

from . import Fitted, estimator_predict

PREDICT_PATH = "predict_proba / predict (numpy)"


def construct(case, s, variant=None):
    """A Pool quantized to the training's borders: the data structure CatBoost trains on."""
    if case.task == "ranking":
        raise NotImplementedError("ranking is compared against LightGBM only")
    pool = cb.Pool(case.train.X, case.train.y, thread_count=s.threads)
    pool.quantize(border_count=s.max_bin - 1)
    return pool


def fit(case, s, variant=None):
    if case.task == "ranking":
        raise NotImplementedError("ranking is compared against LightGBM only")
    common = dict(iterations=s.iterations, learning_rate=s.learning_rate,
                  grow_policy="Lossguide", max_leaves=s.num_leaves, depth=16,
                  min_data_in_leaf=20, border_count=s.max_bin - 1, thread_count=s.threads,
                  random_seed=s.seed, verbose=False, allow_writing_files=False)
    if case.task == "regression":
        model = cb.CatBoostRegressor(loss_function="RMSE", **common)
    else:
        loss = "Logloss" if case.task == "binary" else "MultiClass"
        model = cb.CatBoostClassifier(loss_function=loss, **common)
    model.fit(case.train.X, case.train.y, eval_set=(case.valid.X, case.valid.y),
              early_stopping_rounds=s.early_stopping_rounds, use_best_model=True)
    predict = estimator_predict(model, case.task)
    return Fitted(predict, model.get_best_iteration() + 1, model.tree_count_)
