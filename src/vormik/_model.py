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
from vormik._blocks import BLOCK_ROWS, RowBlock, Rows
from vormik._input import CategoryColumn, Columns
from vormik._terms import FeatureCoding, Term, encode_columns, term_matrix, term_values

logger = logging.getLogger("vormik")

FloatArray = np.ndarray[Any, np.dtype[np.float64]]
IntArray = np.ndarray[Any, np.dtype[np.intp]]

__all__ = ["ModelSettings", "FittedModel", "fit_model", "decision_values", "add_up"]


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


# --- stage 1: the features' coding, from sums over the blocks ------------------------------


def coding_statistics(block: RowBlock, n_classes: int) -> dict[str, Any]:
    """One block's share of the coding: per numeric feature (weight, mean, M2, min, max,
    finite count) of its finite values, per categorical feature the labels it holds;
    per class the row count and weight.

    Weights are taken relative to the block's largest weight (``weight_unit``),
    so sums of weights near the ends of the float range neither overflow nor
    lose their digits in subnormals; `merge_coding` brings two blocks to the
    larger unit."""
    features: list[Any] = []
    unit = float(np.max(block.weight)) if len(block.weight) else 1.0
    w = block.weight / unit
    for values in block.columns.values:
        if isinstance(values, CategoryColumn):
            present = np.unique(values.codes[values.codes >= 0])
            features.append({values.labels[c] for c in present.tolist()})
            continue
        x = np.asarray(values, dtype=np.float64)
        finite = np.isfinite(x)
        xf, wf = x[finite], w[finite]
        # Moments of x / 2**exponent (|x / 2**exponent| < 1): exact scaling by a power
        # of two, so ordinary values give the same bits and huge ones do not overflow.
        exponent = int(np.frexp(np.max(np.abs(xf)))[1]) if len(xf) else 0
        xs = np.ldexp(xf, -exponent)
        total = float(wf.sum())
        mean = float(wf @ xs) / total if total > 0 else 0.0
        m2 = float(wf @ (xs - mean) ** 2) if total > 0 else 0.0
        low = float(np.min(xf)) if len(xf) else np.inf
        high = float(np.max(xf)) if len(xf) else -np.inf
        features.append(np.array([total, mean, m2, low, high, float(len(xf)),
                                  float(exponent)]))
    return {"features": features,
            "class_count": np.bincount(block.y, minlength=n_classes).astype(np.float64),
            "class_weight": np.bincount(block.y, weights=w, minlength=n_classes),
            "weight_unit": unit}


def merge_coding(a: dict[str, Any], b: dict[str, Any]) -> dict[str, Any]:
    """Two blocks' coding statistics as one (weighted moments merged pairwise, in the
    larger of the two weight units)."""
    unit = max(a["weight_unit"], b["weight_unit"])
    ra, rb = a["weight_unit"] / unit, b["weight_unit"] / unit
    features: list[Any] = []
    for fa, fb in zip(a["features"], b["features"]):
        if isinstance(fa, set):
            features.append(fa | fb)
            continue
        exponent = max(int(fa[6]), int(fb[6]))  # both blocks' moments in one scale
        da, db = int(fa[6]) - exponent, int(fb[6]) - exponent
        wa, ma, sa = fa[0] * ra, np.ldexp(fa[1], da), np.ldexp(fa[2], 2 * da) * ra
        wb, mb, sb = fb[0] * rb, np.ldexp(fb[1], db), np.ldexp(fb[2], 2 * db) * rb
        total = wa + wb
        if total > 0:
            delta = mb - ma
            mean = ma + delta * wb / total
            m2 = sa + sb + delta * delta * wa * wb / total
        else:
            mean, m2 = 0.0, 0.0
        features.append(np.array([total, mean, m2, min(fa[3], fb[3]), max(fa[4], fb[4]),
                                  fa[5] + fb[5], float(exponent)]))
    return {"features": features, "class_count": a["class_count"] + b["class_count"],
            "class_weight": a["class_weight"] * ra + b["class_weight"] * rb,
            "weight_unit": unit}


