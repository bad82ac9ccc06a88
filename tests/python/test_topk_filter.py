"""The strict top-K column filter: dense and both CSC widths against an
oracle of the definition, the tie-break and the degenerate-label rules."""

import numpy as np
import pytest
import scipy.sparse as sp

import _vormik_core as vc
import pair_oracle as oracle


def csc_parts(X, width):
    m = sp.csc_matrix(X)
    itype = np.int32 if width == 32 else np.int64
    return m.data.astype(np.float32), m.indices.astype(itype), m.indptr.astype(itype)


def run_filter(layout, X, y, mask, top_k, max_bins):
    X = np.asarray(X, dtype=np.float32)
    if layout == "dense":
        return vc.strict_topk_filter_dense(X, y, mask, top_k, max_bins)
    data, indices, indptr = csc_parts(X, 32 if layout == "csc" else 64)
    fn = vc.strict_topk_filter_csc if layout == "csc" else vc.strict_topk_filter_csc64
    return fn(data, indices, indptr, X.shape[0], X.shape[1], y, mask, top_k, max_bins)


LAYOUTS = ["dense", "csc", "csc64"]


def oracle_keep(scores, top_k):
    p = len(scores)
    keep = np.ones(p, dtype=np.uint8)
    if 0 <= top_k < p:
        order = sorted(range(p), key=lambda c: (-scores[c], c))
        keep[:] = 0
        keep[order[:top_k]] = 1
    return keep


def filter_table(seed, n=70, p=9, n_cls=3):
    rng = np.random.default_rng(seed)
    X = np.zeros((n, p), dtype=np.float32)
    X[:, :5] = (rng.random((n, 5)) < 0.3) * rng.choice([1.0, 0.5, 2.0, 0.75], size=(n, 5))
    X[:, 5:] = rng.normal(size=(n, p - 5)) * (rng.random((n, p - 5)) < 0.6)
    X[:, 8] = rng.integers(0, 3, size=n)  # few distinct values: dense ranks
    X[3, 6] = np.inf
    y = rng.integers(0, n_cls, size=n)
    y[rng.random(n) < 0.1] = -1
    mask = np.array([1, 1, 1, 1, 1, 0, 0, 0, 0], dtype=np.uint8)
    # Correlate one binary column with the labels.
    X[:, 0] = (y == 1).astype(np.float32)
    return X, y, mask


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("max_bins", [2, 3, 5, 64])
@pytest.mark.parametrize("top_k", [-1, 0, 3, 9, 20])
def test_scores_and_mask_match_the_definition(layout, max_bins, top_k):
    X, y, mask = filter_table(seed=max_bins)
    scores, keep = run_filter(layout, X, y, mask, top_k, max_bins)
    want = oracle.filter_scores(X, y, mask, max_bins)
    assert scores.dtype == np.float64 and keep.dtype == np.uint8
    np.testing.assert_array_equal(scores, want)
    np.testing.assert_array_equal(keep, oracle_keep(want, top_k))


def test_tie_goes_to_the_lower_index():
    # Columns 0 and 2 carry equal information; column 1 more.
    y = np.array([0, 0, 1, 1, 0, 1, 0, 1])
    X = np.zeros((8, 3), dtype=np.float32)
    X[:, 1] = y
    X[[0, 2], 0] = 1
    X[[0, 2], 2] = 1
    for layout in LAYOUTS:
        scores, keep = run_filter(layout, X, y, np.ones(3, np.uint8), 2, 10)
        assert scores[0] == scores[2] < scores[1]
        assert keep.tolist() == [1, 1, 0]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("labels, top_k, keep", [
    ([0] * 6, 2, [1, 1, 0, 0, 0]),          # one class: the first top_k columns
    ([0] * 6, -1, [1] * 5),
    ([-3] * 6, 0, [0] * 5),
    ([1] * 6, 2, [1] * 5),                  # two class slots, no entropy: all kept
])
def test_degenerate_labels(layout, labels, top_k, keep):
    X = np.random.default_rng(0).random((6, 5)).astype(np.float32)
    scores, got = run_filter(layout, X, np.array(labels), np.zeros(5, np.uint8), top_k, 4)
    assert scores.tolist() == [0.0] * 5
    assert got.tolist() == keep


