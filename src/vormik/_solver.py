"""The L1-penalised logistic path over sums of row blocks.

Every pass over the rows is a sum: the loss, the gradient of the loss for
every candidate term and the Hessian over a small working set. A pass is
computed block by block (`block_statistics`) and the blocks' results are
added (`BlockStatistics.__add__`), so an in-memory fit and a fit over the
partitions of a distributed table run the same code. Everything else (the
penalised quadratic step, the path, the refit) happens on those sums.

The model is binary logistic regression with an unpenalised intercept and a
weighted L1 penalty ``lam * sum(penalty_j * |coef_j|)``; the caller chooses
``penalty_j`` from the column's standard deviation (no column is centred, so
sparse columns stay sparse).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp

from vormik import _native

__all__ = [
    "Block", "TermColumns", "BlockStatistics", "block_statistics", "column_moments", "l1_path",
    "ridge_refit", "union_support",
]

FloatArray = np.ndarray[Any, np.dtype[np.float64]]
IntArray = np.ndarray[Any, np.dtype[np.intp]]


@dataclass
class TermColumns:
    """Rows x candidate terms: the first columns dense (linear, category and threshold
    terms, in Fortran order), the rest sparse (rules, compressed by column)."""

    dense: FloatArray
    sparse: sp.csc_matrix | None = None

    @property
    def n_columns(self) -> int:
        return int(self.dense.shape[1] + (self.sparse.shape[1] if self.sparse is not None else 0))

    def _split(self, cols: IntArray) -> tuple[IntArray, IntArray]:
        a = self.dense.shape[1]
        return cols[cols < a], cols[cols >= a] - a

    def take(self, cols: IntArray) -> FloatArray:
        """The columns ``cols`` (ascending) as a dense array."""
        dense, sparse = self._split(cols)
        if not len(sparse) or self.sparse is None:
            return self.dense[:, dense]
        return np.hstack([self.dense[:, dense], self.sparse[:, sparse].toarray()])

    def product(self, cols: IntArray, values: FloatArray) -> FloatArray:
        """X[:, cols] @ values (``cols`` ascending)."""
        dense, sparse = self._split(cols)
        out: FloatArray = self.dense[:, dense] @ values[: len(dense)]
        if len(sparse) and self.sparse is not None:
            out = out + self.sparse[:, sparse] @ values[len(dense):]
        return out

    def transpose_product(self, r: FloatArray) -> FloatArray:
        """X.T @ r."""
        out = self.dense.T @ r
        if self.sparse is not None:
            out = np.concatenate([out, self.sparse.T @ r])
        return np.asarray(out, dtype=np.float64)

    def squared(self) -> TermColumns:
        return TermColumns(self.dense * self.dense,
                           self.sparse.multiply(self.sparse).tocsc() if self.sparse is not None
                           else None)

    def rows(self, span: slice) -> TermColumns:
        return TermColumns(np.asfortranarray(self.dense[span]),
                           self.sparse[span] if self.sparse is not None else None)

    def columns(self, keep: IntArray) -> TermColumns:
        dense, sparse = self._split(keep)
        return TermColumns(np.asfortranarray(self.dense[:, dense]),
                           self.sparse[:, sparse] if self.sparse is not None else None)


@dataclass
class Block:
    """One block of rows: the candidate terms' values, the 0/1 target(s) and the row weights."""

    X: TermColumns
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
    """log(1 + exp(eta)) without overflow."""
    out: FloatArray = np.maximum(eta, 0.0) + np.log1p(np.exp(-np.abs(eta)))
    return out


def column_moments(block: Block) -> FloatArray:
    """Per column: weighted sum, weighted sum of squares, and the block's total weight (last)."""
    w = block.weight
    sums = block.X.transpose_product(w)
    squares = block.X.squared().transpose_product(w)
    return np.concatenate([sums, squares, [w.sum()]])