def finish_coding(stats: dict[str, Any], names: list[str]) -> list[FeatureCoding]:
    coding: list[FeatureCoding] = []
    for name, feature in zip(names, stats["features"]):
        if isinstance(feature, set):
            coding.append(FeatureCoding(name, True, categories=sorted(feature)))
            continue
        total, mean, m2, low, high, count, exponent = feature.tolist()
        mean = float(np.ldexp(mean, int(exponent)))
        scale = float(np.ldexp(np.sqrt(m2 / total), int(exponent))) if total > 0 else 0.0
        coding.append(FeatureCoding(
            name, False, low=low if count else 0.0, high=high if count else 0.0,
            mean=mean, scale=scale if scale > 0 else 1.0))
    return coding


@dataclass
class EncodedBlock:
    """A block's columns coded by the fitted coding (see `_terms.encode_columns`)."""

    encoded: list[np.ndarray[Any, Any]]
    y: np.ndarray[Any, Any]
    weight: np.ndarray[Any, Any]
    index: np.ndarray[Any, Any]

    def take(self, rows: Any) -> EncodedBlock:
        return EncodedBlock([c[rows] for c in self.encoded], self.y[rows], self.weight[rows],
                            self.index[rows])


def concatenate_blocks(blocks: list[EncodedBlock]) -> EncodedBlock:
    blocks = [b for b in blocks if len(b.y)]
    return EncodedBlock([np.concatenate(cols) for cols in zip(*(b.encoded for b in blocks))],
                        np.concatenate([b.y for b in blocks]),
                        np.concatenate([b.weight for b in blocks]),
                        np.concatenate([b.index for b in blocks]))


def fit_coding(columns: Columns, weight: FloatArray) -> tuple[list[FeatureCoding], list[np.ndarray[Any, Any]]]:
    """The features' coding of an in-memory table, and its encoded columns."""
    block = RowBlock(columns, np.zeros(columns.n_rows, dtype=np.intp), weight,
                     np.arange(columns.n_rows))
    names = columns.names or [f"x{j}" for j in range(len(columns.values))]
    coding = finish_coding(coding_statistics(block, 1), names)
    return coding, encode_columns(columns, coding)


# --- stage 2: the mining and path rows, a stratified sample by row keys --------------------
#
# Above ``sample_rows`` rows, each class keeps its share of ``sample_rows``
# (at least one row): the rows of the class with the smallest keys, a key
# being a 64-bit hash of the seed and the row's global index (ties, which
# need equal hashes, go to the smaller index). A row's key does not depend on
# which block holds it, so any split of the table into blocks or partitions
# selects the same rows.

_MASK64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def row_keys(index: np.ndarray[Any, Any], seed: int) -> np.ndarray[Any, Any]:
    """splitmix64 of (seed, row index)."""
    with np.errstate(over="ignore"):
        z = (np.asarray(index, dtype=np.uint64) + np.uint64(seed) * np.uint64(0x9E3779B97F4A7C15)
             + np.uint64(0x9E3779B97F4A7C15)) & _MASK64
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        keys: np.ndarray[Any, Any] = z ^ (z >> np.uint64(31))
    return keys


def sample_quotas(class_count: np.ndarray[Any, Any], n_max: int) -> np.ndarray[Any, Any] | None:
    """Rows per class in the sample, or None when every row is kept."""
    n = float(class_count.sum())
    if n <= n_max:
        return None
    quotas = np.array([max(1, int(round(n_max * c / n))) if c > 0 else 0 for c in class_count])
    return np.asarray(np.minimum(quotas, class_count.astype(np.int64)))


def _smallest(keys: np.ndarray[Any, Any], index: np.ndarray[Any, Any],
              quota: int) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    order = np.lexsort((index, keys))[:quota]
    return keys[order], index[order]


