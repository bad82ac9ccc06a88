"""Main effects as one shape per feature, fitted jointly by a penalised logistic loss.

A feature's shape f_j(x_j) is what the feature adds to the log-odds:
- numeric: ``slope * z + step[bin]``, z the feature clipped to its training
  range, centred and scaled (`_terms.linear_values`), and one step value per
  quantile bin; a smoothness penalty on the differences of adjacent steps
  keeps the curve close to its linear part unless the rows say otherwise;
- categorical: one value per level;
- a missing value (and, for a categorical feature, a level unseen at fit)
  has its own value.
Every shape is centred on the training rows (its weighted mean is 0), so the
intercept carries the mean log-odds.

The fit minimises the weighted mean log-loss (sigmoid for two classes,
softmax over the classes otherwise: one shape per feature and class, the
classes sharing the features) plus quadratic penalties, by cyclic block
Newton steps: one feature's block of coefficients at a time, its gradient
and Hessian being sums over the rows by bin (a pass costs O(rows x
features)). The size is chosen by stratified K-fold cross-validation (a stratified
holdout on large tables): first the
smoothness strength (lowest holdout loss), then the number of shapes
(features ranked by the importance of their shape; the number with the
lowest holdout loss, or with ``one_se`` the smallest number whose holdout
loss is within one standard error of the best, the error taken over the
rows' paired loss differences). The chosen model is refitted on every row.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from vormik._terms import FeatureCoding, Term, linear_values, term_matrix

FloatArray = np.ndarray[Any, np.dtype[np.float64]]
IntArray = np.ndarray[Any, np.dtype[np.intp]]

__all__ = ["Shape", "ShapeModel", "ShapeSettings", "fit_shapes", "shape_values"]


@dataclass
class ShapeSettings:
    n_bins: int = 32
    max_features: int | None = 30
    smoothness: tuple[float, ...] = (1e-1, 1e-2, 1e-3, 1e-4)
    ridge_share: float = 0.1  # penalty on single coefficients, as a share of the smoothness
    holdout: float = 0.2
    n_folds: int = 3  # K-fold selection up to cv_rows sample rows, a holdout above
    cv_rows: int = 20_000
    sample_rows: int = 100_000
    # The number of shapes: the lowest holdout loss (measured better than the
    # one-standard-error rule, which dropped useful shapes on small tables).
    one_se: bool = False
    rules_one_se: bool = True  # the number of rules: the one-standard-error rule
    seed: int = 0


@dataclass
class Shape:
    """One feature's shape; every array has one column per output."""

    feature: int
    edges: list[float] = field(default_factory=list)  # numeric: interior cut points (raw units)
    steps: FloatArray = field(default_factory=lambda: np.zeros((0, 1)))  # bins or levels x outputs
    slope: FloatArray = field(default_factory=lambda: np.zeros(1))  # per standard deviation
    missing: FloatArray = field(default_factory=lambda: np.zeros(1))
    importance: float = 0.0  # weighted mean |f_j| over the training rows, averaged over outputs


@dataclass
class ShapeModel:
    coding: list[FeatureCoding]
    shapes: list[Shape]
    intercept: FloatArray  # outputs
    smoothness: float = 0.0
    rules: list[Term] = field(default_factory=list)
    rule_coef: FloatArray = field(default_factory=lambda: np.zeros((0, 1)))  # rules x outputs
    notes: list[str] = field(default_factory=list)

    def decision(self, encoded: list[np.ndarray[Any, Any]]) -> FloatArray:
        """Rows x outputs: the intercept, the shapes, then the rules."""
        n = len(encoded[0]) if encoded else 0
        out = np.tile(self.intercept, (n, 1))
        for shape in self.shapes:
            out += shape_values(shape, encoded[shape.feature], self.coding[shape.feature])
        if self.rules:
            out += term_matrix(self.rules, encoded, self.coding) @ self.rule_coef
        return out


