"""Tree scoring kernels and the raw-pair root search against oracles written
from their definitions (counts in a table of doubles, entropies with the same
fused multiply-adds), compared bit for bit."""

import math

import numpy as np
import pytest

import _vormik_core as vc
from rpte_reference import gain_from_cells

NEG_INF = float("-inf")


# ---------------------------------------------------------------- oracles --

def usable_score(cells, min_samples_leaf):
    if any(neg + pos < float(min_samples_leaf) for neg, pos in cells):
        return NEG_INF
    if not sum(n for n, _ in cells) > 0 or not sum(p for _, p in cells) > 0:
        return NEG_INF
    return gain_from_cells(cells)


def oracle_extension(codes, n_base, child_bits, y, min_samples_leaf):
    """The table of 4 * n_base * p doubles, cell 4 * code + 2 * child + class."""
    n, p = child_bits.shape
    if n_base == 0:
        return np.full(p, NEG_INF)
    counts = np.zeros((4 * n_base, p))
    cell = 4 * codes[:, None] + 2 * (child_bits != 0) + (y != 0)[:, None]
    for j in range(p):
        counts[:, j] = np.bincount(cell[:, j], minlength=4 * n_base)
    scores = np.empty(p)
    for j in range(p):
        cells = [(counts[2 * k, j], counts[2 * k + 1, j]) for k in range(2 * n_base)]
        scores[j] = usable_score(cells, min_samples_leaf)
    return scores


def oracle_shared_child(root_bit, child_bits, y, min_samples_leaf):
    return oracle_extension((root_bit != 0).astype(np.int64), 2, child_bits, y, min_samples_leaf)


def oracle_partition_ig(codes, y):
    if len(codes) == 0:
        return 0.0
    cells = []
    for cell in np.unique(codes):  # ascending ids
        member = codes == cell
        cells.append((float(np.sum(member & (y == 0))), float(np.sum(member & (y != 0)))))
    if not sum(c[0] for c in cells) > 0 or not sum(c[1] for c in cells) > 0:
        return 0.0
    return gain_from_cells(cells)


def oracle_deviance(y, p, eps):
    if len(y) == 0:
        return 0.0
    total = 0.0
    for yi, pi in zip(y.tolist(), p.tolist()):
        q = min(max(pi, eps), 1 - eps)
        total += math.fma(yi, math.log(q), (1 - yi) * math.log(1 - q))
    return -2 * total / len(y)