def block_statistics(block: Block, intercept: float, coef_index: IntArray,
                     coef_value: FloatArray, working: IntArray | None) -> BlockStatistics:
    """One block's loss, full gradient and Hessian over ``working`` (intercept first; no
    Hessian, an empty array, when ``working`` is None).

    ``coef_index``/``coef_value`` hold the non-zero coefficients.
    """
    X, y, w = block.X, block.y, block.weight
    eta = np.full(len(y), intercept)
    if len(coef_index):
        eta += X.product(coef_index, coef_value)
    prob = _sigmoid(eta)
    loss = float(w @ (_log1pexp(eta) - y * eta))
    residual = w * (prob - y)
    gradient = np.empty(X.n_columns + 1)
    gradient[0] = residual.sum()
    gradient[1:] = X.transpose_product(residual)
    if working is None:
        return BlockStatistics(loss, gradient, np.zeros(0))
    curvature = w * prob * (1.0 - prob)
    m = len(working) + 1
    hessian = np.empty((m, m))
    hessian[0, 0] = curvature.sum()
    if len(working):
        # The working set is small (about the term budget): dense products.
        Xw = X.take(working)
        hessian[0, 1:] = hessian[1:, 0] = Xw.T @ curvature
        hessian[1:, 1:] = Xw.T @ (Xw * curvature[:, None])
    return BlockStatistics(loss, gradient, hessian)


# A pass: the summed statistics of every block at the given coefficients.
PassFunction = Callable[[float, IntArray, FloatArray, IntArray | None], BlockStatistics]


