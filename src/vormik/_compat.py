"""scikit-learn's private helpers, reached from one place.

Everything the package takes from ``sklearn.utils._*`` or from a private
name of scikit-learn is imported here, so that a change between releases is
met once, against the lowest release the package supports (1.6).
"""

from __future__ import annotations

import inspect
from typing import Any

import numpy as np
from sklearn.utils._param_validation import Interval, Options, StrOptions
from sklearn.utils.validation import _check_sample_weight

__all__ = ["Interval", "Options", "StrOptions", "check_sample_weight"]

# scikit-learn 1.9 refuses weights that are all zero unless asked not to;
# earlier releases accept them and have no such parameter.
_HAS_ALLOW_ALL_ZERO = "allow_all_zero_weights" in inspect.signature(_check_sample_weight).parameters


def check_sample_weight(sample_weight: Any, n_samples: int) -> np.ndarray[Any, Any]:
    """``n_samples`` float64 weights, checked non-negative; all-zero weights pass through
    on every release (the caller decides what they mean)."""
    extra = {"allow_all_zero_weights": True} if _HAS_ALLOW_ALL_ZERO else {}
    return np.asarray(_check_sample_weight(sample_weight, np.empty((n_samples, 0)),
                                           dtype=np.float64, ensure_non_negative=True, **extra),
                      dtype=np.float64)