def same(a, b):
    """Bitwise equal float arrays (negative infinity included)."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


@pytest.fixture
def table():
    rng = np.random.default_rng(7)
    n, p = 300, 9
    y = (rng.random(n) < 0.4).astype(np.int8) * np.int8(-3)  # any non-zero label is positive
    root = (rng.random(n) < 0.5).astype(np.uint8) * np.uint8(5)
    child = (rng.random((n, p)) < rng.random(p)).astype(np.uint8) * np.uint8(255)
    child[:, 0] = root // 5 ^ (y != 0)  # informative given the root
    child[:, 1] = 0  # constant
    child[:4, 2] = 1  # a nearly empty cell
    child[4:, 2] = 0
    return root, child, y


# ------------------------------------------------------------ the kernels --

@pytest.mark.parametrize("min_samples_leaf", [-5, 0, 1, 3, 40, 1 << 62])
def test_shared_child_scores_match_the_count_table(table, min_samples_leaf):
    root, child, y = table
    got = vc.rpte_shared_child_scores(root, child, y, min_samples_leaf)
    assert got.dtype == np.float64 and got.shape == (child.shape[1],)
    assert same(got, oracle_shared_child(root, child, y, min_samples_leaf))


def test_shared_child_scores_edge_cases(table):
    root, child, y = table
    # A constant child leaves two empty cells, skipped in the sum: the score is
    # the root split's own gain.
    scores = vc.rpte_shared_child_scores(root, child, y, 0)
    assert scores[1] == vc.rpte_partition_ig_bits(root.astype(np.int64), y) > 0
    # The rare column's smallest cell holds exactly k rows: allowed at k, not at k + 1.
    smallest = min(np.sum(((root != 0) == r) & ((child[:, 2] != 0) == c))
                   for r in (0, 1) for c in (0, 1))
    assert 0 < smallest < 4
    assert np.isfinite(vc.rpte_shared_child_scores(root, child, y, smallest)[2])
    assert vc.rpte_shared_child_scores(root, child, y, smallest + 1)[2] == NEG_INF
    # One class only: unusable in the kernel, 0.0 as a partition gain.
    zeros = np.zeros_like(y)
    assert np.all(vc.rpte_shared_child_scores(root, child, zeros, 0) == NEG_INF)
    assert vc.rpte_partition_ig_bits(root.astype(np.int64), zeros) == 0.0
    # p = 0 and n = 0.
    empty = vc.rpte_shared_child_scores(root, child[:, :0], y, 1)
    assert empty.dtype == np.float64 and empty.shape == (0,)
    none = vc.rpte_shared_child_scores(root[:0], child[:0], y[:0], 0)
    assert none.tolist() == [NEG_INF] * child.shape[1]


@pytest.mark.parametrize("n_base, min_samples_leaf", [(1, 0), (3, 0), (3, 2), (5, 1), (7, 0)])
def test_shared_extension_scores_match_the_count_table(table, n_base, min_samples_leaf):
    _, child, y = table
    codes = np.random.default_rng(n_base).integers(0, min(n_base, 5), size=len(y))
    got = vc.rpte_shared_extension_scores(codes, n_base, child, y, min_samples_leaf)
    assert same(got, oracle_extension(codes, n_base, child, y, min_samples_leaf))
    if n_base > 5 and min_samples_leaf >= 1:  # an unoccupied base cell
        assert np.all(got == NEG_INF)


def test_shared_kernels_count_long_columns_exactly():
    # Thousands of rows in one cell: the counts pass through several
    # narrow-counter flushes.
    rng = np.random.default_rng(9)
    n = 3000
    y = (rng.random(n) < 0.9).astype(np.int8)
    root = (rng.random(n) < 0.95).astype(np.uint8)
    child = (rng.random((n, 37)) < rng.random(37)).astype(np.uint8)
    assert same(vc.rpte_shared_child_scores(root, child, y, 7), oracle_shared_child(root, child, y, 7))
    codes = rng.choice(3, size=n, p=[0.9, 0.07, 0.03])
    assert same(vc.rpte_shared_extension_scores(codes, 3, child, y, 2),
                oracle_extension(codes, 3, child, y, 2))


@pytest.mark.parametrize("n_base", [1000, 1 << 50])
def test_shared_extension_with_many_unoccupied_cells(table, n_base):
    # Unoccupied cells add nothing when the leaf minimum is 0 and make every
    # column unusable from 1 up; a count table of n_base cells is never needed.
    _, child, y = table
    sparse = np.random.default_rng(4).choice([0, 17, 999], size=len(y))
    dense = np.unique(sparse, return_inverse=True)[1]
    got = vc.rpte_shared_extension_scores(sparse, n_base, child, y, 0)
    assert same(got, oracle_extension(dense, 3, child, y, 0))
    assert np.all(vc.rpte_shared_extension_scores(sparse, n_base, child, y, 1) == NEG_INF)


def test_shared_extension_with_two_cells_is_the_shared_child_score(table):
    root, child, y = table
    assert same(vc.rpte_shared_extension_scores((root != 0).astype(np.int64), 2, child, y, 2),
                vc.rpte_shared_child_scores(root, child, y, 2))


@pytest.mark.parametrize("codes", [
    np.array([0, 1, 0, 1, 1, 0, 2, 2]),
    np.array([5, -9, 5, 1 << 60, -9, -(1 << 62), 5, 1 << 60]),  # sparse ids
    np.array([3, 3, 3, 3, 3, 3, 3, 3]),
])
def test_partition_ig_bits(codes):
    y = np.array([0, 1, 0, 1, 1, 1, 0, 0], dtype=np.int8)
    assert vc.rpte_partition_ig_bits(codes, y) == oracle_partition_ig(codes, y)
    assert vc.rpte_partition_ig_bits(codes[:0], y[:0]) == 0.0


def test_partition_ig_bits_random_matches_oracle():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, 500).astype(np.int8)
    for spread in (4, 1000, 1 << 40):
        codes = rng.integers(-spread, spread, 500)
        assert vc.rpte_partition_ig_bits(codes, y) == oracle_partition_ig(codes, y)


def test_newton_leaf_values():
    got = vc.rpte_newton_leaf_values(np.array([3, 1, 3]), np.array([1.0, 2, 3]), np.ones(3), 1.0)
    assert got == {1: 1.0, 3: 4 / 3} and list(got) == [1, 3]
    assert vc.rpte_newton_leaf_values(np.array([], np.int64), np.array([]), np.array([])) == {}
    rng = np.random.default_rng(5)
    ids = rng.integers(-50, 50, 400)
    r, w = rng.normal(size=400), rng.random(400)
    got = vc.rpte_newton_leaf_values(ids, r, w, ridge=0.25)
    assert list(got) == sorted(set(ids.tolist()))
    for leaf, value in got.items():
        sr = sw = 0.0
        for i in np.flatnonzero(ids == leaf):
            sr += r[i]
            sw += w[i]
        assert value == sr / (0.25 + sw)


def test_binomial_deviance():
    y = np.array([1.0, 0.0, 1.0, 0.0, 0.5, 2.0])
    p = np.array([1.0, 0.0, 0.0, 1.0, 0.3, 0.9])  # clipped at both ends
    for eps in (1e-12, 0.1):
        got = vc.rpte_binomial_deviance(y, p, eps)
        assert math.isfinite(got) and got == oracle_deviance(y, p, eps)
    assert vc.rpte_binomial_deviance(np.array([]), np.array([])) == 0.0
    rng = np.random.default_rng(2)
    y, p = rng.integers(0, 2, 1000).astype(float), rng.random(1000)
    assert vc.rpte_binomial_deviance(y, p) == oracle_deviance(y, p, 1e-12)


# ------------------------------------------------------- argument checks --

u8, i8, i64, f64 = np.uint8, np.int8, np.int64, np.float64
ROOT, CHILD, Y = np.zeros(4, u8), np.zeros((4, 2), u8), np.zeros(4, i8)


@pytest.mark.parametrize("call, message", [
    (lambda: vc.rpte_shared_child_scores(CHILD, CHILD[None], CHILD, 1), "root_bit must be 1D."),
    (lambda: vc.rpte_shared_child_scores(ROOT, ROOT, CHILD, 1), "child_bits must be 2D (n, p)."),
    (lambda: vc.rpte_shared_child_scores(ROOT, CHILD, CHILD, 1), "y must be 1D."),
    (lambda: vc.rpte_shared_child_scores(ROOT, CHILD[:3], Y[:2], 1),
     "child_bits row count must match root_bit."),
    (lambda: vc.rpte_shared_child_scores(ROOT, CHILD, Y[:3], 1), "y row count must match root_bit."),
    (lambda: vc.rpte_shared_extension_scores(CHILD, 0, ROOT, CHILD, 1), "base_codes must be 1D."),
    (lambda: vc.rpte_shared_extension_scores(ROOT, 0, ROOT, CHILD, 1),
     "child_bits must be 2D (n, p)."),
    (lambda: vc.rpte_shared_extension_scores(ROOT, 0, CHILD, CHILD, 1), "y must be 1D."),
    (lambda: vc.rpte_shared_extension_scores(ROOT, 0, CHILD[:3], Y[:3], 1),
     "child_bits row count must match base_codes."),
    (lambda: vc.rpte_shared_extension_scores(ROOT, 0, CHILD, Y[:3], 1),
     "y row count must match base_codes."),
    (lambda: vc.rpte_shared_extension_scores(ROOT, 0, CHILD, Y, 1), "n_base_cells must be positive."),
    (lambda: vc.rpte_shared_extension_scores(ROOT, -2, CHILD, Y, 1),
     "n_base_cells must be positive."),
    (lambda: vc.rpte_partition_ig_bits(CHILD, CHILD), "codes must be 1D."),
    (lambda: vc.rpte_partition_ig_bits(ROOT, CHILD), "y must be 1D."),
    (lambda: vc.rpte_partition_ig_bits(ROOT, Y[:3]), "y must match codes in length."),
    (lambda: vc.rpte_newton_leaf_values(CHILD, ROOT, CHILD), "leaf_ids must be 1D."),
    (lambda: vc.rpte_newton_leaf_values(ROOT, CHILD, CHILD), "r must be 1D."),
    (lambda: vc.rpte_newton_leaf_values(ROOT, ROOT, CHILD), "w must be 1D."),
    (lambda: vc.rpte_newton_leaf_values(ROOT, ROOT[:3], ROOT), "r and w must match leaf_ids in length."),
    (lambda: vc.rpte_newton_leaf_values(ROOT, ROOT, ROOT[:3]), "r and w must match leaf_ids in length."),
    (lambda: vc.rpte_binomial_deviance(CHILD, CHILD), "y must be 1D."),
    (lambda: vc.rpte_binomial_deviance(ROOT, CHILD), "p must be 1D."),
    (lambda: vc.rpte_binomial_deviance(ROOT, ROOT[:3]), "p must match y in length."),
])
def test_argument_checks_in_order(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message


def test_docstrings():
    docs = {
        "rpte_shared_child_scores": "Native 4-cell (root x child) partition-IG scoring for every "
        "candidate child column at once, given a fixed root split.",
        "rpte_shared_extension_scores": "Native extension-IG scoring: adds one more shared bit to an "
        "existing n_base_cells-cell partition for every candidate column at once.",
        "rpte_raw_pair_root_search": "Native fused hot loop for the raw-pair lookahead root-candidate "
        "search: for many candidate raw-feature pairs x operations x thresholds, scores every "
        "combination against a precomputed child-candidate pool.",
        "rpte_partition_ig_bits": "Information gain in bits of a partition (arbitrary integer cell "
        "ids) against binary y.",
        "rpte_newton_leaf_values": "Exact per-leaf Newton step sum(r)/(sum(w)+ridge) for each "
        "distinct leaf id.",
        "rpte_binomial_deviance": "Mean binomial deviance for binary y and predicted probabilities p.",
    }
    for name, doc in docs.items():
        assert getattr(vc, name).__doc__.strip().endswith(doc)


def test_base_codes_outside_the_table_are_refused(run_isolated):
    # Each of these once wrote past the count table.
    proc = run_isolated(
        """
        import numpy as np, _vormik_core as vc
        child, y = np.ones((4, 3), np.uint8), np.array([0, 1, 0, 1], np.int8)
        for codes, n_base in (([0, 1, 2, 1], 2), ([0, -1, 0, 0], 2), ([0, 0, 0, 1 << 40], 4)):
            try:
                vc.rpte_shared_extension_scores(np.array(codes), n_base, child, y, 0)
            except ValueError as error:
                print(error)
        try:
            vc.rpte_shared_extension_scores(np.zeros(4, np.int64), 1 << 61, child, y, 0)
        except ValueError as error:
            print(error)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["base_codes entries must lie in [0, n_base_cells)."] * 3 + [
        "n_base_cells is too large for a count table of p columns."]


