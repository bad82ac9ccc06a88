"""Fuzz entries of the tree scoring kernels and the raw-pair root search (see
fuzzkit.py)."""

import numpy as np
from hypothesis import strategies as st

from fuzzkit import Entry, arrays, floats, ints, numeric_tables, small_ints

BIT_VALUES = st.sampled_from([0.0, 1.0, 1.0, 255.0, 7.0, -1.0, 256.0, np.nan])
CODE_VALUES = st.one_of(st.integers(0, 5).map(float), st.sampled_from([-1.0, 2.0**40, np.nan, 0.5]))


def _any_array(data):
    """An array of any rank and dtype, small enough for Hypothesis to fill."""
    shape = data.draw(st.sampled_from([(), (0,), (3,), (40,), (0, 3), (5, 2), (40, 8), (2, 2, 2)]))
    return data.draw(arrays(shape=shape))


def _rows(data):
    return data.draw(st.sampled_from([0, 1, 2, 5, 13, 40]))


def _column(data, n, elements, dtype):
    """Mostly an n-vector of the kernel's own dtype; sometimes another
    length, dtype or rank."""
    kind = data.draw(st.sampled_from(["ok", "ok", "ok", "ok", "length", "any"]))
    if kind == "ok":
        return data.draw(arrays(shape=(n,), elements=elements, dtype=dtype))
    if kind == "length":
        return data.draw(arrays(shape=(data.draw(st.sampled_from([0, max(n - 1, 0), n + 1])),),
                                elements=elements))
    return _any_array(data)


def _matrix(data, n, elements, dtype=np.uint8):
    kind = data.draw(st.sampled_from(["ok", "ok", "ok", "ok", "rows", "any"]))
    p = data.draw(st.sampled_from([0, 1, 3, 8]))
    if kind == "ok":
        return data.draw(arrays(shape=(n, p), elements=elements, dtype=dtype))
    if kind == "rows":
        return data.draw(arrays(shape=(n + 1, p), elements=elements))
    return _any_array(data)


def _labels(data, n):
    return _column(data, n, st.sampled_from([0.0, 1.0, 1.0, -3.0, 2.0, 0.5]), np.int8)


def _leaf_minimum(data):
    return data.draw(st.one_of(st.sampled_from([0, 1, 2, 5]), ints()))


def _shared_child(data):
    n = _rows(data)
    return {"root_bit": _column(data, n, BIT_VALUES, np.uint8),
            "child_bits": _matrix(data, n, BIT_VALUES),
            "y": _labels(data, n), "min_samples_leaf": _leaf_minimum(data)}


def _shared_extension(data):
    n = _rows(data)
    return {"base_codes": _column(data, n, CODE_VALUES, np.int64),
            "n_base_cells": data.draw(st.one_of(st.sampled_from([1, 2, 4, 6]), ints())),
            "child_bits": _matrix(data, n, BIT_VALUES),
            "y": _labels(data, n), "min_samples_leaf": _leaf_minimum(data)}


def _partition(data):
    n = _rows(data)
    return {"codes": _column(data, n, st.one_of(CODE_VALUES, st.sampled_from([-(2.0**63), 2.0**62])), np.int64),
            "y": _labels(data, n)}


def _newton(data):
    n = _rows(data)
    kwargs = {"leaf_ids": _column(data, n, CODE_VALUES, np.int64),
              "r": _column(data, n, floats(), np.float64),
              "w": _column(data, n, floats(), np.float64)}
    if data.draw(st.booleans()):
        kwargs["ridge"] = data.draw(floats())
    return kwargs


def _deviance(data):
    n = _rows(data)
    kwargs = {"y": _column(data, n, st.sampled_from([0.0, 1.0, 0.5, np.nan, 2.0]), np.float64),
              "p": _column(data, n, floats(), np.float64)}
    if data.draw(st.booleans()):
        kwargs["eps"] = data.draw(floats())
    return kwargs


