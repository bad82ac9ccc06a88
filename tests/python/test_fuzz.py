"""Property-based fuzzing of every registered entry point.

Each entry of the table (fuzz_entries_*.py) is called with arguments drawn by
Hypothesis; the call must return a well-formed result or raise one of the
documented exception types with a message. A crash ends the run, and a call
that hangs is stopped by faulthandler with a traceback. The examples are
derandomised; VORMIK_FUZZ_EXAMPLES raises the per-entry budget for long
local runs.
"""

import faulthandler
import importlib
import math
import os
import pathlib

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vormik_core as vc
from fuzzkit import DOCUMENTED_ERRORS, Entry, check_error

EXAMPLES = int(os.environ.get("VORMIK_FUZZ_EXAMPLES", "60"))
HANG_SECONDS = 120


def _load_entries() -> list[Entry]:
    entries = []
    for path in sorted(pathlib.Path(__file__).parent.glob("fuzz_entries_*.py")):
        entries += importlib.import_module(path.stem).ENTRIES
    return entries


ENTRIES = _load_entries()


def test_every_registered_name_is_fuzzed():
    public = {name for name in dir(vc) if not name.startswith("_") and callable(getattr(vc, name))}
    covered = {entry.name.split(" ")[0].split(".")[0] for entry in ENTRIES}
    assert public - covered == set()


FUZZ_SETTINGS = settings(
    max_examples=EXAMPLES,
    derandomize=True,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda entry: entry.name)
def test_entry_point_never_crashes(entry):
    @FUZZ_SETTINGS
    @given(data=st.data())
    def run(data):
        drawn = entry.draw(data)
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        try:
            with np.errstate(all="ignore"):
                result = entry.invoke(drawn)
        except DOCUMENTED_ERRORS as error:
            check_error(entry, error)
            return
        finally:
            faulthandler.cancel_dump_traceback_later()
        if entry.check is not None:
            entry.check(result, drawn)

    run()


def test_a_package_refusal_counts_only_when_its_own_checks_raised_it():
    from vormik import VORMIKClassifier, _model

    entry = Entry("package", lambda data: {}, own_checks=True)
    refusals = []
    for call in (lambda: VORMIKClassifier(max_pattern_length=0).fit([[0.0], [1.0]], [0, 1]),
                 lambda: VORMIKClassifier().fit([[0.0], [1.0]], [0.5, 1.5]),
                 lambda: np.unique(np.array(["a", 1], dtype=object)),
                 lambda: _model.row_keys(np.array(["a"]), 0)):
        with pytest.raises((ValueError, TypeError)) as caught:
            call()
        refusals.append(caught.value)
    for own in refusals[:2]:  # the parameter constraints, scikit-learn's label check
        check_error(entry, own)
    for internal in refusals[2:]:  # raised inside NumPy, from the package's call into NumPy
        with pytest.raises(AssertionError, match="outside the package's checks"):
            check_error(entry, internal)


@st.composite
def training_tables(draw):
    """Mixed tables as preparation sees them: numeric columns with special
    values, integer, pre-coded and categorical columns with missing values."""
    n = draw(st.integers(2, 60))
    kinds = draw(st.lists(st.sampled_from(["num", "num", "int", "pre", "cat"]), min_size=1, max_size=5))
    p = len(kinds)
    special = st.sampled_from([np.nan, np.inf, -np.inf, -0.0, 1e308, -1e308, 1e-300])
    columns, cat_raw = [], []
    for kind in kinds:
        if kind == "num":
            col = draw(st.lists(st.one_of(st.floats(-5, 5), special), min_size=n, max_size=n))
        elif kind == "int":
            col = draw(st.lists(st.one_of(st.integers(-3, 9).map(float), st.just(np.nan)), min_size=n, max_size=n))
        elif kind == "pre":
            col = draw(st.lists(st.one_of(st.integers(0, 4).map(float), st.just(np.nan)), min_size=n, max_size=n))
        else:
            col = [0.0] * n
        columns.append(col)
        if kind == "cat":
            values = draw(st.lists(st.sampled_from(["a", "b", "c", None]), min_size=n, max_size=n))
            cat_raw.append(np.array(values, dtype=object))
        else:
            cat_raw.append(None)
    X = np.array(columns, dtype=float).T.copy()
    y = np.array(draw(st.lists(st.integers(0, 2), min_size=n, max_size=n)), dtype=np.int64)
    y[:2] = [0, 1]
    kwargs = {"is_precoded": np.array([k == "pre" for k in kinds], np.uint8)}
    if p >= 2 and draw(st.booleans()):
        kwargs["eu_pair_left"], kwargs["eu_pair_right"] = [0], [p - 1]
    return (X, y, draw(st.sampled_from([-1, 2, 3, 5])), np.array([k == "cat" for k in kinds], np.uint8),
            np.array([k == "int" for k in kinds], np.uint8), cat_raw, kwargs)


