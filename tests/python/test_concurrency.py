"""Concurrent calls from several Python threads, and heap growth over many
repeated calls.

The entry points release the interpreter lock for their native work, so
Python threads really run them at once; they share only read-only inputs and
must give what serial calls give, whatever the OpenMP thread count and even
while another Python thread changes it.
"""

import concurrent.futures
import ctypes
import threading

import numpy as np
import pytest

import _vormik_core as vc


def _entry(items):
    entry = vc.PatternEntry.__new__(vc.PatternEntry)
    entry.__setstate__((1.0, list(items), 0.0))
    return entry


@pytest.fixture(scope="module")
def shared():
    rng = np.random.default_rng(11)
    n = 3000
    y = rng.integers(0, 3, n)
    X = rng.normal(size=(n, 8)) + y[:, None] * np.linspace(0.2, 1.0, 8)
    X[rng.random((n, 8)) < 0.03] = np.nan
    zeros = np.zeros(8, np.uint8)
    td = vc.prepare_transactions(X, y, 5, None, zeros, zeros, None)
    items = sorted(td.item_map)
    patterns = [_entry([i]) for i in items] + [_entry([a, b]) for a in items[:12] for b in items[12:24]]
    return X, y, zeros, td, patterns


def _calls(shared):
    X, y, zeros, td, patterns = shared

    def mined(L):
        found = vc.mine_patterns(td, y, 3, 40, L, 0.0)
        # Equal utilities may trade places at the cut-off between runs.
        return sorted(p.utility for p in found)

    return {
        "prepare": lambda: vc.prepare_transactions(X, y, 5, None, zeros, zeros, None).item_iu,
        "mine_l1": lambda: mined(1),
        "mine_l2": lambda: mined(2),
        "mine_generic": lambda: sorted(p.utility for p in vc.mine_patterns_generic(td, y, 3, 40, 3, 0.0)),
        "train_csr": lambda: [a.tolist() for a in vc.build_train_matrix_csr(td, patterns)],
        "train_coo": lambda: [a.tolist() for a in vc.build_train_matrix(td, patterns)],
        "test_csr": lambda: [a.tolist() for a in vc.build_test_matrix_csr(X, td, None, patterns)],
    }


@pytest.mark.parametrize("omp_threads", [1, 2, "changing"])
def test_threads_match_serial_calls(shared, thread_count, omp_threads):
    calls = _calls(shared)
    stop = threading.Event()
    toggler = None
    try:
        thread_count(2 if omp_threads == "changing" else omp_threads)
        expected = {name: call() for name, call in calls.items()}
        if omp_threads == "changing":
            def toggle():
                k = 0
                while not stop.is_set():
                    vc.openmp_set_num_threads(1 + k % 2)
                    k += 1
            toggler = threading.Thread(target=toggle)
            toggler.start()
        jobs = [name for name in calls for _ in range(4)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda name: (name, calls[name]()), jobs))
    finally:
        stop.set()
        if toggler is not None:
            toggler.join()
    for name, result in results:
        assert result == expected[name], name


# ---------------------------------------------------------------------------
# Heap growth. glibc's counters of the bytes malloc has handed out are exact
# where the resident size moves in whole pages; Python's small objects live
# in arenas of their own and do not blur them.

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


def _heap_bytes():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def _heap_growth(call, warm_up=200, repeat=2000):
    for _ in range(warm_up):
        call()
    start = _heap_bytes()
    for _ in range(repeat):
        call()
    return _heap_bytes() - start


def _raises(call, error):
    def run():
        try:
            call()
        except error:
            return
        raise AssertionError("expected " + error.__name__)
    return run


