"""Sphinx configuration of the Tarnlight documentation.

Build it with ``bash scripts/docs.sh`` (HTML in build/docs/html, warnings are errors). The
pages that come from the code are made while the build runs (_ext/generated_pages.py): the
Python API page from the module list below, the command-line page from the ``tarnlight``
command's own help, the benchmark page from the harness's results in bench/results/; the
parameter page is docs/parameters.md, written by scripts/parameters_doc.py from the library's
parameter table and checked against it here.
"""

import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent

# The package in this checkout, ahead of any installed copy; the compiled _tarnlight module
# comes from PYTHONPATH (scripts/docs.sh points it at the build) or an installed package.
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(DOCS / "_ext"))

project = "Tarnlight"
author = "the Tarnlight developers"
copyright = "the Tarnlight developers"  # noqa: A001 (the name Sphinx reads)

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "myst_parser",
    "generated_pages",
]

# The Python API page, one section per module in this order: (module, section title, options
# of its automodule directive; None documents the module's __all__). Adding a module to the
# reference is one line here.
api_modules = [
    ("tarnlight", "Datasets, boosters, train and cv",
     {"members": "Dataset, Booster, train, cv, CVBooster, TarnlightError"}),
    ("tarnlight.callback", "Callbacks", None),
    # The estimators' own members and those of their shared base (feature_importances_), not
    # scikit-learn's: its base classes and the metadata-routing setters it adds to each class.
    ("tarnlight.sklearn", "scikit-learn estimators",
     {"members": "", "inherited-members": "BaseEstimator, ClassifierMixin, RegressorMixin",
      "exclude-members": "get_metadata_routing, set_fit_request, set_score_request"}),
    ("tarnlight.plotting", "Plotting", None),
    ("tarnlight.dask", "Dask estimators",
     {"members": "", "inherited-members": "BaseEstimator, ClassifierMixin, RegressorMixin",
      "exclude-members": "get_metadata_routing, set_fit_request, set_score_request"}),
    ("_tarnlight", "The compiled module", None),
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "_ext"]
myst_heading_anchors = 3

autodoc_member_order = "bysource"
# The constructor's docstring too: the compiled classes describe their arguments there.
autoclass_content = "both"
autodoc_typehints = "none"
napoleon_google_docstring = False
napoleon_numpy_docstring = True

html_theme = "alabaster"
html_title = "Tarnlight"
html_theme_options = {"description": "Attentive gradient-boosted trees", "page_width": "1100px"}