# ------------------------------------------------------ raw-pair search --

def oracle_candidate_thresholds(values, max_count):
    distinct = np.unique(values[~np.isnan(values)])
    if len(distinct) < 2:
        return []
    mids = (distinct[:-1] + distinct[1:]) * 0.5
    if max_count >= len(mids):
        return mids.tolist()
    if max_count <= 0:
        return []
    positions = []
    for i in range(max_count):
        x = (0.0 if max_count == 1 else i / (max_count - 1)) * (len(mids) - 1)
        position = int(x) + (1 if x - int(x) >= 0.5 else 0)  # half away from zero
        if not positions or positions[-1] != position:
            positions.append(position)
    return [mids[k] for k in positions]


def oracle_pair_value(a, b, op, a_threshold, b_threshold, binarized):
    if binarized:
        a, b = np.where(a > a_threshold, 1.0, 0.0), np.where(b > b_threshold, 1.0, 0.0)
    with np.errstate(invalid="ignore"):
        if op == 0:
            return np.abs(a - b)
        if op == 1:
            return a - b
        if op == 2:
            return a + b
        if op == 3:
            return a * b
    return np.full(len(a), np.nan)


def oracle_search(X, y, raw, thresholds, binary, pool, ops, max_t, msl, top, pairs=None):
    n, m = pool.shape
    kept_count = min(m, max(top, 1))
    if pairs is None:
        pairs = [(i, j) for i in range(len(raw)) for j in range(i + 1, len(raw))]
    found = []
    for i, j in pairs:
        a, b = raw[i], raw[j]
        binarized = bool(binary[i]) and bool(binary[j])
        for op in ops:
            combined = oracle_pair_value(X[:, a], X[:, b], op, thresholds[i], thresholds[j], binarized)
            for t in oracle_candidate_thresholds(combined[np.isfinite(combined)], max_t):
                root = (t < combined).astype(np.uint8)
                ones = int(root.sum())
                if min(ones, n - ones) < 2 * msl:
                    continue
                scores = oracle_shared_child(root, pool, y, msl)
                order = sorted(range(m), key=lambda c: (-scores[c], c))[:kept_count]
                kept = []
                for c in order:
                    if not np.isfinite(scores[c]):
                        break
                    kept.append(c)
                if kept:
                    found.append((a, b, op, t, int(binarized), scores[kept[0]], kept,
                                  [scores[c] for c in kept]))
    return found


