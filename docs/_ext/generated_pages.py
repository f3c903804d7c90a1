"""Pages of the documentation that are made from the code while Sphinx runs.

Each generator appends its text to the end of a hand-written page when Sphinx reads it:

- ``api``: one section per entry of ``api_modules`` in conf.py, documented by autodoc;
- ``cli``: the help text of the ``tarnlight`` command and of each of its subcommands, as
  ``tarnlight.cli.build_parser`` prints it;
- ``benchmarks``: the benchmark harness's Markdown tables and plots from bench/results/ (the
  newest table of every case, with the plots of the runs they come from, then the newest
  real-data cross-validation table).

It also checks that docs/parameters.md is what scripts/parameters_doc.py generates from the
library's parameter table, so that a stale parameter page fails the build.
"""

from __future__ import annotations

import argparse
import importlib.util
import io
import os
import pathlib
import re


def _logger():
    # Imported here so that the generators run (and are tested) without Sphinx.
    from sphinx.util import logging

    return logging.getLogger(__name__)


# A timed benchmark run's table: bench/results/<date>-<HHMM>[-quick].md, written with the plots
# <stem>-time.png and <stem>-metric.png.
_RUN_TABLE = re.compile(r"^\d{4}-\d{2}-\d{2}-\d{4}(-quick)?\.md$")
_CV_TABLE = re.compile(r"^\d{4}-\d{2}-\d{2}-cv\.md$")
_HEADING = re.compile(r"^(#{1,6})\s+(.*)$")


# ----- Python API -----

def api_text(modules) -> str:
    """reStructuredText sections, one per (module, title, directive options) entry."""
    out = []
    for module, title, options in modules:
        heading = f"{title} (``{module}``)"
        out += ["", heading, "-" * len(heading), "", f".. automodule:: {module}"]
        for key, value in (options or {"members": ""}).items():
            out.append(f"   :{key}: {value}".rstrip())
        out.append("")
    return "\n".join(out) + "\n"


# ----- command line -----

def cli_text() -> str:
    """Markdown: the usage of ``tarnlight`` and of each subcommand, as --help prints them."""
    from tarnlight import cli

    # argparse wraps at $COLUMNS; fix it so that the page does not depend on the terminal.
    previous = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "100"
    try:
        parser = cli.build_parser()
        sections = [("tarnlight", parser)]
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                sections += [(f"tarnlight {name}", sub) for name, sub in action.choices.items()]
        out = []
        for name, sub in sections:
            buffer = io.StringIO()
            sub.print_help(buffer)
            out += ["", f"## `{name}`", "", "```text", buffer.getvalue().rstrip(), "```"]
    finally:
        if previous is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = previous
    return "\n".join(out) + "\n"


# ----- benchmarks -----

def _split_cases(text):
    """(preamble lines, [(case title, lines)]) of a run table: a case starts at each '## '."""
    preamble, cases = [], []
    for line in text.splitlines():
        if line.startswith("## "):
            cases.append((line[3:].strip(), [line]))
        elif cases:
            cases[-1][1].append(line)
        else:
            preamble.append(line)
    return preamble, cases


def shift_headings(lines, top):
    """The lines with their Markdown headings renumbered: the first heading becomes level top
    and every other heading one level below its nearest enclosing heading, so that no level is
    skipped (the harness's tables may skip one, which Sphinx warns about). Lines inside code
    fences are left alone."""
    out, enclosing, fenced = [], [], False  # enclosing: (level in the file, new level)
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        match = None if fenced else _HEADING.match(line)
        if match is None:
            out.append(line)
            continue
        level = len(match.group(1))
        while enclosing and enclosing[-1][0] >= level:
            enclosing.pop()
        new = min(enclosing[-1][1] + 1 if enclosing else top, 6)
        enclosing.append((level, new))
        out.append("#" * new + " " + match.group(2))
    return out


def benchmarks_text(results: pathlib.Path, docs: pathlib.Path) -> str:
    """Markdown: for every case, the table of the newest run that has it, grouped by run (newest
    first) with that run's settings and plots; then the newest cross-validation table."""
    out = []
    runs = sorted((p for p in results.iterdir() if _RUN_TABLE.match(p.name)), reverse=True)
    shown = set()
    for table in runs:
        preamble, cases = _split_cases(table.read_text())
        new = [(title, lines) for title, lines in cases if title not in shown]
        if not new:
            continue
        shown.update(title for title, _ in new)
        out += [""] + shift_headings(preamble, 2)
        for suffix, alt in (("time", "training time and prediction throughput against rows"),
                            ("metric", "held-out metric per case and tier")):
            plot = table.with_name(f"{table.stem}-{suffix}.png")
            if plot.exists():
                out += ["", f"![{table.stem}: {alt}]({os.path.relpath(plot, docs)})"]
        for _, lines in new:
            out += [""] + shift_headings(lines, 3)
    if not runs:
        _logger().warning("no benchmark tables in %s", results)
    cv = sorted((p for p in results.iterdir() if _CV_TABLE.match(p.name)), reverse=True)
    if cv:
        out += ["", f"## Real-data cross-validation ({cv[0].stem})", ""]
        out += shift_headings(cv[0].read_text().splitlines()[1:], 3)
    return "\n".join(out) + "\n"


# ----- the parameter page -----

def check_parameter_page(app):
    """Warns (an error under -W) when docs/parameters.md differs from the parameter table."""
    script = pathlib.Path(app.confdir).parent / "scripts" / "parameters_doc.py"
    spec = importlib.util.spec_from_file_location("parameters_doc", script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if module.PAGE.read_text() != module.render():
        _logger().warning("docs/parameters.md differs from the library's parameter table; run "
                       "PYTHONPATH=build/dev/python python scripts/parameters_doc.py")


# ----- Sphinx hooks -----

def _skip_config_keys(app, what, name, obj, skip, options):
    """Leaves out the attributes of _tarnlight.Config that are parameter keys: the parameter
    page lists every key with its type, default, range and aliases."""
    if what == "class" and isinstance(obj, property) and name in _parameter_keys():
        return True
    return None


_SELF_ARGUMENT = re.compile(r"^\(self: [\w.]+(, )?")


def _drop_self(app, what, name, obj, options, signature, return_annotation):
    """Signatures of the compiled module without the ``self: _tarnlight.X`` that pybind11
    writes first."""
    if signature and _SELF_ARGUMENT.match(signature):
        return _SELF_ARGUMENT.sub("(", signature), return_annotation
    return None


def _parameter_keys():
    import _tarnlight

    return {row["name"] for row in _tarnlight.parameters()}


def _append_generated(app, docname, source):
    root = pathlib.Path(app.confdir).parent
    if docname == "api":
        source[0] += api_text(app.config.api_modules)
    elif docname == "cli":
        source[0] += cli_text()
    elif docname == "benchmarks":
        source[0] += benchmarks_text(root / "bench" / "results", pathlib.Path(app.srcdir))


def setup(app):
    app.add_config_value("api_modules", [], "env")
    app.connect("builder-inited", check_parameter_page)
    app.connect("source-read", _append_generated)
    app.connect("autodoc-skip-member", _skip_config_keys)
    app.connect("autodoc-process-signature", _drop_self)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
