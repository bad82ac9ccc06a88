"""The rule ensemble and the linear model: candidate terms, the path, the refit.

A fit goes in stages, each a pass over the rows whose results add up:
1. the features' coding (training range, weighted mean and scale, categories);
2. for the rule ensemble, the miner's bins and the top-K patterns of the
   mining rows, turned into rule terms (duplicates by row set removed);
3. the candidate terms' column moments and the L1 path (`_solver`);
4. the refit of the chosen support on every row, blended with the path's
   coefficients (a relaxed lasso).
Above ``sample_rows`` rows, stages 2 and 3 run on a stratified sample of the
rows (the same rule at every size and on every backend); stages 1 and 4 use
every row.
"""

from __future__ import annotations

import logging
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import scipy.sparse as sp

import _vormik_core as core
from vormik import _solver
from vormik._input import Columns
from vormik._terms import FeatureCoding, Term, encode_columns, term_matrix, term_values

logger = logging.getLogger("vormik")

FloatArray = np.ndarray[Any, np.dtype[np.float64]]
IntArray = np.ndarray[Any, np.dtype[np.intp]]

__all__ = ["ModelSettings", "FittedModel", "fit_model", "decision_contributions",
           "decision_values", "add_up", "stratified_rows"]

# Rows per block when the refit and prediction pass over every row.
BLOCK_ROWS = 65536


@dataclass
class ModelSettings:
    model: str
    n_patterns: int
    max_pattern_length: int
    min_info_gain: float
    n_bins: int  # -1 = automatic
    n_thresholds: int
    max_terms: int
    n_path_points: int
    path_min_ratio: float
    refit_C: float
    relax: float
    sample_rows: int
    seed: int
    verbose: int
    max_leaves: int = 16


@dataclass
class FittedModel:
    coding: list[FeatureCoding]
    terms: list[Term]
    coef: FloatArray  # n_terms x n_outputs
    intercept: FloatArray  # n_outputs
    support: FloatArray  # per term: weighted share of rows where it is non-zero
    importance: FloatArray  # per term: weighted mean |contribution|, averaged over outputs
    notes: list[str] = field(default_factory=list)


class _Stages:
    """Logs one line per stage with its time (verbose >= 1)."""

    def __init__(self, verbose: int) -> None:
        self.verbose = verbose
        self.start = time.perf_counter()

    def done(self, what: str) -> None:
        now = time.perf_counter()
        if self.verbose >= 1:
            logger.info("%s (%.3f s)", what, now - self.start)
        self.start = now


def stratified_rows(y: np.ndarray[Any, Any], n_max: int, seed: int) -> IntArray:
    """A deterministic stratified sample of at most ``n_max`` row indices, sorted.

    Each class keeps its share of the rows (at least one row per class); the
    rows of a class are the first of a permutation drawn from ``seed``.
    """
    n = len(y)
    if n <= n_max:
        return np.arange(n)
    rng = np.random.default_rng(seed)
    order = rng.permutation(n)
    chosen: list[IntArray] = []
    for label in np.unique(y):
        members = order[y[order] == label]
        take = max(1, int(round(n_max * len(members) / n)))
        chosen.append(members[:take])
    return np.sort(np.concatenate(chosen))


def _weighted_moments(x: FloatArray, w: FloatArray) -> tuple[float, float]:
    finite = ~np.isnan(x)
    total = float(w[finite].sum())
    if total <= 0:
        return 0.0, 1.0
    mean = float(w[finite] @ x[finite]) / total
    var = float(w[finite] @ (x[finite] - mean) ** 2) / total
    scale = float(np.sqrt(var))
    return mean, scale if scale > 0 else 1.0


def fit_coding(columns: Columns, weight: FloatArray) -> tuple[list[FeatureCoding], list[np.ndarray[Any, Any]]]:
    """The features' coding from every training row, and the encoded columns."""
    coding: list[FeatureCoding] = []
    names = columns.names or [f"x{j}" for j in range(len(columns.values))]
    for j, values in enumerate(columns.values):
        if columns.is_categorical[j]:
            present = np.unique(values.codes[values.codes >= 0])
            coding.append(FeatureCoding(names[j], True,
                                        categories=[values.labels[c] for c in present.tolist()]))
        else:
            x = np.array(values, dtype=np.float64)
            x[~np.isfinite(x)] = np.nan
            finite = x[~np.isnan(x)]
            low = float(np.min(finite)) if len(finite) else 0.0
            high = float(np.max(finite)) if len(finite) else 0.0
            mean, scale = _weighted_moments(x, weight)
            coding.append(FeatureCoding(names[j], False, low=low, high=high, mean=mean, scale=scale))
    return coding, encode_columns(columns, coding)


