"""XGBoost with the histogram method grown leaf-wise, so 31 leaves means the same as elsewhere."""

import xgboost as xgb

from . import Fitted

PREDICT_PATH = "Booster.inplace_predict (numpy)"


def construct(case, s, variant=None):
    """The sklearn estimator trains the hist method on a QuantileDMatrix: the same build."""
    if case.task == "ranking":
        raise NotImplementedError("ranking is compared against LightGBM only")
    return xgb.QuantileDMatrix(case.train.X, case.train.y, max_bin=s.max_bin, nthread=s.threads)


def fit(case, s, variant=None):
    if case.task == "ranking":
        raise NotImplementedError("ranking is compared against LightGBM only")
    common = dict(n_estimators=s.iterations, learning_rate=s.learning_rate, tree_method="hist",
                  grow_policy="lossguide", max_leaves=s.num_leaves, max_depth=0,
                  max_bin=s.max_bin, n_jobs=s.threads, random_state=s.seed,
                  early_stopping_rounds=s.early_stopping_rounds)
    if case.task == "regression":
        model = xgb.XGBRegressor(objective="reg:squarederror", eval_metric="rmse", **common)
    else:
        model = xgb.XGBClassifier(eval_metric="logloss" if case.task == "binary" else "mlogloss",
                                  **common)
    model.fit(case.train.X, case.train.y, eval_set=[(case.valid.X, case.valid.y)],
              verbose=False)
    # Straight to the booster's in-place prediction on the numpy rows, up to the best
    # iteration: probabilities of class 1 (binary), of every class (multiclass), or values.
    booster = model.get_booster()
    rounds = (0, model.best_iteration + 1)

    def predict(x):
        return booster.inplace_predict(x, iteration_range=rounds)
    return Fitted(predict, model.best_iteration + 1, booster.num_boosted_rounds())