def bin_codes(x: np.ndarray[Any, Any], feature: FeatureCoding, edges: list[float]) -> IntArray:
    """Per row the 0-based bin (numeric) or level (categorical); -1 for missing or unseen."""
    if feature.categorical:
        return np.asarray(x, dtype=np.intp)
    codes = np.searchsorted(np.asarray(edges, dtype=np.float64), x, side="right").astype(np.intp)
    codes[np.isnan(x)] = -1
    return codes


def shape_values(shape: Shape, x: np.ndarray[Any, Any], feature: FeatureCoding) -> FloatArray:
    """Rows x outputs: the shape's value on each row."""
    codes = bin_codes(x, feature, shape.edges)
    out = np.where((codes >= 0)[:, None], shape.steps[np.maximum(codes, 0)], shape.missing[None, :])
    if not feature.categorical:
        out = out + linear_values(np.asarray(x, dtype=np.float64), feature)[:, None] * shape.slope[None, :]
    return np.asarray(out, dtype=np.float64)


def quantile_edges(x: FloatArray, n_bins: int) -> list[float]:
    """Interior cut points between quantile bins of the finite values: midpoints
    between distinct values, so every bin holds training rows."""
    finite = np.unique(x[~np.isnan(x)])
    if len(finite) < 2:
        return []
    if len(finite) <= n_bins:
        return [float(v) for v in (finite[:-1] + finite[1:]) / 2.0]
    values = np.sort(x[~np.isnan(x)])
    cuts = np.quantile(values, np.arange(1, n_bins) / n_bins, method="lower")
    index = np.unique(np.searchsorted(finite, cuts))
    index = index[index < len(finite) - 1]
    return [float(v) for v in (finite[index] + finite[index + 1]) / 2.0]


# --- the design: per feature a code per row (its bin, level or missing) and a linear value ---


@dataclass
class Design:
    """Per feature j: ``codes[j]`` in 0..n_steps[j] (n_steps[j] is missing), and for numeric
    features ``z[j]`` the linear value. A block's coefficients are its steps, the missing
    value, then (numeric) the slope."""

    codes: list[IntArray]
    z: list[FloatArray | None]
    n_steps: list[int]
    edges: list[list[float]]

    def width(self, j: int) -> int:
        return self.n_steps[j] + 1 + int(self.z[j] is not None)

    def rows(self, index: Any) -> Design:
        return Design([c[index] for c in self.codes],
                      [None if z is None else z[index] for z in self.z], self.n_steps, self.edges)

    def contribution(self, j: int, beta: FloatArray) -> FloatArray:
        """Rows x outputs: block j's values under coefficients ``beta`` (width x outputs)."""
        out = beta[self.codes[j]]
        z = self.z[j]
        if z is not None:
            out = out + z[:, None] * beta[-1][None, :]
        return np.asarray(out, dtype=np.float64)


def make_design(encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding],
                n_bins: int) -> Design:
    codes: list[IntArray] = []
    zs: list[FloatArray | None] = []
    n_steps: list[int] = []
    all_edges: list[list[float]] = []
    for x, feature in zip(encoded, coding):
        if feature.categorical:
            edges: list[float] = []
            k = len(feature.categories)
            z = None
        else:
            edges = quantile_edges(np.asarray(x, dtype=np.float64), n_bins)
            k = len(edges) + 1
            z = linear_values(np.asarray(x, dtype=np.float64), feature) \
                if feature.high > feature.low else None
        c = bin_codes(x, feature, edges)
        codes.append(np.where(c >= 0, c, k))
        zs.append(z)
        n_steps.append(k)
        all_edges.append(edges)
    return Design(codes, zs, n_steps, all_edges)


def block_penalty(design: Design, j: int, categorical: bool, smoothness: float,
                  ridge_share: float) -> FloatArray:
    """Block j's quadratic penalty: adjacent-step differences and a small ridge for a
    numeric feature, a ridge on the levels of a categorical one."""
    width = design.width(j)
    k = design.n_steps[j]
    out = np.eye(width) * (smoothness * ridge_share)
    if categorical:
        out[:k, :k] = np.eye(k) * smoothness
    elif k >= 2:
        d = np.zeros((k - 1, k))
        d[np.arange(k - 1), np.arange(k - 1)] = -1.0
        d[np.arange(k - 1), np.arange(1, k)] = 1.0
        out[:k, :k] += smoothness * (d.T @ d)
    return out


