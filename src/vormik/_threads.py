"""``n_jobs`` for the native core, and the core's threadpoolctl controller.

The core keeps one process-wide thread count (``openmp_set_num_threads``),
shared by both extension modules, which threadpoolctl's built-in OpenMP
controller cannot see. A controller registered here delegates to the core's
own functions, so ``threadpool_limits(1)`` reaches the core and is undone
afterwards.

A fit's ``n_jobs`` applies to that fit alone: it becomes the thread count of
the native calls the fitting thread makes, and the process-wide count, other
threads and later calls keep theirs.
"""

from __future__ import annotations

import functools
import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import threadpoolctl

import _vormik_core as core

from . import _native

__all__ = ["effective_n_jobs", "core_threads", "VormikController"]


def _cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - platforms without affinity
        return os.cpu_count() or 1


def effective_n_jobs(n_jobs: int | None) -> int | None:
    """scikit-learn's meaning: None keeps the current count, -1 all cores, -k cores - k + 1;
    counts above the core's largest run on that many. The estimator's parameter
    constraint has refused 0 and non-integers already."""
    if n_jobs is None:
        return None
    if n_jobs < 0:
        return max(1, _cpu_count() + 1 + n_jobs)
    return min(n_jobs, _native.max_thread_count)


@functools.cache
def _blas_libraries() -> Any:
    """threadpoolctl's controller of the loaded BLAS libraries alone (limiting through it
    leaves every other library's count, the core's included, untouched)."""
    return threadpoolctl.ThreadpoolController().select(user_api="blas")


# BLAS's thread count is process-wide, so fits that overlap share one limit:
# the first to start sets it, the last to end puts the count back. (Each fit
# saving and restoring it would let an early finisher restore BLAS's threads
# under a fit still running, whose sums would then come out otherwise.)
_blas_lock = threading.Lock()
_blas_fits = 0
_blas_limiter: Any = None


def _release_blas_control() -> None:
    """threadpoolctl lets one thread at a time (the first to limit OpenBLAS,
    until it leaves a ``with`` block) change OpenBLAS's process-wide count and
    silently ignores the others: a fit on any other thread kept BLAS's threads
    and its sums came out otherwise. The fits' shared limit is set and put
    back under ``_blas_lock`` by whichever fit is first and last, so control
    is handed back around each change."""
    clear = getattr(getattr(threadpoolctl, "OpenBLASController", None), "clear_controlling_thread", None)
    if clear is not None:
        clear(force=True)


@contextmanager
def _single_thread_blas() -> Iterator[None]:
    global _blas_fits, _blas_limiter
    with _blas_lock:
        if _blas_fits == 0:
            _release_blas_control()
            _blas_limiter = _blas_libraries().limit(limits=1)
            _release_blas_control()
        _blas_fits += 1
    try:
        yield
    finally:
        with _blas_lock:
            _blas_fits -= 1
            if _blas_fits == 0:
                _release_blas_control()
                _blas_limiter.restore_original_limits()
                _release_blas_control()
                _blas_limiter = None


@contextmanager
def core_threads(n_jobs: int | None) -> Iterator[None]:
    """The block's native calls on the calling thread run on ``n_jobs`` threads.

    BLAS runs on one thread meanwhile: the package's dense products are small
    (rows x a few dozen terms), a second BLAS thread only waits on a busy
    machine, and one thread keeps every sum in one order whatever n_jobs is.
    """
    wanted = effective_n_jobs(n_jobs)
    with _single_thread_blas():
        if wanted is None:
            yield
            return
        previous = _native.set_calling_thread_count(wanted)
        try:
            yield
        finally:
            # Back to the outer count; at the outermost level this also ends
            # the idle workers the process-wide count does not use.
            _native.set_calling_thread_count(previous)


class VormikController(threadpoolctl.LibController):  # type: ignore[misc]
    """threadpoolctl's view of the core's thread count."""

    user_api = "openmp"
    internal_api = "vormik"
    filename_prefixes = ("_vormik_core",)

    def get_num_threads(self) -> int:
        return int(core.openmp_get_max_threads())

    def set_num_threads(self, num_threads: int) -> None:
        core.openmp_set_num_threads(min(max(int(num_threads), 1), _native.max_thread_count))

    def get_version(self) -> str | None:
        return None

    def set_additional_attributes(self) -> None:
        pass


def register_controller() -> None:
    threadpoolctl.register(VormikController)

