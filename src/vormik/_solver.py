"""The L1-penalised logistic path over sums of row blocks.

Every pass over the rows is a sum: the loss, the gradient of the loss for
every candidate term and the Hessian over a small working set. A pass is
computed block by block (`block_statistics`) and the blocks' results are
added (`BlockStatistics.__add__`), so an in-memory fit and a fit over the
partitions of a distributed table run the same code. Everything else (the
penalised quadratic step, the path, the refit) happens on those sums.

The model is binary logistic regression with an unpenalised intercept and a
weighted L1 penalty ``lam * sum(penalty_j * |coef_j|)``; ``penalty_j`` is the
column's standard deviation, which is the same as standardising the columns
without centring them (sparse columns stay sparse).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import scipy.sparse as sp

from vormik import _native

__all__ = [
    "Block", "BlockStatistics", "block_statistics", "column_moments", "l1_path",
    "ridge_refit", "PathResult",
]

FloatArray = np.ndarray[Any, np.dtype[np.float64]]
IntArray = np.ndarray[Any, np.dtype[np.intp]]


@dataclass
class Block:
    """One block of rows: the candidate terms (CSC, or a dense array when small), the 0/1
    target and the row weights."""

    X: sp.csc_matrix | FloatArray
    y: FloatArray
    weight: FloatArray


@dataclass
class BlockStatistics:
    """Sums over rows: weighted loss, gradient (intercept first) and the working-set Hessian."""

    loss: float
    gradient: FloatArray
    hessian: FloatArray

    def __add__(self, other: BlockStatistics) -> BlockStatistics:
        return BlockStatistics(self.loss + other.loss, self.gradient + other.gradient,
                               self.hessian + other.hessian)


def _sigmoid(eta: FloatArray) -> FloatArray:
    out = np.empty_like(eta)
    positive = eta >= 0
    out[positive] = 1.0 / (1.0 + np.exp(-eta[positive]))
    e = np.exp(eta[~positive])
    out[~positive] = e / (1.0 + e)
    return out


def _log1pexp(eta: FloatArray) -> FloatArray:
    return np.logaddexp(0.0, eta)


def column_moments(block: Block) -> FloatArray:
    """Per column: weighted sum, weighted sum of squares, and the block's total weight (last)."""
    w = block.weight
    X = block.X
    sums = np.asarray(X.T @ w).ravel()
    squared = X * X if isinstance(X, np.ndarray) else X.multiply(X)
    squares = np.asarray(squared.T @ w).ravel()
    return np.concatenate([sums, squares, [w.sum()]])


def block_statistics(block: Block, intercept: float, coef_index: IntArray,
                     coef_value: FloatArray, working: IntArray) -> BlockStatistics:
    """One block's loss, full gradient and Hessian over ``working`` (intercept first).

    ``coef_index``/``coef_value`` hold the non-zero coefficients.
    """
    X, y, w = block.X, block.y, block.weight
    eta = np.full(X.shape[0], intercept)
    if len(coef_index):
        eta += X[:, coef_index] @ coef_value
    prob = _sigmoid(eta)
    loss = float(w @ (_log1pexp(eta) - y * eta))
    residual = w * (prob - y)
    gradient = np.empty(X.shape[1] + 1)
    gradient[0] = residual.sum()
    gradient[1:] = X.T @ residual
    curvature = w * prob * (1.0 - prob)
    m = len(working) + 1
    hessian = np.empty((m, m))
    hessian[0, 0] = curvature.sum()
    if len(working):
        # The working set is small (about the term budget): dense products.
        Xw = X[:, working]
        if not isinstance(Xw, np.ndarray):
            Xw = Xw.toarray()
        hessian[0, 1:] = hessian[1:, 0] = Xw.T @ curvature
        hessian[1:, 1:] = Xw.T @ (Xw * curvature[:, None])
    return BlockStatistics(loss, gradient, hessian)


