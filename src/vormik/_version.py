"""The package version and a report of what it runs on."""

from __future__ import annotations

import platform
import sys
from importlib import metadata

# The one place the version is written: the build reads it from here into the
# package's metadata (pyproject.toml, tool.scikit-build.metadata.version).
__version__ = "0.2.0"

_DEPENDENCIES = ("numpy", "scipy", "scikit-learn", "narwhals", "threadpoolctl", "pandas",
                 "polars", "pyarrow", "matplotlib", "dask", "distributed")


def show_versions() -> None:
    """Print the versions of Python, vormik, its dependencies and the core's thread count.

    For bug reports: one line per item, "not installed" for an optional
    dependency that is missing.
    """
    import _vormik_core as core

    lines = [f"python: {sys.version.split()[0]} ({platform.platform()})",
             f"vormik: {__version__}",
             f"core threads: {core.openmp_get_max_threads()}"]
    for name in _DEPENDENCIES:
        try:
            lines.append(f"{name}: {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            lines.append(f"{name}: not installed")
    print("\n".join(lines))