def sample_candidates(block: EncodedBlock, quotas: np.ndarray[Any, Any],
                      seed: int) -> list[tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]]:
    """Per class, the block's rows that may enter the sample: its ``quota`` smallest keys."""
    keys = row_keys(block.index, seed)
    out = []
    for c, quota in enumerate(quotas):
        members = block.y == c
        out.append(_smallest(keys[members], block.index[members], int(quota)))
    return out


def merge_candidates(a: list[Any], b: list[Any], quotas: np.ndarray[Any, Any]) -> list[Any]:
    return [_smallest(np.concatenate([ka, kb]), np.concatenate([ia, ib]), int(q))
            for (ka, ia), (kb, ib), q in zip(a, b, quotas)]


def sample_of(block: EncodedBlock, last: list[tuple[int, int]], seed: int) -> EncodedBlock:
    """The block's rows in the sample: per class, keys up to the class's last (key, index)."""
    keys = row_keys(block.index, seed)
    chosen = np.zeros(len(block.y), dtype=bool)
    for c, (key, index) in enumerate(last):
        members = block.y == c
        k = np.uint64(key)
        chosen |= members & ((keys < k) | ((keys == k) & (block.index <= index)))
    return block.take(np.flatnonzero(chosen))


def gather_sample(rows: Rows, class_count: np.ndarray[Any, Any], n_max: int,
                  seed: int) -> EncodedBlock:
    """The sample's rows (every row up to ``n_max``), in global row order."""
    quotas = sample_quotas(class_count, n_max)
    if quotas is None:
        return concatenate_blocks(rows.collect(lambda block: block))
    candidates = rows.reduce(lambda block: sample_candidates(block, quotas, seed),
                             lambda a, b: merge_candidates(a, b, quotas))
    last = [(int(keys[-1]), int(index[-1])) if len(keys) else (0, -1)
            for keys, index in candidates]
    return concatenate_blocks(rows.collect(lambda block: sample_of(block, last, seed)))


def _pattern_order(pattern: Any) -> tuple[Any, ...]:
    """A total order of mined patterns: higher utility, then fewer items, then item ids."""
    utility = float(pattern.utility)
    return (-utility if utility == utility else np.inf, len(pattern.items), tuple(pattern.items))


def row_set_key(rows: np.ndarray[Any, Any]) -> bytes:
    """A column's rows (sorted indices) as a key for finding equal columns."""
    return np.asarray(rows, dtype=np.int64).tobytes()


# Features offered to the miner at most. Mining time grows with the square of
# the number of columns (pairs of conditions), so on wider tables the miner
# sees the MINING_COLUMNS features whose best single condition ranks highest
# by the miner's own utility (ties: the earlier feature); every feature still
# enters the path as its linear, category and threshold terms.
MINING_COLUMNS = 100


def _fill_bins(td: Any, coding: list[FeatureCoding], features: np.ndarray[Any, Any]) -> None:
    """The numeric features' bin edges in ``coding`` from the miner's database, whose
    column ``i`` is feature ``features[i]``."""
    edges, col_min, col_range = td.all_edges, td.col_min, td.col_range
    for i, j in enumerate(features.tolist()):
        if not coding[j].categorical:
            coding[j].bin_edges = [float(e) for e in edges[i]]
            coding[j].bin_min = float(col_min[i])
            coding[j].bin_range = float(col_range[i])


