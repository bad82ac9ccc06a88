"""Adaptive bin-count selection: select_adaptive_bins and its result classes."""

import gc
import math

import numpy as np
import pytest

import _vormik_core as vc
from binning_oracle import linear_edges

DOC = (
    "C++ adaptive B selection.  Returns AdaptiveBinResult with per-column\n"
    "metadata (chosen_b, edges, ig_scores) and the pre-coded X matrix."
)

M64 = (1 << 64) - 1


# --- Oracles written from the definitions -------------------------------------------------


class MT19937_64:
    """The 64-bit Mersenne Twister with the standard single-value seeding."""

    def __init__(self, seed):
        self.mt = [0] * 312
        self.mt[0] = seed & M64
        for i in range(1, 312):
            prev = self.mt[i - 1]
            self.mt[i] = (6364136223846793005 * (prev ^ (prev >> 62)) + i) & M64
        self.index = 312

    def _twist(self):
        mt = self.mt
        for i in range(312):
            x = (mt[i] & 0xFFFFFFFF80000000) | (mt[(i + 1) % 312] & 0x7FFFFFFF)
            xa = x >> 1
            if x & 1:
                xa ^= 0xB5026F5AA96619E9
            mt[i] = mt[(i + 156) % 312] ^ xa
        self.index = 0

    def next(self):
        if self.index >= 312:
            self._twist()
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & M64


def test_mersenne_oracle_matches_the_standard_engine():
    engine = MT19937_64(5489)
    for _ in range(9999):
        engine.next()
    assert engine.next() == 9981545732273789042


def uniform(engine, d):
    r = d + 1
    if r == 1:
        return 0
    w = (r - 1).bit_length() if r & (r - 1) == 0 else r.bit_length()
    while True:
        u = engine.next() & ((1 << w) - 1)
        if u < r:
            return u


def oracle_sample(labels, n_cls, frac, seed):
    n = len(labels)
    if not math.isfinite(frac) or frac <= 0 or frac >= 1:
        frac = 1.0
    if frac == 1.0 or n < 1:
        return list(range(n))
    k = max(n_cls, 1)
    buckets = {}
    for i, label in enumerate(labels):
        b = label if 0 <= label < k else k
        buckets.setdefault(b, []).append(i)
    sample = []
    for b in sorted(buckets):
        rows = buckets[b]
        s = len(rows)
        engine = MT19937_64((seed + 0x9E3779B97F4A7C15 + b * 0xBF58476D1CE4E5B9) & M64)
        t = min(s, max(1, math.ceil(frac * s)))
        for p in range(s - 1):
            u = uniform(engine, s - 1 - p)
            if u:
                rows[p], rows[p + u] = rows[p + u], rows[p]
        sample += rows[:t]
    return sorted(set(sample))


def entropy2(counts, total):
    h = 0.0
    for c in counts:
        if c > 0:
            p = (1.0 / total) * c
            h -= p * math.log2(p + 1e-12)
    return h


