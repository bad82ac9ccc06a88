"""Fuzz entries of the tree grower and tree application (see fuzzkit.py)."""

import numpy as np
from hypothesis import strategies as st

import _vormik_core as vc
from fuzzkit import Entry, arrays, floats, ints, numeric_tables, small_ints

HYPERPARAMETER_NAMES = [
    "max_depth", "max_leaf_nodes", "min_samples_leaf", "min_probe_leaf", "random_state",
    "greedy_stall_probe_ig", "lookahead_min_probe_ig", "lookahead_min_increment",
    "lookahead_beam_width", "lookahead_child_mode_shared", "lookahead_ops", "max_root_thresholds",
    "min_weighted_probe_gain", "raw_pair_fallback", "raw_pair_max_candidates", "aug_child_enabled",
    "aug_child_max_candidates", "use_statistical_acceptance", "significance_alpha",
]


def _odd_tables():
    """Arrays of any dtype and layout, 1-D to 3-D, small enough to draw."""
    return st.one_of(arrays(ndim=1), arrays(ndim=2), arrays(shape=(2, 3, 2)))


def _index_array(data, end):
    """Indices mostly in [0, end), sometimes out of range, of any dtype."""
    kind = data.draw(st.sampled_from(["ok", "ok", "ok", "out", "any"]))
    if kind == "any":
        return data.draw(arrays(ndim=data.draw(st.sampled_from([1, 1, 2]))))
    values = data.draw(st.lists(st.integers(0, max(end - 1, 0)), max_size=max(end, 1) + 2))
    if kind == "out" or end == 0:
        values.append(data.draw(st.sampled_from([-1, end, end + 5, 2**31, -(2**40)])))
    return np.array(values, np.int64).astype(data.draw(st.sampled_from([np.int64, np.int32, np.float64])))


def _probabilities(data):
    return data.draw(st.one_of(st.floats(0.0, 0.5), st.sampled_from([0.0, -1.0, np.nan, np.inf, 2.0])))


def _grow_arguments(data):
    X = data.draw(st.one_of(numeric_tables(max_rows=40, max_cols=5), numeric_tables(max_rows=40, max_cols=5),
                            _odd_tables()))
    n = X.shape[0] if X.ndim >= 1 else 1
    p = X.shape[1] if X.ndim == 2 else 1
    label_kind = data.draw(st.sampled_from(["ok", "ok", "short", "any"]))
    if label_kind == "any":
        labels = data.draw(arrays(ndim=1))
    else:
        length = n if label_kind == "ok" else max(n - 1, 0)
        labels = np.array(data.draw(st.lists(st.integers(0, 1), min_size=length, max_size=length)), np.int8)
    rows = np.arange(n)
    split = data.draw(st.sampled_from(["halves", "halves", "same", "drawn"]))
    if split == "halves":
        grow_rows, probe_rows = rows[::2].astype(np.int64), rows[1::2].astype(np.int64)
    elif split == "same":
        grow_rows, probe_rows = rows.astype(np.int64), rows.astype(np.int64)
    else:
        grow_rows, probe_rows = _index_array(data, n), _index_array(data, n)
    owner_kind = data.draw(st.sampled_from(["own", "own", "shared", "empty", "wrong"]))
    if owner_kind == "own":
        owners = [[j] for j in range(p)]
    elif owner_kind == "shared":
        owners = [[0, j % 2] for j in range(p)]
    elif owner_kind == "empty":
        owners = [[] for _ in range(p)]
    else:
        owners = data.draw(st.lists(st.lists(small_ints(), max_size=2), max_size=p + 1))
    params = {
        "max_depth": data.draw(st.one_of(st.integers(0, 6), small_ints())),
        "max_leaf_nodes": data.draw(st.one_of(st.integers(0, 12), small_ints())),
        "min_samples_leaf": data.draw(st.one_of(st.integers(0, 4), small_ints())),
        "min_probe_leaf": data.draw(st.one_of(st.integers(0, 3), small_ints())),
        "random_state": data.draw(st.one_of(st.integers(0, 2**64 - 1), st.sampled_from([-1, 2**64]))),
        "greedy_stall_probe_ig": _probabilities(data),
        "lookahead_min_probe_ig": _probabilities(data),
        "lookahead_min_increment": _probabilities(data),
        "lookahead_beam_width": data.draw(small_ints()),
        "lookahead_child_mode_shared": data.draw(st.booleans()),
        "lookahead_ops": data.draw(st.one_of(
            st.lists(st.integers(-1, 5), max_size=5).map(lambda v: np.array(v, np.int32)),
            arrays(ndim=data.draw(st.sampled_from([1, 2]))))),
        "max_root_thresholds": data.draw(small_ints()),
        "min_weighted_probe_gain": _probabilities(data),
        "raw_pair_fallback": data.draw(st.booleans()),
        "raw_pair_max_candidates": data.draw(small_ints()),
        "aug_child_enabled": data.draw(st.booleans()),
        "aug_child_max_candidates": data.draw(small_ints()),
        "use_statistical_acceptance": data.draw(st.booleans()),
        "significance_alpha": data.draw(st.one_of(st.floats(1e-6, 1.0), st.sampled_from(
            [0.0, 1.0, 1.5, -0.1, np.nan, np.inf, 5e-324]))),
    }
    return dict(X=X, labels=labels, grow_rows=grow_rows, probe_rows=probe_rows,
                eligible_columns=_index_array(data, p), raw_indices=_index_array(data, p),
                roots=_index_array(data, p), owner_by_column=owners, **params)


