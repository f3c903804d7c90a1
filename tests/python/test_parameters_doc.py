"""docs/parameters.md is what scripts/parameters_doc.py generates from the parameter table."""

import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _generator():
    spec = importlib.util.spec_from_file_location("parameters_doc",
                                                  ROOT / "scripts" / "parameters_doc.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_page_matches_the_table():
    generated = _generator().render()
    committed = (ROOT / "docs" / "parameters.md").read_text()
    assert committed == generated, (
        "docs/parameters.md is out of date: run "
        "PYTHONPATH=build/dev/python python scripts/parameters_doc.py")


def test_page_lists_every_parameter_with_its_aliases():
    doc = _generator()
    rows = [{"name": "alpha_key", "aliases": ["a1", "a2"], "type": "double", "default": 1e-06,
             "range": "(0, 1]", "in_model_header": True, "description": "x | y"},
            {"name": "flag", "aliases": [], "type": "bool", "default": False, "range": "",
             "in_model_header": False, "description": "a switch"}]
    lines = doc.render(rows).splitlines()
    assert "| `alpha_key` | double | `1e-06` | `(0, 1]` | `a1`, `a2` | yes | x \\| y |" in lines
    assert "| `flag` | bool | `false` |  |  |  | a switch |" in lines