def oracle_elbow(x, y, n_cls, candidates, ratio):
    keep = np.isfinite(x)
    pairs = sorted(zip(x[keep].tolist(), y[keep].tolist()), key=lambda t: t[0])
    sx = [v for v, _ in pairs]
    m = len(sx)
    if m <= 9 or not candidates:
        chosen = candidates[len(candidates) // 2] if m <= 9 and candidates else 2
        scores = [0.0] * len(candidates) if m <= 9 else []
        return chosen, linear_edges(sx, chosen), scores
    cnt = [sum(1 for _, c in pairs if c == k) for k in range(n_cls)]
    h = max(0.0, entropy2(cnt, m))
    scores, chosen, prev = [], candidates[0], 0.0
    for t, b in enumerate(candidates):
        score = 0.0
        if b > 0:
            e = sorted({sx[min(m - 1, round(i / b * (m - 1)))] for i in range(b + 1)})
            if len(e) < 2:
                e = [sx[0], sx[0] + 1e-9]
            k_bins = len(e) - 1
            table = [[0] * n_cls for _ in range(k_bins)]
            bin_ = 0
            for v, c in pairs:
                while bin_ + 1 < k_bins and v >= e[bin_ + 1]:
                    bin_ += 1
                if 0 <= c < n_cls:
                    table[bin_][c] += 1
            ce = sum((sum(row) / m) * max(0.0, entropy2(row, sum(row))) for row in table if sum(row))
            score = max(h - ce, 0.0)
        scores.append(score)
        if prev > 0 and (score - prev) / (prev + 1e-9) < ratio:
            break
        chosen = b
        if t + 1 == len(candidates):
            break
        prev = score
    return chosen, linear_edges(sx, chosen), scores


def oracle_codes(values, edges, chosen_b):
    codes = np.searchsorted(np.asarray(edges[1:-1]), values, side="right")
    codes = np.maximum(np.minimum(codes, chosen_b - 1), 0)
    return np.where(np.isfinite(values), codes, -1).astype(np.int32)


def table(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = np.column_stack(
        [
            rng.normal(size=n),
            rng.integers(0, 4, size=n).astype(float),  # few distinct values
            rng.exponential(size=n),
            rng.normal(size=n),
        ]
    )
    X[rng.random(n) < 0.05, 0] = np.nan
    X[3, 2] = np.inf
    X[4, 2] = -np.inf
    y = (X[:, 3] + 0.3 * rng.normal(size=n) > 0).astype(np.int64)
    y[::37] = 2
    y[5] = -1  # outside [0, n_cls): the "other" stratum
    return X, y


def select(X, y, n_cls=3, is_cat=(0, 0, 0, 0), candidates=(2, 3, 5, 8, 13), ratio=0.02, **kw):
    return vc.select_adaptive_bins(
        X, y, n_cls, None, np.array(is_cat, np.uint8), list(candidates), ratio, **kw
    )


# --- Behaviour ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "frac, seed, is_cat, n_cls",
    [
        (1.0, 42, (0, 0, 0, 0), 3),
        (0.3, 42, (0, 0, 0, 0), 3),
        (0.3, 7, (0, 1), 3),  # short is_cat: columns beyond it are numeric
        (0.5, 2**64 - 1, (1, 0, 0, 1), 2),  # label 2 joins the other stratum
        (0.25, 3, (0, 0, 0, 0), 0),  # n_cls <= 1: every label but 0 is "other"
    ],
)
def test_selection_and_codes_follow_the_definitions(frac, seed, is_cat, n_cls):
    X, y = table()
    result = select(
        X,
        y,
        n_cls,
        is_cat,
        adaptive_binning_sample_frac=frac,
        adaptive_binning_sample_random_state=seed,
    )
    numeric = [j for j in range(X.shape[1]) if j >= len(is_cat) or not is_cat[j]]
    assert result.num_col_indices == numeric
    assert (result.n_rows, result.n_num_cols) == (X.shape[0], len(numeric))
    rows = oracle_sample(y.tolist(), n_cls, frac, seed)
    codes = result.get_X_codes()
    assert codes.dtype == np.int32 and codes.shape == (X.shape[0], len(numeric))
    for pos, (j, col) in enumerate(zip(numeric, result.cols)):
        chosen, edges, scores = oracle_elbow(X[rows, j], y[rows], n_cls, [2, 3, 5, 8, 13], 0.02)
        assert col.chosen_b == chosen
        assert col.edges == edges
        assert col.ig_scores == pytest.approx(scores, rel=1e-12, abs=1e-15)
        expected = oracle_codes(X[:, j], col.edges, col.chosen_b)
        np.testing.assert_array_equal(codes[:, pos], expected)
        np.testing.assert_array_equal(result.get_X_codes_col(pos), expected)


@pytest.mark.parametrize("frac", [1.0, 0.0, -0.5, 1.5, float("nan"), float("inf")])
def test_fractions_outside_the_open_interval_use_every_row(frac):
    X, y = table(200)
    full = select(X, y, adaptive_binning_sample_frac=1.0)
    other = select(X, y, adaptive_binning_sample_frac=frac, adaptive_binning_sample_random_state=9)
    assert [c.edges for c in other.cols] == [c.edges for c in full.cols]


def test_stratified_sample_keeps_every_class_and_is_reproducible():
    # Three rows of class 0 and one of class 1 at half: two rows of class 0
    # and the single class-1 row. With <= 9 values the edges span the sample.
    X = np.array([[10.0], [20.0], [30.0], [40.0]])
    y = np.array([0, 0, 0, 1])
    rows = oracle_sample(y.tolist(), 2, 0.5, 42)
    assert len(rows) == 3 and 3 in rows
    first = select(X, y, 2, (0,), (2,), 0.0, adaptive_binning_sample_frac=0.5)
    again = select(X, y, 2, (0,), (2,), 0.0, adaptive_binning_sample_frac=0.5)
    assert first.cols[0].edges == again.cols[0].edges == linear_edges(sorted(X[rows, 0]), 2)


def test_all_columns_categorical():
    X, y = table(50)
    result = select(X, y, is_cat=(1, 1, 1, 1))
    assert result.cols == [] and result.num_col_indices == [] and result.n_num_cols == 0
    assert result.get_X_codes().shape == (50, 0)


def test_candidates_of_zero_or_below_score_zero_and_fall_back_to_two_edges():
    # A first candidate of 0 is taken (score 0 lets the next one through);
    # a chosen count of 0 or below gets the two-point edges.
    X, y = table(300)
    result = select(X, y, candidates=(0, -3), ratio=0.5)
    for pos, col in enumerate(result.cols):
        assert col.chosen_b == -3 and col.ig_scores == [0.0, 0.0]
        finite = np.sort(X[:, result.num_col_indices[pos]])
        finite = finite[np.isfinite(finite)]
        assert col.edges == [finite[0], finite[0] + 1e-9]
        codes = result.get_X_codes_col(pos)
        assert set(codes.tolist()) <= {-1, 0}


def test_serial_and_parallel_selection_agree(thread_count):
    X, y = table(5000, seed=3)
    thread_count(1)
    serial = select(X, y, adaptive_binning_sample_frac=0.4)
    thread_count(2)
    parallel = select(X, y, adaptive_binning_sample_frac=0.4)
    assert [(c.chosen_b, c.edges, c.ig_scores) for c in serial.cols] == [
        (c.chosen_b, c.edges, c.ig_scores) for c in parallel.cols
    ]
    np.testing.assert_array_equal(serial.get_X_codes(), parallel.get_X_codes())


@pytest.mark.parametrize(
    "X, y, candidates, error, message",
    [
        (np.zeros((0, 3)), np.zeros(0, np.int64), [2], ValueError, "X_num has 0 rows"),
        (np.zeros(5), np.zeros(5, np.int64), [2], ValueError, "X_num must be 2-D, got 1-D"),
        (np.zeros((5, 2)), np.zeros(5, np.int64), [], ValueError, "candidates must be non-empty"),
        (
            np.zeros((5, 2)),
            np.zeros(4, np.int64),
            [2],
            ValueError,
            "y length 4 is shorter than the 5 rows of X_num",
        ),
        (
            np.zeros((2, 1)),
            np.array([0, 2**40]),
            [2],
            ValueError,
            "y value 1099511627776 at index 1 is outside the 32-bit label range",
        ),
        (np.zeros((5, 2)), np.zeros(5, np.int64), [2**31], TypeError, None),
        (np.zeros((5, 2)), np.zeros(5, np.int64), ["2"], TypeError, None),
    ],
)
def test_argument_errors(X, y, candidates, error, message):
    with pytest.raises(error) as raised:
        vc.select_adaptive_bins(X, y, 2, None, np.zeros(2, np.uint8), candidates, 0.1)
    if message is not None:
        assert str(raised.value) == message


def test_get_x_codes_col_range():
    X, y = table(40)
    result = select(X, y)
    for ci in (-1, result.n_num_cols):
        with pytest.raises(IndexError, match="^ci out of range in get_X_codes_col$"):
            result.get_X_codes_col(ci)


def test_missing_codes_passed_back_as_precoded_columns_stay_missing():
    # select_adaptive_bins codes a missing value as -1. Passed back as a
    # pre-coded column (and at test time) a negative code is missing too, not
    # the lowest bin; the fused path reads it the same way.
    X, y = table()
    y[5] = 0  # preparation takes labels >= 0 only
    codes = select(X, y).get_X_codes().astype(float)
    missing = codes[:, 0] < 0
    assert missing.any() and (codes[:, 0] == 0).any()
    codes[5, 1] = -0.5  # truncated toward zero: code 0, not missing
    flags = np.zeros(4, np.uint8)
    pre = np.ones(4, np.uint8)
    td = vc.prepare_transactions(codes, y, -1, None, flags, flags, None, is_precoded=pre)
    col0 = {i for i in td.item_map if td.item_col[i - 1] == 0}
    low = next(i for i in col0 if td.item_map[i].endswith("=[0.000,1.000]"))
    rows_with = [{i for i, _ in row if i in col0} for row in td.transactions]
    assert all(not items for items, m in zip(rows_with, missing) if m)
    assert all(items for items, m in zip(rows_with, missing) if not m)
    assert sum(low in items for items in rows_with) == int((codes[:, 0] == 0).sum())
    entries = []
    for i in sorted(td.item_map):
        entry = vc.PatternEntry.__new__(vc.PatternEntry)
        entry.__setstate__((1.0, [i], 0.0))
        entries.append(entry)
    for a, b in zip(vc.build_train_matrix(td, entries), vc.build_test_matrix(codes, td, None, entries)):
        np.testing.assert_array_equal(a, b)
    fused = vc.prepare_and_mine_l1(codes, y, -1, None, flags, flags, None, pre, K=10**6)
    assert fused.td.bn2id == td.bn2id
    rows, cols = fused.get_coo()
    ids = [p.items[0] for p in fused.patterns]
    got = {(r, ids[c]) for r, c in zip(rows.tolist(), cols.tolist()) if ids[c] in col0}
    assert got == {(r, i) for r, items in enumerate(rows_with) for i in items if i in ids}


def test_code_matrix_is_refused_by_the_memory_guard(monkeypatch):
    X, y = table(3000)
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "40000")
    with pytest.raises(MemoryError) as raised:
        select(X, y)
    assert str(raised.value).startswith(
        "VORMIK native OOM guard: refusing allocation/request of 0 MiB for "
        "select_adaptive_bins_cpp X_codes_flat_int32(n=3000, n_num_cols=4) because"
    )