def as_records(result):
    width = result["child_positions"].shape[1]
    records = []
    for k in range(len(result["a_idx"])):
        positions = result["child_positions"][k]
        scores = result["child_scores"][k]
        used = int(np.sum(positions >= 0))
        assert np.all(positions[used:] == -1) and np.all(scores[used:] == NEG_INF)
        assert used <= width
        records.append((int(result["a_idx"][k]), int(result["b_idx"][k]), int(result["op"][k]),
                        float(result["threshold"][k]), int(result["is_binarized"][k]),
                        float(result["grow_gain"][k]), positions[:used].tolist(), scores[:used].tolist()))
    return records


@pytest.fixture
def search_data():
    rng = np.random.default_rng(11)
    n = 90
    X = np.column_stack([
        rng.normal(size=n),
        rng.integers(0, 2, n).astype(float),
        rng.integers(0, 2, n).astype(float),
        rng.integers(0, 5, n).astype(float),
        rng.normal(size=n),
        rng.integers(0, 2, n).astype(float),
    ])
    X[rng.random(n) < 0.05, 0] = np.nan
    X[3, 4] = np.inf
    y = ((X[:, 2] != X[:, 5]) ^ (rng.random(n) < 0.1)).astype(np.int8)
    pool = np.column_stack([X[:, 2] > 0.5, X[:, 5] > 0.5, X[:, 4] > 0, rng.random((n, 4)) < 0.5])
    pool = pool.astype(np.uint8) * np.uint8(3)
    raw = np.array([0, 2, 3, 5, 4], dtype=np.int32)
    thresholds = np.array([0.0, 0.5, 2.0, 0.5, 0.1])
    binary = np.array([0, 1, 0, 1, 0], dtype=np.uint8)
    return X, y, raw, thresholds, binary, pool


