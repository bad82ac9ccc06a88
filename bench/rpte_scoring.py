"""Benchmark of the tree scoring kernels.

1. rpte_shared_child_scores on 1,000,000 rows x 64 candidate child columns
   (random bits of varied density, a random root bit and label), against a
   NumPy version in the same run: one np.bincount over the flattened
   (column, root bit, child bit, class) cell index, then the 4-cell gains
   vectorised over the columns. Both results are compared before timing.
   ratio = numpy_s / ours_s.

2. rpte_raw_pair_root_search on 10,000 rows, 24 raw columns (276 pairs, all
   searched), the four pair operations, 7 thresholds each and a pool of 64
   child splits, on 1 thread and on 2 threads. The results of both runs are
   compared. The line reads ours_s = 2 threads, baseline_s = 1 thread, so
   ratio is the speed-up of the second thread; the CPU seconds per call of
   both runs follow, since on a loaded machine the wall times alone do not
   tell whether a second core was available.

Times are the best of three runs; peak_MiB is the growth of the peak resident
size during our call. Run by hand: PYTHONPATH=<build dir> python bench/rpte_scoring.py
"""

import os
import resource
import sys

import numpy as np

import _vormik_core as vc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchkit import header, line, measure  # noqa: E402

N_ROWS = 1_000_000
N_CHILDREN = 64


def numpy_entropy_bits(neg, pos):
    total = neg + pos
    with np.errstate(divide="ignore", invalid="ignore"):
        a, b = neg / total, pos / total
        h = -np.where(neg > 0, a * np.log2(np.where(neg > 0, a, 1.0)), 0.0)
        h -= np.where(pos > 0, b * np.log2(np.where(pos > 0, b, 1.0)), 0.0)
    return np.where(total > 0, h, 0.0)


def numpy_shared_child_scores(root_bit, child_bits, y, min_samples_leaf):
    n, p = child_bits.shape
    base = 4 * (root_bit != 0).astype(np.int64) + (y != 0)
    cells = base[:, None] + 2 * (child_bits != 0) + 8 * np.arange(p)
    counts = np.bincount(cells.ravel(), minlength=8 * p).reshape(p, 8).astype(np.float64)
    neg, pos = counts[:, 0::2], counts[:, 1::2]  # cells (root, child) in order
    totals = neg + pos
    n0, n1 = neg.sum(axis=1), pos.sum(axis=1)
    parent = numpy_entropy_bits(n0, n1)
    conditional = (totals / (n0 + n1)[:, None] * numpy_entropy_bits(neg, pos)).sum(axis=1)
    gain = np.maximum(parent - conditional, 0.0)
    usable = (totals >= min_samples_leaf).all(axis=1) & (n0 > 0) & (n1 > 0)
    return np.where(usable, gain, -np.inf)


def bench_shared_child_scores():
    rng = np.random.default_rng(0)
    y = (rng.random(N_ROWS) < 0.3).astype(np.int8)
    root = (rng.random(N_ROWS) < 0.5).astype(np.uint8)
    density = rng.uniform(0.01, 0.5, N_CHILDREN)
    child = (rng.random((N_ROWS, N_CHILDREN)) < density).astype(np.uint8)
    child[:, 0] = root ^ y
    ours_s, peak, ours = measure(lambda: vc.rpte_shared_child_scores(root, child, y, 20), repeat=3)
    numpy_s, _, theirs = measure(lambda: numpy_shared_child_scores(root, child, y, 20), repeat=3)
    assert np.allclose(ours, theirs, rtol=1e-12, atol=1e-15)
    line(f"shared_child_scores {N_ROWS}x{N_CHILDREN}", ours_s, numpy_s, peak)


def search_data():
    rng = np.random.default_rng(1)
    n, q, m = 10_000, 24, 64
    X = rng.normal(size=(n, q))
    X[:, ::3] = np.round(X[:, ::3])  # some few-valued columns
    X[:, 1::6] = X[:, 1::6] > 0  # some binary columns
    y = ((X[:, 0] * X[:, 4] > 0) ^ (rng.random(n) < 0.2)).astype(np.int8)
    raw = np.arange(q, dtype=np.int32)
    thresholds = np.median(X, axis=0)
    binary = np.array([len(np.unique(X[:, j])) <= 2 for j in range(q)], dtype=np.uint8)
    pool = (X[:, rng.integers(0, q, m)] > rng.normal(size=m)).astype(np.uint8)
    return X, y, raw, thresholds, binary, pool


def bench_raw_pair_root_search():
    X, y, raw, thresholds, binary, pool = search_data()
    before = vc.openmp_get_max_threads()

    def cpu_s():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    def run(threads):
        vc.openmp_set_num_threads(threads)
        start = cpu_s()
        wall_s, peak, result = measure(lambda: vc.rpte_raw_pair_root_search(
            X, y, raw, thresholds, binary, pool, [0, 1, 2, 3], 7, 20, 400, 5, 7), repeat=3)
        return wall_s, peak, result, (cpu_s() - start) / 3

    try:
        one_s, _, one, one_cpu = run(1)
        two_s, peak, two, two_cpu = run(2)
    finally:
        vc.openmp_set_num_threads(before)
    for key in one:
        assert np.array_equal(one[key], two[key])
    # CPU seconds per call show how much of a core each run got on a shared machine.
    line(f"raw_pair_root_search 2 vs 1 thread ({len(one['a_idx'])} roots)", two_s, one_s, peak,
         extra=f"cpu_s 1 thread {one_cpu:.3f}, 2 threads {two_cpu:.3f}")


def main():
    header()
    bench_shared_child_scores()
    bench_raw_pair_root_search()


if __name__ == "__main__":
    main()
