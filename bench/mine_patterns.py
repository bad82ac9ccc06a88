"""Mining time against the number of rows.

Databases come from prepare_transactions on synthetic tables of n rows x 30
numeric columns (B = 5, binary labels). For each n, mine_patterns runs with
L = 1, 4 and -1 (K = 200, G = 0). Lines:

    name  ours_s  baseline_s  ratio  peak_MiB

For L = 1 the baseline is one NumPy pass that computes every item's support
and class histogram from the flattened transactions; for the other lengths
the ratio column holds time(n) / time(n/2) (linear in rows: <= 2.2).

Independent draws change the size of the search a little from one n to the
next (how many pairs reach the threshold), so a second series repeats the
50k table 1, 2, 4 and 8 times: the same search over more rows, which shows
the cost per row alone.

Timing and peak memory come from benchkit.measure (peak: resident growth
during the call).

Run by hand:  PYTHONPATH=build/<dir> python bench/mine_patterns.py [n ...]
"""

import sys

import numpy as np

import _vormik_core as vc
from benchkit import header, line, measure

P = 30
B = 5
K = 200
G = 0.0
SIZES = [50_000, 100_000, 200_000, 400_000]


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, P))
    X[:, 5:10] = np.exp(X[:, 5:10])  # a few skewed columns
    logit = X[:, 0] - 0.8 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + 0.3 * np.log(X[:, 5])
    y = (logit + rng.logistic(size=n) > 0).astype(np.int64)
    return np.ascontiguousarray(X), y


def flattened_transactions(td):
    """(item ids, row ids) of every item occurrence, via the pattern matrix of all single items."""
    n_items = len(td.item_iu)
    singles = []
    for x in range(1, n_items + 1):
        e = vc.PatternEntry.__new__(vc.PatternEntry)
        e.__setstate__((0.0, [x], 0.0))
        singles.append(e)
    indptr, indices = vc.build_train_matrix_csr(td, singles)
    indptr = np.asarray(indptr, dtype=np.int64)
    items = np.asarray(indices, dtype=np.int64) + 1
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    return items, rows, n_items


def numpy_pass(items, rows, y, n_items, n_cls=2):
    support = np.bincount(items, minlength=n_items + 1)
    hist = np.bincount(items * n_cls + y[rows], minlength=(n_items + 1) * n_cls)
    return support, hist.reshape(n_items + 1, n_cls)


def tiled_series(base_rows, factors):
    X, y = table(base_rows)
    names = [f"c{j}" for j in range(P)]
    zeros = np.zeros(P, dtype=np.uint8)
    previous = {}
    for f in factors:
        Xt = np.ascontiguousarray(np.vstack([X] * f))
        yt = np.concatenate([y] * f)
        td = vc.prepare_transactions(Xt, yt, B, names, zeros, zeros, None)
        for L in (4, -1):
            t, peak, pats = measure(lambda: vc.mine_patterns(td, yt, 2, K, L, G))
            prev = previous.get(L)
            line(f"tiled L={L} n={base_rows * f}", t, prev if prev is not None else float("nan"),
                 peak, ratio=t / prev if prev else float("nan"), extra=f"patterns={len(pats)}")
            previous[L] = t


def main(sizes):
    header()
    previous = {}
    for n in sizes:
        X, y = table(n)
        names = [f"c{j}" for j in range(P)]
        zeros = np.zeros(P, dtype=np.uint8)
        t_prep, peak, td = measure(lambda: vc.prepare_transactions(X, y, B, names, zeros, zeros, None))
        line(f"prepare n={n}", t_prep, float("nan"), peak, ratio=float("nan"))
        items, rows, n_items = flattened_transactions(td)
        t_np, _, _ = measure(lambda: numpy_pass(items, rows, y, n_items), repeat=3)
        for L in (1, 4, -1):
            repeat = 3 if L == 1 else 1
            t, peak, pats = measure(lambda: vc.mine_patterns(td, y, 2, K, L, G), repeat=repeat)
            if L == 1:
                base, ratio = t_np, t / t_np
            else:
                prev = previous.get(L)
                base = prev if prev is not None else float("nan")
                ratio = t / prev if prev else float("nan")
            scale = ""
            if L == 1 and previous.get(1):
                scale = f"  time(n)/time(n/2)={t / previous[1]:.2f}"
            line(f"mine L={L} n={n}", t, base, peak, ratio=ratio,
                 extra=f"patterns={len(pats)} maxlen={max((len(p.items) for p in pats), default=0)}{scale}")
            previous[L] = t


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or SIZES)
    if len(sys.argv) == 1:
        tiled_series(SIZES[0], [1, 2, 4, 8])