@pytest.mark.parametrize("ops, max_t, msl, top", [
    ([0, 1, 2, 3], 4, 3, 3),
    ([3, 9, 0], 2, 5, 0),  # an unknown operation gives no thresholds
    ([1], 50, 0, 10),
    ([2, 0], 1, 12, 2),
])
@pytest.mark.parametrize("copies", [1, 7])  # 630 rows: long threshold lists
def test_root_search_matches_oracle_on_one_thread(search_data, thread_count, ops, max_t, msl, top,
                                                  copies):
    X, y, raw, thresholds, binary, pool = search_data
    noise = np.random.default_rng(copies).normal(scale=1e-3, size=(copies * len(y), X.shape[1]))
    X = np.tile(X, (copies, 1)) + noise * (copies > 1)
    y, pool = np.tile(y, copies), np.tile(pool, (copies, 1))
    thread_count(1)
    result = vc.rpte_raw_pair_root_search(X, y, raw, thresholds, binary, pool, ops, max_t, msl, 0,
                                          top_children_per_candidate=top)
    assert list(result) == ["a_idx", "b_idx", "op", "threshold", "is_binarized", "grow_gain",
                            "child_positions", "child_scores"]
    dtypes = [np.int32, np.int32, np.int32, np.float64, np.uint8, np.float64, np.int32, np.float64]
    assert [v.dtype for v in result.values()] == dtypes
    # A row holds the children asked for, but never more than the pool has.
    width = min(max(top, 1), pool.shape[1])
    assert result["child_positions"].shape == (len(result["a_idx"]), width)
    expected = oracle_search(X, y, raw, thresholds, binary, pool, ops, max_t, msl, top)
    assert len(expected) > 0
    assert as_records(result) == expected


