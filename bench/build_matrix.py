"""Benchmark of the pattern-matrix builders against a SciPy baseline.

Data: a synthetic table of 1,000,000 rows and 10 numeric columns whose shift
with the binary label grows column by column, prepared with B = 5. The 500
patterns are mined from it with mine_patterns (K = 500, L = 3, G = 0.0),
which yields patterns of lengths 1 to 3. The test table is a second draw of
1,000,000 rows from the same generator.

Baseline, measured in the same run: the one-hot item matrix (rows x items,
SciPy CSR) times the pattern-incidence matrix (items x patterns), entries
kept where the product equals the pattern length, as a canonical CSR matrix
(sorted indices). For the training matrix the one-hot matrix is built
beforehand from td.transactions (not timed); for the test matrix it is built
inside the timing from the raw values with NumPy (the same bin rule and
item table as the native mapping).

Each line: name  ours_s  baseline_s  ratio  peak_MiB, where ratio =
baseline_s / ours_s and peak_MiB is the growth of the process's peak
resident size during our call. Times are the best of three runs. Run by
hand: PYTHONPATH=<build dir> python bench/build_matrix.py
"""

import time

import numpy as np
import scipy.sparse as sp

import _vormik_core as vc
from benchkit import measure

N_ROWS = 1_000_000
N_COLS = 10
N_PATTERNS = 500


def make_table(n, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    X = rng.normal(0.0, 1.0, (n, N_COLS)) + y[:, None] * np.linspace(0.2, 1.0, N_COLS)
    return X, y




def incidence(patterns, n_items):
    cols = np.repeat(np.arange(len(patterns)), [len(p.items) for p in patterns])
    items = np.concatenate([np.asarray(p.items, dtype=np.int64) for p in patterns])
    inc = sp.csr_matrix((np.ones(len(items), np.int32), (items, cols)),
                        shape=(n_items + 1, len(patterns)))
    lengths = np.array([len(set(p.items)) for p in patterns], dtype=np.int32)
    return inc, lengths


def scipy_patterns(onehot, inc, lengths):
    counts = (onehot @ inc).tocsr()
    counts.data = (counts.data == lengths[counts.indices]).astype(np.int8)
    counts.eliminate_zeros()
    counts.sort_indices()
    return counts


def onehot_from_transactions(td, n_items):
    rows, ids = [], []
    for r, row in enumerate(td.transactions):
        for item, _ in row:
            if item > 0:
                rows.append(r)
                ids.append(item)
    return sp.csr_matrix((np.ones(len(ids), np.int32), (rows, ids)),
                         shape=(len(td.transactions), n_items + 1))


def onehot_from_raw(X, td, n_items):
    """Maps raw numeric values onto training items with NumPy."""
    n = X.shape[0]
    id_tables = []
    for j, nb in enumerate(td.nb_col):
        table = np.zeros(nb + 1, np.int64)
        for b in range(1, nb + 1):
            table[b] = td.bn2id.get(b * td.bkey_stride + j, 0)
        id_tables.append(table)
    rows, ids = [], []
    for j in range(X.shape[1]):
        x = X[:, j]
        v = (x - td.col_min[j]) / td.col_range[j]
        edges = np.asarray(td.all_edges[j])
        code = np.searchsorted(edges[1:-1], v, side="right")
        b = np.clip(code + 1, 1, td.nb_col[j])
        item = id_tables[j][b]
        keep = np.isfinite(x) & (item > 0)
        rows.append(np.nonzero(keep)[0])
        ids.append(item[keep])
    rows, ids = np.concatenate(rows), np.concatenate(ids)
    return sp.csr_matrix((np.ones(len(ids), np.int32), (rows, ids)), shape=(n, n_items + 1))


def main():
    X, y = make_table(N_ROWS, 0)
    X_test, _ = make_table(N_ROWS, 1)
    zeros = np.zeros(N_COLS, np.uint8)
    td = vc.prepare_transactions(X, y, 5, None, zeros, zeros, None)
    start = time.perf_counter()
    patterns = vc.mine_patterns(td, y, 2, N_PATTERNS, 3, 0.0, 0.0)
    mine_s = time.perf_counter() - start
    n_items = len(td.item_iu)
    lengths = np.bincount([len(p.items) for p in patterns], minlength=4)[1:]
    print(f"# {N_ROWS} rows, {N_COLS} columns, {n_items} items, {len(patterns)} patterns "
          f"(lengths 1/2/3: {lengths[0]}/{lengths[1]}/{lengths[2]}), mined in {mine_s:.1f} s")

    inc, pat_lengths = incidence(patterns, n_items)
    onehot = onehot_from_transactions(td, n_items)
    base_train_s, base_train_peak, ref_train = measure(
        lambda: scipy_patterns(onehot, inc, pat_lengths), 2)
    base_test_s, base_test_peak, ref_test = measure(
        lambda: scipy_patterns(onehot_from_raw(X_test, td, n_items), inc, pat_lengths), 2)
    print(f"# nnz train {ref_train.nnz}, test {ref_test.nnz}; SciPy peak MiB train "
          f"{base_train_peak:.0f}, test {base_test_peak:.0f}")

    before = vc.openmp_get_max_threads()
    print("name  ours_s  baseline_s  ratio  peak_MiB")
    try:
        for threads in (1, 2):
            vc.openmp_set_num_threads(threads)
            jobs = [
                ("build_train_matrix_csr", lambda: vc.build_train_matrix_csr(td, patterns),
                 base_train_s, ref_train),
                ("build_test_matrix_csr",
                 lambda: vc.build_test_matrix_csr(X_test, td, None, patterns),
                 base_test_s, ref_test),
            ]
            for name, fn, base_s, ref in jobs:
                ours_s, peak, (indptr, indices) = measure(fn, 3)
                assert np.array_equal(indptr, ref.indptr) and np.array_equal(indices, ref.indices)
                del indptr, indices
                print(f"{name}[threads={threads}]  {ours_s:.3f}  {base_s:.3f}  "
                      f"{base_s / ours_s:.1f}  {peak:.0f}")
    finally:
        vc.openmp_set_num_threads(before)


if __name__ == "__main__":
    main()
