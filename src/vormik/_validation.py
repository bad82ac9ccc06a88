"""What a fit accepts: one set of checks over the facts of its row blocks.

A fit's labels, weights and columns are checked in two steps, so that a
table in memory (one block) and a Dask table (one block per partition) are
refused by the same checks with the same messages:

- `read_block` checks what one block can show on its own (the labels'
  shape and type, NaN, a mix of strings and numbers; the weights' length and
  sign, NaN and infinities) and returns its rows with the block's `FitFacts`;
- `merge_facts` adds two blocks' facts (refusing partitions that disagree on
  their columns), and `fit_classes` refuses what only the whole table shows
  (no rows, all weights zero, one class) and returns the classes.

`fitted_attributes` and `keeping_state_on_failure` hold the rule for what a
fit sets: every public attribute ending in "_", all set by a fit that
returns, none changed by a fit that raises.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import column_or_1d

from vormik._compat import check_sample_weight
from vormik._input import Columns

__all__ = ["FitFacts", "read_block", "merge_facts", "fit_classes", "fitted_attributes",
           "keeping_state_on_failure", "MIXED_LABELS"]

# scikit-learn's own text for labels that mix strings and numbers.
MIXED_LABELS = "Mix of label input types (string and number)"


@dataclass
class FitFacts:
    """What the checks need of one block, or of several added up."""

    n_rows: int
    n_features: int
    names: list[str] | None
    is_categorical: tuple[bool, ...]
    labels: np.ndarray[Any, Any]  # distinct labels, sorted
    weighted_labels: np.ndarray[Any, Any]  # distinct labels of the rows with positive weight
    text_labels: bool | None  # labels are strings; None for a block without rows
    positive_weight: bool  # some row has a weight above zero


def _text_labels(labels: np.ndarray[Any, Any]) -> bool | None:
    """Whether the labels are strings (None without labels); strings mixed with numbers
    are refused here, before NumPy's sort would fail on them."""
    if len(labels) == 0:
        return None
    if labels.dtype.kind == "O":
        kinds = {isinstance(v, str) for v in labels.tolist()}
        if len(kinds) > 1:
            raise ValueError(MIXED_LABELS)
        return kinds.pop()
    return labels.dtype.kind in "US"


def read_block(columns: Columns, y: Any, sample_weight: Any
               ) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any], FitFacts]:
    """One block's labels (1-D) and weights (float64), checked, and its facts."""
    labels = column_or_1d(y, warn=True)
    if len(labels) != columns.n_rows:
        raise ValueError(
            f"Found input variables with inconsistent numbers of samples: "
            f"[{columns.n_rows}, {len(labels)}]"
        )
    text = _text_labels(labels)
    if len(labels):
        check_classification_targets(labels)
    distinct = np.unique(labels)
    if len(labels) == 0:
        weight = np.zeros(0)
    else:
        weight = check_sample_weight(sample_weight, len(labels))
    positive = weight > 0
    weighted = distinct if positive.all() else np.unique(labels[positive])
    facts = FitFacts(columns.n_rows, len(columns.values), columns.names,
                     tuple(bool(c) for c in columns.is_categorical), distinct, weighted, text,
                     bool(positive.any()))
    return labels, weight, facts


def _union(a: np.ndarray[Any, Any], b: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    if len(a) == 0 or len(b) == 0:
        return a if len(b) == 0 else b
    return np.unique(np.concatenate([a, b]))


def merge_facts(a: FitFacts, b: FitFacts) -> FitFacts:
    """The facts of two blocks of one table; blocks whose columns differ are refused."""
    if a.n_features != b.n_features or a.names != b.names:
        raise ValueError("the partitions of X have different columns: "
                         f"{a.names or a.n_features} and {b.names or b.n_features}")
    if a.n_rows and b.n_rows and a.is_categorical != b.is_categorical:
        raise ValueError("the partitions of X read different columns as categorical")
    if a.text_labels is not None and b.text_labels is not None and \
            a.text_labels != b.text_labels:
        raise ValueError(MIXED_LABELS)
    return FitFacts(a.n_rows + b.n_rows, a.n_features, a.names,
                    a.is_categorical if a.n_rows else b.is_categorical,
                    _union(a.labels, b.labels), _union(a.weighted_labels, b.weighted_labels),
                    a.text_labels if a.text_labels is not None else b.text_labels,
                    a.positive_weight or b.positive_weight)


def check_class_labels(classes: np.ndarray[Any, Any]) -> None:
    """Class labels a model can be saved with: numbers, strings and booleans (datetimes,
    for one, are refused: a model file could not give them back)."""
    if classes.dtype.kind in "biufUO":
        odd = [c for c in classes.tolist() if not isinstance(c, (str, int, float, bool))]
    else:
        odd = classes.tolist()[:1]
    if odd:
        raise ValueError(
            "class labels must be numbers, strings or booleans, got a label of type "
            f"{type(odd[0]).__name__}: {odd[0]!r}; convert the labels first (for example "
            "to str)"
        )


def fit_classes(facts: FitFacts) -> np.ndarray[Any, Any]:
    """The classes of a table whose blocks passed `read_block`; refuses a table without
    rows, with all weights zero, or with fewer than two classes among its weighted rows."""
    if facts.n_rows == 0:
        raise ValueError("Found array with 0 sample(s) while a minimum of 1 is required.")
    if not facts.positive_weight:
        raise ValueError("Sample weights must contain at least one non-zero number.")
    check_class_labels(facts.labels)
    if len(facts.labels) < 2 or len(facts.weighted_labels) < 2:
        raise ValueError(
            "VORMIKClassifier needs samples of at least 2 classes in the data, but the data "
            f"contains only one class: {facts.weighted_labels[0]!r}"
        )
    return facts.labels


def fitted_attributes(estimator: Any) -> dict[str, Any]:
    """The attributes a fit sets: public names ending in "_" (scikit-learn's convention)."""
    return {key: value for key, value in vars(estimator).items()
            if key.endswith("_") and not key.startswith("_")}


@contextlib.contextmanager
def keeping_state_on_failure(estimator: Any) -> Iterator[None]:
    """A fit that raises leaves the estimator as it was: unfitted if it was, else with its
    previous model, so a failed refit never leaves attributes of two fits mixed."""
    before = fitted_attributes(estimator)
    try:
        yield
    except BaseException:
        for key in fitted_attributes(estimator):
            delattr(estimator, key)
        for key, value in before.items():
            setattr(estimator, key, value)
        raise
