import math

import numpy as np
import pytest

import _vormik_core as vc
from binning_oracle import linear_edges

DOC = (
    "Build utility-annotated TransactionDataCpp from training data.\n\n"
    "is_precoded: optional uint8 array of length p. When is_precoded[j]=1,\n"
    "column j contains pre-computed 0-indexed bin codes; the C++ layer skips\n"
    "re-discretisation and uses the codes directly as bin indices.\n\n"
    "eu_pair_left, eu_pair_right: optional equal-length int32 arrays of\n"
    "column indices identifying interaction-survivor pairs (e.g. from\n"
    "interaction_relaxed_mining). For each pair, the native layer computes\n"
    "the correlation between the mean-centred PRODUCT of the two columns\n"
    "and y, and uses it as a shared external-utility floor for both\n"
    "columns -- bypassing the per-column marginal-correlation admission\n"
    "gate, which is blind to purely interactive signal by construction."
)


def flags(bits):
    return np.array(bits, dtype=np.uint8)


def prepare(X, y, B=-1, names=None, is_cat=None, is_int=None, cats=None, **kwargs):
    X = np.asarray(X, dtype=np.float64)
    if X.ndim == 1:
        X = X[:, None]
    p = X.shape[1]
    is_cat = flags(is_cat if is_cat is not None else [0] * p)
    is_int = flags(is_int if is_int is not None else [0] * p)
    return vc.prepare_transactions(X, np.asarray(y), B, names, is_cat, is_int, cats, **kwargs)


def item_ids(td):
    """Transactions as lists of item ids."""
    return [[item for item, _ in row] for row in td.transactions]


# --- Oracles written from the definitions -------------------------------------------------


def oracle_edges(values, nb):
    """Linear-percentile edges of the finite values (fma as in the native code)."""
    return linear_edges(np.sort(values[np.isfinite(values)]), nb)


def oracle_codes(values, edges):
    return np.searchsorted(np.asarray(edges[1:-1]), values, side="right")


def entropy(counts):
    total = sum(counts)
    h = 0.0
    for c in counts:
        if c > 0:
            p = c / total
            h -= p * math.log(p)
    return max(h, 0.0)


def oracle_auto_nb(values, y):
    """The automatic bin count: 19 rounds, strictly larger information gain wins."""
    finite = values[np.isfinite(values)]
    cap = len(np.unique(finite)) - 1
    classes = np.unique(y)
    ranks = np.searchsorted(classes, y)
    h_y = entropy(np.bincount(ranks).tolist())
    best, best_ig = 2, 0.0
    for i in range(2, 21):
        d = min(i, cap)
        d = 2 if d < 3 else d
        edges = oracle_edges(values, d)
        codes = oracle_codes(values, edges)  # NaN lands in the last bin
        weighted = 0.0
        for code in np.unique(codes):
            group = ranks[codes == code]
            weighted += (len(group) / len(y)) * entropy(np.bincount(group).tolist())
        ig = h_y - weighted
        if ig > best_ig:
            best, best_ig = d, ig
    return best


def oracle_transactions(td, X, cat_values):
    """Encodes every row from the stored binning state, independently of the native pass.

    Returns (transactions as id lists, item_twu, RIU).
    """
    X = np.asarray(X, dtype=np.float64)
    n, p = X.shape
    iu = np.asarray(td.item_iu)
    ids = np.zeros((n, p), dtype=np.int64)
    for j in range(p):
        if td.is_cat_v[j]:
            index = {c: k for k, c in enumerate(td.cat_categories[j])}
            values = cat_values[j] if cat_values is not None and cat_values[j] is not None else [None] * n
            codes = np.array([index.get(v, -1) if v is not None else -1 for v in values])
        else:
            x = X[:, j]
            finite = np.isfinite(x)
            if td.is_precoded_v[j]:
                codes = np.clip(np.trunc(np.where(finite, x, 0.0)), 0, td.nb_col[j] - 1).astype(np.int64)
            else:
                scaled = x if td.is_int_v[j] else (x - td.col_min[j]) / td.col_range[j]
                codes = np.clip(oracle_codes(scaled, td.all_edges[j]), 0, td.nb_col[j] - 1)
            codes = np.where(finite, codes, -1)
        for r, code in enumerate(codes.tolist()):
            if code >= 0:
                ids[r, j] = td.bn2id.get((code + 1) * td.bkey_stride + j, 0)
    tu = np.zeros(n)
    for j in range(p):  # in column order, as the rows are summed
        tu = tu + np.where(ids[:, j] > 0, iu[np.maximum(ids[:, j], 1) - 1], 0.0)
    keep = tu > 0
    rows = [
        [int(i) for i in ids[r] if i > 0] if keep[r] else [-1] for r in range(n)
    ]
    n_items = len(iu)
    twu = np.zeros(n_items)
    riu = np.zeros(n_items)
    flat = ids[keep]
    rows_tu = np.repeat(tu[keep], p).reshape(-1, p)
    sel = flat > 0
    twu = np.bincount(flat[sel] - 1, weights=rows_tu[sel], minlength=n_items)
    riu = np.bincount(flat[sel] - 1, weights=iu[flat[sel] - 1], minlength=n_items)
    return rows, twu, riu