# --- the penalised fit ----------------------------------------------------------------------


def log_loss_rows(eta: FloatArray, y: np.ndarray[Any, Any]) -> FloatArray:
    """Per row log-loss of the scores: one column is the second class's log-odds."""
    if eta.shape[1] == 1:
        e = eta[:, 0]
        return np.asarray(np.logaddexp(0.0, e) - np.where(y == 1, e, 0.0), dtype=np.float64)
    top = eta.max(axis=1)
    lse = top + np.log(np.exp(eta - top[:, None]).sum(axis=1))
    return np.asarray(lse - eta[np.arange(len(y)), y], dtype=np.float64)


def probabilities(eta: FloatArray) -> FloatArray:
    """Rows x outputs: the modelled probability of each output's class."""
    if eta.shape[1] == 1:
        return np.asarray(0.5 * (1.0 + np.tanh(0.5 * eta)), dtype=np.float64)
    top = eta.max(axis=1, keepdims=True)
    p = np.exp(eta - top)
    return np.asarray(p / p.sum(axis=1, keepdims=True), dtype=np.float64)


def targets_of(y: np.ndarray[Any, Any], outputs: int) -> FloatArray:
    if outputs == 1:
        return np.asarray(y == 1, dtype=np.float64)[:, None]
    return np.asarray(y[:, None] == np.arange(outputs)[None, :], dtype=np.float64)


@dataclass
class BlockFit:
    intercept: FloatArray  # outputs
    beta: dict[int, FloatArray]  # feature -> width x outputs
    sweeps: int = 0


NEWTON_MAX_COLUMNS = 1500
# The fits that only compare sizes stop once no coefficient moves by more than this
# (log-odds units); the final fit converges to 1e-6.
SELECTION_TOL = 1e-3
# Above this many rows the Newton fit's Hessian sums an evenly spaced subset of them.
HESSIAN_ROWS = 20_000
ROWS_PER_BIN = 40
MIN_BINS = 8


def fit_blocks(design: Design, features: list[int], y: np.ndarray[Any, Any], w: FloatArray,
               penalties: dict[int, FloatArray], outputs: int, start: BlockFit | None = None,
               offset: FloatArray | None = None, tol: float = 1e-6) -> BlockFit:
    """Minimises mean weighted log-loss + 1/2 sum_j beta_j' P_j beta_j over the intercept and
    the features' blocks: Newton steps over every coefficient at once up to
    NEWTON_MAX_COLUMNS columns, cyclic block Newton steps beyond."""
    if sum(design.width(j) for j in features) <= NEWTON_MAX_COLUMNS:
        return fit_newton(design, features, y, w, penalties, outputs, start, offset, tol)
    return fit_cyclic(design, features, y, w, penalties, outputs, start, offset, tol)


def _start(design: Design, features: list[int], outputs: int,
           start: BlockFit | None) -> tuple[FloatArray, dict[int, FloatArray]]:
    intercept = np.zeros(outputs) if start is None else start.intercept.copy()
    beta = {j: (np.zeros((design.width(j), outputs)) if start is None or j not in start.beta
                else start.beta[j].copy()) for j in features}
    return intercept, beta


def _penalised_objective(eta: FloatArray, y: np.ndarray[Any, Any], wn: FloatArray,
                         beta: dict[int, FloatArray], penalties: dict[int, FloatArray]) -> float:
    pen = sum(float(np.sum(b * (penalties[j] @ b))) for j, b in beta.items())
    return float(wn @ log_loss_rows(eta, y)) + 0.5 * pen


