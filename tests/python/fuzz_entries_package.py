"""Fuzz entries of the vormik package: the estimator's public methods and the
package's own native module (see fuzzkit.py)."""

import json
import os
import tempfile
import warnings
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import strategies as st

import vormik
from fuzzkit import Entry, arrays, floats, ints
from vormik import VORMIKClassifier, _native

pd = pytest.importorskip("pandas")

SPECIAL = [np.nan, np.inf, -np.inf, 1e308, -1e308, 0.0, -0.0, 5e-324]
OBJECT_CELLS = ["a", "b", 1, 1.0, 2.5, None, np.nan, np.inf, pd.NA, pd.NaT, Decimal("NaN"),
                np.datetime64("NaT", "ns")]
PARAMS = [
    {},
    {"model": "linear"},
    {"n_patterns": 20, "max_pattern_length": 3, "n_bins": 3, "max_terms": 4},
    {"min_info_gain": 5.0, "n_thresholds": 0},
    {"max_terms": 0, "n_path_points": 2},
    {"n_jobs": 2, "sample_rows": 100, "relax": 1.0},
    {"model": "tree", "max_leaves": 4},
]


@st.composite
def tables(draw, n=None, p=None):
    """Frames and arrays with NaN, infinities, huge values, empty and constant
    columns, categories and strings."""
    n = n if n is not None else draw(st.sampled_from([1, 2, 3, 8, 30]))
    p = p if p is not None else draw(st.integers(1, 4))
    columns = {}
    for j in range(p):
        kind = draw(st.sampled_from(["num", "num", "special", "const", "empty", "cat", "str",
                                     "catnum", "obj"]))
        if kind == "num":
            values = np.array(draw(st.lists(st.floats(-5, 5), min_size=n, max_size=n)))
        elif kind == "special":
            values = np.array(draw(st.lists(st.one_of(st.floats(-5, 5), st.sampled_from(SPECIAL)),
                                            min_size=n, max_size=n)))
        elif kind == "const":
            values = np.full(n, draw(floats()))
        elif kind == "empty":
            values = np.full(n, np.nan)
        elif kind == "catnum":  # numbers as categories: matched by value at predict
            values = pd.Series(draw(st.lists(st.sampled_from([1, 2, 3, 10]), min_size=n,
                                             max_size=n)), dtype="category")
        elif kind == "obj":  # every kind of missing cell beside labels and numbers
            values = pd.Series(draw(st.lists(st.sampled_from(OBJECT_CELLS), min_size=n,
                                             max_size=n)), dtype=object)
        else:
            labels = draw(st.lists(st.sampled_from(["a", "b", "c", "é", "", None]), min_size=n,
                                   max_size=n))
            values = pd.Series(labels, dtype="category" if kind == "cat" else "string")
        columns[f"c{j}"] = values
    frame = pd.DataFrame(columns)
    if all(frame.dtypes[c].kind == "f" for c in frame.columns) and draw(st.booleans()):
        return frame.to_numpy()
    return frame


@st.composite
def targets(draw, n):
    kind = draw(st.sampled_from(["int", "int", "str", "one", "float", "length"]))
    if kind == "one":
        return np.zeros(n, dtype=int)
    if kind == "length":
        return np.arange(n + 1) % 2
    values = np.array(draw(st.lists(st.integers(0, 2), min_size=n, max_size=n)))
    if n >= 2:
        values[:2] = [0, 1]
    if kind == "str":
        return np.array(["no", "yes", "maybe"])[values]
    if kind == "float":
        return values + draw(st.sampled_from([0.0, 0.5, np.nan]))
    return values


def _draw_fit(data):
    X = data.draw(tables())
    n = len(X)
    kwargs = {"X": X, "y": data.draw(targets(n))}
    if data.draw(st.booleans()):
        kwargs["sample_weight"] = np.array(data.draw(st.lists(
            st.sampled_from([0.0, 1.0, 2.5, -1.0, np.nan, 1e-310, 1e307]), min_size=n, max_size=n)))
    kwargs["params"] = data.draw(st.sampled_from(PARAMS))
    return kwargs