def _check_grown(result, kwargs):
    assert isinstance(result, dict) and isinstance(result["is_fitted"], bool)
    if not result["is_fitted"]:
        assert result == {"is_fitted": False}
        return
    n = len(result["node_is_leaf"])
    assert all(len(result[key]) == n for key in
               ("node_feature_index", "node_threshold", "node_left", "node_right"))
    X = np.asarray(kwargs["X"], dtype=np.float64)
    assert len(result["train_leaf_ids"]) == X.shape[0]
    assert vc.rpte_apply_tree(X, result).tolist() == result["train_leaf_ids"]
    for leaf in result["train_leaf_ids"]:
        assert result["node_is_leaf"][leaf] == 1


def _grown_tree(data):
    """A tree grown on a small table, so that tampering starts from a valid dict."""
    rng = np.random.default_rng(data.draw(st.integers(0, 2**16)))
    X = rng.uniform(-1, 1, size=(200, 3))
    y = ((X[:, 0] > 0) ^ (X[:, 1] - X[:, 2] > 0)).astype(np.int8)
    tree = vc.rpte_grow_tree(
        X, y, np.arange(0, 200, 2), np.arange(1, 200, 2), np.arange(3, dtype=np.int32),
        np.arange(3, dtype=np.int32), np.array([0], np.int32), [[0], [1], [2]], 4, 8, 3, 2, 0,
        0.02, 0.05, 0.03, 8, True, np.array([], np.int32), 5, 0.0, True, 50, True, 20, False, 0.05)
    return tree


def _tamper(data, tree):
    tree = dict(tree)
    keys = [k for k in tree if k != "is_fitted"]
    for _ in range(data.draw(st.integers(0, 3))):
        if not keys:
            break
        key = data.draw(st.sampled_from(keys))
        action = data.draw(st.sampled_from(["element", "element", "truncate", "drop", "replace"]))
        value = tree.get(key)
        if action == "drop":
            tree.pop(key, None)
        elif action == "replace":
            tree[key] = data.draw(st.sampled_from([None, 3, "x", [], [[1]], [None]]))
        elif isinstance(value, list) and value:
            values = list(value)
            if action == "truncate":
                values = values[: data.draw(st.integers(0, len(values) - 1))]
            else:
                i = data.draw(st.integers(0, len(values) - 1))
                if isinstance(values[i], dict):
                    spec = dict(values[i])
                    spec[data.draw(st.sampled_from(sorted(spec)))] = data.draw(
                        st.one_of(ints(), floats(), st.just(None)))
                    values[i] = spec
                else:
                    values[i] = data.draw(st.one_of(ints(), floats(), st.just(None), st.just(True)))
            tree[key] = values
    return tree


def _apply_arguments(data):
    kind = data.draw(st.sampled_from(["grown", "grown", "tampered", "tampered", "tampered", "odd"]))
    if kind == "odd":
        tree = data.draw(st.sampled_from([{}, {"is_fitted": False}, {"is_fitted": True},
                                          {"is_fitted": "yes"}, {"is_fitted": None}]))
    else:
        tree = _grown_tree(data)
        if kind == "tampered":
            tree = _tamper(data, tree)
    X = data.draw(st.one_of(numeric_tables(max_rows=30, max_cols=4), _odd_tables()))
    return {"X": X, "tree": tree}


def _apply(X, tree):
    """rpte_apply_tree; a dict without a required key raises KeyError, which
    is the documented outcome too."""
    try:
        return vc.rpte_apply_tree(X, tree)
    except KeyError as error:
        assert error.args
        return None


def _check_applied(result, kwargs):
    if result is None:
        return
    X = np.asarray(kwargs["X"])
    assert result.dtype == np.int64 and result.shape == (X.shape[0],)
    leaves = kwargs["tree"]["node_is_leaf"]
    assert all(0 <= leaf < len(leaves) and leaves[leaf] for leaf in result.tolist())


ENTRIES = [
    Entry("rpte_grow_tree", _grow_arguments, check=_check_grown),
    Entry("rpte_apply_tree", _apply_arguments, _apply, check=_check_applied),
]
