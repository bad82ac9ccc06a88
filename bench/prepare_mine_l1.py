"""The fused L=1 paths against the three calls they replace.

Table: N rows x 20 numeric + 2 categorical columns, binary labels, B = 10,
K = 200, G = 0. Lines:

    name  ours_s  baseline_s  ratio  peak_MiB

Times are medians of REPEAT calls; ours and the baseline's calls take turns
within each repeat (the machine may be shared: compare the ratios, which are
measured in the same run).

- fused+csr: ours is prepare_and_mine_l1 followed by L1FitResult.get_csr, the
  baseline prepare_transactions + mine_patterns(L=1) + build_train_matrix_csr
  on the same table (ratio above 1: the fused path is faster), on 1 and on 2
  threads. The stages line below it gives each stage's own time: the fused
  call and get_csr, then preparation, mining and the CSR build.
- fixed+csr: the same for prepare_and_mine_l1_fixed_numeric on the 20 numeric
  columns against the three calls on those columns.
- get_csr: L1FitResult.get_csr against build_train_matrix_csr of the same
  matrix (the fused fit's patterns are the mined ones).
- select_adaptive_bins (candidates 2..20, ratio 0.01): ours with sample
  fraction 0.2, the baseline with 1.0; the chosen bin counts are listed.

The script then checks that the fused and the unfused paths give the same
items, the same patterns in the same order up to near-ties in utility
(preparation rounds item utilities to six decimals), and the same matrix.

Run by hand:  PYTHONPATH=build/<dir> python bench/prepare_mine_l1.py [n_rows]
"""

import os
import statistics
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
REPEAT = 5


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


def stages(ours, baseline):
    """One line: each stage's seconds, ours then the baseline's."""
    text = lambda stages: "  ".join(f"{label} {seconds:.4f}" for label, seconds in stages)
    print(f"  stages: {text(ours)}  |  {text(baseline)}")


def compare_three_calls(name, fused_call, X, y, is_cat, is_int, cats, n, threads):
    """The fused call + get_csr against the three calls; returns both results.
    The five stages are timed in turn within each repeat, so that both sides
    see the same load of a shared machine."""
    times = {stage: [] for stage in ("fit", "get_csr", "prepare", "mine_L1", "csr")}
    peak = 0.0
    for _ in range(REPEAT):
        t, p, fit = measure(fused_call)
        times["fit"].append(t)
        peak = max(peak, p)
        times["get_csr"].append(measure(lambda: fit.get_csr(n, len(fit.patterns)))[0])
        t, _, td = measure(lambda: vc.prepare_transactions(X, y, B, None, is_cat, is_int, cats))
        times["prepare"].append(t)
        t, _, mined = measure(lambda: vc.mine_patterns(td, y, 2, K, 1, G))
        times["mine_L1"].append(t)
        times["csr"].append(measure(lambda: vc.build_train_matrix_csr(td, mined))[0])
    median = {stage: statistics.median(values) for stage, values in times.items()}
    ours = median["fit"] + median["get_csr"]
    base = median["prepare"] + median["mine_L1"] + median["csr"]
    line(f"{name} n={n} threads={threads}", ours, base, peak)
    stages([(s, median[s]) for s in ("fit", "get_csr")],
           [(s, median[s]) for s in ("prepare", "mine_L1", "csr")])
    return fit, td, mined


def coo_pairs(rows, cols):
    order = np.lexsort((cols, rows))
    return rows[order], cols[order]


def agreement(result, td, mined, n):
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
    urows, ucols = vc.build_train_matrix(td, mined)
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


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else N
    X, y, cats = table(n)
    p = X.shape[1]
    is_cat = np.array([0] * P_NUM + [1, 1], np.uint8)
    is_int = np.zeros(p, np.uint8)
    Xn = np.ascontiguousarray(X[:, :P_NUM])
    header()

    previous = vc.openmp_get_max_threads()
    try:
        for threads in (1, 2):
            vc.openmp_set_num_threads(threads)
            fit, td, mined = compare_three_calls(
                "fused+csr",
                lambda: vc.prepare_and_mine_l1(X, y, B, None, is_cat, is_int, cats, K=K, G=G),
                X, y, is_cat, is_int, cats, n, threads)
            compare_three_calls(
                "fixed+csr",
                lambda: vc.prepare_and_mine_l1_fixed_numeric(Xn, y, B, None, is_int[:P_NUM], K=K, G=G),
                Xn, y, is_cat[:P_NUM], is_int[:P_NUM], None, n, threads)
            pairs = [(measure(lambda: fit.get_csr(n, len(fit.patterns))),
                      measure(lambda: vc.build_train_matrix_csr(td, mined))) for _ in range(REPEAT)]
            t_ours = statistics.median(o[0] for o, _ in pairs)
            t_base = statistics.median(b[0] for _, b in pairs)
            line(f"get_csr vs build_train_matrix_csr threads={threads}", t_ours, t_base,
                 max(o[1] for o, _ in pairs))
    finally:
        vc.openmp_set_num_threads(previous)
    agreement(fit, td, mined, n)

    candidates = list(range(2, 21))
    chosen, times = {}, {}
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
