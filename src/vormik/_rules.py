"""Interactions as mined rules on top of the shapes.

The native miner's patterns of two or more conditions are candidate rules.
They enter one at a time (forward selection): at each step the candidate
with the largest score statistic at the current model (the squared gradient
of the loss over its curvature, summed over outputs) joins, and the chosen
rules' coefficients are refitted with a small ridge penalty, the shapes'
scores held fixed as the offset. So a rule enters only for what the shapes
leave unexplained. The number of rules is chosen on the holdout rows with
the one-standard-error rule; the chosen rules' coefficients are then
refitted on every row.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp

from vormik._shapes import (
    ShapeModel,
    ShapeSettings,
    block_scores,
    fit_shapes,
    log_loss_rows,
    probabilities,
    smallest_within_one_se,
    targets_of,
)
from vormik._terms import FeatureCoding, Term, term_matrix, term_values

FloatArray = np.ndarray[Any, np.dtype[np.float64]]

__all__ = ["RuleSelection", "select_rules", "fit_dense", "fit_shapes_and_rules"]

RULE_RIDGE = 1e-4


@dataclass
class RuleSelection:
    order: list[int]  # candidate columns in the order they entered
    n_rules: int  # how many of them the holdout chose
    holdout_loss: list[float]  # per size 0..len(order)


def fit_dense(X: FloatArray, y: np.ndarray[Any, Any], w: FloatArray, offset: FloatArray,
              ridge: float = RULE_RIDGE, start: FloatArray | None = None, tol: float = 1e-8,
              max_iter: int = 100) -> FloatArray:
    """(1 + columns) x outputs minimising mean weighted log-loss + ridge/2 |beta|^2 with the
    scores ``offset`` held fixed: Newton steps per output (classes coupled through the
    probabilities only), halved while they raise the objective."""
    n, m = X.shape
    outputs = offset.shape[1]
    wn = w / float(w.sum())
    t = targets_of(y, outputs)
    A = np.column_stack([np.ones(n), X])
    coef = np.zeros((1 + m, outputs)) if start is None else start.copy()
    reg = np.full(1 + m, ridge)
    reg[0] = 0.0

    def objective(c: FloatArray) -> tuple[float, FloatArray]:
        eta = offset + A @ c
        return float(wn @ log_loss_rows(eta, y)) + 0.5 * ridge * float(np.sum(c[1:] ** 2)), eta

    current, eta = objective(coef)
    for _ in range(max_iter):
        p = probabilities(eta)
        r = (p - t) * wn[:, None]
        step = np.empty_like(coef)
        for o in range(outputs):
            h = p[:, o] * (1.0 - p[:, o]) * wn
            hess = A.T @ (A * h[:, None]) + np.diag(reg + 1e-12)
            step[:, o] = np.linalg.solve(hess, A.T @ r[:, o] + reg * coef[:, o])
        scale = 1.0
        while True:
            trial, trial_eta = objective(coef - scale * step)
            if trial <= current + 1e-15 * abs(current) or scale < 1e-6:
                break
            scale *= 0.5
        coef = coef - scale * step
        current, eta = trial, trial_eta
        if float(np.max(np.abs(scale * step))) < tol:
            break
    return coef


def select_rules(X_tr: sp.csc_matrix, y_tr: np.ndarray[Any, Any], w_tr: FloatArray,
                 offset_tr: FloatArray, X_ho: sp.csc_matrix, y_ho: np.ndarray[Any, Any],
                 w_ho: FloatArray, offset_ho: FloatArray, max_rules: int,
                 one_se: bool = True) -> RuleSelection:
    """Forward selection of up to ``max_rules`` candidate columns on the training rows,
    each size scored on the holdout rows."""
    outputs = offset_tr.shape[1]
    order: list[int] = []
    per_size = [log_loss_rows(offset_ho, y_ho) * w_ho]
    coef: FloatArray | None = None
    eta = offset_tr.copy()
    available = np.ones(X_tr.shape[1], dtype=bool)
    Xt = X_tr.T.tocsr()
    t = targets_of(y_tr, outputs)
    for _ in range(min(max_rules, X_tr.shape[1])):
        p = probabilities(eta)
        gradient = Xt @ ((p - t) * w_tr[:, None])
        curvature = Xt @ (p * (1.0 - p) * w_tr[:, None])
        score = np.sum(gradient ** 2 / np.maximum(curvature, 1e-12), axis=1)
        score[~available] = -1.0
        best = int(np.argmax(score))
        if score[best] <= 0:
            break
        order.append(best)
        available[best] = False
        start = None if coef is None else np.vstack([coef, np.zeros((1, outputs))])
        X_s = X_tr[:, order].toarray()
        coef = fit_dense(X_s, y_tr, w_tr, offset_tr, start=start)
        eta = offset_tr + coef[0][None, :] + X_s @ coef[1:]
        eta_ho = offset_ho + coef[0][None, :] + X_ho[:, order] @ coef[1:]
        per_size.append(log_loss_rows(eta_ho, y_ho) * w_ho)
    n_rules = smallest_within_one_se(per_size, float(w_ho.sum())) if one_se else \
        int(np.argmin([float(loss.sum()) for loss in per_size]))
    return RuleSelection(order, n_rules,
                         [float(loss.sum()) / float(w_ho.sum()) for loss in per_size])




def _sparse_columns(terms: list[Term], encoded: list[np.ndarray[Any, Any]],
                    coding: list[FeatureCoding]) -> sp.csc_matrix:
    """Rows x terms, the terms' 0/1 values as a sparse matrix built column by column."""
    n = len(encoded[0]) if encoded else 0
    bins: dict[int, np.ndarray[Any, Any]] = {}
    indices = [np.flatnonzero(term_values(t, encoded, coding, bins)) for t in terms]
    indptr = np.concatenate([[0], np.cumsum([len(i) for i in indices])])
    rows = np.concatenate(indices) if indices else np.array([], dtype=np.intp)
    return sp.csc_matrix((np.ones(len(rows)), rows, indptr), shape=(n, len(terms)))