def test_binary_threshold_and_duplicates():
    y = np.array([0, 1, 0, 1])
    X = np.array([[0.5], [0.50001], [0.0], [0.0]], dtype=np.float32)
    # 0.5 codes as 0, 0.50001 as 1: the column splits off one class-1 row.
    scores, _ = vc.strict_topk_filter_dense(X, y, np.ones(1, np.uint8), -1, 4)
    assert scores[0] == oracle.filter_scores(X, y, [1], 4)[0] > 0
    # Dense: an infinite value is not finite, so it codes as 0.
    X_inf = np.array([[0.0], [np.inf], [0.0], [0.0]], dtype=np.float32)
    assert vc.strict_topk_filter_dense(X_inf, y, np.ones(1, np.uint8), -1, 4)[0][0] == 0.0
    # CSC: a later duplicate entry of a row overwrites the earlier one, and
    # an infinite value counts as > 0.5.
    ref, _ = vc.strict_topk_filter_dense(np.array([[0], [1], [1], [0]], np.float32), y,
                                         np.ones(1, np.uint8), -1, 4)
    for fn, itype in ((vc.strict_topk_filter_csc, np.int32), (vc.strict_topk_filter_csc64, np.int64)):
        data = np.array([1.0, np.inf, 0.0, 1.0, 0.2], dtype=np.float32)
        indices = np.array([0, 1, 0, 2, 2], dtype=itype)[[0, 1, 2, 3]]
        got, _ = fn(data[:4], indices, np.array([0, 4], itype), 4, 1, y, np.ones(1, np.uint8), -1, 4)
        assert got[0] == ref[0]
        # Row 2 set then cleared: only row 1 remains.
        got, _ = fn(data, np.array([0, 1, 0, 2, 2], itype), np.array([0, 5], itype), 4, 1, y,
                    np.ones(1, np.uint8), -1, 4)
        single, _ = vc.strict_topk_filter_dense(np.array([[0], [1], [0], [0]], np.float32), y,
                                                np.ones(1, np.uint8), -1, 4)
        assert got[0] == single[0]


def test_csc_continuous_columns_with_unsorted_duplicates():
    y = np.array([0, 1, 0, 1, 2, 2])
    dense = np.array([[0.0], [3.0], [1.0], [0.0], [5.0], [-2.0]], dtype=np.float32)
    want, _ = vc.strict_topk_filter_dense(dense, y, np.zeros(1, np.uint8), -1, 3)
    data = np.array([7.0, 5.0, 3.0, 1.0, -2.0, 3.0], dtype=np.float32)
    indices = np.array([1, 4, 1, 2, 5, 1], dtype=np.int32)
    got, _ = vc.strict_topk_filter_csc(data, indices, np.array([0, 6], np.int32), 6, 1, y,
                                       np.zeros(1, np.uint8), -1, 3)
    assert got.tolist() == want.tolist()


CSC_ERRORS = [
    (dict(n_rows=-1), ValueError, "n_rows and n_cols must be non-negative."),
    (dict(n_cols=2147483647), OverflowError, "CSC dimensions exceed native scoring index limits."),
    (dict(data=[1.0, 1.0]), ValueError, "CSC data and indices lengths differ."),
    (dict(y=[0, 1]), ValueError, "y length does not match n_rows."),
    (dict(mask=[1]), ValueError, "discrete_mask length does not match n_cols."),
    (dict(indptr=[0, 1, 3]), ValueError, "indptr length does not match n_cols + 1."),
    (dict(indptr=[0, 1, 2, 2]), ValueError, "CSC offsets do not cover the data array."),
    (dict(indptr=[0, 2, 1, 3]), ValueError, "Invalid CSC indptr."),
    (dict(indices=[0, 3, 1]), ValueError, "Invalid CSC row index."),
    (dict(indices=[0, -1, 1]), ValueError, "Invalid CSC row index."),
    (dict(y=[0, 1, 2**40]), ValueError, "y contains a label beyond the 32-bit class range."),
]


