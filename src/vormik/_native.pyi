"""
Native helpers of the vormik package
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
def solve_quadratic_l1(hessian: typing.Any, gradient: typing.Any, start: typing.Any, penalty: typing.Any, lam: typing.SupportsFloat | typing.SupportsIndex, max_sweeps: typing.SupportsInt | typing.SupportsIndex = 1000, tolerance: typing.SupportsFloat | typing.SupportsIndex = 1e-12) -> tuple[numpy.typing.NDArray[numpy.float64], int]:
    """
    Minimise g'(c - start) + 1/2 (c - start)' H (c - start) + lam * sum(penalty * |c|)
    by cyclic coordinate descent; returns (coef, sweeps).
    """