def _pattern_order(pattern: Any) -> tuple[Any, ...]:
    """A total order of mined patterns: higher utility, then fewer items, then item ids."""
    utility = float(pattern.utility)
    return (-utility if utility == utility else np.inf, len(pattern.items), tuple(pattern.items))


def row_set_key(rows: np.ndarray[Any, Any]) -> bytes:
    """A column's rows (sorted indices) as a key for finding equal columns."""
    return np.asarray(rows, dtype=np.int64).tobytes()


def mine_rules(encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding],
               y: np.ndarray[Any, Any], n_classes: int, settings: ModelSettings,
               taken: set[bytes] | None = None,
               ) -> tuple[list[Term], sp.csc_matrix | None, list[str]]:
    """Top-K patterns of the rows given, as rule terms with their 0/1 columns on those rows.

    A rule whose rows equal those of another term (``taken``: row-set keys of
    the category and threshold terms) or of a rule kept before it is left out.

    Fills the numeric features' bin edges in ``coding`` from the miner's
    database. Returns no rules (and a note) when the miner refuses or finds none.
    """
    notes: list[str] = []
    n = len(y)
    p = len(coding)
    X_num = np.zeros((n, p))
    X_cat: list[Any] = [None] * p
    is_cat = np.zeros(p, dtype=np.uint8)
    width = 1
    for j, feature in enumerate(coding):
        if feature.categorical:
            width = max(width, len(str(len(feature.categories))))
    for j, feature in enumerate(coding):
        if feature.categorical:
            is_cat[j] = 1
            codes = encoded[j]
            labels = np.array([f"{c:0{width}d}" for c in range(len(feature.categories))] + [None],
                              dtype=object)
            X_cat[j] = labels[np.where(codes >= 0, codes, len(feature.categories))]
        else:
            X_num[:, j] = encoded[j]
    labels_y = np.ascontiguousarray(y, dtype=np.int64)
    try:
        td = core.prepare_transactions(X_num, labels_y, settings.n_bins, None, is_cat,
                                       np.zeros(p, dtype=np.uint8), X_cat)
    except ValueError as error:
        notes.append(f"no rules: the rows could not be prepared for mining ({error})")
        return [], None, notes
    edges, col_min, col_range = td.all_edges, td.col_min, td.col_range
    categories = td.cat_categories
    for j, feature in enumerate(coding):
        if not feature.categorical:
            feature.bin_edges = [float(e) for e in edges[j]]
            feature.bin_min = float(col_min[j])
            feature.bin_range = float(col_range[j])
    wanted = settings.n_patterns + max(16, settings.n_patterns // 10)
    try:
        patterns = core.mine_patterns(td, labels_y, n_classes, wanted,
                                      settings.max_pattern_length, settings.min_info_gain)
    except ValueError as error:
        notes.append(f"no rules: the miner refused the rows ({error})")
        return [], None, notes
    if not patterns:
        notes.append("no rules: no pattern passed the information-gain floor")
        return [], None, notes
    patterns = sorted(patterns, key=_pattern_order)[: settings.n_patterns]
    indptr, indices = core.build_test_matrix_csr(X_num, td, X_cat, patterns)
    matrix = sp.csr_matrix((np.ones(len(indices)), indices, indptr),
                           shape=(n, len(patterns))).tocsc()
    matrix.sort_indices()
    stride = td.bkey_stride
    item_bin: dict[int, tuple[int, int]] = {}
    for key, item in td.bn2id.items():
        item_bin[int(item)] = (int(key) % stride, int(key) // stride)
    # One rule per distinct row set: the shortest, then highest-utility pattern.
    order = sorted(range(len(patterns)),
                   key=lambda c: (len(patterns[c].items), _pattern_order(patterns[c])))
    seen: set[bytes] = set(taken or ())
    keep: list[int] = []
    for c in order:
        rows = matrix.indices[matrix.indptr[c]:matrix.indptr[c + 1]]
        if len(rows) == 0 or len(rows) == n:
            continue
        row_key = row_set_key(rows)
        if row_key in seen:
            continue
        seen.add(row_key)
        keep.append(c)
    keep.sort()
    terms: list[Term] = []
    for c in keep:
        conditions: list[tuple[int, int]] = []
        for item in patterns[c].items:
            j, number = item_bin[int(item)]
            if coding[j].categorical:
                conditions.append((j, int(categories[j][number - 1])))
            else:
                conditions.append((j, number))
        terms.append(Term("rule", conditions=sorted(conditions)))
    return terms, matrix[:, keep] if keep else None, notes


def _threshold_terms(encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding],
                     n_thresholds: int) -> list[Term]:
    terms: list[Term] = []
    if n_thresholds <= 0:
        return terms
    quantiles = np.arange(1, n_thresholds + 1) / (n_thresholds + 1)
    for j, feature in enumerate(coding):
        if feature.categorical:
            continue
        x = encoded[j]
        finite = np.sort(x[~np.isnan(x)])
        if len(finite) < 2:
            continue
        for t in np.unique(np.quantile(finite, quantiles, method="lower")):
            if finite[0] <= t < finite[-1]:
                terms.append(Term("threshold", feature=j, value=float(t)))
    return terms


def candidate_terms(encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding],
                    settings: ModelSettings) -> list[Term]:
    """Linear, category and (for the rule ensemble) threshold terms."""
    terms: list[Term] = []
    for j, feature in enumerate(coding):
        if feature.categorical:
            for c in range(len(feature.categories)):
                terms.append(Term("category", feature=j, value=float(c)))
        elif feature.high > feature.low:
            terms.append(Term("linear", feature=j))
    if settings.model == "rules":
        terms.extend(_threshold_terms(encoded, coding, settings.n_thresholds))
    return terms


