import gc
import re

import numpy as np
import pytest
import scipy.sparse as sp

import _vormik_core as vc

TD = vc.TransactionDataCpp
OOM_GUARD = "^VORMIK native OOM guard: refusing allocation/request of "


def pattern(items, utility=1.0, ig=0.1):
    entry = vc.PatternEntry.__new__(vc.PatternEntry)
    entry.__setstate__((utility, list(items), ig))
    return entry


def factory_td(transactions):
    """A database built from bare item lists (every utility 1.0)."""
    return TD([[(item, 1.0) for item in row] for row in transactions])


def oracle_coo(transactions, patterns):
    """(row, col) pairs, pattern-major with rows ascending, from the definition:
    a row has a pattern when it holds every non-negative id of the pattern."""
    holds = [set(i for i in row if i > 0) for row in transactions]
    rows, cols = [], []
    for c, items in enumerate(patterns):
        wanted = {i for i in items if i >= 0}
        for r, have in enumerate(holds):
            if wanted <= have:
                rows.append(r)
                cols.append(c)
    return np.array(rows, dtype=np.int32), np.array(cols, dtype=np.int32)


def scipy_csr(rows, cols, shape):
    m = sp.coo_matrix((np.ones(len(rows)), (rows, cols)), shape=shape).tocsr()
    m.sort_indices()
    return m


def random_database(n_rows, n_items, n_patterns, seed):
    rng = np.random.default_rng(seed)
    transactions = []
    for _ in range(n_rows):
        row = sorted(set(rng.integers(1, n_items + 1, size=rng.integers(0, 8)).tolist()))
        transactions.append(row if row else [-1])
    patterns = [
        rng.choice(np.arange(1, n_items + 1), size=rng.integers(1, 4), replace=False).tolist()
        for _ in range(n_patterns)
    ]
    patterns += [[], [n_items + 5], [0], [-7, 2]]
    return transactions, patterns


@pytest.fixture
def worked_td():
    """The prepared four-row example: x = [0, 1, 2, 3], y = [0, 0, 1, 1], B = 2,
    giving transactions [[1], [1], [2], [2]]."""
    td = vc.prepare_transactions(
        np.array([[0.0], [1.0], [2.0], [3.0]]), np.array([0, 0, 1, 1]), 2, ["x"],
        np.zeros(1, np.uint8), np.zeros(1, np.uint8), None,
    )
    assert [[i for i, _ in row] for row in td.transactions] == [[1], [1], [2], [2]]
    return td


WORKED_PATTERNS = [[1], [2], [1, 2]]


def test_worked_examples(worked_td):
    pats = [pattern(p) for p in WORKED_PATTERNS]
    rows, cols = vc.build_train_matrix(worked_td, pats)
    assert rows.dtype == np.int32 and cols.dtype == np.int32
    assert rows.tolist() == [0, 1, 2, 3] and cols.tolist() == [0, 0, 1, 1]

    X_raw = np.array([[0.5], [2.9], [np.nan], [-5.0]])
    rows, cols = vc.build_test_matrix(X_raw, worked_td, None, pats)
    assert rows.tolist() == [0, 3, 1] and cols.tolist() == [0, 0, 1]
    indptr, indices = vc.build_test_matrix_csr(X_raw, worked_td, None, pats)
    assert indptr.tolist() == [0, 1, 2, 2, 3] and indices.tolist() == [0, 1, 0]
    indptr, indices = vc.build_train_matrix_csr(worked_td, pats)
    assert indptr.dtype == np.int32 and indices.dtype == np.int32
    assert indptr.tolist() == [0, 1, 2, 3, 4] and indices.tolist() == [0, 0, 1, 1]