def _screened_columns(td: Any, labels_y: np.ndarray[Any, Any], n_classes: int, p: int,
                      settings: ModelSettings) -> np.ndarray[Any, Any] | None:
    """The features the miner sees when there are more than MINING_COLUMNS (ascending),
    ranked by their best single-condition pattern; None when it sees every feature."""
    if p <= MINING_COLUMNS or settings.max_pattern_length == 1:
        return None
    singles = core.mine_patterns(td, labels_y, n_classes, max(len(td.bn2id), 1), 1,
                                 settings.min_info_gain)
    stride = td.bkey_stride
    column_of_item = {int(item): int(key) % stride for key, item in td.bn2id.items()}
    best = np.full(p, -np.inf)
    for pattern in singles:
        utility = float(pattern.utility)
        for item in pattern.items:
            j = column_of_item[int(item)]
            if utility == utility:
                best[j] = max(best[j], utility)
    order = np.lexsort((np.arange(p), -best))[:MINING_COLUMNS]
    return np.sort(order)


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
        elif np.isfinite(feature.high - feature.low):
            X_num[:, j] = encoded[j]
        else:  # a range beyond the float range cannot be binned: no rules on the feature
            X_num[:, j] = np.nan
    labels_y = np.ascontiguousarray(y, dtype=np.int64)
    # Preparation refuses, by the rows alone, a table beyond its memory guard (MemoryError)
    # or a column with more categories than its 32-bit bin keys hold (ValueError); the
    # parameters it takes were checked by the estimator's constraints.
    try:
        td = core.prepare_transactions(X_num, labels_y, settings.n_bins, None, is_cat,
                                       np.zeros(p, dtype=np.uint8), X_cat)
    except (ValueError, MemoryError) as error:
        notes.append(f"no rules: the rows could not be prepared for mining ({error})")
        return [], None, notes
    _fill_bins(td, coding, np.arange(p))
    wanted = settings.n_patterns + max(16, settings.n_patterns // 10)
    # The miner's only refusal of rows the estimator accepted is its memory guard: its
    # parameters passed the estimator's constraints, so any other error is a fault.
    try:
        screened = _screened_columns(td, labels_y, n_classes, p, settings)
        if screened is not None:
            X_num = np.ascontiguousarray(X_num[:, screened])
            X_cat = [X_cat[j] for j in screened]
            td = core.prepare_transactions(X_num, labels_y, settings.n_bins, None,
                                           is_cat[screened],
                                           np.zeros(len(screened), dtype=np.uint8), X_cat)
            _fill_bins(td, coding, screened)
        patterns = core.mine_patterns(td, labels_y, n_classes, wanted,
                                      settings.max_pattern_length, settings.min_info_gain)
    except MemoryError as error:
        notes.append(f"no rules: the miner refused the rows ({error})")
        return [], None, notes
    column_of = screened if screened is not None else np.arange(p)
    categories = td.cat_categories
    if not patterns:
        notes.append("no rules: no pattern passed the information-gain floor")
        return [], None, notes
    patterns = sorted(patterns, key=_pattern_order)[: settings.n_patterns]
    try:
        indptr, indices = core.build_test_matrix_csr(X_num, td, X_cat, patterns)
    except MemoryError as error:
        notes.append(f"no rules: the rule matrix does not fit in memory ({error})")
        return [], None, notes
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
            local, number = item_bin[int(item)]
            j = int(column_of[local])
            if coding[j].categorical:
                conditions.append((j, int(categories[local][number - 1])))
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


def category_columns(terms: list[Term], encoded: list[np.ndarray[Any, Any]]) -> sp.csc_matrix:
    """The category terms' 0/1 columns on the rows, compressed by column (sorted rows)."""
    n = len(encoded[0]) if encoded else 0
    rows: list[np.ndarray[Any, Any]] = []
    by_code: dict[int, tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]] = {}
    for term in terms:
        if term.feature not in by_code:  # the feature's rows in order of code, then row
            order = np.argsort(encoded[term.feature], kind="stable")
            by_code[term.feature] = (order, encoded[term.feature][order])
        order, codes = by_code[term.feature]
        code = int(term.value)
        rows.append(order[np.searchsorted(codes, code, "left"):
                          np.searchsorted(codes, code, "right")])
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    indices = np.concatenate(rows).astype(np.int32) if rows else np.zeros(0, dtype=np.int32)
    return sp.csc_matrix((np.ones(len(indices)), indices, indptr), shape=(n, len(terms)))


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


def _blocks(columns_of: Callable[[slice], _solver.TermColumns], n: int, targets: FloatArray,
            weight: FloatArray) -> list[list[_solver.Block]]:
    """Per output, the row blocks of the candidate matrix."""
    per_output: list[list[_solver.Block]] = [[] for _ in range(targets.shape[1])]
    for start in range(0, n, BLOCK_ROWS):
        rows = slice(start, min(n, start + BLOCK_ROWS))
        X = columns_of(rows)
        for k in range(targets.shape[1]):
            per_output[k].append(_solver.Block(X, targets[rows, k], weight[rows]))
    return per_output


