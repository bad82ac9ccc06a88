"""VORMIKClassifier: the estimator a user fits."""

from __future__ import annotations

import numbers
import os
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted, validate_data

from vormik import _model, _progress, _state, _threads, _validation
from vormik._blocks import local_rows
from vormik._compat import Interval, Options, StrOptions
from vormik._input import read_columns
from vormik._terms import encode_columns
from vormik._version import __version__

__all__ = ["VORMIKClassifier"]


def _built_model(state: Any, n_features: Any, n_classes: int) -> _model.FittedModel:
    """The model of a plain state, checked whole (ValueError for anything a fit does not write)."""
    if isinstance(n_features, bool) or not isinstance(n_features, numbers.Integral) \
            or n_classes < 2:
        raise ValueError("not a valid vormik model state: bad n_features_in_ or classes_")
    return _state.model_from_state(state, int(n_features), 1 if n_classes == 2 else n_classes)


def _saved_classes(values: Any, dtype: Any) -> np.ndarray[Any, Any]:
    """The classes of a model file as a fit writes them: at least two, distinct, sorted, no
    NaN, in a dtype no wider than its labels need (a text dtype of any width is refused
    before it is allocated)."""
    bad = ValueError("not a valid vormik model file: bad classes")
    if not isinstance(dtype, str) or not isinstance(values, list) or len(values) < 2:
        raise bad
    if not all(isinstance(v, (str, int, float)) for v in values):
        raise bad
    try:
        kind = np.dtype(object if dtype == "object" else dtype)
        if kind.kind not in "biufUO":
            raise bad
        if kind.kind == "U":
            longest = max(len(str(v)) for v in values)
            if kind.itemsize // 4 > max(longest, 4096):
                raise bad
        classes = np.asarray(values, dtype=kind)
        if classes.ndim != 1 or (kind.kind == "f" and not np.all(np.isfinite(classes))):
            raise bad
        ordered = all(a < b for a, b in zip(classes.tolist(), classes.tolist()[1:]))
    except (TypeError, ValueError, OverflowError):
        raise bad from None
    if not ordered or classes.tolist() != list(values):
        raise bad
    return classes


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
        Threads of the native core for this fit alone (None uses the
        process-wide count, -1 all cores, -k all but k - 1; counts above
        1024 run on 1024). Other threads and later calls keep their counts.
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
        # The miner counts patterns and conditions in 32-bit integers, and mines a tenth
        # more patterns than it keeps.
        "n_patterns": [Interval(numbers.Integral, 1, 10**9, closed="both")],
        "max_pattern_length": [Interval(numbers.Integral, 1, 2**31 - 1, closed="both"),
                               Options(numbers.Integral, {-1})],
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
        "n_jobs": [Interval(numbers.Integral, None, -1, closed="right"),
                   Interval(numbers.Integral, 1, None, closed="left"), None],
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

        Notes
        -----
        A fit that raises leaves the estimator as it was before the call.
        """
        with _validation.keeping_state_on_failure(self):
            self._validate_params()
            columns = read_columns(X, self.categorical_features)
            validate_data(self, X, reset=True, skip_check_array=True)
            labels, weight, facts = _validation.read_block(columns, y, sample_weight)
            classes = _validation.fit_classes(facts)
            y_index = np.searchsorted(classes, labels)
            settings = _settings_of(self)
            names = columns.names or [f"x{j}" for j in range(len(columns.values))]
            with _threads.core_threads(self.n_jobs), _progress.shown(int(self.verbose)):
                fitted = _model.fit_model(local_rows(columns, y_index, weight), names,
                                          len(classes), settings)
            self._set_fitted(classes, len(columns.values), columns.names, fitted)
        return self

    def _set_fitted(self, classes: np.ndarray[Any, Any], n_features: int,
                    names: list[str] | None, fitted: _model.FittedModel) -> None:
        """Sets the fitted attributes. The model is written to plain state and built back
        from it first, so a fit or a file whose model cannot predict is refused before
        anything is set."""
        state = _state.model_to_state(fitted)
        model = _built_model(state, n_features, len(classes))
        self.classes_ = classes
        self.n_features_in_ = n_features
        if names is not None:
            self.feature_names_in_ = np.asarray(names, dtype=object)
        elif "feature_names_in_" in self.__dict__:
            del self.feature_names_in_
        self.state_ = state
        self.n_terms_ = len(model.terms)
        self._model = (state, model)

    @property
    def model_(self) -> _model.FittedModel:
        """The fitted model, built from the plain state (``state_``) when that was set.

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
        cached = self.__dict__.get("_model")
        if cached is not None and cached[0] is self.state_:
            model: _model.FittedModel = cached[1]
            return model
        # state_ assigned by hand: build it for this call only (reading never writes to self).
        return _built_model(self.state_, self.n_features_in_, len(self.classes_))

    def __getstate__(self) -> dict[str, Any]:
        state = dict(super().__getstate__())
        state.pop("_model", None)  # the built model is derived data, rebuilt on loading
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        if isinstance(state, dict) and "state_" in state:
            model = _built_model(state["state_"], state.get("n_features_in_"),
                                 len(state.get("classes_", ())))
            state = {key: value for key, value in state.items() if key != "_model"}
            super().__setstate__(state)
            self._model = (self.state_, model)
        else:
            super().__setstate__(state)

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
        classes = _saved_classes(fitted["classes"], fitted["classes_dtype"])
        n_features = fitted["n_features_in"]
        if isinstance(n_features, bool) or not isinstance(n_features, int) or n_features < 1:
            raise ValueError("not a valid vormik model file: bad n_features_in")
        names = fitted.get("feature_names_in")
        if names is not None and (not isinstance(names, list) or len(names) != n_features
                                  or not all(isinstance(n, str) for n in names)):
            raise ValueError("not a valid vormik model file: bad feature_names_in")
        model = _built_model(fitted["model"], n_features, len(classes))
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
            return self.to_text()
        except NotFittedError:  # also a fit that failed after setting n_features_in_
            return repr(self)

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
