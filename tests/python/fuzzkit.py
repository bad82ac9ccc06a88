"""Strategies and the entry-point table of the property-based fuzz suite.

Every registered entry point of the module has one `Entry` in a
`fuzz_entries_<area>.py` module beside this file (an `ENTRIES` list). An
entry draws the keyword arguments of one call from Hypothesis' `data`
object and may check the shape of a successful result. test_fuzz.py runs
every entry: each call must return a well-formed result or raise one of the
documented exception types with a message; a crash, a hang or any other
exception type fails the run.

The strategies below deliberately produce what a careless or hostile caller
may pass: shapes from empty to wide, every common dtype, Fortran order,
strided and byte-swapped views, NaN, infinities, -0.0, 1e308, integers at
and beyond the 32-bit limits, rows with duplicated items, lists of the wrong
length or element type, and bound instances made by __new__ alone.
"""

from __future__ import annotations

import dataclasses
import linecache
import os
from collections.abc import Callable
from typing import Any

import numpy as np
from hypothesis import strategies as st

import _vormik_core as vc

# The exception types an entry point may raise (with a message). Refusals of
# arguments (ValueError, TypeError, OverflowError) may say anything; the
# others only what the system itself says (see `check_error`).
DOCUMENTED_ERRORS = (ValueError, TypeError, OverflowError, IndexError, MemoryError, RuntimeError)

# Every deadline message starts so; RuntimeError means nothing else, unless an
# entry lists its own.
TIMEOUT_PREFIX = "vormik_timeout: "
# The memory guard's refusal, the native size-overflow refusal and the
# operation labels of the guarded entry points ("VORMIK native OOM while/during ...").
OOM_PREFIXES = ("VORMIK native OOM ", "VORMIK native memory request overflows size_t in ")
# Where an X_cat_raw entry or column is too short.
CAT_RAW_INDEX = ("X_cat_raw ",)


@dataclasses.dataclass
class Entry:
    name: str
    # draw(data) -> dict of keyword arguments (or a tuple (args, kwargs)).
    draw: Callable[[Any], Any]
    # call(**kwargs) -> result; defaults to the module function `name`.
    call: Callable[..., Any] | None = None
    # check(result, kwargs) raises AssertionError when the result is malformed.
    check: Callable[[Any, Any], None] | None = None
    # The IndexError messages (prefixes) the entry documents; none by default.
    index_errors: tuple[str, ...] = ()
    # RuntimeError messages (prefixes) besides the deadline's.
    runtime_errors: tuple[str, ...] = ()
    # A package entry: every exception must come from a check of its own (see `raised_by`).
    own_checks: bool = False

    def invoke(self, drawn):
        target = self.call or getattr(vc, self.name)
        if isinstance(drawn, tuple):
            args, kwargs = drawn
            return target(*args, **kwargs)
        return target(**drawn)


# Where a package entry's refusals may be raised: the package's own code, and the
# scikit-learn validation it calls on purpose.
OWN_CHECKS = (os.sep + os.path.join("vormik", ""),
              os.path.join("sklearn", "utils", "validation.py"),
              os.path.join("sklearn", "utils", "multiclass.py"),
              os.path.join("sklearn", "utils", "_param_validation.py"))


def raised_by(error: BaseException) -> tuple[str, str]:
    """The file and source line of the innermost frame of an exception's traceback: the
    place it was raised. A line that is not a `raise` statement passed on an error from a
    call into compiled code (NumPy, the native core, a builtin)."""
    tb = error.__traceback__
    if tb is None:
        return "", ""
    while tb.tb_next is not None:
        tb = tb.tb_next
    filename = tb.tb_frame.f_code.co_filename
    return filename, f"{tb.tb_lineno}: {linecache.getline(filename, tb.tb_lineno).strip()}"


def check_origin(error: BaseException) -> None:
    """A package entry's exception is a refusal by one of its own checks: a `raise`
    statement in the package or in the scikit-learn validation it calls."""
    filename, line = raised_by(error)
    own = any(part in filename for part in OWN_CHECKS)
    assert own and line.split(": ", 1)[-1].startswith("raise"), \
        f"{type(error).__name__}({error}) raised outside the package's checks: {filename}:{line}"


def check_error(entry: Entry, error: BaseException) -> None:
    """An exception an entry may raise: a refusal of its arguments with a
    message, or one of the system's own failures with the system's message.
    An internal error (pybind11's, a bare Python one) fails; so does, for a
    package entry, any exception its own checks did not raise."""
    message = str(error)
    assert message, f"{type(error).__name__} without a message"
    if entry.own_checks:
        check_origin(error)
    if isinstance(error, MemoryError):
        assert message.startswith(OOM_PREFIXES), f"MemoryError: {message}"
    elif isinstance(error, IndexError):
        assert entry.index_errors and message.startswith(entry.index_errors), f"IndexError: {message}"
    elif isinstance(error, RuntimeError):
        assert message.startswith((TIMEOUT_PREFIX,) + entry.runtime_errors), f"RuntimeError: {message}"


