"""Docstrings of the _tarnlight module: each function and class and every public method and
attribute say what they do, beyond the signature pybind11 writes on its own."""

import inspect

import pytest

import _tarnlight

CLASSES = [_tarnlight.Config, _tarnlight.Dataset, _tarnlight.Booster]


def own_text(name, doc):
    """The docstring without pybind11's generated signature lines ("name(arg: type) -> ...")."""
    lines = (doc or "").splitlines()
    return "\n".join(line for line in lines if not line.startswith(name + "(")).strip()


def test_module_functions_are_described():
    for name, function in inspect.getmembers(_tarnlight, inspect.isbuiltin):
        assert own_text(name, function.__doc__), name


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_public_member_is_described(cls):
    assert own_text(cls.__name__, cls.__doc__)
    undocumented = []
    for name, member in inspect.getmembers(cls):
        if name.startswith("_") and name != "__init__":
            continue
        if name == "__init__" and cls is _tarnlight.Dataset:
            continue  # no constructor: datasets come from build and build_like
        if not own_text(name, member.__doc__):
            undocumented.append(name)
    assert undocumented == []


def test_config_attributes_describe_their_parameter():
    rows = {row["name"]: row for row in _tarnlight.parameters()}
    doc = _tarnlight.Config.learning_rate.__doc__
    assert doc.startswith(rows["learning_rate"]["description"])
    assert "default 0.05" in doc and "aliases: lr" in doc
