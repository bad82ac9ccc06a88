"""Reading a fitted model: text, the rule table, importances, apply and local explanations."""

import logging
import re
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import load_breast_cancer, load_iris, load_wine
from sklearn.exceptions import NotFittedError

from vormik import VORMIKClassifier, _explain
from vormik._model import FittedModel
from vormik._terms import FeatureCoding, Term


def _mixed_table(n=400, seed=3):
    """Numeric columns with missing cells, a categorical column with missing
    cells, and string labels that depend on all three."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, n)
    income = rng.lognormal(3, 0.6, n)
    colour = rng.choice(np.array(["red", "green", "blue"], dtype=object), n)
    score = 0.06 * (age - 45) + np.where(colour == "red", 1.5, 0.0) - 0.02 * income \
        + ((age > 50) & (colour == "blue")) * 2.0
    y = np.where(score + rng.normal(0, 0.7, n) > 0, "yes", "no")
    age[rng.random(n) < 0.1] = np.nan
    colour[rng.random(n) < 0.1] = None
    X = np.empty((n, 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = age, income, colour
    return X, y


@pytest.fixture(scope="module")
def fitted():
    """Fitted models by name, with their training rows."""
    out = {}
    X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    out["breast_cancer"] = (VORMIKClassifier(random_state=0).fit(X, y), X)
    X, y = load_wine(return_X_y=True)
    out["wine"] = (VORMIKClassifier(random_state=0).fit(X, y), X)
    X, y = _mixed_table()
    out["mixed"] = (VORMIKClassifier(random_state=0, max_pattern_length=2).fit(X, y), X)
    out["mixed_tree"] = (VORMIKClassifier("tree", random_state=0).fit(X, y), X)
    return out


TABLES = ["breast_cancer", "wine", "mixed", "mixed_tree"]


# -- exact additivity ------------------------------------------------------------------------

@pytest.mark.parametrize("name", TABLES)
def test_contributions_add_up_to_the_decision_function_bit_for_bit(fitted, name):
    model, X = fitted[name]
    explanation = model.explain_local(X)
    decision = model.decision_function(X).reshape(len(explanation), -1)
    n_terms = model.n_terms_
    assert explanation.contributions.shape == (len(X), n_terms, decision.shape[1])
    assert np.array_equal(explanation.decision, decision)
    for i in range(len(explanation)):
        for k in range(decision.shape[1]):
            # Left to right from the intercept over every term, and over the fired terms only.
            total = explanation.intercept[k]
            for t in range(n_terms):
                total += explanation.contributions[i, t, k]
            fired = explanation.intercept[k]
            for t in explanation.fired(i):
                fired += explanation.contributions[i, t, k]
            assert total == decision[i, k] and fired == decision[i, k], (i, k)


def test_one_row_explains_as_it_does_among_many(fitted):
    model, X = fitted["mixed"]
    whole = model.explain_local(X)
    single = model.explain_local(X[7:8])
    np.testing.assert_array_equal(single.contributions[0], whole.contributions[7])
    assert single.row(0) == whole.row(7)
    outputs = whole.outputs
    assert outputs == ["yes"]
    for entry in whole.row(7):
        assert entry["term"] == whole.terms[entry["index"]] and entry["value"] != 0
        assert set(entry["contribution"]) == {"yes"}


# -- apply and the rule table's conditions ---------------------------------------------------

def _condition_holds(condition, column):
    """Where one condition of the rule table holds, read in raw units and labels."""
    op = condition["op"]
    if op in ("=", "!="):
        equal = np.array([v == condition["value"] for v in column])
        return equal if op == "=" else ~equal
    x = np.array(column, dtype=float)
    with np.errstate(invalid="ignore"):
        if op == ">":
            return x > condition["value"]
        if op == ">=":
            return x >= condition["value"]
        if op == "<":
            return (x < condition["value"]) | np.isnan(x)
        assert op == "in"
        return (x >= condition["low"]) & (x < condition["high"])


@pytest.mark.parametrize("name", TABLES)
def test_the_rule_table_conditions_in_raw_units_pick_the_rows_apply_marks(fitted, name):
    model, X = fitted[name]
    applied = model.apply(X)
    assert sp.issparse(applied) and applied.format == "csr"
    assert applied.shape == (len(X), model.n_terms_)
    dense = applied.toarray()
    assert set(np.unique(dense)) <= {0, 1}
    np.testing.assert_array_equal(dense, model.explain_local(X).fires)
    table = np.asarray(X, dtype=object)
    names = [f.name for f in model.model_.coding]
    checked = 0
    for t, row in enumerate(model.get_rules()):
        if row["kind"] == "linear":
            continue
        holds = np.ones(len(X), dtype=bool)
        for condition in row["conditions"]:
            holds &= _condition_holds(condition, table[:, names.index(condition["feature"])])
        np.testing.assert_array_equal(holds, dense[:, t] == 1, err_msg=row["text"])
        checked += 1
    assert checked > 0


def _term_value(row, table, names):
    """A rule table row evaluated on raw rows from its conditions alone: a linear term's
    clipped, centred and scaled value (missing: 0), else 1 where every condition holds."""
    conditions = row["conditions"]
    if row["kind"] == "linear":
        (linear,) = conditions
        x = np.array(table[:, names.index(linear["feature"])], dtype=float)
        z = (np.clip(x, linear["low"], linear["high"]) - linear["center"]) / linear["scale"]
        return np.where(np.isnan(z), 0.0, z)
    holds = np.ones(len(table), dtype=bool)
    for condition in conditions:
        holds &= _condition_holds(condition, table[:, names.index(condition["feature"])])
    return holds.astype(float)


@pytest.mark.parametrize("name", TABLES)
def test_the_rule_table_alone_rebuilds_decisions_contributions_support_and_importance(
        fitted, name):
    """Each row of the table, evaluated on the raw training rows from its conditions, times
    its coefficients: the model's contributions, and with the intercept its decision
    values; its support and importance are the rows' share and mean |contribution|."""
    model, X = fitted[name]
    table = np.asarray(X, dtype=object)
    names = list(model.feature_names_in_) if hasattr(model, "feature_names_in_") else \
        [f"x{j}" for j in range(model.n_features_in_)]
    rows = model.get_rules()
    explanation = model.explain_local(X)
    decision = model.decision_function(X).reshape(len(X), -1)
    expected = np.tile(explanation.intercept, (len(X), 1))
    for t, row in enumerate(rows):
        values = _term_value(row, table, names)
        coef = np.array(list(row["coef"].values()))
        contributions = values[:, None] * coef[None, :]
        np.testing.assert_allclose(explanation.contributions[:, t, :], contributions,
                                   rtol=1e-12, atol=1e-12, err_msg=row["text"])
        expected += contributions
        assert row["support"] == pytest.approx(np.mean(values != 0), abs=1e-12)
        assert row["importance"] == pytest.approx(np.mean(np.abs(coef)) * np.mean(np.abs(values)),
                                                  rel=1e-9, abs=1e-15)
    np.testing.assert_allclose(decision, expected, rtol=1e-10, atol=1e-10)
    assert [r["importance"] for r in rows] == sorted((r["importance"] for r in rows), reverse=True)


