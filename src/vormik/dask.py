"""DaskVORMIKClassifier: the same model fitted on a Dask DataFrame or Array.

Install with ``pip install vormik[dask]``; dask is imported when this module
is. Every pass of a fit is a sum: each round maps a function over the
partitions (held in the cluster's memory), adds the partitions' small
results in a fixed tree (eight at a time) and finishes on the client. The
rounds are the in-memory estimator's own stages (`_model.fit_model` over
`_blocks.Rows`):

1. each partition read and checked once (`_validation`: the checks of the
   in-memory fit), its facts (rows, columns, labels, weights) added up on
   the client into the classes and the partitions' row offsets;
2. the features' coding (ranges, weighted means and scales merged pairwise,
   the union of the categories);
3. the mining and path rows: every row up to ``sample_rows``, above that a
   stratified sample chosen by hashed row keys (two rounds: the candidates'
   keys, then the rows), gathered on the client, where mining and the L1 path
   run exactly as in memory;
4. the refit's Newton steps (loss, gradient and Hessian sums) and the terms'
   support and importance.

The in-memory estimator draws the same sample by the same keys, so both fits
choose the same terms from the same rows; their coefficients differ only by
the order in which sums are added. Predictions map the fitted plain state over
the partitions.
"""

from __future__ import annotations

import functools
import logging
import time
from collections.abc import Callable
from typing import Any, TypeVar

import dask
import numpy as np
from dask import delayed
from sklearn.utils.validation import check_is_fitted, validate_data

from vormik import _model, _progress, _threads, _validation
from vormik._blocks import RowBlock
from vormik._classifier import VORMIKClassifier, _settings_of
from vormik._input import Columns, read_columns

__all__ = ["DaskVORMIKClassifier"]

T = TypeVar("T")

logger = logging.getLogger("vormik")

# Partitions' results added per node of the reduction tree.
SPLIT_EVERY = 8


def _fold(items: list[T], combine: Callable[[T, T], T]) -> T:
    return functools.reduce(combine, items)


class DaskRows:
    """Blocks that live in a Dask cluster: one delayed object per partition.

    With ``keep`` the derived blocks are persisted in the workers' memory (a
    table the cluster can hold, passes without re-reading); without it each
    pass recomputes them from the partitions' source, so a worker holds about
    one partition at a time.
    """

    def __init__(self, parts: list[Any], keep: bool = True) -> None:
        self.parts = parts
        self.keep = keep

    def derive(self, fn: Callable[[Any], Any]) -> DaskRows:
        derived = [delayed(fn, pure=True)(part) for part in self.parts]
        return DaskRows(list(dask.persist(*derived)) if self.keep else derived, self.keep)

    def reduce(self, fn: Callable[[Any], T], combine: Callable[[T, T], T]) -> T:
        level = [delayed(fn, pure=True)(part) for part in self.parts]
        while len(level) > 1:
            level = [delayed(_fold, pure=True)(level[i:i + SPLIT_EVERY], combine)
                     for i in range(0, len(level), SPLIT_EVERY)]
        (result,) = dask.compute(level[0])
        return result  # type: ignore[no-any-return]

    def collect(self, fn: Callable[[Any], T]) -> list[T]:
        return list(dask.compute(*[delayed(fn, pure=True)(part) for part in self.parts]))


def _is_array(collection: Any) -> bool:
    return hasattr(collection, "to_delayed") and hasattr(collection, "chunks")


def _is_frame(collection: Any) -> bool:
    """A Dask DataFrame or Series."""
    return hasattr(collection, "to_delayed") and hasattr(collection, "npartitions") and \
        not _is_array(collection)


def _is_table(collection: Any) -> bool:
    """A Dask DataFrame (a Series also answers to ``columns``, so the dimension decides)."""
    return _is_frame(collection) and getattr(collection, "ndim", 0) == 2


def _partitions(collection: Any, name: str) -> list[Any]:
    """A Dask DataFrame, Series or Array as one delayed object per row partition."""
    if _is_array(collection):
        if collection.ndim == 2 and len(collection.chunks[1]) > 1:
            collection = collection.rechunk({1: -1})
        return list(np.asarray(collection.to_delayed()).reshape(-1))
    if _is_frame(collection):
        return list(collection.to_delayed())
    raise TypeError(f"{name} must be a Dask DataFrame, Series or Array, got "
                    f"{type(collection).__name__}")


