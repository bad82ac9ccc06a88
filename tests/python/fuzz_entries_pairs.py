"""Fuzz entries of the augmented pair features, the pair cache and the
strict top-K column filter (see fuzzkit.py)."""

import numpy as np
from hypothesis import strategies as st

import _vormik_core as vc
from fuzzkit import Entry, arrays, flags, floats, ints, labels, numeric_tables, small_ints, stateless


def _table(data):
    X = data.draw(st.one_of(numeric_tables(), numeric_tables(), arrays()))
    p = X.shape[1] if X.ndim == 2 else 1
    n = X.shape[0] if X.ndim >= 1 else 1
    return X, n, p


def _names(data, p):
    return data.draw(st.one_of(
        st.lists(st.text(max_size=3), min_size=p, max_size=p),
        st.lists(st.text(max_size=3), max_size=p + 1),
        st.sampled_from([[1, 2], "ab"]),
    ))


def _scoring(data):
    X, n, p = _table(data)
    return {"X": X, "y": data.draw(labels(n)), "col_names": _names(data, p)}


def _bounded(data):
    kwargs = _scoring(data)
    kwargs["top_k"] = data.draw(st.one_of(st.sampled_from([-1, 0, 1, 5]), ints()))
    return kwargs


def _selection(data):
    kwargs = _scoring(data)
    kwargs["aug_feature_size"] = data.draw(st.one_of(st.sampled_from([0, 1, 3]), ints()))
    kwargs["ii_partner_size"] = data.draw(st.one_of(st.none(), small_ints(), ints(), floats()))
    return kwargs


def _pair_aware(data):
    kwargs = _scoring(data)
    p = max(kwargs["X"].shape[1] if kwargs["X"].ndim == 2 else 1, 1)
    kwargs.update(
        candidate_bins=data.draw(st.lists(st.one_of(small_ints(-2, 20), ints()), max_size=4)),
        pair_indices=data.draw(st.lists(st.tuples(small_ints(-1, p + 1), small_ints(-1, p + 1)),
                                        max_size=4)),
        min_marginal_gain_ratio=data.draw(floats()),
        pair_aware_threshold_ratio=data.draw(floats()),
        pair_aware_max_bins=data.draw(st.one_of(small_ints(-1, 12), ints())),
    )
    return kwargs


def _transform(data):
    X, _, p = _table(data)
    m = data.draw(st.sampled_from([0, 1, 3, 5]))
    index = st.one_of(st.integers(0, max(p - 1, 0)), small_ints(-1, p + 1), ints())

    def int_array(elements):
        return data.draw(st.one_of(
            st.lists(elements, min_size=m, max_size=m).map(lambda v: np.array(v, dtype=np.int64)),
            arrays(shape=(m,)), arrays(ndim=1)))

    return {
        "X": X,
        "left_indices": int_array(index),
        "right_indices": int_array(index),
        "op_codes": int_array(st.one_of(st.integers(0, 3), st.sampled_from([-1, 4, 255, 256]))),
        "reference_values": data.draw(arrays(shape=(m,), dtype=np.float64)),
        "means": data.draw(arrays(shape=(m,), dtype=np.float64)),
        "scales": data.draw(st.one_of(arrays(shape=(m,), dtype=np.float64), arrays(ndim=1))),
    }


def _cache(data):
    return data.draw(st.one_of(st.just(None).map(lambda _: vc.AugmentedPairCache()),
                               stateless(vc.AugmentedPairCache)))


def _cache_method(method, draw_args):
    def call(cache, kwargs):
        if method in ("stats", "clear"):
            return getattr(cache, method)()
        return getattr(cache, method)(**kwargs)

    def draw(data):
        return {"cache": _cache(data), "kwargs": draw_args(data)}

    return Entry(f"AugmentedPairCache.{method}", draw, call, check=_check_cache_method(method))