# --- The entry point ----------------------------------------------------------------------


def test_docstring():
    # pybind11 prefixes the signature line and ends the text with a newline.
    assert vc.prepare_transactions.__doc__.endswith("\n\n" + DOC + "\n")


def test_worked_example():
    td = prepare([0, 1, 2, 3], [0, 0, 1, 1], B=2, names=["x"])
    assert td.item_map == {1: "x=[0.000,1.500]", 2: "x=[1.500,3.000]"}
    assert td.bn2id == {10000: 1, 20000: 2}
    assert td.item_iu == [0.5, 1.0]
    assert item_ids(td) == [[1], [1], [2], [2]]
    assert td.transactions[0] == [(1, 0.5)]
    assert td.item_twu == [1.0, 2.0]
    assert td.RIU == [1.0, 2.0]
    assert td.nb_col == [2]
    assert td.all_edges == [[0.0, 0.5, 1.0]]
    assert td.col_min == [0.0] and td.col_range == [3.0]
    assert td.item_col == [0, 0]
    assert td.bkey_stride == 10000
    assert td.is_cat_v == [False] and td.is_int_v == [False] and td.is_precoded_v == [False]
    assert td.cat_categories == [[]]
    # The dense bin table is not exposed; the bin lookup goes through bn2id.
    assert [td.bn2id.get(b * 10000) for b in (1, 2)] == [1, 2]