def _fit(X, y, params, sample_weight=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return VORMIKClassifier(**params).fit(X, y, sample_weight=sample_weight)


def _check_fitted(model, kwargs):
    X = kwargs["X"]
    proba = model.predict_proba(X)
    assert proba.shape == (len(X), len(model.classes_))
    assert np.all(np.isfinite(proba)) and np.allclose(proba.sum(axis=1), 1.0)
    assert model.n_terms_ <= model.max_terms
    # A category is its value: numbers fitted as categories predict alike as plain floats.
    if isinstance(X, pd.DataFrame):
        numeric = [c for c in X.columns if isinstance(X[c].dtype, pd.CategoricalDtype)
                   and X[c].cat.categories.dtype.kind in "iuf"]
        if numeric:
            plain = X.astype({c: "float64" for c in numeric})
            np.testing.assert_array_equal(model.predict_proba(plain), proba)


_REFERENCE = {}


def _reference():
    """A model fitted once on a mixed frame, for the prediction entries."""
    if "model" not in _REFERENCE:
        rng = np.random.default_rng(0)
        n = 60
        frame = pd.DataFrame({
            "c0": rng.normal(size=n), "c1": pd.Series(rng.choice(["a", "b", "c"], n), dtype="category"),
            "c2": rng.normal(size=n), "c3": pd.Series(rng.choice(["x", "y"], n), dtype="string"),
        })
        y = (frame["c0"] + (frame["c1"] == "a") > 0.3).astype(int).to_numpy()
        _REFERENCE["model"] = _fit(frame, y, {"n_patterns": 50})
        _REFERENCE["frame"] = frame
    return _REFERENCE["model"]


def _draw_predict(data):
    _reference()
    if data.draw(st.booleans()):
        X = data.draw(tables(p=4))
        if isinstance(X, pd.DataFrame):
            X.columns = ["c0", "c1", "c2", "c3"]
    else:
        X = data.draw(st.one_of(tables(), arrays(ndim=2), arrays(ndim=1)))
    return {"X": X}


def _method(name):
    def call(X):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return getattr(_reference(), name)(X)

    def check(result, kwargs):
        assert len(result) == len(kwargs["X"])
        if name != "predict":
            assert np.all(np.isfinite(result))

    return Entry(f"VORMIKClassifier.{name}", _draw_predict, call, check, own_checks=True)


def _unfitted(name):
    def call(X):
        return getattr(VORMIKClassifier(), name)(X)

    return Entry(f"VORMIKClassifier.{name} (unfitted)", lambda data: {"X": data.draw(tables())}, call,
                 own_checks=True)


def _tampered_document(data):
    model = _reference()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "m.json")
        model.to_json(path)
        with open(path) as handle:
            document = json.load(handle)
    # Replace one value anywhere in the document by an odd one.
    paths = []

    def walk(node, trail):
        if isinstance(node, dict):
            for key, value in node.items():
                paths.append(trail + [key])
                walk(value, trail + [key])
        elif isinstance(node, list):
            for i, value in enumerate(node[:4]):
                paths.append(trail + [i])
                walk(value, trail + [i])

    walk(document, [])
    trail = data.draw(st.sampled_from(paths))
    odd = data.draw(st.sampled_from([None, -1, 0, 10**9, 1.5, -0.0, 1e-300, "nan", "+inf", "x",
                                     "1", [], {}, [[1]], True, 2**64]))
    target = document
    for key in trail[:-1]:
        target = target[key]
    key = trail[-1]
    how = data.draw(st.sampled_from(["replace", "delete", "reorder", "nest"]))
    if how == "replace":
        target[key] = odd
    elif how == "delete" and isinstance(target, dict):
        del target[key]
    elif how == "reorder" and isinstance(target[key], list) and len(target[key]) > 1:
        target[key] = target[key][::-1]
    elif how == "nest":
        target[key] = [target[key]]
    return {"text": json.dumps(document)}


