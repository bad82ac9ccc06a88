import math
import pickle

import numpy as np
import pytest

import _vormik_core as vc

PE = vc.PatternEntry


def make_entry(utility, items, ig):
    entry = PE.__new__(PE)
    entry.__setstate__((utility, items, ig))
    return entry


def test_pattern_entry_state_and_pickle():
    entry = make_entry(1.5, [3, 1, 7], float("nan"))
    assert entry.utility == 1.5 and entry.items == [3, 1, 7] and math.isnan(entry.ig)
    u, items, ig = entry.__getstate__()
    assert (u, items) == (1.5, [3, 1, 7]) and math.isnan(ig)
    back = pickle.loads(pickle.dumps(make_entry(2.0, [5], 0.25)))
    assert (back.utility, back.items, back.ig) == (2.0, [5], 0.25)
    with pytest.raises(TypeError):
        PE()
    with pytest.raises(AttributeError):
        entry.utility = 3.0


@pytest.mark.parametrize("state", [(1.0, [1]), (1.0, [1], 0.0, 4), ()])
def test_pattern_entry_setstate_wrong_length(state):
    with pytest.raises(RuntimeError) as info:
        PE.__new__(PE).__setstate__(state)
    assert str(info.value) == f"PatternEntry.__setstate__: expected 3-tuple, got {len(state)}"


@pytest.mark.parametrize("state, message", [
    (("a", [1], 0.0), "PatternEntry.__setstate__: state[0] must be a float, got str"),
    ((1.0, None, 0.0), "PatternEntry.__setstate__: state[1] must be a list of 32-bit ints, got NoneType"),
    ((1.0, [2**31], 0.0), "PatternEntry.__setstate__: state[1] must be a list of 32-bit ints, got list"),
])
def test_pattern_entry_setstate_names_the_element_it_cannot_read(state, message):
    with pytest.raises(TypeError) as info:
        PE.__new__(PE).__setstate__(state)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# A small oracle written from the definitions.
#
# Utilities are multiples of 1/8, so every sum is exact in double precision
# and utilities can be compared with ==; ties are frequent on purpose.


def make_db(seed, n_rows=36, n_cols=5, n_cls=2, p_present=0.85, stray_labels=False, everywhere=False):
    rng = np.random.default_rng(seed)
    bins = rng.integers(2, 4, n_cols)  # two or three items per column
    if everywhere:  # a last column whose only item is in every row (NaN IG)
        bins = np.append(bins, 1)
    item_col, first = [], []
    for c, b in enumerate(bins):
        first.append(len(item_col) + 1)
        item_col += [c] * int(b)
    rows = []
    for _ in range(n_rows):
        row = []
        for c in range(len(bins)):
            if rng.random() < p_present or bins[c] == 1:
                item = first[c] + int(rng.integers(bins[c]))
                row.append((item, float(rng.integers(1, 17)) / 8))
        rows.append(row)
    y = rng.integers(0, n_cls, n_rows)
    if stray_labels:  # not counted in any histogram, still counted as rows
        y[0], y[1] = n_cls, -1
    td = vc.TransactionDataCpp(rows, len(item_col), item_col)
    return Db(td, rows, y, n_cls, item_col)


class Db:
    def __init__(self, td, rows, y, n_cls, item_col):
        self.td, self.y, self.n_cls, self.item_col = td, np.asarray(y), n_cls, item_col
        self.occ = [dict(row) for row in rows]
        self.N = len(y)

    def rows_of(self, items):
        return [r for r, occ in enumerate(self.occ) if all(i in occ for i in items)]

    def utility(self, items):
        return sum(sum(self.occ[r][i] for i in items) for r in self.rows_of(items))

    def hist(self, rows):
        labels = self.y[rows] if len(rows) else np.array([], dtype=int)
        labels = labels[(labels >= 0) & (labels < self.n_cls)]
        return np.bincount(labels, minlength=self.n_cls)

    def ig(self, child_rows, parent_rows):
        cn, pn = len(child_rows), len(parent_rows)
        if pn < cn or cn <= 0 or pn <= 0:
            return 0.0
        if cn == pn:
            return math.nan
        parent = self.hist(parent_rows)
        child = self.hist(child_rows)
        return entropy(parent, pn) - (cn / pn * entropy(child, cn) + (pn - cn) / pn * entropy(parent - child, pn - cn))

    def pattern_ig(self, items):
        """IG of a pattern against the rows of its first len - 2 items."""
        ref = self.rows_of(items[:-2]) if len(items) > 2 else list(range(self.N))
        return self.ig(self.rows_of(items), ref)

    def riu_thresh(self, k):
        riu = sorted(self.td.RIU, reverse=True)
        return riu[min(k, len(riu)) - 1]

    def processing_order(self, thr):
        twu = self.td.item_twu
        return sorted((x for x in range(1, len(twu) + 1) if twu[x - 1] >= thr), key=lambda x: (twu[x - 1], x))


def entropy(counts, n):
    if n <= 0:
        return 0.0
    h = 0.0
    for c in counts:
        if c > 0:
            p = c * (1.0 / n)
            h -= p * math.log(p)
    return max(h, 0.0)


def gt(a, b):
    return not math.isnan(a) and a > b


def check_top_k(result, admissible, K):
    """The result is the top-K by utility of the `admissible` (utility, items, ig)."""
    ranked = sorted(admissible, key=lambda e: -e[0])
    got = sorted(((p.utility, tuple(p.items), p.ig) for p in result), key=lambda e: -e[0])
    assert [e[0] for e in got] == [e[0] for e in ranked[:K]]
    if not got:
        return
    # Above the cut-off the patterns are determined; at the cut-off any of the
    # tied candidates may be the one kept.
    cut = got[-1][0]
    by_items = {items: (u, ig) for u, items, ig in admissible}
    assert {e[1] for e in got if e[0] > cut} == {e[1] for e in ranked if e[0] > cut}
    for u, items, ig in got:
        assert items in by_items and by_items[items][0] == u
        assert ig == pytest.approx(by_items[items][1], rel=1e-12, abs=1e-15)


