"""Pair and triplet mining against a SciPy user's baseline and the generic miner.

Databases come from prepare_transactions on synthetic tables of n rows x 30
numeric columns with 3-class labels (B = 5, K = 200, G = 0). Lines:

    name  ours_s  baseline_s  ratio  peak_MiB

- "L=2 n=..": mine_patterns with L = 2 on one thread against the SciPy
  baseline: a one-hot item matrix X, supports from X.T @ X, class counts from
  X.T @ (X * [y == c]), the utility, IG, column and G rules applied to every
  pair, and the top K of singles and pairs. "same" says whether both found
  the same K utilities.
- "L=3 n=..": mine_patterns with L = 3 against mine_patterns_generic with
  L = 3 on the same data (one thread each).
- "threads L=.. n=..": one thread (baseline column) against two threads.
- "rows L=.. n=..": the ratio column holds time(n) / time(n/2) on one thread
  (linear in rows: <= 2.2).

Run by hand:  PYTHONPATH=build/<dir> python bench/mine_l2_l3.py [n ...]
"""

import math
import sys

import numpy as np
import scipy.sparse as sp

import _vormik_core as vc
from benchkit import header, line, measure

P = 30
B = 5
K = 200
G = 0.0
N_CLS = 3
SIZES = [50_000, 100_000, 200_000, 400_000]


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, P))
    X[:, 5:10] = np.exp(X[:, 5:10])
    score = X[:, 0] - 0.8 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + 0.3 * np.log(X[:, 5])
    score = score + rng.logistic(size=n)
    y = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3])).astype(np.int64)
    return np.ascontiguousarray(X), y


def one_hot(td):
    """Rows x items CSR matrix of the database (built outside the timing)."""
    rows, cols = [], []
    for r, row in enumerate(td.transactions):
        for item, _ in row:
            if item > 0:
                rows.append(r)
                cols.append(item - 1)
    n_items = len(td.item_iu)
    data = np.ones(len(rows), dtype=np.float64)
    return sp.csr_matrix((data, (rows, cols)), shape=(len(td.transactions), n_items))


def entropy_rows(counts, totals):
    with np.errstate(divide="ignore", invalid="ignore"):
        p = counts / totals[..., None]
        h = -np.where(counts > 0, p * np.log(np.where(counts > 0, p, 1.0)), 0.0).sum(axis=-1)
    return np.maximum(h, 0.0)


def scipy_top_k(X, y, iu, item_col, riu_thr):
    """Top-K singles and pairs by utility with IG > G, from sparse products."""
    N = X.shape[0]
    support = (X.T @ X).toarray()
    per_class = np.stack([(X.T @ X.multiply((y == c)[:, None]).tocsr()).toarray() for c in range(N_CLS)],
                         axis=-1)
    all_counts = np.bincount(y, minlength=N_CLS).astype(np.float64)
    h_all = entropy_rows(all_counts[None, :], np.array([float(N)]))[0]
    d = support
    rest = all_counts - per_class
    with np.errstate(divide="ignore", invalid="ignore"):
        ig = h_all - (d / N * entropy_rows(per_class, d) + (N - d) / N * entropy_rows(rest, N - d))
    util = d * (iu[:, None] + iu[None, :])
    diag = np.arange(len(iu))
    util[diag, diag] = d[diag, diag] * iu
    ok = (d > 0) & (d < N) & (ig > G) & (util >= riu_thr) & (util > 0)
    same_col = item_col[:, None] == item_col[None, :]
    single_ok = np.diag(ok).copy()
    ok &= ~same_col & single_ok[:, None] & single_ok[None, :]
    ok[diag, diag] = single_ok
    ok = np.triu(ok)
    values = util[ok]
    return np.sort(values)[::-1][:K]


def ours_utilities(patterns):
    return np.sort(np.array([p.utility for p in patterns]))[::-1]


def with_threads(n, fn):
    before = vc.openmp_get_max_threads()
    vc.openmp_set_num_threads(n)
    try:
        return fn()
    finally:
        vc.openmp_set_num_threads(before)


def main(sizes):
    header()
    names = [f"c{j}" for j in range(P)]
    zeros = np.zeros(P, dtype=np.uint8)
    previous = {}
    for n in sizes:
        X, y = table(n)
        td = vc.prepare_transactions(X, y, B, names, zeros, zeros, None)
        onehot = one_hot(td)
        iu = np.asarray(td.item_iu)
        item_col = np.asarray(td.item_col)
        thr = td.riu_thresh(K)

        t2, peak2, pats2 = measure(lambda: with_threads(1, lambda: vc.mine_patterns(td, y, N_CLS, K, 2, G)),
                                   repeat=3)
        tb, _, base = measure(lambda: scipy_top_k(onehot, y, iu, item_col, thr))
        same = np.allclose(ours_utilities(pats2), base, rtol=1e-9)
        line(f"L=2 n={n}", t2, tb, peak2, extra=f"same={same} patterns={len(pats2)}")

        t2b, _, _ = measure(lambda: with_threads(2, lambda: vc.mine_patterns(td, y, N_CLS, K, 2, G)), repeat=3)
        line(f"threads L=2 n={n}", t2b, t2)

        t3, peak3, pats3 = measure(lambda: with_threads(1, lambda: vc.mine_patterns(td, y, N_CLS, K, 3, G)))
        tg, _, gen = measure(lambda: vc.mine_patterns_generic(td, y, N_CLS, K, 3, G))
        same3 = sorted(p.utility for p in pats3) == sorted(p.utility for p in gen)
        line(f"L=3 n={n}", t3, tg, peak3, extra=f"same={same3} patterns={len(pats3)}")
        t3b, _, _ = measure(lambda: with_threads(2, lambda: vc.mine_patterns(td, y, N_CLS, K, 3, G)))
        line(f"threads L=3 n={n}", t3b, t3)

        for L, t in ((2, t2), (3, t3)):
            prev = previous.get(L)
            if prev is not None:
                line(f"rows L={L} n={n}", t, prev, ratio=t / prev)
            previous[L] = t
        del td, onehot


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or SIZES)