def test_root_search_does_not_depend_on_threads(search_data, thread_count):
    X, y, raw, thresholds, binary, pool = search_data
    X = np.tile(X, (20, 1))
    y, pool = np.tile(y, 20), np.tile(pool, (20, 1))
    runs = []
    for threads in (1, 2, 2):
        thread_count(threads)
        runs.append(vc.rpte_raw_pair_root_search(X, y, raw, thresholds, binary, pool,
                                                 [0, 1, 2, 3], 6, 2, 0, 4))
    for run in runs[1:]:
        for key in runs[0]:
            assert same(run[key], runs[0][key]) if runs[0][key].dtype == np.float64 else \
                np.array_equal(run[key], runs[0][key])


def test_root_search_pair_sampling(search_data):
    X, y, raw, thresholds, binary, pool = search_data
    args = (X, y, raw, thresholds, binary, pool, [0, 3], 3, 2)
    everything = as_records(vc.rpte_raw_pair_root_search(*args, 0))
    # A cap at or above the 10 pairs, or none, searches every pair.
    for max_pairs in (-1, 10, 11):
        assert as_records(vc.rpte_raw_pair_root_search(*args, max_pairs)) == everything
    chosen = set()
    for seed in range(6):
        sampled = as_records(vc.rpte_raw_pair_root_search(*args, 3, seed=seed))
        assert sampled == as_records(vc.rpte_raw_pair_root_search(*args, 3, seed=seed))
        pairs = list(dict.fromkeys((r[0], r[1]) for r in sampled))
        assert len(pairs) <= 3
        # The candidates of the sampled pairs, exactly as an unsampled search finds them.
        assert sampled == [r for p in pairs for r in everything if (r[0], r[1]) == p]
        chosen.add(tuple(pairs))
    assert len(chosen) > 1


