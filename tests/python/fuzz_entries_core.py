"""Fuzz entries of the module frame, the transaction database, preparation,
the miners and the pattern matrices (see fuzzkit.py)."""

import numpy as np
from hypothesis import strategies as st

import _vormik_core as vc
from fuzzkit import (
    CAT_RAW_INDEX,
    Entry,
    arrays,
    check_coo,
    check_csr,
    check_database,
    check_patterns,
    check_property_values,
    databases,
    flags,
    floats,
    ints,
    labels,
    numeric_tables,
    pattern_lists,
    small_ints,
    stateless,
    timeouts,
    utility_rows,
)


def _transaction_data(data):
    rows = data.draw(st.one_of(utility_rows(), st.just([[(1, 1.0), (1, 2.0)]]),
                               st.lists(st.lists(st.tuples(ints(), floats()), max_size=3), max_size=3),
                               st.sampled_from([[[1]], [["a"]], [(1, 2)], 5, None])))
    kwargs = {"transactions": rows}
    if data.draw(st.booleans()):
        kwargs["n_items"] = data.draw(ints())
    if data.draw(st.booleans()):
        kwargs["item_col"] = data.draw(st.lists(small_ints(), max_size=12))
    return kwargs


def _database_method(method):
    def call(td, args):
        return getattr(td, method)(*args)

    def draw(data):
        args = [data.draw(ints())] if method == "riu_thresh" else []
        return {"td": databases(data), "args": args}

    def check(result, _kwargs):
        if method == "riu_thresh":
            assert isinstance(result, float)
        else:
            assert isinstance(result, int) and result >= 0

    return Entry(f"TransactionDataCpp.{method}", draw, call, check=check)


def _properties(cls_name, make):
    """Reads every property of an instance (possibly one without state)."""
    cls = getattr(vc, cls_name)
    names = [n for n in dir(cls) if isinstance(getattr(cls, n), property)]

    def call(obj):
        return [getattr(obj, n) for n in names]

    return Entry(f"{cls_name} properties", lambda data: {"obj": make(data)}, call,
                 check=check_property_values)


def _pattern_state(data):
    state = data.draw(st.one_of(
        st.tuples(floats(), st.lists(ints(), max_size=4), floats()),
        st.tuples(floats(), st.lists(ints(), max_size=2)),
        st.tuples(st.text(max_size=2), st.just([1]), floats()),
        st.just(()),
    ))
    return {"state": state}


def _setstate(state):
    entry = vc.PatternEntry.__new__(vc.PatternEntry)
    entry.__setstate__(state)
    return entry.__getstate__()


def _check_state(result, kwargs):
    utility, items, ig = result
    assert isinstance(utility, float) and isinstance(ig, float)
    assert items == [int(i) for i in kwargs["state"][1]]


def _check_database(result, kwargs):
    check_database(result, kwargs)
    assert len(result.transactions) == kwargs["X_num"].shape[0]
    n_items = len(result.item_twu)
    for row in result.transactions:
        assert [item for item, _ in row] == [-1] or all(1 <= item <= n_items for item, _ in row)


def _prepare(data):
    X = data.draw(st.one_of(numeric_tables(), arrays()))
    p = X.shape[1] if X.ndim == 2 else 1
    n = X.shape[0] if X.ndim >= 1 else 1
    kwargs = {
        "X_num": X,
        "y": data.draw(labels(n)),
        "B": data.draw(st.one_of(st.sampled_from([-1, 2, 3, 5, 10, 100]), small_ints())),
        "col_names": data.draw(st.one_of(st.none(), st.lists(st.text(max_size=3), max_size=p + 1))),
        "is_cat": data.draw(flags(p)),
        "is_int": data.draw(flags(p)),
        "X_cat_raw": None,
    }
    if data.draw(st.booleans()):
        column = data.draw(st.one_of(
            st.lists(st.one_of(st.none(), st.sampled_from(["a", "b", "c", ""]), floats()),
                     min_size=n, max_size=n).map(lambda v: np.array(v, dtype=object)),
            arrays(shape=(n,), dtype="U4"),
            arrays(ndim=1),
        ))
        kwargs["X_cat_raw"] = data.draw(st.sampled_from([[column] * p, [column], [None] * p, "abc"]))
    if data.draw(st.booleans()):
        kwargs["is_precoded"] = data.draw(flags(p))
    if data.draw(st.booleans()):
        kwargs["eu_pair_left"] = data.draw(st.lists(small_ints(-1, p + 1), max_size=3))
        kwargs["eu_pair_right"] = data.draw(st.lists(small_ints(-1, p + 1), max_size=3))
    return kwargs


