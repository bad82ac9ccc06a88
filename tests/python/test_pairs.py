import math

import numpy as np
import pytest

import _vormik_core as vc
import pair_oracle as oracle


def mixed_table(n, p, n_cls, seed, negative_labels=False):
    """Columns of continuous values, small integers (ties) and some NaN/inf."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, 1::3] = rng.integers(0, 4, size=(n, len(range(1, p, 3))))
    holes = rng.random(size=(n, p)) < 0.08
    X[holes] = np.nan
    X[rng.random(size=(n, p)) < 0.03] = np.inf
    y = rng.integers(0, n_cls, size=n)
    if negative_labels:
        y[rng.random(size=n) < 0.1] = -1
    return X, y


NAMES = ["x0", "b1", "a2", "x3", "c4"]

TABLES = {
    "two_classes": dict(n=40, p=4, n_cls=2, seed=1),
    "three_classes_negative_labels": dict(n=45, p=5, n_cls=3, seed=2, negative_labels=True),
    "twelve_classes": dict(n=60, p=3, n_cls=12, seed=3),
    "hundred_classes": dict(n=300, p=3, n_cls=100, seed=4),
    "four_hundred_classes": dict(n=900, p=3, n_cls=400, seed=5),
}


@pytest.fixture(params=sorted(TABLES))
def table(request):
    X, y = mixed_table(**TABLES[request.param])
    return X, y, NAMES[: X.shape[1]]


def assert_candidates_equal(got, want):
    assert [c["name"] for c in got] == [c["name"] for c in want]
    for g, w in zip(got, want):
        assert list(g) == list(w)
        assert g == w


# ---------------------------------------------------------------------------
# Candidate scoring


def test_scores_match_the_definition(table):
    X, y, names = table
    assert_candidates_equal(vc.score_pair_candidates(X, y, names),
                            oracle.score_pair_candidates(X, y, names))


@pytest.mark.parametrize("top_k", [-1, 0, 1, 5, 10_000])
def test_bounded_scoring_keeps_the_sorted_best(table, top_k):
    X, y, names = table
    everything = oracle.score_pair_candidates(X, y, names)
    got, total = vc.score_pair_candidates_bounded(X, y, names, top_k=top_k)
    assert total == len(everything)
    want = oracle.best_first(everything)
    assert_candidates_equal(got, want if top_k < 0 else want[:top_k])


def test_candidate_edge_cases():
    # Fewer than two columns: nothing, total 0.
    assert vc.score_pair_candidates_bounded(np.ones((5, 1)), np.zeros(5), ["a"]) == ([], 0)
    # Only two rows where both values are finite: no candidate at all.
    X = np.array([[1.0, 2.0], [3.0, np.nan], [2.0, 5.0], [np.inf, 1.0]])
    assert vc.score_pair_candidates(X, np.array([0, 1, 0, 1]), ["a", "b"]) == []
    # A feature with one distinct value gains nothing and has no edges.
    X = np.array([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]])
    diff = [c for c in vc.score_pair_candidates(X, np.array([0, 1, 0]), ["a", "b"])
            if c["operation"] in ("absolute_difference", "signed_difference")]
    assert [(c["transform_ig"], c["transform_bin_edges"]) for c in diff] == [(0.0, None)] * 2


def test_equal_gains_are_ordered_by_name():
    X = np.array([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]])
    got, _ = vc.score_pair_candidates_bounded(X, np.array([0, 0, 0]), ["a", "b"])
    assert [c["name"] for c in got] == [
        "augmented_pair_absdiff__a__b", "augmented_pair_diff__a__b",
        "augmented_pair_prod__a__b", "augmented_pair_sum__a__b"]


def test_overflowing_product_leaves_the_other_operations_eligible():
    X = np.array([[1e200, 1e200], [1.0, 2.0], [3.0, 1.0], [2.0, 2.0]])
    counts = {c["operation"]: c["eligible_count"]
              for c in vc.score_pair_candidates(X, np.array([0, 1, 0, 1]), ["a", "b"])}
    assert counts == {"product": 3, "absolute_difference": 4, "sum": 4, "signed_difference": 4}


@pytest.mark.parametrize("call", ["plain", "bounded"])
@pytest.mark.parametrize("X, y, names, message", [
    (np.ones(3), np.zeros(3), ["a"], "X must be a 2D array."),
    (np.ones((3, 2)), np.zeros((3, 1)), ["a", "b"], "y must be a 1D array."),
    (np.ones((3, 2)), np.zeros(4), ["a", "b"], "X and y row counts do not match."),
    (np.ones((3, 2)), np.zeros(3), ["a"], "col_names length does not match X columns."),
    (np.ones((3, 2)), np.array([0, 1, 2**40]), ["a", "b"],
     "y contains a label beyond the 32-bit class range."),
    (np.ones((3, 2)), np.array([0, 0.5, 1]), ["a", "b"], "y value 0.5 at index 1 is not an integer"),
])
def test_scoring_errors(call, X, y, names, message):
    fn = vc.score_pair_candidates if call == "plain" else vc.score_pair_candidates_bounded
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        fn(X, y, names)


def test_docstrings():
    assert vc.score_pair_candidates.__doc__.strip().endswith(
        "Score product/absolute-difference/sum/signed-difference pair candidates on observed "
        "source pairs with adaptive-binned IG.")
    assert vc.select_interaction_information_features.__doc__.strip().endswith(
        "Select source features for augmented pair generation using native "
        "interaction-information scoring.")
    assert vc.transform_pair_features.__doc__.strip().endswith(
        "Generate standardized augmented pair features natively; unavailable pairs use "
        "per-pair reference values.")
    assert vc.AugmentedPairCache.score_pair_candidates.__doc__.strip().endswith(
        "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring.")


# ---------------------------------------------------------------------------
# Transform


def transform_oracle(X, left, right, ops, refs, means, scales):
    out = np.empty((X.shape[0], len(left)), dtype=np.float32)
    for k in range(len(left)):
        scale = scales[k] if math.isfinite(scales[k]) and scales[k] != 0 else 1.0
        u = refs[k] if math.isfinite(refs[k]) else (means[k] if math.isfinite(means[k]) else 0.0)
        for i in range(X.shape[0]):
            x, z = float(X[i, left[k]]), float(X[i, right[k]])
            v = u
            if math.isfinite(x) and math.isfinite(z):
                check = oracle.feature_values(x, z, 3 if ops[k] == 1 else ops[k])
                if math.isfinite(check):
                    v = float(oracle.feature_values(x, z, ops[k]))
            with np.errstate(over="ignore"):  # a sum of 2e200 is inf in float32
                out[i, k] = np.float32((v - means[k]) / scale)
    return out


def test_transform_matches_the_definition():
    X = np.array([[1.0, 2.0, -3.0], [1e200, 1e200, 0.5], [np.nan, 1.0, 2.0],
                  [4.0, -1.0, np.inf], [0.25, 8.0, 3.0]])
    left = np.array([0, 0, 0, 0, 1, 2, 0])
    right = np.array([1, 1, 1, 1, 2, 0, 1])
    ops = np.array([0, 1, 2, 3, 0, 3, 0])
    refs = np.array([0.5, np.nan, np.nan, 7.0, 1.0, 2.0, -1.0])
    means = np.array([0.1, 0.2, np.nan, -1.0, 0.0, 1.0, 0.0])
    scales = np.array([2.0, 0.0, np.nan, np.inf, -3.0, 1.5, 1.0])
    got = vc.transform_pair_features(X, left, right, ops, refs, means, scales)
    assert got.dtype == np.float32 and got.shape == (5, 7)
    want = transform_oracle(X, left, right, ops, refs, means, scales)
    np.testing.assert_array_equal(got, want)
    # The overflowing product of row 1 takes its reference value; the sum and
    # the differences of the same pair are computed.
    assert got[1, 0] == np.float32((0.5 - 0.1) / 2.0)
    assert got[1, 3] == np.float32(0.0 - -1.0)


def test_transform_without_features():
    empty = np.array([], dtype=np.int64)
    out = vc.transform_pair_features(np.ones((4, 2)), empty, empty, empty, empty * 1.0,
                                     empty * 1.0, empty * 1.0)
    assert out.shape == (4, 0) and out.dtype == np.float32


@pytest.mark.parametrize("op, left, right, error, message", [
    (-1, 0, 1, ValueError, "Unknown augmented pair op code."),
    (4, 0, 1, ValueError, "Unknown augmented pair op code."),
    # Checked before narrowing: 256 must not wrap round to the product.
    (256, 0, 1, ValueError, "Unknown augmented pair op code."),
    (2**32, 0, 1, ValueError, "Unknown augmented pair op code."),
    (0, 0, 2, IndexError, "Pair index out of bounds."),
    (0, -1, 1, IndexError, "Pair index out of bounds."),
    (0, 2**32, 1, IndexError, "Pair index out of bounds."),
    (1.5, 0, 1, ValueError, "op_codes value 1.5 at index 1 is not an integer"),
    (0, 0, 1.25, ValueError, "right_indices value 1.25 at index 1 is not an integer"),
])
def test_transform_refuses_bad_features(op, left, right, error, message):
    one = np.array([1.0])
    with pytest.raises(error, match="^" + message.replace(".", r"\.") + "$"):
        vc.transform_pair_features(np.ones((3, 2)), np.array([0, left]), np.array([1, right]),
                                   np.array([0, op]), np.r_[one, one], np.r_[one, one],
                                   np.r_[one, one])


@pytest.mark.parametrize("args, message", [
    ((np.ones(3), [0], [1], [0], [0.0], [0.0], [1.0]), "X must be a 2D array."),
    ((np.ones((3, 2)), [[0]], [1], [0], [0.0], [0.0], [1.0]),
     "Pair transform metadata arrays must be 1D."),
    ((np.ones((3, 2)), [0], [1], [0], [0.0], [0.0, 1.0], [1.0]), "Array lengths do not match."),
])
def test_transform_shape_errors(args, message):
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        vc.transform_pair_features(*[np.asarray(a) for a in args])


# ---------------------------------------------------------------------------
# Interaction-information selection


@pytest.mark.parametrize("aug", [1, 3, 5, 9])
@pytest.mark.parametrize("partner", [None, 0, 2, 4, 5])
def test_selection_matches_the_definition(aug, partner):
    rng = np.random.default_rng(7)
    X = rng.normal(size=(80, 5))
    X[:, 3] = rng.integers(0, 3, size=80)
    X[rng.random(size=80) < 0.1, 1] = np.nan
    y = ((X[:, 0] > 0) ^ (X[:, 2] > 0)).astype(int)
    y[:5] = -2
    names = ["e", "d", "c", "b", "a"]
    got = vc.select_interaction_information_features(X, y, names, aug, partner)
    assert got == oracle.select_interaction_information(X, y, names, aug, partner)


def test_partner_pool_is_the_seeded_shuffle():
    # With a pool of 2 out of 6 columns only pairs touching the pool are
    # evaluated: an XOR partner outside the pool goes unseen.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(120, 6))
    y = ((X[:, 0] > 0) ^ (X[:, 5] > 0)).astype(int)
    names = [f"c{j}" for j in range(6)]
    pool = oracle.mt19937_pool(6, 2)
    got = vc.select_interaction_information_features(X, y, names, 6, 2)
    assert got == oracle.select_interaction_information(X, y, names, 6, 2)
    assert got == vc.select_interaction_information_features(X, y, names, 6, 2)
    partners = {d["name"]: d["best_partner"] for d in got}
    for j in range(6):
        if partners[names[j]] is not None:
            assert j in pool or names.index(partners[names[j]]) in pool


def test_selection_edge_cases():
    X = np.random.default_rng(0).normal(size=(20, 3))
    names = ["b", "c", "a"]
    assert vc.select_interaction_information_features(X, np.zeros(20), names, 0) == []
    # Constant labels: all scores and gains 0, ordered by name.
    got = vc.select_interaction_information_features(X, np.ones(20), names, 3)
    assert [(d["name"], d["score"], d["marginal_ig"], d["best_partner"]) for d in got] == [
        ("a", 0.0, 0.0, None), ("b", 0.0, 0.0, None), ("c", 0.0, 0.0, None)]
    with pytest.raises(ValueError, match=r"^X and y row counts do not match\.$"):
        vc.select_interaction_information_features(X, np.zeros(19), names, 2)
    with pytest.raises(ValueError, match=r"^col_names length does not match X columns\.$"):
        vc.select_interaction_information_features(X, np.zeros(20), names[:2], 2)
    with pytest.raises(ValueError):
        vc.select_interaction_information_features(X[:, 0], np.zeros(20), names, 2)
    with pytest.raises(TypeError, match=r"^ii_partner_size must be an int, got float$"):
        vc.select_interaction_information_features(X, np.zeros(20), names, 2, 1.5)
    with pytest.raises(OverflowError, match=r"^ii_partner_size 18446744073709551616 is outside"):
        vc.select_interaction_information_features(X, np.zeros(20), names, 2, 2**64)


# ---------------------------------------------------------------------------
# Pair-aware bin counts


def pair_aware_table():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(90, 4))
    X[rng.random(size=90) < 0.1, 2] = np.nan
    y = ((X[:, 0] > 0.3) ^ (X[:, 1] > -0.2)).astype(int) + (X[:, 3] > 1).astype(int)
    return X, y, ["p", "q", "r", "s"]


@pytest.mark.parametrize("candidates, pairs, min_ratio, pair_ratio, max_bins", [
    ([8, 4, 4, 2], [(0, 1)], 0.1, 0.9, 4),
    ([8, 4, 2], [(0, 1), (2, 0), (2, 2), (7, 1)], 0.0, 1.5, 1),
    ([3, 5, 16], [(1, 3), (3, 1)], 0.5, 0.95, 16),
    ([-2, 3], [(0, 1)], 0.0, 1.5, 3),
])
def test_pair_aware_bins_match_the_definition(candidates, pairs, min_ratio, pair_ratio, max_bins):
    X, y, names = pair_aware_table()
    got = vc.select_pair_aware_adaptive_bins(X, y, names, candidates, pairs, min_ratio,
                                             pair_ratio, max_bins)
    want = oracle.select_pair_aware_adaptive_bins(X, y, names, candidates, pairs, min_ratio,
                                                  pair_ratio, max_bins)
    assert got == want
    assert list(got) == ["chosen_b", "scores", "evidence"]
    assert list(got["evidence"]["p"]) == list(want["evidence"]["p"])


def test_pair_aware_candidate_lists():
    X, y, names = pair_aware_table()
    got = vc.select_pair_aware_adaptive_bins(X, y, names, [8, 4, 4, 2], [(0, 1), (2, 2)],
                                             0.1, 0.9, 4)
    assert list(got["scores"]["p"]) == [2, 4]
    assert list(got["scores"]["r"]) == [2, 4, 8]  # (2, 2) is ignored: r stays marginal
    assert got["evidence"]["r"]["mode"] == "marginal"
    got = vc.select_pair_aware_adaptive_bins(X, y, names, [8, 4, 2], [(0, 1)], 0.1, 0.9, 1)
    assert list(got["scores"]["p"]) == [2, 4, 8]


def test_pair_aware_edge_cases():
    X, y, names = pair_aware_table()
    assert vc.select_pair_aware_adaptive_bins(X, y, names[:1], [], [], 0.1, 0.9, 4) == {}
    assert vc.select_pair_aware_adaptive_bins(X[:0], y[:0], names[:1], [2], [], 0.1, 0.9, 4) == {}
    with pytest.raises(ValueError, match=r"^col_names length does not match X columns\.$"):
        vc.select_pair_aware_adaptive_bins(X, y, names[:1], [2], [], 0.1, 0.9, 4)
    # A shorter y would be read past its end: refused.
    with pytest.raises(ValueError, match=r"^X and y row counts do not match\.$"):
        vc.select_pair_aware_adaptive_bins(X, y[:10], names, [2], [], 0.1, 0.9, 4)
    # A column whose scores are all 0 takes the smallest candidate.
    got = vc.select_pair_aware_adaptive_bins(X, np.zeros(90), names, [6, 3], [], 0.1, 0.9, 4)
    assert got["chosen_b"] == {name: 3 for name in names}


# ---------------------------------------------------------------------------
# The cache

ZERO_STATS = dict.fromkeys(["select_requests", "select_hits", "select_misses", "select_entries",
                            "score_requests", "score_hits", "score_misses", "score_entries"], 0)


def test_cache_statistics_and_identity():
    X, y, names = pair_aware_table()
    cache = vc.AugmentedPairCache()
    assert cache.stats() == ZERO_STATS and list(cache.stats()) == list(ZERO_STATS)
    first = cache.score_pair_candidates(X, y, names)
    second = cache.score_pair_candidates(X, y, names)
    assert second is first
    assert first == vc.score_pair_candidates_bounded(X, y, names)
    stats = cache.stats()
    assert (stats["score_requests"], stats["score_misses"], stats["score_hits"],
            stats["score_entries"]) == (2, 1, 1, 1)
    # Equal values in another layout or dtype give the same key.
    assert cache.score_pair_candidates(np.asfortranarray(X), y.astype(np.int8), names) is first

    sel = cache.select_interaction_information_features(X, y, names, 3, 0)
    assert sel == vc.select_interaction_information_features(X, y, names, 3, 0)
    assert cache.select_interaction_information_features(X, y, names, 3, 0) is sel
    # None and 0 are different keys, as is a changed byte of X or top_k.
    assert cache.select_interaction_information_features(X, y, names, 3) is not sel
    changed = X.copy()
    changed[5, 0] = np.nextafter(changed[5, 0], np.inf)
    assert cache.score_pair_candidates(changed, y, names) is not first
    assert cache.score_pair_candidates(X, y, names, top_k=3) is not first
    assert cache.stats() == {"select_requests": 3, "select_hits": 1, "select_misses": 2,
                             "select_entries": 2, "score_requests": 5, "score_hits": 2,
                             "score_misses": 3, "score_entries": 3}
    cache.clear()
    assert cache.stats() == ZERO_STATS


def test_cache_errors_leave_no_entry():
    X, y, names = pair_aware_table()
    cache = vc.AugmentedPairCache()
    with pytest.raises(ValueError, match=r"^X must be a 2D array\.$"):
        cache.score_pair_candidates(X[:, 0], y, names)
    with pytest.raises(ValueError, match=r"^y must be a 1D array\.$"):
        cache.select_interaction_information_features(X, y[:, None], names, 2)
    with pytest.raises(TypeError, match="ii_partner_size"):  # refused while the key is built
        cache.select_interaction_information_features(X, y, names, 2, "3")
    assert cache.stats() == ZERO_STATS
    with pytest.raises(ValueError, match=r"^col_names length does not match X columns\.$"):
        cache.score_pair_candidates(X, y, names[:2])
    stats = cache.stats()
    assert (stats["score_requests"], stats["score_misses"], stats["score_entries"]) == (1, 1, 0)


def test_cache_without_state_refuses_use():
    empty = vc.AugmentedPairCache.__new__(vc.AugmentedPairCache)
    X, y, names = pair_aware_table()
    calls = [lambda: empty.stats(), lambda: empty.clear(),
             lambda: empty.score_pair_candidates(X, y, names),
             lambda: empty.select_interaction_information_features(X, y, names, 2)]
    for call in calls:
        with pytest.raises(ValueError, match="holds no data"):
            call()
    cache = vc.AugmentedPairCache()
    with pytest.raises(TypeError, match="already initialised"):
        cache.__init__()
