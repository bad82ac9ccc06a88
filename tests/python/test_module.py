import pytest

import _vormik_core as vc


def test_module_attributes():
    assert vc.__doc__ == "VORMIKClassifierNative \u2014 C++ core extension (pybind11)"
    assert vc.csr_index_bits_max == 64
    assert vc.mining_row_count_max == 2147483646


def test_openmp_controls(run_isolated):
    assert vc.openmp_available() is True
    assert vc.openmp_get_max_threads() >= 1
    for bad in (0, -3):
        with pytest.raises(ValueError, match=f"^Thread count must be >= 1, got {bad}$"):
            vc.openmp_set_num_threads(bad)
    # The setting is process-wide, so it is changed in a child interpreter.
    proc = run_isolated(
        """
        import _vormik_core as vc
        vc.openmp_set_num_threads(1)
        print(vc.openmp_get_max_threads())
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "1"


def test_docstrings():
    assert vc.openmp_available.__doc__.strip().endswith(
        "Returns True if the extension was compiled with OpenMP support."
    )
    assert vc.openmp_get_max_threads.__doc__.strip().endswith(
        "Return the maximum number of OpenMP threads."
    )
    assert vc.openmp_set_num_threads.__doc__.strip().endswith(
        "Set the number of OpenMP threads for matrix construction."
    )


def test_thread_count_ceiling():
    before = vc.openmp_get_max_threads()
    with pytest.raises(ValueError, match="^Thread count must be <= 1024, got 100000$"):
        vc.openmp_set_num_threads(100000)
    assert vc.openmp_get_max_threads() == before


def test_thread_setting_is_process_wide():
    import threading

    before = vc.openmp_get_max_threads()
    try:
        for wanted in (1, 2, 3):
            setter = threading.Thread(target=vc.openmp_set_num_threads, args=(wanted,))
            setter.start()
            setter.join()
            assert vc.openmp_get_max_threads() == wanted
    finally:
        vc.openmp_set_num_threads(before)


FORK_CHILD = """
    import multiprocessing as mp, os, sys
    import numpy as np
    import _vormik_core as vc

    def build():
        # 2000 rows x 200 patterns: above the cell count at which the matrix
        # builder opens its parallel region.
        rng = np.random.default_rng(0)
        rows = [[(int(i), 1.0) for i in rng.choice(40, 5, replace=False) + 1] for _ in range(2000)]
        td = vc.TransactionDataCpp(rows)
        patterns = []
        for k in range(200):
            entry = vc.PatternEntry.__new__(vc.PatternEntry)
            entry.__setstate__((1.0, [k % 40 + 1], 0.0))
            patterns.append(entry)
        indptr, indices = vc.build_train_matrix_csr(td, patterns)
        return int(indices.sum())

    def child(queue):
        queue.put(build())

    if __name__ == "__main__":
        vc.openmp_set_num_threads(2)
        expected = build()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if build() == expected else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        for method in ("fork", "spawn", "forkserver"):
            ctx = mp.get_context(method)
            queue = ctx.Queue()
            proc = ctx.Process(target=child, args=(queue,))
            proc.start()
            assert queue.get(timeout=60) == expected, method
            proc.join(60)
            assert proc.exitcode == 0, (method, proc.exitcode)
        print("ok", vc.openmp_get_max_threads())
"""


def test_parallel_call_in_a_forked_child(tmp_path):
    import subprocess
    import sys

    script = tmp_path / "fork_child.py"
    script.write_text(__import__("textwrap").dedent(FORK_CHILD))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    # The parent keeps its setting.
    assert proc.stdout.split() == ["ok", "2"]


def _entry(items):
    entry = vc.PatternEntry.__new__(vc.PatternEntry)
    entry.__setstate__((1.0, items, 0.0))
    return entry


NO_STATE = "instance holds no data: it was created by __new__ without __init__ or __setstate__"


@pytest.mark.parametrize("cls", [vc.TransactionDataCpp, vc.PatternEntry, vc.AugmentedPatternsResult])
def test_instances_without_state_refuse_every_member(cls):
    empty = cls.__new__(cls)
    members = [name for name in dir(cls) if not name.startswith("_")]
    assert members
    for name in members:
        attribute = getattr(cls, name)
        with pytest.raises(ValueError, match=f"^{cls.__name__} {NO_STATE}$"):
            if isinstance(attribute, property):
                getattr(empty, name)
            else:
                getattr(empty, name)(*([1] if name == "riu_thresh" else []))
    if cls is vc.PatternEntry:
        with pytest.raises(ValueError, match=NO_STATE):
            empty.__getstate__()


def test_entry_points_refuse_arguments_without_state():
    import numpy as np

    td = vc.TransactionDataCpp([[(1, 1.0)], [(1, 2.0)]])
    empty_td = vc.TransactionDataCpp.__new__(vc.TransactionDataCpp)
    empty_entry = vc.PatternEntry.__new__(vc.PatternEntry)
    calls = [
        lambda: vc.mine_patterns(empty_td, np.array([0, 1]), 2, 3, 1, 0.0),
        lambda: vc.mine_patterns_generic(empty_td, np.array([0, 1]), 2, 3, 2, 0.0),
        lambda: vc.build_train_matrix(td, [_entry([1]), empty_entry]),
        lambda: vc.build_train_matrix_csr(empty_td, [_entry([1])]),
        lambda: vc.build_test_matrix(np.ones((2, 1)), empty_td, None, [_entry([1])]),
        lambda: vc.build_test_matrix_csr(np.ones((2, 1)), td, None, [empty_entry]),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=NO_STATE):
            call()


def test_second_initialisation_is_refused():
    td = vc.TransactionDataCpp([[(1, 1.0)]])
    with pytest.raises(TypeError, match="^TransactionDataCpp.__init__: the instance is already initialised$"):
        td.__init__([[(2, 5.0)]])
    assert td.transactions == [[(1, 1.0)]]
    entry = _entry([1, 2])
    with pytest.raises(TypeError, match="^PatternEntry.__setstate__: the instance is already initialised$"):
        entry.__setstate__((9.0, [3], 0.5))
    assert (entry.utility, entry.items) == (1.0, [1, 2])
    # __new__ followed by __init__ is the ordinary way in, and keeps working.
    fresh = vc.TransactionDataCpp.__new__(vc.TransactionDataCpp)
    fresh.__init__([[(2, 5.0)]])
    assert fresh.transactions == [[(2, 5.0)]]
    assert vc.TransactionDataCpp.__init__.__doc__.startswith("__init__(*args, **kwargs)\nOverloaded function.")


@pytest.mark.no_asan  # the sanitizer's shadow memory does not fit a 4 GiB address space
def test_thread_count_the_process_cannot_start_runs_on_fewer(run_isolated):
    # Under an address-space limit 1000 thread stacks do not fit: the count is
    # taken, and a region runs on the workers the process could start.
    proc = run_isolated("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
        import numpy as np, _vormik_core as vc
        vc.openmp_set_num_threads(1000)
        assert vc.openmp_get_max_threads() == 1000
        rng = np.random.default_rng(0)
        X, y = rng.normal(size=(300, 40)), rng.integers(0, 2, 300)
        flags = np.zeros(40, np.uint8)
        td = vc.prepare_transactions(X, y, 4, None, flags, flags, None)
        vc.mine_patterns_l2(td, y, 2, 50, 0.0)  # more than 64 promising items: a parallel region
        print("survived")
    """)
    assert proc.returncode == 0 and proc.stdout.split() == ["survived"], proc.stderr