def fit_model(rows: Rows, names: list[str], n_classes: int,
              settings: ModelSettings) -> FittedModel:
    """Fits the chosen model on the rows (`RowBlock` blocks, positive weights only)."""
    stages = _Stages(settings.verbose)
    stats = rows.reduce(lambda block: coding_statistics(block, n_classes), merge_coding)
    coding = finish_coding(stats, names)
    n = int(stats["class_count"].sum())
    # Every later stage sees the weights divided by their mean (they sum to the
    # row count), so weights near the ends of the float range fit like any
    # other; the refit's ridge keeps its strength relative to the given
    # weights (`weight_sum`).
    unit, to_mean = float(stats["weight_unit"]), n / float(stats["class_weight"].sum())
    encoded = rows.derive(lambda block: EncodedBlock(encode_columns(block.columns, coding),
                                                      block.y, block.weight / unit * to_mean,
                                                      block.index))
    stats["class_weight"] = stats["class_weight"] * to_mean
    stats["weight_sum"] = unit / to_mean * n
    stages.done(f"coded {len(coding)} features of {n} rows")
    sample = gather_sample(encoded, stats["class_count"], settings.sample_rows, settings.seed)
    stages.done(f"{len(sample.y)} rows for mining and the path")
    if settings.model == "tree":
        model = fit_tree_model(coding, sample, encoded, stats, n_classes, settings)
        stages.done(f"grew trees with {len(model.terms)} leaves")
    else:
        model = fit_linear_model(coding, sample, encoded, stats, n_classes, settings, stages)
    _measure(model, encoded, float(stats["class_weight"].sum()))
    order = np.argsort(-model.importance, kind="stable")
    model.terms = [model.terms[i] for i in order]
    model.coef = model.coef[order]
    model.support = model.support[order]
    model.importance = model.importance[order]
    for note in model.notes:
        warnings.warn(note, UserWarning, stacklevel=3)
    return model


def output_targets(y: np.ndarray[Any, Any], n_classes: int) -> FloatArray:
    """Rows x outputs 0/1: the second class for two classes, one column per class otherwise."""
    if n_classes == 2:
        return np.asarray(y == 1, dtype=np.float64)[:, None]
    return np.asarray(y[:, None] == np.arange(n_classes)[None, :], dtype=np.float64)


# A term's L1 penalty weight is its standard deviation over the path rows to
# this power. Full standardisation (1) lets rare rules, whose deviation is
# small, in too cheaply and they overfit; none (0) weighs the linear terms'
# scale; the fourth root measured best on the benchmark tables.
PENALTY_POWER = 0.25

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


def fit_tree_model(coding: list[FeatureCoding], sample: EncodedBlock, rows: Rows,
                   stats: dict[str, Any], n_classes: int, settings: ModelSettings) -> FittedModel:
    """One lookahead tree per output, grown on the sample rows; each leaf is a term whose
    coefficient is the leaf's smoothed log-odds over every row (the intercept is 0)."""
    matrix, meta = _tree_columns(sample.encoded, coding)
    n, n_columns = matrix.shape
    targets = output_targets(sample.y, n_classes)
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
    owner = np.concatenate([np.full(len(leaves), k) for k, leaves in enumerate(per_output)])

    def leaf_sums(block: EncodedBlock) -> FloatArray:
        block_targets = output_targets(block.y, n_classes)
        out = np.empty((len(terms), 2))
        for t, term in enumerate(terms):
            reached = term_values(term, block.encoded, coding) != 0
            out[t, 0] = float(block.weight[reached] @ block_targets[reached, owner[t]])
            out[t, 1] = float(block.weight[reached].sum())
        return out

    sums = rows.reduce(leaf_sums, lambda a, b: a + b)
    total = float(stats["class_weight"].sum())
    weights = output_targets(np.arange(n_classes), n_classes).T @ stats["class_weight"]
    coef = np.zeros((len(terms), outputs))
    for t in range(len(terms)):
        prior = float(weights[owner[t]]) / total
        share = (sums[t, 0] + prior) / (sums[t, 1] + 1.0)
        share = min(max(share, 1e-6), 1 - 1e-6)
        coef[t, owner[t]] = np.log(share / (1 - share))
    return FittedModel(coding, terms, coef, np.zeros(outputs), np.zeros(len(terms)),
                       np.zeros(len(terms)), [])