def _validation_cases():
    X = np.zeros((4, 2))
    y = np.array([0, 1, 0, 1])
    z2 = flags([0, 0])
    return [
        ((np.zeros((2, 2, 2)), y, -1, None, z2, z2, None), {}, ValueError, "X_num must be 2-D, got 3-D"),
        ((np.zeros((0, 2)), y, -1, None, z2, z2, None), {}, ValueError, "X_num has 0 rows"),
        ((X, y.reshape(2, 2), -1, None, z2, z2, None), {}, ValueError, "y must be 1-D, got 2-D"),
        ((X, y[:3], -1, None, z2, z2, None), {}, ValueError, "y length 3 does not match expected 4"),
        ((X, y, -1, None, flags([0]), z2, None), {}, ValueError, "is_cat length 1 does not match expected 2"),
        ((X, y, -1, None, z2, flags([0, 0, 0]), None), {}, ValueError, "is_int length 3 does not match expected 2"),
        # The binding refuses B < 2 before anything else is converted.
        ((X, y, 1, None, z2, z2, None), {"is_precoded": [1]}, ValueError, "B must be -1 (auto) or >= 2, got 1"),
        ((X, np.array([0, -1, 0, 1]), 0, None, z2, z2, None), {}, ValueError, "B must be -1 (auto) or >= 2, got 0"),
        ((X, y, -2, None, z2, z2, None), {}, ValueError, "B must be -1 (auto) or >= 2, got -2"),
        ((X, y, -1, None, z2, z2, None), {"is_precoded": [1, 0, 0]}, ValueError,
         "is_precoded length must equal number of columns"),
        ((X, y, -1, None, z2, z2, None), {"eu_pair_left": [0, 1], "eu_pair_right": [1]}, ValueError,
         "eu_pair_left and eu_pair_right must have equal length"),
        ((np.zeros((4, 0)), y, -1, None, flags([]), flags([]), None), {}, ValueError,
         "X must have at least one column"),
        # B above 100 is refused natively, before the labels are looked at.
        ((X, np.array([0, -1, 0, 1]), 101, None, z2, z2, None), {}, ValueError,
         "B must be -1 (auto) or in range [2, 100], got 101"),
        ((X, np.array([0, -1, 0, 1]), -1, None, z2, z2, None), {}, ValueError, "y contains negative label at index 1"),
        ((X, np.array([0, 1, 2**31, -1]), -1, None, z2, z2, None), {}, ValueError,
         "y contains label outside the 32-bit range at index 2"),
        ((X, np.array([0, 1, 2**31 - 1, 0]), -1, None, z2, z2, None), {}, None, None),
        ((X, np.array([3, 3, 3, 3]), -1, None, z2, z2, None), {}, ValueError,
         "y must contain at least 2 distinct classes, got 1"),
        # Values are checked before they are narrowed to the native types.
        ((X, np.array([0.0, 1.0, 0.5, 1.0]), -1, None, z2, z2, None), {}, ValueError,
         "y value 0.5 at index 2 is not an integer"),
        ((X, np.array([0.0, np.nan, 0.0, 1.0]), -1, None, z2, z2, None), {}, ValueError,
         "y value nan at index 1 is not an integer"),
        ((X, np.array([0, 1, 0, 2**64 - 1], np.uint64), -1, None, z2, z2, None), {}, ValueError,
         "y value 18446744073709551615 at index 3 is outside the 64-bit integer range"),
        ((X, y, -1, None, np.array([0, 256]), z2, None), {}, ValueError,
         "is_cat value 256 at index 1 is outside the uint8 range"),
        ((X, y, -1, None, z2, np.array([-1, 0]), None), {}, ValueError,
         "is_int value -1 at index 0 is outside the uint8 range"),
        ((X, y, -1, None, z2, z2, None), {"is_precoded": [0, 2**32]}, ValueError,
         "is_precoded value 4294967296 at index 1 is outside the uint8 range"),
        ((X, y, -1, None, z2, z2, None), {"eu_pair_left": [2**32], "eu_pair_right": [1]}, ValueError,
         "eu_pair_left value 4294967296 at index 0 is outside the 32-bit range"),
        ((X, y, -1, None, z2, z2, None), {"eu_pair_left": [0], "eu_pair_right": [1.5]}, ValueError,
         "eu_pair_right value 1.5 at index 0 is not an integer"),
        # Flags of any integer or boolean dtype, and whole floats, are fine.
        ((X, y.astype(float), -1, None, np.array([False, False]), np.array([0.0, 0.0]), None), {}, None, None),
        # X_cat_raw shorter than the categorical columns, or a column shorter than y.
        ((X, y, -1, None, flags([0, 1]), z2, [None]), {}, IndexError,
         "X_cat_raw has 1 entries, but column 1 is categorical"),
        ((X, y, -1, None, flags([1, 0]), z2, [["a", "b"]]), {}, IndexError,
         "X_cat_raw column 0 has 2 values for 4 rows"),
        ((X, y, -1, None, flags([0, 1]), z2, [None, np.array(["a", "b", "c"], object)]), {}, IndexError,
         "X_cat_raw column 1 has 3 values for 4 rows"),
        # Names that cannot be read are refused by position, not by a cast error.
        ((X, y, -1, ["a", "\ud800"], z2, z2, None), {}, ValueError, "col_names entry 1 is not encodable as UTF-8"),
        ((X, y, -1, [3, "b"], z2, z2, None), {}, TypeError, "col_names entry 0 must be a str, got int"),
        ((X, y, -1, ("a", "b"), z2, z2, None), {}, TypeError, "col_names must be a list of str or None, got tuple"),
    ]


@pytest.mark.parametrize("args, kwargs, error, message", _validation_cases())
def test_validation_in_order(args, kwargs, error, message):
    if error is None:
        vc.prepare_transactions(*args, **kwargs)
        return
    with pytest.raises(error) as info:
        vc.prepare_transactions(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_memory_guard_refuses_before_work(monkeypatch):
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "1000")
    with pytest.raises(MemoryError) as info:
        prepare(np.arange(40.0), np.arange(40) % 2, B=2)
    assert str(info.value).startswith(
        "VORMIK native OOM guard: refusing allocation/request of 0 MiB for "
        "prepare_transactions_cpp(n=40, p=1) because current RSS is 0 MiB"
    )
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "100000000")
    assert len(prepare(np.arange(40.0), np.arange(40) % 2, B=2).transactions) == 40


