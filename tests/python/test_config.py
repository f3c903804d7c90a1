"""The Config class: attribute round trips, integer conversion rules and error mapping."""

import pytest

import _tarnlight


def test_module_docstring_and_package_reexport():
    import tarnlight

    assert _tarnlight.__doc__ == "Tarnlight: Attentive GBDT Python bindings"
    assert tarnlight.Config is _tarnlight.Config


@pytest.mark.parametrize(
    "name,value",
    [("objective", "huber"), ("num_class", 3), ("num_iterations", 7), ("learning_rate", 0.25),
     ("tier", 1), ("num_tokens", 4), ("num_heads", 3), ("attention_mode", "score_tree"),
     ("d_attn", 8), ("eta_attn", 0.75), ("attn_mask", "feature_local"),
     ("token_num_leaves", 15), ("gate_num_leaves", 7), ("inner_refit_steps", 3),
     ("min_data_in_leaf", 5), ("lambda_v", 2.5), ("lambda_q", 0.5), ("lambda_k", 0.25),
     ("lambda_z", 0.125), ("lambda_ent", 0.0625), ("lambda_div", 3.0), ("max_bin", 63),
     ("early_stopping_rounds", 11), ("num_threads", 2), ("seed", 2**64 - 1)])
def test_attribute_round_trip(name, value):
    cfg = _tarnlight.Config()
    setattr(cfg, name, value)
    assert getattr(cfg, name) == value


def test_defaults_and_from_dict():
    cfg = _tarnlight.Config()
    assert (cfg.objective, cfg.tier, cfg.num_iterations, cfg.learning_rate) == ("", 2, 1000, 0.05)
    cfg = _tarnlight.Config.from_dict({"n_estimators": "70", "num_iterations": "50",
                                       "lr": "0.2", "seed": "12", "unknown": "x"})
    assert (cfg.num_iterations, cfg.learning_rate, cfg.seed) == (70, 0.2, 12)


def test_float_attribute_accepts_int():
    cfg = _tarnlight.Config()
    cfg.learning_rate = 1
    assert cfg.learning_rate == 1.0


@pytest.mark.parametrize("name,value", [("seed", -1), ("seed", 1.5), ("seed", 2**64),
                                        ("num_class", 2.0), ("tier", "2"), ("max_bin", 2**31)])
def test_integer_attributes_reject_bad_values(name, value):
    cfg = _tarnlight.Config()
    with pytest.raises(TypeError):
        setattr(cfg, name, value)


def test_integer_attribute_accepts_index_objects():
    class Three:
        def __index__(self):
            return 3

    cfg = _tarnlight.Config()
    cfg.num_class = Three()
    cfg.seed = Three()
    assert (cfg.num_class, cfg.seed) == (3, 3)


@pytest.mark.parametrize("params,error,message", [
    ({"num_class": "x3"}, ValueError, "stoi"),
    ({"num_class": "99999999999"}, IndexError, "stoi"),
    ({"learning_rate": "fast"}, ValueError, "stod"),
    ({"seed": "abc"}, ValueError, "stoull"),
])
def test_conversion_errors_map_to_python(params, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        _tarnlight.Config.from_dict(params)


def test_from_dict_rejects_non_string_values():
    with pytest.raises(TypeError):
        _tarnlight.Config.from_dict({"tier": 2})