@pytest.mark.no_asan
def test_repeated_calls_leave_the_heap_flat(shared, monkeypatch):
    X, y, zeros, td, patterns = shared
    small_X, small_y = X[:200], y[:200]
    small_td = vc.prepare_transactions(small_X, small_y, 3, None, zeros, zeros, None)
    small_patterns = patterns[:30]
    cats = [np.array(["a", "b", None, 1.5] * 50, dtype=object)] + [None] * 7
    empty_td = vc.TransactionDataCpp.__new__(vc.TransactionDataCpp)
    calls = {
        "factory": lambda: vc.TransactionDataCpp([[(1, 1.0), (2, 0.5), (1, 1.0)], [(-1, 0.0)]]).transactions,
        "prepare": lambda: vc.prepare_transactions(small_X, small_y, 3, None, zeros, zeros, None),
        "prepare_categorical": lambda: vc.prepare_transactions(small_X, small_y, 3, None,
                                                               np.eye(1, 8, dtype=np.uint8)[0], zeros, cats),
        "mine": lambda: vc.mine_patterns(small_td, small_y, 3, 20, 2, 0.0),
        "mine_generic": lambda: vc.mine_patterns_generic(small_td, small_y, 3, 20, 3, 0.0),
        "train": lambda: vc.build_train_matrix_csr(small_td, small_patterns),
        "test": lambda: vc.build_test_matrix(small_X, small_td, None, small_patterns),
        # Error paths: refused arguments, instances without state, the guard.
        "bad_labels": _raises(lambda: vc.mine_patterns(small_td, small_y[:5], 3, 20, 2, 0.0), ValueError),
        "bad_flags": _raises(lambda: vc.prepare_transactions(small_X, small_y, 3, None, zeros.astype(np.int64) + 300,
                                                             zeros, None), ValueError),
        "no_state": _raises(lambda: vc.build_train_matrix(empty_td, small_patterns), ValueError),
        "bad_matrix": _raises(lambda: vc.build_test_matrix(small_X[:, :3], small_td, None, small_patterns),
                              ValueError),
    }
    growth = {name: _heap_growth(call) for name, call in calls.items()}
    monkeypatch.setenv("VORMIK_MAX_NATIVE_BYTES", "100000")
    growth["guard"] = _heap_growth(_raises(lambda: vc.build_train_matrix(td, patterns), MemoryError))
    # 2000 calls: a leak of even 256 bytes per call would show as 500 KiB.
    assert {name: g for name, g in growth.items() if g > 256 * 1024} == {}


@pytest.mark.no_asan
def test_ctrl_c_stops_a_long_native_call_within_a_second(run_isolated):
    # A generic mining run of about five seconds, interrupted after one: the
    # core polls for the signal at its clock checkpoints (no timeout_s given)
    # and the call raises KeyboardInterrupt instead of returning patterns.
    result = run_isolated("""
        import os, signal, threading, time
        import numpy as np
        import _vormik_core as vc
        rng = np.random.default_rng(0)
        X = rng.normal(size=(20000, 14))
        y = (X[:, 0] + X[:, 1] > 0).astype(np.int64)
        z = np.zeros(14, np.uint8)
        td = vc.prepare_transactions(X, y, 4, None, z, z, None)
        sent = []
        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(1.0, interrupt).start()
        try:
            vc.mine_patterns(td, y, 2, 200000, -1, 0.0)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted after", time.perf_counter() - sent[0])
        print(len(vc.mine_patterns(td, y, 2, 10, 2, 0.0)))  # the module still works
    """)
    lines = result.stdout.splitlines()
    assert lines and lines[0].startswith("interrupted after"), result.stdout + result.stderr
    assert float(lines[0].split()[-1]) < 1.0
    assert lines[1] == "10"


# ---------------------------------------------------------------------------
# Thread settings: one per process, and a fit's n_jobs for that fit alone.