def fit_newton(design: Design, features: list[int], y: np.ndarray[Any, Any], w: FloatArray,
               penalties: dict[int, FloatArray], outputs: int, start: BlockFit | None = None,
               offset: FloatArray | None = None, tol: float = 1e-6,
               max_iter: int = 100) -> BlockFit:
    """Newton steps over the intercept and every block at once (for several outputs, one
    system per output: the classes are coupled through the probabilities only), halved
    while they raise the objective; stops when no coefficient moves by more than ``tol``."""
    total = float(w.sum())
    wn = w / total
    t = targets_of(y, outputs)
    intercept, beta = _start(design, features, outputs, start)
    starts = np.cumsum([1] + [design.width(j) for j in features])
    width = int(starts[-1])
    pen = np.zeros((width, width))
    for b, j in enumerate(features):
        pen[starts[b]:starts[b + 1], starts[b]:starts[b + 1]] = penalties[j]

    def scores(icpt: FloatArray, bt: dict[int, FloatArray]) -> FloatArray:
        eta = np.zeros((len(y), outputs)) if offset is None else offset.copy()
        eta += icpt[None, :]
        for j in features:
            eta += design.contribution(j, bt[j])
        return eta

    def flat() -> FloatArray:
        return np.vstack([intercept[None, :], *(beta[j] for j in features)])

    rows: IntArray | None = None
    sub: Design | None = None
    if len(y) > HESSIAN_ROWS:
        rows = np.linspace(0, len(y) - 1, HESSIAN_ROWS).astype(np.intp)
        sub = design.rows(rows)
    eta = scores(intercept, beta)
    current = _penalised_objective(eta, y, wn, beta, penalties)
    iterations = 0
    for iterations in range(1, max_iter + 1):
        p = probabilities(eta)
        r = (p - t) * wn[:, None]
        theta = flat()
        step = _newton_step(design, sub, features, starts, pen, theta, p, r, wn, rows)
        scale = 1.0
        while True:
            trial = theta - scale * step
            if outputs > 1:
                # Softmax scores are unchanged by a constant over the classes; the
                # representative with mean zero over the classes has the least penalty.
                trial = trial - trial.mean(axis=1, keepdims=True)
            t_icpt = trial[0]
            t_beta = {j: trial[starts[b]:starts[b + 1]] for b, j in enumerate(features)}
            t_eta = scores(t_icpt, t_beta)
            value = _penalised_objective(t_eta, y, wn, t_beta, penalties)
            if value <= current + 1e-13 * abs(current) or scale < 1e-8:
                break
            scale *= 0.5
        intercept, beta, eta, current = t_icpt.copy(), {j: b.copy() for j, b in t_beta.items()}, \
            t_eta, value
        if float(np.max(np.abs(scale * step), initial=0.0)) < tol:
            break
    return BlockFit(intercept, beta, iterations)


def _solve(hess: FloatArray, grad: FloatArray) -> FloatArray:
    hess[np.arange(len(hess)), np.arange(len(hess))] += 1e-10
    try:
        return np.asarray(np.linalg.solve(hess, grad), dtype=np.float64)
    except np.linalg.LinAlgError:
        return np.asarray(np.linalg.lstsq(hess, grad, rcond=None)[0], dtype=np.float64)


