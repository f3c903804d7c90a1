"""The Config class and the parameter table: every field as an attribute of the right type,
strict conversions with messages that name the key and the value, and unknown-key warnings."""

import pytest

import _tarnlight

PYTHON_TYPES = {"int": int, "uint64": int, "double": float, "string": str, "bool": bool}


def test_module_docstring_and_package_reexport():
    import tarnlight

    assert _tarnlight.__doc__ == "Tarnlight: Attentive GBDT Python bindings"
    assert tarnlight.Config is _tarnlight.Config


def test_every_parameter_is_an_attribute_with_its_default_and_type():
    rows = _tarnlight.parameters()
    assert {"objective", "seed", "icl_dropout", "prev_score_token"} <= {r["name"] for r in rows}
    cfg = _tarnlight.Config()
    for row in rows:
        value = getattr(cfg, row["name"])
        assert type(value) is PYTHON_TYPES[row["type"]], row
        assert value == row["default"], row
    assert (cfg.objective, cfg.tier, cfg.num_iterations, cfg.learning_rate) == ("", 2, 1000, 0.05)


def _other_value(row):
    """A value of the row's type that differs from its default."""
    kind, default = row["type"], row["default"]
    if kind == "int":
        return default + 3
    if kind == "uint64":
        return 2**64 - 1
    if kind == "double":
        return 0.375
    return "changed" if kind == "string" else not default


def test_every_attribute_round_trips_and_from_dict_reads_every_key_and_alias():
    for row in _tarnlight.parameters():
        value = _other_value(row)
        cfg = _tarnlight.Config()
        setattr(cfg, row["name"], value)
        assert getattr(cfg, row["name"]) == value, row
        text = str(value).lower() if row["type"] == "bool" else str(value)
        for key in [row["name"], *row["aliases"]]:
            assert getattr(_tarnlight.Config.from_dict({key: text}), row["name"]) == value, key


def test_aliases_win_and_unknown_keys_warn_once_each(library_log):
    cfg = _tarnlight.Config.from_dict({"n_estimators": "70", "num_iterations": "50", "lr": "0.2",
                                       "seed": "12", "lerning_rate": "0.3", "zzz": "x"})
    assert (cfg.num_iterations, cfg.learning_rate, cfg.seed) == (70, 0.2, 12)
    assert library_log() == [
        "WARNING Unknown parameter lerning_rate (did you mean learning_rate?)",
        "WARNING Unknown parameter zzz",
    ]


def test_float_attribute_accepts_int():
    cfg = _tarnlight.Config()
    cfg.learning_rate = 1
    assert cfg.learning_rate == 1.0 and type(cfg.learning_rate) is float


@pytest.mark.parametrize("name,value,error,message", [
    ("seed", -1, RuntimeError, "^seed: '-1' is out of range for an unsigned 64-bit integer$"),
    ("seed", 2**64, RuntimeError,
     "^seed: '18446744073709551616' is out of range for an unsigned 64-bit integer$"),
    ("max_bin", 2**31, RuntimeError,
     "^max_bin: '2147483648' is out of range for a 32-bit integer$"),
    ("seed", 1.5, TypeError, "^seed must be an int, not float$"),
    ("num_class", 2.0, TypeError, "^num_class must be an int, not float$"),
    ("tier", "2", TypeError, "^tier must be an int, not str$"),
    ("learning_rate", "0.1", TypeError, "^learning_rate must be a float, not str$"),
    ("objective", 1, TypeError, "^objective must be a str, not int$"),
    ("prev_score_token", 1, TypeError, "^prev_score_token must be a bool, not int$"),
])
def test_attributes_reject_bad_values(name, value, error, message):
    cfg = _tarnlight.Config()
    before = getattr(cfg, name)
    with pytest.raises(error, match=message):
        setattr(cfg, name, value)
    assert getattr(cfg, name) == before


def test_integer_attribute_accepts_index_objects():
    class Three:
        def __index__(self):
            return 3

    cfg = _tarnlight.Config()
    cfg.num_class = Three()
    cfg.seed = Three()
    assert (cfg.num_class, cfg.seed) == (3, 3)


@pytest.mark.parametrize("params,message", [
    ({"num_iterations": "5abc"}, "num_iterations: '5abc' is not an integer"),
    ({"num_class": "99999999999"}, "num_class: '99999999999' is out of range for a 32-bit integer"),
    ({"learning_rate": "fast"}, "learning_rate: 'fast' is not a number"),
    ({"learning_rate": "1e999"}, "learning_rate: '1e999' is out of range for a double"),
    ({"seed": "-1"}, "seed: '-1' is out of range for an unsigned 64-bit integer"),
    ({"prev_score_token": "yes"},
     "prev_score_token: 'yes' is not a boolean (use true/false or 1/0)"),
])
def test_values_that_do_not_parse_raise_the_library_error(params, message):
    with pytest.raises(RuntimeError) as error:
        _tarnlight.Config.from_dict(params)
    assert str(error.value) == message


def test_from_dict_rejects_non_string_values():
    with pytest.raises(TypeError):
        _tarnlight.Config.from_dict({"tier": 2})