# The refit's ridge strength per unit of weight at most: beyond it the chosen
# terms' refitted coefficients are 0 to working precision, and a bound keeps
# the Newton steps finite for tiny weights or ``refit_C``.
MAX_RIDGE = 1e12


def ridge_strength(refit_C: float, weight_sum: float) -> float:
    """The refit's ridge per unit of weight, ``1 / (refit_C * weight_sum)``, bounded."""
    with np.errstate(over="ignore", divide="ignore"):
        alpha = 1.0 / (np.float64(refit_C) * np.float64(weight_sum))
    return float(min(alpha, MAX_RIDGE)) if np.isfinite(alpha) else MAX_RIDGE


def fit_linear_model(coding: list[FeatureCoding], sample: EncodedBlock, rows: Rows,
                     stats: dict[str, Any], n_classes: int, settings: ModelSettings,
                     stages: _Stages) -> FittedModel:
    """The rule ensemble or the linear model: candidates and the L1 path on the sample
    rows, the refit over every row."""
    notes: list[str] = []
    path_encoded = sample.encoded
    path_targets = output_targets(sample.y, n_classes)
    outputs = path_targets.shape[1]
    w_path = sample.weight
    # Linear and threshold candidates are dense columns; category candidates
    # (one per level, so a many-level feature would cost rows x levels) and
    # rules are sparse 0/1 columns.
    candidates = candidate_terms(path_encoded, coding, settings)
    dense_terms = [term for term in candidates if term.kind != "category"]
    category_terms = [term for term in candidates if term.kind == "category"]
    base_dense = np.asfortranarray(term_matrix(dense_terms, path_encoded, coding))
    category_matrix = category_columns(category_terms, path_encoded)
    rules: list[Term] = []
    rule_matrix = None
    if settings.model == "rules":
        taken = {row_set_key(np.flatnonzero(base_dense[:, t]))
                 for t, term in enumerate(dense_terms) if term.kind != "linear"}
        taken |= {row_set_key(category_matrix.indices[category_matrix.indptr[t]:
                                                      category_matrix.indptr[t + 1]])
                  for t in range(len(category_terms))}
        rules, rule_matrix, rule_notes = mine_rules(path_encoded, coding, sample.y,
                                                    n_classes, settings, taken)
        notes.extend(rule_notes)
        stages.done(f"mined {len(rules)} distinct rules from {len(sample.y)} rows")
    sparse = category_matrix if rule_matrix is None else \
        sp.hstack([category_matrix, rule_matrix], format="csc")
    X_path = _solver.TermColumns(base_dense, sparse if sparse.shape[1] else None)
    terms = dense_terms + category_terms + rules
    path_blocks = _blocks(lambda span: X_path.rows(span), len(sample.y), path_targets, w_path)
    moments = sum((_solver.column_moments(b) for b in path_blocks[0]),
                  np.zeros(2 * len(terms) + 1))
    total = float(moments[-1])
    mean = moments[: len(terms)] / total
    var = np.maximum(moments[len(terms): 2 * len(terms)] / total - mean * mean, 0.0)
    penalty = np.sqrt(var) ** PENALTY_POWER
    usable = penalty > 1e-12 * np.maximum(1.0, np.abs(mean))
    penalty = np.where(usable, penalty, 0.0)
    stages.done(f"{len(terms)} candidate terms")

    if not usable.any():
        notes.append("no term varies over the training rows: the model is its intercept")
    passes = [_solver.in_memory_pass(blocks) for blocks in path_blocks]
    priors = [float(w_path @ path_targets[:, k]) / total for k in range(outputs)]

    def on_point(k: int, lam: float, size: int) -> None:
        if settings.verbose >= 2:
            logger.info("path point %d: lambda %.4g, %d terms", k, lam, size)

    # Unusable (constant) columns are kept out by a zero penalty and a zero
    # gradient-free start: drop them from the problem instead.
    keep = np.flatnonzero(usable)
    if len(keep) < len(terms):
        X_path = X_path.columns(keep)
        terms = [terms[i] for i in keep]
        penalty = penalty[keep]
        path_blocks = _blocks(lambda span: X_path.rows(span), len(sample.y), path_targets,
                              w_path)
        passes = [_solver.in_memory_pass(blocks) for blocks in path_blocks]
    points = _solver.l1_path(passes, len(terms), penalty, total, priors, settings.max_terms,
                             settings.n_path_points, settings.path_min_ratio, on_point)
    def size(point: list[_solver.PathPoint]) -> int:
        return int(_solver.union_support([pt.coef for pt in point], len(terms)).sum())

    chosen = 0
    for index in range(len(points[0])):
        if size([out[index] for out in points]) <= settings.max_terms:
            chosen = index
    picked = [_solver.polish(run, out[chosen], penalty, total, prior)
              for run, out, prior in zip(passes, points, priors)]
    if size(picked) > settings.max_terms:
        picked = [out[chosen] for out in points]  # polishing grew the support past the cap
    stages.done(f"L1 path: {len(points[0])} points, chose lambda {picked[0].lam:.4g}")

    support = np.flatnonzero(_solver.union_support([pt.coef for pt in picked], len(terms)))
    final_terms = [terms[i] for i in support]
    # The refit runs on every row: the chosen terms' values, block by block.
    term_rows = rows.derive(lambda block: _solver.Block(
        _solver.TermColumns(np.asfortranarray(term_matrix(final_terms, block.encoded, coding))),
        output_targets(block.y, n_classes), block.weight))
    full_total = float(stats["class_weight"].sum())
    coef = np.zeros((len(final_terms), outputs))
    intercept = np.zeros(outputs)
    local = np.arange(len(final_terms))
    alpha = ridge_strength(settings.refit_C, float(stats["weight_sum"]))
    for k in range(outputs):
        path_coef = picked[k].coef[support]
        own = local[path_coef != 0]
        b0, beta = _solver.ridge_refit(_solver.rows_pass(term_rows, k), own,
                                       penalty[support], full_total, alpha,
                                       picked[k].intercept, path_coef)
        refit = np.zeros(len(final_terms))
        refit[own] = beta
        coef[:, k] = settings.relax * path_coef + (1 - settings.relax) * refit
        intercept[k] = settings.relax * picked[k].intercept + (1 - settings.relax) * b0
    stages.done(f"refit {len(final_terms)} terms on every row")

    return FittedModel(coding, final_terms, coef, intercept, np.zeros(len(final_terms)),
                       np.zeros(len(final_terms)), notes)


def _measure(model: FittedModel, rows: Rows, total: float) -> None:
    """Each term's support and importance over the training rows."""

    def sums(block: EncodedBlock) -> FloatArray:
        out = np.empty((len(model.terms), 2))
        bins: dict[int, np.ndarray[Any, Any]] = {}
        for t, term in enumerate(model.terms):
            values = term_values(term, block.encoded, model.coding, bins)
            out[t, 0] = float(block.weight @ (values != 0))
            out[t, 1] = float(block.weight @ np.abs(values))
        return out

    if not model.terms:
        return
    totals = rows.reduce(sums, lambda a, b: a + b)
    # The total weight is summed in another order than the blocks' sums, so a
    # term on every row can come out a rounding step above 1: a share is at most 1.
    model.support[:] = np.minimum(totals[:, 0] / total, 1.0)
    model.importance[:] = np.mean(np.abs(model.coef), axis=1) * totals[:, 1] / total
