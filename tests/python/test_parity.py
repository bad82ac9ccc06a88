"""The in-memory and the Dask estimator accept and refuse the same inputs: each bad
input of the tables below is refused by both with the same exception and message."""

import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from vormik import VORMIKClassifier  # noqa: E402
from vormik.dask import DaskVORMIKClassifier  # noqa: E402

PARAMS = dict(n_patterns=50, n_path_points=10)
N = 120


@pytest.fixture(scope="module")
def client():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None)
        client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def _frame():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=N), "b": rng.integers(0, 5, N).astype(float),
                          "c": pd.Series(rng.choice(["x", "y"], N), dtype="category")})
    y = ((frame["a"] + (frame["c"] == "x")) > 0.5).astype(int).to_numpy()
    return frame, y


def _with_nan(values, at=7):
    values = np.asarray(values, dtype=float).copy()
    values[at] = np.nan
    return values


def _set(values, at, value):
    values = np.array(values, dtype=object if isinstance(value, str) else float)
    values[at] = value
    return values


# name -> (X, y, sample_weight) from the good table, and the message expected of both.
FIT_CASES = {
    "continuous labels": (lambda X, y: (X, y + np.linspace(0, 0.5, N), None), "continuous"),
    "NaN label": (lambda X, y: (X, _with_nan(y), None), "y contains NaN"),
    "one class": (lambda X, y: (X, np.zeros(N, int), None), "only one class"),
    "strings mixed with numbers": (lambda X, y: (X, _set(y.astype(object), 0, "a"), None),
                                   "Mix of label input types"),
    "negative weight": (lambda X, y: (X, y, _set(np.ones(N), 5, -1.0)), "Negative values"),
    "NaN weight": (lambda X, y: (X, y, _with_nan(np.ones(N))), "sample_weight contains NaN"),
    "infinite weight": (lambda X, y: (X, y, _set(np.ones(N), 5, np.inf)), "infinity"),
    "all weights zero": (lambda X, y: (X, y, np.zeros(N)), "non-zero"),
    "one class with weight": (lambda X, y: (X, y, (y == 1).astype(float)), "only one class"),
    "unreadable column": (lambda X, y: (X.assign(b=pd.to_timedelta(X["b"], unit="s")), y, None),
                          "cannot read"),
    "categorical name not a column": (lambda X, y: (X, y, None), "not a column of X"),
}


def _dask_fit_inputs(X, y, weight, parts=3):
    # Labels of Python objects stay objects (Dask would make them strings).
    with dask.config.set({"dataframe.convert-string": False}):
        labels = dd.from_pandas(pd.Series(y, index=X.index), npartitions=parts)
        weights = None if weight is None else \
            dd.from_pandas(pd.Series(weight, index=X.index), npartitions=parts)
        return dd.from_pandas(X, npartitions=parts), labels, weights


def _refusals(local_call, dask_call, match):
    with pytest.raises(Exception, match=match) as local:
        local_call()
    with pytest.raises(type(local.value)) as remote:
        dask_call()
    assert type(remote.value) is type(local.value)
    assert str(remote.value) == str(local.value)


@pytest.mark.parametrize("case", sorted(FIT_CASES))
def test_fit_refuses_alike(client, case):
    make, match = FIT_CASES[case]
    X, y, weight = make(*_frame())
    params = dict(PARAMS, categorical_features=["z"]) if "categorical" in case else PARAMS
    _refusals(lambda: VORMIKClassifier(**params).fit(X, y, sample_weight=weight),
              lambda: DaskVORMIKClassifier(**params).fit(*_dask_fit_inputs(X, y, weight)),
              match)


PREDICT_CASES = {
    "renamed column": (lambda X: X.rename(columns={"b": "z"}), "Feature names"),
    "reordered columns": (lambda X: X[["b", "a", "c"]], "Feature names must be in the same"),
    "missing column": (lambda X: X[["a", "c"]], "Feature names seen at fit time, yet now missing"),
    "text where numbers were fitted": (lambda X: X.assign(a=X["a"].astype(str)),
                                       "numeric at fit but is categorical"),
}


@pytest.mark.parametrize("case", sorted(PREDICT_CASES))
def test_predict_refuses_alike(client, case):
    X, y = _frame()
    local = VORMIKClassifier(**PARAMS).fit(X, y)
    model = DaskVORMIKClassifier(**PARAMS).fit(*_dask_fit_inputs(X, y, None)[:2])
    make, match = PREDICT_CASES[case]
    bad = make(X)
    _refusals(lambda: local.predict_proba(bad),
              lambda: model.predict_proba(dd.from_pandas(bad, npartitions=2)).compute(), match)


def test_a_failed_fit_leaves_the_estimator_as_it_was(client):
    X, y = _frame()
    for cls, inputs in ((VORMIKClassifier, lambda X, y: (X, y)),
                        (DaskVORMIKClassifier, lambda X, y: _dask_fit_inputs(X, y, None)[:2])):
        fresh = cls(**PARAMS)
        with pytest.raises(ValueError):
            fresh.fit(*inputs(X, np.zeros(N, int)))
        assert not [key for key in vars(fresh) if key.endswith("_")]
        assert str(fresh) == repr(fresh)
        fitted = cls(**PARAMS).fit(*inputs(X, y))
        before = fitted.predict_proba(X)
        with pytest.raises(ValueError):
            fitted.fit(*inputs(X[["a", "b"]], np.zeros(N, int)))
        np.testing.assert_array_equal(fitted.predict_proba(X), before)
        assert list(fitted.feature_names_in_) == ["a", "b", "c"]


def test_bad_parameters_are_refused_by_the_constraints_before_any_work():
    X, y = _frame()
    for params in ({"max_pattern_length": 0}, {"max_pattern_length": -2},
                   {"n_patterns": 2**31}):
        for cls in (VORMIKClassifier, DaskVORMIKClassifier):
            with pytest.raises(ValueError, match="parameter of"):
                cls(**params).fit(X, y)
