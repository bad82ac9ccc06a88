"""Making the fit's progress lines visible.

Stages log to the "vormik" logger at INFO (``verbose`` >= 1). A library
should not configure logging, but a user who asked for ``verbose`` output
and set up no logging would otherwise see nothing: for the duration of a fit
with ``verbose`` > 0, the "vormik" logger is lowered to INFO when it would
drop INFO records, and given a stderr handler when no logger on its way to
the root has one. Both are undone when the fit ends.
"""

from __future__ import annotations

import contextlib
import logging
import sys
from collections.abc import Iterator

__all__ = ["shown"]

LOGGER = "vormik"


@contextlib.contextmanager
def shown(verbose: int) -> Iterator[None]:
    """While active, INFO lines of the "vormik" logger reach the user when ``verbose`` > 0."""
    if verbose <= 0:
        yield
        return
    logger = logging.getLogger(LOGGER)
    level = logger.level
    handler: logging.Handler | None = None
    if logger.getEffectiveLevel() > logging.INFO:
        logger.setLevel(logging.INFO)
    if not logger.hasHandlers():
        handler = logging.StreamHandler(sys.stderr)
        handler.setLevel(logging.INFO)
        handler.setFormatter(logging.Formatter("[vormik] %(message)s"))
        logger.addHandler(handler)
    try:
        yield
    finally:
        if handler is not None:
            logger.removeHandler(handler)
        logger.setLevel(level)
