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
  L = 3 on the same data (one thread each), on every size up to 200,000 rows
  (the table above and a 200,000-row one); the target ratio is >= 3.
  The SciPy baseline runs on the smallest size only.
- "threads L=.. n=..": one thread (baseline column) against two threads.
- "rows L=.. n0->n": the ratio column holds the time per doubling of the
  rows, (time(n) / time(n0)) ** (1 / log2(n / n0)), on one thread (linear in
  rows: 2; target <= 2.2).
Each figure is printed twice: wall seconds, then ("cpu") CPU seconds of the
process over all threads, which a machine shared with other work disturbs
less. Sizes above 100,000 rows are timed best of two, smaller ones best of five.

Run by hand:  PYTHONPATH=build/<dir> python bench/mine_l2_l3.py [n ...]
"""

import math
import os
import sys
import time

# NumPy's BLAS keeps worker threads of its own; on a two-core machine they
# would compete with the module's threads being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import scipy.sparse as sp

import _vormik_core as vc
from benchkit import header, line, measure, mining_table

P = 30
B = 5
K = 200
G = 0.0
N_CLS = 3
SIZES = [50_000, 200_000, 400_000]
# Sizes up to this one also time the generic miner at L = 3.
GENERIC_L3_UP_TO = 200_000


def table(n, seed=0):
    return mining_table(n, P, seed)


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


def timed(fn, repeat=1):
    """measure() plus the best CPU seconds of the process (all threads)."""
    cpu = [float("inf")]

    def run():
        start = time.process_time()
        result = fn()
        cpu[0] = min(cpu[0], time.process_time() - start)
        return result

    wall, peak, result = measure(run, repeat=repeat)
    return wall, cpu[0], peak, result


def mine(td, y, L, threads):
    return lambda: with_threads(threads, lambda: vc.mine_patterns(td, y, N_CLS, K, L, G))


def main(sizes, with_baselines_up_to):
    header()
    names = [f"c{j}" for j in range(P)]
    zeros = np.zeros(P, dtype=np.uint8)
    first = {}
    for n in sizes:
        X, y = table(n)
        td = vc.prepare_transactions(X, y, B, names, zeros, zeros, None)
        repeat = 5 if n <= 100_000 else 2
        for L in (2, 3):
            # One and two threads back to back, before the baselines run.
            t1, c1, peak, pats = timed(mine(td, y, L, 1), repeat=repeat)
            t2, c2, _, _ = timed(mine(td, y, L, 2), repeat=repeat)
            scipy_baseline = L == 2 and n <= with_baselines_up_to
            generic_baseline = L == 3 and n <= max(with_baselines_up_to, GENERIC_L3_UP_TO)
            if scipy_baseline or generic_baseline:
                if L == 2:
                    onehot = one_hot(td)
                    iu, item_col = np.asarray(td.item_iu), np.asarray(td.item_col)
                    thr = td.riu_thresh(K)
                    tb, cb, _, base = timed(lambda: scipy_top_k(onehot, y, iu, item_col, thr))
                    same = np.allclose(ours_utilities(pats), base, rtol=1e-9)
                    del onehot
                else:
                    tb, cb, _, gen = timed(lambda: with_threads(1, lambda: vc.mine_patterns_generic(
                        td, y, N_CLS, K, 3, G)), repeat=repeat)  # noqa: F821 (called before the del below)
                    same = sorted(p.utility for p in pats) == sorted(p.utility for p in gen)
                line(f"L={L} n={n}", t1, tb, peak, extra=f"same={same} patterns={len(pats)}")
                line(f"L={L} n={n} cpu", c1, cb)
            line(f"threads L={L} n={n}", t2, t1)
            line(f"threads L={L} n={n} cpu", c2, c1, ratio=c1 / c2 if c2 > 0 else float("inf"),
                 extra="ratio: cpu(1) / cpu(2), 1 at perfect scaling")
            if L in first:
                n0, w0, cpu0 = first[L]
                doublings = math.log2(n / n0)
                line(f"rows L={L} n={n0}->{n}", t1, w0, ratio=(t1 / w0) ** (1 / doublings),
                     extra="ratio: time per doubling of the rows")
                line(f"rows L={L} n={n0}->{n} cpu", c1, cpu0, ratio=(c1 / cpu0) ** (1 / doublings))
            else:
                first[L] = (n, t1, c1)
        del td


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:]]
    main(args or SIZES, with_baselines_up_to=min(args or SIZES))
