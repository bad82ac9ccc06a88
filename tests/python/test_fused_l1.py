"""The fused L=1 paths: prepare_and_mine_l1, prepare_and_mine_l1_adaptive and
prepare_and_mine_l1_fixed_numeric, and their result class L1FitResult."""

import gc
import math

import numpy as np
import pytest

import _vormik_core as vc

FUSED_DOC = (
    "Fused L=1 hot path: Phase-1 column stats + single fused scan\n"
    "(no TransList) + IG + top-K heap + direct COO build.\n\n"
    "Returns L1FitResult with td (Phase-1 artefacts; td.transactions empty),\n"
    "patterns (PatternEntry list), and coo rows/cols accessible via get_coo()."
)
ADAPTIVE_DOC = (
    "Fused adaptive-B + L=1 hot path. Selects adaptive edges and mines L1\n"
    "without materialising X_codes_flat or a Python pre-binned DataFrame."
)
FIXED_DOC = "Fast fixed-B dense numeric L=1 hot path."


def flags(bits):
    return np.array(bits, dtype=np.uint8)


def mixed_table(n=800, seed=1):
    """Numeric (with NaN), integer, pre-coded and categorical (with missing) columns."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    y = (a + 0.8 * rng.normal(size=n) > 0.2).astype(np.int64)
    y[rng.random(n) < 0.2] = 2
    X = np.column_stack(
        [
            a,
            rng.integers(0, 30, size=n) + 5 * y,  # integer
            -a + rng.normal(size=n),  # anti-correlated
            rng.integers(0, 4, size=n) + 0.7,  # pre-coded codes 0..3
            np.zeros(n),  # categorical placeholder
        ]
    ).astype(float)
    X[rng.random(n) < 0.05, 0] = np.nan
    X[rng.random(n) < 0.05, 3] = np.nan
    colours = np.array(["red", "green", "blue", "teal"])[
        np.minimum(rng.integers(0, 3, size=n) + (y == 1), 3)
    ].astype(object)
    colours[rng.random(n) < 0.1] = None
    cats = [None, None, None, None, colours]
    return X, y, cats


KINDS = dict(
    is_cat=flags([0, 0, 0, 0, 1]),
    is_int=flags([0, 1, 0, 0, 0]),
    is_precoded=flags([0, 0, 0, 1, 0]),
)
NAMES = ["a", "n", "b", "p", "colour"]


def fused(X, y, cats, B=6, K=200, G=0.0, **kw):
    return vc.prepare_and_mine_l1(
        X, y, B, NAMES, KINDS["is_cat"], KINDS["is_int"], cats, KINDS["is_precoded"], K, G, **kw
    )


def entropy(counts):
    total = sum(counts)
    return max(0.0, -sum(c / total * math.log(c / total) for c in counts if c > 0)) if total else 0.0


def ig_of_rows(rows, y, n):
    """IG of splitting the rows into `rows` and the rest (classes of y >= 0)."""
    classes = sorted(set(int(v) for v in y if v >= 0))
    mask = np.zeros(n, bool)
    mask[rows] = True
    total = [int(np.sum(y == c)) for c in classes]
    inside = [int(np.sum(y[mask] == c)) for c in classes]
    rest = [t - i for t, i in zip(total, inside)]
    s = int(mask.sum())
    return entropy(total) - (s / n * entropy(inside) + (n - s) / n * entropy(rest))


# --- prepare_and_mine_l1 against the unfused path ----------------------------------------


def test_fused_path_agrees_with_prepare_mine_and_build():
    """The fused call against prepare_transactions + mine_patterns(L=1) + build_train_matrix.

    Shared by design: the items (ids, bin keys, source columns), the per-column bins,
    scales, correlations and categories, the selected patterns and their order, and the
    matrix entries. Different by design: the fused RIU is support x normalised utility
    (preparation rounds each item utility to six decimals first), so utilities agree
    only closely; the fused IG divides counts by the total where the miner multiplies
    by its inverse (last bits); the fused database keeps no transactions, item_iu or
    dense bin table; integer columns keep their min/range there and print their
    edges with three decimals; numeric labels are computed without a fused
    multiply-add; and the COO pairs come pattern by pattern.
    """
    X, y, cats = mixed_table()
    result = fused(X, y, cats, K=12)
    td = vc.prepare_transactions(
        X, y, 6, NAMES, KINDS["is_cat"], KINDS["is_int"], cats, KINDS["is_precoded"]
    )
    ftd = result.td
    assert ftd.bn2id == td.bn2id and ftd.item_col == td.item_col
    shared = ("nb_col", "all_edges", "is_cat_v", "is_int_v", "is_precoded_v", "cat_categories")
    for field in shared:
        assert getattr(ftd, field) == getattr(td, field), field
    assert ftd.col_min[0] == td.col_min[0] and ftd.col_range[2] == td.col_range[2]
    for item, label in td.item_map.items():
        if td.item_col[item - 1] in (2, 3, 4):  # pre-coded and categorical labels are shared
            assert ftd.item_map[item] == label
    assert ftd.transactions == [] and ftd.item_iu == []
    assert ftd.item_twu == ftd.RIU
    # Preparation sums utilities rounded to six decimals.
    assert ftd.RIU == pytest.approx(td.RIU, rel=1e-5, abs=5e-7 * len(y))

    mined = vc.mine_patterns(td, y, 3, 12, 1, 0.0)
    mined.sort(key=lambda p: (-p.utility, p.items))
    assert [p.items for p in result.patterns] == [p.items for p in mined]
    assert [p.utility for p in result.patterns] == pytest.approx([p.utility for p in mined], rel=1e-5)
    assert [p.ig for p in result.patterns] == pytest.approx([p.ig for p in mined], rel=1e-12)

    rows, cols = result.get_coo()
    urows, ucols = vc.build_train_matrix(td, mined)
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(zip(urows.tolist(), ucols.tolist()))
    # Pattern by pattern, rows ascending within each pattern.
    assert list(cols) == sorted(cols)
    for t in set(cols.tolist()):
        assert list(rows[cols == t]) == sorted(rows[cols == t])


def test_supports_utilities_and_ig_follow_the_definitions():
    X, y, cats = mixed_table(400, seed=5)
    result = fused(X, y, cats, K=1000)
    ftd = result.td
    rows, cols = result.get_coo()
    n = len(y)
    utilities = [p.utility for p in result.patterns]
    assert utilities == sorted(utilities, reverse=True)
    for t, pattern in enumerate(result.patterns):
        (item,) = pattern.items
        covered = rows[cols == t]
        assert pattern.utility == ftd.RIU[item - 1]
        assert pattern.ig == pytest.approx(ig_of_rows(covered, y, n), rel=1e-12, abs=1e-15)
        assert pattern.ig > 0.0


def test_original_feature_scores():
    X, y, cats = mixed_table(300, seed=2)
    result = fused(X, y, cats, compute_original_scores=True)
    names = result.original_feature_names
    colours = sorted(set(c for c in cats[4] if c is not None))
    assert names == ["a", "n", "b", "p"] + ["colour_" + c for c in colours] + ["colour_<NA>"]
    scores = dict(zip(names, result.original_feature_scores))
    n = len(y)
    for c in colours:
        rows = [i for i, v in enumerate(cats[4]) if v == c]
        assert scores["colour_" + c] == pytest.approx(max(0.0, ig_of_rows(rows, y, n)), abs=1e-15)
    missing = [i for i, v in enumerate(cats[4]) if v is None]
    assert scores["colour_<NA>"] == pytest.approx(max(0.0, ig_of_rows(missing, y, n)), abs=1e-15)
    assert fused(X, y, cats).original_feature_names == []


def test_float32_input_is_read_as_float32():
    X, y, cats = mixed_table(300, seed=3)
    X32 = X.astype(np.float32)
    narrow = fused(X32, y, cats)
    widened = fused(X32.astype(np.float64), y, cats)
    assert narrow.td.all_edges == widened.td.all_edges
    assert [(p.items, p.utility, p.ig) for p in narrow.patterns] == [
        (p.items, p.utility, p.ig) for p in widened.patterns
    ]
    assert all((a == b).all() for a, b in zip(narrow.get_coo(), widened.get_coo()))


def test_column_names_are_normalised():
    X = np.column_stack([np.arange(20.0), np.arange(20.0) % 3, np.arange(20.0) % 5])
    y = (np.arange(20) >= 10).astype(np.int64)
    zeros = flags([0, 0, 0])

    def labels(names):
        result = vc.prepare_and_mine_l1(X, y, 2, names, zeros, zeros, None)
        return sorted(set(label.split("=")[0] for label in result.td.item_map.values()))

    assert labels(None) == ["col0", "col1", "col2"]
    assert labels(["x", ""]) == ["col1", "col2", "x"]  # padded, empty names replaced
    assert labels(["x", "", "z"]) == ["", "x", "z"]  # exactly p names: kept as given


def test_items_in_every_row_and_k_beyond_the_items():
    n = 50
    y = (np.arange(n) >= 25).astype(np.int64)
    X = np.column_stack([np.arange(n, dtype=float), np.ones(n)])
    cats = [None, np.array(["all"] * n, dtype=object)]
    result = vc.prepare_and_mine_l1(X, y, 4, None, flags([0, 1]), flags([0, 0]), cats, K=1000)
    assert len(result.patterns) == len(result.td.RIU)  # every item with IG > 0
    single = vc.prepare_and_mine_l1(X, y, 2, None, flags([0, 0]), flags([0, 0]), None, K=1)
    assert [p.items for p in single.patterns] == [[2]]  # the top bin, by utility


def test_missing_categories_with_the_dense_cache_get_no_item():
    # Missing values have code -1 in the cached codes; they must not be read as a bin.
    n = 200
    y = (np.arange(n) % 3 == 0).astype(np.int64)
    values = np.where(y == 1, "hit", "miss").astype(object)
    values[::4] = None
    result = vc.prepare_and_mine_l1(
        np.zeros((n, 1)), y, 2, ["c"], flags([1]), flags([0]), [values], K=10
    )
    rows, cols = result.get_coo()
    assert not set(rows.tolist()) & set(range(0, n, 4))


@pytest.mark.parametrize("value", [1e300, 3e9, 214748.0])
def test_precoded_bin_numbers_beyond_the_bin_keys_are_refused(value):
    X = np.array([[0.0], [1.0], [value], [2.0]])
    y = np.array([0, 1, 0, 1])
    with pytest.raises(ValueError, match="^pre-coded column 0 holds a bin code above 214747, beyond its 32-bit bin keys$"):
        vc.prepare_and_mine_l1(X, y, 2, None, flags([0]), flags([0]), None, flags([1]))


@pytest.mark.parametrize(
    "call",
    [
        lambda X, y: vc.prepare_and_mine_l1(X, y, 2, None, flags([0]), flags([0]), None),
        lambda X, y: vc.prepare_and_mine_l1_adaptive(X, y, None, flags([0]), flags([0]), None, [2], 0.1),
        lambda X, y: vc.prepare_and_mine_l1_fixed_numeric(X, y, 2, None, flags([0])),
    ],
)
def test_labels_shorter_than_the_rows_are_refused(call):
    with pytest.raises(ValueError, match="^y length 3 is shorter than the 4 rows of X_num$"):
        call(np.zeros((4, 1)), np.zeros(3, np.int64))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(K=0), "K (topK) must be > 0, got 0"),
        (dict(G=-1.0), "G must be >= 0, got -1.000000"),
    ],
)
def test_mining_parameter_errors(kwargs, message):
    X, y, cats = mixed_table(20)
    with pytest.raises(ValueError) as raised:
        fused(X, y, cats, **kwargs)
    assert str(raised.value) == message


def test_deadline_at_setup():
    X, y, cats = mixed_table(50)
    with pytest.raises(RuntimeError, match="^vormik_timeout: prepare_and_mine_l1 setup exceeded timeout_s$"):
        fused(X, y, cats, timeout_s=1e-9)


def test_setup_is_refused_by_the_memory_guard(monkeypatch):
    # The setup request (rows x columns x 8 + rows x 16) is the first one, so
    # the setup is what refuses.
    X, y, cats = mixed_table()
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "40000")
    with pytest.raises(MemoryError) as raised:
        fused(X, y, cats)
    assert str(raised.value).startswith(
        "VORMIK native OOM guard: refusing allocation/request of 0 MiB for "
        "prepare_and_mine_l1_cpp(n=800, p=5) because "
    )


def test_adaptive_deadline_covers_the_bin_selection():
    # timeout_s is armed when the call starts: a deadline that passes while
    # the bins are chosen ends the call there, before the fused core starts.
    X, y, cats = mixed_table(50)
    with pytest.raises(RuntimeError) as raised:
        vc.prepare_and_mine_l1_adaptive(X, y, NAMES, KINDS["is_cat"], KINDS["is_int"], cats,
                                        [2, 3, 4, 6, 8], 0.0, timeout_s=1e-9)
    assert str(raised.value) == (
        "vormik_timeout: prepare_and_mine_l1 column preparation exceeded timeout_s")


@pytest.mark.parametrize("call, label", [
    (lambda X, y, z: vc.prepare_and_mine_l1(X, y, -1, None, z, z, None),
     "prepare_and_mine_l1 item TID/COO buffers"),
    (lambda X, y, z: vc.prepare_and_mine_l1_adaptive(X, y, None, z, z, None, [2, 3, 5, 8, 13], 0.0),
     "select_adaptive_bins_cpp candidate edges(b=13)"),
    (lambda X, y, z: vc.select_adaptive_bins(X, y, len(y), None, z, [2, 3, 5, 8, 13], 0.0),
     "select_adaptive_bins_cpp candidate edges(b=13)"),
])
def test_class_histograms_count_in_the_memory_request(monkeypatch, call, label):
    # One label per row (a regression target passed by mistake): the per-item
    # (and per-bin) class histograms dwarf the row lists, and the guard sees them.
    n = 20000
    X = np.random.default_rng(0).normal(size=(n, 4))
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "2000000")
    with pytest.raises(MemoryError) as raised:
        call(X, np.arange(n), np.zeros(4, np.uint8))
    assert str(raised.value).startswith("VORMIK native OOM guard: refusing allocation/request of ")
    assert f" MiB for {label} because " in str(raised.value)


def test_get_csr_matches_the_csr_of_the_coo():
    X, y, cats = mixed_table(300)
    result = fused(X, y, cats, K=8)
    rows, cols = result.get_coo()
    indptr, indices = result.get_csr(300, len(result.patterns))
    assert indptr.dtype == np.int32 and indptr[-1] == len(rows)
    for r in range(300):
        assert list(indices[indptr[r] : indptr[r + 1]]) == sorted(cols[rows == r])
    with pytest.raises(ValueError, match="^row count must be nonnegative$"):
        result.get_csr(-1, 3)
    with pytest.raises(IndexError, match="^COO row out of CSR bounds$"):
        result.get_csr(10, len(result.patterns))


def csr_of_pairs(rows, cols, n_rows, n_cols):
    """The CSR structure of COO pairs as the COO conversion defines it: the
    first pair outside the matrix (its row checked before its column) is
    refused, and every row's columns come out ascending."""
    bad_row = (rows < 0) | (rows >= n_rows)
    bad = np.flatnonzero(bad_row | (cols < 0) | (cols >= n_cols))
    if len(bad):
        return "row" if bad_row[bad[0]] else "column"
    order = np.lexsort((cols, rows))
    return np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=n_rows))]), cols[order]


