"""Frames and arrays -> one float64 or category-label column per feature.

pandas, polars and pyarrow tables are read through narwhals, so none of those
libraries is imported unless the user passed one of its objects. Numeric,
nullable-integer and boolean columns become float64 with NaN for missing;
string, categorical and enum columns become category codes over their sorted
distinct labels (code -1 for missing). NaN and infinities are missing
everywhere. Labels are handled once per distinct value, never per row, so a
column of a million strings costs one sort.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import narwhals.stable.v2 as nw
import numpy as np
from sklearn.utils.validation import check_array

__all__ = ["Columns", "CategoryColumn", "read_columns", "categorical_mask"]


@dataclass
class CategoryColumn:
    """A categorical column: per row the index of its label in ``labels`` (sorted, distinct
    str), -1 for missing."""

    codes: np.ndarray[Any, np.dtype[np.int32]]
    labels: list[str]

    def __len__(self) -> int:
        return len(self.codes)

    def take(self, rows: Any) -> CategoryColumn:
        return CategoryColumn(self.codes[rows], self.labels)


@dataclass
class Columns:
    """The table as columns: float64 arrays for numeric ones, CategoryColumn for categorical."""

    values: list[Any]
    is_categorical: np.ndarray[Any, np.dtype[np.bool_]]
    names: list[str] | None
    n_rows: int

    def take(self, rows: Any) -> Columns:
        values = [v.take(rows) if isinstance(v, CategoryColumn) else v[rows] for v in self.values]
        return Columns(values, self.is_categorical, self.names, len(values[0]) if values else 0)


def _from_strings(strings: np.ndarray[Any, Any], missing: np.ndarray[Any, Any]) -> CategoryColumn:
    """Codes over the sorted distinct strings of the rows that are not missing."""
    codes = np.full(len(strings), -1, dtype=np.int32)
    present = ~missing
    if present.any():
        text = np.asarray(strings[present]).astype(str)
        labels, inverse = np.unique(text, return_inverse=True)
        codes[present] = inverse.astype(np.int32)
        return CategoryColumn(codes, [str(label) for label in labels.tolist()])
    return CategoryColumn(codes, [])


def _from_numbers(values: np.ndarray[Any, Any]) -> CategoryColumn:
    """Codes of a numeric column read as categories; a value's label is its str()."""
    x = np.asarray(values)
    missing = np.isnan(x) if x.dtype.kind == "f" else np.zeros(len(x), dtype=bool)
    codes = np.full(len(x), -1, dtype=np.int32)
    if not (~missing).any():
        return CategoryColumn(codes, [])
    distinct, inverse = np.unique(x[~missing], return_inverse=True)
    text = [_label(v) for v in distinct.tolist()]
    order = np.argsort(np.array(text, dtype=str), kind="stable")
    rank = np.empty(len(order), dtype=np.int32)
    rank[order] = np.arange(len(order), dtype=np.int32)
    codes[~missing] = rank[inverse]
    labels = [text[i] for i in order]
    if len(set(labels)) != len(labels):  # e.g. True and 1: merge by label
        return _from_strings(np.array([_label(v) for v in x.tolist()], dtype=object), missing)
    return CategoryColumn(codes, labels)


def _dictionary_codes(series: Any) -> CategoryColumn | None:
    """A pandas categorical column read from its own codes and categories (no per-row
    strings); None for anything else."""
    native = nw.to_native(series)
    accessor = getattr(native, "cat", None) if type(native).__module__.startswith("pandas") \
        else None
    codes = getattr(accessor, "codes", None)
    categories = getattr(accessor, "categories", None)
    if codes is None or categories is None:
        return None
    text = [_label(v) for v in categories.tolist()]
    labels, inverse = np.unique(np.array(text, dtype=str), return_inverse=True)
    lookup = np.append(inverse.astype(np.int32), np.int32(-1))
    raw = np.asarray(codes, dtype=np.int64)
    return CategoryColumn(lookup[np.where(raw >= 0, raw, len(text))],
                          [str(label) for label in labels.tolist()])


def _label(value: object) -> str:
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    return value if isinstance(value, str) else str(value)


def _is_missing(value: object) -> bool:
    if value is None:
        return True
    if isinstance(value, float):
        return bool(np.isnan(value))
    try:
        return bool(np.isnan(value))
    except (TypeError, ValueError):
        return False


def _labels(values: Sequence[object] | np.ndarray[Any, Any]) -> CategoryColumn:
    """Codes of arbitrary Python values: missing (None, NaN, NA) as -1, others by str()."""
    items = list(values)
    missing = np.fromiter((_is_missing(v) for v in items), dtype=bool, count=len(items))
    text = np.array([_label(v) if not m else "" for v, m in zip(items, missing)], dtype=object)
    return _from_strings(text, missing)


def _frame_columns(frame: Any) -> tuple[list[str], list[Any]]:
    names = [str(name) for name in frame.columns]
    return names, [frame.get_column(name) for name in frame.columns]


def _is_text_dtype(dtype: Any) -> bool:
    return bool(dtype == nw.String or dtype == nw.Categorical or dtype == nw.Enum
                or dtype == nw.Object)