def _newton_step(design: Design, sub: Design | None, features: list[int], starts: IntArray,
                 pen: FloatArray, theta: FloatArray, p: FloatArray, r: FloatArray,
                 wn: FloatArray, rows: IntArray | None) -> FloatArray:
    """The step to subtract from ``theta`` (columns x outputs).

    The gradient sums every row; the Hessian, on large tables, the rows ``rows``
    (``sub`` is the design on them) scaled to every row's weight, which keeps a pass
    over the Hessian bounded while the line search keeps every step a descent.
    One output: the Newton step. Several outputs: the exact multinomial Newton step
    while the joint system has at most NEWTON_MAX_COLUMNS unknowns; beyond, one system
    per class with twice the class's own curvature, which bounds the multinomial
    Hessian (diag(p) - pp' <= 2 diag(p(1 - p)), the rows being diagonally dominant), so
    the step never raises the objective."""
    width, outputs = theta.shape
    if rows is None or sub is None:
        hd, ph, wh = design, p, wn
    else:
        hd, ph, wh = sub, p[rows], wn[rows] * (float(wn.sum()) / float(wn[rows].sum()))
    step = np.empty_like(theta)
    if outputs == 1 or outputs * width > NEWTON_MAX_COLUMNS:
        factor = 1.0 if outputs == 1 else 2.0
        for o in range(outputs):
            hess = _hessian(hd, features, starts, factor * ph[:, o] * (1.0 - ph[:, o]) * wh)
            grad = _gradient(design, features, starts, r[:, o])
            step[:, o] = _solve(hess + pen, grad + pen @ theta[:, o])
        return step
    big = np.zeros((outputs * width, outputs * width))
    grad_all = np.zeros(outputs * width)
    for k in range(outputs):
        grad_all[k * width:(k + 1) * width] = _gradient(design, features, starts, r[:, k]) \
            + pen @ theta[:, k]
        for l in range(k, outputs):
            hess = _hessian(hd, features, starts, (ph[:, k] * ((k == l) - ph[:, l])) * wh)
            big[k * width:(k + 1) * width, l * width:(l + 1) * width] = hess
            if l != k:
                big[l * width:(l + 1) * width, k * width:(k + 1) * width] = hess.T
            else:
                big[k * width:(k + 1) * width, k * width:(k + 1) * width] += pen
    return _solve(big, grad_all).reshape(outputs, width).T


def _gradient(design: Design, features: list[int], starts: IntArray, r: FloatArray) -> FloatArray:
    """The loss's gradient over [intercept, blocks...] for one output: sums by bin."""
    grad = np.zeros(int(starts[-1]))
    grad[0] = r.sum()
    for b, j in enumerate(features):
        kj, s = design.n_steps[j] + 1, int(starts[b])
        grad[s:s + kj] = np.bincount(design.codes[j], r, minlength=kj)
        zj = design.z[j]
        if zj is not None:
            grad[s + kj] = float(r @ zj)
    return grad


def _hessian(design: Design, features: list[int], starts: IntArray,
             h: FloatArray) -> FloatArray:
    """The loss's Hessian over [intercept, blocks...] for one output (curvatures ``h``),
    from sums by bin: a pair of features' step block is a 2-D histogram of their codes."""
    width = int(starts[-1])
    hess = np.zeros((width, width))
    hess[0, 0] = h.sum()
    for b, j in enumerate(features):
        cj, zj, kj = design.codes[j], design.z[j], design.n_steps[j] + 1
        s = int(starts[b])
        hj = np.bincount(cj, h, minlength=kj)
        hess[s + np.arange(kj), s + np.arange(kj)] = hj
        hess[0, s:s + kj] = hj
        if zj is not None:
            hz = h * zj
            cross = np.bincount(cj, hz, minlength=kj)
            hess[s:s + kj, s + kj] = cross
            hess[s + kj, s + kj] = float(hz @ zj)
            hess[0, s + kj] = float(hz.sum())
        for b2 in range(b + 1, len(features)):
            j2 = features[b2]
            c2, z2, k2 = design.codes[j2], design.z[j2], design.n_steps[j2] + 1
            s2 = int(starts[b2])
            pair = np.bincount(cj * k2 + c2, h, minlength=kj * k2).reshape(kj, k2)
            hess[s:s + kj, s2:s2 + k2] = pair
            if z2 is not None:
                hess[s:s + kj, s2 + k2] = np.bincount(cj, h * z2, minlength=kj)
            if zj is not None:
                hess[s + kj, s2:s2 + k2] = np.bincount(c2, hz, minlength=k2)
                if z2 is not None:
                    hess[s + kj, s2 + k2] = float(hz @ z2)
    return hess + np.triu(hess, 1).T  # the upper triangle was filled