@pytest.mark.parametrize(
    "n_rows, n_items, n_patterns",
    [
        (40, 12, 30),  # serial path: exact pattern-major order
        (1000, 60, 200),  # parallel path: the same set
        (3000, 400, 96),  # ids beyond one bitmap word, rows beyond 64
    ],
)
def test_train_matrix_matches_oracle(two_threads, n_rows, n_items, n_patterns):
    transactions, pats = random_database(n_rows, n_items, n_patterns, seed=n_rows)
    td = factory_td(transactions)
    entries = [pattern(p) for p in pats]
    rows, cols = vc.build_train_matrix(td, entries)
    exp_rows, exp_cols = oracle_coo(transactions, pats)
    if n_rows * len(pats) <= 100000:
        assert rows.tolist() == exp_rows.tolist() and cols.tolist() == exp_cols.tolist()
    else:
        got = sorted(zip(cols.tolist(), rows.tolist()))
        assert got == list(zip(exp_cols.tolist(), exp_rows.tolist()))
    # The empty pattern fills its column (marker rows included); an absent
    # id, the id 0 and a lone negative id behave as defined.
    counts = np.bincount(cols, minlength=len(pats))
    assert counts[-4] == n_rows and counts[-3] == 0 and counts[-2] == 0

    # CSR equals SciPy's conversion of the COO, sorted within rows.
    indptr, indices = vc.build_train_matrix_csr(td, entries)
    ref = scipy_csr(rows, cols, (n_rows, len(pats)))
    assert indptr.dtype == np.int32 and indices.dtype == np.int32
    np.testing.assert_array_equal(indptr, ref.indptr)
    np.testing.assert_array_equal(indices, ref.indices)


def test_one_thread_and_two_threads_agree(thread_count):
    transactions, pats = random_database(1000, 50, 200, seed=7)
    td = factory_td(transactions)
    entries = [pattern(p) for p in pats]
    results = []
    for threads in (1, 2):
        thread_count(threads)
        rows, cols = vc.build_train_matrix(td, entries)
        results.append((sorted(zip(rows.tolist(), cols.tolist())),
                        [a.tolist() for a in vc.build_train_matrix_csr(td, entries)]))
    assert results[0] == results[1]


def test_zero_transactions_and_array_lifetime():
    td = TD([])
    rows, cols = vc.build_train_matrix(td, [pattern([1])])
    assert rows.tolist() == [] and cols.tolist() == []
    indptr, indices = vc.build_train_matrix_csr(td, [pattern([1])])
    assert indptr.tolist() == [0] and indices.tolist() == []
    # The returned arrays own their memory beyond the call.
    indptr, indices = vc.build_train_matrix_csr(factory_td([[1, 2]] * 50), [pattern([1])] * 30)
    gc.collect()
    assert indptr[-1] == 1500 and indices.sum() == 50 * sum(range(30))


@pytest.mark.parametrize("builder", ["build_train_matrix", "build_train_matrix_csr"])
def test_train_errors(builder):
    fn = getattr(vc, builder)
    with pytest.raises(ValueError, match="^patterns list is empty \u2014 nothing to build$"):
        fn(factory_td([[1]]), [])
    with pytest.raises(TypeError):
        fn(factory_td([[1]]), [[1]])


@pytest.mark.parametrize("builder", ["build_test_matrix", "build_test_matrix_csr"])
@pytest.mark.parametrize(
    "X_raw, td_kind, pats, error, message",
    [
        (np.zeros((2, 1, 1)), "prepared", [[1]], ValueError, "^X_raw must be 2-D, got 3-D$"),
        (np.zeros(3), "prepared", [[1]], ValueError, "^X_raw must be 2-D, got 1-D$"),
        (np.zeros((0, 1)), "prepared", [[1]], ValueError, "^X_raw has 0 rows$"),
        (np.zeros((2, 1)), "prepared", [], ValueError,
         "^patterns list is empty \u2014 nothing to build$"),
        (np.zeros((2, 3)), "prepared", [[1]], ValueError,
         "^X_raw has 3 columns but the training data had 1$"),
        (np.zeros((2, 0)), "prepared", [[1]], ValueError,
         "^X_raw has 0 columns but the training data had 1$"),
        (np.zeros((2, 1)), "factory", [[1]], ValueError,
         r"^td has no per-column binning state \(built from transactions\); "
         "the test matrix needs a prepared TransactionDataCpp$"),
        (np.zeros((2, 1)), "default", [[1]], ValueError, "^td has no per-column binning state"),
    ],
)
def test_test_errors(worked_td, builder, X_raw, td_kind, pats, error, message):
    td = {"prepared": worked_td, "factory": factory_td([[1], [2]]), "default": TD()}[td_kind]
    with pytest.raises(error, match=message):
        getattr(vc, builder)(X_raw, td, None, [pattern(p) for p in pats])


