"""The documentation pages made from the code (docs/_ext/generated_pages.py): the benchmark page
picks the newest table of every case, heading levels never skip, and the command-line page
carries every subcommand's help. The Sphinx build itself runs in scripts/docs.sh."""

import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def pages():
    spec = importlib.util.spec_from_file_location(
        "generated_pages", ROOT / "docs" / "_ext" / "generated_pages.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("lines, top, expected", [
    # The first heading takes the given level and the others keep their distance to it...
    (["# Run", "text", "## case"], 2, ["## Run", "text", "### case"]),
    # ...but never more than one level below the heading before them.
    (["# CV", "### Before", "#### note", "### After"], 3,
     ["### CV", "#### Before", "##### note", "#### After"]),
    # A table that starts below level 1 is lifted as a whole; code fences are left alone.
    (["### A", "```", "# not a heading", "```", "### B"], 2,
     ["## A", "```", "# not a heading", "```", "## B"]),
])
def test_shift_headings(pages, lines, top, expected):
    assert pages.shift_headings(lines, top) == expected


def _run_table(title, cases):
    body = [f"# {title}", "", f"Settings of {title}."]
    for case in cases:
        body += ["", f"## {case}", "", "| library | metric |", "|---|---|", f"| t0 | {title} |"]
    return "\n".join(body) + "\n"


def test_benchmark_page_shows_the_newest_table_of_every_case(pages, tmp_path):
    results = tmp_path / "bench" / "results"
    results.mkdir(parents=True)
    (results / "2026-01-02-0900.md").write_text(_run_table("new run", ["binary-1M"]))
    (results / "2026-01-02-0900-time.png").write_bytes(b"png")
    (results / "2026-01-01-0800.md").write_text(_run_table("old run", ["binary-1M", "wine"]))
    (results / "2026-01-01-0800-metric.png").write_bytes(b"png")
    # A run whose every case is newer elsewhere leaves no trace.
    (results / "2025-12-31-0700-quick.md").write_text(_run_table("oldest run", ["wine"]))
    (results / "2025-12-31-cv.md").write_text("# CV\n\n### Before\n\n| a |\n|---|\n| old |\n")
    (results / "2026-01-01-cv.md").write_text("# CV\n\n### Before\n\n| a |\n|---|\n| new |\n")
    (results / "2026-01-01-attention.md").write_text("# A report, not a harness table\n")

    text = pages.benchmarks_text(results, tmp_path / "docs")
    lines = text.splitlines()

    # binary-1M from the new run only, wine from the old run: each case once.
    assert lines.count("### binary-1M") == 1 and lines.count("### wine") == 1
    assert "| t0 | new run |" in lines and "| t0 | old run |" in lines
    assert text.index("| t0 | new run |") < text.index("### wine")
    assert text.index("### wine") < text.index("| t0 | old run |")
    assert "oldest run" not in text and "A report" not in text
    # Each run's plots, relative to the docs folder; the newest cross-validation table.
    assert "](../bench/results/2026-01-02-0900-time.png)" in text
    assert "](../bench/results/2026-01-01-0800-metric.png)" in text
    assert "| new |" in text and "| old |" not in text
    assert "### Before" in lines  # under the page's own cross-validation heading


def test_cli_page_has_the_help_of_every_command(pages):
    text = pages.cli_text()
    for command in ("tarnlight", "tarnlight train", "tarnlight predict", "tarnlight dump"):
        assert f"## `{command}`" in text
    assert "usage: tarnlight train" in text and "usage: tarnlight dump" in text
