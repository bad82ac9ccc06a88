"""The shape model: the penalised fit against its definition, centred shapes, missing
values, the one-standard-error choice, and rules on top of the shapes."""

import numpy as np
import pandas as pd
import pytest

from vormik import _input, _model, _rules, _shapes


def _encode(frame):
    columns = _input.read_columns(frame)
    weight = np.ones(columns.n_rows)
    coding, encoded = _model.fit_coding(columns, weight)
    return coding, encoded


def _table(n=600, seed=0, classes=2):
    """A numeric feature with a smooth effect and missing cells, a categorical one, noise."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, n)
    level = rng.integers(0, 3, n)
    noise = rng.standard_normal(n)
    score = np.sin(2 * x) + np.array([-1.0, 0.0, 1.0])[level]
    x[rng.random(n) < 0.1] = np.nan
    score = np.where(np.isnan(x), 1.5, score)
    if classes == 2:
        y = (rng.random(n) < 1 / (1 + np.exp(-score))).astype(np.intp)
    else:
        y = np.digitize(score + rng.logistic(size=n) * 0.5, [-0.5, 0.5]).astype(np.intp)
    frame = pd.DataFrame({"x": x, "c": pd.Categorical.from_codes(level, ["a", "b", "c"]),
                          "noise": noise})
    return frame, y


def _dense(design, features):
    """The design as a dense matrix, written out from its definition: per feature one
    indicator per code, then the linear value."""
    n = len(design.codes[0])
    parts = [np.ones((n, 1))]
    for j in features:
        onehot = np.zeros((n, design.n_steps[j] + 1))
        onehot[np.arange(n), design.codes[j]] = 1.0
        parts.append(onehot)
        if design.z[j] is not None:
            parts.append(design.z[j][:, None])
    return np.hstack(parts)


@pytest.mark.parametrize("classes", [2, 3])
@pytest.mark.parametrize("solver", ["fit_newton", "fit_cyclic"])
def test_fit_is_stationary(classes, solver):
    """At the returned point the penalised objective's gradient, computed from a dense
    design and the softmax written out, vanishes."""
    frame, y = _table(classes=classes)
    coding, encoded = _encode(frame)
    design = _shapes.make_design(encoded, coding, 12)
    features = [0, 1, 2]
    pens = _shapes.penalties_of(design, coding, 1e-2, 0.1)
    outputs = 1 if classes == 2 else classes
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(y))
    fit = getattr(_shapes, solver)(design, features, y, w, pens, outputs, tol=1e-10,
                                   **({"max_sweeps": 3000} if solver == "fit_cyclic" else {}))
    A = _dense(design, features)
    theta = np.vstack([fit.intercept[None, :], *(fit.beta[j] for j in features)])
    eta = A @ theta
    if outputs == 1:
        p = 1 / (1 + np.exp(-eta))
        t = (y == 1)[:, None]
    else:
        p = np.exp(eta) / np.exp(eta).sum(axis=1, keepdims=True)
        t = y[:, None] == np.arange(classes)[None, :]
    grad = A.T @ ((p - t) * (w / w.sum())[:, None])
    start = 1
    for j in features:
        width = design.width(j)
        grad[start:start + width] += pens[j] @ theta[start:start + width]
        start += width
    assert np.max(np.abs(grad)) < 1e-6


@pytest.mark.parametrize("classes", [2, 3])
def test_shapes_centred_and_add_up(classes):
    frame, y = _table(classes=classes)
    coding, encoded = _encode(frame)
    w = np.ones(len(y))
    model, _ = _shapes.fit_shapes(encoded, coding, y, classes, w, _shapes.ShapeSettings())
    assert model.shapes, "the informative features get shapes"
    total = model.intercept[None, :].repeat(len(y), axis=0)
    for shape in model.shapes:
        values = _shapes.shape_values(shape, encoded[shape.feature], coding[shape.feature])
        np.testing.assert_allclose(values.mean(axis=0), 0.0, atol=1e-10)
        total = total + values
    np.testing.assert_allclose(model.decision(encoded), total, rtol=0, atol=1e-12)
    names = {coding[s.feature].name for s in model.shapes}
    assert {"x", "c"} <= names


def test_missing_value_has_its_own_value():
    """Rows with x missing have log-odds 1.5 in the data; the shape's missing value
    recovers a clearly positive effect, apart from any bin's value."""
    frame, y = _table(n=4000, seed=3)
    coding, encoded = _encode(frame)
    model, _ = _shapes.fit_shapes(encoded, coding, y, 2, np.ones(len(y)), _shapes.ShapeSettings())
    shape = next(s for s in model.shapes if coding[s.feature].name == "x")
    assert shape.missing[0] > 0.8
    missing_row = pd.DataFrame({"x": [np.nan], "c": pd.Categorical(["b"], ["a", "b", "c"]),
                                "noise": [0.0]})
    encoded_row = _model.encode_columns(_input.read_columns(missing_row), coding)
    value = _shapes.shape_values(shape, encoded_row[shape.feature], coding[shape.feature])
    assert value[0, 0] == shape.missing[0]


@pytest.mark.parametrize("losses, expected", [
    # The best model is the largest, but a smaller one is within one standard error.
    ([[1.0, 1.0, 1.0, 1.0], [0.6, 0.7, 0.5, 0.6], [0.61, 0.69, 0.5, 0.6]], 1),
    # A clear, consistent gain of the larger model: it is chosen.
    ([[1.0, 1.0, 1.0, 1.0], [0.9, 0.9, 0.9, 0.9], [0.5, 0.5, 0.5, 0.5]], 2),
    # Equal losses: the smallest.
    ([[0.5, 0.5], [0.5, 0.5]], 0),
])
def test_smallest_within_one_standard_error(losses, expected):
    arrays = [np.asarray(v, dtype=np.float64) for v in losses]
    assert _shapes.smallest_within_one_se(arrays, float(len(losses[0]))) == expected


def test_rules_carry_an_interaction():
    """y depends on a XOR of two features: no additive shape can express it, a rule can."""
    rng = np.random.default_rng(5)
    n = 3000
    a, b = rng.integers(0, 2, n), rng.integers(0, 2, n)
    score = np.where(a == b, 2.0, -2.0)
    y = (rng.random(n) < 1 / (1 + np.exp(-score))).astype(np.intp)
    frame = pd.DataFrame({"a": pd.Categorical.from_codes(a, ["n", "y"]),
                          "b": pd.Categorical.from_codes(b, ["n", "y"]),
                          "z": rng.standard_normal(n)})
    coding, encoded = _encode(frame)
    w = np.ones(n)
    alone, _ = _shapes.fit_shapes(encoded, coding, y, 2, w, _shapes.ShapeSettings())
    model = _rules.fit_shapes_and_rules(encoded, coding, y, 2, w, _shapes.ShapeSettings(),
                                        max_rules=5)
    assert 1 <= len(model.rules) <= 5
    assert all(len({f for f, _ in rule.conditions}) > 1 for rule in model.rules)

    def loss(m):
        return float(_shapes.log_loss_rows(m.decision(encoded), y).mean())

    assert loss(model) < loss(alone) - 0.2
