"""VORMIKClassifier: the scikit-learn contract, inputs as users have them, threads,
persistence and the fallbacks when the miner finds nothing."""

import json
import pickle
import warnings

import _vormik_core as vc
import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_wine
from sklearn.utils.estimator_checks import parametrize_with_checks
from threadpoolctl import threadpool_info, threadpool_limits

from vormik import VORMIKClassifier
from vormik._input import read_columns
from vormik._model import ModelSettings, fit_coding, mine_rules
from vormik._terms import term_values

pd = pytest.importorskip("pandas")

FAST = dict(n_patterns=100, n_path_points=15)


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
    model = VORMIKClassifier(**FAST).fit(X, labels)
    assert list(model.classes_) == sorted(set(labels))
    assert model.decision_function(X).shape == (len(y), 3)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert model.score(X, labels) > 0.9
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
    assert model.score(X, y) > 0.85


def test_terms_stay_within_the_budget():
    X, y = load_breast_cancer(return_X_y=True)
    for cap in (0, 5, 30):
        model = VORMIKClassifier(max_terms=cap, **FAST).fit(X, y)
        assert model.n_terms_ <= cap
    assert VORMIKClassifier(max_terms=5, **FAST).fit(X, y).score(X, y) > 0.9


def test_fallback_when_no_pattern_passes_the_floor():
    X, y = load_breast_cancer(return_X_y=True)
    with pytest.warns(UserWarning, match="no rules"):
        model = VORMIKClassifier(min_info_gain=10.0, **FAST).fit(X, y)
    assert all(term.kind != "rule" for term in model.model_.terms)
    assert model.score(X, y) > 0.9


def test_large_tables_mine_on_a_stratified_sample():
    X, y = load_breast_cancer(return_X_y=True)
    a = VORMIKClassifier(sample_rows=200, random_state=3, **FAST).fit(X, y)
    b = VORMIKClassifier(sample_rows=200, random_state=3, **FAST).fit(X, y)
    np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    assert a.score(X, y) > 0.9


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
    with pytest.raises(ValueError, match="non-zero"):
        VORMIKClassifier().fit(X, y, sample_weight=np.zeros(len(y)))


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
}


@pytest.mark.parametrize("case", sorted(TAMPERED))
def test_tampered_files_raise_value_error(fitted_pair, tmp_path, case):
    model, _ = fitted_pair
    path = tmp_path / "model.json"
    model.to_json(path)
    document = _tamper(json.loads(path.read_text()), TAMPERED[case])
    path.write_text(json.dumps(document))
    with pytest.raises(ValueError):
        VORMIKClassifier.from_json(path)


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