def _miner(data):
    td = databases(data)
    n = len(td.transactions) if _has_state(td) else 3
    return {
        "td": td,
        "ytrain": data.draw(labels(n)),
        "n_cls": data.draw(st.one_of(st.sampled_from([2, 3]), small_ints())),
        "K": data.draw(st.one_of(st.sampled_from([1, 5, 50]), ints())),
        "L": data.draw(st.one_of(st.sampled_from([1, 2, 3, 4, -1]), small_ints())),
        "G": data.draw(st.one_of(st.sampled_from([0.0, 0.01]), floats())),
        "timeout_s": data.draw(timeouts()),
    }


def _has_state(td):
    try:
        td.transactions
        return True
    except ValueError:
        return False


def _train_matrix(data):
    return {"td": databases(data), "patterns": pattern_lists(data)}


def _test_matrix(data):
    td = databases(data)
    p = len(td.nb_col) if _has_state(td) else 2
    # Mostly the training column count, so that the mapping itself runs.
    X = data.draw(st.one_of(numeric_tables(max_cols=max(p, 1)).filter(lambda t: t.shape[1] == p),
                            numeric_tables(), arrays()))
    cat = data.draw(st.sampled_from([None, None, [None] * p, [["a"] * 3] * p, 7]))
    return {"X_raw": X, "td": td, "X_cat_raw": cat, "patterns": pattern_lists(data)}


def _check_thread_count(result, _kwargs):
    assert isinstance(result, int) and 1 <= result <= 1024


def _set_threads(n):
    before = vc.openmp_get_max_threads()
    try:
        vc.openmp_set_num_threads(n)
        return vc.openmp_get_max_threads()
    finally:
        vc.openmp_set_num_threads(before)


ENTRIES = [
    Entry("TransactionDataCpp", _transaction_data, call=vc.TransactionDataCpp, check=check_database),
    _database_method("riu_thresh"),
    _database_method("memory_usage_bytes"),
    _properties("TransactionDataCpp", databases),
    _properties("PatternEntry", lambda data: data.draw(st.one_of(
        stateless(vc.PatternEntry), st.just(None).map(lambda _: _setstate_entry())))),
    _properties("AugmentedPatternsResult", lambda data: data.draw(stateless(vc.AugmentedPatternsResult))),
    Entry("PatternEntry", _pattern_state, call=_setstate, check=_check_state,
          runtime_errors=("PatternEntry.__setstate__: expected 3-tuple, got ",)),
    Entry("prepare_transactions", _prepare, check=_check_database, index_errors=CAT_RAW_INDEX),
    Entry("mine_patterns", _miner, check=check_patterns),
    Entry("mine_patterns_generic", _miner, check=check_patterns),
    Entry("build_train_matrix", _train_matrix, check=check_coo),
    Entry("build_train_matrix_csr", _train_matrix, check=check_csr),
    Entry("build_test_matrix", _test_matrix, check=check_coo, index_errors=CAT_RAW_INDEX),
    Entry("build_test_matrix_csr", _test_matrix, check=check_csr, index_errors=CAT_RAW_INDEX),
    Entry("openmp_available", lambda data: {}, check=lambda result, _: result is True),
    Entry("openmp_get_max_threads", lambda data: {}, check=_check_thread_count),
    Entry("openmp_set_num_threads", lambda data: {"n": data.draw(st.one_of(ints(), st.sampled_from([1, 2, 4, 1024, 1025])))},
          call=_set_threads, check=lambda result, kwargs: result == kwargs["n"]),
]


def _setstate_entry():
    entry = vc.PatternEntry.__new__(vc.PatternEntry)
    entry.__setstate__((1.0, [1, 2], 0.5))
    return entry

