"""prepare_transactions against a NumPy implementation of the same binning.

Data: 1,000,000 rows x 20 numeric columns + 2 categorical columns (20
categories each), binary labels, built from a fixed seed. The baseline does,
per numeric column: min-max scaling, one sort, linear-percentile edges,
searchsorted codes, and for B = -1 the information gain of the 19 candidate
bin counts (2..20, capped by the distinct-value count) to pick the best one.
Both runs happen in this process; the chosen bin counts and edges of every
numeric column are compared for exact equality.

Prints one line per B:  name  ours_s  baseline_s  ratio  peak_MiB  input_MiB  same_bins
(peak_MiB is the resident growth during our call, from benchkit.measure;
input_MiB is the resident size with the input data loaded).

Usage: PYTHONPATH=<build dir> python bench/prepare_transactions.py [rows]
"""

import math
import sys

import numpy as np

import _vormik_core as core
from benchkit import measure, rss_mib

N_NUM = 20
N_CAT = 2
N_CATEGORIES = 20


def make_data(n):
    rng = np.random.default_rng(20261214)
    y = rng.integers(0, 2, size=n, dtype=np.int64)
    X = np.empty((n, N_NUM + N_CAT), dtype=np.float64)
    for j in range(N_NUM):
        signal = (j % 5) * 0.25 * y
        if j % 4 == 3:  # a few integer-valued (but numeric) columns with ties
            X[:, j] = np.round(rng.normal(0, 3, size=n) + signal)
        else:
            X[:, j] = rng.normal(0, 1, size=n) + signal
    X[:, N_NUM:] = 0.0
    cats = []
    for _ in range(N_CAT):
        codes = (rng.integers(0, N_CATEGORIES, size=n) + y * rng.integers(0, 2, size=n)) % N_CATEGORIES
        cats.append(np.array([f"c{k:02d}" for k in range(N_CATEGORIES)])[codes])
    X_cat_raw = [None] * N_NUM + cats
    is_cat = np.array([0] * N_NUM + [1] * N_CAT, dtype=np.uint8)
    return X, y, X_cat_raw, is_cat


def edges_of(s, nb):
    m = len(s)
    if m == 0:
        return np.array([0.0, 1.0])
    edges = []
    if nb >= 1:
        for i in range(nb + 1):
            pos = ((100.0 / nb) * i / 100.0) * (m - 1)
            idx = min(int(pos), m - 1)
            frac = pos - idx
            hi = float(s[min(m - 1, idx + 1)])
            lo = float(s[idx])
            edges.append(math.fma(frac, hi - lo, lo))
    edges = np.unique(np.array(edges, dtype=np.float64))
    if len(edges) < 2:
        edges = np.array([float(s[0]), float(s[0]) + 1e-9])
    return edges


def entropy(counts, total):
    h = 0.0
    for c in counts:
        if c > 0:
            p = c / total
            h -= p * math.log(p)
    return max(h, 0.0)


def info_gain(codes, y, n_bins, n_cls, h_y):
    table = np.bincount(codes * n_cls + y, minlength=n_bins * n_cls).reshape(n_bins, n_cls)
    n = len(y)
    weighted = 0.0
    for row in table.tolist():
        size = sum(row)
        if size:
            weighted += (size / n) * entropy(row, size)
    return h_y - weighted


def baseline(X, y, B):
    """Chosen bin count and edges of every numeric column, NumPy only."""
    n_cls = int(y.max()) + 1
    h_y = entropy(np.bincount(y, minlength=n_cls).tolist(), len(y))
    out = []
    for j in range(N_NUM):
        x = X[:, j]
        lo, hi = x.min(), x.max()
        rng_ = hi - lo if hi > lo else 1.0
        scaled = (x - lo) / rng_
        s = np.sort(scaled)
        n_unique = int(np.count_nonzero(np.diff(s))) + 1
        cap = n_unique - 1
        if B != -1:
            nb = max(min(B, cap), 2) if min(B, cap) >= 3 else 2
        else:
            nb, best_ig = 2, 0.0
            for i in range(2, 21):
                d = min(i, cap)
                d = 2 if d < 3 else d
                e = edges_of(s, d)
                codes = np.searchsorted(e[1:-1], scaled, side="right")
                ig = info_gain(codes, y, len(e) - 1, n_cls, h_y)
                if ig > best_ig:
                    nb, best_ig = d, ig
        e = edges_of(s, nb)
        codes = np.searchsorted(e[1:-1], scaled, side="right")
        out.append((len(e) - 1, e, codes))
    return out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    X, y, X_cat_raw, is_cat = make_data(n)
    is_int = np.zeros(N_NUM + N_CAT, dtype=np.uint8)
    names = [f"f{j}" for j in range(N_NUM + N_CAT)]
    input_mib = rss_mib()
    # Ours first for both B, baselines after.
    ours = {}
    for B in (-1, 10):
        seconds, peak, td = measure(
            lambda: core.prepare_transactions(X, y, B, names, is_cat, is_int, X_cat_raw))
        ours[B] = (seconds, peak, td.nb_col, td.all_edges)
        del td
    print("name  ours_s  baseline_s  ratio  peak_MiB  input_MiB  same_bins")
    for B in (-1, 10):
        base, _, ref = measure(lambda: baseline(X, y, B))
        seconds, peak, nb_col, all_edges = ours[B]
        same = all(
            nb_col[j] == ref[j][0] and np.array_equal(np.array(all_edges[j]), ref[j][1])
            for j in range(N_NUM)
        )
        print(
            f"prepare_transactions_B{B}  {seconds:.3f}  {base:.3f}  {base / seconds:.1f}  "
            f"{peak:.0f}  {input_mib:.0f}  {same}"
        )


if __name__ == "__main__":
    main()
