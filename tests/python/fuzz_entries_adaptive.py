"""Fuzz entries of adaptive bin selection and the fused L=1 paths (see fuzzkit.py)."""

import numpy as np
from hypothesis import strategies as st

import _vormik_core as vc
from fuzzkit import (
    CAT_RAW_INDEX,
    Entry,
    arrays,
    check_coo,
    check_csr,
    check_property_values,
    flags,
    floats,
    ints,
    labels,
    numeric_tables,
    small_ints,
    stateless,
    timeouts,
)


def _as_float32(table):
    with np.errstate(over="ignore"):
        return table.astype(np.float32)


def _tables(data):
    X = data.draw(st.one_of(numeric_tables(), numeric_tables().map(_as_float32), arrays()))
    p = X.shape[1] if X.ndim == 2 else 1
    n = X.shape[0] if X.ndim >= 1 else 1
    return X, n, p


def _names(data, p):
    return data.draw(st.one_of(st.none(), st.lists(st.text(max_size=3), max_size=p + 1),
                               st.sampled_from([[1, 2], "abc"])))


def _candidates(data):
    return data.draw(st.one_of(
        st.lists(st.one_of(st.sampled_from([2, 3, 4, 8, 20]), small_ints(-2, 40)), max_size=5),
        st.sampled_from([[0], [-1, 2], [2**31 - 1], [2**31], ["2"], None]),
    ))


def _categories(data, n, p):
    if not data.draw(st.booleans()):
        return None
    column = data.draw(st.one_of(
        st.lists(st.one_of(st.none(), st.sampled_from(["a", "b", "c", ""]), floats()),
                 min_size=n, max_size=n).map(lambda v: np.array(v, dtype=object)),
        arrays(shape=(n,), dtype="U4"),
        arrays(ndim=1),
    ))
    return data.draw(st.sampled_from([[column] * p, [column], [None] * p, "abc"]))


def _mining(data):
    return {
        "K": data.draw(st.one_of(st.sampled_from([1, 5, 200]), ints())),
        "G": data.draw(st.one_of(st.sampled_from([0.0, 0.01]), floats())),
        "timeout_s": data.draw(timeouts()),
        "compute_original_scores": data.draw(st.booleans()),
    }


def _select(data):
    X, n, p = _tables(data)
    kwargs = {
        "X_num": X,
        "y": data.draw(labels(n)),
        "n_cls": data.draw(st.one_of(st.sampled_from([2, 3]), ints())),
        "col_names": _names(data, p),
        "is_cat": data.draw(flags(p)),
        "candidates": _candidates(data),
        "ratio": data.draw(st.one_of(st.sampled_from([0.0, 0.05]), floats())),
    }
    if data.draw(st.booleans()):
        kwargs["adaptive_binning_sample_frac"] = data.draw(
            st.one_of(st.sampled_from([0.2, 0.5, 1.0]), floats()))
        kwargs["adaptive_binning_sample_random_state"] = data.draw(
            st.one_of(st.sampled_from([0, 42, 2**64 - 1]), ints()))
    return kwargs


def _fused(data):
    X, n, p = _tables(data)
    kwargs = {
        "X_num": X,
        "y": data.draw(labels(n)),
        "B": data.draw(st.one_of(st.sampled_from([-1, 2, 5, 10]), small_ints())),
        "col_names": _names(data, p),
        "is_cat": data.draw(flags(p)),
        "is_int": data.draw(flags(p)),
        "X_cat_raw": _categories(data, n, p),
        **_mining(data),
    }
    if data.draw(st.booleans()):
        kwargs["is_precoded"] = data.draw(flags(p))
    return kwargs


def _adaptive(data):
    X, n, p = _tables(data)
    kwargs = {
        "X_num": X,
        "y": data.draw(labels(n)),
        "col_names": _names(data, p),
        "is_cat": data.draw(flags(p)),
        "is_int": data.draw(flags(p)),
        "X_cat_raw": _categories(data, n, p),
        "candidates": _candidates(data),
        "ratio": data.draw(st.one_of(st.sampled_from([0.0, 0.05]), floats())),
        **_mining(data),
    }
    if data.draw(st.booleans()):
        kwargs["adaptive_binning_sample_frac"] = data.draw(st.one_of(st.sampled_from([0.3, 1.0]), floats()))
    return kwargs


