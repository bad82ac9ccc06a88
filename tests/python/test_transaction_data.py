import pickle

import pytest

import _vormik_core as vc

TD = vc.TransactionDataCpp


def test_factory_worked_example():
    td = TD([[(1, 0.5), (3, 1.0)], [(-1, 0.0)], []])
    assert td.item_col == [0, 1, 2]
    assert td.item_iu == [0.5, 0.0, 1.0]
    assert td.item_twu == [1.5, 0.0, 1.5]
    assert td.RIU == [0.5, 0.0, 1.0]
    assert td.item_map == {1: "1", 3: "3"}
    assert td.transactions == [[(1, 0.5), (3, 1.0)], [(-1, 0.0)], []]
    # No per-column state from the factory.
    assert td.nb_col == [] and td.all_edges == [] and td.bn2id == {}
    assert td.is_cat_v == [] and td.cat_categories == []
    assert td.bkey_stride == 10000


@pytest.mark.parametrize(
    "rows, kwargs, expected_rows, expected_iu",
    [
        # -1 inside a longer row is not the marker and is dropped.
        ([[(-1, 2.0), (2, 1.0)]], {}, [[(2, 1.0)]], [0.0, 1.0]),
        # Ids beyond n_items... n_items grows to the largest id.
        ([[(4, 2.0)]], {"n_items": 2}, [[(4, 2.0)]], [0.0, 0.0, 0.0, 2.0]),
        # The first non-zero utility of an item becomes its item_iu.
        ([[(1, 0.0)], [(1, 3.0)], [(1, 5.0)]], {}, [[(1, 0.0)], [(1, 3.0)], [(1, 5.0)]], [3.0]),
        # A negative n_items counts as 0.
        ([], {"n_items": -5}, [], []),
        ([[(1, 1.0)]], {"n_items": -5}, [[(1, 1.0)]], [1.0]),
        # Ids 0 and below (other than a lone -1) are dropped.
        ([[(0, 1.0), (-3, 1.0)]], {"n_items": 1}, [[]], [0.0]),
    ],
)
def test_factory_rows(rows, kwargs, expected_rows, expected_iu):
    td = TD(rows, **kwargs)
    assert td.transactions == expected_rows
    assert td.item_iu == expected_iu


def test_factory_item_col_and_errors():
    td = TD([[(1, 1.0), (2, 1.0)]], item_col=[7, 7, 9])
    assert td.item_col == [7, 7]
    with pytest.raises(ValueError, match="^item_col length must be >= number of items$"):
        TD([[(1, 1.0), (3, 1.0)]], item_col=[0, 1])
    with pytest.raises(OverflowError, match="^item count exceeds the native mining index range$"):
        TD([], n_items=2147483647)
    with pytest.raises(TypeError):
        TD([[(1, "x")]])
    with pytest.raises(TypeError):
        TD([[1, 2]])


def test_riu_thresh_and_memory():
    td = TD([[(1, 3.0)], [(2, 1.0)], [(3, 2.0)]])
    assert td.RIU == [3.0, 1.0, 2.0]
    assert [td.riu_thresh(k) for k in (-1, 0, 1, 2, 3, 10)] == [0.0, 0.0, 3.0, 2.0, 1.0, 1.0]
    empty = TD()
    assert empty.riu_thresh(1) == 0.0
    base = empty.memory_usage_bytes()
    assert base > 0
    assert td.memory_usage_bytes() > base


def test_properties_are_fresh_copies():
    td = TD([[(1, 0.5)]])
    td.item_iu.append(9.0)
    td.item_map[5] = "x"
    assert td.item_iu == [0.5]
    assert td.item_map == {1: "1"}
    with pytest.raises(AttributeError):
        td.item_iu = [1.0]


def test_not_picklable_and_documented():
    assert TD.__doc__ == "C++ counterpart of _TransactionData; holds all training-time artefacts."
    assert TD.riu_thresh.__doc__.strip().endswith(
        "Return the k-th largest RIU value (0.0 when k exceeds list length)."
    )
    assert TD.bn2id.__doc__ == "Bin-key to item-ID mapping (bkey = bi*stride+j)."
    with pytest.raises((TypeError, pickle.PicklingError)):
        pickle.dumps(TD())


def test_duplicated_items_are_held_once_with_summed_utility():
    import numpy as np

    td = TD([[(1, 1.0)] * 10 + [(2, 1.0)], [(2, 1000.0), (3, 1.0), (2, 0.5)], [(-1, 0.0)]])
    assert td.transactions == [[(1, 10.0), (2, 1.0)], [(2, 1000.5), (3, 1.0)], [(-1, 0.0)]]
    assert td.item_twu == [11.0, 1012.5, 1001.5]
    assert td.RIU == [10.0, 1001.5, 1.0]
    # Mining such a database used to write past the join's scratch; now it
    # gives exactly what the merged rows give.
    rows = [[(1, 1.0)] * 10 + [(2, 1.0)], [(2, 1000.0)], [(2, 1000.0)]] + [[(-1, 0.0)]] * 20
    merged = [[(1, 10.0), (2, 1.0)], [(2, 1000.0)], [(2, 1000.0)]] + [[(-1, 0.0)]] * 20
    y = np.array([1, 0, 0] + [0, 1] * 10)
    for mine in (vc.mine_patterns, vc.mine_patterns_generic):
        for L in (2, 3, -1):
            got = mine(TD(rows), y, 2, 10, L, 0.0, 0.0)
            want = mine(TD(merged), y, 2, 10, L, 0.0, 0.0)
            assert sorted((p.utility, p.items) for p in got) == sorted((p.utility, p.items) for p in want)


@pytest.mark.parametrize(
    "rows, kwargs, error, message",
    [
        # The per-item vectors are announced to the memory guard first.
        ([[(2**31 - 2, 1.0)]], {}, MemoryError, "VORMIK native OOM guard: refusing allocation/request of "),
        ([[(1, 1.0)]], {"n_items": 2**31 - 2}, MemoryError, "VORMIK native OOM guard"),
        ([[(2**40, 1.0)]], {}, OverflowError, "item count exceeds the native mining index range"),
    ],
)
def test_factory_oversized_item_ids(rows, kwargs, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(")):
        TD(rows, **kwargs)