# Columns that carry the labels and weights beside X's in one frame.
_LABEL = "__vormik_label__"
_WEIGHT = "__vormik_weight__"


def _as_series(collection: Any) -> Any:
    """A one-column Dask DataFrame as its Series; anything else as it is."""
    if _is_table(collection) and len(collection.columns) == 1:
        return collection[collection.columns[0]]
    return collection


def _aligned_parts(X: Any, y: Any, sample_weight: Any
                   ) -> tuple[list[Any], list[Any], list[Any], bool]:
    """Partitions of X, y and the weights that hold the same rows.

    A DataFrame's labels and weights (Series) join X as two more columns, so
    one frame is partitioned, optimised and read as a whole (aligned by the
    index where the divisions are known). Arrays are rechunked to X's rows.
    Collections that can be aligned neither way must have the same number
    of partitions, which are paired in order. Returns the parts of X, y and
    weights, and whether X's parts carry the labels and weights as columns.
    """
    for collection, name in ((X, "X"), (y, "y"), (sample_weight, "sample_weight")):
        if collection is not None and not (_is_array(collection) or _is_frame(collection)):
            raise TypeError(f"{name} must be a Dask DataFrame, Series or Array, got "
                            f"{type(collection).__name__}")
    y, sample_weight = _as_series(y), _as_series(sample_weight)
    others = [c for c in (y, sample_weight) if c is not None]
    if _is_table(X) and all(_is_frame(c) and not _is_table(c) for c in others):
        if _LABEL in X.columns or _WEIGHT in X.columns:
            raise ValueError(f"X must not have columns named {_LABEL!r} or {_WEIGHT!r}")
        extra = {_LABEL: y} if sample_weight is None else {_LABEL: y, _WEIGHT: sample_weight}
        # Without known divisions, a frame pairs its partitions in order.
        if all(c.known_divisions for c in [X, *others]) or \
                len({c.npartitions for c in [X, *others]}) == 1:
            parts = _partitions(X.assign(**extra), "X")
            return parts, [None] * len(parts), [None] * len(parts), True
        raise ValueError("X, y and sample_weight must have the same partitions or known "
                         "divisions to align them by, got "
                         f"{', '.join(str(c.npartitions) for c in [X, *others])} partitions")
    if _is_array(X) and all(_is_array(c) for c in others):
        rows = X.chunks[0]
        lengths = [X.shape[0]] + [c.shape[0] for c in others]
        if not any(np.isnan(n) for n in lengths):
            if len(set(lengths)) != 1:
                raise ValueError("Found input variables with inconsistent numbers of samples: "
                                 f"{[int(n) for n in lengths]}")
            y = y.rechunk({0: rows})
            if sample_weight is not None:
                sample_weight = sample_weight.rechunk({0: rows})
    x_parts, y_parts = _partitions(X, "X"), _partitions(y, "y")
    w_parts = _partitions(sample_weight, "sample_weight") if sample_weight is not None \
        else [None] * len(x_parts)
    if not (len(x_parts) == len(y_parts) == len(w_parts)):
        raise ValueError(f"X, y and sample_weight must have the same partitions, got "
                         f"{len(x_parts)}, {len(y_parts)} and {len(w_parts)}")
    return x_parts, y_parts, w_parts, False


def _empty_facts(X: Any) -> _validation.FitFacts:
    """The facts of a partition without rows: its columns only."""
    names = [str(c) for c in X.columns] if hasattr(X, "columns") else None
    width = len(names) if names is not None else (int(X.shape[1]) if np.ndim(X) == 2 else 0)
    empty = np.zeros(0)
    return _validation.FitFacts(0, width, names, (), empty, empty, None, False)


def _read_partition(X: Any, y: Any, weight: Any, categorical: Any, combined: bool
                    ) -> tuple[tuple[Columns, np.ndarray[Any, Any], np.ndarray[Any, Any]] | None,
                               _validation.FitFacts]:
    """One partition read once and checked: its columns, labels and weights, and its facts."""
    if combined:
        y = X[_LABEL]
        weight = X[_WEIGHT] if _WEIGHT in X.columns else None
        X = X.drop(columns=[c for c in (_LABEL, _WEIGHT) if c in X.columns])
    if len(X) == 0:
        if len(y) != 0:
            raise ValueError("Found input variables with inconsistent numbers of samples: "
                             f"[0, {len(y)}]")
        return None, _empty_facts(X)
    columns = read_columns(X, categorical)
    labels, w, facts = _validation.read_block(columns, y, weight)
    return (columns, labels, w), facts