def wide_table(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[rng.random((n, p)) < 0.05] = np.nan
    y = (X[:, 0] + rng.normal(size=n) > 0).astype(np.int64) + (X[:, 1] > 1)
    return X, y


@pytest.mark.parametrize("entry", ["fused", "fixed"])
@pytest.mark.parametrize(
    "n, p, K",
    [
        (1200, 6, 12),  # a few patterns and columns
        (1500, 40, 1000),  # more than 255 patterns: positions beyond one byte
        (1500, 70, 200),  # more than 64 columns hold a selected item
        (800, 150, 2000),  # more than 1024 patterns
    ],
)
def test_get_csr_and_get_coo_of_the_training_matrix(entry, n, p, K):
    """The pairs (those of the training rows mapped as new rows) in the entry's
    order, and get_csr against the CSR of the pairs for shapes within, around
    and outside the matrix."""
    X, y = wide_table(n, p, seed=p)
    zeros = np.zeros(p, np.uint8)
    if entry == "fused":
        result = vc.prepare_and_mine_l1(X, y, 10, None, zeros, zeros, None, K=K)
    else:
        result = vc.prepare_and_mine_l1_fixed_numeric(X, y, 10, None, zeros, K=K)
    rows, cols = result.get_coo()
    P = len(result.patterns)
    # The training rows mapped as new rows give the same pairs.
    trows, tcols = vc.build_test_matrix(X, result.td, None, result.patterns)
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(zip(trows.tolist(), tcols.tolist()))
    assert len(rows) > 0 and len(set(zip(rows.tolist(), cols.tolist()))) == len(rows)
    if entry == "fused":  # pattern by pattern, rows ascending within each
        assert np.all(np.diff(cols) >= 0)
        assert all(np.all(np.diff(rows[cols == t]) > 0) for t in range(P))
    else:  # row by row, and within a row by the source column of each pattern's item
        column = np.array([result.td.item_col[q.items[0] - 1] for q in result.patterns])
        assert np.all(np.diff(rows) >= 0)
        same_row = np.diff(rows) == 0
        assert np.all(np.diff(column[cols])[same_row] > 0)
    last = int(rows.max())
    shapes = [(n, P), (n + 5, P + 3), (last + 1, P), (last, P), (n, P - 1), (0, 0), (n, 10**6)]
    for n_rows, n_cols in shapes:
        expected = csr_of_pairs(rows, cols, n_rows, n_cols)
        if isinstance(expected, str):
            with pytest.raises(IndexError, match=f"^COO {expected} out of CSR bounds$"):
                result.get_csr(n_rows, n_cols)
            continue
        indptr, indices = result.get_csr(n_rows, n_cols)
        assert indptr.dtype == indices.dtype == np.int32
        assert np.array_equal(indptr, expected[0]) and np.array_equal(indices, expected[1])


@pytest.mark.parametrize("n_categories", [5, 300])
def test_categorical_rows_in_the_matrix(n_categories):
    # Cached category codes are kept in one byte up to 127 categories.
    n = 3000
    rng = np.random.default_rng(n_categories)
    codes = rng.integers(0, n_categories, size=n)
    y = ((codes % 7 < 3) ^ (rng.random(n) < 0.1)).astype(np.int64)
    values = np.array([f"c{c}" for c in codes], dtype=object)
    values[rng.random(n) < 0.05] = None
    X = np.column_stack([rng.normal(size=n), np.zeros(n)])
    result = vc.prepare_and_mine_l1(X, y, 4, ["a", "c"], flags([0, 1]), flags([0, 0]), [None, values], K=400)
    rows, cols = result.get_coo()
    trows, tcols = vc.build_test_matrix(X, result.td, [None, values], result.patterns)
    assert len(rows) > 0
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(zip(trows.tolist(), tcols.tolist()))


def test_views_keep_the_result_alive_and_classes_refuse_empty_instances():
    X, y, cats = mixed_table(100)
    result = fused(X, y, cats)
    td, patterns = result.td, result.patterns
    items = [p.items for p in patterns]
    edges = td.all_edges
    del result
    gc.collect()
    assert td.all_edges == edges and [p.items for p in patterns] == items
    assert vc.L1FitResult.__doc__ == "Result of the fused L=1 hot path: td, patterns, and COO arrays."
    empty = vc.L1FitResult.__new__(vc.L1FitResult)
    for name in [n for n in dir(vc.L1FitResult) if not n.startswith("_")]:
        with pytest.raises(ValueError, match="holds no data"):
            attr = getattr(empty, name)
            attr() if name == "get_coo" else attr(1, 1) if name == "get_csr" else None
    with pytest.raises(TypeError):
        vc.L1FitResult()


def test_docstrings():
    assert vc.prepare_and_mine_l1.__doc__.endswith(FUSED_DOC + "\n")
    assert vc.prepare_and_mine_l1_adaptive.__doc__.endswith(ADAPTIVE_DOC + "\n")
    assert vc.prepare_and_mine_l1_fixed_numeric.__doc__.endswith(FIXED_DOC + "\n")


# --- prepare_and_mine_l1_adaptive ---------------------------------------------------------


@pytest.mark.parametrize("frac", [1.0, 0.4])
def test_adaptive_entry_equals_selection_then_fused_core(frac):
    """The adaptive entry against select_adaptive_bins followed by the fused core on the
    selection's codes as pre-coded columns: the same items, labels, patterns and matrix
    (the codes of every column reach its last bin, so both count the same bins)."""
    X, y, cats = mixed_table(600, seed=4)
    is_cat = flags([0, 0, 0, 0, 1])
    is_int = flags([0, 1, 0, 0, 0])
    candidates = [2, 4, 6, 10]
    kw = dict(adaptive_binning_sample_frac=frac, adaptive_binning_sample_random_state=5)
    adaptive = vc.prepare_and_mine_l1_adaptive(
        X, y, NAMES, is_cat, is_int, cats, candidates, 0.01, K=15, **kw
    )
    chosen = vc.select_adaptive_bins(X, y, 3, NAMES, is_cat, candidates, 0.01, **kw)
    codes = chosen.get_X_codes().astype(float)
    codes[codes < 0] = np.nan
    Xc = X.copy()
    Xc[:, chosen.num_col_indices] = codes
    precoded = flags([0, 0, 0, 0, 0])
    precoded[chosen.num_col_indices] = 1
    core = vc.prepare_and_mine_l1(Xc, y, 2, NAMES, is_cat, is_int, cats, precoded, K=15)

    assert adaptive.adaptive_num_col_indices == chosen.num_col_indices
    assert [(c.chosen_b, c.edges, c.ig_scores) for c in adaptive.adaptive_cols] == [
        (c.chosen_b, c.edges, c.ig_scores) for c in chosen.cols
    ]
    atd, ctd = adaptive.td, core.td
    for field in ("item_map", "bn2id", "RIU", "nb_col", "all_edges", "is_precoded_v", "is_int_v"):
        assert getattr(atd, field) == getattr(ctd, field), field
    assert all(label.split("=")[1].endswith(".000]") for j, label in
               ((atd.item_col[i - 1], l) for i, l in atd.item_map.items()) if j != 4)
    assert [(p.items, p.utility, p.ig) for p in adaptive.patterns] == [
        (p.items, p.utility, p.ig) for p in core.patterns
    ]
    assert all((a == b).all() for a, b in zip(adaptive.get_coo(), core.get_coo()))


def test_adaptive_entry_checks_candidates_after_the_other_arguments():
    X = np.zeros((4, 1))
    y = np.zeros(4, np.int64)
    with pytest.raises(ValueError, match="^K \\(topK\\) must be > 0, got 0$"):
        vc.prepare_and_mine_l1_adaptive(X, y, None, flags([0]), flags([0]), None, [], 0.1, K=0)
    with pytest.raises(IndexError):
        vc.prepare_and_mine_l1_adaptive(X, y, None, flags([1]), flags([0]), [], [], 0.1)
    with pytest.raises(ValueError, match="^candidates must be non-empty$"):
        vc.prepare_and_mine_l1_adaptive(X, y, None, flags([0]), flags([0]), None, [], 0.1)


# --- prepare_and_mine_l1_fixed_numeric ----------------------------------------------------


def numeric_table(n, seed=6):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = (X[:, 0] - X[:, 2] + rng.normal(size=n) > 0).astype(np.int64)
    X[:, 3] = rng.integers(0, 50, size=n)
    X[rng.random(n) < 0.03, 1] = np.nan
    return X, y


def test_fixed_path_agrees_with_the_fused_core():
    """Same bins, items, patterns and matrix entries as prepare_and_mine_l1 with the same B.
    Different by design: integer columns keep min 0 there, item_iu is filled, and the COO
    pairs come row by row."""
    X, y = numeric_table(3000)
    is_int = flags([0, 0, 0, 1])
    fixed = vc.prepare_and_mine_l1_fixed_numeric(X, y, 8, None, is_int, K=10, compute_original_scores=True)
    core = vc.prepare_and_mine_l1(
        X, y, 8, None, flags([0, 0, 0, 0]), is_int, None, K=10, compute_original_scores=True
    )
    for field in ("item_map", "bn2id", "item_col", "nb_col", "all_edges", "is_int_v"):
        assert getattr(fixed.td, field) == getattr(core.td, field), field
    assert fixed.td.col_min[:3] == core.td.col_min[:3] and fixed.td.col_min[3] == 0.0
    assert fixed.original_feature_names == core.original_feature_names
    assert fixed.original_feature_scores == core.original_feature_scores
    assert [(p.items, p.ig) for p in fixed.patterns] == [(p.items, p.ig) for p in core.patterns]
    assert [p.utility for p in fixed.patterns] == pytest.approx([p.utility for p in core.patterns], rel=1e-12)
    rows, cols = fixed.get_coo()
    crows, ccols = core.get_coo()
    assert list(rows) == sorted(rows)  # row by row
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(zip(crows.tolist(), ccols.tolist()))


@pytest.mark.parametrize("n", [4096, 4097])
def test_fixed_scan_on_one_and_two_threads(n, thread_count):
    X, y = numeric_table(n, seed=8)
    runs = []
    for threads in (1, 2):
        thread_count(threads)
        runs.append(vc.prepare_and_mine_l1_fixed_numeric(X, y, 5, None, flags([0, 0, 0, 1]), K=50))
    one, two = runs
    assert [p.items for p in one.patterns] == [p.items for p in two.patterns]
    assert [p.ig for p in one.patterns] == [p.ig for p in two.patterns]
    assert all((a == b).all() for a, b in zip(one.get_coo(), two.get_coo()))
    if n == 4096:  # one thread either way: the very same sums
        assert one.td.RIU == two.td.RIU
    else:  # partial sums added in thread order may differ in their last bits
        assert one.td.RIU == pytest.approx(two.td.RIU, rel=1e-12)


@pytest.mark.parametrize("n", [500, 4097])
def test_fixed_matrix_from_kept_bins_or_from_the_values(n, monkeypatch):
    # Every row's bins are kept for the matrix pass when they fit half the
    # memory budget; otherwise the pass reads the values again. Same result.
    X, y = numeric_table(n, seed=10)
    kept = vc.prepare_and_mine_l1_fixed_numeric(X, y, 6, None, flags([0, 0, 0, 1]), K=12)
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "1000")
    reread = vc.prepare_and_mine_l1_fixed_numeric(X, y, 6, None, flags([0, 0, 0, 1]), K=12)
    assert [(p.items, p.utility, p.ig) for p in kept.patterns] == [
        (p.items, p.utility, p.ig) for p in reread.patterns
    ]
    assert all((a == b).all() for a, b in zip(kept.get_coo(), reread.get_coo()))