def fit_cyclic(design: Design, features: list[int], y: np.ndarray[Any, Any], w: FloatArray,
               penalties: dict[int, FloatArray], outputs: int, start: BlockFit | None = None,
               offset: FloatArray | None = None, tol: float = 1e-6,
               max_sweeps: int = 200) -> BlockFit:
    """Minimises mean weighted log-loss + 1/2 sum_j beta_j' P_j beta_j by cyclic block
    Newton steps (the intercept, then each feature's block), until no coefficient moves
    by more than ``tol`` in a sweep. A sweep that raises the objective is retried with
    half steps."""
    total = float(w.sum())
    wn = w / total
    t = targets_of(y, outputs)
    intercept, beta = _start(design, features, outputs, start)
    eta = np.zeros((len(y), outputs)) if offset is None else offset.copy()
    eta += intercept[None, :]
    for j in features:
        eta += design.contribution(j, beta[j])

    def objective(eta_: FloatArray, beta_: dict[int, FloatArray]) -> float:
        return _penalised_objective(eta_, y, wn, beta_, penalties)

    current = objective(eta, beta)
    damping = 1.0
    sweeps = 0
    for sweeps in range(1, max_sweeps + 1):
        old_eta, old_beta, old_intercept = eta.copy(), {j: b.copy() for j, b in beta.items()}, \
            intercept.copy()
        largest = 0.0
        p = probabilities(eta)
        r = (p - t) * wn[:, None]
        h = p * (1.0 - p) * wn[:, None]
        step0 = damping * r.sum(axis=0) / np.maximum(h.sum(axis=0), 1e-300)
        intercept -= step0
        eta -= step0[None, :]
        largest = max(largest, float(np.max(np.abs(step0))))
        for j in features:
            p = probabilities(eta)
            r = (p - t) * wn[:, None]
            h = p * (1.0 - p) * wn[:, None] * (1.0 if outputs == 1 else 2.0)  # a bound, see _newton_step
            codes, z = design.codes[j], design.z[j]
            width, k1 = design.width(j), design.n_steps[j] + 1
            delta = np.empty((width, outputs))
            for o in range(outputs):
                grad = np.zeros(width)
                hess = np.zeros((width, width))
                grad[:k1] = np.bincount(codes, r[:, o], minlength=k1)
                hess[np.arange(k1), np.arange(k1)] = np.bincount(codes, h[:, o], minlength=k1)
                if z is not None:
                    grad[-1] = float(r[:, o] @ z)
                    cross = np.bincount(codes, h[:, o] * z, minlength=k1)
                    hess[:k1, -1] = cross
                    hess[-1, :k1] = cross
                    hess[-1, -1] = float(h[:, o] @ (z * z))
                grad += penalties[j] @ beta[j][:, o]
                hess += penalties[j]
                hess[np.arange(width), np.arange(width)] += 1e-12
                delta[:, o] = np.linalg.solve(hess, grad)
            delta *= damping
            beta[j] -= delta
            eta -= design.contribution(j, delta)
            largest = max(largest, float(np.max(np.abs(delta))))
        new = objective(eta, beta)
        if new > current + 1e-12 * abs(current):
            eta, beta, intercept = old_eta, old_beta, old_intercept
            damping *= 0.5
            if damping < 1e-6:
                break
            continue
        current = new
        damping = min(1.0, damping * 2.0)
        if largest < tol:
            break
    return BlockFit(intercept, beta, sweeps)


def block_scores(design: Design, fit: BlockFit, features: list[int],
                 offset: FloatArray | None, n: int) -> FloatArray:
    eta = np.zeros((n, len(fit.intercept))) if offset is None else offset.copy()
    eta += fit.intercept[None, :]
    for j in features:
        eta += design.contribution(j, fit.beta[j])
    return eta


def stratified_mask(y: np.ndarray[Any, Any], share: float, seed: int) -> np.ndarray[Any, Any]:
    """A boolean mask of about ``share`` of each class's rows (at least one, and never
    all, of a class with two or more rows)."""
    rng = np.random.default_rng(seed)
    mask = np.zeros(len(y), dtype=bool)
    for c in np.unique(y):
        rows = np.flatnonzero(y == c)
        if len(rows) < 2:
            continue
        take = min(max(int(round(share * len(rows))), 1), len(rows) - 1)
        mask[rng.permutation(rows)[:take]] = True
    return mask