def _bad_array_calls():
    import numpy as np

    X = np.random.default_rng(0).normal(size=(6, 3))
    y = np.array([0, 1, 0, 1, 0, 1])
    z = np.zeros(3, np.uint8)
    td = vc.prepare_transactions(X, y, 2, None, z, z, None)
    one = np.ones(1)

    def cut(bad, k):
        return None if bad is None else bad[:k]

    calls = [
        ("y", lambda bad: vc.prepare_transactions(X, bad, 2, None, z, z, None)),
        ("is_cat", lambda bad: vc.prepare_transactions(X, y, 2, None, cut(bad, 3), z, None)),
        ("ytrain", lambda bad: vc.mine_patterns_l2(td, bad, 2, 5, 0.0)),
        ("ytrain", lambda bad: vc.mine_patterns(td, bad, 2, 5, 3, 0.0)),
        ("y", lambda bad: vc.select_adaptive_bins(X, bad, 2, None, z, [2, 3], 0.0)),
        ("y", lambda bad: vc.prepare_and_mine_l1(X, bad, 2, None, z, z, None)),
        ("is_int", lambda bad: vc.prepare_and_mine_l1(X, y, 2, None, z, cut(bad, 3), None)),
        ("y", lambda bad: vc.score_pair_candidates(X[:, :2], bad, ["a", "b"])),
        ("y", lambda bad: vc.strict_topk_filter_dense(X.astype(np.float32), bad, z, 1, 4)),
        ("left_indices", lambda bad: vc.transform_pair_features(X, cut(bad, 1), one, one, one, one, one)),
    ]
    bad_values = [None, np.array(list("abcdef")), np.array([None, 1, "x", 2.0, 0, 1], dtype=object)]
    return calls, bad_values


CALLS, BAD_VALUES = _bad_array_calls()


@pytest.mark.parametrize("bad", BAD_VALUES, ids=["None", "str", "object"])
@pytest.mark.parametrize("name, call", CALLS, ids=[f"{i}-{name}" for i, (name, _) in enumerate(CALLS)])
def test_arrays_that_hold_no_numbers_are_refused_by_name(name, call, bad):
    # Not the binding layer's internal error: TypeError naming the argument
    # (ValueError where its shape is refused first).
    with pytest.raises((TypeError, ValueError)) as raised:
        call(bad)
    message = str(raised.value)
    if raised.type is TypeError:
        assert message.startswith(f"{name} must hold numbers, got an array of dtype "), message
    else:
        assert message == f"{name} must be 1-D, got 0-D"
