"""vormik: an interpretable pattern-based classifier for tabular data."""

from __future__ import annotations

from vormik._classifier import VORMIKClassifier
from vormik._threads import register_controller
from vormik._version import __version__, show_versions

register_controller()

__all__ = ["VORMIKClassifier", "__version__", "show_versions"]