def fit_shapes_and_rules(encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding],
                         y: np.ndarray[Any, Any], n_classes: int, weight: FloatArray,
                         settings: ShapeSettings, max_rules: int = 20, n_patterns: int = 1000,
                         max_pattern_length: int = 3) -> ShapeModel:
    """Shapes, then up to ``max_rules`` mined rules of two or more conditions on top.

    The rules are mined on the selection's training rows and chosen against the
    shapes fitted on those rows; their coefficients are refitted on every row
    with the final shapes as the offset."""
    from vormik import _model

    y = np.asarray(y, dtype=np.intp)
    model, chosen = fit_shapes(encoded, coding, y, n_classes, weight, settings)
    if max_rules <= 0:
        return model
    sample = chosen.sample
    train_rows = sample[~chosen.holdout]
    hold_rows = sample[chosen.holdout]
    mining = _model.ModelSettings(
        model="rules", n_patterns=n_patterns, max_pattern_length=max_pattern_length,
        min_info_gain=0.0, n_bins=-1, n_thresholds=0, max_terms=0, n_path_points=0,
        path_min_ratio=0.0, refit_C=0.0, relax=0.0, sample_rows=0, seed=settings.seed, verbose=0)
    terms, X_tr, notes = _model.mine_rules([c[train_rows] for c in encoded], coding,
                                           y[train_rows], n_classes, mining)
    model.notes.extend(notes)
    multi = [i for i, t in enumerate(terms) if len({f for f, _ in t.conditions}) > 1]
    if not multi or X_tr is None:
        return model
    terms = [terms[i] for i in multi]
    X_tr = X_tr[:, multi]
    X_ho = _sparse_columns(terms, [c[hold_rows] for c in encoded], coding)

    def offset(rows: np.ndarray[Any, Any]) -> FloatArray:
        return block_scores(chosen.design.rows(rows), chosen.train_fit, chosen.keep, None,
                            len(rows))

    selection = select_rules(X_tr, y[train_rows], weight[train_rows], offset(train_rows),
                             X_ho, y[hold_rows], weight[hold_rows], offset(hold_rows),
                             max_rules, settings.rules_one_se)
    picked = selection.order[: selection.n_rules]
    if not picked:
        return model
    rules = [terms[i] for i in picked]
    base = model.decision(encoded)
    rule_fit = fit_dense(term_matrix(rules, encoded, coding), y, weight, base)
    model.intercept = model.intercept + rule_fit[0]
    model.rules = rules
    model.rule_coef = rule_fit[1:]
    return model
