"""rpte_grow_tree and rpte_apply_tree: greedy growth against a plain-Python
reference, lookahead on data where greedy splits see nothing, the dict form
and its validation, and the argument checks."""

import copy
import math
import pickle

import numpy as np
import pytest

import _vormik_core as vc
from rpte_reference import grow_greedy_reference

PARAMS = dict(
    max_depth=6,
    max_leaf_nodes=12,
    min_samples_leaf=5,
    min_probe_leaf=2,
    random_state=0,
    greedy_stall_probe_ig=0.02,
    lookahead_min_probe_ig=0.05,
    lookahead_min_increment=0.03,
    lookahead_beam_width=64,
    lookahead_child_mode_shared=True,
    lookahead_ops=np.array([], np.int32),
    max_root_thresholds=7,
    min_weighted_probe_gain=0.01,
    raw_pair_fallback=True,
    raw_pair_max_candidates=400,
    aug_child_enabled=True,
    aug_child_max_candidates=100,
    use_statistical_acceptance=True,
    significance_alpha=0.05,
)

LOG_KEYS = [
    "step", "leaf_id", "leaf_depth", "kind", "root_index", "operation", "source_features",
    "left_child_index", "right_child_index", "grandchild_index", "grow_gain", "probe_gain",
    "root_probe_gain", "weighted_probe_gain", "statistically_significant",
    "significance_p_value", "leaf_count_before", "leaf_count_after",
]
TREE_KEYS = [
    "is_fitted", "node_is_leaf", "node_feature_index", "node_threshold", "node_left",
    "node_right", "synthetic_specs", "used_columns", "used_raw_features", "growth_log",
    "train_leaf_ids",
]


