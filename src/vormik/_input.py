"""Frames and arrays -> one float64 or category-label column per feature.

pandas, polars and pyarrow tables are read through narwhals, so none of those
libraries is imported unless the user passed one of its objects. Numeric,
nullable-integer and boolean columns become float64 with NaN for missing;
string, categorical and enum columns become category codes over their sorted
distinct labels (code -1 for missing). NaN and infinities are missing
everywhere, and so are None, pandas' NA and NaT, a NaN or infinite Decimal
and NaT in a NumPy datetime column. Labels are handled once per distinct
value, never per row, so a column of a million strings costs one sort.

A category is its value: a number read as a category is labelled by one
text per value (1 and 1.0 both read "1", other floats their shortest
round-trip text), and a column of numbers is matched to the fitted
categories by value (`CategoryColumn.numeric`), whatever its dtype.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

import narwhals.stable.v2 as nw
import numpy as np
from sklearn.utils.validation import check_array

__all__ = ["Columns", "CategoryColumn", "read_columns", "categorical_mask", "number_label"]


@dataclass
class CategoryColumn:
    """A categorical column: per row the index of its label in ``labels`` (sorted, distinct
    str), -1 for missing. ``numeric``: the labels are numbers' `number_label` texts, matched
    to fitted categories by value."""

    codes: np.ndarray[Any, np.dtype[np.int32]]
    labels: list[str]
    numeric: bool = False

    def __len__(self) -> int:
        return len(self.codes)

    def take(self, rows: Any) -> CategoryColumn:
        return CategoryColumn(self.codes[rows], self.labels, self.numeric)


def number_label(value: float) -> str:
    """A number's text as a category label: an integral value as an integer ("1" for 1
    and 1.0), any other by its shortest round-trip text."""
    x = float(value)
    return str(int(x)) if x.is_integer() and abs(x) < 2.0**63 else repr(x)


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
    """Codes of a numeric column read as categories, labelled by `number_label`."""
    x = np.asarray(values, dtype=np.float64)
    missing = ~np.isfinite(x)
    codes = np.full(len(x), -1, dtype=np.int32)
    if not (~missing).any():
        return CategoryColumn(codes, [], numeric=True)
    distinct, inverse = np.unique(x[~missing], return_inverse=True)
    text = [number_label(v) for v in distinct.tolist()]
    order = np.argsort(np.array(text, dtype=str), kind="stable")
    rank = np.empty(len(order), dtype=np.int32)
    rank[order] = np.arange(len(order), dtype=np.int32)
    codes[~missing] = rank[inverse]
    return CategoryColumn(codes, [text[i] for i in order], numeric=True)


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
    raw = np.asarray(codes, dtype=np.int64)
    if categories.dtype.kind in "iuf":  # categories that are numbers: by value
        numbers = np.asarray(categories, dtype=np.float64)
        return _from_numbers(np.append(numbers, np.nan)[np.where(raw >= 0, raw, len(numbers))])
    kept = [not _is_missing(v) for v in categories.tolist()]
    text = [_label(v) if keep else "" for v, keep in zip(categories.tolist(), kept)]
    labels, inverse = np.unique(np.array([t for t, keep in zip(text, kept) if keep] or [""],
                                         dtype=str), return_inverse=True)
    lookup = np.full(len(text) + 1, -1, dtype=np.int32)
    lookup[np.flatnonzero(kept)] = inverse[: int(np.sum(kept))].astype(np.int32)
    return CategoryColumn(lookup[np.where(raw >= 0, raw, len(text))],
                          [str(label) for label in labels.tolist()] if any(kept) else [])


def _label(value: object) -> str:
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (int, float, np.integer, np.floating, Decimal)):
        return number_label(float(value))
    return value if isinstance(value, str) else str(value)


def _is_missing(value: object) -> bool:
    """None, NaN and infinities (float or Decimal), pandas' NA and NaT, NumPy's NaT."""
    if value is None:
        return True
    if isinstance(value, (float, np.floating)):
        return not math.isfinite(value)
    if isinstance(value, Decimal):
        return not value.is_finite()
    if isinstance(value, (np.datetime64, np.timedelta64)):
        return bool(np.isnat(value))
    if isinstance(value, (str, bool, int, np.integer, np.bool_)):
        return False
    try:
        return bool(value != value)  # NaN-like values, pandas' NaT
    except TypeError:
        return True  # pandas' NA: comparing it has no truth value
    except ValueError:
        return False


def _labels(values: Sequence[object] | np.ndarray[Any, Any]) -> CategoryColumn:
    """Codes of arbitrary Python values: missing (see `_is_missing`) as -1, others by
    their label (numbers by `number_label`). A column of numbers only is matched by value."""
    items = list(values)
    numbers = _object_numbers(items)
    if numbers is not None:
        return _from_numbers(numbers)
    missing = np.fromiter((_is_missing(v) for v in items), dtype=bool, count=len(items))
    text = np.array([_label(v) if not m else "" for v, m in zip(items, missing)], dtype=object)
    return _from_strings(text, missing)


def _object_numbers(items: list[object]) -> np.ndarray[Any, Any] | None:
    """Python values that are all numbers (not booleans) or missing, as float64 with NaN
    for missing; None when any other value is among them."""
    missing = np.fromiter((_is_missing(v) for v in items), dtype=bool, count=len(items))
    if not all(isinstance(v, (int, float, np.integer, np.floating, Decimal))
               and not isinstance(v, (bool, np.bool_)) for v, m in zip(items, missing) if not m):
        return None
    return np.array([float(v) if not m else np.nan for v, m in zip(items, missing)],  # type: ignore[arg-type]
                    dtype=np.float64)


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


def _object_column_numbers(column: np.ndarray[Any, Any]) -> np.ndarray[Any, Any] | None:
    """An object column that holds numbers as float64 (NaN for missing), or None.

    NumPy converts most of them itself; numbers beside missing cells it cannot
    convert (pandas' NA, a NaN Decimal) or converts wrongly (NaT becomes
    -9.2e18) are read value by value."""
    items = column.tolist()
    if not any(isinstance(v, (np.datetime64, np.timedelta64)) and np.isnat(v) for v in items):
        try:
            return np.array(column, dtype=np.float64)
        except (TypeError, ValueError):
            pass
    return _object_numbers(items)


def _array_to_columns(X: Any, categorical: Any) -> Columns:
    array = check_array(X, dtype=None, ensure_all_finite=False, accept_sparse=False,
                        ensure_min_samples=1, ensure_min_features=1)
    n_rows, n_features = array.shape
    explicit = categorical_mask(categorical, n_features, None)
    values: list[Any] = []
    is_cat = np.zeros(n_features, dtype=bool)
    if array.dtype.kind in "mM":  # datetimes and durations as numbers, NaT missing
        numbers = array.view(np.int64).astype(np.float64)
        numbers[np.isnat(array)] = np.nan
        array = numbers
    numeric_kind = array.dtype.kind in "biuf"
    for j in range(n_features):
        column = array[:, j]
        if explicit is not None and explicit[j]:
            is_cat[j] = True
            if array.dtype.kind == "b":
                values.append(_from_strings(np.where(column, "True", "False"),
                                            np.zeros(len(column), dtype=bool)))
            elif numeric_kind:
                values.append(_from_numbers(column))
            else:
                values.append(_labels(column.tolist()))
            continue
        if numeric_kind:
            values.append(np.array(column, dtype=np.float64))
            continue
        numbers = _object_column_numbers(column)
        if numbers is not None:
            values.append(numbers)
            continue
        is_cat[j] = True
        values.append(_labels(column.tolist()))
    return Columns(values, is_cat, None, n_rows)


def read_columns(X: Any, categorical: Any = "from_dtype") -> Columns:
    """Reads X (NumPy, lists, pandas, polars, pyarrow) into columns."""
    frame = nw.from_native(X, pass_through=True)
    if isinstance(frame, nw.LazyFrame):
        raise TypeError(
            f"X is a lazy frame ({type(X).__module__}.{type(X).__name__}); VORMIKClassifier "
            "reads eager tables only: collect it first (for example X.collect())"
        )
    if isinstance(frame, nw.DataFrame):
        if frame.shape[0] < 1 or frame.shape[1] < 1:
            raise ValueError(
                f"Found array with {frame.shape[0]} sample(s) and {frame.shape[1]} feature(s) "
                "while a minimum of 1 is required."
            )
        return _frame_to_columns(frame, categorical)
    return _array_to_columns(X, categorical)
