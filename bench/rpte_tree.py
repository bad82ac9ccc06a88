"""Benchmark of the leaf-wise tree grower.

1. Greedy-only growth (no raw columns, so no lookahead) on 100,000 rows x 50
   columns, 32 leaves, half the rows to grow and half to probe, against
   scikit-learn's DecisionTreeClassifier (entropy criterion, best-first with
   the same leaf budget and minimum leaf size) fitted on the same grow rows in
   the same run. Acceptance thresholds are off so that both trees use their
   whole leaf budget. ratio = sklearn_s / ours_s (target: at least 0.5).

2. Full lookahead growth on 20,000 rows x 30 columns whose label mixes an
   XOR of two columns, a difference of two others and a linear part, so that
   greedy splits stall and the lookahead (augmented roots, raw-pair roots,
   pair children, a third level) runs. Stages, each on its own line with
   ours_s = the stage and baseline_s = the greedy-only growth of the same
   table (ratio = greedy_s / stage_s): the lookahead growth, the raw-pair
   root search of the root leaf alone (rpte_raw_pair_root_search with the
   growth's settings and a pool of the raw columns' median splits), and the
   application of the fitted tree to all rows.

3. Full lookahead growth on 20,000 rows x 30 columns whose label is a noisy
   XOR of two columns alone (greedy splits find nothing there), 32 leaves,
   against the greedy-only growth of the same table.

For the lookahead lines the target is ratio >= 0.2 (lookahead growth at most
5x the greedy growth of the same table), in wall time on two threads and in
CPU time on one: each lookahead line also shows cpu_ratio, the same ratio of
the best process CPU times (user + system, all threads) of the same calls,
which a busy machine disturbs less than wall time.

Times are the best of the stated runs; peak_MiB is the growth of the peak
resident size during our call. Run by hand:
PYTHONPATH=<build dir> python bench/rpte_tree.py
"""

import os
import resource
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier

import _vormik_core as vc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchkit import header, line, measure  # noqa: E402

PARAMS = dict(
    max_depth=12, max_leaf_nodes=32, min_samples_leaf=5, min_probe_leaf=2, random_state=0,
    greedy_stall_probe_ig=0.02, lookahead_min_probe_ig=0.05, lookahead_min_increment=0.03,
    lookahead_beam_width=64, lookahead_child_mode_shared=True,
    lookahead_ops=np.array([], np.int32), max_root_thresholds=7, min_weighted_probe_gain=0.01,
    raw_pair_fallback=True, raw_pair_max_candidates=400, aug_child_enabled=True,
    aug_child_max_candidates=100, use_statistical_acceptance=True, significance_alpha=0.05,
)


def grow(X, y, grow_rows, probe_rows, raw, roots, **overrides):
    p = X.shape[1]
    params = dict(PARAMS, **overrides)
    return vc.rpte_grow_tree(
        X, y, grow_rows, probe_rows, np.arange(p, dtype=np.int32), np.asarray(raw, np.int32),
        np.asarray(roots, np.int32), [[j] for j in range(p)], *params.values())