# --- Scalars ---------------------------------------------------------------------------------

INT_EDGES = [0, 1, -1, 2, 3, 5, 2**31 - 2, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**32, 2**63 - 1,
             -(2**63)]
FLOAT_EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324, 1e-300]


def ints(low=-3, high=40):
    """Mostly small integers, often the 32- and 64-bit edges."""
    return st.one_of(st.integers(low, high), st.sampled_from(INT_EDGES))


def small_ints(low=-2, high=12):
    return st.one_of(st.integers(low, high), st.sampled_from([0, -1, 2**31 - 1, 2**31]))


def floats():
    return st.one_of(st.floats(-1e3, 1e3, allow_nan=False), st.sampled_from(FLOAT_EDGES))


def timeouts():
    """Deadlines: none, tiny, ordinary, and the odd values a caller may pass."""
    return st.sampled_from([0.0, 0.0, 0.0, 1e-9, 0.05, 5.0, -1.0, np.nan, np.inf, 1e300])


# --- Arrays ----------------------------------------------------------------------------------

DTYPES = [np.float64, np.float64, np.float32, np.int64, np.int32, np.int8, np.uint8, np.uint64,
          np.bool_, object, "U4", ">f8", ">i4"]


def _as_dtype(values: np.ndarray, dtype) -> np.ndarray:
    dtype = np.dtype(dtype)
    if dtype.kind == "O":
        out = np.empty(values.shape, dtype=object)
        flat = out.reshape(-1)
        for k, v in enumerate(values.reshape(-1)):
            flat[k] = [float(v), int(v) if np.isfinite(v) else None, str(v), None][k % 4]
        return out
    if dtype.kind == "U":
        return values.astype(str).astype(dtype)
    with np.errstate(all="ignore"):
        return values.astype(dtype)


def _layout(draw, array: np.ndarray) -> np.ndarray:
    """The same values in another memory layout: Fortran order, a strided
    view into a larger array, or a byte-swapped view."""
    choice = draw(st.sampled_from(["c", "c", "fortran", "strided", "swapped"]))
    if choice == "fortran":
        return np.asfortranarray(array)
    if choice == "strided" and array.ndim >= 1:
        big = np.repeat(array, 2, axis=0)
        return big[::2]
    if choice == "swapped" and array.dtype.kind in "fiu" and array.dtype.itemsize > 1:
        return array.byteswap().view(array.dtype.newbyteorder())
    return array


@st.composite
def arrays(draw, shape=None, dtype=None, elements=None, ndim=None):
    """An array of a drawn (or given) shape and dtype, in a drawn layout."""
    if shape is None:
        if ndim is None:
            ndim = draw(st.sampled_from([1, 2, 2, 0, 3]))
        dims = [draw(st.sampled_from([0, 1, 2, 3, 5, 8, 13, 40])) for _ in range(ndim)]
        while int(np.prod(dims)) > 320:  # wide, but within what Hypothesis fills
            dims[dims.index(max(dims))] //= 4
        shape = tuple(dims)
    size = int(np.prod(shape)) if shape else 1
    values = np.array(draw(st.lists(elements if elements is not None else floats(), min_size=size, max_size=size)), dtype=float)
    values = values.reshape(shape)
    array = _as_dtype(values, dtype if dtype is not None else draw(st.sampled_from(DTYPES)))
    return _layout(draw, array)


@st.composite
def numeric_tables(draw, max_rows=40, max_cols=6):
    """A mostly well-formed float table, sometimes with special values."""
    n = draw(st.integers(1, max_rows))
    p = draw(st.integers(1, max_cols))
    special = draw(st.booleans())
    elements = floats() if special else st.floats(-10, 10, allow_nan=False)
    values = draw(st.lists(elements, min_size=n * p, max_size=n * p))
    table = np.array(values, dtype=float).reshape(n, p)
    return _layout(draw, table)


@st.composite
def labels(draw, n):
    """Labels for n rows: usually valid classes, sometimes shorter, longer,
    out of range, float, NaN or of another dtype."""
    kind = draw(st.sampled_from(["ok", "ok", "ok", "length", "values", "dtype"]))
    length = n if kind != "length" else draw(st.sampled_from([0, max(n - 1, 0), n + 1]))
    if kind == "values":
        return draw(arrays(shape=(length,), elements=st.sampled_from([0.0, 1.0, 2.0, -1.0, 0.5, np.nan,
                                                                       2.0**31, 2.0**40]), dtype=np.float64))
    y = np.array(draw(st.lists(st.integers(0, 2), min_size=length, max_size=length)), dtype=np.int64)
    if length >= 2:
        y[0], y[1] = 0, 1  # two classes at least, most of the time
    if kind == "dtype":
        return _layout(draw, _as_dtype(y.astype(float), draw(st.sampled_from(DTYPES))))
    return y


def flags(p):
    """A flag array of length p (sometimes the wrong length, dtype or value)."""
    return st.one_of(
        st.lists(st.integers(0, 1), min_size=p, max_size=p).map(lambda v: np.array(v, np.uint8)),
        arrays(shape=(p,), elements=st.sampled_from([0.0, 1.0, 256.0, -1.0, 0.5, np.nan])),
        arrays(ndim=1),
    )


