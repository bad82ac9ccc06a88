"""
Native helpers of the vormik package
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
def calling_thread_count() -> int:
    """
    The calling thread's own thread count (0: it uses the process-wide count).
    """
def pool_worker_count() -> int:
    """
    Worker threads the pool holds now.
    """
def set_calling_thread_count(n: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    Set the thread count of the regions the calling thread starts (0: the
    process-wide count) and return the previous one. Setting 0 ends the
    idle workers the process-wide count does not use.
    """
def solve_quadratic_l1(hessian: typing.Any, gradient: typing.Any, start: typing.Any, penalty: typing.Any, lam: typing.SupportsFloat | typing.SupportsIndex, max_sweeps: typing.SupportsInt | typing.SupportsIndex = 1000, tolerance: typing.SupportsFloat | typing.SupportsIndex = 1e-12) -> tuple[numpy.typing.NDArray[numpy.float64], int]:
    """
    Minimise g'(c - start) + 1/2 (c - start)' H (c - start) + lam * sum(penalty * |c|)
    by cyclic coordinate descent; returns (coef, sweeps).
    """
def thread_setting() -> int:
    """
    The process-wide thread count of every parallel region (the one
    _vormik_core.openmp_get_max_threads reports).
    """
max_thread_count: int = 1024