def test_rules_as_a_frame(fitted, monkeypatch):
    pd = pytest.importorskip("pandas")
    model, _ = fitted["mixed"]
    frame = model.get_rules(as_frame=True)
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["term", "kind", "features", "coef_yes", "support",
                                   "importance", "text", "conditions"]
    assert frame["text"].tolist() == [r["text"] for r in model.get_rules()]
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="pandas"):
        model.get_rules(as_frame=True)


# -- text ------------------------------------------------------------------------------------

def _hand_model(n_outputs):
    """Two features (a numeric one with three bins, a categorical one) and a term of each kind."""
    age = FeatureCoding("age", False, low=18.0, high=80.0, mean=45.2, scale=10.0,
                        bin_min=18.0, bin_range=62.0, bin_edges=[0.0, 0.25, 0.5, 1.0])
    sex = FeatureCoding("sex", True, categories=["female", "male"])
    terms = [Term("rule", conditions=[(0, 2), (1, 0)]), Term("threshold", feature=0, value=41.5),
             Term("category", feature=1, value=1.0), Term("linear", feature=0),
             Term("rule", conditions=[(0, 1)]), Term("rule", conditions=[(0, 3)])]
    coef = np.array([[0.8412, -0.2, 0.0], [1.5, 0.0, 0.0], [-0.25, 0.0, 0.25],
                     [0.31, 0.0, -0.1], [0.004567, 0.0, 0.0], [-12.345, 0.0, 0.0]])[:, :n_outputs]
    support = np.array([0.1234, 0.6, 0.5, 1.0, 0.25, 0.5])
    return FittedModel([age, sex], terms, coef, np.array([-1.25, 0.5, 2.0])[:n_outputs],
                       support, np.array([6.0, 5.0, 4.0, 3.0, 2.0, 1.0]))