@FUZZ_SETTINGS
@given(table=training_tables(), pair_seed=st.integers(0, 2**16))
def test_test_path_reproduces_the_training_matrix(table, pair_seed):
    X, y, B, is_cat, is_int, cat_raw, kwargs = table
    td = vc.prepare_transactions(X, y, B, None, is_cat, is_int, cat_raw, **kwargs)
    items = sorted(td.item_map)
    if not items:
        return
    rng = np.random.default_rng(pair_seed)
    patterns = [[i] for i in items] + [sorted(rng.choice(items, 2).tolist()) for _ in range(10)]
    entries = []
    for items_of in patterns:
        entry = vc.PatternEntry.__new__(vc.PatternEntry)
        entry.__setstate__((1.0, items_of, 0.0))
        entries.append(entry)
    for train, test in ((vc.build_train_matrix, vc.build_test_matrix),
                        (vc.build_train_matrix_csr, vc.build_test_matrix_csr)):
        for a, b in zip(train(td, entries), test(X, td, cat_raw, entries)):
            np.testing.assert_array_equal(a, b)


# --- Differential properties -------------------------------------------------------------
#
# Beside "never crashes": results that must agree whatever the switches that
# only change how the work is done. Up to ties at the cut-off, the top K of a
# miner is the start of its top K' > K, and does not depend on the EUCS switch
# or the thread count.


def _rank_key(value):
    return -np.inf if math.isnan(value) else value


def assert_same_up_to_ties(small, large, K, key="utility", floor=-np.inf):
    """`small` (top K by `key`) is the start of `large` (top K' >= K), up to
    which of several patterns tied at the cut-off was kept. A miner starts
    from the K-th largest item utility and does not fill its top K from
    below it: `floor` is that threshold of the smaller K."""
    def ranked(patterns):
        return sorted(((_rank_key(getattr(p, key)), tuple(p.items), p.utility) for p in patterns
                       if p.utility >= floor), key=lambda e: (-e[0], e[1]))
    a, b = ranked(small), ranked(large)
    assert [e[0] for e in a] == [e[0] for e in b[:len(a)]]
    assert len(a) == min(K, len(b))
    if a:
        cut = a[-1][0]
        assert {e[1:] for e in a if e[0] > cut} == {e[1:] for e in b if e[0] > cut}


@st.composite
def integer_tables(draw, max_rows=40, max_cols=6):
    """Small tables of few distinct values, where many pairs share their rows."""
    n = draw(st.integers(8, max_rows))
    p = draw(st.integers(2, max_cols))
    values = draw(st.lists(st.sampled_from([-1.0, 0.0, 0.0, 1.0, 2.0, 5.0]), min_size=n * p, max_size=n * p))
    X = np.array(values).reshape(n, p)
    X += np.array(draw(st.lists(st.floats(-3, 3), min_size=n * p, max_size=n * p))).reshape(n, p) * \
        draw(st.sampled_from([0.0, 0.0, 1.0]))
    y = np.array(draw(st.lists(st.integers(0, 2), min_size=n, max_size=n)))
    y[:2] = [0, 1]
    return X, y


