"""VORMIKClassifier: the scikit-learn contract, inputs as users have them, threads,
persistence and the fallbacks when the miner finds nothing."""

import json
import pickle
import warnings
from decimal import Decimal

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_wine
from sklearn.utils.estimator_checks import parametrize_with_checks
from threadpoolctl import threadpool_info, threadpool_limits

import _vormik_core as vc
from vormik import VORMIKClassifier
from vormik._input import read_columns
from vormik._model import ModelSettings, fit_coding, mine_rules
from vormik._terms import term_values

pd = pytest.importorskip("pandas")

FAST = dict(n_patterns=100, n_path_points=15)

# Held-out accuracy may trail a standardised logistic regression fitted on the same
# training rows by at most this much (about 3 test rows in 100 on these tables).
MARGIN = 0.03


def assert_held_out_accuracy(estimator, X, y):
    """Fits the estimator and a logistic regression on the same 70 % of the rows
    (stratified, fixed seed); the estimator's accuracy on the other 30 % is within MARGIN
    of the regression's. Returns the fitted estimator."""
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import train_test_split
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.3, stratify=y, random_state=0)
    baseline = make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000))
    reference = baseline.fit(np.nan_to_num(X_tr), y_tr).score(np.nan_to_num(X_te), y_te)
    accuracy = estimator.fit(X_tr, y_tr).score(X_te, y_te)
    assert accuracy >= reference - MARGIN, (accuracy, reference)
    return estimator