def smallest_within_one_se(losses: list[FloatArray], total: float) -> int:
    """The index of the first (smallest) model whose holdout loss is within one standard
    error of the best one's; ``losses`` are per-row weighted losses, smallest model first.

    The standard error is that of the mean paired difference to the best model on the
    same rows."""
    if not losses:
        return 0
    sums = [float(loss.sum()) for loss in losses]
    best = int(np.argmin(sums))
    for index, loss in enumerate(losses):
        diff = loss - losses[best]
        se = float(np.sqrt(len(diff)) * np.std(diff)) / total if len(diff) > 1 else 0.0
        if float(diff.sum()) / total <= se:
            return index
    return best


@dataclass
class ShapeSelection:
    """What the holdout chose, and the fits behind it."""

    design: Design  # every row
    sample: IntArray  # the selection rows (indices into every row)
    holdout: np.ndarray[Any, Any]  # mask over the selection rows: the first fold's holdout
    smoothness: float
    keep: list[int]  # chosen features, in feature order
    train_fit: BlockFit  # the chosen size fitted on the first fold's training rows
    sizes: list[int]
    holdout_loss: list[float]


def penalties_of(design: Design, coding: list[FeatureCoding], smoothness: float,
                 ridge_share: float) -> dict[int, FloatArray]:
    return {j: block_penalty(design, j, coding[j].categorical, smoothness, ridge_share)
            for j in range(len(coding))}


def fold_numbers(y: np.ndarray[Any, Any], n_folds: int, seed: int) -> IntArray:
    """Per row its fold, 0..n_folds-1, each class dealt round the folds in a seeded order."""
    rng = np.random.default_rng(seed)
    folds = np.zeros(len(y), dtype=np.intp)
    for c in np.unique(y):
        rows = rng.permutation(np.flatnonzero(y == c))
        folds[rows] = np.arange(len(rows)) % n_folds
    return folds


