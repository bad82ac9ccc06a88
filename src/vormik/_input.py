"""Frames and arrays -> one float64 or category-label column per feature.

pandas, polars and pyarrow tables are read through narwhals, so none of those
libraries is imported unless the user passed one of its objects. Numeric,
nullable-integer and boolean columns become float64 with NaN for missing;
string, categorical and enum columns become object arrays of ``str`` with
``None`` for missing. NaN and infinities are missing everywhere.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import narwhals.stable.v2 as nw
import numpy as np
from sklearn.utils.validation import check_array

__all__ = ["Columns", "read_columns", "categorical_mask"]


@dataclass
class Columns:
    """The table as columns: float64 for numeric ones, object arrays of str/None for categorical."""

    values: list[np.ndarray[Any, Any]]
    is_categorical: np.ndarray[Any, np.dtype[np.bool_]]
    names: list[str] | None
    n_rows: int


def _is_missing(value: object) -> bool:
    if value is None:
        return True
    if isinstance(value, float):
        return bool(np.isnan(value))
    try:
        return bool(np.isnan(value))  # type: ignore[call-overload]
    except (TypeError, ValueError):
        return False


def _labels(values: Sequence[object] | np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Category labels as str, missing (None, NaN, NA) as None."""
    out = np.empty(len(values), dtype=object)
    for i, value in enumerate(values):
        if _is_missing(value):
            out[i] = None
        elif isinstance(value, str):
            out[i] = value
        elif isinstance(value, (bool, np.bool_)):
            out[i] = str(bool(value))
        else:
            out[i] = str(value)
    return out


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
    values: list[np.ndarray[Any, Any]] = []
    is_cat = np.zeros(len(names), dtype=bool)
    for j, s in enumerate(series):
        dtype = s.dtype
        if _is_text_dtype(dtype) or (explicit is not None and explicit[j]):
            is_cat[j] = True
            if dtype == nw.Categorical or dtype == nw.Enum:
                s = s.cast(nw.String)
            values.append(_labels(s.to_list()))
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
    values: list[np.ndarray[Any, Any]] = []
    is_cat = np.zeros(n_features, dtype=bool)
    numeric_kind = array.dtype.kind in "biuf"
    for j in range(n_features):
        column = array[:, j]
        if explicit is not None and explicit[j]:
            is_cat[j] = True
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