# A pass: the summed statistics of every block at the given coefficients.
PassFunction = Callable[[float, IntArray, FloatArray, IntArray], BlockStatistics]


def in_memory_pass(blocks: Sequence[Block]) -> PassFunction:
    def run(intercept: float, coef_index: IntArray, coef_value: FloatArray,
            working: IntArray) -> BlockStatistics:
        total: BlockStatistics | None = None
        for block in blocks:
            stats = block_statistics(block, intercept, coef_index, coef_value, working)
            total = stats if total is None else total + stats
        assert total is not None
        return total
    return run


def rows_pass(rows: Any, output: int) -> PassFunction:
    """A pass over derived blocks of `_blocks.Rows` whose targets have one column per output."""
    def run(intercept: float, coef_index: IntArray, coef_value: FloatArray,
            working: IntArray) -> BlockStatistics:
        def one(block: Block) -> BlockStatistics:
            view = Block(block.X, block.y[:, output], block.weight)
            return block_statistics(view, intercept, coef_index, coef_value, working)
        result: BlockStatistics = rows.reduce(one, lambda a, b: a + b)
        return result
    return run


@dataclass
class PathPoint:
    lam: float
    intercept: float
    coef: FloatArray  # dense, one per candidate column


@dataclass
class PathResult:
    points: list[PathPoint] = field(default_factory=list)


class _BinaryPath:
    """Warm-started proximal-Newton state of one binary problem along the path."""

    def __init__(self, run_pass: PassFunction, n_columns: int, penalty: FloatArray,
                 total_weight: float, prior: float) -> None:
        self.run_pass = run_pass
        self.penalty = penalty
        self.total_weight = total_weight
        self.coef = np.zeros(n_columns)
        prior = min(max(prior, 1e-12), 1 - 1e-12)
        self.intercept = float(np.log(prior / (1 - prior)))
        stats = self._stats(np.array([], dtype=np.intp))
        self.gradient = stats.gradient / total_weight

    def _stats(self, working: IntArray) -> BlockStatistics:
        nz = np.flatnonzero(self.coef)
        return self.run_pass(self.intercept, nz, self.coef[nz], working)

    def lambda_max(self) -> float:
        usable = self.penalty > 0
        if not usable.any():
            return 0.0
        return float(np.max(np.abs(self.gradient[1:][usable]) / self.penalty[usable]))

    def objective(self, loss: float, lam: float) -> float:
        return loss / self.total_weight + lam * float(self.penalty @ np.abs(self.coef))

    def solve(self, lam: float, lam_prev: float, max_newton: int = 30,
              tol: float = 1e-7) -> None:
        usable = self.penalty > 0
        grad = np.abs(self.gradient[1:])
        strong = usable & (grad >= (2 * lam - lam_prev) * self.penalty)
        working = np.flatnonzero(strong | (self.coef != 0))
        previous: tuple[float, FloatArray, float] | None = None
        step_scale = 1.0
        for _ in range(max_newton):
            stats = self._stats(working)
            objective = self.objective(stats.loss, lam)
            if previous is not None and objective > previous[2] + 1e-12 * abs(previous[2]):
                # The full step went uphill: go back and take a shorter one.
                step_scale *= 0.5
                if step_scale < 1e-4:
                    self.intercept, self.coef = previous[0], previous[1]
                    break
                old_intercept, old_coef, _ = previous
                self.intercept = old_intercept + step_scale * (self.intercept - old_intercept)
                self.coef = old_coef + step_scale * (self.coef - old_coef)
                continue
            step_scale = 1.0
            self.gradient = stats.gradient / self.total_weight
            hessian = stats.hessian / self.total_weight
            index = np.concatenate([[0], working + 1])
            start = np.concatenate([[self.intercept], self.coef[working]])
            penalty = np.concatenate([[0.0], self.penalty[working]])
            hessian = hessian + np.eye(len(index)) * 1e-10
            solution, _ = _native.solve_quadratic_l1(
                hessian, self.gradient[index], start, penalty, lam, 1000, 1e-14)
            step = solution - start
            size = float(np.max(np.abs(step) * np.sqrt(np.diag(hessian)))) if len(step) else 0.0
            if size < tol:
                violators = usable & (np.abs(self.gradient[1:]) > lam * self.penalty * (1 + 1e-6))
                violators[working] = False
                if not violators.any():
                    break
                working = np.union1d(working, np.flatnonzero(violators))
                previous = None
                continue
            previous = (self.intercept, self.coef.copy(), objective)
            self.intercept = float(solution[0])
            self.coef = self.coef.copy()
            self.coef[working] = solution[1:]
            self.coef[working[np.abs(solution[1:]) < 1e-15]] = 0.0