def _prepared(table):
    X, y = table
    z = np.zeros(X.shape[1], np.uint8)
    return vc.prepare_transactions(X, y, -1, None, z, z, None), y


def _pools(kind, td, y, K, G, relaxed, quota):
    """The miner's result as lists of patterns, each ranked by utility ("u") or IG ("ig")."""
    if kind == "augmented":
        result = vc.mine_patterns_l2_augmented_patterns(td, y, 3, K, G, relaxed, quota)
        return [("u", result.patterns, K - min(quota, K - 1) if K >= 2 else K - min(quota, K)),
                ("ig", result.relaxed_patterns, None)]
    calls = {
        "l2": lambda: vc.mine_patterns_l2(td, y, 3, K, G),
        "l3": lambda: vc.mine_patterns_l3(td, y, 3, K, G),
        "mine2": lambda: vc.mine_patterns(td, y, 3, K, 2, G),
        "mine3": lambda: vc.mine_patterns(td, y, 3, K, 3, G),
        "generic2": lambda: vc.mine_patterns_generic(td, y, 3, K, 2, G),
        "generic3": lambda: vc.mine_patterns_generic(td, y, 3, K, 3, G),
        "v2": lambda: vc.mine_patterns_l2_augmented_patterns_v2(td, y, 3, K, G, relaxed),
        "relaxed2": lambda: vc.mine_patterns_relaxed(td, y, 3, K, 2, G, relaxed),
        "relaxed3": lambda: vc.mine_patterns_relaxed(td, y, 3, K, 3, G, relaxed),
    }
    ranked_by_ig = kind in ("v2", "relaxed2", "relaxed3") and relaxed
    return [("ig" if ranked_by_ig else "u", calls[kind](), K)]


MINER_KINDS = ["l2", "l3", "mine2", "mine3", "generic2", "generic3", "augmented", "v2", "relaxed2",
               "relaxed3"]


@pytest.mark.parametrize("kind", MINER_KINDS)
def test_miners_do_not_depend_on_eucs_or_k(kind, monkeypatch):
    monkeypatch.setenv("VORMIK_EUCS_MIN_ITEMS", "0")  # the matrices on small data too
    monkeypatch.setenv("VORMIK_EUCS_MAX_DENSITY", "1")

    @FUZZ_SETTINGS
    @given(table=integer_tables(), K=st.integers(1, 30), more=st.integers(1, 200),
           G=st.sampled_from([0.0, 0.0, 0.01]), relaxed=st.sampled_from([[], [], [0], [1, 2]]),
           quota=st.integers(0, 5))
    def run(table, K, more, G, relaxed, quota):
        td, y = _prepared(table)
        monkeypatch.setenv("VORMIK_EUCS_ENABLE", "1")
        on = _pools(kind, td, y, K, G, relaxed, quota)
        # K' > K, without relaxed columns: relaxed items seed the threshold
        # (the K-th real item utility of all items) and the IG-merged lists
        # re-rank two pools, so neither keeps a top K by design.
        if not (kind in ("augmented", "v2", "relaxed2", "relaxed3") and relaxed):
            larger = _pools(kind, td, y, K + more, G, relaxed, quota)
            for (key, a, cap), (_, b, _) in zip(on, larger):
                if key == "u":
                    assert_same_up_to_ties(a, b, cap, floor=td.riu_thresh(K))
        monkeypatch.setenv("VORMIK_EUCS_ENABLE", "0")
        off = _pools(kind, td, y, K, G, relaxed, quota)
        for (key, a, cap), (_, b, _) in zip(on, off):
            key = "utility" if key == "u" else "ig"
            assert_same_up_to_ties(a, b, len(a) if cap is None else cap, key)
        if kind == "l2":  # the hot path returns what the generic miner returns
            assert_same_up_to_ties(on[0][1], vc.mine_patterns_generic(td, y, 3, K, 2, G), K)

    run()


