"""The fitted state as plain data, and its JSON file format.

The estimator keeps its fitted model as a dict of plain lists, numbers and
NumPy arrays (nothing native, no package classes), so pickle and skops need
to trust nothing but the estimator class. The JSON file wraps that dict with
the format's name and version, the package version and the parameters;
NaN and infinities are written as the strings "nan", "+inf" and "-inf".
A file is checked whole before anything is set on an estimator: a state
holding anything a fit never writes (a non-finite mean, a range whose low
end is above its high end, categories out of order, a NaN threshold...) is
refused with ValueError. The file also carries a SHA-256 digest of its
parameters and state (``digest``); a file whose digest does not match is
refused, and a file without one (hand-made) is checked value by value only.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
from typing import Any

import numpy as np

from vormik._model import FittedModel
from vormik._terms import FeatureCoding, Term

__all__ = ["FORMAT", "FORMAT_VERSION", "model_to_state", "model_from_state", "dump_json",
           "load_json", "digest"]

FORMAT = "vormik.VORMIKClassifier"
FORMAT_VERSION = 1

_TERM_KINDS = ("linear", "category", "threshold", "rule", "leaf")


def model_to_state(model: FittedModel) -> dict[str, Any]:
    features = []
    for f in model.coding:
        features.append({
            "name": f.name, "categorical": bool(f.categorical), "low": float(f.low),
            "high": float(f.high), "mean": float(f.mean), "scale": float(f.scale),
            "bin_min": float(f.bin_min), "bin_range": float(f.bin_range),
            "bin_edges": [float(e) for e in f.bin_edges], "categories": list(f.categories),
        })
    terms = [{"kind": t.kind, "feature": int(t.feature), "value": float(t.value),
              "conditions": [[int(j), int(v)] for j, v in t.conditions],
              "splits": [[int(j), float(v), int(side)] for j, v, side in t.splits]}
             for t in model.terms]
    return {
        "features": features,
        "terms": terms,
        "coef": np.array(model.coef, dtype=np.float64),
        "intercept": np.array(model.intercept, dtype=np.float64),
        "support": np.array(model.support, dtype=np.float64),
        "importance": np.array(model.importance, dtype=np.float64),
        "notes": list(model.notes),
    }


def _fail(message: str) -> ValueError:
    return ValueError(f"not a valid vormik model state: {message}")


def _float(value: Any, where: str) -> float:
    if isinstance(value, str):
        table = {"nan": math.nan, "+inf": math.inf, "-inf": -math.inf, "inf": math.inf}
        if value not in table:
            raise _fail(f"{where} must be a number, got {value!r}")
        return table[value]
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise _fail(f"{where} must be a number, got {type(value).__name__}")
    return float(value)


def _int(value: Any, where: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise _fail(f"{where} must be an integer, got {value!r}")
    return int(value)


def _array(value: Any, where: str, shape: tuple[int, ...]) -> np.ndarray[Any, Any]:
    """A float array of exactly ``shape`` from nested lists (or an array), read level by
    level without recursion, so a deeply nested value is refused like any other."""
    data = value.tolist() if isinstance(value, np.ndarray) else value
    rows: list[Any] = [data]
    for depth, size in enumerate(shape):
        if not all(isinstance(row, (list, tuple)) and len(row) == size for row in rows):
            raise _fail(f"{where} must be a nested list of shape {shape}")
        rows = [item for row in rows for item in row]
    if any(isinstance(item, (list, tuple, dict)) for item in rows):
        raise _fail(f"{where} must be a nested list of shape {shape}")
    return np.array([_float(item, where) for item in rows], dtype=np.float64).reshape(shape)


def _require(mapping: Any, keys: tuple[str, ...], where: str) -> None:
    if not isinstance(mapping, dict):
        raise _fail(f"{where} must be a mapping")
    missing = [k for k in keys if k not in mapping]
    if missing:
        raise _fail(f"{where} lacks {', '.join(missing)}")


def model_from_state(state: Any, n_features: int, n_outputs: int) -> FittedModel:
    """The model of a state dict, checked against the feature and output counts."""
    _require(state, ("features", "terms", "coef", "intercept", "support", "importance"), "state")
    features = state["features"]
    if not isinstance(features, list) or len(features) != n_features:
        raise _fail(f"state has {len(features) if isinstance(features, list) else 'no'} "
                    f"features, expected {n_features}")
    coding: list[FeatureCoding] = []
    for j, f in enumerate(features):
        where = f"feature {j}"
        _require(f, ("name", "categorical", "low", "high", "mean", "scale", "bin_min",
                     "bin_range", "bin_edges", "categories"), where)
        if not isinstance(f["name"], str) or not isinstance(f["categorical"], bool):
            raise _fail(f"{where} has a bad name or kind")
        categories = f["categories"]
        if not isinstance(categories, list) or not all(isinstance(c, str) for c in categories):
            raise _fail(f"{where} categories must be a list of str")
        if any(b <= a for a, b in zip(categories, categories[1:])):
            raise _fail(f"{where} categories must be distinct and sorted")
        if not isinstance(f["bin_edges"], list):
            raise _fail(f"{where} bin_edges must be a list")
        edges = [_float(e, where + " bin_edges") for e in f["bin_edges"]]
        numbers = {key: _float(f[key], f"{where} {key}")
                   for key in ("low", "high", "mean", "scale", "bin_min", "bin_range")}
        if not all(math.isfinite(v) for v in list(numbers.values()) + edges):
            raise _fail(f"{where} range, mean, scale and bin edges must be finite")
        if not numbers["scale"] > 0 or not numbers["bin_range"] > 0:
            raise _fail(f"{where} scale and bin_range must be positive")
        if numbers["low"] > numbers["high"]:
            raise _fail(f"{where} low must not be above high")
        if any(b < a for a, b in zip(edges, edges[1:])):
            raise _fail(f"{where} bin_edges must be non-decreasing")
        if f["categorical"] and edges or not f["categorical"] and categories:
            raise _fail(f"{where} mixes a numeric and a categorical coding")
        coding.append(FeatureCoding(
            f["name"], f["categorical"], low=numbers["low"], high=numbers["high"],
            mean=numbers["mean"], scale=numbers["scale"], bin_min=numbers["bin_min"],
            bin_range=numbers["bin_range"], bin_edges=edges, categories=list(categories)))
    terms_in = state["terms"]
    if not isinstance(terms_in, list):
        raise _fail("terms must be a list")
    terms: list[Term] = []
    for t, entry in enumerate(terms_in):
        where = f"term {t}"
        _require(entry, ("kind", "feature", "value", "conditions"), where)
        kind = entry["kind"]
        if kind not in _TERM_KINDS:
            raise _fail(f"{where} has unknown kind {kind!r}")
        feature = _int(entry["feature"], where + " feature")
        value = _float(entry["value"], where + " value")
        if not math.isfinite(value):
            raise _fail(f"{where} value must be finite")
        conditions: list[tuple[int, int]] = []
        if kind == "rule":
            if not isinstance(entry["conditions"], list) or not entry["conditions"]:
                raise _fail(f"{where} must have conditions")
            for pair in entry["conditions"]:
                if not isinstance(pair, list) or len(pair) != 2:
                    raise _fail(f"{where} conditions must be [feature, value] pairs")
                j, v = _int(pair[0], where), _int(pair[1], where)
                if not 0 <= j < n_features:
                    raise _fail(f"{where} names feature {j} of {n_features}")
                limit = len(coding[j].categories) if coding[j].categorical else coding[j].n_bins + 1
                low = 0 if coding[j].categorical else 1
                if not low <= v < limit:
                    raise _fail(f"{where} tests value {v} outside feature {j}'s range")
                conditions.append((j, v))
        elif kind == "leaf":
            splits = _leaf_splits(entry.get("splits"), coding, where)
        else:
            if not 0 <= feature < n_features:
                raise _fail(f"{where} names feature {feature} of {n_features}")
            if (kind == "category") != coding[feature].categorical or (
                    kind == "category" and not (value == int(value)
                                                and 0 <= value < len(coding[feature].categories))):
                raise _fail(f"{where} does not fit feature {feature}")
        terms.append(Term(kind, feature=feature, value=value, conditions=conditions,
                          splits=splits if kind == "leaf" else []))
    n_terms = len(terms)
    coef = _array(state["coef"], "coef", (n_terms, n_outputs))
    intercept = _array(state["intercept"], "intercept", (n_outputs,))
    support = _array(state["support"], "support", (n_terms,))
    importance = _array(state["importance"], "importance", (n_terms,))
    if not (np.all(np.isfinite(coef)) and np.all(np.isfinite(intercept))):
        raise _fail("coefficients must be finite")
    if not (np.all((support >= 0) & (support <= 1)) and np.all(importance >= 0)
            and np.all(np.isfinite(importance))):
        raise _fail("support must be shares in [0, 1] and importance finite, not negative")
    notes = state.get("notes", [])
    if not isinstance(notes, list) or not all(isinstance(n, str) for n in notes):
        raise _fail("notes must be a list of str")
    return FittedModel(coding, terms, coef, intercept, support, importance, list(notes))


def _leaf_splits(splits: Any, coding: list[FeatureCoding], where: str) -> list[tuple[int, float, int]]:
    if not isinstance(splits, list):
        raise _fail(f"{where} must have a list of splits")
    out: list[tuple[int, float, int]] = []
    for split in splits:
        if not isinstance(split, list) or len(split) != 3:
            raise _fail(f"{where} splits must be [feature, value, side] triples")
        j, side = _int(split[0], where), _int(split[2], where)
        value = _float(split[1], where)
        if not 0 <= j < len(coding) or side not in (0, 1) or math.isnan(value):
            raise _fail(f"{where} has a bad split")
        if coding[j].categorical and not (value == int(value) and
                                          0 <= value < len(coding[j].categories)):
            raise _fail(f"{where} splits on a category feature {j} does not have")
        out.append((j, value, side))
    return out


def _jsonable(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        return _jsonable(value.tolist())
    if isinstance(value, dict):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if isinstance(value, (np.bool_, bool)):
        return bool(value)
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        v = float(value)
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "+inf" if v > 0 else "-inf"
        return v
    return value


def digest(params: Any, state: Any) -> str:
    """SHA-256 of the parameters and state as written to a file (keys sorted)."""
    text = json.dumps({"params": params, "state": state}, sort_keys=True, allow_nan=False,
                      separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def dump_json(document: dict[str, Any], path: str | os.PathLike[str]) -> None:
    """Writes the document with the digest of its parameters and state."""
    document = _jsonable(document)
    document["digest"] = digest(document["params"], document["state"])
    text = json.dumps(document, allow_nan=False, indent=1)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def load_json(path: str | os.PathLike[str]) -> dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle, parse_constant=lambda name: (_ for _ in ()).throw(
                _fail(f"bare {name} in the file")))
    except json.JSONDecodeError as error:
        raise ValueError(f"not a vormik model file: {error}") from None
    except RecursionError:
        raise ValueError("not a vormik model file: values nested too deeply") from None
    if not isinstance(document, dict):
        raise ValueError("not a vormik model file: the top level is not an object")
    if document.get("format") != FORMAT:
        raise ValueError(f"not a vormik model file: format is {document.get('format')!r}, "
                         f"expected {FORMAT!r}")
    version = document.get("format_version")
    if version != FORMAT_VERSION:
        raise ValueError(f"unsupported vormik model format version {version!r}; this vormik "
                         f"reads version {FORMAT_VERSION}")
    for key in ("vormik_version", "params", "state"):
        if key not in document:
            raise ValueError(f"not a valid vormik model file: it lacks {key!r}")
    if "digest" in document:
        try:
            expected = digest(document["params"], document["state"])
        except (RecursionError, ValueError):
            raise ValueError("not a valid vormik model file: values nested too deeply") from None
        if document["digest"] != expected:
            raise ValueError("not a valid vormik model file: its contents do not match its "
                             "digest (the file was changed after it was written)")
    return document