def _rows(encoded: list[np.ndarray[Any, Any]], rows: IntArray) -> list[np.ndarray[Any, Any]]:
    return [column[rows] for column in encoded]


def decision_contributions(model: FittedModel, encoded: list[np.ndarray[Any, Any]],
                           output: int) -> FloatArray:
    """Rows x terms: each term's contribution to one output's decision value."""
    values = term_matrix(model.terms, encoded, model.coding)
    return values * model.coef[:, output]


def add_up(intercept: float, contributions: FloatArray) -> FloatArray:
    """Per row: the intercept, then each term's contribution (rows x terms) added in term order.

    The one summation behind decision values and local explanations, so an
    explanation's contributions add up to the decision value bit for bit when
    added the same way: left to right, starting from the intercept. Terms that
    contribute 0 may be left out of that sum without changing it.
    """
    out = np.full(contributions.shape[0], intercept, dtype=np.float64)
    for t in range(contributions.shape[1]):
        out += contributions[:, t]
    return out


def decision_values(model: FittedModel, encoded: list[np.ndarray[Any, Any]]) -> FloatArray:
    """Rows x outputs: intercept plus the terms' contributions in term order (row blocks)."""
    n = len(encoded[0])
    out = np.empty((n, model.coef.shape[1]))
    for start in range(0, n, BLOCK_ROWS):
        rows = slice(start, min(n, start + BLOCK_ROWS))
        block = [column[rows] for column in encoded]
        values = term_matrix(model.terms, block, model.coding)
        for k in range(model.coef.shape[1]):
            out[rows, k] = add_up(float(model.intercept[k]), values * model.coef[:, k])
    return out


# A block whose dense form has at most this many cells is kept dense: column
# slices and products are then plain array operations.
DENSE_CELLS = 4_000_000


def _block_matrix(X: sp.csc_matrix) -> sp.csc_matrix | FloatArray:
    if X.shape[0] * X.shape[1] <= DENSE_CELLS:
        return np.asfortranarray(X.toarray())
    return X


def _blocks(columns_of: Callable[[slice], sp.csc_matrix | FloatArray], n: int, targets: FloatArray,
            weight: FloatArray) -> list[list[_solver.Block]]:
    """Per output, the row blocks of the candidate matrix."""
    per_output: list[list[_solver.Block]] = [[] for _ in range(targets.shape[1])]
    for start in range(0, n, BLOCK_ROWS):
        rows = slice(start, min(n, start + BLOCK_ROWS))
        X = columns_of(rows)
        for k in range(targets.shape[1]):
            per_output[k].append(_solver.Block(X, targets[rows, k], weight[rows]))
    return per_output