@pytest.mark.parametrize(
    "builder, args, label",
    [
        ("build_train_matrix", "(td, pats)", "build_matrix bitmap/COO buffers"),
        ("build_train_matrix_csr", "(td, pats)", "build_matrix bitmap/COO buffers"),
        ("build_test_matrix", "(X, td, None, pats)", "build_test_matrix temporary transactions"),
        ("build_test_matrix_csr", "(X, td, None, pats)",
         "build_test_matrix temporary transactions"),
    ],
)
def test_memory_guard(worked_td, monkeypatch, builder, args, label):
    td = worked_td
    X = np.tile(np.array([[0.5], [2.5]]), (50000, 1))
    pats = [pattern([1])] * 100  # noqa: F841 (read by eval)
    if builder.startswith("build_train"):
        td = vc.prepare_transactions(X, np.tile([0, 1], 50000), 2, None, np.zeros(1, np.uint8),  # noqa: F841 (read by eval)
                                     np.zeros(1, np.uint8), None)
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "1000000")
    with pytest.raises(MemoryError, match=OOM_GUARD) as info:
        eval(f"vc.{builder}{args}")
    assert f" MiB for {label} because " in str(info.value)
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_bogus_pattern_id_does_not_size_bitmaps(run_isolated):
    # An id far above every item id matches nothing and must not widen the
    # per-row bitmaps (one such id would otherwise ask for gigabytes).
    proc = run_isolated(
        """
        import _vormik_core as vc
        td = vc.TransactionDataCpp([[(1, 1.0)], [(2, 1.0)]] * 500)
        def pat(items):
            p = vc.PatternEntry.__new__(vc.PatternEntry)
            p.__setstate__((1.0, items, 0.0))
            return p
        rows, cols = vc.build_train_matrix(td, [pat([2147483646]), pat([1, 2147483646]), pat([2])])
        print(sorted(set(cols.tolist())), len(rows))
        """,
        env={"VORMIK_MAX_NATIVE_BYTES": "50000000"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["[2]", "500"]


def test_mismatched_test_tables_raise_in_a_child(run_isolated):
    # Crash probes: these once read past the per-column arrays of td.
    proc = run_isolated(
        """
        import numpy as np
        import _vormik_core as vc
        p = vc.PatternEntry.__new__(vc.PatternEntry)
        p.__setstate__((1.0, [1], 0.0))
        td = vc.prepare_transactions(np.arange(8.0).reshape(4, 2) % 3, np.array([0, 0, 1, 1]), 2,
                                     None, np.zeros(2, np.uint8), np.zeros(2, np.uint8), None)
        cases = [(np.zeros((3, 40)), td), (np.zeros((3, 1)), td),
                 (np.zeros((3, 2)), vc.TransactionDataCpp([[(1, 1.0)]])),
                 (np.zeros((3, 2)), vc.TransactionDataCpp())]
        for X, t in cases:
            for fn in (vc.build_test_matrix, vc.build_test_matrix_csr):
                try:
                    fn(X, t, None, [p])
                except ValueError as e:
                    print("ValueError")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ValueError"] * 8


# ---------------------------------------------------------------------------
# The test path against preparation.


@pytest.fixture(scope="module")
def mixed_table():
    """All four column kinds, with missing values; every row keeps a positive
    utility through the numeric anchor column, so its training transaction
    lists all of its items."""
    rng = np.random.default_rng(5)
    n = 600
    y = rng.integers(0, 2, n)
    anchor = y * 2.0 + rng.normal(0, 0.7, n)
    numeric = rng.normal(0, 1, n) + y * 0.8
    numeric[rng.random(n) < 0.1] = np.nan
    integer = rng.integers(0, 9, n).astype(float) + y * 2
    precoded = np.minimum(rng.integers(0, 4, n) + y, 4).astype(float)
    cats = np.array(["red", "green", "blue", "teal"], dtype=object)[
        np.minimum(rng.integers(0, 3, n) + y, 3)
    ]
    cats[rng.random(n) < 0.08] = None
    X = np.column_stack([anchor, numeric, integer, np.zeros(n), precoded])
    is_cat = np.array([0, 0, 0, 1, 0], np.uint8)
    is_int = np.array([0, 0, 1, 0, 0], np.uint8)
    is_pre = np.array([0, 0, 0, 0, 1], np.uint8)
    X_cat = [None, None, None, list(cats), None]
    td = vc.prepare_transactions(X, y, -1, ["a", "n", "i", "c", "p"], is_cat, is_int, X_cat,
                                 is_precoded=is_pre)
    return X, y, X_cat, td


def train_item_lists(td):
    return [[i for i, _ in row] for row in td.transactions]


def test_test_path_reproduces_training_matrix(mixed_table):
    X, y, X_cat, td = mixed_table
    transactions = train_item_lists(td)
    assert all(row != [-1] for row in transactions)
    assert sorted(set(td.item_col)) == [0, 1, 2, 3, 4]
    items = sorted(td.item_map)
    pats = [[i] for i in items] + [[a, b] for a in items for b in items if a < b][:150]
    entries = [pattern(p) for p in pats]
    train = vc.build_train_matrix_csr(td, entries)
    test = vc.build_test_matrix_csr(X, td, X_cat, entries)
    for a, b in zip(train, test):
        np.testing.assert_array_equal(a, b)
    exp_rows, exp_cols = oracle_coo(transactions, pats)
    ref = scipy_csr(exp_rows, exp_cols, (len(y), len(pats)))
    np.testing.assert_array_equal(test[1], ref.indices)


def test_test_rows_categories_and_precoded_extremes(mixed_table):
    X, y, X_cat, td = mixed_table
    cat_items = {td.item_map[i]: i for i in td.item_map if td.item_col[i - 1] == 3}
    pre_items = {td.item_map[i]: i for i in td.item_map if td.item_col[i - 1] == 4}
    nb_pre = td.nb_col[4]
    first_pre = pre_items.get("p=[0.000,1.000]")
    last_pre = pre_items.get(f"p=[{nb_pre - 1}.000,{nb_pre}.000]")
    assert first_pre and last_pre and len(cat_items) >= 2
    X_new = np.tile(X[:1], (7, 1))
    # Pre-coded values far above the 32-bit range clamp to the last bin; a
    # negative code, however large, is missing like a non-finite value.
    X_new[:, 4] = [1e300, -1e300, 3e9, -3e9, np.inf, np.nan, 2.7]
    cats = ["teal", "violet", None, float("nan"), "red", "blue", "green"]
    X_cat_new = [None, None, None, cats, None]
    pats = [pattern([i]) for i in list(cat_items.values()) + list(pre_items.values())]
    rows, cols = vc.build_test_matrix(X_new, td, X_cat_new, pats)
    got = {}
    for r, c in zip(rows.tolist(), cols.tolist()):
        got.setdefault(r, set()).add(pats[c].items[0])
    expect_pre = [last_pre, None, last_pre, None, None, None, pre_items.get("p=[2.000,3.000]")]
    for r in range(7):
        wanted = {cat_items.get(f"c={cats[r]}") if isinstance(cats[r], str) else None, expect_pre[r]}
        assert got.get(r, set()) == wanted - {None}, r


def test_cat_raw_errors(mixed_table):
    X, y, X_cat, td = mixed_table
    pats = [pattern([1])]
    with pytest.raises(IndexError):
        vc.build_test_matrix(X[:5], td, [None, None, None], pats)
    with pytest.raises(IndexError):
        vc.build_test_matrix(X[:5], td, [None, None, None, ["red"], None], pats)
    # No categorical data (None, or a list for another column count) just
    # leaves the categorical column without items.
    for cat_raw in (None, [None] * 4):
        rows, cols = vc.build_test_matrix(X[:5], td, cat_raw, [pattern([i]) for i in td.item_map])
        assert len(rows) > 0


@pytest.mark.parametrize(
    "name, params, doc",
    [
        ("build_train_matrix", ["td", "patterns"],
         "Build COO (rows, cols) arrays for the training binary pattern matrix."),
        ("build_train_matrix_csr", ["td", "patterns"],
         "Build CSR (indptr, indices) arrays for the training binary pattern matrix."),
        ("build_test_matrix", ["X_raw", "td", "X_cat_raw", "patterns"],
         "Apply training bins to test data and build pattern matrix in one pass."),
        ("build_test_matrix_csr", ["X_raw", "td", "X_cat_raw", "patterns"],
         "Apply training bins to test data and build CSR (indptr, indices) arrays."),
    ],
)
def test_signatures_and_docstrings(name, params, doc):
    text = getattr(vc, name).__doc__
    assert text.strip().endswith(doc)
    assert re.findall(r"(\w+): ", text.split("\n", 1)[0]) == params


def single_item_entries(td):
    return [pattern([item]) for item in sorted(td.item_map)]


def table_with_zero_utility_item():
    # Three quarters of the values sit just above the minimum, so the lower
    # bin's upper edge (and its utility) rounds to 0: those rows train as the
    # empty transaction.
    rng = np.random.default_rng(0)
    y = np.r_[np.zeros(150, np.int64), np.ones(50, np.int64)]
    x = np.r_[rng.uniform(0, 1e-8, 150), rng.uniform(0.5, 1, 50)]
    X = x[:, None].copy()
    td = vc.prepare_transactions(X, y, 2, ["x"], np.zeros(1, np.uint8), np.zeros(1, np.uint8), None)
    assert 0.0 in td.item_iu and [-1] in train_item_lists(td)
    return X, td


def table_with_overflowing_range():
    # max - min overflows, so the extreme values scale to NaN (missing); the
    # external-utility floor keeps items on that column.
    rng = np.random.default_rng(0)
    y = np.r_[np.zeros(150, np.int64), np.ones(50, np.int64)]
    X = np.column_stack([np.r_[[-1e308, 1e308], rng.normal(size=198)], y + rng.normal(size=200)])
    td = vc.prepare_transactions(X, y, 3, ["x", "z"], np.zeros(2, np.uint8), np.zeros(2, np.uint8),
                                 None, eu_pair_left=np.array([0]), eu_pair_right=np.array([1]))
    assert td.col_range[0] == np.inf and 0 in td.item_col
    return X, td


@pytest.mark.parametrize("make_table", [table_with_zero_utility_item, table_with_overflowing_range])
def test_test_path_agrees_with_training_on_degenerate_columns(make_table):
    X, td = make_table()
    entries = single_item_entries(td)
    train = vc.build_train_matrix_csr(td, entries)
    test = vc.build_test_matrix_csr(X, td, None, entries)
    for a, b in zip(train, test):
        np.testing.assert_array_equal(a, b)


def test_guard_is_asked_for_the_exact_output(monkeypatch):
    # A dense 10000 x 100 matrix: the up-front estimate (a quarter of the
    # cells) fits in the budget, the exact coordinate output does not.
    td = factory_td([[1]] * 10000)
    entries = [pattern([1])] * 100
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "4000000")
    for build in (vc.build_train_matrix, vc.build_train_matrix_csr):
        with pytest.raises(MemoryError, match="^VORMIK native OOM guard: .* for build_matrix bitmap/COO buffers"):
            build(td, entries)
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "20000000")
    rows, cols = vc.build_train_matrix(td, entries)
    assert len(rows) == 10000 * 100