def _root_search(data):
    X = data.draw(st.one_of(numeric_tables(max_rows=40, max_cols=6), numeric_tables(), st.just(None)))
    if X is None:
        X = _any_array(data)
    n = X.shape[0] if X.ndim >= 1 else 1
    p_full = X.shape[1] if X.ndim == 2 else 1
    q = data.draw(st.integers(0, 5))
    raw = data.draw(st.one_of(
        st.lists(st.integers(0, max(p_full - 1, 0)), min_size=q, max_size=q).map(lambda v: np.array(v, np.int32)),
        arrays(shape=(q,), elements=st.one_of(small_ints(-1, p_full + 1).map(float),
                                              st.sampled_from([2.0**32, -(2.0**31)])))))
    length = data.draw(st.sampled_from([q, q, q, max(q - 1, 0), q + 2]))
    kwargs = {
        "Xg": X,
        "yg": _labels(data, n),
        "raw_col_positions": raw,
        "raw_thresholds": data.draw(arrays(shape=(length,), elements=floats(), dtype=np.float64)),
        "raw_is_binary": data.draw(arrays(shape=(data.draw(st.sampled_from([q, q, max(q - 1, 0)])),),
                                          elements=BIT_VALUES, dtype=np.uint8)),
        "Cg_pool": _matrix(data, n, BIT_VALUES),
        "ops": data.draw(st.lists(st.one_of(st.integers(-1, 4), st.sampled_from([2**31 - 1, 2**31])), max_size=5)),
        "max_root_thresholds": data.draw(st.one_of(st.sampled_from([0, 1, 3, 7]), ints())),
        "min_samples_leaf": _leaf_minimum(data),
        "max_pairs": data.draw(st.one_of(st.sampled_from([0, -1, 1, 3]), ints())),
    }
    if data.draw(st.booleans()):
        kwargs["top_children_per_candidate"] = data.draw(st.one_of(st.sampled_from([0, 1, 3, 5]), small_ints()))
    if data.draw(st.booleans()):
        kwargs["seed"] = data.draw(st.one_of(st.integers(0, 2**64 - 1), st.sampled_from([-1, 2**64])))
    return kwargs


def _check_scores(result, kwargs):
    assert result.dtype == np.float64 and result.ndim == 1
    assert result.shape == (np.asarray(kwargs["child_bits"]).shape[1],)
    assert np.all((result == -np.inf) | (np.isfinite(result) & (result >= 0.0)))


def _check_gain(result, _kwargs):
    assert isinstance(result, float) and (result >= 0.0 or np.isnan(result))


def _check_leaf_values(result, kwargs):
    assert isinstance(result, dict)
    with np.errstate(invalid="ignore"):  # the same cast as the entry point's
        ids = np.asarray(kwargs["leaf_ids"]).astype(np.int64)
    assert list(result) == sorted(set(ids.tolist()))
    assert all(isinstance(v, float) for v in result.values())


def _check_deviance(result, _kwargs):
    assert isinstance(result, float)


def _check_root_search(result, kwargs):
    assert list(result) == ["a_idx", "b_idx", "op", "threshold", "is_binarized", "grow_gain",
                            "child_positions", "child_scores"]
    k = len(result["a_idx"])
    m = np.asarray(kwargs["Cg_pool"]).shape[1]
    width = min(max(kwargs.get("top_children_per_candidate", 3), 1), max(m, 1))
    assert all(result[key].shape == (k,) for key in list(result)[:6])
    assert result["child_positions"].shape == (k, width) == result["child_scores"].shape
    assert np.all((result["child_positions"] >= -1) & (result["child_positions"] < m))
    assert np.all(np.isfinite(result["grow_gain"])) and np.all(result["grow_gain"] >= 0)
    assert np.array_equal(result["grow_gain"], result["child_scores"][:, 0] if k else result["grow_gain"])


ENTRIES = [
    Entry("rpte_shared_child_scores", _shared_child, check=_check_scores),
    Entry("rpte_shared_extension_scores", _shared_extension, check=_check_scores),
    Entry("rpte_partition_ig_bits", _partition, check=_check_gain),
    Entry("rpte_newton_leaf_values", _newton, check=_check_leaf_values),
    Entry("rpte_binomial_deviance", _deviance, check=_check_deviance),
    Entry("rpte_raw_pair_root_search", _root_search, check=_check_root_search),
]