def _facts_of(read: Any) -> _validation.FitFacts:
    return read[1]  # type: ignore[no-any-return]


def _make_block(read: Any, offset: int, classes: np.ndarray[Any, Any]) -> RowBlock:
    """A partition's rows with positive weight, labels as class indices, rows numbered
    from ``offset``."""
    columns, labels, weight = read[0]
    keep = np.flatnonzero(weight > 0)
    return RowBlock(columns.take(keep), np.searchsorted(classes, labels[keep]), weight[keep],
                    offset + keep)


def _no_rows(classes: np.ndarray[Any, Any], method: str) -> np.ndarray[Any, Any]:
    """``method``'s answer for no rows: labels, or one column per class (probabilities, and
    log-odds beyond two classes)."""
    if method == "predict":
        return np.empty((0,), dtype=classes.dtype)
    per_class = method == "predict_proba" or len(classes) > 2
    return np.empty((0, len(classes)) if per_class else (0,), dtype=np.float64)


def _predict_block(X: Any, model: VORMIKClassifier, method: str) -> np.ndarray[Any, Any]:
    """The local model's answer for one partition; a partition without rows gives none."""
    if len(X) == 0:
        return _no_rows(model.classes_, method)
    result: np.ndarray[Any, Any] = getattr(model, method)(X)
    return result