def _fixed(data):
    X, n, p = _tables(data)
    return {
        "X_num": X,
        "y": data.draw(labels(n)),
        "B": data.draw(st.one_of(st.sampled_from([2, 5, 10, -1, 1]), small_ints())),
        "col_names": _names(data, p),
        "is_int": data.draw(flags(p)),
        **_mining(data),
    }


def check_fit(result, _kwargs):
    assert isinstance(result, vc.L1FitResult)
    rows, cols = result.get_coo()
    assert rows.dtype == np.int32 and len(rows) == len(cols)
    patterns = result.patterns
    assert all(len(p.items) == 1 for p in patterns)
    assert np.all((cols >= 0) & (cols < max(len(patterns), 1)))
    check_csr(result.get_csr(int(rows.max(initial=-1)) + 1, len(patterns)), None)
    assert len(result.original_feature_names) == len(result.original_feature_scores)


def check_selection(result, _kwargs):
    codes = result.get_X_codes()
    assert codes.shape == (result.n_rows, result.n_num_cols)
    assert len(result.cols) == result.n_num_cols == len(result.num_col_indices)
    for col in result.cols:
        assert len(col.edges) >= 2


def _check_codes_col(result, kwargs):
    assert result.dtype == np.int32 and result.shape == (kwargs["obj"].n_rows,)
    assert np.all(result >= -1)


def _fit_results(data):
    kind = data.draw(st.sampled_from(["fit", "stateless"]))
    if kind == "stateless":
        return data.draw(stateless(vc.L1FitResult))
    X = np.arange(40.0).reshape(20, 2)
    return vc.prepare_and_mine_l1(X, np.arange(20) % 2, 3, None, np.zeros(2, np.uint8),
                                  np.zeros(2, np.uint8), None)


def _selections(data):
    kind = data.draw(st.sampled_from(["selection", "stateless"]))
    if kind == "stateless":
        return data.draw(stateless(vc.AdaptiveBinResult))
    X = np.arange(40.0).reshape(20, 2)
    return vc.select_adaptive_bins(X, np.arange(20) % 2, 2, None, np.zeros(2, np.uint8), [2, 4], 0.1)


def _col_results(data):
    if data.draw(st.booleans()):
        return data.draw(stateless(vc.ColAdaptResult))
    X = np.arange(40.0).reshape(20, 2)
    return vc.select_adaptive_bins(X, np.arange(20) % 2, 2, None, np.zeros(2, np.uint8), [2], 0.1).cols[0]


def _properties(cls_name, make):
    cls = getattr(vc, cls_name)
    names = [n for n in dir(cls) if isinstance(getattr(cls, n), property)]

    def call(obj):
        return [getattr(obj, n) for n in names]

    return Entry(f"{cls_name} properties", lambda data: {"obj": make(data)}, call,
                 check=check_property_values)


ENTRIES = [
    Entry("select_adaptive_bins", _select, check=check_selection),
    Entry("prepare_and_mine_l1", _fused, check=check_fit, index_errors=CAT_RAW_INDEX),
    Entry("prepare_and_mine_l1_adaptive", _adaptive, check=check_fit, index_errors=CAT_RAW_INDEX),
    Entry("prepare_and_mine_l1_fixed_numeric", _fixed, check=check_fit),
    _properties("ColAdaptResult", _col_results),
    _properties("AdaptiveBinResult", _selections),
    _properties("L1FitResult", _fit_results),
    Entry("AdaptiveBinResult.get_X_codes_col",
          lambda data: {"obj": _selections(data), "ci": data.draw(ints())},
          call=lambda obj, ci: obj.get_X_codes_col(ci), check=_check_codes_col,
          index_errors=("ci out of range in get_X_codes_col",)),
    Entry("L1FitResult.get_coo", lambda data: {"obj": _fit_results(data)},
          call=lambda obj: obj.get_coo(), check=check_coo),
    Entry("L1FitResult.get_csr",
          lambda data: {"obj": _fit_results(data), "n_rows": data.draw(ints()), "n_cols": data.draw(ints())},
          call=lambda obj, n_rows, n_cols: obj.get_csr(n_rows, n_cols), check=check_csr,
          index_errors=("COO row out of CSR bounds", "COO column out of CSR bounds")),
]