HAND_BINARY = [
    "m (rules): 6 terms on 2 features; log-odds of class 1 against class 0",
    "intercept: -1.25 log-odds",
    "1. IF age in [33.5, 49) AND sex = female THEN +0.841 log-odds (support 12.3 %)",
    "2. IF age > 41.5 THEN +1.5 log-odds (support 60.0 %)",
    "3. IF sex = male THEN -0.25 log-odds (support 50.0 %)",
    "4. +0.031 log-odds per unit of age above 45.2 (age clipped to [18, 80]) (support 100.0 %)",
    "5. IF age < 33.5 THEN +0.00457 log-odds (support 25.0 %)",
    "6. IF age >= 49 THEN -12.3 log-odds (support 50.0 %)",
]


def test_text_reads_labels_bin_edges_and_rounded_numbers():
    model = _hand_model(1)
    assert _explain.model_text(model, np.array([0, 1]), "m (rules)").splitlines() == HAND_BINARY
    rows = _explain.rule_table(model, np.array([0, 1]))
    assert [r["text"] for r in rows] == [line.split(". ", 1)[1] for line in HAND_BINARY[2:]]
    assert [r["term"] for r in rows] == [
        "age in [33.5, 49) AND sex = female", "age > 41.5", "sex = male", "age (linear)",
        "age < 33.5", "age >= 49"]
    assert rows[0]["conditions"] == [
        {"feature": "age", "op": "in", "low": 33.5, "high": 49.0},
        {"feature": "sex", "op": "=", "value": "female"}]
    assert rows[0]["features"] == ["age", "sex"]


def test_multiclass_text_gives_one_coefficient_per_class():
    model = _hand_model(3)
    lines = _explain.model_text(model, np.array(["a", "b", "c"]), "m").splitlines()
    assert lines[1] == "intercept: log-odds -1.25 for a, +0.5 for b, +2 for c"
    assert lines[2] == ("1. IF age in [33.5, 49) AND sex = female THEN log-odds +0.841 for a, "
                        "-0.2 for b, 0 for c (support 12.3 %)")
    assert lines[5] == ("4. log-odds +0.031 for a, 0 for b, -0.01 for c per unit of age above "
                        "45.2 (age clipped to [18, 80]) (support 100.0 %)")


@pytest.mark.skipif("splits" not in Term.__dataclass_fields__, reason="no tree leaves yet")
def test_a_tree_leaf_reads_as_its_path():
    age = FeatureCoding("age", False, low=0.0, high=80.0)
    sex = FeatureCoding("sex", True, categories=["female", "male"])
    leaves = [Term("leaf", splits=[(0, 41.5, 1), (0, 60.0, 0), (1, 0.0, 1)]),
              Term("leaf", splits=[(0, 41.5, 0), (1, 1.0, 0)]),
              Term("leaf")]
    model = FittedModel([age, sex], leaves, np.array([[0.5], [-1.0], [0.25]]), np.zeros(1),
                        np.array([0.2, 0.3, 1.0]), np.array([3.0, 2.0, 1.0]))
    rows = _explain.rule_table(model, np.array(["no", "yes"]))
    assert [r["term"] for r in rows] == [
        "age in [41.5, 60) AND sex = female",
        "age < 41.5 (or missing) AND sex != male (or missing)",
        "(all rows)"]
    assert rows[1]["conditions"] == [
        {"feature": "age", "op": "<", "value": 41.5, "or_missing": True},
        {"feature": "sex", "op": "!=", "value": "male", "or_missing": True}]
    assert rows[0]["text"] == \
        "IF age in [41.5, 60) AND sex = female THEN +0.5 log-odds (support 20.0 %)"
    np.testing.assert_allclose(_explain.feature_importances(model, 2), [2.5 / 5, 2.5 / 5])


@pytest.mark.parametrize("value, text", [
    (0.0, "0"), (-0.0, "0"), (686.5, "686.5"), (0.05266, "0.05266"), (123456.7, "123457"),
    (-1234.56, "-1235"), (1.0, "1"), (9.99996, "10"), (2.5e-7, "2.5e-7"), (3.2e9, "3.2e9"),
    (np.inf, "inf"), (-np.inf, "-inf"),
])
def test_numbers_are_rounded_for_reading(value, text):
    assert _explain.format_number(value) == text


