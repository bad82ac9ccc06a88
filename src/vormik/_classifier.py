"""VORMIKClassifier: the estimator a user fits."""

from __future__ import annotations

import numbers
import os
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import (
    _check_sample_weight,
    check_is_fitted,
    column_or_1d,
    validate_data,
)

from sklearn.exceptions import NotFittedError

from vormik import _model, _progress, _state, _threads
from vormik._blocks import local_rows
from vormik._input import read_columns
from vormik._terms import encode_columns
from vormik._version import __version__

__all__ = ["VORMIKClassifier"]


def _sample_weight(sample_weight: Any, n: int) -> np.ndarray[Any, Any]:
    weight = _check_sample_weight(sample_weight, np.empty((n, 0)), dtype=np.float64,
                                  ensure_non_negative=True, allow_all_zero_weights=True)
    if not np.any(weight > 0):
        raise ValueError("Sample weights must contain at least one non-zero number.")
    return np.asarray(weight, dtype=np.float64)


def _settings_of(estimator: VORMIKClassifier) -> _model.ModelSettings:
    """The fit's settings from the estimator's parameters."""
    return _model.ModelSettings(
        model=estimator.model, n_patterns=estimator.n_patterns,
        max_pattern_length=estimator.max_pattern_length,
        min_info_gain=float(estimator.min_info_gain),
        n_bins=-1 if estimator.n_bins == "auto" else int(estimator.n_bins),
        n_thresholds=estimator.n_thresholds, max_terms=estimator.max_terms,
        n_path_points=estimator.n_path_points, path_min_ratio=float(estimator.path_min_ratio),
        refit_C=float(estimator.refit_C), relax=float(estimator.relax),
        sample_rows=estimator.sample_rows, seed=estimator._seed(),
        verbose=int(estimator.verbose), max_leaves=estimator.max_leaves)


