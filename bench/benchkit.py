"""Timing and peak-memory helpers shared by the benchmark scripts.

Every script prints one line per figure:

    name  ours_s  baseline_s  ratio  peak_MiB

with ratio = baseline_s / ours_s (above 1: we are faster), unless the
script's docstring says what else its ratio column holds.
"""

import ctypes
import gc
import time

try:
    _LIBC = ctypes.CDLL("libc.so.6")
except OSError:  # not glibc: freed pages simply stay in the process
    _LIBC = None


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_mib():
    """Current resident size of this process in MiB."""
    return _status_kib("VmRSS") / 1024.0


def measure(fn, repeat=1):
    """Best wall time of `repeat` calls of fn(), the peak resident growth
    over the resident size before each call (MiB), and the last result."""
    best, peak, result = float("inf"), 0.0, None
    for _ in range(repeat):
        result = None
        gc.collect()
        if _LIBC is not None:
            _LIBC.malloc_trim(0)  # hand freed heap pages back so they do not hide in the baseline
        try:
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")  # reset the peak resident size to the current one
        except OSError:
            pass
        before = _status_kib("VmRSS")
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        peak = max(peak, (_status_kib("VmHWM") - before) / 1024.0)
    return best, peak, result


def header():
    print(f"{'name':<40} {'ours_s':>9} {'baseline_s':>11} {'ratio':>7} {'peak_MiB':>9}")


def line(name, ours_s, baseline_s, peak_mib=float("nan"), ratio=None, extra=""):
    """One figure; the ratio defaults to baseline_s / ours_s."""
    if ratio is None:
        ratio = baseline_s / ours_s if ours_s > 0 else float("inf")
    print(f"{name:<40} {ours_s:>9.4f} {baseline_s:>11.4f} {ratio:>7.2f} {peak_mib:>9.1f} {extra}".rstrip(),
          flush=True)


def mining_table(n, p, seed=0):
    """The mining benchmarks' table: p standard normal columns (five of them
    exponentiated) and three classes cut at the tertiles of a noisy score
    with an interaction and a logarithm in it."""
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    X[:, 5:10] = np.exp(X[:, 5:10])
    score = X[:, 0] - 0.8 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + 0.3 * np.log(X[:, 5])
    score = score + rng.logistic(size=n)
    y = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3])).astype(np.int64)
    return np.ascontiguousarray(X), y
