"""Two threads against one, on an idle machine and with one core taken.

For every parallel entry point of the core: the median wall time of a call on
one thread and on two, first as the machine is, then while a child process
spins in a busy loop (not pinned: the scheduler places it, as another user's
process would land; `--pin CORE` pins it to one core). Both thread counts are
timed alternately within each phase, so that a change of load in the middle
touches both. Each line:

    name  two_threads_s  one_thread_s  ratio  peak_MiB  phase

ratio = one_thread_s / two_threads_s (above 1: two threads are faster). The
targets: at least 0.9 with a core busy (two threads never more than 10 %
slower), and on an idle machine close to 2 where the work is large enough to
split. After both phases the lines are printed again, worst ratio first. The
results of one and two threads are compared for equality ("same") where the
entry returns arrays, a database or patterns (mined patterns as a set: their
order may vary with the thread count).

Usage:  PYTHONPATH=<build dir> python bench/contention.py [--quick] [--repeat N]
            [--only SUBSTRING] [--pin CORE] [--busy-only | --idle-only]
--quick uses smaller tables and three repeats: a short run (about a minute).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

# NumPy's BLAS keeps worker threads of its own; they would compete with the
# module's threads being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _vormik_core as vc  # noqa: E402
from benchkit import measure, mining_table  # noqa: E402


class Spinner:
    """A child process in a busy loop for the duration of the block."""

    def __init__(self, pin):
        self.pin = pin
        self.process = None

    def __enter__(self):
        pin = "" if self.pin is None else f"import os; os.sched_setaffinity(0, {{{self.pin}}})\n"
        self.process = subprocess.Popen([sys.executable, "-c", pin + "while True:\n    pass\n"])
        time.sleep(0.3)  # let it reach its loop
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()


def prepared(n, p, B=5):
    X, y = mining_table(n, p)
    zeros = np.zeros(p, np.uint8)
    return X, y, vc.prepare_transactions(X, y, B, None, zeros, zeros, None)


def two_class_table(n, p, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    X = rng.normal(0.0, 1.0, (n, p)) + y[:, None] * np.linspace(0.2, 1.0, p)
    return X, y


def as_comparable(result):
    """Something == can compare, for the equality check of 1 and 2 threads."""
    if isinstance(result, np.ndarray):
        return ("array", result.dtype.str, result.shape, result.tobytes())
    if isinstance(result, list) and result and all(hasattr(r, "utility") for r in result):
        # Mined patterns: the same set on any thread count; their order may vary.
        return tuple(sorted(as_comparable(r) for r in result))
    if isinstance(result, (tuple, list)):
        return tuple(as_comparable(r) for r in result)
    if isinstance(result, dict):
        return tuple((k, as_comparable(v)) for k, v in sorted(result.items()))
    if hasattr(result, "items") and hasattr(result, "utility"):  # a pattern
        return ("pattern", tuple(result.items), result.utility)
    if hasattr(result, "transactions") and hasattr(result, "item_iu"):  # a database
        return ("database", as_comparable(list(map(tuple, result.transactions))),
                tuple(result.item_iu), tuple(result.item_twu))
    if isinstance(result, (int, float, str, bool, type(None))):
        return result
    return None  # not compared


def entries(quick):
    """(name, setup) pairs; setup() builds the data and returns the call."""
    big = 50_000 if quick else 200_000

    def prepare():
        X, y = mining_table(big, 30)
        zeros = np.zeros(30, np.uint8)
        return lambda: vc.prepare_transactions(X, y, -1, None, zeros, zeros, None)

    def mine(n, p, L):
        def setup():
            _, y, td = prepared(n, p)
            return lambda: vc.mine_patterns(td, y, 3, 200, L, 0.0)
        return setup

    def matrices(n_train, n_test):
        state = {}

        def ready():
            if not state:
                X, y = two_class_table(n_train, 10, 0)
                zeros = np.zeros(10, np.uint8)
                td = vc.prepare_transactions(X, y, 5, None, zeros, zeros, None)
                state["td"] = td
                state["patterns"] = vc.mine_patterns(td, y, 2, 500, 3, 0.0, 0.0)
                state["X_test"] = np.ascontiguousarray(two_class_table(n_test, 10, 1)[0])
            return state

        def train():
            s = ready()
            return lambda: vc.build_train_matrix_csr(s["td"], s["patterns"])

        def test():
            s = ready()
            return lambda: vc.build_test_matrix_csr(s["X_test"], s["td"], None, s["patterns"][:200])
        return train, test

    def root_search():
        rng = np.random.default_rng(1)
        n, q, m = 20_000, 24, 64
        X = rng.normal(size=(n, q))
        X[:, ::3] = np.round(X[:, ::3])
        X[:, 1::6] = X[:, 1::6] > 0
        y = ((X[:, 0] * X[:, 4] > 0) ^ (rng.random(n) < 0.2)).astype(np.int8)
        raw = np.arange(q, dtype=np.int32)
        thresholds = np.median(X, axis=0)
        binary = np.array([len(np.unique(X[:, j])) <= 2 for j in range(q)], dtype=np.uint8)
        pool = (X[:, rng.integers(0, q, m)] > rng.normal(size=m)).astype(np.uint8)
        return lambda: vc.rpte_raw_pair_root_search(X, y, raw, thresholds, binary, pool,
                                                    [0, 1, 2, 3], 7, 20, 400, 5, 7)

    def l1_table():
        rng = np.random.default_rng(0)
        n = big
        X = rng.standard_normal((n, 22))
        colour = rng.integers(0, 6, size=n)
        shape = rng.integers(0, 40, size=n)
        y = (X[:, 0] - 0.8 * X[:, 1] + 0.4 * (colour == 2) + rng.logistic(size=n) > 0).astype(np.int64)
        X[:, 20:] = 0.0
        cats = [None] * 20 + [np.array(["red", "green", "blue", "teal", "plum", "gold"])[colour],
                              np.char.add("s", shape.astype(str))]
        is_cat = np.array([0] * 20 + [1, 1], np.uint8)
        return np.ascontiguousarray(X), y, cats, is_cat

    def fused_l1():
        X, y, cats, is_cat = l1_table()
        is_int = np.zeros(22, np.uint8)
        return lambda: vc.prepare_and_mine_l1(X, y, 10, None, is_cat, is_int, cats, K=200, G=0.0)

    def fused_l1_numeric():
        X, y, _, _ = l1_table()
        Xn = np.ascontiguousarray(X[:, :20])
        return lambda: vc.prepare_and_mine_l1_fixed_numeric(Xn, y, 10, None, np.zeros(20, np.uint8),
                                                            K=200, G=0.0)

    def adaptive_bins():
        X, y, _, is_cat = l1_table()
        return lambda: vc.select_adaptive_bins(X, y, 2, None, is_cat, list(range(2, 21)), 0.01)

    def pair_scores():
        rng = np.random.default_rng(12)
        X = rng.normal(size=(20_000, 40))
        X[:, ::4] = np.round(X[:, ::4] * 2.0)
        X[rng.random(X.shape) < 0.02] = np.nan
        signal = np.nan_to_num(X[:, 1] * X[:, 2] + X[:, 5] + X[:, 6])
        y = np.digitize(signal + rng.normal(scale=0.5, size=20_000), [-0.5, 0.5])
        names = [f"f{j:02d}" for j in range(40)]
        return lambda: vc.score_pair_candidates(X, y, names)

    def tree_growth():
        rng = np.random.default_rng(0)
        n, p = (20_000, 20) if quick else (100_000, 50)
        X = rng.normal(size=(n, p))
        y = ((X[:, 0] + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] + 0.7 * rng.normal(size=n)) > 0).astype(np.int8)
        order = np.random.default_rng(1).permutation(n)
        grow_rows = np.sort(order[: n // 2]).astype(np.int64)
        probe_rows = np.sort(order[n // 2:]).astype(np.int64)
        params = [12, 32, 5, 2, 0, 0.0, 0.05, 0.03, 64, True, np.array([], np.int32), 7, 0.0, True,
                  400, True, 100, False, 0.05]
        empty = np.array([], np.int32)
        return lambda: vc.rpte_grow_tree(X, y, grow_rows, probe_rows, np.arange(p, dtype=np.int32),
                                         empty, empty, [[j] for j in range(p)], *params)

    train, test = matrices(200_000 if quick else 1_000_000, 50_000 if quick else 200_000)
    return [
        (f"prepare_transactions {big}x30", prepare),
        ("mine_patterns L=2 2000x20", mine(2_000, 20, 2)),
        (f"mine_patterns L=2 {big}x30", mine(big, 30, 2)),
        (f"mine_patterns L=3 {big}x30", mine(big, 30, 3)),
        (f"build_train_matrix_csr {'200k' if quick else '1M'}x500", train),
        (f"build_test_matrix_csr {'50k' if quick else '200k'}x200", test),
        ("rpte_raw_pair_root_search 20000 rows", root_search),
        (f"prepare_and_mine_l1 {big}x22", fused_l1),
        (f"prepare_and_mine_l1_fixed_numeric {big}x20", fused_l1_numeric),
        (f"select_adaptive_bins {big}x22", adaptive_bins),
        ("score_pair_candidates 20000x40", pair_scores),
        (f"rpte_grow_tree {'20000x20' if quick else '100000x50'}", tree_growth),
    ]


def time_both(call, repeat):
    """Median seconds on 1 and on 2 threads (alternating), peak MiB on 2,
    and whether both thread counts gave equal results."""
    times = {1: [], 2: []}
    results = {}
    peak = 0.0
    for _ in range(repeat):
        for threads in (1, 2):
            vc.openmp_set_num_threads(threads)
            seconds, grown, result = measure(call)
            times[threads].append(seconds)
            if threads == 2:
                peak = max(peak, grown)
            results[threads] = as_comparable(result)
            del result
    same = results[1] == results[2]
    return statistics.median(times[1]), statistics.median(times[2]), peak, same


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeat", type=int, default=None)
    parser.add_argument("--only", default=None)
    parser.add_argument("--pin", type=int, default=None)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--busy-only", action="store_true")
    group.add_argument("--idle-only", action="store_true")
    args = parser.parse_args()
    repeat = args.repeat or (3 if args.quick else 7)
    phases = ["idle", "busy"]
    if args.busy_only:
        phases = ["busy"]
    if args.idle_only:
        phases = ["idle"]

    before = vc.openmp_get_max_threads()
    print(f"# cores {os.cpu_count()}, median of {repeat}, spinner "
          + (f"pinned to core {args.pin}" if args.pin is not None else "not pinned"))
    print(f"{'name':<44} {'two_s':>9} {'one_s':>9} {'ratio':>7} {'peak_MiB':>9} phase same")
    rows = []
    try:
        calls = []
        for name, setup in entries(args.quick):
            if args.only and args.only not in name:
                continue
            calls.append((name, setup()))
        for phase in phases:
            spinner = Spinner(args.pin) if phase == "busy" else None
            if spinner:
                spinner.__enter__()
            try:
                for name, call in calls:
                    one_s, two_s, peak, same = time_both(call, repeat)
                    ratio = one_s / two_s
                    rows.append((ratio, name, two_s, one_s, peak, phase, same))
                    print(f"{name:<44} {two_s:>9.4f} {one_s:>9.4f} {ratio:>7.2f} {peak:>9.1f} "
                          f"{phase} {same}", flush=True)
            finally:
                if spinner:
                    spinner.__exit__(None, None, None)
    finally:
        vc.openmp_set_num_threads(before)
    print("# worst first")
    for ratio, name, two_s, one_s, peak, phase, same in sorted(rows):
        print(f"{name:<44} {two_s:>9.4f} {one_s:>9.4f} {ratio:>7.2f} {peak:>9.1f} {phase} {same}")


if __name__ == "__main__":
    main()