def fit_model(columns: Columns, y: np.ndarray[Any, Any], n_classes: int, weight: FloatArray,
              settings: ModelSettings) -> FittedModel:
    """Fits the chosen model on rows with positive weight."""
    stages = _Stages(settings.verbose)
    coding, encoded = fit_coding(columns, weight)
    n = len(y)
    stages.done(f"coded {len(coding)} features of {n} rows")
    outputs = 1 if n_classes == 2 else n_classes
    targets = np.empty((n, outputs))
    for k in range(outputs):
        targets[:, k] = (y == (1 if n_classes == 2 else k))
    if settings.model == "tree":
        model = fit_tree_model(coding, encoded, targets, weight, settings)
        stages.done(f"grew {outputs} tree(s) with {len(model.terms)} leaves")
    else:
        model = fit_linear_model(coding, encoded, y, n_classes, targets, weight, settings, stages)
    _measure(model, encoded, weight)
    order = np.argsort(-model.importance, kind="stable")
    model.terms = [model.terms[i] for i in order]
    model.coef = model.coef[order]
    model.support = model.support[order]
    model.importance = model.importance[order]
    for note in model.notes:
        warnings.warn(note, UserWarning, stacklevel=3)
    return model


# Quantile edges per numeric column offered to the tree grower (its greedy
# scan tries every midpoint between distinct values).
TREE_EDGES = 32


def _tree_columns(encoded: list[np.ndarray[Any, Any]], coding: list[FeatureCoding]
                  ) -> tuple[FloatArray, list[tuple[int, FloatArray | None, int]]]:
    """The grower's matrix: numeric features floored to quantile edges (NaN kept), one 0/1
    column per category. Per column: (feature, edges or None, category)."""
    columns: list[FloatArray] = []
    meta: list[tuple[int, FloatArray | None, int]] = []
    for j, feature in enumerate(coding):
        x = encoded[j]
        if feature.categorical:
            for c in range(len(feature.categories)):
                columns.append((x == c).astype(np.float64))
                meta.append((j, None, c))
            continue
        finite = x[~np.isnan(x)]
        if len(finite) == 0 or finite.min() == finite.max():
            continue
        edges = np.unique(np.quantile(finite, np.arange(TREE_EDGES) / TREE_EDGES, method="lower"))
        index = np.maximum(np.searchsorted(edges, x, side="right") - 1, 0)
        floored = edges[index]
        floored[np.isnan(x)] = np.nan
        columns.append(floored)
        meta.append((j, edges, -1))
    n = len(encoded[0])
    matrix = np.ascontiguousarray(np.column_stack(columns)) if columns else np.zeros((n, 0))
    return matrix, meta


def _leaf_terms(tree: dict[str, Any], meta: list[tuple[int, FloatArray | None, int]],
                coding: list[FeatureCoding]) -> list[Term]:
    """One leaf term per leaf, its path's splits in the features' own units."""
    leaves: list[Term] = []
    if not tree.get("is_fitted") or not tree["node_is_leaf"]:
        return [Term("leaf")]

    def split(column: int, threshold: float) -> tuple[int, float]:
        feature, edges, category = meta[column]
        if edges is None:
            return feature, float(category)
        above = edges[edges > threshold]
        return feature, float(above[0]) if len(above) else float("inf")

    def walk(node: int, path: list[tuple[int, float, int]]) -> None:
        if tree["node_is_leaf"][node]:
            leaves.append(Term("leaf", splits=_simplify(path, coding)))
            return
        feature, value = split(tree["node_feature_index"][node], tree["node_threshold"][node])
        walk(tree["node_left"][node], path + [(feature, value, 0)])
        walk(tree["node_right"][node], path + [(feature, value, 1)])

    walk(0, [])
    return leaves


