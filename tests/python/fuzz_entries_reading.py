"""Fuzz entries of the estimator's model-reading surface: text, the rule table,
importances, apply, explain_local and the plotting displays (see fuzzkit.py).

The reading methods run on models fitted to small odd tables (constant and
all-missing columns, one category, specials, models of their intercept
alone) and on hostile inputs to a reference model.
"""

import warnings

import numpy as np
from hypothesis import strategies as st

from fuzzkit import Entry, arrays, floats, numeric_tables
from vormik import VORMIKClassifier

SPECIAL = [np.nan, np.inf, -np.inf, 1e308, -1e308, -0.0, 5e-324]
PARAMS = [
    {"n_patterns": 20},
    {"model": "linear"},
    {"n_patterns": 20, "max_pattern_length": 3, "n_bins": 3, "max_terms": 4},
    {"max_terms": 0, "n_path_points": 2},
    {"model": "tree"},
]


@st.composite
def small_tables(draw, n=None, p=None):
    """Object tables: numeric columns (sometimes constant, empty or with specials)
    and text columns with missing cells."""
    n = n if n is not None else draw(st.integers(1, 30))
    p = p if p is not None else draw(st.integers(1, 4))
    X = np.empty((n, p), dtype=object)
    for j in range(p):
        kind = draw(st.sampled_from(["num", "num", "special", "const", "empty", "text"]))
        if kind == "num":
            X[:, j] = draw(st.lists(st.floats(-5, 5), min_size=n, max_size=n))
        elif kind == "special":
            X[:, j] = draw(st.lists(st.one_of(st.floats(-5, 5), st.sampled_from(SPECIAL)),
                                    min_size=n, max_size=n))
        elif kind == "const":
            X[:, j] = draw(floats())
        elif kind == "empty":
            X[:, j] = np.nan
        else:
            X[:, j] = draw(st.lists(st.sampled_from(["a", "b", "é", "", None]), min_size=n,
                                    max_size=n))
    return X


def _labels(data, n):
    y = np.array(data.draw(st.lists(st.integers(0, 2), min_size=n, max_size=n)))
    if n >= 2 and data.draw(st.booleans()):
        y[:2] = [0, 1]
    return np.array(["no", "yes", "maybe"], dtype=object)[y] if data.draw(st.booleans()) else y


def _draw_model(data):
    X = data.draw(small_tables())
    return {"X": X, "y": _labels(data, len(X)), "params": data.draw(st.sampled_from(PARAMS))}


def _fit(X, y, params):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return VORMIKClassifier(**params).fit(X, y)


_REFERENCE = {}


def _reference(kind):
    """A binary model on a mixed table and a three-class numeric one, fitted once."""
    if kind not in _REFERENCE:
        rng = np.random.default_rng(1)
        n = 80
        X = np.empty((n, 3), dtype=object)
        X[:, 0] = rng.normal(size=n)
        X[:, 1] = rng.choice(np.array(["a", "b", "c", None], dtype=object), n)
        X[:, 2] = rng.normal(size=n)
        if kind == "binary":
            y = (X[:, 0].astype(float) + (X[:, 1] == "a") > 0.3).astype(int)
        else:
            X[:, 1] = rng.normal(size=n)
            y = np.digitize(X[:, 0].astype(float) + X[:, 2].astype(float), [-0.7, 0.7])
        _REFERENCE[kind] = _fit(X, y, {"n_patterns": 50})
    return _REFERENCE[kind]


def _draw_rows(data):
    """Rows for a reference model: well-formed ones, ones with unseen labels and
    specials, and hostile arrays of any shape and dtype."""
    kind = data.draw(st.sampled_from(["binary", "multiclass"]))
    choice = data.draw(st.sampled_from(["table", "table", "numeric", "array"]))
    if choice == "table":
        X = data.draw(small_tables(n=data.draw(st.integers(1, 12)), p=3))
    elif choice == "numeric":
        X = data.draw(numeric_tables(max_rows=12, max_cols=4))
    else:
        X = data.draw(st.one_of(arrays(ndim=2), arrays(ndim=1)))
    return {"kind": kind, "X": X}


def _reading(name, draw_args):
    def call(X, y, params, **kwargs):
        model = _fit(X, y, params)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            value = getattr(model, name)
            return model, (value(**kwargs) if callable(value) else value)

    return call


def _check_text(result, _kwargs):
    model, text = result
    lines = text.splitlines()
    assert len(lines) == 2 + model.n_terms_ + len(model.model_.notes)
    assert str(model) == text


def _check_rules(result, kwargs):
    model, rules = result
    assert len(rules) == model.n_terms_
    if kwargs.get("as_frame"):
        assert list(rules["text"]) == [r["text"] for r in model.get_rules()]
        return
    outputs = model.classes_.tolist()
    outputs = outputs[1:] if len(outputs) == 2 else outputs
    for row in rules:
        assert list(row["coef"]) == outputs
        assert 0 <= row["support"] <= 1 and row["importance"] >= 0
        assert row["text"] and (row["features"] or row["term"] == "(all rows)")