class DaskVORMIKClassifier(VORMIKClassifier):
    """`VORMIKClassifier` fitted on a Dask DataFrame or Array.

    ``fit(X, y, sample_weight=None)`` takes Dask collections: X a DataFrame
    or Array, y and the weights Series (aligned with X's frame) or Arrays
    (cut along X's row chunks); other pairings need the same number of
    partitions. It refuses what `VORMIKClassifier.fit` refuses, with the same
    messages, and a fit that raises leaves the estimator as it was. The fitted state
    is a `VORMIKClassifier` state: ``to_local()`` returns it as one, and it
    pickles and saves to JSON like one. ``predict``, ``predict_proba`` and
    ``decision_function`` return Dask arrays for Dask input and NumPy arrays
    otherwise. A client started before the fit is used (else Dask's default
    scheduler).

    Every pass of the fit is a sum over the partitions, added on the client;
    mining and the L1 path run on the client on the sample rows (every row up
    to ``sample_rows``), the same rows the in-memory estimator uses, so both
    choose the same terms.

    Parameters
    ----------
    model : {"rules", "linear", "tree"}, default="rules"
        Which terms the model may use (see `VORMIKClassifier`).
    n_patterns : int, default=1000
        Patterns mined as candidate rules.
    max_pattern_length : int, default=3
        Conditions per rule at most (-1 for no limit).
    min_info_gain : float, default=0.0
        Information gain (nats) a pattern must exceed.
    n_bins : "auto" or int in [2, 100], default="auto"
        Bins per numeric feature for mining; "auto" lets the miner choose per feature.
    n_thresholds : int, default=7
        Quantile thresholds per numeric feature as candidate terms.
    max_terms : int, default=30
        Largest number of terms (coefficients besides the intercept) the model keeps.
    n_path_points : int, default=40
        Points of the geometric L1 strength grid.
    path_min_ratio : float, default=1e-3
        Smallest strength on the grid, relative to the largest.
    refit_C : float, default=0.1
        Inverse ridge strength of the refit on the chosen terms.
    relax : float in [0, 1], default=0.85
        Share of the path's coefficients in the final ones (the rest: the refit's).
    sample_rows : int, default=100000
        Above this many training rows, mining and the path run on a
        deterministic stratified sample of this size, gathered on the client;
        the refit uses every row.
    max_leaves : int, default=16
        Leaves per tree (``model="tree"``).
    categorical_features : "from_dtype", list of indices or names, or mask, default="from_dtype"
        Which features are categorical.
    n_jobs : int or None, default=None
        Threads of the native core on the client for the call (None keeps
        the current setting, -1 all cores, -k all but k - 1).
    random_state : int, RandomState or None, default=None
        Seeds the row sample and the tree.
    verbose : int, default=0
        Logging: 1 logs one line per stage to the "vormik" logger, 2 also each path point.
    persist : bool, default=True
        Keep the partitions' blocks in the workers' memory between the fit's
        passes. False recomputes them from the source at every pass, so each
        worker needs memory for a partition rather than its share of the
        table (slower, for tables larger than the cluster's memory).

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features,)
        Names of the features seen during ``fit``; set only when X was a
        Dask DataFrame.
    n_terms_ : int
        Number of terms in the fitted model.
    state_ : dict
        The fitted model as plain data, as in `VORMIKClassifier`.

    See Also
    --------
    vormik.VORMIKClassifier : The same model fitted in memory.

    Examples
    --------
    >>> import dask.array as da
    >>> from sklearn.datasets import load_breast_cancer
    >>> from vormik.dask import DaskVORMIKClassifier
    >>> X, y = load_breast_cancer(return_X_y=True)
    >>> dX, dy = da.from_array(X, chunks=(200, -1)), da.from_array(y, chunks=200)
    >>> model = DaskVORMIKClassifier(max_terms=5, random_state=0).fit(dX, dy)
    >>> model.predict(dX).compute()[:5]
    array([0, 0, 0, 0, 0])
    >>> type(model.to_local()).__name__
    'VORMIKClassifier'
    """

    _parameter_constraints: dict[str, list[Any]] = {
        **VORMIKClassifier._parameter_constraints, "persist": ["boolean"]}

    def __init__(self, model: str = "rules", *, n_patterns: int = 1000,
                 max_pattern_length: int = 3, min_info_gain: float = 0.0,
                 n_bins: str | int = "auto", n_thresholds: int = 7, max_terms: int = 30,
                 n_path_points: int = 40, path_min_ratio: float = 1e-3, refit_C: float = 0.1,
                 relax: float = 0.85, sample_rows: int = 100_000, max_leaves: int = 16,
                 categorical_features: Any = "from_dtype", n_jobs: int | None = None,
                 random_state: Any = None, verbose: int = 0, persist: bool = True) -> None:
        super().__init__(
            model, n_patterns=n_patterns, max_pattern_length=max_pattern_length,
            min_info_gain=min_info_gain, n_bins=n_bins, n_thresholds=n_thresholds,
            max_terms=max_terms, n_path_points=n_path_points, path_min_ratio=path_min_ratio,
            refit_C=refit_C, relax=relax, sample_rows=sample_rows, max_leaves=max_leaves,
            categorical_features=categorical_features, n_jobs=n_jobs, random_state=random_state,
            verbose=verbose)
        self.persist = persist

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> DaskVORMIKClassifier:
        """Fit the model on the partitions of X and their labels y.

        Parameters
        ----------
        X : dask.dataframe.DataFrame or dask.array.Array of shape (n_samples, n_features)
            The training rows, partitioned by rows.
        y : dask.dataframe.Series or dask.array.Array of shape (n_samples,)
            The class labels: a Series joins X's frame (aligned by the index where the
            divisions are known), an Array is cut along X's row chunks.
        sample_weight : dask.dataframe.Series or dask.array.Array, default=None
            Non-negative row weights, aligned as y (None: every row weighs 1).

        Returns
        -------
        DaskVORMIKClassifier
            The fitted estimator (``self``).

        Notes
        -----
        Refuses what `VORMIKClassifier.fit` refuses, with the same messages. A fit
        that raises leaves the estimator as it was.
        """
        with _validation.keeping_state_on_failure(self), _progress.shown(int(self.verbose)):
            self._validate_params()
            start = time.perf_counter()
            x_parts, y_parts, w_parts, combined = _aligned_parts(X, y, sample_weight)
            if _is_table(X):
                validate_data(self, X._meta, reset=True, skip_check_array=True)
            read = [delayed(_read_partition, pure=True)(xp, yp, wp, self.categorical_features,
                                                        combined)
                    for xp, yp, wp in zip(x_parts, y_parts, w_parts)]
            if self.persist:
                read = list(dask.persist(*read))
            facts = dask.compute(*[delayed(_facts_of, pure=True)(r) for r in read])
            if not facts:
                raise ValueError("Found array with 0 sample(s) while a minimum of 1 is required.")
            total = functools.reduce(_validation.merge_facts, facts)
            classes = _validation.fit_classes(total)
            logger.info("%s: read %d rows in %d partitions (%.3f s)", type(self).__name__,
                        total.n_rows, len(facts), time.perf_counter() - start)
            offsets = np.concatenate([[0], np.cumsum([f.n_rows for f in facts])[:-1]])
            blocks = [delayed(_make_block, pure=True)(r, int(offset), classes)
                      for r, f, offset in zip(read, facts, offsets) if f.positive_weight]
            del read
            rows = DaskRows(list(dask.persist(*blocks)) if self.persist else blocks,
                            self.persist)
            names = total.names or [f"x{j}" for j in range(total.n_features)]
            with _threads.core_threads(self.n_jobs):
                fitted = _model.fit_model(rows, names, len(classes), _settings_of(self))
            self._set_fitted(classes, total.n_features, total.names, fitted)
        return self

    def to_local(self) -> VORMIKClassifier:
        """The fitted model as a plain `VORMIKClassifier`.

        Returns
        -------
        VORMIKClassifier
            An in-memory estimator with the same parameters (but ``persist``)
            and every fitted attribute copied.
        """
        check_is_fitted(self)
        params = self.get_params()
        params.pop("persist")
        local = VORMIKClassifier(**params)
        for key, value in _validation.fitted_attributes(self).items():
            setattr(local, key, value)
        if "_model" in self.__dict__:
            local._model = self._model  # the built model, so the copy does not rebuild it
        return local

    def _dask_map(self, method: str, X: Any) -> Any:
        """``method`` of the local model mapped over X's partitions (blocks of rows for an
        Array, with their known sizes); the model travels to the workers once."""
        check_is_fitted(self)
        local = self.to_local()
        meta = _no_rows(self.classes_, method)
        model = delayed(local, pure=True)
        if _is_array(X):
            if X.ndim != 2:
                raise ValueError(f"Expected 2D array, got {X.ndim}D array instead.")
            if not np.isnan(X.shape[1]) and X.shape[1] != self.n_features_in_:
                raise ValueError(
                    f"X has {X.shape[1]} features, but {type(local).__name__} is expecting "
                    f"{self.n_features_in_} features as input.")
            X = X.rechunk({1: -1})
            return X.map_blocks(_predict_block, model, method, dtype=meta.dtype,
                                chunks=(X.chunks[0], *((n,) for n in meta.shape[1:])),
                                drop_axis=1 if meta.ndim == 1 else None, meta=meta)
        if not _is_table(X):
            raise TypeError(f"X must be a Dask DataFrame or Array, got {type(X).__name__}")
        # Column names and count are checked once, here, on the frame's empty meta.
        validate_data(local, X._meta, reset=False, skip_check_array=True)
        return X.map_partitions(_predict_block, model, method, meta=meta,
                                enforce_metadata=False)

    @staticmethod
    def _is_dask(X: Any) -> bool:
        return hasattr(X, "to_delayed") and hasattr(X, "dask")

    def predict(self, X: Any) -> Any:
        """Predict the class of each row; a Dask array for Dask input.

        Parameters
        ----------
        X : dask.dataframe.DataFrame, dask.array.Array, array-like or table
            The rows, with the training columns.

        Returns
        -------
        ndarray or dask.array.Array of shape (n_samples,)
            A label of ``classes_`` per row.
        """
        return self._dask_map("predict", X) if self._is_dask(X) else super().predict(X)

    def predict_proba(self, X: Any) -> Any:
        """Predict the class probabilities of each row; a Dask array for Dask input.

        Parameters
        ----------
        X : dask.dataframe.DataFrame, dask.array.Array, array-like or table
            The rows, with the training columns.

        Returns
        -------
        ndarray or dask.array.Array of shape (n_samples, n_classes)
            One column per class of ``classes_``.
        """
        return self._dask_map("predict_proba", X) if self._is_dask(X) else \
            super().predict_proba(X)

    def decision_function(self, X: Any) -> Any:
        """Compute the log-odds of each row; a Dask array for Dask input.

        Parameters
        ----------
        X : dask.dataframe.DataFrame, dask.array.Array, array-like or table
            The rows, with the training columns.

        Returns
        -------
        ndarray or dask.array.Array of shape (n_samples,) or (n_samples, n_classes)
            As `VORMIKClassifier.decision_function`.
        """
        return self._dask_map("decision_function", X) if self._is_dask(X) else \
            super().decision_function(X)
