"""DaskVORMIKClassifier: the same model fitted on a Dask DataFrame or Array.

Install with ``pip install vormik[dask]``; dask is imported when this module
is. Every pass of a fit is a sum: each round maps a function over the
partitions (held in the cluster's memory), adds the partitions' small
results in a fixed tree (eight at a time) and finishes on the client. The
rounds are the in-memory estimator's own stages (`_model.fit_model` over
`_blocks.Rows`):

1. the classes, partition lengths and feature names;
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
from collections.abc import Callable
from typing import Any, TypeVar

import dask
import numpy as np
from dask import delayed

from vormik import _model, _threads
from vormik._blocks import RowBlock
from vormik._classifier import VORMIKClassifier, _settings_of
from vormik._input import read_columns

__all__ = ["DaskVORMIKClassifier"]

T = TypeVar("T")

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


def _partitions(collection: Any, name: str) -> list[Any]:
    """A Dask DataFrame, Series or Array as one delayed object per row partition."""
    if collection is None:
        return []
    if hasattr(collection, "to_delayed") and hasattr(collection, "chunks"):  # an Array
        if collection.ndim == 2 and len(collection.chunks[1]) > 1:
            collection = collection.rechunk({1: -1})
        return list(np.asarray(collection.to_delayed()).reshape(-1))
    if hasattr(collection, "to_delayed") and hasattr(collection, "npartitions"):
        return list(collection.to_delayed())
    raise TypeError(f"{name} must be a Dask DataFrame, Series or Array, got "
                    f"{type(collection).__name__}")


def _partition_facts(X: Any, y: Any, categorical: Any) -> dict[str, Any]:
    columns = read_columns(X, categorical)
    labels = np.asarray(y).reshape(-1)
    if len(labels) != columns.n_rows:
        raise ValueError(f"a partition of X has {columns.n_rows} rows but its labels {len(labels)}")
    return {"n": columns.n_rows, "classes": np.unique(labels),
            "names": columns.names, "n_features": len(columns.values)}


def _make_block(X: Any, y: Any, weight: Any, offset: int, classes: np.ndarray[Any, Any],
                categorical: Any) -> RowBlock:
    columns = read_columns(X, categorical)
    labels = np.asarray(y).reshape(-1)
    index = np.searchsorted(classes, labels)
    w = np.ones(columns.n_rows) if weight is None else np.asarray(weight, dtype=np.float64)
    keep = np.flatnonzero(w > 0)
    return RowBlock(columns.take(keep), index[keep], w[keep], offset + keep)


def _predict_part(state: VORMIKClassifier, method: str, X: Any) -> np.ndarray[Any, Any]:
    result: np.ndarray[Any, Any] = getattr(state, method)(X)
    return result


class DaskVORMIKClassifier(VORMIKClassifier):
    """`VORMIKClassifier` fitted on a Dask DataFrame or Array.

    ``fit(X, y, sample_weight=None)`` takes Dask collections partitioned alike
    (X by rows; y and the weights with the same partitions). The fitted state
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
            The class labels, partitioned as X.
        sample_weight : dask.dataframe.Series or dask.array.Array, default=None
            Non-negative row weights, partitioned as X (None: every row weighs 1).

        Returns
        -------
        DaskVORMIKClassifier
            The fitted estimator (``self``).
        """
        self._validate_params()
        x_parts = _partitions(X, "X")
        y_parts = _partitions(y, "y")
        w_parts = _partitions(sample_weight, "sample_weight") if sample_weight is not None \
            else [None] * len(x_parts)
        if not (len(x_parts) == len(y_parts) == len(w_parts)):
            raise ValueError(f"X, y and sample_weight must have the same partitions, got "
                             f"{len(x_parts)}, {len(y_parts)} and {len(w_parts)}")
        facts = dask.compute(*[delayed(_partition_facts)(xp, yp, self.categorical_features)
                               for xp, yp in zip(x_parts, y_parts)])
        if not facts or sum(f["n"] for f in facts) == 0:
            raise ValueError("Found array with 0 sample(s) while a minimum of 1 is required.")
        widths = {f["n_features"] for f in facts}
        if len(widths) != 1:
            raise ValueError("the partitions of X have different numbers of columns")
        classes = np.unique(np.concatenate([f["classes"] for f in facts]))
        if len(classes) < 2:
            raise ValueError("DaskVORMIKClassifier needs samples of at least 2 classes in the "
                             f"data, but the data contains only one class: {classes[0]!r}")
        offsets = np.concatenate([[0], np.cumsum([f["n"] for f in facts])[:-1]])
        blocks = [delayed(_make_block)(xp, yp, wp, int(offset), classes, self.categorical_features)
                  for xp, yp, wp, offset in zip(x_parts, y_parts, w_parts, offsets)]
        rows = DaskRows(list(dask.persist(*blocks)) if self.persist else blocks, self.persist)
        names = facts[0]["names"] or [f"x{j}" for j in range(widths.pop())]
        settings = _settings_of(self)
        with _threads.core_threads(self.n_jobs):
            fitted = _model.fit_model(rows, names, len(classes), settings)
        self._set_fitted(classes, len(names), facts[0]["names"], fitted)
        return self

    def to_local(self) -> VORMIKClassifier:
        """The fitted model as a plain `VORMIKClassifier`.

        Returns
        -------
        VORMIKClassifier
            An in-memory estimator with the same parameters (but ``persist``)
            and the same fitted state.
        """
        params = self.get_params()
        params.pop("persist")
        local = VORMIKClassifier(**params)
        for key in ("classes_", "state_", "n_terms_", "n_features_in_", "feature_names_in_"):
            if hasattr(self, key):
                setattr(local, key, getattr(self, key))
        return local

    def _dask_map(self, method: str, X: Any) -> Any:
        import dask.array as da

        local = self.to_local()
        parts = _partitions(X, "X")
        width = None if method == "predict" else (
            len(self.classes_) if method == "predict_proba" or len(self.classes_) > 2 else None)
        dtype = self.classes_.dtype if method == "predict" else np.float64
        arrays = []
        for part in parts:
            shape = (np.nan,) if width is None else (np.nan, width)
            arrays.append(da.from_delayed(delayed(_predict_part)(local, method, part),
                                          shape=shape, dtype=dtype))
        return da.concatenate(arrays, axis=0)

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
