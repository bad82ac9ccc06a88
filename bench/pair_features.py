"""Benchmark of pair-candidate scoring and the strict top-K column filter.

Pair scoring: a table of 20,000 rows and 40 columns (normal values, every
fourth column rounded to a few levels, 2 % missing cells) with three classes
that depend on products and sums of some column pairs. Ours:
score_pair_candidates (every candidate) and score_pair_candidates_bounded
(top_k = 50). Baseline, same run: a straightforward NumPy scoring of the
same candidates (np.unique for the distinct values, the same quantile
edges, np.searchsorted for the codes, np.bincount for the class tables);
its gains must agree with ours to 1e-9.

Filter: a 1,000,000 x 2,000 sparse binary CSC matrix (0.5 % density, about
10 million stored ones; never densified) with three classes; ours:
strict_topk_filter_csc (int32 indices, top_k = 200). Baseline: SciPy computes
the per-class counts of each column's ones as X.T @ one-hot(y), then NumPy
the same information gains and the same top-K mask.

Each line: name  ours_s  baseline_s  ratio  peak_MiB (ratio = baseline_s /
ours_s; peak_MiB is the peak resident growth during our call). Run by hand:
PYTHONPATH=<build dir> python bench/pair_features.py
"""

import math

import numpy as np
import scipy.sparse as sp

import _vormik_core as vc
from benchkit import header, line, measure

PAIR_ROWS, PAIR_COLS = 20_000, 40
FILTER_ROWS, FILTER_COLS, FILTER_DENSITY, FILTER_TOP = 1_000_000, 2_000, 0.005, 200


def pair_table():
    rng = np.random.default_rng(12)
    X = rng.normal(size=(PAIR_ROWS, PAIR_COLS))
    X[:, ::4] = np.round(X[:, ::4] * 2.0)
    X[rng.random(X.shape) < 0.02] = np.nan
    signal = np.nan_to_num(X[:, 1] * X[:, 2] + X[:, 5] + X[:, 6])
    y = np.digitize(signal + rng.normal(scale=0.5, size=PAIR_ROWS), [-0.5, 0.5])
    return X, y, [f"f{j:02d}" for j in range(PAIR_COLS)]


def entropy_bits(counts, total):
    p = counts[counts > 0] / total
    return float(-np.sum(p * np.log2(p + 1e-15)))


def numpy_score_pairs(X, y, names):
    """Gains of every candidate in generation order (name, transform_ig)."""
    n_cls = max(1, int(y.max()) + 1)
    out = []
    p = X.shape[1]
    for i in range(p - 1):
        for j in range(i + 1, p):
            a, b = X[:, i], X[:, j]
            both = np.isfinite(a) & np.isfinite(b)
            with np.errstate(all="ignore"):
                feats = [a * b, np.abs(a - b), a + b, a - b]
            for op, v in enumerate(feats):
                ok = both & np.isfinite(v)
                vals, labs = v[ok], y[ok]
                m = vals.size
                if m < 3:
                    continue
                hy = entropy_bits(np.bincount(labs[labs >= 0], minlength=n_cls), m)
                distinct = np.unique(vals)
                best = 0.0
                for B in range(2, min(distinct.size, 12) + 1):
                    w = (distinct.size - 1) * np.arange(B + 1) / B
                    lo = np.floor(w)
                    frac = w - lo
                    e = (distinct[lo.astype(int)] * (1 - frac)
                         + distinct[np.ceil(w).astype(int)] * frac)
                    e = e[np.r_[True, e[1:] != e[:-1]]]
                    if e.size < 3:
                        continue
                    codes = np.searchsorted(np.sort(e[1:-1]), vals, side="right")
                    table = np.bincount(codes * n_cls + labs, minlength=(e.size - 1) * n_cls)
                    table = table.reshape(-1, n_cls)
                    totals = table.sum(axis=1)
                    ce = sum(t / m * entropy_bits(row, t) for row, t in zip(table, totals) if t > 0)
                    best = max(best, hy - ce)
                prefix = ["augmented_pair_prod__", "augmented_pair_absdiff__",
                          "augmented_pair_sum__", "augmented_pair_diff__"][op]
                out.append((prefix + names[i] + "__" + names[j], best))
    return out