def in_memory_pass(blocks: Sequence[Block]) -> PassFunction:
    def run(intercept: float, coef_index: IntArray, coef_value: FloatArray,
            working: IntArray | None) -> BlockStatistics:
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
            working: IntArray | None) -> BlockStatistics:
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
        stats = self._stats(None)
        self.gradient = stats.gradient / total_weight
        # The last Hessian and the working set it was taken over: Newton steps
        # reuse it while the working set stands (a line search guards each step).
        self.hessian: tuple[bytes, FloatArray] | None = None

    def _stats(self, working: IntArray | None) -> BlockStatistics:
        nz = np.flatnonzero(self.coef)
        return self.run_pass(self.intercept, nz, self.coef[nz], working)

    def _largest(self, columns: IntArray, grad: FloatArray, limit: int) -> IntArray:
        """At most ``limit`` of ``columns``: those with the largest gradient relative to
        their penalty (ties: the lower column)."""
        if len(columns) <= limit:
            return columns
        ratio = grad[columns] / self.penalty[columns]
        order = np.lexsort((columns, -ratio))[:max(limit, 0)]
        return np.sort(columns[order])

    def lambda_max(self) -> float:
        usable = self.penalty > 0
        if not usable.any():
            return 0.0
        return float(np.max(np.abs(self.gradient[1:][usable]) / self.penalty[usable]))

    def objective(self, loss: float, lam: float) -> float:
        return loss / self.total_weight + lam * float(self.penalty @ np.abs(self.coef))

    def solve(self, lam: float, lam_prev: float, max_newton: int = 30,
              tol: float = 1e-7) -> None:
        """Proximal-Newton steps at ``lam`` until the step is below ``tol`` (scaled by the
        Hessian's diagonal) and no column outside the working set violates optimality,
        or ``max_newton`` passes."""
        usable = self.penalty > 0
        grad = np.abs(self.gradient[1:])
        strong = usable & (grad >= (2 * lam - lam_prev) * self.penalty)
        working = np.union1d(np.flatnonzero(self.coef),
                             self._largest(np.flatnonzero(strong & (self.coef == 0)), grad,
                                           WORKING_MAX - int(np.count_nonzero(self.coef))))
        previous: tuple[float, FloatArray, float] | None = None
        step_scale = 1.0
        for iteration in range(max_newton):
            key = working.tobytes()
            fresh = self.hessian is None or self.hessian[0] != key or iteration % 4 == 3
            stats = self._stats(working if fresh else None)
            if fresh:
                self.hessian = (key, stats.hessian / self.total_weight)
            objective = self.objective(stats.loss, lam)
            if previous is not None and objective > previous[2] + 1e-12 * abs(previous[2]):
                # The full step went uphill: go back and take a shorter one,
                # with a Hessian taken afresh.
                self.hessian = None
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
            assert self.hessian is not None
            hessian = self.hessian[1]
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
                working = np.union1d(working, self._largest(
                    np.flatnonzero(violators), np.abs(self.gradient[1:]),
                    max(WORKING_MAX - len(working), WORKING_MAX // 4)))
                previous = None
                continue
            previous = (self.intercept, self.coef.copy(), objective)
            self.intercept = float(solution[0])
            self.coef = self.coef.copy()
            self.coef[working] = solution[1:]
            self.coef[working[np.abs(solution[1:]) < 1e-15]] = 0.0


def union_support(coefs: Sequence[FloatArray], n_columns: int) -> np.ndarray[Any, np.dtype[np.bool_]]:
    """The columns a model of several outputs uses: non-zero in any output's coefficients.
    Its count is the model's size, the number ``max_terms`` caps."""
    support = np.zeros(n_columns, dtype=bool)
    for coef in coefs:
        support |= np.asarray(coef) != 0
    return support


# Columns entering the working set at once at most. The Hessian is taken over
# the working set, so on candidates that enter together by the thousand (the
# levels of a many-level category, each on a few rows) the largest gradients
# go first and the rest follow as violators, WORKING_MAX // 4 at a time.
WORKING_MAX = 256


# Newton passes per path point before moving on (see `polish`).
PATH_STEPS = 3


def polish(run_pass: PassFunction, point: PathPoint, penalty: FloatArray, total_weight: float,
           prior: float) -> PathPoint:
    """The path point solved to convergence from where the path left it."""
    problem = _BinaryPath(run_pass, len(point.coef), penalty, total_weight, prior)
    problem.intercept, problem.coef = point.intercept, point.coef.copy()
    problem.gradient = problem._stats(None).gradient / total_weight
    problem.solve(point.lam, point.lam)
    return PathPoint(point.lam, problem.intercept, problem.coef)


def l1_path(pass_functions: Sequence[PassFunction], n_columns: int, penalty: FloatArray,
            total_weight: float, priors: Sequence[float], max_terms: int, n_points: int,
            min_ratio: float,
            on_point: Callable[[int, float, int], None] | None = None,
            grid: FloatArray | None = None) -> list[list[PathPoint]]:
    """Runs one binary path per problem in lockstep down a shared lambda grid (geometric
    from the largest useful lambda, or ``grid``).

    Stops after the first point whose union of supports exceeds ``max_terms``.
    Returns, per problem, its points (the last one may exceed the cap).
    """
    problems = [_BinaryPath(f, n_columns, penalty, total_weight, prior)
                for f, prior in zip(pass_functions, priors)]
    lam_max = max(problem.lambda_max() for problem in problems)
    points: list[list[PathPoint]] = [[] for _ in problems]
    if lam_max <= 0 and grid is None:
        for problem, out in zip(problems, points):
            out.append(PathPoint(0.0, problem.intercept, problem.coef.copy()))
        return points
    if grid is None:
        grid = lam_max * np.geomspace(1.0, min_ratio, n_points)
    lam_prev = grid[0]
    for k, lam in enumerate(grid):
        for problem, out in zip(problems, points):
            # Along the path a few warm-started steps per point follow the
            # solution closely; the chosen point is solved to the end.
            problem.solve(float(lam), float(lam_prev), max_newton=PATH_STEPS)
            out.append(PathPoint(float(lam), problem.intercept, problem.coef.copy()))
        support = union_support([problem.coef for problem in problems], n_columns)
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

