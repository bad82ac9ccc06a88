"""The fused L=1 paths against the unfused three calls.

Table: N rows x 20 numeric + 2 categorical columns, binary labels, B = 10,
K = 200, G = 0. Lines:

    name  ours_s  baseline_s  ratio  peak_MiB

- prepare_and_mine_l1: ours is the fused call, the baseline the three calls
  prepare_transactions + mine_patterns(L=1) + build_train_matrix on the same
  table (ratio above 1: the fused call is faster), on 1 and on 2 threads.
  The script then checks that both give the same items, the same patterns in
  the same order up to near-ties in utility (preparation rounds item
  utilities to six decimals), and the same matrix entries.
- prepare_and_mine_l1_fixed_numeric on the 20 numeric columns: ours on 2
  threads, the baseline on 1 thread (ratio = speed-up).
- select_adaptive_bins (candidates 2..20, ratio 0.01): ours with sample
  fraction 0.2, the baseline with 1.0; the chosen bin counts are listed.

Run by hand:  PYTHONPATH=build/<dir> python bench/prepare_mine_l1.py [n_rows]
"""

import os
import sys

# NumPy's BLAS keeps worker threads of its own; on a two-core machine they
# would compete with the module's threads being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import _vormik_core as vc
from benchkit import header, line, measure

N = 1_000_000
P_NUM = 20
B = 10
K = 200
G = 0.0


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, P_NUM + 2))
    X[:, 5:10] = np.exp(X[:, 5:10])
    colour = rng.integers(0, 6, size=n)
    shape = rng.integers(0, 40, size=n)
    logit = X[:, 0] - 0.8 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + 0.4 * (colour == 2) - 0.3 * (shape < 5)
    y = (logit + rng.logistic(size=n) > 0).astype(np.int64)
    X[:, P_NUM:] = 0.0
    colours = np.array(["red", "green", "blue", "teal", "plum", "gold"])[colour]
    shapes = np.char.add("s", shape.astype(str))
    cats = [None] * P_NUM + [colours, shapes]
    return np.ascontiguousarray(X), y, cats


def coo_pairs(rows, cols):
    order = np.lexsort((cols, rows))
    return rows[order], cols[order]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else N
    X, y, cats = table(n)
    p = X.shape[1]
    is_cat = np.array([0] * P_NUM + [1, 1], np.uint8)
    is_int = np.zeros(p, np.uint8)
    header()

    def fused():
        return vc.prepare_and_mine_l1(X, y, B, None, is_cat, is_int, cats, K=K, G=G)

    def unfused():
        td = vc.prepare_transactions(X, y, B, None, is_cat, is_int, cats)
        patterns = vc.mine_patterns(td, y, 2, K, 1, G)
        return td, patterns, vc.build_train_matrix(td, patterns)

    previous = vc.openmp_get_max_threads()
    try:
        for threads in (1, 2):
            vc.openmp_set_num_threads(threads)
            t_fused, peak_fused, result = measure(fused, repeat=3)
            t_unfused, _, (td, mined, (urows, ucols)) = measure(unfused, repeat=3)
            line(f"prepare_and_mine_l1 n={n} threads={threads}", t_fused, t_unfused, peak_fused)
    finally:
        vc.openmp_set_num_threads(previous)

    patterns = sorted(mined, key=lambda q: (-q.utility, q.items))
    same_items = result.td.bn2id == td.bn2id and result.td.item_col == td.item_col
    # Preparation rounds item utilities to six decimals, the fused path does
    # not: patterns whose utilities lie that close may trade places (or the
    # last slot). Every other position must hold the same item.
    fused_items = [q.items for q in result.patterns]
    unfused_items = [q.items for q in patterns]
    riu = result.td.RIU
    differing = [t for t, (a, b) in enumerate(zip(fused_items, unfused_items)) if a != b]
    near_ties = all(abs(riu[fused_items[t][0] - 1] - riu[unfused_items[t][0] - 1])
                    <= 1e-6 * n for t in differing)
    frows, fcols = result.get_coo()
    position = {tuple(q.items): t for t, q in enumerate(result.patterns)}
    remap = np.array([position.get(tuple(q.items), -1) for q in mined])
    keep = remap[ucols] >= 0
    shared = np.isin(fcols, remap[remap >= 0])
    a = coo_pairs(frows[shared], fcols[shared])
    b = coo_pairs(urows[keep], remap[ucols[keep]].astype(np.int32))
    same_matrix = all(np.array_equal(u, v) for u, v in zip(a, b))
    print(f"  agreement: items {same_items}; patterns {len(fused_items) - len(differing)} of "
          f"{len(fused_items)} identical in place, the rest near-ties {near_ties}; matrix entries of "
          f"the shared patterns {same_matrix} ({len(frows)} entries)")

    Xn = np.ascontiguousarray(X[:, :P_NUM])
    previous = vc.openmp_get_max_threads()
    try:
        times = {}
        for threads in (1, 2):
            vc.openmp_set_num_threads(threads)
            times[threads], peak, _ = measure(
                lambda: vc.prepare_and_mine_l1_fixed_numeric(Xn, y, B, None, is_int[:P_NUM], K=K, G=G),
                repeat=3,
            )
        line(f"fixed_numeric 2 vs 1 threads n={n}", times[2], times[1], peak)
    finally:
        vc.openmp_set_num_threads(previous)

    candidates = list(range(2, 21))
    chosen = {}
    for frac in (1.0, 0.2):
        times[frac], peak, selection = measure(
            lambda: vc.select_adaptive_bins(
                X, y, 2, None, is_cat, candidates, 0.01, adaptive_binning_sample_frac=frac
            )
        )
        chosen[frac] = [c.chosen_b for c in selection.cols]
    line(f"select_adaptive_bins frac 0.2 vs 1.0 n={n}", times[0.2], times[1.0], peak)
    print(f"  bin counts, fraction 1.0: {chosen[1.0]}")
    print(f"  bin counts, fraction 0.2: {chosen[0.2]}")


if __name__ == "__main__":
    main()