def assert_heap_order(result):
    u = [p.utility for p in result]
    for i in range(len(u)):
        for child in (2 * i + 1, 2 * i + 2):
            if child < len(u):
                assert u[i] <= u[child]
    if u:
        assert u[0] == min(u)


def oracle_l1(db, K, G):
    thr = db.riu_thresh(K)
    everything = list(range(db.N))
    out = []
    for x in db.processing_order(thr):
        U, rows = db.td.RIU[x - 1], db.rows_of([x])
        if U >= thr and U > 0 and 0 < len(rows) != db.N:
            ig = db.ig(rows, everything)
            if gt(ig, G):
                out.append((U, (x,), ig))
    return out


def oracle_generic_l2(db, K, G):
    """Admissible singles and pairs at or above the miner's raised threshold.

    Before the search the miner raises its threshold to the K-th largest
    utility of the pairs of items at adjacent positions of its processing
    order that could be saved (different columns, both items and the pair
    with IG > G); the result is then the top-K of the admissible patterns
    that reach that threshold.
    """
    thr = db.riu_thresh(K)
    order = db.processing_order(thr)
    everything = list(range(db.N))
    col = lambda x: db.item_col[x - 1]
    single_ig = {x: db.ig(db.rows_of([x]), everything) for x in order}
    offers = []
    for a, b in zip(order, order[1:]):
        rows = db.rows_of([a, b])
        total = db.utility([a, b])
        if (rows and col(a) != col(b) and gt(single_ig[a], G) and gt(single_ig[b], G)
                and gt(db.ig(rows, everything), G) and total >= thr):
            offers.append(total)
    if len(offers) >= K:
        thr = max(thr, sorted(offers, reverse=True)[K - 1])

    admissible = [(db.utility([x]), (x,), single_ig[x]) for x in order if gt(single_ig[x], G)]
    for i, x in enumerate(order):
        if single_ig[x] <= G:  # NaN does not stop an extension
            continue
        kept = []  # row lists of the pairs kept for x: later duplicates are dropped
        for y in order[i + 1:]:
            if col(x) == col(y) or single_ig[y] <= G:
                continue
            rows = db.rows_of([x, y])
            ig = db.ig(rows, everything)
            if not rows or ig <= G or rows in kept:
                continue
            kept.append(rows)
            if gt(ig, G):
                admissible.append((db.utility([x, y]), (x, y), ig))
    return [e for e in admissible if e[0] > 0 and e[0] >= thr]


DB_CASES = [
    dict(seed=s, n_cls=c, stray_labels=stray, everywhere=ev)
    for s, c, stray, ev in [
        (0, 2, False, False), (1, 3, False, False), (2, 2, True, False), (3, 3, True, True),
        (4, 2, False, True), (5, 3, False, False), (6, 2, False, False),
    ]
]


@pytest.fixture(params=DB_CASES, ids=lambda c: "seed{seed}-cls{n_cls}{s}{e}".format(
    s="-stray" if c["stray_labels"] else "", e="-nan" if c["everywhere"] else "", **c))
def db(request):
    return make_db(**request.param)


@pytest.mark.parametrize("K", [1, 4, 12, 1000])
@pytest.mark.parametrize("G", [0.0, 0.02])
def test_single_items_match_oracle(db, K, G):
    expected = oracle_l1(db, K, G)
    for mine in (vc.mine_patterns, vc.mine_patterns_generic):
        result = mine(db.td, db.y, db.n_cls, K, 1, G)
        check_top_k(result, expected, K)
        assert_heap_order(result)


@pytest.mark.parametrize("K", [1, 4, 12, 1000])
@pytest.mark.parametrize("G", [0.0, 0.02])
def test_generic_pairs_match_oracle(db, K, G):
    result = vc.mine_patterns_generic(db.td, db.y, db.n_cls, K, 2, G)
    check_top_k(result, oracle_generic_l2(db, K, G), K)
    assert_heap_order(result)


def check_pattern_properties(db, result, K, L, G):
    assert len(result) <= K
    seen = set()
    twu = db.td.item_twu
    for p in result:
        items = p.items
        assert 1 <= len(items) <= (L if L > 0 else 99)
        assert len({db.item_col[i - 1] for i in items}) == len(items)  # one item per column
        # Items come in processing order: ascending TWU, ties by id.
        assert [(twu[i - 1], i) for i in items] == sorted((twu[i - 1], i) for i in items)
        assert tuple(items) not in seen
        seen.add(tuple(items))
        assert p.utility == db.utility(items) and p.utility > 0
        if L == 3 and len(items) == 3:
            # The L=3 hot path counts only rows with labels in range as the
            # triplet's own rows.
            ref = db.rows_of(items[:1])
            counted = [r for r in db.rows_of(items) if 0 <= db.y[r] < db.n_cls]
            expected_ig = ig_of_counts(db.hist(ref), len(ref), db.hist(counted), len(counted))
        else:
            expected_ig = db.pattern_ig(items)
        assert p.ig == pytest.approx(expected_ig, rel=1e-12, abs=1e-15)
        assert p.ig > G
    assert_heap_order(result)


@pytest.mark.parametrize("L", [3, 4, -1])
@pytest.mark.parametrize("K", [3, 40])
@pytest.mark.parametrize("G", [0.0, 0.01])
def test_longer_patterns_properties(db, L, K, G):
    result = vc.mine_patterns(db.td, db.y, db.n_cls, K, L, G)
    check_pattern_properties(db, result, K, L, G)
    # Longer patterns only add candidates: the best utility cannot drop.
    shorter = vc.mine_patterns_generic(db.td, db.y, db.n_cls, K, 2, G)
    if shorter and result and L != -1:
        assert max(p.utility for p in result) >= max(p.utility for p in shorter)


