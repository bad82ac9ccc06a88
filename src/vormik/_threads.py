"""``n_jobs`` for the native core, and the core's threadpoolctl controller.

The core keeps one process-wide thread count (``openmp_set_num_threads``),
which threadpoolctl's built-in OpenMP controller cannot see. A controller
registered here delegates to the core's own functions, so
``threadpool_limits(1)`` reaches the core and is undone afterwards.
"""

from __future__ import annotations

import functools
import os
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import threadpoolctl

import _vormik_core as core

__all__ = ["effective_n_jobs", "core_threads", "VormikController"]


def _cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - platforms without affinity
        return os.cpu_count() or 1


def effective_n_jobs(n_jobs: int | None) -> int | None:
    """scikit-learn's meaning: None keeps the current count, -1 all cores, -k cores - k + 1."""
    if n_jobs is None:
        return None
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, int):
        raise ValueError(f"n_jobs must be None or a non-zero integer, got {n_jobs!r}")
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning; use None, a positive count or -1")
    if n_jobs < 0:
        return max(1, _cpu_count() + 1 + n_jobs)
    return min(n_jobs, 1024)


@functools.cache
def _blas_libraries() -> Any:
    """threadpoolctl's controller of the loaded BLAS libraries alone (limiting through it
    leaves every other library's count, the core's included, untouched)."""
    return threadpoolctl.ThreadpoolController().select(user_api="blas")


@contextmanager
def core_threads(n_jobs: int | None) -> Iterator[None]:
    """The core's thread count set for the block and restored after it.

    BLAS runs on one thread meanwhile: the package's dense products are small
    (rows x a few dozen terms), a second BLAS thread only waits on a busy
    machine, and one thread keeps every sum in one order whatever n_jobs is.
    """
    wanted = effective_n_jobs(n_jobs)
    with _blas_libraries().limit(limits=1):
        if wanted is None:
            yield
            return
        before = core.openmp_get_max_threads()
        core.openmp_set_num_threads(wanted)
        try:
            yield
        finally:
            try:
                core.openmp_set_num_threads(before)
            except ValueError as error:
                # The count cannot be started again (an address-space limit
                # lowered meanwhile): keep the smaller one rather than fail.
                warnings.warn(f"the core keeps {wanted} threads: {error}", RuntimeWarning,
                              stacklevel=3)


class VormikController(threadpoolctl.LibController):  # type: ignore[misc]
    """threadpoolctl's view of the core's thread count."""

    user_api = "openmp"
    internal_api = "vormik"
    filename_prefixes = ("_vormik_core",)

    def get_num_threads(self) -> int:
        return int(core.openmp_get_max_threads())

    def set_num_threads(self, num_threads: int) -> None:
        if core.openmp_get_max_threads() == int(num_threads):
            return  # nothing to change (and no threads to try)
        try:
            core.openmp_set_num_threads(int(num_threads))
        except ValueError as error:
            warnings.warn(f"the core's thread count stays "
                          f"{core.openmp_get_max_threads()}: {error}", RuntimeWarning,
                          stacklevel=2)

    def get_version(self) -> str | None:
        return None

    def set_additional_attributes(self) -> None:
        pass


def register_controller() -> None:
    threadpoolctl.register(VormikController)

