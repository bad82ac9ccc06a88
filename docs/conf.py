"""Sphinx configuration of vormik's documentation site (built by scripts/build_docs.sh)."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import vormik

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent

project = "vormik"
author = "the vormik developers"
copyright = "the vormik developers"  # noqa: A001 - Sphinx's setting name
release = vormik.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "examples/README.rst", "auto_examples/*.ipynb",
                    "auto_examples/*.py", "auto_examples/*.zip", "auto_examples/*.md5",
                    "auto_examples/*.codeobj.json"]
templates_path: list[str] = []
default_role = "literal"

# -- the changelog ---------------------------------------------------------------------------
# The changelog page includes the repository's CHANGELOG.md; a copy is made at
# every build (the include directive reads only files below the docs folder),
# with a short placeholder when there is none yet.
_generated = DOCS / "_generated"
_generated.mkdir(exist_ok=True)
if (ROOT / "CHANGELOG.md").is_file():
    shutil.copyfile(ROOT / "CHANGELOG.md", _generated / "CHANGELOG.md")
else:
    (_generated / "CHANGELOG.md").write_text("# Changelog\n\nNo release notes yet.\n",
                                             encoding="utf-8")
exclude_patterns.append("_generated")
myst_heading_anchors = 3

# -- API reference: autodoc and numpydoc -----------------------------------------------------
# Signatures without annotations: the parameter lists in the docstrings give
# the types in words, and annotations would name private helpers.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_class_members_toctree = False

# Every package docstring passes numpydoc's checks except these:
#   ES01  an extended summary is not required of every small method;
#   SA01  "See Also" sections are added where a neighbour helps, not everywhere;
#   EX01  Examples are given on the classes and the main methods, not on each
#         accessor (the class examples run as doctests);
#   GL08  members without a docstring of their own are not documented (autodoc
#         skips them unless they are listed).
numpydoc_validation_checks = {"all", "ES01", "SA01", "EX01", "GL08"}
# The native core's docstrings are fixed by its binding (one line of text each,
# not numpydoc's sections): rendered in the reference, not validated.
numpydoc_validation_exclude = {r"^_vormik_core\b",
    # A result the estimator returns, never built by hand: its fields are
    # described as Attributes, not as constructor Parameters.
    r"^vormik\._explain\.LocalExplanation$"}

nitpicky = True
nitpick_ignore_regex = [
    # Base classes and types named in signatures of the native module.
    (r"py:class", r"(numpy|sklearn|typing|collections\.abc)\..*"),
]

# -- the gallery -----------------------------------------------------------------------------
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "ignore_pattern": r"__init__\.py",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "image_scrapers": ("matplotlib",),
    "abort_on_example_error": True,
    "matplotlib_animations": False,
}
os.environ.setdefault("MPLBACKEND", "Agg")

# -- HTML ------------------------------------------------------------------------------------
html_theme = "pydata_sphinx_theme"
html_title = f"vormik {release}"
html_static_path = ["_static"]
html_css_files = ["vormik.css"]
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "footer_start": ["copyright"],
    "footer_end": [],
    "navbar_end": ["theme-switcher"],
}
# Pages without the section navigation on the left: their text and pictures get the width.
html_sidebars = {"index": [], "getting_started": [], "changelog": [], "auto_examples/*": []}
html_show_sourcelink = False
