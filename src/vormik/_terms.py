"""The terms a model reads: how each feature is coded, and each term's values.

A fitted model is plain data: per feature its coding (training range, mean
and scale; the miner's bin edges; the category labels), and per term its kind
and what it tests. This module turns input columns into codes with that data
and evaluates terms on them, at fit and at predict alike.

Term kinds:
- ``linear``: a numeric feature, clipped to its training range, centred and
  scaled; missing counts as the mean (0).
- ``category``: 1 where a categorical feature has one category.
- ``threshold``: 1 where a numeric feature is above a value (missing gives 0).
- ``rule``: 1 where every condition holds; a condition is a numeric feature's
  bin (1-based, by the miner's edges) or a categorical feature's category.
- ``leaf``: 1 where a row reaches one leaf of a tree: every split on the path
  holds. A split is (feature, value, side): for a numeric feature side 0 is
  "below value, or missing" and side 1 "at or above value"; for a
  categorical feature side 1 is "is category value" and side 0 "is another
  category, or missing".
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from vormik._input import CategoryColumn, Columns

FloatArray = np.ndarray[Any, np.dtype[np.float64]]

__all__ = ["FeatureCoding", "Term", "encode_columns", "term_values", "bin_numbers"]


@dataclass
class FeatureCoding:
    """How one input feature is read."""

    name: str
    categorical: bool
    # numeric features
    low: float = 0.0
    high: float = 0.0
    mean: float = 0.0
    scale: float = 1.0
    bin_min: float = 0.0
    bin_range: float = 1.0
    bin_edges: list[float] = field(default_factory=list)  # scaled units, first and last included
    # categorical features
    categories: list[str] = field(default_factory=list)

    @property
    def n_bins(self) -> int:
        return max(len(self.bin_edges) - 1, 0)

    def bin_interval(self, number: int) -> tuple[float, float]:
        """The raw-unit interval of a 1-based bin: -inf below the first, +inf above the last."""
        edges = self.bin_edges
        lo = -np.inf if number <= 1 else edges[number - 1] * self.bin_range + self.bin_min
        hi = np.inf if number >= self.n_bins else edges[number] * self.bin_range + self.bin_min
        return float(lo), float(hi)


@dataclass
class Term:
    """One term: ``kind`` is linear, category, threshold or rule."""

    kind: str
    feature: int = -1
    value: float = 0.0  # category index, or threshold
    conditions: list[tuple[int, int]] = field(default_factory=list)  # rule: (feature, bin or category)
    splits: list[tuple[int, float, int]] = field(default_factory=list)  # leaf: (feature, value, side)


def encode_columns(columns: Columns, coding: list[FeatureCoding]) -> list[np.ndarray[Any, Any]]:
    """Numeric features as float64 (NaN for missing and infinities), categorical ones as int32 codes.

    A category unseen at fit, like a missing value, gets code -1.
    """
    out: list[np.ndarray[Any, Any]] = []
    for values, feature in zip(columns.values, coding):
        if feature.categorical:
            if isinstance(values, CategoryColumn) and not values.numeric:
                index = {label: i for i, label in enumerate(feature.categories)}
                lookup = np.array([index.get(label, -1) for label in values.labels] + [-1],
                                  dtype=np.int32)
                out.append(lookup[values.codes])  # code -1 reads the trailing -1
            else:  # numbers, as categories or as a plain column: matched by value
                out.append(_codes_by_value(values, feature.categories))
        elif isinstance(values, CategoryColumn):
            raise ValueError(
                f"feature {feature.name!r} was numeric at fit but is categorical in X")
        else:
            x = np.array(values, dtype=np.float64)
            x[~np.isfinite(x)] = np.nan
            out.append(x)
    return out


def _category_values(categories: list[str]) -> dict[float, int]:
    """The fitted categories that are numbers' texts, by value."""
    out: dict[float, int] = {}
    for i, label in enumerate(categories):
        try:
            value = float(label)
        except ValueError:
            continue
        if np.isfinite(value):
            out.setdefault(value, i)
    return out