def l1_path(pass_functions: Sequence[PassFunction], n_columns: int, penalty: FloatArray,
            total_weight: float, priors: Sequence[float], max_terms: int, n_points: int,
            min_ratio: float,
            on_point: Callable[[int, float, int], None] | None = None) -> list[list[PathPoint]]:
    """Runs one binary path per problem in lockstep down a shared lambda grid.

    Stops after the first point whose union of supports exceeds ``max_terms``.
    Returns, per problem, its points (the last one may exceed the cap).
    """
    problems = [_BinaryPath(f, n_columns, penalty, total_weight, prior)
                for f, prior in zip(pass_functions, priors)]
    lam_max = max(problem.lambda_max() for problem in problems)
    points: list[list[PathPoint]] = [[] for _ in problems]
    if lam_max <= 0:
        for problem, out in zip(problems, points):
            out.append(PathPoint(0.0, problem.intercept, problem.coef.copy()))
        return points
    grid = lam_max * np.geomspace(1.0, min_ratio, n_points)
    lam_prev = grid[0]
    for k, lam in enumerate(grid):
        support = np.zeros(n_columns, dtype=bool)
        for problem, out in zip(problems, points):
            problem.solve(float(lam), float(lam_prev))
            out.append(PathPoint(float(lam), problem.intercept, problem.coef.copy()))
            support |= problem.coef != 0
        lam_prev = lam
        if on_point is not None:
            on_point(k, float(lam), int(support.sum()))
        if support.sum() > max_terms:
            break
    return points


def ridge_refit(run_pass: PassFunction, support: IntArray, penalty: FloatArray,
                total_weight: float, alpha: float, intercept: float, coef: FloatArray,
                max_newton: int = 50, tol: float = 1e-10) -> tuple[float, FloatArray]:
    """Logistic regression on ``support`` with the ridge ``alpha/2 * sum((penalty_j coef_j)^2)``.

    Newton steps with step halving, started from the given coefficients.
    """
    scale = penalty[support] ** 2 * alpha
    b0 = intercept
    beta = coef[support].copy()

    def objective(stats: BlockStatistics, values: FloatArray) -> float:
        return stats.loss / total_weight + 0.5 * float(scale @ (values * values))

    stats = run_pass(b0, support, beta, support)
    current = objective(stats, beta)
    for _ in range(max_newton):
        grad = stats.gradient[np.concatenate([[0], support + 1])] / total_weight
        grad[1:] += scale * beta
        hess = stats.hessian / total_weight
        hess[1:, 1:] += np.diag(scale)
        hess += np.eye(len(hess)) * 1e-10
        step = -np.linalg.solve(hess, grad)
        if float(np.max(np.abs(step))) < tol:
            break
        t = 1.0
        while True:
            new_b0 = b0 + t * step[0]
            new_beta = beta + t * step[1:]
            new_stats = run_pass(new_b0, support, new_beta, support)
            new_obj = objective(new_stats, new_beta)
            if new_obj <= current + 1e-12 * abs(current) or t < 1e-4:
                break
            t *= 0.5
        improved = current - new_obj
        b0, beta, stats, current = new_b0, new_beta, new_stats, new_obj
        if t < 1e-4 or improved < 1e-14 * max(1.0, abs(current)):
            break
    return float(b0), beta