def test_fixed_path_edge_cases():
    X, y = numeric_table(200)
    X[:, 1] = np.nan
    result = vc.prepare_and_mine_l1_fixed_numeric(X, y, 4, ["a", "b", "c", "d"], flags([]), compute_original_scores=True)
    assert result.td.nb_col[1] == 0 and result.td.all_edges[1] == [0.0, 1.0]
    assert 1 not in result.td.item_col and "b" not in result.original_feature_names
    assert result.td.item_iu == pytest.approx([u / max(result.td.item_iu) for u in result.td.item_iu])
    for B in (1, -1):
        with pytest.raises(ValueError, match="^B must be >= 2 for fixed-B L1 hotpath$"):
            vc.prepare_and_mine_l1_fixed_numeric(X, y, B, None, flags([]))
    with pytest.raises(RuntimeError, match="^vormik_timeout: fixed-B L1 column preparation exceeded timeout_s$"):
        vc.prepare_and_mine_l1_fixed_numeric(X, y, 4, None, flags([]), timeout_s=1e-9)


@pytest.mark.parametrize("entry", ["fused", "adaptive", "fixed"])
def test_training_rows_mapped_as_test_rows_give_the_training_matrix(entry):
    # The database of a fused fit maps new rows like any other: the training
    # rows themselves give back the training matrix. Adaptive columns are
    # pre-coded, so their rows are mapped as the codes of the chosen edges.
    X, y = numeric_table(500, seed=9)
    zeros, is_int = flags([0, 0, 0, 0]), flags([0, 0, 0, 1])
    if entry == "fused":
        result = vc.prepare_and_mine_l1(X, y, 5, None, zeros, is_int, None, K=8)
    elif entry == "adaptive":
        result = vc.prepare_and_mine_l1_adaptive(X, y, None, zeros, is_int, None, [2, 5], 0.0, K=8)
    else:
        result = vc.prepare_and_mine_l1_fixed_numeric(X, y, 5, None, is_int, K=8)
    if entry == "adaptive":
        X = X.copy()
        for j, col in zip(result.adaptive_num_col_indices, result.adaptive_cols):
            codes = np.searchsorted(np.array(col.edges[1:-1]), X[:, j], side="right")
            X[:, j] = np.where(np.isfinite(X[:, j]), np.minimum(codes, len(col.edges) - 2), np.nan)
    rows, cols = vc.build_test_matrix(X, result.td, None, result.patterns)
    frows, fcols = result.get_coo()
    assert len(rows) > 0
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(zip(frows.tolist(), fcols.tolist()))


def test_precoded_bin_tables_are_guarded(monkeypatch):
    # 200000 codes in one column: tables of a few hundred bytes per code.
    X = np.array([[0.0], [1.0], [199999.0], [2.0]])
    y = np.array([0, 1, 0, 1])
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "20000000")
    with pytest.raises(MemoryError, match="prepare_and_mine_l1 pre-coded bin tables"):
        vc.prepare_and_mine_l1(X, y, 2, None, flags([0]), flags([0]), None, flags([1]))


def test_get_csr_row_count_is_guarded(monkeypatch):
    X, y, cats = mixed_table(100)
    result = fused(X, y, cats, K=3)
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "100000000")
    with pytest.raises(MemoryError, match=r"L1FitResult.get_csr\(n_rows=2147483646\)"):
        result.get_csr(2**31 - 2, 3)