def test_str_is_the_text_once_fitted_and_repr_stays_the_estimators(fitted):
    unfitted = VORMIKClassifier(max_terms=5)
    assert str(unfitted) == repr(unfitted) == "VORMIKClassifier(max_terms=5)"
    model, _ = fitted["mixed"]
    assert repr(model) == "VORMIKClassifier(max_pattern_length=2, random_state=0)"
    text = str(model)
    assert text == model.to_text()
    lines = text.splitlines()
    assert lines[0].startswith("VORMIKClassifier (rules): ")
    assert "log-odds of yes against no" in lines[0]
    assert [line.split(". ", 1)[1] for line in lines[2:2 + model.n_terms_]] == \
        [r["text"] for r in model.get_rules()]
    # Categories by label, never by code.
    categories = [c for row in model.get_rules() for c in row["conditions"] if c["op"] == "="]
    assert categories
    for condition in categories:
        assert condition["value"] in ("red", "green", "blue")
    assert not re.search(r"= \d", text)


@pytest.mark.parametrize("method", ["to_text", "get_rules", "feature_importances_", "apply",
                                    "explain_local"])
def test_reading_an_unfitted_model_raises_not_fitted(method):
    X, _ = load_iris(return_X_y=True)
    estimator = VORMIKClassifier()
    with pytest.raises(NotFittedError):
        attribute = getattr(estimator, method)
        attribute(X) if method in ("apply", "explain_local") else attribute()
    assert not hasattr(estimator, "feature_importances_")


# -- importances -----------------------------------------------------------------------------

def test_a_rules_importance_is_shared_among_its_features():
    model = _hand_model(1)
    # age: 6/2 + 5 + 3 + 2 + 1; sex: 6/2 + 4
    expected = np.array([14.0, 7.0]) / 21.0
    np.testing.assert_allclose(_explain.feature_importances(model, 2), expected, rtol=1e-15)
    empty = FittedModel(model.coding, [], np.zeros((0, 1)), np.zeros(1), np.zeros(0), np.zeros(0))
    np.testing.assert_array_equal(_explain.feature_importances(empty, 2), [0.0, 0.0])


@pytest.mark.parametrize("name", TABLES)
def test_feature_importances_sum_to_one_over_the_input_features(fitted, name):
    model, X = fitted[name]
    importances = model.feature_importances_
    assert importances.shape == (model.n_features_in_,)
    assert np.all(importances >= 0) and importances.sum() == pytest.approx(1.0)
    used = {f for row in model.get_rules() for f in row["features"]}
    names = [f.name for f in model.model_.coding]
    assert {names[j] for j in np.flatnonzero(importances)} == used


# -- progress lines --------------------------------------------------------------------------

@pytest.mark.parametrize("verbose, expect_stage, expect_point", [
    (0, False, False), (1, True, False), (2, True, True)])
def test_verbose_logs_stages_and_path_points(caplog, verbose, expect_stage, expect_point):
    X, y = load_iris(return_X_y=True)
    with caplog.at_level(logging.INFO, logger="vormik"):
        VORMIKClassifier(verbose=verbose, n_patterns=50).fit(X, y)
    messages = [r.getMessage() for r in caplog.records if r.name == "vormik"]
    assert any("L1 path" in m for m in messages) == expect_stage
    assert any(m.startswith("path point") for m in messages) == expect_point


def test_verbose_fit_shows_its_lines_without_logging_set_up(capsys, monkeypatch):
    logger = logging.getLogger("vormik")
    # No handler on the way to the root, and a level that drops INFO records.
    monkeypatch.setattr(logger, "propagate", False)
    monkeypatch.setattr(logger, "handlers", [])
    monkeypatch.setattr(logger, "level", logging.WARNING)
    X, y = load_iris(return_X_y=True)
    VORMIKClassifier(verbose=1, n_patterns=50).fit(X, y)
    err = capsys.readouterr().err
    assert "[vormik] " in err and "L1 path" in err
    assert logger.handlers == [] and logger.level == logging.WARNING
    VORMIKClassifier(verbose=0, n_patterns=50).fit(X, y)
    assert capsys.readouterr().err == ""