@pytest.mark.parametrize("raw, m", [([], 4), ([2], 4), ([0, 2, 3], 0)])
def test_root_search_without_pairs_or_children_is_empty(search_data, raw, m):
    X, y, _, thresholds, binary, pool = search_data
    result = vc.rpte_raw_pair_root_search(X, y, np.array(raw, np.int32), thresholds, binary,
                                          pool[:, :m], [0, 1], 3, 1, 0, 5)
    assert all(len(v) == 0 for v in result.values())
    width = min(5, max(m, 1))
    assert result["child_positions"].shape == (0, width) and result["child_scores"].shape == (0, width)


X2, Y1, RAW = np.zeros((4, 3)), np.zeros(4, np.int8), np.array([0, 1], np.int32)
THR, BIN, POOL = np.zeros(2), np.zeros(2, np.uint8), np.zeros((4, 2), np.uint8)


@pytest.mark.parametrize("args, message", [
    ((Y1, Y1, RAW, THR, BIN, POOL), "Xg must be 2D (n, p_full)."),
    ((X2, X2, RAW, THR, BIN, POOL), "yg must be 1D."),
    ((X2, Y1, X2, THR, BIN, POOL), "raw_col_positions must be 1D."),
    ((X2, Y1, RAW, THR, BIN, Y1), "Cg_pool must be 2D (n, m)."),
    ((X2, Y1[:3], RAW, THR, BIN, POOL[:3]), "yg row count must match Xg."),
    ((X2, Y1, RAW, THR, BIN, POOL[:3]), "Cg_pool row count must match Xg."),
])
def test_root_search_argument_checks(args, message):
    with pytest.raises(ValueError) as error:
        vc.rpte_raw_pair_root_search(*args, [0], 3, 1, 0)
    assert str(error.value) == message


def test_root_search_refuses_inputs_that_index_past_the_arrays(run_isolated):
    proc = run_isolated(
        """
        import numpy as np, _vormik_core as vc
        X, y, pool = np.ones((6, 3)), np.array([0, 1] * 3, np.int8), np.ones((6, 2), np.uint8)
        raw, thr, binary = np.array([0, 2], np.int32), np.zeros(2), np.zeros(2, np.uint8)
        cases = [
            (raw, thr[:1], binary, 3), (raw, thr, binary[:1], 3),
            (np.array([0, 3], np.int32), thr, binary, 3), (np.array([-1, 0], np.int32), thr, binary, 3),
            (raw, thr, binary, -1),
        ]
        for r, t, b, max_t in cases:
            try:
                vc.rpte_raw_pair_root_search(X, y, r, t, b, pool, [0], max_t, 1, 0)
            except ValueError as error:
                print(error)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "raw_thresholds must have at least as many entries as raw_col_positions.",
        "raw_is_binary must have at least as many entries as raw_col_positions.",
        "raw_col_positions entries must lie in [0, p_full).",
        "raw_col_positions entries must lie in [0, p_full).",
        "max_root_thresholds must be nonnegative.",
    ]


@pytest.mark.parametrize("top, error", [
    (-1, "top_children_per_candidate must be nonnegative."),
    (2**63 - 1, "top_children_per_candidate must be at most 2147483646."),
    (2**31 - 1, "top_children_per_candidate must be at most 2147483646."),
    (10**7, None),  # accepted: the rows hold no more children than the pool has
])
def test_children_per_candidate_is_validated_and_capped(search_data, top, error):
    X, y, raw, thresholds, binary, pool = search_data
    args = (X, y, raw, thresholds, binary, pool, [0, 1], 3, 1, 0, top)
    if error is not None:
        with pytest.raises(ValueError) as raised:
            vc.rpte_raw_pair_root_search(*args)
        assert str(raised.value) == error
        return
    result = vc.rpte_raw_pair_root_search(*args)
    assert len(result["a_idx"]) > 0
    assert result["child_positions"].shape == (len(result["a_idx"]), pool.shape[1])
    full = vc.rpte_raw_pair_root_search(*args[:-1], pool.shape[1])
    for key in result:
        np.testing.assert_array_equal(result[key], full[key])