@FUZZ_SETTINGS
@given(table=training_tables())
def test_fused_l1_agrees_with_prepare_mine_and_build(table):
    X, y, B, is_cat, is_int, cat_raw, kwargs = table
    precoded = kwargs["is_precoded"]
    fused = vc.prepare_and_mine_l1(X, y, B, None, is_cat, is_int, cat_raw, precoded, K=10**6, G=1e-9)
    td = vc.prepare_transactions(X, y, B, None, is_cat, is_int, cat_raw, is_precoded=precoded)
    assert fused.td.bn2id == td.bn2id and fused.td.item_col == td.item_col
    mined = vc.mine_patterns(td, y, 3, 10**6, 1, 1e-9)
    # Preparation rounds item utilities to six decimals: an item below that
    # has utility 0 there (never mined) and a tiny one in the fused path.
    kept = {c: tuple(p.items) for c, p in enumerate(fused.patterns) if td.RIU[p.items[0] - 1] > 0}
    assert sorted(kept.values()) == sorted(tuple(p.items) for p in mined)
    if not mined:
        return
    rows, cols = fused.get_coo()
    urows, ucols = vc.build_train_matrix(td, mined)
    fused_pairs = {(r, kept[c]) for r, c in zip(rows.tolist(), cols.tolist()) if c in kept}
    assert fused_pairs == {(r, tuple(mined[c].items)) for r, c in zip(urows.tolist(), ucols.tolist())}


@settings(FUZZ_SETTINGS, max_examples=max(EXAMPLES // 4, 5))
@given(seed=st.integers(0, 2**16), K=st.sampled_from([5, 40, 400]))
def test_one_and_two_threads_agree(thread_count, seed, K):
    # Wide enough for the parallel regions of both hot paths (more than 64
    # and 32 promising items).
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 4, size=(80, 24)).astype(float)
    X[rng.random(X.shape) < 0.05] = np.nan
    y = rng.integers(0, 2, 80)
    z = np.zeros(24, np.uint8)
    td = vc.prepare_transactions(X, y, 4, None, z, z, None)
    runs = []
    for threads in (1, 2):
        thread_count(threads)
        fit = vc.prepare_and_mine_l1(X, y, 4, None, z, z, None, K=K)
        prepared = vc.prepare_transactions(X, y, -1, None, z, z, None)
        runs.append({
            "td": [getattr(prepared, field) for field in ("transactions", "item_iu", "item_twu", "RIU",
                                                          "item_map", "all_edges", "nb_col")],
            "l2": vc.mine_patterns_l2(td, y, 2, K, 0.0),
            "l3": vc.mine_patterns_l3(td, y, 2, K, 0.0),
            "csr": vc.build_train_matrix_csr(td, vc.mine_patterns_l2(td, y, 2, K, 0.0)),
            "fused": ([(p.utility, p.items, p.ig) for p in fit.patterns], fit.get_coo()),
            "codes": vc.select_adaptive_bins(X, y, 2, None, z, [2, 3, 4], 0.01).get_X_codes(),
        })
    one, two = runs
    for key in ("l2", "l3"):  # the same set; the order and ties at the cut-off may vary
        assert_same_up_to_ties(one[key], two[key], K)
    np.testing.assert_array_equal(one["codes"], two["codes"])
    assert one["td"] == two["td"]
    assert repr(one["fused"][0]) == repr(two["fused"][0])
    for a, b in zip(one["fused"][1], two["fused"][1]):
        np.testing.assert_array_equal(a, b)
    # The matrix of the same patterns in the same order is the same.
    thread_count(2)
    patterns = vc.mine_patterns_l2(td, y, 2, K, 0.0)
    thread_count(1)
    for a, b in zip(vc.build_train_matrix_csr(td, patterns), (thread_count(2), vc.build_train_matrix_csr(td, patterns))[1]):
        np.testing.assert_array_equal(a, b)