def test_all_four_column_kinds():
    rng = np.random.default_rng(3)
    n = 400
    y = rng.integers(0, 2, size=n)
    num = rng.normal(size=n) + y                 # numeric, positively correlated
    integer = np.round(rng.normal(size=n) * 3) - 2 * y  # integer, negatively correlated
    pre = (rng.integers(0, 3, size=n) + y).astype(float)  # pre-coded 0..3
    colours = np.array(["red", "green", "blue"])[(rng.integers(0, 3, size=n) + y) % 3]
    X = np.column_stack([num, integer, pre, np.zeros(n)])
    td = prepare(
        X, y, B=4, names=["num", "int", "pre", "colour"], is_cat=[0, 0, 0, 1], is_int=[0, 1, 1, 0],
        cats=[None, None, None, list(colours)], is_precoded=np.array([0, 0, 1, 0]),
    )
    assert td.is_cat_v == [False, False, False, True]
    assert td.is_int_v == [False, True, False, False]  # pre-coded wins over integer
    assert td.is_precoded_v == [False, False, True, False]
    assert td.cat_categories == [[], [], [], ["blue", "green", "red"]]
    assert td.nb_col[2] == 4 and td.all_edges[2] == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert td.nb_col[3] == 3 and td.all_edges[3] == [0.0, 1.0]
    assert td.col_min[1:] == [0.0, 0.0, 0.0] and td.col_range[1:] == [1.0, 1.0, 1.0]
    assert td.col_min[0] == num.min() and td.col_range[0] == num.max() - num.min()

    # Edges: numeric in scaled units, integer in raw units.
    scaled = (num - num.min()) / (num.max() - num.min())
    assert td.all_edges[0] == oracle_edges(scaled, 4)
    assert td.all_edges[1] == oracle_edges(integer, 4)

    labels = td.item_map
    by_col = {}
    for item, col in enumerate(td.item_col, start=1):
        by_col.setdefault(col, []).append(labels[item])
    e = td.all_edges[1]
    assert by_col[1][0] == f"int=[{int(e[0])},{int(e[1])}]"
    assert by_col[2] == ["pre=[0.000,1.000]", "pre=[1.000,2.000]", "pre=[2.000,3.000]", "pre=[3.000,4.000]"]
    lo = math.fma(td.all_edges[0][0], td.col_range[0], td.col_min[0])
    hi = math.fma(td.all_edges[0][1], td.col_range[0], td.col_min[0])
    assert by_col[0][0] == f"num=[{lo:.3f},{hi:.3f}]"
    assert all(label.startswith("colour=") for label in by_col[3])

    # Utilities from the definitions (before normalisation), then item_iu.
    def weight(codes):
        return np.corrcoef(codes, y)[0, 1]

    raw = {}
    for j, values in ((0, scaled), (1, integer)):
        edges = td.all_edges[j]
        r = weight(oracle_codes(values, edges))
        scale = np.array(edges[1:]) / (edges[-1] if edges[-1] > 0 else 1.0)
        k = len(edges) - 1
        for b in range(k):
            raw[(j, b)] = abs(r) * (scale[b] if r >= 0 else scale[k - 1 - b])
    r_pre = weight(pre)
    for b in range(4):
        raw[(2, b)] = abs(r_pre) / 4
    n_cls = np.bincount(y)
    for c, name in enumerate(td.cat_categories[3]):
        ind = colours == name
        counts = np.bincount(y[ind], minlength=2)
        raw[(3, c)] = oracle_nmi(ind.sum(), counts, n_cls, n) * (
            1.0 if y[ind].sum() * n - ind.sum() * y.sum() > 0 else 0.05
        )
    top = max(max(raw.values()), 0.0)
    expected = {key: round(u / top * 1e6) / 1e6 for key, u in raw.items() if u > 0}
    got = {}
    for key, item in td.bn2id.items():
        got[(key % td.bkey_stride, key // td.bkey_stride - 1)] = td.item_iu[item - 1]
    assert got.keys() == expected.keys()
    for key in expected:
        assert got[key] == pytest.approx(expected[key], abs=1.1e-6)

    rows, twu, riu = oracle_transactions(td, X, [None, None, None, list(colours)])
    assert item_ids(td) == rows
    np.testing.assert_allclose(td.item_twu, twu, rtol=1e-12)
    np.testing.assert_allclose(td.RIU, riu, rtol=1e-12)


def oracle_nmi(size, group_counts, class_counts, n):
    """NMI of the indicator of a group of `size` rows with the labels."""

    def L(p):
        return 0.0 if p <= 1e-15 else math.log(p)

    if size in (0, n):
        return 0.0
    pv = [(n - size) / n, size / n]
    h_a = -sum(p * L(p) for p in pv if p > 0)
    q = [c / n for c in class_counts]
    h_y = -sum(x * L(x) for x in q if x > 0)
    if h_a == 0 or h_y == 0:
        return 0.0
    joint = [[cc - gc for cc, gc in zip(class_counts, group_counts)], list(group_counts)]
    mi = 0.0
    for v in range(2):
        for c in range(len(class_counts)):
            if joint[v][c] > 0:
                pj = joint[v][c] / n
                mi += pj * L(pj / (pv[v] * q[c]))
    return min(max(mi / math.sqrt(h_a * h_y), 0.0), 1.0)


def test_automatic_bin_count_matches_the_definition():
    rng = np.random.default_rng(8)
    n = 3000
    y = rng.integers(0, 3, size=n)
    cols = [
        rng.normal(size=n) + 0.8 * y,
        np.round(rng.normal(size=n) * 2 + y),  # many ties
        rng.integers(0, 5, size=n).astype(float),  # five distinct values
        np.where(rng.random(n) < 0.2, np.nan, rng.normal(size=n) - y),  # missing values
    ]
    X = np.column_stack(cols)
    td = prepare(X, y, B=-1, is_int=[0, 1, 0, 0])
    for j, x in enumerate(cols):
        values = x if j == 1 else (x - np.nanmin(x)) / (np.nanmax(x) - np.nanmin(x))
        nb = oracle_auto_nb(values, y)
        assert td.all_edges[j] == oracle_edges(values, nb), j


def test_constant_anticorrelated_and_itemless_columns():
    y = np.array([0, 0, 1, 1, 0, 1])
    const = np.full(6, 7.0)
    td = prepare(const, y, B=5, names=["c"])
    assert td.nb_col == [1] and td.all_edges == [[0.0, 1e-9]]
    assert td.item_iu == [] and td.bn2id == {} and td.item_map == {}
    assert td.transactions == [[(-1, 0.0)]] * 6
    assert td.item_twu == [] and td.RIU == []

    # Perfectly anti-correlated: the lowest bin gets the largest utility.
    td = prepare([3.0, 2.0, 1.0, 0.0], [0, 0, 1, 1], B=2, names=["x"])
    assert td.item_map[td.bn2id[10000]] == "x=[0.000,1.500]"
    assert td.item_iu[td.bn2id[10000] - 1] == 1.0
    assert td.item_iu[td.bn2id[20000] - 1] == 0.5

    # An integer column with values <= 0 makes no items; names of the wrong
    # length fall back to col<j>.
    td = prepare(np.column_stack([[-3.0, -2, -1, 0], [0, 1, 2, 3]]), [0, 0, 1, 1], B=2,
                 names=["only one"], is_int=[1, 0])
    assert all(label.startswith("col1=") for label in td.item_map.values())
    assert td.nb_col[0] == 2


def test_external_utility_floors():
    rng = np.random.default_rng(5)
    n = 600
    a = rng.normal(size=n)
    b = rng.normal(size=n)
    y = (a * b > 0).astype(int)  # only the product carries the label
    X = np.column_stack([a, b, rng.normal(size=n)])
    plain = prepare(X, y, B=3)
    floored = prepare(X, y, B=3, eu_pair_left=np.array([0, 2, 1]), eu_pair_right=np.array([1, 2, 7]))

    prod_c = (a - a.mean()) * (b - b.mean())
    f = max(abs(np.corrcoef(prod_c, y)[0, 1]), abs(np.corrcoef(a * b, y)[0, 1]), 1e-6)

    def weight_over_top(td, j):
        """w_j / U for column j: each item's utility over its bin's scale factor."""
        edges = td.all_edges[j]
        scale = np.array(edges[1:]) / edges[-1]
        scaled = (X[:, j] - X[:, j].min()) / np.ptp(X[:, j])
        r = np.corrcoef(oracle_codes(scaled, edges), y)[0, 1]
        k = len(scale)
        ratios = [
            td.item_iu[item - 1] / (scale[key // td.bkey_stride - 1] if r >= 0 else scale[k - key // td.bkey_stride])
            for key, item in td.bn2id.items()
            if key % td.bkey_stride == j
        ]
        assert ratios == pytest.approx([ratios[0]] * len(ratios), rel=1e-3)
        return ratios[0], abs(r)

    (w0, r0), (w1, r1), (w2, r2) = (weight_over_top(floored, j) for j in range(3))
    assert r0 < f and r1 < f  # the floor is what lifts columns 0 and 1
    assert w0 == pytest.approx(w1, rel=1e-3)
    assert w2 / w0 == pytest.approx(max(r2, 0.0) / f, rel=1e-3)
    (p0, _), (p2, _) = weight_over_top(plain, 0), weight_over_top(plain, 2)
    assert p0 / p2 == pytest.approx(r0 / r2, rel=1e-3)

    # Fewer than 10 jointly finite rows: the pair is skipped.
    Xm = X.copy()
    Xm[9:, 0] = np.nan
    assert item_ids(prepare(Xm, y, B=3, eu_pair_left=[0], eu_pair_right=[1])) == item_ids(prepare(Xm, y, B=3))
    # One list only, or empty lists: no floors.
    assert item_ids(prepare(X, y, B=3, eu_pair_left=[0])) == item_ids(plain)
    assert item_ids(prepare(X, y, B=3, eu_pair_left=[], eu_pair_right=[])) == item_ids(plain)


@pytest.mark.parametrize(
    "column, expected_categories, missing_rows",
    [
        (["a", "b", None, "a", "b", "c"], ["a", "b", "c"], [2]),
        (np.array(["b", "a", "b", "a", "c", "c"]), ["a", "b", "c"], []),
        (np.array(["é", "日本", "😀", "é", "x", "x"]), ["x", "é", "日本", "😀"], []),
        (np.array(["é", "日本", None, "é", float("nan"), "x"], dtype=object), ["x", "é", "日本"], [2, 4]),
        ([3, 1, 3, 1, 2, 2], ["1", "2", "3"], []),
        ([2.0, float("nan"), 2.0, 1.5, 1.5, 1.5], ["1.5", "2.0"], [1]),
        (np.array([1.0, np.nan, 1.0, 2.0, 2.0, 1.0]), ["1.0", "2.0"], [1]),
        ([True, False, True, True, False, False], ["False", "True"], []),
        ([b"x", b"y", b"x", b"y", b"x", b"y"], ["b'x'", "b'y'"], []),
        # Strided and byte-swapped str arrays, and trailing NULs, read like any other.
        (np.array(["q", "z", "p", "z", "p", "q", "z", "p", "q", "z", "p", "q"])[::2], ["p", "q", "z"], []),
        (np.array(["b", "a", "b", "a", "b", "a"], dtype=">U1"), ["a", "b"], []),
        (np.array(["a\x00", "b", "a", "b", "a", "b"]), ["a", "b"], []),
    ],
)
def test_categorical_extraction(column, expected_categories, missing_rows):
    y = [1, 0, 1, 0, 1, 0]
    td = prepare(np.zeros((6, 2)), y, B=2, names=["c", "d"], is_cat=[1, 1], cats=[column, None])
    assert td.cat_categories == [expected_categories, []]
    assert td.nb_col == [len(expected_categories), 0]
    for r in missing_rows:
        assert all(td.item_col[i - 1] != 0 for i in item_ids(td)[r] if i > 0)
    # Every item of the column is a category label.
    for item, col in enumerate(td.item_col, start=1):
        assert td.item_map[item].split("=", 1)[1] in expected_categories


def test_categorical_without_data_and_single_category():
    y = [1, 0, 1, 0]
    td = prepare(np.zeros((4, 1)), y, B=2, is_cat=[1], cats=None)
    assert td.cat_categories == [[]] and td.nb_col == [0] and td.item_iu == []
    td = prepare(np.zeros((4, 1)), y, B=2, is_cat=[1], cats=[["k"] * 4])
    assert td.cat_categories == [["k"]] and td.nb_col == [1] and td.item_iu == []
    # A category whose mean label is not above the overall mean keeps 5 %.
    td = prepare(np.zeros((4, 1)), y, B=2, is_cat=[1], names=["c"], cats=[["p", "q", "p", "q"]])
    iu = {td.item_map[i + 1]: v for i, v in enumerate(td.item_iu)}
    assert iu == {"c=p": 1.0, "c=q": 0.05}


def test_missing_values_take_no_part_in_the_edges():
    rng = np.random.default_rng(2)
    n = 500
    y = rng.integers(0, 2, size=n)
    clean = rng.normal(size=n) + y
    holes = rng.normal(size=n) - y
    holes[rng.random(n) < 0.3] = np.nan
    ints = np.round(rng.normal(size=n) * 4) + 3 * y
    ints_missing = ints.copy()
    ints_missing[:50] = np.inf
    ints_missing[50:80] = -np.inf
    ints_missing[80:90] = np.nan
    X = np.column_stack([clean, holes, ints_missing])
    td = prepare(X, y, B=6, is_int=[0, 0, 1])
    finite = np.isfinite(holes)
    scaled = (holes - holes[finite].min()) / np.ptp(holes[finite])
    assert td.col_min[1] == holes[finite].min()
    assert td.all_edges[1] == oracle_edges(scaled, 6)
    assert len(td.all_edges[1]) == 7  # the top bin is kept
    assert td.all_edges[2] == oracle_edges(np.where(np.isfinite(ints_missing), ints_missing, np.nan), 6)
    assert all(math.isfinite(e) for edges in td.all_edges for e in edges)

    # Rows with a missing value get no item of that column.
    ids = item_ids(td)
    for r in np.flatnonzero(~finite):
        assert all(td.item_col[i - 1] != 1 for i in ids[r] if i > 0)
    for r in range(90):
        assert all(td.item_col[i - 1] != 2 for i in ids[r] if i > 0)

    # A column without missing values is binned as if alone.
    alone = prepare(clean, y, B=6)
    assert alone.all_edges[0] == td.all_edges[0]

    # A row whose every value is missing becomes the marker.
    X2 = X.copy()
    X2[7] = np.nan
    assert prepare(X2, y, B=6, is_int=[0, 0, 1]).transactions[7] == [(-1, 0.0)]

    # No finite value at all: one bin over [0, 1], no items.
    td = prepare(np.column_stack([np.full(n, np.nan), clean]), y, B=4)
    assert td.all_edges[0] == [0.0, 1.0] and td.nb_col[0] == 1
    assert all(col == 1 for col in td.item_col)


def test_non_consecutive_labels_encode_every_row():
    rng = np.random.default_rng(4)
    n = 300
    base = rng.integers(0, 2, size=n)
    X = np.column_stack([rng.normal(size=n) + base, rng.normal(size=n)])
    consecutive = prepare(X, base, B=4)
    sparse = prepare(X, np.where(base == 1, 7, 2), B=4)
    assert item_ids(sparse) == item_ids(consecutive)
    assert sparse.item_iu == pytest.approx(consecutive.item_iu, abs=1e-6)
    assert sparse.all_edges == consecutive.all_edges
    assert sum(row == [-1] for row in item_ids(sparse)) == sum(row == [-1] for row in item_ids(consecutive))


def test_precoded_code_without_an_integer_value_is_refused(run_isolated):
    # 1e300 has no 32-bit integer value: refused before any conversion.
    result = run_isolated(
        """
        import numpy as np, _vormik_core as vc
        try:
            vc.prepare_transactions(np.array([[0.0], [1], [2], [3], [1e300], [0]]),
                                    np.array([0, 1] * 3), 2, None, np.zeros(1, np.uint8),
                                    np.zeros(1, np.uint8), None, is_precoded=[1])
        except ValueError as error:
            print("ValueError:", error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "ValueError: pre-coded column 0 holds a bin code above 214747, beyond its 32-bit bin keys"
    )


def test_bin_keys_must_fit_32_bits():
    y = np.array([0, 1] * 3)
    with pytest.raises(ValueError, match=r"^pre-coded column 1 holds a bin code above 214747"):
        prepare(np.column_stack([np.zeros(6), [0, 214748.0, 0, 0, 0, 0]]), y, B=2, is_precoded=[0, 1])
    # The largest code that fits, and negative or missing values, are fine.
    td = prepare(np.array([0, 214747.0, -5, np.nan, np.inf, 1]), y, B=2, is_precoded=[1])
    assert td.nb_col == [214748]


def test_too_many_categories_are_refused():
    n = 214749
    y = np.arange(n) % 2
    cats = [f"k{i}" for i in range(n)]
    with pytest.raises(
        ValueError, match=r"^categorical column 0 has 214749 categories, more than the 214748 that fit"
    ):
        prepare(np.zeros((n, 1)), y, B=2, is_cat=[1], cats=[cats])


def test_250000_rows_in_three_stripes():
    rng = np.random.default_rng(7)
    n = 250_000
    y = rng.integers(0, 2, size=n)
    num = rng.normal(size=n) + 0.5 * y
    num[rng.random(n) < 0.05] = np.nan
    integer = np.round(rng.normal(size=n) * 3 + y)
    pre = rng.integers(0, 4, size=n).astype(float) + y
    colours = np.array(["a", "b", "c", "d"])[(rng.integers(0, 4, size=n) + y) % 4].astype(object)
    colours[rng.random(n) < 0.02] = None
    X = np.column_stack([num, integer, pre, np.zeros(n), -num])
    cats = [None, None, None, colours, None]
    td = prepare(X, y, B=-1, is_cat=[0, 0, 0, 1, 0], is_int=[0, 1, 0, 0, 0], cats=cats,
                 is_precoded=[0, 0, 1, 0, 0])
    rows, twu, riu = oracle_transactions(td, X, [None, None, None, list(colours), None])
    got = item_ids(td)
    assert len(got) == n
    assert got == rows
    np.testing.assert_allclose(td.item_twu, twu, rtol=1e-9)
    np.testing.assert_allclose(td.RIU, riu, rtol=1e-9)
    # Rows on both sides of each stripe boundary are ordinary rows.
    assert got[99_999] == rows[99_999] and got[100_000] == rows[100_000]
    assert got[200_000] == rows[200_000] and got[-1] == rows[-1]


DATABASE_FIELDS = ("transactions", "item_iu", "item_twu", "RIU", "item_map", "item_col", "bn2id",
                   "nb_col", "all_edges", "col_min", "col_range", "cat_categories")


@pytest.mark.parametrize("n, B", [(3_000, -1), (700, 7), (2, 2)])
def test_one_and_two_threads_build_the_same_database(thread_count, n, B):
    # Columns of every kind and of unequal cost (so that threads finish them
    # out of order), missing values, an item-less constant column, and rows
    # over many encoding blocks.
    rng = np.random.default_rng(n)
    y = np.arange(n) % 3 if n < 10 else rng.integers(0, 3, size=n)
    num = rng.normal(size=n) + 0.4 * y
    num[rng.random(n) < 0.1] = np.nan
    few = np.round(rng.normal(size=n) * 2) - y
    pre = (rng.integers(0, 3, size=n) + y).astype(float)
    pre[rng.random(n) < 0.05] = np.inf
    colours = np.array(["red", "green", "blue", "teal"])[(rng.integers(0, 4, size=n) + y) % 4].astype(object)
    colours[rng.random(n) < 0.05] = None
    X = np.column_stack([num, few, pre, np.zeros(n), np.full(n, 3.0), -num, num * few])
    kwargs = dict(B=B, names=[f"c{j}" for j in range(7)], is_cat=[0, 0, 0, 1, 0, 0, 0],
                  is_int=[0, 1, 0, 0, 0, 0, 0], cats=[None, None, None, colours, None, None, None],
                  is_precoded=flags([0, 0, 1, 0, 0, 0, 0]))
    databases = []
    for threads in (1, 2):
        thread_count(threads)
        td = prepare(X, y, **kwargs)
        databases.append({field: getattr(td, field) for field in DATABASE_FIELDS})
    assert databases[0] == databases[1]


@pytest.mark.parametrize(
    "budget, table",
    [
        # Pre-coded codes up to 214000 would take hundreds of MiB of bin tables.
        ("1000000", "precoded"),
        # 100000 categorical strings are announced before they are copied.
        ("3000000", "categorical"),
    ],
)
def test_guard_covers_per_code_tables_and_string_copies(monkeypatch, budget, table):
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", budget)
    if table == "precoded":
        X = np.zeros((2, 10))
        X[0] = 214000
        args = (X, np.array([0, 1]), 2, None, flags([0] * 10), flags([0] * 10), None)
        kwargs = {"is_precoded": flags([1] * 10)}
        label = "prepare_transactions pre-coded bin tables"
    else:
        n = 100000
        args = (np.zeros((n, 1)), np.arange(n) % 2, 2, None, flags([1]), flags([0]),
                [np.array(["a", "b"] * (n // 2), dtype=object)])
        kwargs = {}
        label = "categorical string copies"
    with pytest.raises(MemoryError, match="^VORMIK native OOM guard: .* for " + label + " because"):
        vc.prepare_transactions(*args, **kwargs)


class _Interrupting:
    def __float__(self):
        raise KeyboardInterrupt

    def __str__(self):
        return "never read"


class _Failing:
    def __float__(self):
        raise RuntimeError("value failed")


def test_categorical_reader_holds_its_values(run_isolated):
    # Without a reference of its own the reader would call str() on a freed
    # object: run in a fresh interpreter so that a crash cannot take the
    # test run with it.
    proc = run_isolated(
        """
        import gc
        import numpy as np
        import _vormik_core as vc

        class Dropper:
            # Its __float__ drops the array's reference to it.
            def __init__(self, holder, text):
                self.holder, self.text = holder, text

            def __float__(self):
                self.holder[0] = "replacement"
                raise TypeError("not a number")

            def __str__(self):
                return self.text

        n = 40
        column = np.empty(n, dtype=object)
        column[:] = ["a", "b"] * (n // 2)
        column[0] = Dropper(column, "z" * 50)
        td = vc.prepare_transactions(np.zeros((n, 1)), np.arange(n) % 2, 2, None,
                                     np.ones(1, np.uint8), np.zeros(1, np.uint8), [column])
        gc.collect()
        print(td.cat_categories[0])
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['a', 'b', '" + "z" * 50 + "']"


@pytest.mark.parametrize("value, error", [(_Interrupting(), KeyboardInterrupt), (_Failing(), RuntimeError)])
def test_categorical_reader_lets_foreign_errors_through(value, error):
    column = np.array(["a", "b"] * 10, dtype=object)
    column[3] = value
    with pytest.raises(error):
        vc.prepare_transactions(np.zeros((20, 1)), np.arange(20) % 2, 2, None, flags([1]), flags([0]),
                                [column])