class VORMIKClassifier(ClassifierMixin, BaseEstimator):  # type: ignore[misc]
    """An interpretable classifier: linear terms and mined rules, at most ``max_terms`` of them.

    The default model (``model="rules"``) is a rule ensemble: the candidate
    terms are every numeric feature as a linear term, every category as an
    indicator, ``n_thresholds`` quantile thresholds per numeric feature, and
    the top ``n_patterns`` itemsets (up to ``max_pattern_length`` conditions on
    the miner's bins and categories, each with information gain above
    ``min_info_gain``) mined from the training rows. An L1-penalised logistic
    path over those candidates (each term's penalty weighted by the fourth
    root of its standard deviation) keeps the largest model with at most
    ``max_terms`` terms; the chosen terms are refitted with a light ridge
    penalty (``refit_C``) on every row and blended with the path's
    coefficients (``relax`` of the path, the rest of the refit). Multiclass
    problems fit one such model per class (one against the rest), sharing
    the term budget. ``model="linear"`` uses the linear and category terms
    only; ``model="tree"`` grows one lookahead decision tree per class.

    X may be a NumPy array, a list of rows, or a pandas, polars or pyarrow
    table. String, categorical and enum columns are categorical; NaN, None,
    NA and infinities are missing. At predict time an unseen category reads
    as missing and a value beyond the training range as the nearest end of it.

    Parameters
    ----------
    model : {"rules", "linear", "tree"}, default="rules"
        Which terms the model may use: "rules" linear, category, threshold
        and mined rule terms; "linear" linear and category terms only (a
        sparse logistic regression); "tree" the leaves of one lookahead tree
        per class.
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
        deterministic stratified sample of this size; the refit uses every row.
    max_leaves : int, default=16
        Leaves per tree (``model="tree"``). Numeric features are offered to
        the tree at 32 quantile edges; each leaf becomes a term whose
        coefficient is the leaf's log-odds.
    categorical_features : "from_dtype", list of indices or names, or mask, default="from_dtype"
        Which features are categorical. "from_dtype": string, categorical
        and enum columns of a frame, and columns of an object array that do
        not convert to numbers.
    n_jobs : int or None, default=None
        Threads of the native core for the call (None keeps the current
        setting, -1 all cores, -k all but k - 1).
    random_state : int, RandomState or None, default=None
        Seeds the row sample and the tree.
    verbose : int, default=0
        Logging: 1 logs one line per stage to the "vormik" logger, 2 also each path point.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features,)
        Names of the features seen during ``fit`` (the column names, as
        strings); set only when X was a table (pandas, polars or pyarrow).
    n_terms_ : int
        Number of terms in the fitted model (coefficients besides the
        intercept; at most ``max_terms``).
    state_ : dict
        The fitted model as plain data (lists, numbers and NumPy arrays):
        what pickle, skops and ``to_json`` save.
    model_ : FittedModel
        The fitted model rebuilt from ``state_``: per feature its coding,
        the terms, their coefficients (terms x outputs), the intercepts,
        and each term's support and importance.
    feature_importances_ : ndarray of shape (n_features,)
        Per input feature, the terms' importances, summing to 1.

    See Also
    --------
    vormik.dask.DaskVORMIKClassifier : The same model fitted on a Dask cluster.
    vormik.plotting.TermImportanceDisplay : The terms' importances as a picture.

    Examples
    --------
    >>> from sklearn.datasets import load_breast_cancer
    >>> from vormik import VORMIKClassifier
    >>> X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    >>> model = VORMIKClassifier(max_terms=5, random_state=0).fit(X, y)
    >>> model.n_terms_ <= 5
    True
    >>> model.predict(X.iloc[:3])
    array([0, 0, 0])
    >>> print(model)  # doctest: +ELLIPSIS
    VORMIKClassifier (rules): ... terms on 30 features; log-odds of class 1 against class 0
    intercept: ... log-odds
    1. ...
    """

    _parameter_constraints: dict[str, list[Any]] = {
        "model": [StrOptions({"rules", "linear", "tree"})],
        "n_patterns": [Interval(numbers.Integral, 1, None, closed="left")],
        "max_pattern_length": [Interval(numbers.Integral, -1, None, closed="left")],
        "min_info_gain": [Interval(numbers.Real, 0, None, closed="left")],
        "n_bins": [StrOptions({"auto"}), Interval(numbers.Integral, 2, 100, closed="both")],
        "n_thresholds": [Interval(numbers.Integral, 0, 100, closed="both")],
        "max_terms": [Interval(numbers.Integral, 0, None, closed="left")],
        "n_path_points": [Interval(numbers.Integral, 2, 1000, closed="both")],
        "path_min_ratio": [Interval(numbers.Real, 0, 1, closed="neither")],
        "refit_C": [Interval(numbers.Real, 0, None, closed="neither")],
        "relax": [Interval(numbers.Real, 0, 1, closed="both")],
        "sample_rows": [Interval(numbers.Integral, 100, None, closed="left")],
        "max_leaves": [Interval(numbers.Integral, 1, 1024, closed="both")],
        "categorical_features": ["array-like", StrOptions({"from_dtype"}), None],
        "n_jobs": [numbers.Integral, None],
        "random_state": ["random_state"],
        "verbose": ["verbose"],
    }

    def __init__(self, model: str = "rules", *, n_patterns: int = 1000,
                 max_pattern_length: int = 3, min_info_gain: float = 0.0,
                 n_bins: str | int = "auto", n_thresholds: int = 7, max_terms: int = 30,
                 n_path_points: int = 40, path_min_ratio: float = 1e-3, refit_C: float = 0.1,
                 relax: float = 0.85, sample_rows: int = 100_000, max_leaves: int = 16,
                 categorical_features: Any = "from_dtype", n_jobs: int | None = None,
                 random_state: Any = None, verbose: int = 0) -> None:
        self.model = model
        self.n_patterns = n_patterns
        self.max_pattern_length = max_pattern_length
        self.min_info_gain = min_info_gain
        self.n_bins = n_bins
        self.n_thresholds = n_thresholds
        self.max_terms = max_terms
        self.n_path_points = n_path_points
        self.path_min_ratio = path_min_ratio
        self.refit_C = refit_C
        self.relax = relax
        self.sample_rows = sample_rows
        self.max_leaves = max_leaves
        self.categorical_features = categorical_features
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        return tags

    # -- fitting ---------------------------------------------------------------------------

    def _seed(self) -> int:
        rs = self.random_state
        if rs is None:
            return 0
        if isinstance(rs, numbers.Integral):
            return int(rs) & 0x7FFFFFFF
        return int(np.random.RandomState(rs.randint(0, 2**31 - 1)).randint(0, 2**31 - 1)) \
            if isinstance(rs, np.random.RandomState) else 0

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> VORMIKClassifier:
        """Fit the model on the rows of X and their labels y.

        Parameters
        ----------
        X : array-like or table of shape (n_samples, n_features)
            The training rows: a NumPy array, a list of rows, or a pandas,
            polars or pyarrow table. Categorical and missing cells are read as
            they are.
        y : array-like of shape (n_samples,)
            The class labels (at least two classes).
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights of the rows (None: every row weighs 1); rows
            of weight 0 take no part in the fit.

        Returns
        -------
        VORMIKClassifier
            The fitted estimator (``self``).
        """
        self._validate_params()
        columns = read_columns(X, self.categorical_features)
        validate_data(self, X, reset=True, skip_check_array=True)
        y = column_or_1d(y, warn=True)
        if len(y) != columns.n_rows:
            raise ValueError(
                f"Found input variables with inconsistent numbers of samples: "
                f"[{columns.n_rows}, {len(y)}]"
            )
        check_classification_targets(y)
        weight = _sample_weight(sample_weight, columns.n_rows)
        positive = np.flatnonzero(weight > 0)
        classes, y_index = np.unique(y, return_inverse=True)
        if len(classes) < 2 or len(np.unique(y_index[positive])) < 2:
            raise ValueError(
                "VORMIKClassifier needs samples of at least 2 classes in the data, but the data "
                f"contains only one class: {classes[y_index[positive[0]]]!r}"
            )
        settings = _settings_of(self)
        names = columns.names or [f"x{j}" for j in range(len(columns.values))]
        with _threads.core_threads(self.n_jobs), _progress.shown(int(self.verbose)):
            fitted = _model.fit_model(local_rows(columns, y_index, weight), names, len(classes),
                                      settings)
        self._set_fitted(classes, len(columns.values), columns.names, fitted)
        return self

    def _set_fitted(self, classes: np.ndarray[Any, Any], n_features: int,
                    names: list[str] | None, fitted: _model.FittedModel) -> None:
        self.classes_ = classes
        self.n_features_in_ = n_features
        if names is not None:
            self.feature_names_in_ = np.asarray(names, dtype=object)
        self.state_ = _state.model_to_state(fitted)
        self.n_terms_ = len(fitted.terms)

    @property
    def model_(self) -> _model.FittedModel:
        """The fitted model, rebuilt from the plain state (``state_``).

        Returns
        -------
        FittedModel
            Per feature its coding, the terms, their coefficients (terms x
            outputs), the intercepts, and each term's support and importance.
        """
        if not hasattr(self, "state_"):
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator."
            )
        n_outputs = 1 if len(self.classes_) == 2 else len(self.classes_)
        return _state.model_from_state(self.state_, self.n_features_in_, n_outputs)

    # -- persistence -----------------------------------------------------------------------

    def to_json(self, path: str | os.PathLike[str]) -> None:
        """Write the fitted model to a versioned JSON file.

        The file holds the format's name and version, the vormik version,
        the parameters and the fitted state; `from_json` reads it back.

        Parameters
        ----------
        path : str or path-like
            The file to write (replaced if it exists).

        See Also
        --------
        from_json : Load a model written by this method.
        """
        check_is_fitted(self)
        fitted: dict[str, Any] = {
            "classes": self.classes_.tolist(),
            "classes_dtype": self.classes_.dtype.str if self.classes_.dtype != object else "object",
            "n_features_in": int(self.n_features_in_),
            "model": self.state_,
        }
        if hasattr(self, "feature_names_in_"):
            fitted["feature_names_in"] = [str(n) for n in self.feature_names_in_]
        _state.dump_json({"format": _state.FORMAT, "format_version": _state.FORMAT_VERSION,
                          "vormik_version": __version__, "params": self.get_params(),
                          "state": fitted}, path)

    @classmethod
    def from_json(cls, path: str | os.PathLike[str]) -> VORMIKClassifier:
        """Load a model written by `to_json`.

        The whole file is checked before anything is set: its format and
        version, the parameters and the fitted state.

        Parameters
        ----------
        path : str or path-like
            The file to read.

        Returns
        -------
        VORMIKClassifier
            A fitted estimator that predicts exactly as the saved one did.

        Raises
        ------
        ValueError
            If the file is not a vormik model file, has another format
            version, or is malformed.

        See Also
        --------
        to_json : Write a fitted model to a file.

        Examples
        --------
        >>> import os, tempfile
        >>> from sklearn.datasets import load_iris
        >>> from vormik import VORMIKClassifier
        >>> X, y = load_iris(return_X_y=True)
        >>> model = VORMIKClassifier(max_terms=4, random_state=0).fit(X, y)
        >>> with tempfile.TemporaryDirectory() as folder:
        ...     path = os.path.join(folder, "model.json")
        ...     model.to_json(path)
        ...     loaded = VORMIKClassifier.from_json(path)
        >>> bool((loaded.predict_proba(X) == model.predict_proba(X)).all())
        True
        """
        document = _state.load_json(path)
        params, fitted = document["params"], document["state"]
        if not isinstance(params, dict) or not isinstance(fitted, dict):
            raise ValueError("not a valid vormik model file: params and state must be objects")
        estimator = cls()
        unknown = set(params) - set(estimator.get_params())
        if unknown:
            raise ValueError(f"not a valid vormik model file: unknown parameters {sorted(unknown)}")
        estimator.set_params(**params)
        try:
            estimator._validate_params()
        except (TypeError, ValueError) as error:
            raise ValueError(f"not a valid vormik model file: {error}") from None
        for key in ("classes", "classes_dtype", "n_features_in", "model"):
            if key not in fitted:
                raise ValueError(f"not a valid vormik model file: state lacks {key!r}")
        dtype = fitted["classes_dtype"]
        if not isinstance(dtype, str) or not isinstance(fitted["classes"], list):
            raise ValueError("not a valid vormik model file: bad classes")
        try:
            classes = np.asarray(fitted["classes"], dtype=object if dtype == "object" else
                                 np.dtype(dtype))
        except (TypeError, ValueError):
            raise ValueError("not a valid vormik model file: bad classes") from None
        if classes.ndim != 1 or len(classes) < 2 or classes.dtype.kind not in "biufUO" or \
                len(set(classes.tolist())) != len(classes):
            raise ValueError("not a valid vormik model file: bad classes")
        n_features = fitted["n_features_in"]
        if isinstance(n_features, bool) or not isinstance(n_features, int) or n_features < 1:
            raise ValueError("not a valid vormik model file: bad n_features_in")
        names = fitted.get("feature_names_in")
        if names is not None and (not isinstance(names, list) or len(names) != n_features
                                  or not all(isinstance(n, str) for n in names)):
            raise ValueError("not a valid vormik model file: bad feature_names_in")
        n_outputs = 1 if len(classes) == 2 else len(classes)
        model = _state.model_from_state(fitted["model"], n_features, n_outputs)
        estimator._set_fitted(classes, n_features, names, model)
        return estimator

    # -- prediction --------------------------------------------------------------------------

    def _encoded(self, X: Any) -> tuple[list[np.ndarray[Any, Any]], _model.FittedModel]:
        check_is_fitted(self)
        columns = read_columns(X, self.categorical_features)
        validate_data(self, X, reset=False, skip_check_array=True)
        if len(columns.values) != self.n_features_in_:
            raise ValueError(
                f"X has {len(columns.values)} features, but {type(self).__name__} is expecting "
                f"{self.n_features_in_} features as input."
            )
        model = self.model_
        return encode_columns(columns, model.coding), model

    def decision_function(self, X: Any) -> np.ndarray[Any, Any]:
        """Compute the log-odds of each row: the intercept plus every term's contribution.

        Parameters
        ----------
        X : array-like or table of shape (n_samples, n_features)
            The rows, with the training columns.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_classes)
            For two classes the log-odds of the second class; otherwise one
            column per class, each class against the rest.
        """
        encoded, model = self._encoded(X)
        values = _model.decision_values(model, encoded)
        return values[:, 0] if values.shape[1] == 1 else values

    def predict_proba(self, X: Any) -> np.ndarray[Any, Any]:
        """Predict the class probabilities of each row.

        Parameters
        ----------
        X : array-like or table of shape (n_samples, n_features)
            The rows, with the training columns.

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
            One column per class of ``classes_``. With more than two classes
            the one-against-the-rest probabilities are normalised to sum to 1.
        """
        encoded, model = self._encoded(X)
        values = _model.decision_values(model, encoded)
        prob = 1.0 / (1.0 + np.exp(-values))
        if prob.shape[1] == 1:
            return np.hstack([1.0 - prob, prob])
        total = prob.sum(axis=1, keepdims=True)
        return prob / total

    def predict(self, X: Any) -> np.ndarray[Any, Any]:
        """Predict the most probable class of each row.

        Parameters
        ----------
        X : array-like or table of shape (n_samples, n_features)
            The rows, with the training columns.

        Returns
        -------
        ndarray of shape (n_samples,)
            A label of ``classes_`` per row.
        """
        proba = self.predict_proba(X)
        return self.classes_[np.argmax(proba, axis=1)]

    # -- reading the model --

    def __str__(self) -> str:
        """The fitted model as text (``to_text``); an unfitted estimator reads as its repr."""
        try:
            check_is_fitted(self)
        except NotFittedError:
            return repr(self)
        return self.to_text()

    def to_text(self) -> str:
        """The fitted model as text: the intercept, then every term by importance.

        ``str(model)`` gives the same text.

        Returns
        -------
        str
            One line per term with its conditions, its coefficient in
            log-odds (per class when there are more than two) and its support.
        """
        from vormik import _explain

        check_is_fitted(self)
        return _explain.model_text(self.model_, self.classes_,
                                   f"{type(self).__name__} ({self.model})")

    def get_rules(self, as_frame: bool = False) -> Any:
        """The model's terms as data, by importance.

        Parameters
        ----------
        as_frame : bool, default=False
            Return a pandas DataFrame (pandas must be installed) with one
            ``coef_<class>`` column per output class, instead of a list.

        Returns
        -------
        list of dict or pandas.DataFrame
            Per term: ``term`` (its short name), ``kind`` ("linear",
            "category", "threshold", "rule" or "leaf"), ``features`` (the
            input features it reads), ``coef`` (per output class: the second
            class for two classes, else every class), ``support`` (share of
            the training rows where it fires), ``importance``, ``text`` (its
            line of `to_text`) and ``conditions`` (each condition as a dict).

        Examples
        --------
        >>> from sklearn.datasets import load_iris
        >>> from vormik import VORMIKClassifier
        >>> X, y = load_iris(return_X_y=True)
        >>> model = VORMIKClassifier(max_terms=4, random_state=0).fit(X, y)
        >>> rules = model.get_rules()
        >>> len(rules) == model.n_terms_
        True
        >>> sorted(rules[0]["coef"])
        [0, 1, 2]
        """
        from vormik import _explain

        check_is_fitted(self)
        rows = _explain.rule_table(self.model_, self.classes_)
        return _explain.rules_frame(rows, self.classes_) if as_frame else rows

    @property
    def feature_importances_(self) -> np.ndarray[Any, Any]:
        """Per input feature, the terms' importances, summing to 1.

        A rule's importance is shared equally among the features it reads; a
        model of its intercept alone gives zeros.

        Returns
        -------
        ndarray of shape (n_features,)
            The features' importances.
        """
        from vormik import _explain

        check_is_fitted(self)
        return _explain.feature_importances(self.model_, int(self.n_features_in_))

    def apply(self, X: Any) -> Any:
        """Which terms fire on each row.

        Parameters
        ----------
        X : array-like or table of shape (n_samples, n_features)
            The rows, with the training columns.

        Returns
        -------
        scipy.sparse.csr_matrix of shape (n_samples, n_terms)
            1 where the term is non-zero on the row (int8), in the order of
            `get_rules`.
        """
        from vormik import _explain

        encoded, model = self._encoded(X)
        return _explain.apply_terms(model, encoded)

    def explain_local(self, X: Any) -> Any:
        """Each term's value and contribution to each output, per row.

        The intercept plus the contributions, added in term order, is
        `decision_function` of the rows bit for bit.

        Parameters
        ----------
        X : array-like or table of shape (n_samples, n_features)
            The rows, with the training columns.

        Returns
        -------
        LocalExplanation
            The terms' values, contributions and the decision values.

        Examples
        --------
        >>> import numpy as np
        >>> from sklearn.datasets import load_breast_cancer
        >>> from vormik import VORMIKClassifier
        >>> X, y = load_breast_cancer(return_X_y=True)
        >>> model = VORMIKClassifier(max_terms=5, random_state=0).fit(X, y)
        >>> explanation = model.explain_local(X[:2])
        >>> explanation.contributions.shape == (2, model.n_terms_, 1)
        True
        >>> total = explanation.intercept[0] + explanation.contributions[:, :, 0].sum(axis=1)
        >>> bool(np.allclose(total, model.decision_function(X[:2])))
        True
        """
        from vormik import _explain

        encoded, model = self._encoded(X)
        return _explain.explain_rows(model, encoded, self.classes_)