def _simplify(path: list[tuple[int, float, int]],
              coding: list[FeatureCoding]) -> list[tuple[int, float, int]]:
    """The same leaf in fewer splits: per numeric feature and side the tightest bound;
    per categorical feature its "is category" split alone when it has one."""
    bounds: dict[tuple[int, int], float] = {}
    others: list[tuple[int, float, int]] = []
    chosen: dict[int, float] = {}
    for feature, value, side in path:
        if coding[feature].categorical:
            if side == 1:
                chosen.setdefault(feature, value)
            else:
                others.append((feature, value, side))
            continue
        key = (feature, side)
        if key not in bounds:
            bounds[key] = value
        else:
            bounds[key] = min(bounds[key], value) if side == 0 else max(bounds[key], value)
    out = [(f, v, s) for (f, s), v in bounds.items()]
    out += [(f, v, 1) for f, v in chosen.items()]
    out += [split for split in others if split[0] not in chosen]
    return sorted(set(out))


def fit_tree_model(coding: list[FeatureCoding], encoded: list[np.ndarray[Any, Any]],
                   targets: FloatArray, weight: FloatArray, settings: ModelSettings) -> FittedModel:
    """One lookahead tree per output; each leaf is a term whose coefficient is the
    leaf's smoothed log-odds (the intercept is 0)."""
    matrix, meta = _tree_columns(encoded, coding)
    n, n_columns = matrix.shape
    rng = np.random.default_rng(settings.seed)
    order = rng.permutation(n)
    cut = int(round(0.7 * n))
    grow = np.sort(order[:cut]).astype(np.int64)
    probe = np.sort(order[cut:]).astype(np.int64)
    columns = np.arange(n_columns, dtype=np.int32)
    numeric = np.array([c for c, m in enumerate(meta) if m[1] is not None], dtype=np.int32)
    owners = [[m[0]] for m in meta]
    outputs = targets.shape[1]
    per_output: list[list[Term]] = []
    notes: list[str] = []
    for k in range(outputs):
        if n_columns == 0 or len(grow) == 0 or len(probe) == 0:
            per_output.append([Term("leaf")])
            continue
        tree = core.rpte_grow_tree(
            matrix, targets[:, k].astype(np.int8), grow, probe, columns, numeric, columns, owners,
            6, max(settings.max_leaves, 1), 5, 2, settings.seed, 0.02, 0.05, 0.03, 64, True,
            np.array([], dtype=np.int32), 7, 0.001, False, 0, False, 0, False, 0.05)
        per_output.append(_leaf_terms(tree, meta, coding))
    terms = [term for leaves in per_output for term in leaves]
    coef = np.zeros((len(terms), outputs))
    total = float(weight.sum())
    row = 0
    for k, leaves in enumerate(per_output):
        prior = float(weight @ targets[:, k]) / total
        for term in leaves:
            reached = term_values(term, encoded, coding) != 0
            positive = float(weight[reached] @ targets[reached, k])
            share = (positive + prior) / (float(weight[reached].sum()) + 1.0)
            share = min(max(share, 1e-6), 1 - 1e-6)
            coef[row, k] = np.log(share / (1 - share))
            row += 1
    return FittedModel(coding, terms, coef, np.zeros(outputs), np.zeros(len(terms)),
                       np.zeros(len(terms)), notes)