@pytest.mark.parametrize("first", ["_vormik_core", "vormik._native"])
def test_both_modules_share_one_thread_runtime(run_isolated, first):
    # Whichever module loads first, the other adopts its setting and pool.
    result = run_isolated(f"""
        import importlib
        importlib.import_module("{first}")
        import numpy as np
        import _vormik_core as core
        from threadpoolctl import threadpool_limits
        from vormik import _native, _threads
        core.openmp_set_num_threads(3)
        seen = [(core.openmp_get_max_threads(), _native.thread_setting())]
        with threadpool_limits(limits=1, user_api="openmp"):
            seen.append((core.openmp_get_max_threads(), _native.thread_setting()))
        seen.append((core.openmp_get_max_threads(), _native.thread_setting()))
        # n_jobs reaches the core's regions through the shared pool: the
        # matrix builder's region starts n_jobs - 1 workers in it.
        rows = [[(int(i), 1.0) for i in np.arange(5) + k % 30 + 1] for k in range(4000)]
        td = core.TransactionDataCpp(rows)
        patterns = []
        for k in range(300):
            entry = core.PatternEntry.__new__(core.PatternEntry)
            entry.__setstate__((1.0, [k % 30 + 1], 0.0))
            patterns.append(entry)
        with _threads.core_threads(5):
            core.build_train_matrix_csr(td, patterns)
            seen.append((_native.calling_thread_count(), _native.pool_worker_count()))
        seen.append((_native.calling_thread_count(), _native.pool_worker_count()))
        print(seen)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[(3, 3), (1, 1), (3, 3), (5, 4), (0, 2)]"


def _fit_model(n_jobs):
    from sklearn.datasets import load_breast_cancer

    from vormik import VORMIKClassifier

    X, y = load_breast_cancer(return_X_y=True)
    model = VORMIKClassifier(n_jobs=n_jobs, n_patterns=60, random_state=0).fit(X, y)
    return model.predict_proba(X).tobytes(), repr(model.get_rules())


def test_overlapping_fits_keep_the_settings_and_give_the_serial_models(thread_count):
    from threadpoolctl import threadpool_info, threadpool_limits

    def blas_threads():
        return [info["num_threads"] for info in threadpool_info() if info["user_api"] == "blas"]

    thread_count(2)
    # Alone on the main thread, first: this also loads every BLAS library a fit uses.
    expected = {n_jobs: _fit_model(n_jobs) for n_jobs in (1, 3)}
    with threadpool_limits(limits=2, user_api="blas"):
        before = (vc.openmp_get_max_threads(), blas_threads())
        # Fits of n_jobs 1 and 3 overlap in every order on two threads; each
        # equals the same fit made alone on the main thread.
        jobs = [1, 3] * 4
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(_fit_model, jobs))
        assert (vc.openmp_get_max_threads(), blas_threads()) == before
    for n_jobs, result in zip(jobs, results):
        assert result == expected[n_jobs], n_jobs
    assert expected[1] == expected[3]


@pytest.mark.no_asan  # the sanitizer's shadow memory does not fit an address-space limit
def test_wide_fits_release_their_workers_under_an_address_space_limit(run_isolated):
    # 199 idle workers held after the fit would keep their stacks (8 MiB each)
    # and leave no room for the next fit's nor for a large array.
    result = run_isolated("""
        import resource
        import numpy as np
        from sklearn.datasets import load_breast_cancer
        from vormik import VORMIKClassifier, _native
        X, y = load_breast_cancer(return_X_y=True)
        VORMIKClassifier(n_jobs=1, n_patterns=50).fit(X, y)  # everything imported and warm
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
        limit = size + (3 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        scores = [VORMIKClassifier(n_jobs=200, n_patterns=50).fit(X, y).score(X, y) for _ in range(2)]
        workers = _native.pool_worker_count()
        # 1.2 GiB: what held workers' stacks left no room for. The C library keeps
        # the malloc arenas that threads made (up to 8 per core, 64 MiB each) after
        # they end, so about 1 GiB of the limit stays taken whatever the pool does.
        big = np.ones((1 << 30) // 8 * 6 // 5)
        print(scores[0] == scores[1], workers < _native.thread_setting(), big.size > 0)
    """)
    assert result.stdout.split() == ["True", "True", "True"], result.stdout + result.stderr