def _csc(width):
    itype = np.int32 if width == 32 else np.int64

    def draw(data):
        kind = data.draw(st.sampled_from(["valid", "valid", "raw"]))
        if kind == "valid":
            X = data.draw(numeric_tables())
            n, p = X.shape
            data_v, indices, indptr = [], [], [0]
            for c in range(p):
                rows = [r for r in range(n) if X[r, c] != 0]
                if data.draw(st.booleans()) and rows:
                    rows = rows[::-1] + rows[:1]  # unsorted, with a duplicate
                data_v += [X[r, c] for r in rows]
                indices += rows
                indptr.append(len(indices))
            with np.errstate(over="ignore"):  # 1e308 becomes inf in float32
                values = np.array(data_v, np.float32)
            kwargs = {"data": values, "indices": np.array(indices, itype),
                      "indptr": np.array(indptr, itype), "n_rows": n, "n_cols": p}
        else:
            kwargs = {"data": data.draw(arrays(ndim=1)), "indices": data.draw(arrays(ndim=1)),
                      "indptr": data.draw(arrays(ndim=1)), "n_rows": data.draw(ints()),
                      "n_cols": data.draw(ints())}
        n = kwargs["n_rows"] if 0 <= kwargs["n_rows"] <= 100 else 3
        p = kwargs["n_cols"] if 0 <= kwargs["n_cols"] <= 100 else 3
        kwargs.update(y=data.draw(labels(n)), discrete_mask=data.draw(flags(p)),
                      top_k=data.draw(st.one_of(small_ints(-1, 8), ints())),
                      max_bins=data.draw(st.one_of(small_ints(-1, 12), ints())))
        return kwargs

    return draw


def _dense_filter(data):
    X, n, p = _table(data)
    return {"X": X, "y": data.draw(labels(n)), "discrete_mask": data.draw(flags(p)),
            "top_k": data.draw(st.one_of(small_ints(-1, 8), ints())),
            "max_bins": data.draw(st.one_of(small_ints(-1, 12), ints()))}


def _check_candidates(result, _kwargs):
    assert isinstance(result, list)
    for c in result:
        assert list(c)[:2] == ["name", "operation"] and c["transform_ig"] >= 0.0


def _check_bounded(result, kwargs):
    candidates, total = result
    _check_candidates(candidates, kwargs)
    assert len(candidates) <= total


def _check_transform(result, kwargs):
    assert result.dtype == np.float32 and result.shape == (kwargs["X"].shape[0], len(kwargs["left_indices"]))


def _check_filter(result, _kwargs):
    scores, keep = result
    assert scores.dtype == np.float64 and keep.dtype == np.uint8 and len(scores) == len(keep)
    assert np.all(scores >= 0.0)


SELECTION_KEYS = ["name", "score", "interaction_score", "marginal_ig", "best_partner", "mode", "rank"]


def _check_selection(result, _kwargs):
    assert isinstance(result, list)
    for rank, entry in enumerate(result, 1):
        assert list(entry) == SELECTION_KEYS and entry["rank"] == rank


def _check_pair_aware(result, _kwargs):
    assert isinstance(result, dict)


def _check_cache_method(method):
    def check(result, kwargs):
        if method == "stats":
            assert isinstance(result, dict) and all(isinstance(v, int) and v >= 0 for v in result.values())
        elif method == "clear":
            assert result is None
        elif method == "score_pair_candidates":
            _check_bounded(result, kwargs["kwargs"])
        else:
            _check_selection(result, kwargs["kwargs"])
    return check


ENTRIES = [
    Entry("score_pair_candidates", _scoring, check=_check_candidates),
    Entry("score_pair_candidates_bounded", _bounded, check=_check_bounded),
    Entry("transform_pair_features", _transform, check=_check_transform,
          index_errors=("Pair index out of bounds.",)),
    Entry("select_interaction_information_features", _selection, check=_check_selection),
    Entry("select_pair_aware_adaptive_bins", _pair_aware, check=_check_pair_aware),
    Entry("AugmentedPairCache", lambda data: {}, call=vc.AugmentedPairCache,
          check=lambda result, _: isinstance(result, vc.AugmentedPairCache)),
    _cache_method("score_pair_candidates", _bounded),
    _cache_method("select_interaction_information_features", _selection),
    _cache_method("stats", lambda data: {}),
    _cache_method("clear", lambda data: {}),
    Entry("strict_topk_filter_dense", _dense_filter, check=_check_filter),
    Entry("strict_topk_filter_csc", _csc(32), check=_check_filter),
    Entry("strict_topk_filter_csc64", _csc(64), check=_check_filter),
]