def fit_linear_model(coding: list[FeatureCoding], encoded: list[np.ndarray[Any, Any]],
                     y: np.ndarray[Any, Any], n_classes: int, targets: FloatArray,
                     weight: FloatArray, settings: ModelSettings, stages: _Stages) -> FittedModel:
    """The rule ensemble or the linear model: candidates, the L1 path, the refit."""
    notes: list[str] = []
    n = len(y)
    outputs = targets.shape[1]

    path_rows = stratified_rows(y, settings.sample_rows, settings.seed)
    path_encoded = encoded if len(path_rows) == n else _rows(encoded, path_rows)
    base_terms = candidate_terms(path_encoded, coding, settings)
    base_dense = term_matrix(base_terms, path_encoded, coding)
    base = sp.csc_matrix(base_dense)
    rules: list[Term] = []
    rule_matrix = None
    if settings.model == "rules":
        taken = {row_set_key(np.flatnonzero(base_dense[:, t]))
                 for t, term in enumerate(base_terms) if term.kind != "linear"}
        rules, rule_matrix, rule_notes = mine_rules(path_encoded, coding, y[path_rows],
                                                    n_classes, settings, taken)
        notes.extend(rule_notes)
        stages.done(f"mined {len(rules)} distinct rules from {len(path_rows)} rows")
    del base_dense
    if rule_matrix is not None:
        X_path = sp.hstack([base, rule_matrix], format="csc")
    else:
        X_path = base
    terms = base_terms + rules
    w_path = weight[path_rows]
    path_blocks = _blocks(lambda rows: _block_matrix(X_path[rows]), len(path_rows),
                          targets[path_rows], w_path)
    moments = sum((_solver.column_moments(b) for b in path_blocks[0]),
                  np.zeros(2 * len(terms) + 1))
    total = float(moments[-1])
    mean = moments[: len(terms)] / total
    var = np.maximum(moments[len(terms): 2 * len(terms)] / total - mean * mean, 0.0)
    penalty = np.sqrt(var)
    usable = penalty > 1e-12 * np.maximum(1.0, np.abs(mean))
    penalty = np.where(usable, penalty, 0.0)
    stages.done(f"{len(terms)} candidate terms")

    if not usable.any():
        notes.append("no term varies over the training rows: the model is its intercept")
    passes = [_solver.in_memory_pass(blocks) for blocks in path_blocks]
    priors = [float(w_path @ targets[path_rows, k]) / total for k in range(outputs)]

    def on_point(k: int, lam: float, size: int) -> None:
        if settings.verbose >= 2:
            logger.info("path point %d: lambda %.4g, %d terms", k, lam, size)

    # Unusable (constant) columns are kept out by a zero penalty and a zero
    # gradient-free start: drop them from the problem instead.
    keep = np.flatnonzero(usable)
    if len(keep) < len(terms):
        X_path = X_path[:, keep]
        terms = [terms[i] for i in keep]
        penalty = penalty[keep]
        path_blocks = _blocks(lambda rows: _block_matrix(X_path[rows]), len(path_rows),
                          targets[path_rows], w_path)
        passes = [_solver.in_memory_pass(blocks) for blocks in path_blocks]
    points = _solver.l1_path(passes, len(terms), penalty, total, priors, settings.max_terms,
                             settings.n_path_points, settings.path_min_ratio, on_point)
    chosen = 0
    for index in range(len(points[0])):
        size = int(np.any([out[index].coef != 0 for out in points], axis=0).sum()) if terms else 0
        if size <= settings.max_terms:
            chosen = index
    picked = [out[chosen] for out in points]
    stages.done(f"L1 path: {len(points[0])} points, chose lambda {picked[0].lam:.4g}")

    support = np.flatnonzero(np.any([pt.coef != 0 for pt in picked], axis=0)) if terms else \
        np.array([], dtype=np.intp)
    final_terms = [terms[i] for i in support]
    # The refit runs on every row: the chosen terms' values, block by block.
    full_blocks = _blocks(lambda rows: np.asfortranarray(term_matrix(
        final_terms, [column[rows] for column in encoded], coding)), n, targets, weight)
    full_total = float(weight.sum())
    coef = np.zeros((len(final_terms), outputs))
    intercept = np.zeros(outputs)
    local = np.arange(len(final_terms))
    alpha = 1.0 / (settings.refit_C * full_total) if settings.refit_C > 0 else 0.0
    for k in range(outputs):
        path_coef = picked[k].coef[support]
        own = local[path_coef != 0]
        b0, beta = _solver.ridge_refit(_solver.in_memory_pass(full_blocks[k]), own,
                                       penalty[support], full_total, alpha,
                                       picked[k].intercept, path_coef)
        refit = np.zeros(len(final_terms))
        refit[own] = beta
        coef[:, k] = settings.relax * path_coef + (1 - settings.relax) * refit
        intercept[k] = settings.relax * picked[k].intercept + (1 - settings.relax) * b0
    stages.done(f"refit {len(final_terms)} terms on {n} rows")

    return FittedModel(coding, final_terms, coef, intercept, np.zeros(len(final_terms)),
                       np.zeros(len(final_terms)), notes)


def _measure(model: FittedModel, encoded: list[np.ndarray[Any, Any]], weight: FloatArray) -> None:
    """Each term's support and importance over the training rows."""
    total = float(weight.sum())
    bins: dict[int, np.ndarray[Any, Any]] = {}
    for t, term in enumerate(model.terms):
        values = term_values(term, encoded, model.coding, bins)
        model.support[t] = float(weight @ (values != 0)) / total
        model.importance[t] = float(np.mean(np.abs(model.coef[t])) * (weight @ np.abs(values))) / total