def _codes_by_value(values: Any, categories: list[str]) -> np.ndarray[Any, Any]:
    """Codes of a column of numbers (plain, or categories labelled by value) over fitted
    categories, matched by value; -1 for missing and unseen values."""
    index = _category_values(categories)
    if isinstance(values, CategoryColumn):
        lookup = np.array([index.get(float(label), -1) for label in values.labels] + [-1],
                          dtype=np.int32)
        known: np.ndarray[Any, Any] = lookup[values.codes]
        return known
    x = np.asarray(values, dtype=np.float64)
    codes = np.full(len(x), -1, dtype=np.int32)
    finite = np.isfinite(x)
    distinct, inverse = np.unique(x[finite], return_inverse=True)
    lookup = np.array([index.get(v, -1) for v in distinct.tolist()], dtype=np.int32)
    codes[finite] = lookup[inverse] if len(distinct) else codes[finite]
    return codes


def bin_numbers(x: FloatArray, feature: FeatureCoding) -> np.ndarray[Any, Any]:
    """Each value's 1-based bin by the miner's rule; 0 for missing.

    The value is scaled as (x - bin_min) / bin_range and its bin is one more
    than the number of interior edges at or below it, clamped to the bins.
    """
    scaled = (x - feature.bin_min) / feature.bin_range
    interior = np.asarray(feature.bin_edges[1:-1], dtype=np.float64)
    numbers = np.searchsorted(interior, scaled, side="right") + 1
    np.clip(numbers, 1, max(feature.n_bins, 1), out=numbers)
    numbers[np.isnan(x)] = 0
    return numbers


def split_side(x: np.ndarray[Any, Any], feature: FeatureCoding, value: float) -> np.ndarray[Any, Any]:
    """Per row, 1 for the right side of a tree split (at or above ``value``; the category
    ``value``) and 0 for the left (below, another category, or missing)."""
    with np.errstate(invalid="ignore"):
        right = x == int(value) if feature.categorical else x >= value
    return np.asarray(right, dtype=np.int8)


def linear_values(x: FloatArray, feature: FeatureCoding) -> FloatArray:
    clipped = np.clip(x, feature.low, feature.high)
    with np.errstate(over="ignore"):
        z = (clipped - feature.mean) / feature.scale
    beyond = np.isinf(z)  # a difference past the float range: scale first
    if beyond.any():
        z[beyond] = clipped[beyond] / feature.scale - feature.mean / feature.scale
    z[np.isnan(z)] = 0.0
    return z


def term_values(term: Term, encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding],
                bins: dict[int, np.ndarray[Any, Any]] | None = None) -> FloatArray:
    """The term's value on every row (``bins`` caches bin numbers per feature)."""
    if term.kind == "linear":
        return linear_values(encoded[term.feature], coding[term.feature])
    if term.kind == "category":
        return np.asarray(encoded[term.feature] == int(term.value), dtype=np.float64)
    if term.kind == "threshold":
        with np.errstate(invalid="ignore"):
            return (encoded[term.feature] > term.value).astype(np.float64)
    if term.kind == "rule":
        n = len(encoded[0])
        fires = np.ones(n, dtype=bool)
        for feature, value in term.conditions:
            if coding[feature].categorical:
                fires &= encoded[feature] == value
            else:
                if bins is None:
                    bins = {}
                if feature not in bins:
                    bins[feature] = bin_numbers(encoded[feature], coding[feature])
                fires &= bins[feature] == value
        return fires.astype(np.float64)
    if term.kind == "leaf":
        n = len(encoded[0])
        reached = np.ones(n, dtype=bool)
        for feature, bound, side in term.splits:
            reached &= split_side(encoded[feature], coding[feature], bound) == side
        return reached.astype(np.float64)
    raise ValueError(f"unknown term kind {term.kind!r}")


def term_matrix(terms: list[Term], encoded: list[np.ndarray[Any, Any]],
                coding: list[FeatureCoding]) -> FloatArray:
    """Rows x terms, dense float64."""
    n = len(encoded[0]) if encoded else 0
    out = np.empty((n, len(terms)))
    bins: dict[int, np.ndarray[Any, Any]] = {}
    for t, term in enumerate(terms):
        out[:, t] = term_values(term, encoded, coding, bins)
    return out