@pytest.mark.parametrize("L", [2, 3, -1])
def test_eucs_switch_does_not_change_results(db, monkeypatch, L):
    def run():
        return [(p.utility, p.items, p.ig) for p in vc.mine_patterns(db.td, db.y, db.n_cls, 8, L, 0.0)]

    # Small data: lift the size and density limits so the matrix is really built.
    monkeypatch.setenv("VORMIK_EUCS_MIN_ITEMS", "0")
    monkeypatch.setenv("VORMIK_EUCS_MAX_DENSITY", "1")
    monkeypatch.setenv("VORMIK_EUCS_ENABLE", "1")
    on = run()
    monkeypatch.setenv("VORMIK_EUCS_ENABLE", "Off")
    monkeypatch.setenv("VORMIK_EUCS_ENABLED", "1")  # the first switch decides
    off = run()
    assert repr(on) == repr(off)  # repr: NaN compares equal to itself


# ---------------------------------------------------------------------------
# Validation

MINERS = [vc.mine_patterns, vc.mine_patterns_generic]


@pytest.fixture
def small():
    return make_db(0, n_rows=5, n_cols=3)


@pytest.mark.parametrize("mine", MINERS)
@pytest.mark.parametrize(
    "overrides, error, message",
    [
        # The shape of ytrain is checked before the parameters.
        (dict(ytrain=np.zeros((5, 1), dtype=int), K=0), ValueError, "ytrain must be 1-D, got 2-D"),
        (dict(K=0, L=0), ValueError, "K (topK) must be > 0, got 0"),
        (dict(K=-3), ValueError, "K (topK) must be > 0, got -3"),
        (dict(L=0, G=-1.0), ValueError, "L must be -1 or >= 1, got 0"),
        (dict(L=-2), ValueError, "L must be -1 or >= 1, got -2"),
        (dict(G=-1.0, n_cls=1), ValueError, "G must be >= 0, got -1.000000"),
        (dict(G=-0.25), ValueError, "G must be >= 0, got -0.250000"),
        (dict(n_cls=1), ValueError, "n_cls must be >= 2, got 1"),
        # Fewer labels than transactions: the miners index the labels by row.
        (dict(ytrain=[0, 1, 0]), ValueError, "ytrain length 3 is shorter than the transaction count 5"),
        (dict(ytrain=[0, 2**31, 0, 1, 1]), ValueError,
         "ytrain value 2147483648 at index 1 is outside the 32-bit label range"),
        (dict(ytrain=[0, 1, -(2**31) - 1, 1, 1]), ValueError,
         "ytrain value -2147483649 at index 2 is outside the 32-bit label range"),
        (dict(ytrain=[0.0, 1.0, 0.5, 1.0, 1.0]), ValueError, "ytrain value 0.5 at index 2 is not an integer"),
        (dict(ytrain=[0.0, 1.0, 1.0, np.nan, 1.0]), ValueError, "ytrain value nan at index 3 is not an integer"),
        # A label count beyond the native index range is refused before any copy.
        (dict(ytrain=np.broadcast_to(np.int64(0), (2**31,))), OverflowError,
         "label count exceeds the native mining index range"),
    ],
)
def test_validation_messages(small, mine, overrides, error, message):
    args = dict(td=small.td, ytrain=small.y, n_cls=2, K=5, L=2, G=0.0)
    args.update(overrides)
    with pytest.raises(error) as info:
        mine(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("mine", MINERS)
def test_accepted_edge_arguments(small, mine):
    expected = repr([(p.utility, p.items) for p in mine(small.td, small.y, 2, 5, 2, 0.0)])
    # A longer ytrain is accepted and only its first rows are labels of rows,
    # but every label counts towards the all-row statistics: the result is
    # that of the same rows followed by two empty rows with the extra labels.
    longer_y = np.append(small.y, [0, 1])
    padded = vc.TransactionDataCpp([sorted(occ.items()) for occ in small.occ] + [[], []],
                                   len(small.item_col), small.item_col)
    found = [(p.utility, p.items, p.ig) for p in mine(small.td, longer_y, 2, 5, 2, 0.0)]
    assert found == [(p.utility, p.items, p.ig) for p in mine(padded, longer_y, 2, 5, 2, 0.0)]
    assert found != [(p.utility, p.items, p.ig) for p in mine(small.td, small.y, 2, 5, 2, 0.0)]
    # NaN G passes validation; nothing has IG > NaN.
    assert mine(small.td, small.y, 2, 5, 2, math.nan) == []
    # int32 extremes are accepted as labels (outside the classes, not counted).
    y = small.y.copy()
    y[0] = -(2**31)
    mine(small.td, y, 2, 5, 2, 0.0)
    # Absurd K and n_cls: nothing is sized by them.
    for K, n_cls in [(2**31 - 1, 2), (5, 2**31 - 1), (2**31 - 1, 2**31 - 1)]:
        got = mine(small.td, small.y, n_cls, K, 2, 0.0)
        if K == 5:
            assert repr([(p.utility, p.items) for p in got]) == expected


@pytest.mark.parametrize("L", [1, 2, 4, -1])
def test_sparse_class_codes_give_the_same_result(db, L):
    # Classes re-coded far apart (in the same order) inside a huge n_cls give
    # the same patterns.
    codes = np.array([0, 1_000_000, 2_000_000_000])
    inside = (db.y >= 0) & (db.y < db.n_cls)
    y = np.where(inside, codes[np.clip(db.y, 0, 2)], -7)
    a = vc.mine_patterns(db.td, db.y, db.n_cls, 10, L, 0.0)
    b = vc.mine_patterns(db.td, y, 2**31 - 1, 10, L, 0.0)
    assert repr([(p.utility, p.items, p.ig) for p in a]) == repr([(p.utility, p.items, p.ig) for p in b])


def test_short_ytrain_is_refused_in_a_fresh_process(run_isolated):
    proc = run_isolated(
        """
        import _vormik_core as vc
        td = vc.TransactionDataCpp([[(1, 1.0), (2, 0.5)]] * 600 + [[(2, 1.0)]] * 400, 2, [0, 1])
        for L in (1, 2, 3, 4, -1):
            for mine in (vc.mine_patterns, vc.mine_patterns_generic):
                try:
                    mine(td, [0, 1] * 5, 2, 10, L, 0.0)
                except ValueError as error:
                    assert "shorter than the transaction count 1000" in str(error)
                else:
                    raise SystemExit("no error")
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# ---------------------------------------------------------------------------
# Timeouts


@pytest.fixture(scope="module")
def many_rows():
    return make_db(11, n_rows=600, n_cols=6, n_cls=3)


@pytest.mark.parametrize("L", [1, 2, 3, 4, -1])
def test_timeout_semantics(many_rows, L):
    db = many_rows
    full = repr([(p.utility, p.items) for p in vc.mine_patterns(db.td, db.y, 3, 20, L, 0.0)])
    # No limit: zero, negative, NaN, +inf and budgets whose nanosecond count
    # overflows 64 bits.
    for timeout in (-1.0, math.nan, math.inf, 1e300, 9.3e9):
        got = vc.mine_patterns(db.td, db.y, 3, 20, L, 0.0, timeout_s=timeout)
        assert repr([(p.utility, p.items) for p in got]) == full
    # A budget that expires during the row scan: an empty, valid list.
    assert vc.mine_patterns(db.td, db.y, 3, 20, L, 0.0, timeout_s=1e-9) == []


@pytest.mark.no_asan
def test_allocation_failure_becomes_memory_error_with_the_path_label(run_isolated):
    # 30000 promising items: the co-occurrence matrix (3.6 GB) cannot fit
    # under the address-space limit set in the child.
    proc = run_isolated(
        """
        import resource
        import _vormik_core as vc
        n = 30000
        td = vc.TransactionDataCpp([[(i + 1, 1.0)] for i in range(n)], n)
        y = [i % 2 for i in range(n)]
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
        for mine, label in [
            (lambda: vc.mine_patterns(td, y, 2, n, 2, 0.0), "VORMIK native OOM during pattern mining"),
            (lambda: vc.mine_patterns_generic(td, y, 2, n, 2, 0.0),
             "VORMIK native OOM during generic pattern mining"),
            (lambda: vc.mine_patterns_l2(td, y, 2, n, 0.0), "VORMIK native OOM during L=2 pattern mining hotpath"),
            (lambda: vc.mine_patterns_l3(td, y, 2, n, 0.0), "VORMIK native OOM during L=3 pattern mining hotpath"),
            (lambda: vc.mine_patterns_l2_augmented_patterns(td, y, 2, n, 0.0, []),
             "VORMIK native OOM during L=2 augmented_patterns hot path"),
            (lambda: vc.mine_patterns_l2_augmented_patterns_v2(td, y, 2, n, 0.0, []),
             "VORMIK native OOM during L=2 augmented_patterns_v2 hot path"),
            (lambda: vc.mine_patterns_relaxed(td, y, 2, n, 2, 0.0, []),
             "VORMIK native OOM during relaxed pattern mining"),
        ]:
            try:
                mine()
            except MemoryError as error:
                assert str(error) == label, str(error)
            else:
                raise SystemExit("no MemoryError")
        print("ok")
        """,
        env={"VORMIK_EUCS_MIN_ITEMS": "0", "VORMIK_EUCS_MAX_DENSITY": "1",
             "VORMIK_EUCS_MAX_CELLS": "100000000000", "VORMIK_EUCS_ENABLE": "1"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_deadline_holds_while_the_threshold_is_raised(run_isolated):
    # Long rows make the threshold phase of L = -1 the costly part (every
    # contiguous run of items, less up to three of them); the deadline must
    # end it as it ends the row scan, with nothing saved.
    proc = run_isolated(
        """
        import _vormik_core as vc
        for n in (150, 300):
            rows = [[(i + 1, 1.0 + 0.01 * i) for i in range(n)]] * 2 + [[(1, 1.0)]]
            td = vc.TransactionDataCpp(rows, n)
            got = vc.mine_patterns(td, [0, 1, 0], 2, 200, -1, 0.0, timeout_s=1.0)
            assert isinstance(got, list)
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# ---------------------------------------------------------------------------
# The L=2 and L=3 hot paths against oracles written from their rules.


def hot_path_pairs(db, order, single_ig, G, keep_everywhere):
    """Per first item, its kept pairs in processing order: (y, rows, ig).

    A pair is kept when the columns differ, neither item has IG <= G (NaN
    passes), it has rows, its IG against all rows is not <= G and its rows
    duplicate no earlier kept pair of the same first item. A pair in every
    row is dropped on the L=2 path and kept (never saved) on the L=3 path.
    """
    everything = list(range(db.N))
    col = lambda x: db.item_col[x - 1]
    out = {}
    for i, x in enumerate(order):
        kept = []
        if not single_ig[x] <= G:
            for y in order[i + 1:]:
                if col(x) == col(y) or single_ig[y] <= G:
                    continue
                rows = db.rows_of([x, y])
                if not rows or (len(rows) == db.N and not keep_everywhere):
                    continue
                ig = db.ig(rows, everything)
                if ig <= G or rows in [k[1] for k in kept]:
                    continue
                kept.append((y, rows, ig))
        out[x] = kept
    return out


def oracle_hot_path(db, K, G, L):
    thr = db.riu_thresh(K)
    order = db.processing_order(thr)
    everything = list(range(db.N))
    single_ig = {x: db.ig(db.rows_of([x]), everything) for x in order}
    admissible = [(db.utility([x]), (x,), single_ig[x]) for x in order if gt(single_ig[x], G)]
    pairs = hot_path_pairs(db, order, single_ig, G, keep_everywhere=L == 3)
    for x, kept in pairs.items():
        admissible += [(db.utility([x, y]), (x, y), ig) for y, _, ig in kept if gt(ig, G)]
        if L != 3:
            continue
        x_rows = db.rows_of([x])
        for a, (y, rows_a, ig_a) in enumerate(kept):
            if ig_a <= G:
                continue
            triplets = []
            for z, rows_b, ig_b in kept[a + 1:]:
                if db.item_col[y - 1] == db.item_col[z - 1] or ig_b <= G:
                    continue
                rows = sorted(set(rows_a) & set(rows_b))
                # The triplet is judged against its first item's rows; only
                # rows with labels in range count as its own.
                counted = [r for r in rows if 0 <= db.y[r] < db.n_cls]
                ig = ig_of_counts(db.hist(x_rows), len(x_rows), db.hist(counted), len(counted))
                u = sum(db.occ[r][x] + db.occ[r][y] + db.occ[r][z] for r in rows)
                # A triplet below the threshold is not saved but still
                # covers a later one with the same rows, so that the result
                # does not depend on the threshold (K, EUCS, threads).
                if u <= 0 or ig <= G or not rows or rows in triplets:
                    continue
                triplets.append(rows)
                if gt(ig, G) and u >= thr:
                    admissible.append((u, (x, y, z), ig))
    return [e for e in admissible if e[0] > 0 and e[0] >= thr]


def ig_of_counts(parent, pn, child, cn):
    if pn < cn or cn <= 0 or pn <= 0:
        return 0.0
    if cn == pn:
        return math.nan
    return entropy(parent, pn) - (cn / pn * entropy(child, cn) + (pn - cn) / pn * entropy(parent - child, pn - cn))


@pytest.mark.parametrize("K", [1, 4, 12, 1000])
@pytest.mark.parametrize("G", [0.0, 0.02])
@pytest.mark.parametrize("L", [2, 3])
def test_hot_paths_match_oracle(db, K, G, L):
    expected = oracle_hot_path(db, K, G, L)
    direct = vc.mine_patterns_l2 if L == 2 else vc.mine_patterns_l3
    for result in (direct(db.td, db.y, db.n_cls, K, G), vc.mine_patterns(db.td, db.y, db.n_cls, K, L, G)):
        check_top_k(result, expected, K)
        assert_heap_order(result)


# More promising items than the thresholds at which the hot paths go
# parallel (64 for L = 2, 32 for L = 3); the L=3 table has enough rows that
# two triplets of one pair rarely share their rows.
PARALLEL_DBS = {2: dict(seed=21, n_rows=70, n_cols=34), 3: dict(seed=22, n_rows=300, n_cols=15)}


@pytest.fixture(scope="module", params=[2, 3], ids=["L2", "L3"])
def parallel_case(request):
    L = request.param
    db = make_db(n_cls=3, stray_labels=True, **PARALLEL_DBS[L])
    assert len(db.processing_order(db.riu_thresh(10**6))) > (64 if L == 2 else 32)
    return L, db


@pytest.mark.parametrize("K", [25, 10**6])
def test_parallel_hot_paths_match_oracle(parallel_case, two_threads, K):
    # With two threads each keeps its own pool and threshold; the merged
    # result is still the top K (any of the tied patterns at the cut-off).
    L, db = parallel_case
    expected = oracle_hot_path(db, K, 0.0, L)
    for threads in (1, 2):
        vc.openmp_set_num_threads(threads)
        result = vc.mine_patterns(db.td, db.y, 3, K, L, 0.0)
        check_top_k(result, expected, K)
        assert_heap_order(result)


@pytest.mark.parametrize(
    "env",
    [{"VORMIK_L3_PAIR_CACHE_ENABLE": "0"}, {"VORMIK_L3_PAIR_CACHE_ENABLE": "OFF"},
     {"VORMIK_L3_PAIR_CACHE_MAX_TIDS": "1"}, {"VORMIK_L3_PAIR_CACHE_MAX_TIDS": "x"}],
)
def test_pair_cache_does_not_change_results(monkeypatch, thread_count, env):
    # On one thread: with two, which of the patterns tied at the cut-off is
    # kept depends on scheduling, and this table has such ties.
    db = make_db(n_cls=3, **PARALLEL_DBS[3])
    thread_count(1)
    _check_pair_cache_env(monkeypatch, db, env)


def _check_pair_cache_env(monkeypatch, db, env):
    def run():
        return sorted((p.utility, p.items) for p in vc.mine_patterns_l3(db.td, db.y, 3, 40, 0.0))

    cached = run()
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert_same_up_to_ties_at_the_cut_off(run(), cached)


def assert_same_up_to_ties_at_the_cut_off(got, expected):
    """With more than one thread, which of several patterns of the cut-off
    utility a full pool keeps depends on scheduling: the utilities agree,
    and so does every pattern above the cut-off."""
    assert [u for u, _ in got] == [u for u, _ in expected]
    if expected:
        cut = expected[0][0]
        assert [p for p in got if p[0] > cut] == [p for p in expected if p[0] > cut]


def test_l3_eucs_density_default(monkeypatch):
    # Rows holding 15% of the promising items: EUCS is refused on the L=3
    # path (limit 0.1) and built on the L=2 path (limit 0.2); either way the
    # result is the same.
    rng = np.random.default_rng(5)
    n_items = 40
    rows = [[(int(i) + 1, 1.0) for i in rng.choice(n_items, 6, replace=False)] for _ in range(60)]
    td = vc.TransactionDataCpp(rows, n_items)
    y = rng.integers(0, 2, 60)
    monkeypatch.setenv("VORMIK_EUCS_MIN_ITEMS", "0")
    default = [sorted((p.utility, p.items) for p in mine(td, y, 2, 30, 0.0))
               for mine in (vc.mine_patterns_l2, vc.mine_patterns_l3)]
    monkeypatch.setenv("VORMIK_EUCS_ENABLE", "0")
    assert [sorted((p.utility, p.items) for p in mine(td, y, 2, 30, 0.0))
            for mine in (vc.mine_patterns_l2, vc.mine_patterns_l3)] == default


# ---------------------------------------------------------------------------
# Relaxed and augmented mining


def oracle_relaxed_l2(db, K, G, relaxed_cols):
    """(ordinary, relaxed) candidates of the L=2 relaxed procedure.

    Ordinary: (utility, items, ig) that may enter the utility pool; relaxed:
    those routed to the IG pool (any pattern touching a relaxed item).
    """
    thr = db.riu_thresh(K)
    twu = db.td.item_twu
    col = lambda x: db.item_col[x - 1]
    is_relaxed = lambda x: col(x) in relaxed_cols
    order = sorted((x for x in range(1, len(twu) + 1) if twu[x - 1] >= thr or is_relaxed(x)),
                   key=lambda x: (twu[x - 1], x))
    everything = list(range(db.N))
    ig1 = {x: db.ig(db.rows_of([x]), everything) for x in order}
    ordinary, relaxed = [], []
    for x in order:
        u = db.utility([x])
        if is_relaxed(x):
            if u > 0:
                relaxed.append((u, (x,), ig1[x]))
        elif u >= thr and u > 0 and gt(ig1[x], G):
            ordinary.append((u, (x,), ig1[x]))
    for i, x in enumerate(order):
        if not is_relaxed(x) and not gt(ig1[x], G):
            continue
        kept = []
        for y in order[i + 1:]:
            if col(x) == col(y) or (not is_relaxed(y) and not gt(ig1[y], G)):
                continue
            rows = db.rows_of([x, y])
            if not rows:
                continue
            ig = db.ig(rows, everything)
            either = is_relaxed(x) or is_relaxed(y)
            if not (gt(ig, G) or either) or rows in kept:
                continue
            kept.append(rows)
            u = db.utility([x, y])
            if either:
                if u > 0:
                    relaxed.append((u, (x, y), ig))
            elif u >= thr and u > 0 and gt(ig, G):
                ordinary.append((u, (x, y), ig))
    return ordinary, relaxed


def check_top_by_ig(result, candidates, capacity):
    """The result holds `capacity` candidates of the largest IG (NaN lowest)."""
    key = lambda ig: -math.inf if math.isnan(ig) else ig
    ranked = sorted((key(e[2]) for e in candidates), reverse=True)[:capacity]
    assert sorted((key(p.ig) for p in result), reverse=True) == pytest.approx(ranked, rel=1e-12)
    by_items = {items: u for u, items, _ in candidates}
    for p in result:
        assert by_items[tuple(p.items)] == p.utility


@pytest.mark.parametrize("K, quota, caps", [(10, 10, (1, 9)), (10, 3, (7, 3)), (1, 1, (0, 1)),
                                            (6, 0, (6, 0)), (2, 5, (1, 1))])
@pytest.mark.parametrize("relaxed_cols", [[0], [1, 3]])
@pytest.mark.parametrize("G", [0.0, 0.03])
def test_augmented_capacities_and_routing(db, K, quota, caps, relaxed_cols, G):
    got = vc.mine_patterns_l2_augmented_patterns(db.td, db.y, db.n_cls, K, G, relaxed_cols, quota)
    assert isinstance(got, vc.AugmentedPatternsResult)
    ordinary, relaxed = oracle_relaxed_l2(db, K, G, relaxed_cols)
    assert len(got.patterns) <= caps[0] and len(got.relaxed_patterns) <= caps[1]
    check_top_k(got.patterns, ordinary, caps[0])
    check_top_by_ig(got.relaxed_patterns, relaxed, caps[1])
    touches = lambda p: any(db.item_col[i - 1] in relaxed_cols for i in p.items)
    assert not any(touches(p) for p in got.patterns)
    assert all(touches(p) for p in got.relaxed_patterns)


@pytest.mark.parametrize("relaxed_cols", [[0], [2, 4], [], [5]])  # 5: an item in every row (NaN IG) on some tables
@pytest.mark.parametrize("K", [1, 7, 50])
def test_relaxed_v2_merges_both_pools_by_ig(db, relaxed_cols, K):
    ordinary, relaxed = oracle_relaxed_l2(db, K, 0.0, relaxed_cols)
    got = vc.mine_patterns_l2_augmented_patterns_v2(db.td, db.y, db.n_cls, K, 0.0, relaxed_cols)
    assert len(got) <= K
    igs = [-math.inf if math.isnan(p.ig) else p.ig for p in got]
    assert igs == sorted(igs, reverse=True)
    # Each pool keeps its best K, then the union is cut to the best K by IG.
    pools = vc.mine_patterns_l2_augmented_patterns(db.td, db.y, db.n_cls, K, 0.0, relaxed_cols, 0)
    check_top_k(pools.patterns, ordinary, K)
    same = vc.mine_patterns_relaxed(db.td, db.y, db.n_cls, K, 2, 0.0, relaxed_cols)
    assert repr([(p.utility, p.items, p.ig) for p in same]) == repr([(p.utility, p.items, p.ig) for p in got])


def test_relaxed_item_below_every_gate_is_still_saved():
    # Item 3 (column 2) has a low TWU and no IG, yet its column is relaxed.
    rows = [[(1, 1.0), (2, 1.0)]] * 6 + [[(1, 1.0), (3, 0.01)], [(2, 1.0), (3, 0.01)]] + [[(2, 1.0)]] * 4
    td = vc.TransactionDataCpp(rows, 3)
    y = [0] * 6 + [0, 1] + [1] * 4
    assert td.item_twu[2] < td.riu_thresh(2)
    got = vc.mine_patterns_l2_augmented_patterns(td, y, 2, 10, 5.0, [2], 9)
    assert got.patterns == []  # G = 5 stops every ordinary pattern
    # Its pairs would need a partner whose own IG passes G.
    assert [p.items for p in got.relaxed_patterns] == [[3]]
    for L in (2, 4):
        assert [3] in [p.items for p in vc.mine_patterns_relaxed(td, y, 2, 5, L, 5.0, [2])]


@pytest.mark.parametrize("L", [1, 3, 4, -1])
def test_generic_relaxed(db, L):
    # Without relaxed columns: the generic miner's pool, in heap order.
    plain = vc.mine_patterns_generic(db.td, db.y, db.n_cls, 9, L, 0.0)
    got = vc.mine_patterns_relaxed(db.td, db.y, db.n_cls, 9, L, 0.0, [])
    assert repr([(p.utility, p.items, p.ig) for p in got]) == repr([(p.utility, p.items, p.ig) for p in plain])
    # With relaxed columns: at most K, ordered by IG (NaN last).
    got = vc.mine_patterns_relaxed(db.td, db.y, db.n_cls, 9, L, 0.0, [0, 2])
    igs = [-math.inf if math.isnan(p.ig) else p.ig for p in got]
    assert len(got) <= 9 and igs == sorted(igs, reverse=True)


# ---------------------------------------------------------------------------
# Validation and timeouts of the hot-path and relaxed entry points

HOT_ENTRIES = {
    "mine_patterns_l2": lambda a: vc.mine_patterns_l2(a["td"], a["ytrain"], a["n_cls"], a["K"], a["G"],
                                                      timeout_s=a.get("timeout_s", 0.0)),
    "mine_patterns_l3": lambda a: vc.mine_patterns_l3(a["td"], a["ytrain"], a["n_cls"], a["K"], a["G"],
                                                      timeout_s=a.get("timeout_s", 0.0)),
    "augmented": lambda a: vc.mine_patterns_l2_augmented_patterns(
        a["td"], a["ytrain"], a["n_cls"], a["K"], a["G"], [0], 3, timeout_s=a.get("timeout_s", 0.0)),
    "augmented_v2": lambda a: vc.mine_patterns_l2_augmented_patterns_v2(
        a["td"], a["ytrain"], a["n_cls"], a["K"], a["G"], [0], timeout_s=a.get("timeout_s", 0.0)),
    "relaxed": lambda a: vc.mine_patterns_relaxed(a["td"], a["ytrain"], a["n_cls"], a["K"], 2, a["G"], [0],
                                                  timeout_s=a.get("timeout_s", 0.0)),
}


@pytest.mark.parametrize("entry", sorted(HOT_ENTRIES))
@pytest.mark.parametrize(
    "overrides, message",
    [
        (dict(ytrain=np.zeros((5, 1), dtype=int), K=0), "ytrain must be 1-D, got 2-D"),
        (dict(K=0, n_cls=1), "K must be > 0, got 0"),
        (dict(n_cls=1), "n_cls must be >= 2, got 1"),
        (dict(ytrain=[0, 1, 0]), "ytrain length 3 is shorter than the transaction count 5"),
        (dict(ytrain=[0, 2**31, 0, 1, 1]), "ytrain value 2147483648 at index 1 is outside the 32-bit label range"),
    ],
)
def test_hot_entry_validation(small, entry, overrides, message):
    args = dict(td=small.td, ytrain=small.y, n_cls=2, K=5, G=0.0)
    args.update(overrides)
    if entry == "relaxed" and message.startswith("K must"):
        message = "K (topK) must be > 0, got 0"
    with pytest.raises(ValueError) as info:
        HOT_ENTRIES[entry](args)
    assert str(info.value) == message


def test_hot_entry_specific_checks(small):
    with pytest.raises(ValueError, match=r"^relaxed_quota must be >= 0, got -1$"):
        vc.mine_patterns_l2_augmented_patterns(small.td, small.y, 2, 5, 0.0, [0], -1)
    with pytest.raises(ValueError, match=r"^L must be -1 or >= 1, got 0$"):
        vc.mine_patterns_relaxed(small.td, small.y, 2, 5, 0, 0.0, [0])
    with pytest.raises(ValueError, match=r"^G must be >= 0, got -1.000000$"):
        vc.mine_patterns_relaxed(small.td, small.y, 2, 5, 2, -1.0, [0])
    # The hot paths do not check G.
    vc.mine_patterns_l2(small.td, small.y, 2, 5, -1.0)
    vc.mine_patterns_l3(small.td, small.y, 2, 5, -1.0)
    empty = vc.TransactionDataCpp.__new__(vc.TransactionDataCpp)
    for name, run in HOT_ENTRIES.items():
        with pytest.raises(ValueError, match="holds no data"):
            run(dict(td=empty, ytrain=small.y, n_cls=2, K=5, G=0.0))
    result = vc.AugmentedPatternsResult.__new__(vc.AugmentedPatternsResult)
    for name in ("patterns", "relaxed_patterns"):
        with pytest.raises(ValueError, match="holds no data"):
            getattr(result, name)


@pytest.mark.parametrize("entry", sorted(HOT_ENTRIES))
def test_hot_entry_timeouts(many_rows, entry):
    db = many_rows
    args = dict(td=db.td, ytrain=db.y, n_cls=3, K=20, G=0.0)
    full = HOT_ENTRIES[entry](args)
    for timeout in (-1.0, math.nan, math.inf, 1e300):
        again = HOT_ENTRIES[entry](dict(args, timeout_s=timeout))
        assert type(again) is type(full)
    # A budget that expires during the row scan: empty, valid results.
    got = HOT_ENTRIES[entry](dict(args, timeout_s=1e-9))
    if entry == "augmented":
        assert got.patterns == [] and got.relaxed_patterns == []
    else:
        assert got == []


# ---------------------------------------------------------------------------
# The duplicate cover does not depend on the threshold.

# Item 3 pairs with items 13, 24 and 32 on the same rows. With EUCS on, the
# matrices skipped (3, 13) and (3, 24) below the threshold before they were
# recorded as covers, and (3, 32) was kept for K = 25 but not for K = 200 or
# with EUCS off.
ISSUE_X = np.array([
    [0.0, 2.39001206, -1.0, -1.0, 1.0], [-1.0, -6.33181891e-266, -1.0, 1.0, 5.0],
    [1.1920929e-07, -2.82499577, 0.9, -3.71524616, 1.09654344],
    [1.0, 1.9053421, 2.81141361, 6.10351562e-05, 0.9],
    [1.0, -1.10662368e-165, 0.0, 1.5359757e-276, 4.35301402], [2.28673052, -1.0, 0.0, -1.0, 5.0],
    [0.0, 2.81469993, 1.0, 3.48495105, 0.0], [-4.83425156e-33, 1.0, -1.0, -2.82192817, 4.63024869],
    [-1.0, -1.0, 0.0, -0.471435896, 1.0], [-1.0, 1.4108974e-128, 1.0, 0.0, 1.20154462e-80],
    [-2.22507386e-308, -1.0, 1.0, 0.0, -4.49421344], [4.76438007e-51, 4.44719373, -2.22507386e-308, -2.77900885, 1.0],
    [-2.19931816e-51, -1.0, -1.0, 1.0, 0.05], [1e-12, 3.69013843, 3.16954207, -1.8941465, -2.51135794],
    [3.86241942, 0.0, 0.0, 0.0, -1.62326479], [1.6099617, 4.12985782e-127, -1.37424177e-191, 0.0, 3.06734198],
    [1.0, 1.0, 1.0, 1.0, -0.511750846], [0.0, -1.0, 2.22507386e-313, -1.0, 1.0],
    [-0.673124897, 0.0464050089, 0.0, -1.0, 0.0], [-2.64971146, 7.87790446e-156, -1.0, -1.45724649, 3.45430133],
    [2.43453898, -3.14902246, -1.0, 0.0094212688, 1.0], [-1.0, 0.0, -1.0, -1.176106, 9.68378584e-250],
    [1.0, 0.01, 0.0, -1.0, 1.0], [1.57387368e-181, 1.0, 4.80692545, -1.51360817e-58, 3.6601492],
    [0.0, -1.0, 2.22044605e-16, 0.0, 0.0]])
ISSUE_Y = np.array([0, 1, 2, 1, 0, 0, 0, 2, 1, 0, 2, 2, 2, 2, 2, 2, 1, 0, 2, 0, 2, 0, 1, 0, 2])

L2_MINERS = {
    "l2": lambda td, y, K: vc.mine_patterns_l2(td, y, 2, K, 0.01),
    "mine_patterns": lambda td, y, K: vc.mine_patterns(td, y, 2, K, 2, 0.01),
    "generic": lambda td, y, K: vc.mine_patterns_generic(td, y, 2, K, 2, 0.01),
    "augmented": lambda td, y, K: vc.mine_patterns_l2_augmented_patterns(td, y, 2, K, 0.01, []).patterns,
    "augmented_v2": lambda td, y, K: vc.mine_patterns_l2_augmented_patterns_v2(td, y, 2, K, 0.01, []),
    "relaxed": lambda td, y, K: vc.mine_patterns_relaxed(td, y, 2, K, 2, 0.01, []),
}


def top_by_utility(patterns):
    return sorted(((p.utility, tuple(p.items)) for p in patterns), key=lambda e: (-e[0], e[1]))


def assert_top_k_prefix(small, large, K):
    """`small` (top K) is the start of `large` (top K' >= K), up to ties at the cut-off."""
    a, b = top_by_utility(small), top_by_utility(large)
    assert [u for u, _ in a] == [u for u, _ in b[:len(a)]]
    assert len(a) == min(K, len(b))
    if a:
        cut = a[-1][0]
        assert {i for u, i in a if u > cut} == {i for u, i in b if u > cut}


@pytest.mark.parametrize("miner", L2_MINERS.values(), ids=L2_MINERS.keys())
def test_l2_result_set_does_not_depend_on_eucs_or_k(monkeypatch, miner):
    td = vc.prepare_transactions(ISSUE_X, ISSUE_Y, -1, None, np.zeros(5), np.zeros(5), None)
    monkeypatch.setenv("VORMIK_EUCS_MIN_ITEMS", "0")
    monkeypatch.setenv("VORMIK_EUCS_MAX_DENSITY", "1")
    on = miner(td, ISSUE_Y, 25)
    assert (3, 32) not in {tuple(p.items) for p in on}  # a twin of (3, 13), which covers it
    for K in (25, 60, 200):
        assert_top_k_prefix(on, miner(td, ISSUE_Y, K), 25)
    monkeypatch.setenv("VORMIK_EUCS_ENABLE", "0")
    assert_top_k_prefix(on, miner(td, ISSUE_Y, 25), 25)
    assert_top_k_prefix(on, vc.mine_patterns_generic(td, ISSUE_Y, 2, 25, 2, 0.01), 25)