def _load(text):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "m.json")
        with open(path, "w") as handle:
            handle.write(text)
        return VORMIKClassifier.from_json(path)


def _check_loaded(model, kwargs):
    # A tampered document either is refused or loads the model that was saved:
    # the same predictions, bit for bit.
    frame = _REFERENCE["frame"]
    np.testing.assert_array_equal(model.predict_proba(frame), _reference().predict_proba(frame))
    np.testing.assert_array_equal(model.classes_, _reference().classes_)


def _draw_quadratic(data):
    m = data.draw(st.sampled_from([0, 1, 2, 3, 5]))
    shape = data.draw(st.sampled_from([(m, m), (m, m), (m, m + 1), (m,)]))
    return {
        "hessian": data.draw(st.one_of(arrays(shape=shape, dtype=np.float64), st.just(None))),
        "gradient": data.draw(arrays(shape=(m,), dtype=np.float64)),
        "start": data.draw(arrays(shape=(data.draw(st.sampled_from([m, m + 1])),), dtype=np.float64)),
        "penalty": data.draw(arrays(shape=(m,), dtype=np.float64)),
        "lam": data.draw(floats()),
        "max_sweeps": data.draw(st.sampled_from([1, 10, 0, -1])),
    }


def _check_quadratic(result, kwargs):
    coef, sweeps = result
    assert coef.shape == (len(kwargs["gradient"]),) and np.all(np.isfinite(coef))
    assert 1 <= sweeps <= kwargs["max_sweeps"]


def _set_calling_threads(n):
    previous = _native.set_calling_thread_count(n)
    try:
        return _native.calling_thread_count()
    finally:
        _native.set_calling_thread_count(previous)


def _check_thread_count(result, _kwargs):
    assert isinstance(result, int) and 1 <= result <= _native.max_thread_count


ENTRIES = [
    Entry("VORMIKClassifier.fit", _draw_fit, lambda X, y, params, sample_weight=None:
          _fit(X, y, params, sample_weight), _check_fitted, own_checks=True),
    _method("predict"),
    _method("predict_proba"),
    _method("decision_function"),
    _unfitted("predict"),
    _unfitted("predict_proba"),
    _unfitted("decision_function"),
    Entry("VORMIKClassifier.from_json", _tampered_document, _load, _check_loaded),
    Entry("VORMIKClassifier.to_json (unfitted)", lambda data: {},
          lambda: VORMIKClassifier().to_json(os.devnull), own_checks=True),
    Entry("vormik._native.solve_quadratic_l1", _draw_quadratic, _native.solve_quadratic_l1,
          _check_quadratic),
    Entry("vormik._native.max_thread_count", lambda data: {}, lambda: _native.max_thread_count,
          lambda result, _: result == 1024),
    Entry("vormik._native.thread_setting", lambda data: {}, _native.thread_setting, _check_thread_count),
    Entry("vormik._native.calling_thread_count", lambda data: {}, _native.calling_thread_count,
          lambda result, _: result == 0),
    Entry("vormik._native.set_calling_thread_count",
          lambda data: {"n": data.draw(st.one_of(ints(), st.sampled_from([0, 1, 2, 1024, 1025])))},
          _set_calling_threads, lambda result, kwargs: result == kwargs["n"]),
    Entry("vormik._native.pool_worker_count", lambda data: {}, _native.pool_worker_count,
          lambda result, _: isinstance(result, int) and 0 <= result < _native.max_thread_count),
]

# The package's public surface that the table above must cover.
PUBLIC_METHODS = sorted(name for name in dir(VORMIKClassifier)
                        if not name.startswith("_") and callable(getattr(VORMIKClassifier, name))
                        and name not in {"get_params", "set_params", "get_metadata_routing",
                                         "set_fit_request", "set_score_request", "score"})