# --- Bound objects ---------------------------------------------------------------------------

def stateless(cls):
    return st.just(None).map(lambda _: cls.__new__(cls))


@st.composite
def utility_rows(draw, max_rows=12, max_item=9):
    """Factory rows: (item, utility) pairs with duplicates, markers, ids out
    of range and odd utilities."""
    n = draw(st.integers(0, max_rows))
    rows = []
    for _ in range(n):
        shape = draw(st.sampled_from(["items", "items", "items", "marker", "empty"]))
        if shape == "marker":
            rows.append([(-1, 0.0)])
        elif shape == "empty":
            rows.append([])
        else:
            k = draw(st.integers(1, 6))
            items = draw(st.lists(st.one_of(st.integers(1, max_item), st.sampled_from([0, -1, -7])),
                                  min_size=k, max_size=k))
            utilities = draw(st.lists(st.one_of(st.floats(0.125, 4.0), st.sampled_from([0.0, -1.0, np.nan])),
                                      min_size=k, max_size=k))
            rows.append(list(zip(items, utilities)))
    return rows


def factory_td(draw):
    return vc.TransactionDataCpp(draw(utility_rows()))


def prepared_td(draw):
    """A database from prepare_transactions on a small random table."""
    X = draw(numeric_tables(max_rows=40, max_cols=5))
    n, p = X.shape
    y = np.arange(n) % 2
    kinds = draw(st.lists(st.sampled_from(["num", "num", "int", "pre"]), min_size=p, max_size=p))
    is_int = np.array([k == "int" for k in kinds], np.uint8)
    is_pre = np.array([k == "pre" for k in kinds], np.uint8)
    X = np.ascontiguousarray(X)
    X[:, is_pre.astype(bool)] = np.abs(np.nan_to_num(X[:, is_pre.astype(bool)])) % 5
    try:
        return vc.prepare_transactions(X, y, draw(st.sampled_from([-1, 2, 3, 5])), None,
                                       np.zeros(p, np.uint8), is_int, None, is_precoded=is_pre)
    except (ValueError, MemoryError):
        return vc.TransactionDataCpp([[(1, 1.0)], [(2, 1.0)]])


def databases(data):
    """A TransactionDataCpp of any provenance, or an instance without state."""
    kind = data.draw(st.sampled_from(["factory", "factory", "prepared", "prepared", "stateless", "empty"]))
    if kind == "factory":
        return factory_td(data.draw)
    if kind == "prepared":
        return prepared_td(data.draw)
    if kind == "empty":
        return vc.TransactionDataCpp()
    return vc.TransactionDataCpp.__new__(vc.TransactionDataCpp)


def pattern_entry(utility, items, ig):
    entry = vc.PatternEntry.__new__(vc.PatternEntry)
    entry.__setstate__((utility, items, ig))
    return entry


def pattern_lists(data, max_item=12):
    """A list of PatternEntry: ids in and out of range, empty item lists,
    duplicates; sometimes an entry without state or a non-entry."""
    n = data.draw(st.integers(0, 8))
    out = []
    for _ in range(n):
        items = data.draw(st.lists(st.one_of(st.integers(1, max_item), st.sampled_from([0, -1, 2**31 - 1])),
                                   max_size=4))
        out.append(pattern_entry(1.0, items, 0.0))
    odd = data.draw(st.sampled_from([None, None, None, "stateless", "object"]))
    if odd == "stateless":
        out.append(vc.PatternEntry.__new__(vc.PatternEntry))
    elif odd == "object":
        out.append(3)
    return out


# --- Result checks ---------------------------------------------------------------------------

def check_patterns(result, _kwargs):
    assert isinstance(result, list)
    for entry in result:
        assert isinstance(entry, vc.PatternEntry)
        assert all(isinstance(i, int) for i in entry.items)
        assert entry.items == entry.items  # readable


def check_coo(result, _kwargs):
    rows, cols = result
    assert rows.ndim == 1 and cols.ndim == 1 and len(rows) == len(cols)


def check_csr(result, _kwargs):
    indptr, indices = result
    assert indptr.ndim == 1 and indices.ndim == 1
    assert indptr[0] == 0 and indptr[-1] == len(indices)
    assert np.all(np.diff(indptr) >= 0)


def check_database(result, _kwargs):
    assert isinstance(result, vc.TransactionDataCpp)
    n_items = len(result.item_twu)
    assert len(result.item_col) in (0, n_items) and len(result.RIU) == n_items
    for row in result.transactions:
        assert isinstance(row, list)


def check_property_values(result, _kwargs):
    """Property reads: plain values, or views of bound objects."""
    assert isinstance(result, list)
    plain = (bool, int, float, str, list, dict, tuple, np.ndarray, type(None))
    for value in result:
        assert isinstance(value, plain) or type(value).__module__ == vc.__name__, type(value)