def filter_matrix():
    rng = np.random.default_rng(21)
    per_col = int(FILTER_ROWS * FILTER_DENSITY)
    rows = np.sort(rng.integers(0, FILTER_ROWS, size=(FILTER_COLS, per_col)), axis=1)
    indptr = np.arange(0, FILTER_COLS * per_col + 1, per_col, dtype=np.int64)
    X = sp.csc_matrix((np.ones(rows.size, dtype=np.float32), rows.ravel(), indptr),
                      shape=(FILTER_ROWS, FILTER_COLS))
    X.sum_duplicates()
    X.data[:] = 1.0
    y = rng.integers(0, 3, size=FILTER_ROWS)
    # Make a few columns informative: their ones prefer class 2.
    for c in range(0, FILTER_COLS, 50):
        lo, hi = X.indptr[c], X.indptr[c + 1]
        y[X.indices[lo:hi][: (hi - lo) // 2]] = 2
    return X, y


def scipy_filter(X, y, top_k):
    n, p = X.shape
    k = int(y.max()) + 1
    onehot = sp.csr_matrix((np.ones(n), (np.arange(n), y)), shape=(n, k))
    ones = (X.T @ onehot).toarray()          # p x k counts of the code-1 rows
    totals = np.bincount(y, minlength=k).astype(np.float64)
    zeros = totals[None, :] - ones

    def h(rows):
        t = rows.sum(axis=1, keepdims=True)
        q = np.divide(rows, t, out=np.zeros_like(rows), where=t > 0)
        terms = np.where(rows > 0, q * np.log2(q + 1e-15), 0.0)
        return -terms.sum(axis=1), t[:, 0]

    hy = entropy_bits(totals, n)
    h0, t0 = h(zeros)
    h1, t1 = h(ones)
    scores = np.maximum(hy - (t0 / n * h0 + t1 / n * h1), 0.0)
    order = np.lexsort((np.arange(p), -scores))
    keep = np.zeros(p, dtype=np.uint8)
    keep[order[:top_k]] = 1
    return scores, keep


def main():
    header()
    X, y, names = pair_table()
    ours_s, ours_peak, ours = measure(lambda: vc.score_pair_candidates(X, y, names))
    bounded_s, bounded_peak, (bounded, total) = measure(
        lambda: vc.score_pair_candidates_bounded(X, y, names, top_k=50))
    base_s, _, base = measure(lambda: numpy_score_pairs(X, y, names))
    assert [c["name"] for c in ours] == [name for name, _ in base]
    worst = max(abs(c["transform_ig"] - g) for c, (_, g) in zip(ours, base))
    assert worst < 1e-9, worst
    want = sorted(base, key=lambda t: (-t[1], t[0]))[:50]
    assert [c["name"] for c in bounded] == [name for name, _ in want] and total == len(base)
    line(f"score_pair_candidates {PAIR_ROWS}x{PAIR_COLS}", ours_s, base_s, ours_peak,
         extra=f"({len(ours)} candidates, max |dIG| {worst:.1e})")
    line("score_pair_candidates_bounded top_k=50", bounded_s, base_s, bounded_peak)

    X, y = filter_matrix()
    data, indices, indptr = X.data, X.indices.astype(np.int32), X.indptr.astype(np.int32)
    mask = np.ones(FILTER_COLS, dtype=np.uint8)
    ours_s, ours_peak, (scores, keep) = measure(
        lambda: vc.strict_topk_filter_csc(data, indices, indptr, FILTER_ROWS, FILTER_COLS, y,
                                          mask, FILTER_TOP, 32), repeat=3)
    base_s, _, (want_scores, want_keep) = measure(lambda: scipy_filter(X, y, FILTER_TOP), repeat=3)
    assert np.allclose(scores, want_scores, rtol=0, atol=1e-12)
    assert math.isclose(keep.sum(), FILTER_TOP) and np.array_equal(keep, want_keep)
    line(f"strict_topk_filter_csc {FILTER_ROWS}x{FILTER_COLS}", ours_s, base_s, ours_peak,
         extra=f"(nnz {X.nnz})")


if __name__ == "__main__":
    main()
