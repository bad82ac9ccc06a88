"""The displays of vormik.plotting, drawn headless: the figure shows what the model says."""

import sys

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_wine

from vormik import VORMIKClassifier

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from vormik.plotting import (  # noqa: E402
    LocalExplanationDisplay,
    TermImportanceDisplay,
    TreeLeavesDisplay,
)


@pytest.fixture(scope="module")
def models():
    out = {}
    X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    out["binary"] = (VORMIKClassifier(random_state=0).fit(X, y), X)
    X, y = load_wine(return_X_y=True)
    out["multiclass"] = (VORMIKClassifier(random_state=0).fit(X, y), X)
    return out


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def _labels(ax):
    return [tick.get_text() for tick in ax.get_yticklabels()]


@pytest.mark.parametrize("name", ["binary", "multiclass"])
@pytest.mark.parametrize("max_terms", [5, None])
def test_importance_bars_are_the_models_terms(models, name, max_terms):
    model, _ = models[name]
    rules = model.get_rules()[:max_terms]
    display = TermImportanceDisplay.from_estimator(model, max_terms=max_terms)
    assert len(display.bars_.patches) == len(rules)
    np.testing.assert_array_equal([p.get_width() for p in display.bars_.patches],
                                  [r["importance"] for r in rules])
    assert _labels(display.ax_) == [r["term"] for r in rules]
    np.testing.assert_array_equal(display.importances, [r["importance"] for r in rules])
    # Redrawing on given axes draws the same bars there.
    _, ax = plt.subplots()
    assert display.plot(ax=ax).ax_ is ax and _labels(ax) == [r["term"] for r in rules]


def test_binary_importance_bars_are_coloured_by_the_coefficients_sign(models):
    model, _ = models["binary"]
    display = TermImportanceDisplay.from_estimator(model, max_terms=None)
    signs = np.sign([next(iter(r["coef"].values())) for r in model.get_rules()])
    colours = [p.get_facecolor() for p in display.bars_.patches]
    up = [c for c, s in zip(colours, signs) if s > 0]
    down = [c for c, s in zip(colours, signs) if s < 0]
    assert up and down and set(up).isdisjoint(down)


@pytest.mark.parametrize("name, row, output", [
    ("binary", 0, None), ("binary", 3, None), ("multiclass", 0, None), ("multiclass", 100, 2),
])
@pytest.mark.parametrize("max_terms", [4, None])
def test_waterfall_walks_from_intercept_to_the_decision_value(models, name, row, output,
                                                              max_terms):
    model, X = models[name]
    # A frame of one row, or a 1-D array.
    X_row = X.iloc[[row]] if hasattr(X, "iloc") else X[row:row + 1]
    display = LocalExplanationDisplay.from_estimator(
        model, X_row if hasattr(X, "iloc") else X[row], output=output, max_terms=max_terms)
    explanation = model.explain_local(X_row)
    k = explanation.outputs.index(display.output)
    if output is None and name == "multiclass":
        assert display.output == model.predict(X_row)[0]
    decision = model.decision_function(X_row).reshape(1, -1)[0, k]
    assert display.decision_value == decision
    assert display.intercept == explanation.intercept[k]
    contributions = explanation.contributions[0, :, k]
    fired = [t for t in explanation.fired(0) if contributions[t] != 0]
    shown = len(fired) if max_terms is None else min(max_terms, len(fired))
    assert len(display.contributions) == shown + (len(fired) > shown)
    assert sorted(np.abs(display.contributions[:shown]), reverse=True) == \
        list(np.abs(display.contributions[:shown]))
    assert display.contributions.sum() == pytest.approx(decision - display.intercept)
    patches = display.bars_.patches
    assert len(patches) == len(display.contributions) + 2
    assert _labels(display.ax_) == ["intercept", *display.labels, "decision value"]
    assert patches[-1].get_x() == 0 and patches[-1].get_width() == decision
    # Each step starts where the one before it ended.
    for before, step in zip(patches[:-2], patches[1:-1]):
        assert step.get_x() == pytest.approx(before.get_x() + before.get_width())


@pytest.mark.parametrize("name, output", [("binary", None), ("multiclass", 1)])
def test_tree_leaves_show_each_leafs_rule_class_share_and_support(name, output):
    X, y = (load_breast_cancer if name == "binary" else load_wine)(return_X_y=True)
    model = VORMIKClassifier("tree", random_state=0).fit(X, y)
    leaves = [r for r in model.get_rules() if r["kind"] == "leaf"]
    if not leaves:
        pytest.skip("the tree model is not there yet")
    display = TreeLeavesDisplay.from_estimator(model, output=output)
    wanted = 1 if output is None else output
    mine = [r for r in leaves if name == "binary" or r["coef"][wanted] != 0]
    assert _labels(display.ax_) == [r["term"] for r in mine]
    shares = [p.get_width() for p in display.bars_.patches]
    np.testing.assert_allclose(shares, [1 / (1 + np.exp(-r["coef"][wanted])) for r in mine])
    np.testing.assert_array_equal(display.supports, [r["support"] for r in mine])


def test_tree_leaves_need_a_tree(models):
    with pytest.raises(ValueError, match="model='tree'"):
        TreeLeavesDisplay.from_estimator(models["binary"][0])


@pytest.mark.parametrize("call, error", [
    (lambda m, X: LocalExplanationDisplay.from_estimator(m, X.iloc[:2]), "exactly one row"),
    (lambda m, X: LocalExplanationDisplay.from_estimator(m, X.iloc[[0]], output=0), "output"),
    (lambda m, X: LocalExplanationDisplay.from_estimator(m, X.iloc[[0]], max_terms=0),
     "max_terms"),
    (lambda m, X: TermImportanceDisplay.from_estimator(m, max_terms=2.5), "max_terms"),
])
def test_bad_arguments_are_refused(models, call, error):
    model, X = models["binary"]
    with pytest.raises(ValueError, match=error):
        call(model, X)


def test_without_matplotlib_the_error_names_the_extra(models, monkeypatch):
    model, _ = models["binary"]
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"vormik\[plot\]"):
        TermImportanceDisplay.from_estimator(model)


def test_importing_the_plotting_module_does_not_import_matplotlib(run_isolated):
    result = run_isolated("""
        import sys
        import vormik.plotting
        assert "matplotlib" not in sys.modules
    """)
    assert result.returncode == 0, result.stderr