NATIVE_FUNCTIONS = sorted(name for name in dir(_native) if not name.startswith("_"))
assert vormik.__version__


# --- the Dask estimator (synchronous scheduler: no cluster needed) ---------------------------

def _dask_fit(X, y, params, parts, sample_weight=None, emptied=()):
    """The Dask fit over ``parts`` partitions; the partitions listed in ``emptied`` lose
    their rows (as after a filter)."""
    import dask
    import dask.dataframe as dd

    from vormik.dask import DaskVORMIKClassifier

    frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(X)
    frame = frame.reset_index(drop=True)
    labels = pd.Series(np.asarray(y).reshape(-1)[: len(frame)])
    if len(labels) < len(frame):
        frame = frame.iloc[: len(labels)]
    X_dd = dd.from_pandas(frame, npartitions=parts)
    y_dd = dd.from_pandas(labels, npartitions=parts)
    w_dd = None if sample_weight is None else \
        dd.from_pandas(pd.Series(np.asarray(sample_weight)[: len(frame)]), npartitions=parts)
    if emptied:
        divisions, last = X_dd.divisions, X_dd.npartitions - 1
        dropped = [k for i in emptied if i <= last
                   for k in range(divisions[i], divisions[i + 1] + (i == last))]

        def drop(part):
            return part[~part.index.isin(dropped)]

        X_dd, y_dd = X_dd.map_partitions(drop), y_dd.map_partitions(drop)
        w_dd = None if w_dd is None else w_dd.map_partitions(drop)
    with dask.config.set(scheduler="synchronous"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return DaskVORMIKClassifier(**params).fit(X_dd, y_dd, sample_weight=w_dd)


def _draw_dask_fit(data):
    drawn = _draw_fit(data)
    drawn["parts"] = data.draw(st.sampled_from([1, 2, 3]))
    drawn["emptied"] = tuple(data.draw(st.sets(st.integers(0, drawn["parts"] - 1))))
    return drawn


def _check_dask_fit(model, kwargs):
    frame = kwargs["X"] if isinstance(kwargs["X"], pd.DataFrame) else pd.DataFrame(kwargs["X"])
    local = model.to_local()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        proba = local.predict_proba(frame)
    assert np.all(np.isfinite(proba)) and np.allclose(proba.sum(axis=1), 1.0)


def _dask_method(name):
    def call(X, parts):
        import dask
        import dask.dataframe as dd

        from vormik.dask import DaskVORMIKClassifier

        reference = _reference()
        model = DaskVORMIKClassifier(**reference.get_params())
        for key, value in vars(reference).items():
            if key.endswith("_"):
                setattr(model, key, value)
        frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(X)
        with dask.config.set(scheduler="synchronous"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return getattr(model, name)(dd.from_pandas(frame, npartitions=parts)).compute()

    def draw(data):
        drawn = _draw_predict(data)
        X = drawn["X"]
        if not isinstance(X, pd.DataFrame) and (np.ndim(X) != 2 or X.dtype == object):
            X = data.draw(tables(p=4))
        return {"X": X, "parts": data.draw(st.sampled_from([1, 2]))}

    return Entry(f"DaskVORMIKClassifier.{name}", draw, call, own_checks=True)


def _to_local(fitted):
    from vormik.dask import DaskVORMIKClassifier

    if not fitted:
        return DaskVORMIKClassifier().to_local()
    reference = _reference()
    frame = _REFERENCE["frame"]
    return _dask_fit(frame, reference.predict(frame), {"n_patterns": 20}, 2).to_local()


ENTRIES += [
    Entry("DaskVORMIKClassifier.fit", _draw_dask_fit, _dask_fit, _check_dask_fit,
          own_checks=True),
    _dask_method("predict"),
    _dask_method("predict_proba"),
    _dask_method("decision_function"),
    Entry("DaskVORMIKClassifier.to_local", lambda data: {"fitted": data.draw(st.booleans())},
          _to_local, own_checks=True),
]