def _check_importances(result, _kwargs):
    model, importances = result
    assert importances.shape == (model.n_features_in_,)
    assert np.all(importances >= 0)
    total = importances.sum()
    assert total == 0 or abs(total - 1) < 1e-12


def _with_frame_flag(data):
    kwargs = _draw_model(data)
    kwargs["as_frame"] = data.draw(st.booleans())
    return kwargs


def _on_reference(name):
    def call(kind, X):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return _reference(kind), getattr(_reference(kind), name)(X)

    return call


def _check_apply(result, kwargs):
    model, applied = result
    assert applied.format == "csr" and applied.shape == (len(kwargs["X"]), model.n_terms_)
    assert np.all(applied.data == 1)


def _check_explanation(result, kwargs):
    model, explanation = result
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        decision = model.decision_function(kwargs["X"]).reshape(len(explanation), -1)
    assert np.array_equal(explanation.decision, decision)
    for i in range(len(explanation)):
        for k in range(decision.shape[1]):
            total = explanation.intercept[k]
            for t in explanation.fired(i):
                total += explanation.contributions[i, t, k]
            assert total == decision[i, k]


def _unfitted(name):
    def call(X):
        value = getattr(VORMIKClassifier(), name)
        return value(X) if name in ("apply", "explain_local") else value()

    return Entry(f"VORMIKClassifier.{name} (unfitted)",
                 lambda data: {"X": data.draw(small_tables())}, call)


MAX_TERMS = st.one_of(st.integers(1, 40), st.integers(1, 40),
                      st.sampled_from([None, 0, -1, 2**31, 2.5, True, "3"]))


def _draw_importance_plot(data):
    kwargs = _draw_model(data)
    kwargs["max_terms"] = data.draw(MAX_TERMS)
    return kwargs


def _importance_plot(X, y, params, max_terms):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from vormik.plotting import TermImportanceDisplay

    model = _fit(X, y, params)
    try:
        return model, TermImportanceDisplay.from_estimator(model, max_terms=max_terms)
    finally:
        plt.close("all")


def _check_importance_plot(result, _kwargs):
    model, display = result
    assert len(display.bars_.patches) == len(display.labels) <= model.n_terms_


def _draw_waterfall(data):
    kwargs = _draw_rows(data)
    if data.draw(st.integers(0, 3)):
        kwargs["X"] = data.draw(small_tables(n=1, p=3))
    kwargs["max_terms"] = data.draw(MAX_TERMS)
    kwargs["output"] = data.draw(st.sampled_from([None, None, 0, 1, 2, "yes", 1.5]))
    return kwargs


def _waterfall(kind, X, max_terms, output):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from vormik.plotting import LocalExplanationDisplay

    model = _reference(kind)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return model, LocalExplanationDisplay.from_estimator(
                model, X, max_terms=max_terms, output=output)
    finally:
        plt.close("all")


def _check_waterfall(result, kwargs):
    model, display = result
    assert len(display.bars_.patches) == len(display.contributions) + 2
    assert np.isfinite(display.decision_value)


def _draw_tree_plot(data):
    kwargs = _draw_model(data)
    kwargs["params"] = {"model": "tree"}
    kwargs["output"] = data.draw(st.sampled_from([None, None, 0, 1, 2, "yes", "maybe", 1.5]))
    return kwargs


def _tree_plot(X, y, params, output):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from vormik.plotting import TreeLeavesDisplay

    model = _fit(X, y, params)
    try:
        return model, TreeLeavesDisplay.from_estimator(model, output=output)
    finally:
        plt.close("all")


def _check_tree_plot(result, _kwargs):
    model, display = result
    assert len(display.bars_.patches) == len(display.labels) <= model.n_terms_
    assert np.all((display.class_shares > 0) & (display.class_shares < 1))


ENTRIES = [
    Entry("VORMIKClassifier.to_text", _draw_model, _reading("to_text", None), _check_text),
    Entry("VORMIKClassifier.get_rules", _with_frame_flag, _reading("get_rules", None),
          _check_rules),
    Entry("VORMIKClassifier.feature_importances_", _draw_model,
          _reading("feature_importances_", None), _check_importances),
    Entry("VORMIKClassifier.apply", _draw_rows, _on_reference("apply"), _check_apply),
    Entry("VORMIKClassifier.explain_local", _draw_rows, _on_reference("explain_local"),
          _check_explanation),
    *[_unfitted(name) for name in ("to_text", "get_rules", "feature_importances_", "apply",
                                   "explain_local")],
    Entry("vormik.plotting.TermImportanceDisplay.from_estimator", _draw_importance_plot,
          _importance_plot, _check_importance_plot),
    Entry("vormik.plotting.LocalExplanationDisplay.from_estimator", _draw_waterfall, _waterfall,
          _check_waterfall),
    Entry("vormik.plotting.TreeLeavesDisplay.from_estimator", _draw_tree_plot, _tree_plot,
          _check_tree_plot),
]