def _series_numeric(series: Any) -> np.ndarray[Any, Any]:
    missing = np.asarray(series.is_null().to_numpy(), dtype=bool)
    filled = series.cast(nw.Float64).fill_null(0.0)
    values = np.array(filled.to_numpy(), dtype=np.float64)
    values[missing] = np.nan
    return values


def _frame_to_columns(frame: Any, categorical: Any) -> Columns:
    names, series = _frame_columns(frame)
    n_rows = int(frame.shape[0])
    explicit = categorical_mask(categorical, len(names), names)
    values: list[Any] = []
    is_cat = np.zeros(len(names), dtype=bool)
    for j, s in enumerate(series):
        dtype = s.dtype
        if _is_text_dtype(dtype) or (explicit is not None and explicit[j]):
            is_cat[j] = True
            if dtype == nw.Object:
                values.append(_labels(s.to_list()))
            elif dtype.is_numeric() or dtype == nw.Boolean:
                numbers = _series_numeric(s)
                values.append(_from_numbers(numbers) if dtype != nw.Boolean else
                              _from_strings(np.where(numbers == 1, "True", "False"),
                                            np.isnan(numbers)))
            elif (known := _dictionary_codes(s)) is not None:
                values.append(known)
            else:
                text = s.cast(nw.String)
                missing = np.asarray(text.is_null().to_numpy(), dtype=bool)
                strings = np.asarray(text.fill_null("").to_numpy(), dtype=object)
                values.append(_from_strings(strings, missing))
        elif dtype.is_numeric() or dtype == nw.Boolean:
            values.append(_series_numeric(s))
        else:
            raise TypeError(
                f"column {names[j]!r} has dtype {dtype}, which VORMIKClassifier cannot read; "
                "convert it to a number, a string or a category first"
            )
    return Columns(values, is_cat, names, n_rows)


def categorical_mask(categorical: Any, n_features: int,
                     names: list[str] | None) -> np.ndarray[Any, np.dtype[np.bool_]] | None:
    """The ``categorical_features`` parameter as a boolean mask, or None for "from_dtype"."""
    if categorical is None or (isinstance(categorical, str) and categorical == "from_dtype"):
        return None
    if isinstance(categorical, str):
        raise ValueError(
            "categorical_features must be 'from_dtype', a list of indices or names, or a "
            f"boolean mask, got {categorical!r}"
        )
    items = list(np.asarray(categorical, dtype=object).ravel()) if not isinstance(
        categorical, (list, tuple)) else list(categorical)
    mask = np.zeros(n_features, dtype=bool)
    if items and all(isinstance(v, (bool, np.bool_)) for v in items):
        if len(items) != n_features:
            raise ValueError(
                f"categorical_features as a mask must have {n_features} entries, got {len(items)}"
            )
        return np.asarray(items, dtype=bool)
    for item in items:
        if isinstance(item, str):
            if names is None or item not in names:
                raise ValueError(
                    f"categorical_features names {item!r}, which is not a column of X"
                )
            mask[names.index(item)] = True
        elif isinstance(item, (int, np.integer)) and not isinstance(item, (bool, np.bool_)):
            index = int(item)
            if not -n_features <= index < n_features:
                raise ValueError(
                    f"categorical_features index {index} is out of range for {n_features} columns"
                )
            mask[index] = True
        else:
            raise ValueError(
                f"categorical_features entries must be column indices or names, got {item!r}"
            )
    return mask


def _array_to_columns(X: Any, categorical: Any) -> Columns:
    array = check_array(X, dtype=None, ensure_all_finite=False, accept_sparse=False,
                        ensure_min_samples=1, ensure_min_features=1)
    n_rows, n_features = array.shape
    explicit = categorical_mask(categorical, n_features, None)
    values: list[Any] = []
    is_cat = np.zeros(n_features, dtype=bool)
    numeric_kind = array.dtype.kind in "biuf"
    for j in range(n_features):
        column = array[:, j]
        if explicit is not None and explicit[j]:
            is_cat[j] = True
            if numeric_kind:
                values.append(_from_numbers(column))
            else:
                values.append(_labels(column.tolist()))
            continue
        if numeric_kind:
            values.append(np.array(column, dtype=np.float64))
            continue
        try:
            values.append(np.array(column, dtype=np.float64))
        except (TypeError, ValueError):
            is_cat[j] = True
            values.append(_labels(column.tolist()))
    return Columns(values, is_cat, None, n_rows)


def read_columns(X: Any, categorical: Any = "from_dtype") -> Columns:
    """Reads X (NumPy, lists, pandas, polars, pyarrow) into columns."""
    frame = nw.from_native(X, eager_only=True, pass_through=True)
    if isinstance(frame, nw.DataFrame):
        if frame.shape[0] < 1 or frame.shape[1] < 1:
            raise ValueError(
                f"Found array with {frame.shape[0]} sample(s) and {frame.shape[1]} feature(s) "
                "while a minimum of 1 is required."
            )
        return _frame_to_columns(frame, categorical)
    return _array_to_columns(X, categorical)