@pytest.mark.parametrize("fn, itype", [(vc.strict_topk_filter_csc, np.int32),
                                       (vc.strict_topk_filter_csc64, np.int64)])
@pytest.mark.parametrize("change, error, message", CSC_ERRORS)
def test_csc_errors(fn, itype, change, error, message):
    args = dict(data=[1.0, 1.0, 1.0], indices=[0, 1, 2], indptr=[0, 1, 2, 3], n_rows=3, n_cols=3,
                y=[0, 1, 0], mask=[1, 1, 1])
    args.update(change)
    with pytest.raises(error, match="^" + message.replace(".", r"\.").replace("+", r"\+") + "$"):
        fn(np.array(args["data"], np.float32), np.array(args["indices"], itype),
           np.array(args["indptr"], itype), args["n_rows"], args["n_cols"],
           np.array(args["y"]), np.array(args["mask"], np.uint8), 1, 4)


def test_faulty_offsets_are_not_reached_with_single_class_labels():
    args = (np.ones(3, np.float32), np.array([0, 1, 2], np.int32), np.array([0, 2, 1, 3], np.int32),
            3, 3)
    with pytest.raises(ValueError, match=r"^Invalid CSC indptr\.$"):
        vc.strict_topk_filter_csc(*args, np.array([0, 1, 0]), np.ones(3, np.uint8), 1, 4)
    scores, keep = vc.strict_topk_filter_csc(*args, np.zeros(3, np.int64), np.ones(3, np.uint8), 1, 4)
    assert scores.tolist() == [0.0] * 3 and keep.tolist() == [1, 0, 0]


@pytest.mark.parametrize("args, message", [
    ((np.ones(3, np.float32), [0, 1, 0], [1], 1, 4), None),
    ((np.ones((3, 1), np.float32), [0, 1], [1], 1, 4), "y length does not match n_rows."),
    ((np.ones((3, 1), np.float32), [0, 1, 0], [1, 1], 1, 4),
     "discrete_mask length does not match n_cols."),
])
def test_dense_errors(args, message):
    X, y, mask, top_k, bins = args
    with pytest.raises(ValueError, match=None if message is None else "^" + message.replace(".", r"\.") + "$"):
        vc.strict_topk_filter_dense(X, np.array(y), np.array(mask, np.uint8), top_k, bins)


def test_empty_inputs_keep_everything():
    scores, keep = vc.strict_topk_filter_dense(np.zeros((0, 3), np.float32), np.zeros(0, np.int64),
                                               np.ones(3, np.uint8), 1, 4)
    assert scores.tolist() == [0.0] * 3 and keep.tolist() == [1] * 3
    scores, keep = vc.strict_topk_filter_csc(np.zeros(0, np.float32), np.zeros(0, np.int32),
                                             np.zeros(1, np.int32), 5, 0, np.arange(5),
                                             np.zeros(0, np.uint8), 1, 4)
    assert scores.size == 0 and keep.size == 0


@pytest.mark.parametrize("layout", LAYOUTS)
def test_wide_label_values(layout):
    # Class labels far apart (class counts sized by the largest label).
    X, y, mask = filter_table(seed=5)
    wide = np.where(y < 0, -1, np.array([0, 1000, 5000])[np.maximum(y, 0)])
    scores, keep = run_filter(layout, X, wide, mask, 4, 5)
    want = oracle.filter_scores(X, wide, mask, 5)
    np.testing.assert_array_equal(scores, want)
    np.testing.assert_array_equal(keep, oracle_keep(want, 4))