def split_rows(n, seed=0):
    order = np.random.default_rng(seed).permutation(n)
    return np.sort(order[: n // 2]).astype(np.int64), np.sort(order[n // 2:]).astype(np.int64)


def grow(X, y, grow_rows=None, probe_rows=None, eligible=None, raw=(), roots=(), owners=None,
         **overrides):
    X = np.asarray(X, np.float64)
    n, p = X.shape
    if grow_rows is None:
        grow_rows, probe_rows = split_rows(n)
    if eligible is None:
        eligible = range(p)
    if owners is None:
        owners = [[j] for j in range(p)]
    params = dict(PARAMS, **overrides)
    return vc.rpte_grow_tree(
        X, np.asarray(y, np.int8), np.asarray(grow_rows, np.int64),
        np.asarray(probe_rows, np.int64), np.asarray(list(eligible), np.int32),
        np.asarray(list(raw), np.int32), np.asarray(list(roots), np.int32), owners,
        *params.values())


def greedy_data(n=400, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[:, 2] = np.round(X[:, 2], 1)  # repeated values
    X[rng.choice(n, 15, replace=False), 1] = np.nan
    logit = 2.0 * X[:, 0] - 1.5 * (X[:, 1] > 0.3) + 1.2 * X[:, 2] * (X[:, 0] > 0)
    y = (rng.random(n) < 1 / (1 + np.exp(-2 * logit))).astype(np.int8)
    return X, y


def xor_data(n=2000, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 3))
    y = ((X[:, 0] > 0) ^ (X[:, 1] > 0)).astype(np.int8)
    return X, y


def parity3_data(n=2400, seed=5):
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 2, size=(n, 3)).astype(np.float64)
    y = (X[:, 0].astype(int) ^ X[:, 1].astype(int) ^ X[:, 2].astype(int)).astype(np.int8)
    return X, y


def pair_value(spec, a, b):
    if spec["is_binarized"]:
        a = 1.0 if a > spec["a_threshold"] else 0.0
        b = 1.0 if b > spec["b_threshold"] else 0.0
    ops = {0: lambda: abs(a - b), 1: lambda: a - b, 2: lambda: a + b, 3: lambda: a * b}
    return ops.get(spec["op"], lambda: math.nan)()


def route_reference(X, tree):
    """Leaf id of every row, walking the node lists one row at a time."""
    p = X.shape[1]
    out = []
    for row in X:
        i = 0
        while not tree["node_is_leaf"][i]:
            f = tree["node_feature_index"][i]
            v = row[f] if f < p else pair_value(tree["synthetic_specs"][f - p], row[
                tree["synthetic_specs"][f - p]["a_idx"]], row[tree["synthetic_specs"][f - p]["b_idx"]])
            i = tree["node_right"][i] if tree["node_threshold"][i] < v else tree["node_left"][i]
        out.append(i)
    return out


def check_leaf_ids(X, tree):
    ids = vc.rpte_apply_tree(X, tree)
    assert ids.dtype == np.int64
    assert ids.tolist() == tree["train_leaf_ids"]
    return ids


# ----------------------------------------------------------------- greedy growth


@pytest.mark.parametrize("use_test", [True, False])
def test_greedy_tree_matches_reference(use_test):
    X, y = greedy_data()
    g, p = split_rows(len(y), seed=2)
    params = dict(PARAMS, use_statistical_acceptance=use_test, max_leaf_nodes=8)
    tree = grow(X, y, g, p, **params)
    nodes, log, leaf_ids = grow_greedy_reference(X, y, g, p, [0, 1, 2, 3], params)
    assert len(log) >= 3
    assert tree["node_feature_index"] == [nd["feature"] for nd in nodes]
    assert tree["node_threshold"] == [float(nd["threshold"]) for nd in nodes]
    assert tree["node_left"] == [nd["left"] for nd in nodes]
    assert tree["node_right"] == [nd["right"] for nd in nodes]
    assert tree["node_is_leaf"] == [int(nd["leaf"]) for nd in nodes]
    assert tree["train_leaf_ids"] == leaf_ids.tolist()
    assert len(tree["growth_log"]) == len(log)
    for step, (ours, ref) in enumerate(zip(tree["growth_log"], log), start=1):
        assert list(ours) == LOG_KEYS
        assert ours["step"] == step and ours["kind"] == "greedy"
        assert ours["leaf_id"] == ref["leaf_id"] and ours["root_index"] == ref["root_index"]
        assert ours["grow_gain"] == ref["grow_gain"]  # the sweep equals scoring each threshold
        assert ours["probe_gain"] == pytest.approx(ref["probe_gain"], rel=1e-12, abs=1e-15)
        assert ours["leaf_count_before"] == ref["leaf_count_before"]
        assert ours["leaf_count_after"] == ref["leaf_count_after"]
        assert ours["operation"] == -1 and ours["source_features"] == []
        assert ours["root_probe_gain"] == 0.0
        assert ours["left_child_index"] is None and ours["right_child_index"] is None
        assert ours["grandchild_index"] is None
        if use_test:
            assert ours["significance_p_value"] == pytest.approx(ref["significance_p_value"],
                                                                 rel=1e-7, abs=1e-12)
        else:
            assert ours["significance_p_value"] is None
            assert ours["statistically_significant"] is True
    assert list(tree) == TREE_KEYS
    assert tree["used_columns"] == sorted({e["root_index"] for e in log})
    assert tree["used_raw_features"] == tree["used_columns"]
    check_leaf_ids(X, tree)


def test_greedy_tree_on_a_noisy_larger_table_matches_reference():
    rng = np.random.default_rng(11)
    n = 600
    X = rng.normal(size=(n, 3))
    X[:, 1] = rng.integers(0, 6, n)
    y = ((X[:, 0] + 0.4 * X[:, 1] + rng.normal(scale=1.0, size=n)) > 1).astype(np.int8)
    g, p = split_rows(n, seed=4)
    params = dict(PARAMS, max_leaf_nodes=10, min_weighted_probe_gain=0.0, max_depth=5)
    tree = grow(X, y, g, p, **params)
    nodes, log, leaf_ids = grow_greedy_reference(X, y, g, p, [0, 1, 2], params)
    assert tree["node_feature_index"] == [nd["feature"] for nd in nodes]
    assert tree["node_threshold"] == [float(nd["threshold"]) for nd in nodes]
    assert tree["train_leaf_ids"] == leaf_ids.tolist()


@pytest.mark.parametrize("overrides", [
    dict(max_leaf_nodes=1),
    dict(max_leaf_nodes=0),
    dict(max_depth=0),
])
def test_no_split_gives_only_is_fitted(overrides):
    X, y = greedy_data()
    assert grow(X, y, **overrides) == {"is_fitted": False}


def test_single_class_root_is_not_fitted():
    X, _ = greedy_data()
    assert grow(X, np.ones(len(X), np.int8)) == {"is_fitted": False}


def test_two_leaves_allow_exactly_one_split_and_depth_one_only_greedy():
    X, y = greedy_data()
    tree = grow(X, y, max_leaf_nodes=2)
    assert [e["kind"] for e in tree["growth_log"]] == ["greedy"]
    assert tree["node_is_leaf"] == [0, 1, 1]
    Xx, yx = xor_data()
    tree = grow(Xx, yx, raw=[0, 1], roots=[0, 1], max_depth=1)
    assert all(e["kind"] == "greedy" for e in tree.get("growth_log", []))


def test_nan_rows_route_left():
    X, y = greedy_data()
    tree = grow(X, y, eligible=[1], max_leaf_nodes=2, min_weighted_probe_gain=0.0,
                use_statistical_acceptance=False)
    assert tree["node_feature_index"][0] == 1
    nan_rows = np.isnan(X[:, 1])
    ids = check_leaf_ids(X, tree)
    assert set(ids[nan_rows].tolist()) == {tree["node_left"][0]}


def test_greedy_winner_below_min_samples_leaf_suppresses_the_split():
    # The only informative threshold isolates 3 rows; with min_samples_leaf 4
    # the winner is refused and no other threshold is tried.
    n = 200
    X = np.zeros((n, 1))
    X[:6, 0] = 1.0
    y = np.zeros(n, np.int8)
    y[:6] = 1
    y[100:103] = 1
    grow_rows = np.r_[0:3, 6:100].astype(np.int64)
    probe_rows = np.r_[3:6, 100:200].astype(np.int64)
    kwargs = dict(grow_rows=grow_rows, probe_rows=probe_rows, min_weighted_probe_gain=0.0,
                  use_statistical_acceptance=False, min_probe_leaf=1)
    assert grow(X, y, min_samples_leaf=3, **kwargs)["is_fitted"] is True
    assert grow(X, y, min_samples_leaf=4, **kwargs) == {"is_fitted": False}


# -------------------------------------------------------------------- lookahead


def test_xor_greedy_stalls_and_lookahead_is_accepted():
    X, y = xor_data()
    tree = grow(X, y, raw=[0, 1, 2], roots=[0, 1], raw_pair_fallback=False)
    first = tree["growth_log"][0]
    assert first["kind"] == "lookahead"
    assert first["root_index"] in (0, 1)
    assert {first["left_child_index"], first["right_child_index"]} == {1 - first["root_index"]}
    assert first["leaf_count_after"] - first["leaf_count_before"] == 3
    assert first["probe_gain"] > 0.7 and first["root_probe_gain"] < 0.05
    assert 0 <= first["significance_p_value"] < 1e-10
    assert first["grandchild_index"] is None
    check_leaf_ids(X, tree)


@pytest.mark.parametrize("shared", [True, False])
def test_xor_lookahead_child_modes(shared):
    X, y = xor_data()
    tree = grow(X, y, raw=[0, 1], roots=[0], raw_pair_fallback=False,
                lookahead_child_mode_shared=shared)
    first = tree["growth_log"][0]
    assert first["kind"] == "lookahead" and first["root_index"] == 0
    assert first["left_child_index"] == 1 and first["right_child_index"] == 1


def test_three_way_parity_is_reached_through_the_third_level():
    X, y = parity3_data()
    common = dict(raw=[0, 1, 2], roots=[0], raw_pair_fallback=False, max_depth=4,
                  max_leaf_nodes=8)
    tree = grow(X, y, **common)
    first = tree["growth_log"][0]
    assert first["kind"] == "lookahead"
    assert first["leaf_count_after"] - first["leaf_count_before"] == 7
    assert first["grandchild_index"] is not None
    assert {first["root_index"], first["left_child_index"], first["grandchild_index"]} == {0, 1, 2}
    assert first["probe_gain"] > 0.9
    assert first["significance_p_value"] < 1e-10
    ids = check_leaf_ids(X, tree)
    for leaf in np.unique(ids):
        assert len(set(y[ids == leaf].tolist())) == 1
    # Without room for a third level (or without augmented children) the
    # parity is out of reach.
    for overrides in (dict(max_depth=2), dict(aug_child_enabled=False)):
        assert grow(X, y, **dict(common, **overrides)) == {"is_fitted": False}


def test_pair_root_is_materialised_and_rebuilt_on_application():
    rng = np.random.default_rng(7)
    n = 3000
    X = rng.uniform(-1, 1, size=(n, 3))
    y = ((X[:, 0] - X[:, 1] > 0) ^ (X[:, 2] > 0)).astype(np.int8)
    tree = grow(X, y, raw=[0, 1, 2], roots=[], aug_child_enabled=False, max_leaf_nodes=4)
    first = tree["growth_log"][0]
    assert first["kind"] == "lookahead"
    assert first["root_index"] == 3  # the first synthetic column
    assert first["source_features"] == [0, 1] and first["operation"] in (0, 1, 2, 3)
    spec = tree["synthetic_specs"][0]
    assert list(spec) == ["a_idx", "b_idx", "op", "a_threshold", "b_threshold",
                          "is_binarized", "owners"]
    assert (spec["a_idx"], spec["b_idx"], spec["op"]) == (0, 1, first["operation"])
    assert spec["owners"] == [0, 1] and spec["is_binarized"] is False
    assert first["left_child_index"] == first["right_child_index"] == 2
    assert tree["used_columns"] == [2, 3] and tree["used_raw_features"] == [0, 1, 2]
    check_leaf_ids(X, tree)
    # Application on new rows rebuilds the column from its column spec.
    X_new = rng.uniform(-1, 1, size=(500, 3))
    X_new[::7, 0] = np.nan
    assert vc.rpte_apply_tree(X_new, tree).tolist() == route_reference(X_new, tree)


def test_identical_pair_children_share_one_synthetic_column():
    rng = np.random.default_rng(9)
    n = 3000
    X = rng.uniform(-1, 1, size=(n, 3))
    X[:, 0] = rng.integers(0, 2, n)
    y = ((X[:, 0] > 0.5) ^ (X[:, 1] - X[:, 2] > 0)).astype(np.int8)
    # One root threshold: the binary column's is exact, a pair root's is the
    # smallest midpoint and useless, so the root is column 0 and its children
    # the pair.
    tree = grow(X, y, raw=[1, 2], roots=[0], max_leaf_nodes=4, max_root_thresholds=1)
    first = tree["growth_log"][0]
    assert first["kind"] == "lookahead" and first["root_index"] == 0
    assert first["left_child_index"] == first["right_child_index"] == 3
    assert len(tree["synthetic_specs"]) == 1
    assert tree["synthetic_specs"][0]["owners"] == [1, 2]
    check_leaf_ids(X, tree)


def test_lookahead_preconditions_and_owner_conflicts():
    X, y = xor_data()
    # No raw columns: never a lookahead, whatever the roots.
    assert grow(X, y, raw=[], roots=[0, 1]) == {"is_fitted": False}
    # No roots and no raw pairs: no lookahead.
    assert grow(X, y, raw=[0, 1], roots=[], raw_pair_fallback=False) == {"is_fitted": False}
    # The only child shares the root's owner: no lookahead.
    owners = [[0], [0], [2]]
    assert grow(X, y, raw=[0, 1], roots=[0], raw_pair_fallback=False,
                owners=owners) == {"is_fitted": False}


def test_statistical_acceptance_off_leaves_no_p_values():
    X, y = xor_data()
    tree = grow(X, y, raw=[0, 1], roots=[0, 1], use_statistical_acceptance=False)
    assert tree["growth_log"]
    for entry in tree["growth_log"]:
        assert entry["significance_p_value"] is None
        assert entry["statistically_significant"] is True


def test_growth_is_deterministic_for_a_seed():
    X, y = xor_data()
    args = dict(raw=[0, 1, 2], roots=[2], raw_pair_max_candidates=1, aug_child_max_candidates=1)
    assert grow(X, y, **args) == grow(X, y, **args)


# ------------------------------------------------------------- the dict form


@pytest.fixture(scope="module")
def xor_tree():
    X, y = xor_data()
    return X, grow(X, y, raw=[0, 1, 2], roots=[], aug_child_enabled=False)


def test_dict_pickles_and_applies_after_the_round_trip(xor_tree):
    X, tree = xor_tree
    back = pickle.loads(pickle.dumps(tree))
    assert back == tree
    assert vc.rpte_apply_tree(X, back).tolist() == tree["train_leaf_ids"]
    bools = dict(back, node_is_leaf=[bool(v) for v in back["node_is_leaf"]])
    assert vc.rpte_apply_tree(X, bools).tolist() == tree["train_leaf_ids"]


def test_apply_zero_rows_and_unfitted(xor_tree):
    X, tree = xor_tree
    out = vc.rpte_apply_tree(np.zeros((0, 3)), tree)
    assert out.dtype == np.int64 and out.shape == (0,)
    for unfitted in ({"is_fitted": False}, {"is_fitted": False, "node_left": "junk"}):
        with pytest.raises(ValueError, match=r"^apply_tree: tree has no accepted split\.$"):
            vc.rpte_apply_tree(X, unfitted)
    with pytest.raises(ValueError, match=r"^X must be 2D\.$"):
        vc.rpte_apply_tree(np.zeros(3), tree)


def tampered(tree, **changes):
    out = copy.deepcopy(tree)
    out.update(changes)
    return out


def bad_dicts(tree):
    n = len(tree["node_is_leaf"])
    left = tree["node_left"]
    internal = [i for i in range(n) if not tree["node_is_leaf"][i]]
    first_leaf = tree["node_is_leaf"].index(1)
    spec = dict(tree["synthetic_specs"][0])
    cycle = list(left)
    cycle[internal[-1]] = 0
    twin = list(tree["node_right"])
    twin[0] = left[0]
    feature_high = list(tree["node_feature_index"])
    feature_high[0] = 3 + len(tree["synthetic_specs"])
    feature_low = list(tree["node_feature_index"])
    feature_low[0] = -1
    leaf_made_internal = list(tree["node_is_leaf"])
    leaf_made_internal[first_leaf] = 0
    return {
        "short list": tampered(tree, node_threshold=tree["node_threshold"][:-1]),
        "empty lists": tampered(tree, node_is_leaf=[], node_feature_index=[], node_threshold=[],
                                node_left=[], node_right=[]),
        "child past the end": tampered(tree, node_left=[n if i == 0 else v for i, v in enumerate(left)]),
        "negative child": tampered(tree, node_left=[-5 if i == 0 else v for i, v in enumerate(left)]),
        "cycle to the root": tampered(tree, node_left=cycle),
        "two parents": tampered(tree, node_right=twin),
        "leaf turned internal": tampered(tree, node_is_leaf=leaf_made_internal),
        "feature past the specs": tampered(tree, node_feature_index=feature_high),
        "negative feature": tampered(tree, node_feature_index=feature_low),
        "spec source past X": tampered(tree, synthetic_specs=[dict(spec, b_idx=3)]),
        "negative spec source": tampered(tree, synthetic_specs=[dict(spec, a_idx=-1)]),
    }


@pytest.mark.parametrize("case", list(bad_dicts(
    {"is_fitted": True, "node_is_leaf": [0, 1, 1], "node_feature_index": [3, -1, -1],
     "node_threshold": [0.5, 0.0, 0.0], "node_left": [1, -1, -1], "node_right": [2, -1, -1],
     "synthetic_specs": [{"a_idx": 0, "b_idx": 1, "op": 3, "a_threshold": 0.0,
                          "b_threshold": 0.0, "is_binarized": False, "owners": [0, 1]}],
     "used_columns": [3], "used_raw_features": [0, 1], "growth_log": []})))
def test_tampered_dicts_raise_value_error(case, xor_tree):
    X, tree = xor_tree
    small = {"is_fitted": True, "node_is_leaf": [0, 1, 1], "node_feature_index": [3, -1, -1],
             "node_threshold": [0.5, 0.0, 0.0], "node_left": [1, -1, -1],
             "node_right": [2, -1, -1],
             "synthetic_specs": [{"a_idx": 0, "b_idx": 1, "op": 3, "a_threshold": 0.0,
                                  "b_threshold": 0.0, "is_binarized": False, "owners": [0, 1]}],
             "used_columns": [3], "used_raw_features": [0, 1], "growth_log": []}
    assert vc.rpte_apply_tree(X, small).shape == (len(X),)
    with pytest.raises(ValueError):
        vc.rpte_apply_tree(X, bad_dicts(small)[case])
    with pytest.raises(ValueError):
        vc.rpte_apply_tree(X, bad_dicts(tree)[case])


def test_x_narrower_than_the_tree_is_refused(xor_tree):
    X, tree = xor_tree
    with pytest.raises(ValueError, match="X has 2 columns"):
        vc.rpte_apply_tree(X[:, :2], tree)


def test_missing_key_and_wrong_type(xor_tree):
    X, tree = xor_tree
    broken = dict(tree)
    del broken["node_right"]
    with pytest.raises(KeyError):
        vc.rpte_apply_tree(X, broken)
    with pytest.raises(TypeError, match=r'^tree "node_threshold" must be a list of floats, got list$'):
        vc.rpte_apply_tree(X, dict(tree, node_threshold=["a"] * len(tree["node_threshold"])))


# ---------------------------------------------------------- argument checks


def grow_bad(**changes):
    X, y = greedy_data(n=60)
    n, p = X.shape
    args = dict(X=X, labels=y, grow_rows=np.arange(0, 30), probe_rows=np.arange(30, 60),
                eligible_columns=np.arange(p, dtype=np.int32),
                raw_indices=np.arange(p, dtype=np.int32), roots=np.array([0], np.int32),
                owner_by_column=[[j] for j in range(p)], **PARAMS)
    args.update(changes)
    return vc.rpte_grow_tree(**args)


@pytest.mark.parametrize("changes, message", [
    (dict(X=np.zeros(5)), r"^X must be 2D\.$"),
    (dict(owner_by_column=[[0]]), r"^owner_by_column must have one entry per base column\.$"),
    (dict(labels=np.zeros(59, np.int8)), r"^labels length 59 is below the row count 60 of X\.$"),
    (dict(labels=np.zeros((60, 1), np.int8)), r"^labels must be 1D\.$"),
    (dict(grow_rows=np.array([0, 60])), r"^grow_rows holds row index 60 outside \[0, 60\)\.$"),
    (dict(probe_rows=np.array([-1])), r"^probe_rows holds row index -1 outside \[0, 60\)\.$"),
    (dict(eligible_columns=np.array([4], np.int32)),
     r"^eligible_columns holds column index 4 outside \[0, 4\)\.$"),
    (dict(raw_indices=np.array([-2], np.int32)),
     r"^raw_indices holds column index -2 outside \[0, 4\)\.$"),
    (dict(roots=np.array([9], np.int32)), r"^roots holds column index 9 outside \[0, 4\)\.$"),
    (dict(max_root_thresholds=-1), r"^max_root_thresholds must not be negative, got -1$"),
    (dict(aug_child_max_candidates=-3),
     r"^aug_child_max_candidates must not be negative, got -3$"),
    (dict(significance_alpha=0.0), r"^significance_alpha must be a number in \(0, 1\]\.$"),
    (dict(significance_alpha=1.5), r"^significance_alpha must be a number in \(0, 1\]\.$"),
    (dict(significance_alpha=math.nan), r"^significance_alpha must be a number in \(0, 1\]\.$"),
])
def test_grow_arguments_are_checked_before_any_work(changes, message):
    with pytest.raises(ValueError, match=message):
        grow_bad(**changes)


def test_grow_accepts_a_boundary_alpha_and_signature_order():
    # alpha = 1 is accepted, and every split passes a test at that level: the
    # tree is the one grown without the test.
    tested = grow_bad(significance_alpha=1.0)
    untested = grow_bad(use_statistical_acceptance=False)
    assert tested["is_fitted"] and tested["growth_log"]
    assert all(entry["statistically_significant"] for entry in tested["growth_log"])
    assert {k: v for k, v in tested.items() if k != "growth_log"} == {
        k: v for k, v in untested.items() if k != "growth_log"}
    doc = vc.rpte_grow_tree.__doc__
    assert "Grows one leaf-wise bounded-lookahead tree natively." in doc
    names = ["X", "labels", "grow_rows", "probe_rows", "eligible_columns", "raw_indices",
             "roots", "owner_by_column", *PARAMS]
    positions = [doc.index(name + ":") for name in names]
    assert positions == sorted(positions) and len(names) == 27


@pytest.mark.parametrize("op", [0, 1, 2, 3, 7])
@pytest.mark.parametrize("binarized", [False, True])
def test_apply_rebuilds_every_spec_by_the_pair_rule(op, binarized):
    rng = np.random.default_rng(op)
    X = rng.normal(size=(300, 3))
    X[::5, 1] = np.nan
    spec = {"a_idx": 1, "b_idx": 2, "op": op, "a_threshold": 0.1, "b_threshold": -0.2,
            "is_binarized": binarized, "owners": [1, 2]}
    unused = dict(spec, op=3, a_idx=0)
    tree = {"is_fitted": True, "node_is_leaf": [0, 0, 1, 1, 1],
            "node_feature_index": [4, 0, -1, -1, -1], "node_threshold": [0.25, -0.3, 0, 0, 0],
            "node_left": [1, 3, -1, -1, -1], "node_right": [2, 4, -1, -1, -1],
            "synthetic_specs": [unused, spec], "used_columns": [0, 4],
            "used_raw_features": [0, 1, 2], "growth_log": []}
    ids = vc.rpte_apply_tree(X, tree)
    assert ids.tolist() == route_reference(X, tree)
    assert set(ids.tolist()) <= {2, 3, 4}


def test_equal_gains_are_committed_in_push_order():
    # Two halves (column 0) with mirrored labels along column 1: at the root
    # every split has gain exactly 0 (64 grow rows, so every cell share is
    # exact) and column 0 comes first; below it both children split column 1
    # into pure cells with gain exactly 1, so their candidates tie. With room
    # for one more split, the left child (pushed first) is split.
    k = np.arange(64)
    X = np.column_stack([np.r_[np.zeros(64), np.ones(64)], np.r_[k, k]]).astype(float)
    y = np.r_[k >= 32, k < 32].astype(np.int8)
    rows = np.arange(128)
    tree = grow(X, y, rows[rows % 2 == 0], rows[rows % 2 == 1], max_leaf_nodes=3,
                min_weighted_probe_gain=0.0, use_statistical_acceptance=False)
    log = tree["growth_log"]
    assert [e["root_index"] for e in log] == [0, 1]
    assert log[0]["grow_gain"] == 0.0 and log[1]["probe_gain"] == 1.0
    assert log[1]["leaf_id"] == tree["node_left"][0]
    both = grow(X, y, rows[rows % 2 == 0], rows[rows % 2 == 1], max_leaf_nodes=4,
                min_weighted_probe_gain=0.0, use_statistical_acceptance=False)
    assert [e["leaf_id"] for e in both["growth_log"]] == [0, 1, 2]


def test_lookahead_needs_room_for_three_leaves():
    X, y = xor_data()
    args = dict(raw=[0, 1], roots=[0], raw_pair_fallback=False)
    assert grow(X, y, max_leaf_nodes=3, **args) == {"is_fitted": False}
    assert grow(X, y, max_leaf_nodes=4, **args)["growth_log"][0]["kind"] == "lookahead"