def test_registration_docstrings_and_defaults():
    assert vc.select_adaptive_bins.__doc__.endswith(DOC + "\n")
    assert "adaptive_binning_sample_random_state: typing.SupportsInt | typing.SupportsIndex = 42" in (
        vc.select_adaptive_bins.__doc__
    )
    assert vc.ColAdaptResult.__doc__ == "Per-column result from C++ adaptive B selection."
    assert (
        vc.AdaptiveBinResult.__doc__
        == "Result of select_adaptive_bins(): per-column metadata + pre-coded X."
    )
    with pytest.raises(TypeError):
        vc.ColAdaptResult()
    with pytest.raises(TypeError):
        vc.AdaptiveBinResult()


def test_column_views_keep_the_result_alive():
    X, y = table(100)
    result = select(X, y)
    expected = [(c.chosen_b, c.edges) for c in result.cols]
    cols = result.cols
    assert cols is not result.cols  # a new list each time
    del result
    gc.collect()
    assert [(c.chosen_b, c.edges) for c in cols] == expected


@pytest.mark.parametrize("cls", [vc.ColAdaptResult, vc.AdaptiveBinResult])
def test_instances_without_state_refuse_use(cls):
    empty = cls.__new__(cls)
    names = [n for n in dir(cls) if not n.startswith("_")]
    assert names
    for name in names:
        with pytest.raises(ValueError, match="holds no data"):
            attr = getattr(empty, name)
            if callable(attr):
                attr() if name != "get_X_codes_col" else attr(0)


def test_huge_candidates_are_refused_by_the_memory_guard(monkeypatch):
    # A candidate of 2^31 - 1 bins would ask for 2^31 edges per column.
    X, y = table(40)
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "1000000000")
    with pytest.raises(MemoryError, match="select_adaptive_bins_cpp candidate edges\\(b=2147483647\\)"):
        select(X, y, candidates=(2, 2**31 - 1))
    with pytest.raises(MemoryError, match="candidate edges"):
        vc.prepare_and_mine_l1_adaptive(
            X, y, None, np.zeros(4, np.uint8), np.zeros(4, np.uint8), None, [2**31 - 1], 0.1
        )