def select_shapes(encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding],
                  y: np.ndarray[Any, Any], n_classes: int, weight: FloatArray,
                  settings: ShapeSettings) -> ShapeSelection:
    """The smoothness and the number of shapes, chosen on a stratified sample of at most
    ``sample_rows`` rows: by stratified K-fold cross-validation up to ``cv_rows`` sample
    rows (every row's out-of-fold loss), by a stratified holdout above."""
    outputs = 1 if n_classes == 2 else n_classes
    n = len(y)
    # Bins of at least about ROWS_PER_BIN rows on small tables.
    n_bins = int(np.clip(min(n, settings.sample_rows) // ROWS_PER_BIN, MIN_BINS, settings.n_bins))
    design = make_design(encoded, coding, n_bins)
    sample = np.arange(n)
    if n > settings.sample_rows:
        sample = np.flatnonzero(stratified_mask(y, settings.sample_rows / n, settings.seed + 1))
    if len(sample) <= settings.cv_rows and settings.n_folds >= 2:
        folds = fold_numbers(y[sample], settings.n_folds, settings.seed)
        n_folds = settings.n_folds
    else:
        folds = np.where(stratified_mask(y[sample], settings.holdout, settings.seed), 0, -1)
        n_folds = 1
    parts = []
    for f in range(n_folds):
        tr, ho = sample[folds != f], sample[folds == f]
        parts.append((design.rows(tr), design.rows(ho), y[tr], y[ho], weight[tr], weight[ho]))
    w_ho_total = float(sum(float(part[5].sum()) for part in parts))

    def holdout_loss(f: int, fit: BlockFit, features: list[int]) -> FloatArray:
        _, d_ho, _, y_ho, _, w_ho = parts[f]
        loss = log_loss_rows(block_scores(d_ho, fit, features, None, len(y_ho)), y_ho)
        return np.asarray(loss * w_ho, dtype=np.float64)

    every = [j for j in range(len(coding)) if design.width(j) > 1]
    best: tuple[float, float, list[BlockFit]] | None = None
    starts: list[BlockFit | None] = [None] * n_folds
    for lam in sorted(settings.smoothness, reverse=True):
        pens = penalties_of(design, coding, lam, settings.ridge_share)
        fits = [fit_blocks(parts[f][0], every, parts[f][2], parts[f][4], pens, outputs,
                           starts[f], tol=SELECTION_TOL) for f in range(n_folds)]
        starts = list(fits)
        loss = sum(float(holdout_loss(f, fits[f], every).sum()) for f in range(n_folds))
        if best is None or loss < best[0]:
            best = (loss, lam, fits)
    assert best is not None
    _, lam, full = best
    pens = penalties_of(design, coding, lam, settings.ridge_share)
    importance = {j: sum(_importance(parts[f][0].contribution(j, full[f].beta[j]), parts[f][4])
                         for f in range(n_folds)) for j in every}
    order = sorted((j for j in every if importance[j] > 0), key=lambda j: -importance[j])
    limit = len(order) if settings.max_features is None else min(settings.max_features, len(order))
    sizes = [0, *sorted({k for k in (1, 2, 3, 4, 6, 8, 10, 12, 15, 20, 25, 30, 40, 60, limit)
                         if 1 <= k <= limit})]
    losses: list[FloatArray] = []
    first_fold: list[BlockFit] = []
    for k in sizes:
        features = order[:k]
        per_fold = []
        for f in range(n_folds):
            fit = fit_blocks(parts[f][0], features, parts[f][2], parts[f][4], pens, outputs,
                             BlockFit(full[f].intercept, {j: full[f].beta[j] for j in features}),
                             tol=SELECTION_TOL)
            per_fold.append(holdout_loss(f, fit, features))
            if f == 0:
                first_fold.append(fit)
        losses.append(np.concatenate(per_fold))
    chosen = smallest_within_one_se(losses, w_ho_total) if settings.one_se else \
        int(np.argmin([float(v.sum()) for v in losses]))
    return ShapeSelection(design, sample, folds == 0, lam, sorted(order[:sizes[chosen]]),
                          first_fold[chosen], sizes, [float(v.sum()) / w_ho_total for v in losses])


def _importance(values: FloatArray, w: FloatArray) -> float:
    """Weighted mean |f - mean f| over the rows, averaged over outputs."""
    total = float(w.sum())
    centred = values - (w @ values)[None, :] / total
    return float(np.mean(w @ np.abs(centred))) / total


def fit_shapes(encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding],
               y: np.ndarray[Any, Any], n_classes: int, weight: FloatArray,
               settings: ShapeSettings) -> tuple[ShapeModel, ShapeSelection]:
    """One centred shape per chosen feature, refitted on every row."""
    y = np.asarray(y, dtype=np.intp)
    outputs = 1 if n_classes == 2 else n_classes
    chosen = select_shapes(encoded, coding, y, n_classes, weight, settings)
    pens = penalties_of(chosen.design, coding, chosen.smoothness, settings.ridge_share)
    final = fit_blocks(chosen.design, chosen.keep, y, weight, pens, outputs, chosen.train_fit)
    model = assemble(chosen.design, chosen.keep, final, weight, coding, chosen.smoothness)
    return model, chosen


def assemble(design: Design, keep: list[int], fit: BlockFit, weight: FloatArray,
             coding: list[FeatureCoding], smoothness: float) -> ShapeModel:
    """Shapes from the fitted blocks, each centred on the training rows, most important first."""
    total = float(weight.sum())
    intercept = fit.intercept.copy()
    shapes: list[Shape] = []
    for j in keep:
        beta = fit.beta[j]
        values = design.contribution(j, beta)
        mean = (weight @ values) / total
        k = design.n_steps[j]
        slope = beta[k + 1] if design.z[j] is not None else np.zeros(beta.shape[1])
        intercept += mean
        shapes.append(Shape(j, list(design.edges[j]), beta[:k] - mean[None, :], np.asarray(slope),
                            beta[k] - mean, _importance(values, weight)))
    shapes.sort(key=lambda s: -s.importance)
    return ShapeModel(coding, shapes, intercept, smoothness)