def halves(n, seed):
    order = np.random.default_rng(seed).permutation(n)
    return np.sort(order[: n // 2]).astype(np.int64), np.sort(order[n // 2:]).astype(np.int64)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def with_cpu_time(fn, times):
    """fn, noting the process CPU time of each call in `times`."""
    def timed():
        start = cpu_seconds()
        result = fn()
        times.append(cpu_seconds() - start)
        return result
    return timed


def lookahead_against_greedy(name, X, y, g, pr, raw, roots):
    """Times greedy-only growth (no raw columns, so no lookahead) and full
    lookahead growth of the same rows; prints the lookahead line and returns
    (greedy_s, tree)."""
    greedy_cpu, ours_cpu = [], []
    greedy_s, _, _ = measure(with_cpu_time(lambda: grow(X, y, g, pr, [], []), greedy_cpu), repeat=3)
    ours, peak, tree = measure(with_cpu_time(lambda: grow(X, y, g, pr, raw, roots), ours_cpu),
                               repeat=3)
    kinds = [e["kind"] for e in tree.get("growth_log", [])]
    extra = f"cpu_ratio={min(greedy_cpu) / min(ours_cpu):.3f} splits={len(kinds)} "
    extra += f"lookahead={kinds.count('lookahead')}"
    if "synthetic_specs" in tree:
        extra += f" synthetic={len(tree['synthetic_specs'])}"
    line(name, ours, greedy_s, peak, ratio=greedy_s / ours, extra=extra)
    return greedy_s, tree


def bench_greedy():
    rng = np.random.default_rng(0)
    n, p = 100_000, 50
    X = rng.normal(size=(n, p))
    y = ((X[:, 0] + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] + 0.7 * rng.normal(size=n)) > 0).astype(np.int8)
    g, pr = halves(n, 1)
    off = dict(min_weighted_probe_gain=0.0, use_statistical_acceptance=False,
               greedy_stall_probe_ig=0.0)
    ours, peak, tree = measure(lambda: grow(X, y, g, pr, [], [], **off), repeat=2)
    sk = DecisionTreeClassifier(criterion="entropy", max_leaf_nodes=32, min_samples_leaf=5,
                                max_depth=12, random_state=0)
    base, _, _ = measure(lambda: sk.fit(X[g], y[g]), repeat=2)
    line("greedy growth 100000x50, 32 leaves", ours, base, peak,
         extra=f"splits={len(tree['growth_log'])} sklearn_leaves={sk.get_n_leaves()}")


def bench_lookahead():
    rng = np.random.default_rng(2)
    n, p = 20_000, 30
    X = rng.uniform(-1, 1, size=(n, p))
    signal = ((X[:, 0] > 0) ^ (X[:, 1] > 0)).astype(float) + 0.8 * (X[:, 2] - X[:, 3] > 0.2)
    y = ((signal + 0.4 * X[:, 4] + 0.5 * rng.normal(size=n)) > 0.9).astype(np.int8)
    g, pr = halves(n, 3)
    raw = np.arange(p)
    roots = np.arange(10)
    greedy_s, tree = lookahead_against_greedy("lookahead growth 20000x30", X, y, g, pr, raw, roots)

    Xg = np.ascontiguousarray(X[g])
    thresholds = np.median(Xg, axis=0)
    pool = (Xg > thresholds).astype(np.uint8)
    search_s, peak, found = measure(lambda: vc.rpte_raw_pair_root_search(
        Xg, y[g], raw.astype(np.int32), thresholds, np.zeros(p, np.uint8), pool,
        [0, 1, 2, 3], 7, 5, 400, 5, 0), repeat=1)
    line("  stage: raw-pair root search (root)", search_s, greedy_s, peak,
         ratio=greedy_s / search_s, extra=f"candidates={len(found['a_idx'])}")

    apply_s, peak, _ = measure(lambda: vc.rpte_apply_tree(X, tree), repeat=3)
    line("  stage: rpte_apply_tree 20000 rows", apply_s, greedy_s, peak, ratio=greedy_s / apply_s)


def bench_xor():
    rng = np.random.default_rng(4)
    n, p = 20_000, 30
    X = rng.uniform(-1, 1, size=(n, p))
    y = (((X[:, 0] > 0) ^ (X[:, 1] > 0)) ^ (rng.uniform(size=n) < 0.1)).astype(np.int8)
    g, pr = halves(n, 5)
    raw = np.arange(p)
    roots = np.arange(10)
    lookahead_against_greedy("lookahead growth 20000x30 XOR", X, y, g, pr, raw, roots)


def main():
    print(f"OpenMP threads {vc.openmp_get_max_threads()}")
    header()
    bench_greedy()
    bench_lookahead()
    bench_xor()


if __name__ == "__main__":
    main()