@parametrize_with_checks(
    [VORMIKClassifier(), VORMIKClassifier("linear"), VORMIKClassifier("tree", max_leaves=6),
     VORMIKClassifier(max_pattern_length=3, n_bins=4, n_jobs=2)],
    expected_failed_checks=lambda est: {
        "check_sample_weight_equivalence_on_dense_data":
            "the tree grower counts rows, not weights: weights set only the leaves' values",
    } if est.model == "tree" else {},
)
def test_scikit_learn_contract(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        check(estimator)


def _mixed_frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    age = rng.normal(40, 12, n)
    income = rng.lognormal(10, 1, n)
    colour = rng.choice(["red", "green", "blue"], n)
    flag = rng.random(n) < 0.3
    count = rng.integers(0, 5, n)
    logit = 0.08 * (age - 40) + (colour == "red") * 1.5 - flag * 1.0 + 0.3 * count
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    frame = pd.DataFrame({
        "age": age,
        "income": income,
        "colour": pd.Series(colour, dtype="category"),
        "city": pd.Series(rng.choice(["Oslo", "Rome", "Lima", "Pune"], n), dtype="string"),
        "flag": pd.Series(flag, dtype="boolean"),
        "count": pd.Series(count, dtype="Int64"),
    })
    frame.loc[rng.random(n) < 0.1, "age"] = np.nan
    frame.loc[rng.random(n) < 0.1, "colour"] = None
    frame.loc[rng.random(n) < 0.1, "city"] = pd.NA
    frame.loc[rng.random(n) < 0.1, "flag"] = pd.NA
    frame.loc[rng.random(n) < 0.1, "count"] = pd.NA
    return frame, y


def test_frames_of_every_library_give_the_same_model():
    frame, y = _mixed_frame()
    reference = VORMIKClassifier(**FAST).fit(frame, y)
    expected = reference.predict_proba(frame)
    assert reference.model_.coding[2].categorical and reference.model_.coding[3].categorical
    assert not reference.model_.coding[4].categorical
    pl = pytest.importorskip("polars")
    pa = pytest.importorskip("pyarrow")
    as_strings = frame.astype({"colour": "string"})
    for other in (pl.from_pandas(as_strings), pa.Table.from_pandas(as_strings, preserve_index=False)):
        model = VORMIKClassifier(**FAST).fit(other, y)
        np.testing.assert_array_equal(model.predict_proba(other), expected)


def test_numpy_object_array_reads_strings_as_categories():
    frame, y = _mixed_frame()
    X = frame.astype(object).where(frame.notna(), None).to_numpy()
    columns = read_columns(X)
    assert columns.is_categorical.tolist() == [False, False, True, True, False, False]
    model = VORMIKClassifier(**FAST, categorical_features=[2]).fit(
        np.column_stack([frame["age"], frame["income"], frame["colour"].cat.codes]), y)
    assert [c.categorical for c in model.model_.coding] == [False, False, True]


def test_unseen_categories_and_values_beyond_the_range():
    frame, y = _mixed_frame()
    model = VORMIKClassifier(**FAST).fit(frame, y)
    new = frame.head(20).copy()
    new["city"] = pd.Series(["Atlantis"] * 20, dtype="string")
    new["age"] = np.r_[np.full(10, 1e9), np.full(10, -1e9)]
    missing = new.copy()
    missing["city"] = pd.NA
    np.testing.assert_array_equal(model.predict_proba(new), model.predict_proba(missing))
    beyond = model.predict_proba(new)
    at_edges = new.copy()
    at_edges["age"] = np.r_[np.full(10, frame["age"].max()), np.full(10, frame["age"].min())]
    np.testing.assert_allclose(beyond, model.predict_proba(at_edges), rtol=0, atol=1e-12)


def _zip_frame(n=400, seed=5):
    rng = np.random.default_rng(seed)
    zip_code = rng.integers(1, 7, n)
    x = rng.normal(size=n)
    y = ((zip_code >= 4) + 0.5 * x + rng.normal(0, 0.5, n) > 0.7).astype(int)
    return pd.DataFrame({"zip": pd.Series(zip_code, dtype="category"), "x": x}), y


ZIP_AS = {
    "plain int": lambda z: z.astype("int64"),
    "plain float": lambda z: z.astype("float64"),
    "category of floats": lambda z: z.astype("float64").astype("category"),
    "nullable Int64": lambda z: z.astype("Int64"),
    "object ints": lambda z: z.astype("int64").astype(object),
    "object floats": lambda z: z.astype("float64").astype(object),
}


@pytest.mark.parametrize("case", sorted(ZIP_AS))
def test_a_category_is_its_value_whatever_the_dtype_at_predict(case):
    frame, y = _zip_frame()
    model = VORMIKClassifier(**FAST).fit(frame, y)
    assert model.model_.coding[0].categories == ["1", "2", "3", "4", "5", "6"]
    other = frame.assign(zip=ZIP_AS[case](frame["zip"]))
    np.testing.assert_array_equal(model.predict_proba(other), model.predict_proba(frame))
    # Fitted on the other dtype read as a category, the same model.
    refit = VORMIKClassifier(**FAST, categorical_features=["zip"]).fit(other, y)
    np.testing.assert_array_equal(refit.predict_proba(frame), model.predict_proba(frame))


MISSING_CELLS = {
    "None": None, "float nan": float("nan"), "inf": float("inf"), "-inf": -np.inf,
    "pd.NA": pd.NA, "pd.NaT": pd.NaT, "Decimal nan": Decimal("NaN"),
    "Decimal inf": Decimal("Infinity"), "numpy NaT": np.datetime64("NaT", "ns"),
}


@pytest.mark.parametrize("case", sorted(MISSING_CELLS))
def test_missing_values_in_an_object_column_are_missing_not_categories(case):
    cells = np.array(["a", MISSING_CELLS[case], "b", "a"], dtype=object)
    (column,) = read_columns(cells.reshape(-1, 1)).values
    assert column.labels == ["a", "b"] and column.codes.tolist() == [0, -1, 1, 0]
    numbers = np.array([1.5, MISSING_CELLS[case], 2], dtype=object).reshape(-1, 1)
    (column,) = read_columns(numbers, [0]).values
    assert column.labels == ["1.5", "2"] and column.codes.tolist() == [0, -1, 1]
    (column,) = read_columns(numbers).values  # numbers beside a missing cell stay numbers
    assert column[0] == 1.5 and not np.isfinite(column[1]) and column[2] == 2


def test_nat_in_a_datetime_array_is_missing():
    days = np.array(["2020-01-01", "NaT", "2020-01-03"], dtype="datetime64[D]").reshape(-1, 1)
    (column,) = read_columns(days).values
    assert np.isnan(column[1]) and column[2] - column[0] == 2


def test_lazy_frames_and_datetime_labels_are_refused_clearly():
    pl = pytest.importorskip("polars")
    frame, y = _zip_frame()
    lazy = pl.from_pandas(frame.astype({"zip": "int64"})).lazy()
    with pytest.raises(TypeError, match=r"lazy frame .*collect\(\)"):
        VORMIKClassifier(**FAST).fit(lazy, y)
    days = np.array(["2020-01-01", "2021-01-01"], dtype="datetime64[D]")[y]
    with pytest.raises(ValueError, match="class labels must be numbers, strings or booleans"):
        VORMIKClassifier(**FAST).fit(frame, days)


@pytest.mark.parametrize("weight, params", [
    (1e-310, {}), (1e307, {}), (3.0, {}), (1.0, {"refit_C": 5e-324}),
])
def test_weights_at_the_ends_of_the_float_range_fit_usable_models(weight, params):
    X, y = load_breast_cancer(return_X_y=True)
    w = np.full(len(y), weight)
    model = VORMIKClassifier(**FAST, **params).fit(X, y, sample_weight=w)
    assert np.all(np.isfinite(model.predict_proba(X)))
    # The path sees the weights relative to their mean: without the refit, constant
    # weights of any size give the unweighted model.
    path_only = VORMIKClassifier(**FAST, relax=1.0).fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(path_only.predict_proba(X),
                                  VORMIKClassifier(**FAST, relax=1.0).fit(X, y).predict_proba(X))


def test_a_ten_thousand_level_category_fits_in_memory_proportional_to_the_rows():
    """Category candidates are sparse: 10,000 rows of 10,000 levels stay far below the
    800 MB a dense rows x levels matrix would take."""
    import tracemalloc

    rng = np.random.default_rng(0)
    codes = rng.permutation(10_000)
    x = rng.normal(size=10_000)
    y = ((codes % 3 == 0) + x + rng.normal(size=10_000) > 0.8).astype(int)
    frame = pd.DataFrame({"level": pd.Series(codes.astype(str), dtype="category"), "x": x})
    tracemalloc.start()
    try:
        VORMIKClassifier(**FAST).fit(frame, y)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 200 * 2**20, peak / 2**20


def test_columns_must_match_the_fit():
    frame, y = _mixed_frame()
    model = VORMIKClassifier(**FAST).fit(frame, y)
    with pytest.raises(ValueError, match="feature names"):
        model.predict(frame[frame.columns[::-1]])
    with pytest.raises(ValueError, match="feature names"):
        model.predict(frame.rename(columns={"age": "years"}))
    with pytest.warns(UserWarning, match="feature names"):
        model.predict(frame[["age", "income"]].assign(c=1.0, d=1.0, e=1.0, f=1.0).to_numpy())


def test_rule_terms_match_the_core_test_matrix():
    """The package codes rows into bins itself; it must agree with the core on every row."""
    X, y = load_breast_cancer(return_X_y=True)
    rng = np.random.default_rng(1)
    X = X.copy()
    X[rng.random(X.shape) < 0.05] = np.nan
    X[0, 3] = np.inf
    columns = read_columns(X)
    weight = np.ones(len(y))
    coding, encoded = fit_coding(columns, weight)
    settings = ModelSettings("rules", 300, 2, 0.0, -1, 7, 30, 10, 1e-3, 0.3, 0.5, 10**6, 0, 0)
    terms, matrix, notes = mine_rules(encoded, coding, y, 2, settings)
    assert terms and not notes
    dense = matrix.toarray()
    for t, term in enumerate(terms):
        np.testing.assert_array_equal(term_values(term, encoded, coding), dense[:, t])


def test_multiclass_with_string_labels():
    X, y = load_wine(return_X_y=True)
    labels = np.array(["barolo", "grignolino", "barbera"])[y]
    model = assert_held_out_accuracy(VORMIKClassifier(**FAST), X, labels)
    assert list(model.classes_) == sorted(set(labels))
    assert model.decision_function(X).shape == (len(y), 3)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert model.n_terms_ <= 30


@pytest.mark.parametrize("loader", [load_breast_cancer, load_wine])
def test_tree_leaves_partition_the_rows(loader):
    X, y = loader(return_X_y=True)
    X = X.copy()
    X[::7, 0] = np.nan
    model = VORMIKClassifier("tree", max_leaves=8).fit(X, y)
    fitted = model.model_
    assert all(term.kind == "leaf" for term in fitted.terms)
    for k in range(fitted.coef.shape[1]):
        leaves = [t for t, term in enumerate(fitted.terms) if fitted.coef[t, k] != 0]
        reached = np.column_stack([term_values(fitted.terms[t], [X[:, j] for j in range(X.shape[1])],
                                               fitted.coding) for t in leaves])
        np.testing.assert_array_equal(reached.sum(axis=1), 1.0)
        assert 2 <= len(leaves) <= 8
    # A tree of 8 leaves per class is coarser than a linear model: a wider margin.
    from sklearn.model_selection import cross_val_score
    from sklearn.tree import DecisionTreeClassifier
    tree = cross_val_score(DecisionTreeClassifier(max_leaf_nodes=8, random_state=0),
                           np.nan_to_num(X), y, cv=3).mean()
    assert cross_val_score(VORMIKClassifier("tree", max_leaves=8), X, y, cv=3).mean() \
        >= tree - 0.05


def test_terms_stay_within_the_budget():
    X, y = load_breast_cancer(return_X_y=True)
    for cap in (0, 5, 30):
        model = VORMIKClassifier(max_terms=cap, **FAST).fit(X, y)
        assert model.n_terms_ <= cap
    assert_held_out_accuracy(VORMIKClassifier(max_terms=5, **FAST), X, y)


def test_fallback_when_no_pattern_passes_the_floor():
    X, y = load_breast_cancer(return_X_y=True)
    with pytest.warns(UserWarning, match="no rules"):
        model = assert_held_out_accuracy(VORMIKClassifier(min_info_gain=10.0, **FAST), X, y)
    assert all(term.kind != "rule" for term in model.model_.terms)


def _splitmix64(seed, index):
    """splitmix64's output for the state ``(seed + 1) * golden + index``, in Python integers."""
    mask, golden = 2**64 - 1, 0x9E3779B97F4A7C15
    z = (index + seed * golden + golden) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return z ^ (z >> 31)


def _expected_sample(y, weight, sample_rows, seed):
    """Per class its share of ``sample_rows`` rows (at least one), those of the smallest
    hash of (seed, row index); rows without weight never enter."""
    rows = [i for i in range(len(y)) if weight[i] > 0]
    chosen = []
    for label in sorted(set(y[rows].tolist())):
        members = [i for i in rows if y[i] == label]
        quota = max(1, round(sample_rows * len(members) / len(rows)))
        chosen += sorted(members, key=lambda i: (_splitmix64(seed, i), i))[:quota]
    return sorted(chosen)


def test_large_tables_mine_on_the_documented_hashed_sample(monkeypatch):
    from vormik import _model
    from vormik._blocks import LocalRows

    assert _splitmix64(0, 0) == 0xE220A8397B1DCDAF  # splitmix64's published first output
    X, y = load_wine(return_X_y=True)
    weight = np.where(np.arange(len(y)) % 7 == 3, 0.0, 1.0)
    seen = []

    def spy(rows, class_count, n_max, seed):
        sample = gather_sample(rows, class_count, n_max, seed)
        seen.append((sample, seed, rows))
        return sample

    gather_sample = _model.gather_sample
    monkeypatch.setattr(_model, "gather_sample", spy)
    VORMIKClassifier(sample_rows=100, random_state=3, **FAST).fit(X, y, sample_weight=weight)
    (sample, seed, rows), = seen
    expected = _expected_sample(y, weight, 100, 3)
    assert seed == 3 and len(expected) < int((weight > 0).sum())
    np.testing.assert_array_equal(sample.index, expected)
    np.testing.assert_array_equal(sample.y, np.searchsorted(np.unique(y), y[expected]))
    # Any split of the rows into blocks selects the same rows.
    whole = _model.concatenate_blocks(rows.blocks)
    for cuts in ([5], [1, 2, 60, 61, 100], list(range(10, 160, 10))):
        blocks = LocalRows([whole.take(part) for part in np.split(np.arange(len(whole.y)), cuts)])
        counts = np.bincount(whole.y, minlength=3)
        np.testing.assert_array_equal(gather_sample(blocks, counts, 100, seed).index, expected)


def test_same_model_on_one_and_two_threads_and_the_count_is_restored():
    X, y = load_breast_cancer(return_X_y=True)
    before = vc.openmp_get_max_threads()
    one = VORMIKClassifier(n_jobs=1).fit(X, y)
    assert vc.openmp_get_max_threads() == before
    two = VORMIKClassifier(n_jobs=2).fit(X, y)
    np.testing.assert_array_equal(one.predict_proba(X), two.predict_proba(X))
    assert json.dumps(one.state_["terms"]) == json.dumps(two.state_["terms"])


def test_threadpoolctl_reaches_the_core():
    assert any(info["internal_api"] == "vormik" for info in threadpool_info())
    before = vc.openmp_get_max_threads()
    with threadpool_limits(limits=1, user_api="openmp"):
        assert vc.openmp_get_max_threads() == 1
    assert vc.openmp_get_max_threads() == before


@pytest.mark.parametrize("n_jobs", [0, 1.5, "two"])
def test_bad_n_jobs(n_jobs):
    X, y = load_breast_cancer(return_X_y=True)
    with pytest.raises((ValueError, TypeError)):
        VORMIKClassifier(n_jobs=n_jobs).fit(X, y)


def test_all_zero_weights_raise():
    X, y = load_breast_cancer(return_X_y=True)
    model = VORMIKClassifier()
    with pytest.raises(ValueError, match="non-zero"):
        model.fit(X, y, sample_weight=np.zeros(len(y)))
    assert str(model) == repr(model)  # a failed fit still prints


# --- persistence ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def fitted_pair():
    frame, y = _mixed_frame()
    labels = np.array(["no", "yes"])[y]
    return VORMIKClassifier(**FAST).fit(frame, labels), frame


def test_round_trips_reproduce_probabilities_bit_for_bit(fitted_pair, tmp_path):
    model, frame = fitted_pair
    expected = model.predict_proba(frame)
    path = tmp_path / "model.json"
    model.to_json(path)
    loaded = [VORMIKClassifier.from_json(path), pickle.loads(pickle.dumps(model))]
    sio = pytest.importorskip("skops.io")
    blob = sio.dumps(model)
    assert sio.get_untrusted_types(data=blob) == ["vormik._classifier.VORMIKClassifier"]
    loaded.append(sio.loads(blob, trusted=["vormik._classifier.VORMIKClassifier"]))
    for other in loaded:
        np.testing.assert_array_equal(other.predict_proba(frame), expected)
        assert list(other.feature_names_in_) == list(frame.columns)
        assert other.get_params() == model.get_params()


def _tamper(document, edit):
    edit(document)
    return document


TAMPERED = {
    "unknown version": lambda d: d.update(format_version=99),
    "other format": lambda d: d.update(format="something else"),
    "missing state": lambda d: d.pop("state"),
    "missing coef": lambda d: d["state"]["model"].pop("coef"),
    "coef shape": lambda d: d["state"]["model"].update(coef=[[1.0, 2.0]]),
    "nan coef": lambda d: d["state"]["model"]["coef"][0].__setitem__(0, "nan"),
    "feature index": lambda d: d["state"]["model"]["terms"][0].update(feature=999, kind="linear"),
    "rule bin": lambda d: d["state"]["model"]["terms"].append(
        {"kind": "rule", "feature": -1, "value": 0.0, "conditions": [[0, 10**6]]}),
    "term kind": lambda d: d["state"]["model"]["terms"][0].update(kind="oracle"),
    "classes": lambda d: d["state"].update(classes=["yes"]),
    "n_features": lambda d: d["state"].update(n_features_in=3),
    "param": lambda d: d["params"].update(max_terms=-4),
    "unknown param": lambda d: d["params"].update(gamma=1),
    "bare string": lambda d: d["state"]["model"]["features"][0].update(low="lots"),
    # Values of the right type that no fit writes.
    "infinite mean": lambda d: d["state"]["model"]["features"][0].update(mean="+inf"),
    "low above high": lambda d: d["state"]["model"]["features"][0].update(low=5.0, high=1.0),
    "reordered categories": lambda d: d["state"]["model"]["features"][2]["categories"].reverse(),
    "duplicate categories": lambda d: d["state"]["model"]["features"][2].update(
        categories=["blue", "blue", "red"]),
    "nan threshold": lambda d: _term(d, "threshold").update(value="nan"),
    "infinite category": lambda d: _term(d, "linear").update(kind="category", feature=2,
                                                             value="+inf"),
    "nan classes": lambda d: d["state"].update(classes=["nan", "nan"], classes_dtype="<f8"),
    "unsorted classes": lambda d: d["state"].update(classes=["yes", "no"]),
    "huge text dtype": lambda d: d["state"].update(classes_dtype="<U268435456"),
    "class beyond int64": lambda d: d["state"].update(classes=[0, 2**64], classes_dtype="<i8"),
    "deeply nested coef": lambda d: d["state"]["model"].update(coef="DEEP"),
    "numeric with categories": lambda d: d["state"]["model"]["features"][0].update(
        categories=["a"]),
    "negative support": lambda d: d["state"]["model"]["support"].__setitem__(0, -0.5),
}


def _term(document, kind):
    return next(t for t in document["state"]["model"]["terms"] if t["kind"] == kind)


@pytest.mark.parametrize("case", sorted(TAMPERED) + ["digest"])
def test_tampered_files_raise_value_error(fitted_pair, tmp_path, case):
    """Each edit is refused by the check of its own value (the digest taken out), and any
    edit of a file that carries its digest is refused by the digest."""
    model, _ = fitted_pair
    path = tmp_path / "model.json"
    model.to_json(path)
    document = json.loads(path.read_text())
    if case == "digest":
        document["state"]["model"]["coef"][0][0] += 0.5
    else:
        del document["digest"]
        _tamper(document, TAMPERED[case])
    text = json.dumps(document).replace('"DEEP"', "[" * 100_000 + "1" + "]" * 100_000)
    path.write_text(text)
    with pytest.raises(ValueError, match="not a (valid )?vormik model|unsupported"):
        VORMIKClassifier.from_json(path)


def test_a_file_without_its_digest_still_loads(fitted_pair, tmp_path):
    model, frame = fitted_pair
    path = tmp_path / "model.json"
    model.to_json(path)
    document = json.loads(path.read_text())
    del document["digest"]
    path.write_text(json.dumps(document))
    np.testing.assert_array_equal(VORMIKClassifier.from_json(path).predict_proba(frame),
                                  model.predict_proba(frame))


def test_the_model_is_built_once_when_the_state_is_set(fitted_pair, tmp_path):
    model, frame = fitted_pair
    assert model.model_ is model.model_
    restored = pickle.loads(pickle.dumps(model))
    assert "_model" not in model.__getstate__() and restored.model_ is restored.model_
    path = tmp_path / "model.json"
    model.to_json(path)
    loaded = VORMIKClassifier.from_json(path)
    assert loaded.model_ is loaded.model_
    # A state set by hand is read (and checked) for the call.
    by_hand = VORMIKClassifier()
    for key in ("classes_", "n_features_in_", "feature_names_in_", "state_", "n_terms_"):
        setattr(by_hand, key, getattr(model, key))
    np.testing.assert_array_equal(by_hand.predict_proba(frame), model.predict_proba(frame))
    # Unpickling a state no fit writes is refused.
    state = model.__getstate__()
    state["state_"] = dict(state["state_"], intercept=np.array([np.inf]))
    with pytest.raises(ValueError, match="coefficients must be finite"):
        VORMIKClassifier().__setstate__(state)


def test_non_json_file_raises_value_error(tmp_path):
    path = tmp_path / "model.json"
    path.write_text("{not json")
    with pytest.raises(ValueError, match="not a vormik model file"):
        VORMIKClassifier.from_json(path)


def test_every_public_method_is_fuzzed():
    import importlib
    import pathlib

    from fuzz_entries_package import NATIVE_FUNCTIONS, PUBLIC_METHODS

    covered = set()
    for path in pathlib.Path(__file__).parent.glob("fuzz_entries_*.py"):
        covered |= {entry.name.split(" ")[0] for entry in importlib.import_module(path.stem).ENTRIES}
    assert {f"VORMIKClassifier.{name}" for name in PUBLIC_METHODS} - covered == set()
    from vormik.dask import DaskVORMIKClassifier

    dask_methods = {name for name in vars(DaskVORMIKClassifier)
                    if not name.startswith("_") and not name.endswith("_request")}
    assert {f"DaskVORMIKClassifier.{name}" for name in dask_methods} - covered == set()
    assert {f"vormik._native.{name}" for name in NATIVE_FUNCTIONS} - covered == set()


@pytest.mark.no_asan
def test_ctrl_c_stops_a_long_fit_within_a_second(run_isolated):
    result = run_isolated("""
        import os, signal, threading, time
        import numpy as np
        from vormik import VORMIKClassifier
        rng = np.random.default_rng(0)
        X = rng.normal(size=(400_000, 20))
        y = (X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=len(X)) > 0).astype(int)
        model = VORMIKClassifier(n_jobs=1)
        sent = []
        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(1.5, interrupt).start()
        try:
            model.fit(X, y)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted after", time.perf_counter() - sent[0], flush=True)
        print("fitted" if hasattr(model, "state_") else "unfitted")
    """)
    lines = result.stdout.splitlines()
    assert lines[0].startswith("interrupted after"), result.stdout + result.stderr
    assert float(lines[0].split()[-1]) < 1.0
    assert lines[1] == "unfitted"


@pytest.mark.no_asan
def test_a_fit_under_a_tight_address_space_limit_leaves_the_thread_count_standing(run_isolated):
    result = run_isolated("""
        import resource, warnings
        import _vormik_core as vc
        from sklearn.datasets import load_breast_cancer
        from vormik import VORMIKClassifier
        X, y = load_breast_cancer(return_X_y=True)
        VORMIKClassifier(n_jobs=1, n_patterns=50).fit(X, y)  # everything imported and warm
        vc.openmp_set_num_threads(200)
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
        limit = size + 64 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = VORMIKClassifier(n_jobs=1, n_patterns=50).fit(X, y)
        # n_jobs applied to the fit alone: nothing to restore, nothing to warn of.
        print(model.score(X, y) > 0.9, vc.openmp_get_max_threads(), len(caught))
    """)
    assert result.stdout.split() == ["True", "200", "0"], result.stdout + result.stderr
