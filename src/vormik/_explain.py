"""Reading a fitted model: its terms as text, the rule table, importances, per-row explanations.

Everything here works on the plain fitted model (`_model.FittedModel`) and
the estimator's classes, and speaks in the user's units: category labels
and raw-unit bin edges, never codes or scaled values. Numbers in text are
rounded for reading; the rule table keeps the exact ones beside the text.

A model with one output (two classes) gives the log-odds of the second
class; with more classes each output is one class against the rest.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp

from vormik._blocks import BLOCK_ROWS
from vormik._model import FittedModel, add_up
from vormik._terms import FeatureCoding, Term, term_matrix

FloatArray = np.ndarray[Any, np.dtype[np.float64]]

__all__ = ["LocalExplanation", "bin_bounds", "format_number", "term_label", "term_text", "term_features",
           "model_text", "rule_table", "rules_frame", "feature_importances", "apply_terms",
           "explain_rows", "output_labels"]


# -- numbers ---------------------------------------------------------------------------------

def format_number(x: float, digits: int = 4) -> str:
    """``x`` to ``digits`` significant digits, without trailing zeros or an exponent
    between 1e-4 and 1e6."""
    x = float(x)
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0:
        return "0"
    magnitude = math.floor(math.log10(abs(x)))
    if -4 <= magnitude < 6:
        text = f"{x:.{max(digits - 1 - magnitude, 0)}f}"
        if "." in text:
            text = text.rstrip("0").rstrip(".")
    else:
        mantissa, exponent = f"{x:.{digits - 1}e}".split("e")
        if "." in mantissa:
            mantissa = mantissa.rstrip("0").rstrip(".")
        text = f"{mantissa}e{int(exponent)}"
    return "0" if text in ("-0", "0") else text


def _signed(x: float, digits: int = 3) -> str:
    text = format_number(x, digits)
    return text if text.startswith("-") or text == "0" else "+" + text


def _percent(share: float) -> str:
    return f"{100.0 * share:.1f} %"


def _class_name(label: Any) -> str:
    """A class label as read in text: a number reads as "class 3", a word as itself."""
    return str(label) if isinstance(label, str) else f"class {label}"


def output_labels(classes: np.ndarray[Any, Any]) -> list[Any]:
    """The class each output is the log-odds of: the second class for two, else every class."""
    labels: list[Any] = list(classes.tolist())
    return labels[1:2] if len(labels) == 2 else labels


# -- terms -----------------------------------------------------------------------------------

def term_features(term: Term) -> list[int]:
    """The input features a term reads, in order of first use."""
    if term.kind in ("rule", "leaf"):
        used = term.conditions if term.kind == "rule" else \
            [(f, v) for f, v, _ in getattr(term, "splits", [])]
        seen: list[int] = []
        for feature, _ in used:
            if feature not in seen:
                seen.append(feature)
        return seen
    return [term.feature]


def _raw_edge(feature: FeatureCoding, edge: float) -> float:
    """The smallest raw value whose scaled value ``(x - bin_min) / bin_range`` reaches ``edge``.

    Bin numbers compare scaled values with the edges, and an edge is often a
    data value, so ``edge * bin_range + bin_min`` can land an ulp beside the
    raw value that starts the bin. The scaling is monotone in x: step to the
    first raw value the binning puts at or above the edge.
    """
    x = edge * feature.bin_range + feature.bin_min
    if not (math.isfinite(x) and feature.bin_range > 0):
        return x

    def reaches(v: float) -> bool:
        return (v - feature.bin_min) / feature.bin_range >= edge

    for _ in range(64):
        if reaches(x):
            below = math.nextafter(x, -math.inf)
            if not reaches(below):
                break
            x = below
        else:
            x = math.nextafter(x, math.inf)
    return x


def bin_bounds(feature: FeatureCoding, number: int) -> tuple[float, float]:
    """The raw-unit interval [low, high) of a 1-based bin, exactly as the binning reads it:
    -inf below the first bin, +inf above the last."""
    low, high = feature.bin_interval(number)
    if math.isfinite(low):
        low = _raw_edge(feature, feature.bin_edges[number - 1])
    if math.isfinite(high):
        high = _raw_edge(feature, feature.bin_edges[number])
    return low, high


def _bin_condition(feature: FeatureCoding, number: int) -> tuple[str, dict[str, Any]]:
    low, high = bin_bounds(feature, number)
    data = {"feature": feature.name, "op": "in", "low": low, "high": high}
    if math.isinf(low) and math.isinf(high):
        return f"{feature.name} is not missing", data
    if math.isinf(low):
        return f"{feature.name} < {format_number(high)}", data
    if math.isinf(high):
        return f"{feature.name} >= {format_number(low)}", data
    return f"{feature.name} in [{format_number(low)}, {format_number(high)})", data


def _leaf_conditions(term: Term, coding: list[FeatureCoding]) -> list[tuple[str, dict[str, Any]]]:
    """A tree leaf's path: per numeric feature one bound or interval, per categorical
    split "=" or "!="; the left side of a split ("<", "!=") also takes missing values."""
    out: list[tuple[str, dict[str, Any]]] = []
    bounds: dict[int, dict[int, float]] = {}
    for feature, value, side in getattr(term, "splits", []):
        coding_j = coding[feature]
        if coding_j.categorical:
            label = coding_j.categories[int(value)]
            if side == 1:
                out.append((f"{coding_j.name} = {label}",
                            {"feature": coding_j.name, "op": "=", "value": label}))
            else:
                out.append((f"{coding_j.name} != {label} (or missing)",
                            {"feature": coding_j.name, "op": "!=", "value": label,
                             "or_missing": True}))
            continue
        if feature not in bounds:
            bounds[feature] = {}
            out.append(("", {"feature": feature}))  # filled below, in order of first use
        bounds[feature][int(side)] = float(value)
    for index, (text, data) in enumerate(out):
        if text:
            continue
        feature = data["feature"]
        name = coding[feature].name
        low, high = bounds[feature].get(1), bounds[feature].get(0)
        if low is not None and high is not None:
            out[index] = (f"{name} in [{format_number(low)}, {format_number(high)})",
                          {"feature": name, "op": "in", "low": low, "high": high})
        elif high is not None:
            out[index] = (f"{name} < {format_number(high)} (or missing)",
                          {"feature": name, "op": "<", "value": high, "or_missing": True})
        elif low is not None:
            out[index] = (f"{name} >= {format_number(low)}",
                          {"feature": name, "op": ">=", "value": low})
    return out


def _conditions(term: Term, coding: list[FeatureCoding]) -> list[tuple[str, dict[str, Any]]]:
    """Each condition of a rule, threshold, category or leaf term as text and as data."""
    if term.kind == "leaf":
        return _leaf_conditions(term, coding)
    if term.kind == "category":
        feature = coding[term.feature]
        label = feature.categories[int(term.value)]
        return [(f"{feature.name} = {label}", {"feature": feature.name, "op": "=", "value": label})]
    if term.kind == "threshold":
        feature = coding[term.feature]
        return [(f"{feature.name} > {format_number(term.value)}",
                 {"feature": feature.name, "op": ">", "value": float(term.value)})]
    if term.kind == "rule":
        out = []
        for j, value in term.conditions:
            feature = coding[j]
            if feature.categorical:
                label = feature.categories[value]
                out.append((f"{feature.name} = {label}",
                            {"feature": feature.name, "op": "=", "value": label}))
            else:
                out.append(_bin_condition(feature, value))
        return out
    raise ValueError(f"a {term.kind} term has no conditions")


def _linear_data(feature: FeatureCoding) -> dict[str, Any]:
    return {"feature": feature.name, "op": "linear", "center": float(feature.mean),
            "scale": float(feature.scale), "low": float(feature.low), "high": float(feature.high)}


def term_label(term: Term, coding: list[FeatureCoding]) -> str:
    """A short name of the term: its conditions, or the feature of a linear term."""
    if term.kind == "linear":
        feature = coding[term.feature]
        return f"{feature.name} (linear)"
    return " AND ".join(text for text, _ in _conditions(term, coding)) or "(all rows)"


def _effect(coef: FloatArray, outputs: list[Any]) -> str:
    """The coefficients as log-odds: one number for two classes, one per class otherwise."""
    if len(outputs) == 1:
        return f"{_signed(coef[0])} log-odds"
    parts = ", ".join(f"{_signed(c)} for {_class_name(label)}" for c, label in zip(coef, outputs))
    return f"log-odds {parts}"


def term_text(term: Term, coding: list[FeatureCoding], coef: FloatArray, outputs: list[Any],
              support: float) -> str:
    """The term as a sentence with its coefficients (per class) and support."""
    if term.kind == "linear":
        feature = coding[term.feature]
        per_unit = np.asarray(coef, dtype=np.float64) / feature.scale
        body = (f"{_effect(per_unit, outputs)} per unit of {feature.name} above "
                f"{format_number(feature.mean)} ({feature.name} clipped to "
                f"[{format_number(feature.low)}, {format_number(feature.high)}])")
    else:
        body = f"IF {term_label(term, coding)} THEN {_effect(coef, outputs)}"
    return f"{body} (support {_percent(support)})"


# -- the model as text and as a table -------------------------------------------------------

def model_text(model: FittedModel, classes: np.ndarray[Any, Any], title: str) -> str:
    """The fitted model as a person reads it: intercept, then every term by importance."""
    outputs = output_labels(classes)
    n_terms = len(model.terms)
    if len(outputs) == 1:
        reading = (f"log-odds of {_class_name(outputs[0])} against "
                   f"{_class_name(classes.tolist()[0])}")
    else:
        reading = "log-odds of each class against the rest"
    lines = [f"{title}: {n_terms} term{'s' if n_terms != 1 else ''} on {len(model.coding)} "
             f"features; {reading}",
             f"intercept: {_effect(model.intercept, outputs)}"]
    width = len(str(n_terms))
    for t, term in enumerate(model.terms):
        text = term_text(term, model.coding, model.coef[t], outputs, float(model.support[t]))
        lines.append(f"{t + 1:>{width}}. {text}")
    lines.extend(f"note: {note}" for note in model.notes)
    return "\n".join(lines)


def rule_table(model: FittedModel, classes: np.ndarray[Any, Any]) -> list[dict[str, Any]]:
    """One dict per term, in the model's order (by importance)."""
    outputs = output_labels(classes)
    rows = []
    for t, term in enumerate(model.terms):
        if term.kind == "linear":
            conditions = [_linear_data(model.coding[term.feature])]
        else:
            conditions = [data for _, data in _conditions(term, model.coding)]
        rows.append({
            "term": term_label(term, model.coding),
            "kind": term.kind,
            "features": [model.coding[j].name for j in term_features(term)],
            "coef": {label: float(c) for label, c in zip(outputs, model.coef[t])},
            "support": float(model.support[t]),
            "importance": float(model.importance[t]),
            "text": term_text(term, model.coding, model.coef[t], outputs,
                              float(model.support[t])),
            "conditions": conditions,
        })
    return rows


def rules_frame(rows: list[dict[str, Any]], classes: np.ndarray[Any, Any]) -> Any:
    """The rule table as a pandas DataFrame: one ``coef_<class>`` column per class."""
    try:
        import pandas as pd
    except ImportError as error:
        raise ImportError(
            "get_rules(as_frame=True) needs pandas; install pandas or call get_rules() for a "
            "list of dicts"
        ) from error
    outputs = output_labels(classes)
    columns = ["term", "kind", "features", *[f"coef_{label}" for label in outputs],
               "support", "importance", "text", "conditions"]
    records = []
    for row in rows:
        record = {key: row[key] for key in ("term", "kind", "features", "support", "importance",
                                            "text", "conditions")}
        for label in outputs:
            record[f"coef_{label}"] = row["coef"][label]
        records.append(record)
    return pd.DataFrame.from_records(records, columns=columns)


def feature_importances(model: FittedModel, n_features: int) -> FloatArray:
    """Per input feature, normalised to sum to 1 (all zero for a model of its intercept):
    a term's importance is shared equally among the features it reads."""
    out = np.zeros(n_features)
    for t, term in enumerate(model.terms):
        features = term_features(term)
        for j in features:
            out[j] += float(model.importance[t]) / len(features)
    total = out.sum()
    return out / total if total > 0 else out


# -- rows ------------------------------------------------------------------------------------

def apply_terms(model: FittedModel, encoded: list[np.ndarray[Any, Any]]) -> sp.csr_matrix:
    """Rows x terms, CSR int8: 1 where the term is non-zero on the row."""
    n = len(encoded[0])
    blocks = []
    for start in range(0, n, BLOCK_ROWS):
        rows = slice(start, min(n, start + BLOCK_ROWS))
        values = term_matrix(model.terms, [column[rows] for column in encoded], model.coding)
        blocks.append(sp.csr_matrix((values != 0).astype(np.int8)))
    if not blocks:
        return sp.csr_matrix((0, len(model.terms)), dtype=np.int8)
    out = sp.vstack(blocks, format="csr") if len(blocks) > 1 else blocks[0]
    return sp.csr_matrix(out, shape=(n, len(model.terms)), dtype=np.int8)


@dataclass
class LocalExplanation:
    """Which terms fire on each row and what they add to each output's log-odds.

    For every row ``i`` and output ``k``, starting from ``intercept[k]`` and
    adding ``contributions[i, t, k]`` for ``t = 0, 1, ...`` in term order
    gives ``decision[i, k]`` exactly, and ``decision`` is the estimator's
    ``decision_function`` (as a column for two classes) bit for bit. Terms
    that do not fire contribute 0, so adding only the fired terms, in order,
    gives the same value.

    Attributes
    ----------
    outputs : list
        The class each output is the log-odds of (the second class for two classes).
    terms : list of str
        Each term's short name, in the model's order.
    intercept : ndarray of shape (n_outputs,)
        The model's intercept per output.
    values : ndarray of shape (n_rows, n_terms)
        The terms' values (1/0 for rules, thresholds and categories; the
        centred, scaled feature for linear terms).
    contributions : ndarray of shape (n_rows, n_terms, n_outputs)
        Each term's coefficient times its value, per row and output.
    decision : ndarray of shape (n_rows, n_outputs)
        The rows' decision values, as the estimator computes them.
    """

    outputs: list[Any]
    terms: list[str]
    intercept: FloatArray
    values: FloatArray
    contributions: FloatArray
    decision: FloatArray

    def __len__(self) -> int:
        return int(self.values.shape[0])

    @property
    def fires(self) -> np.ndarray[Any, np.dtype[np.bool_]]:
        """Whether each term is non-zero on each row.

        Returns
        -------
        ndarray of bool, shape (n_rows, n_terms)
            True where the term fires.
        """
        return np.asarray(self.values != 0)

    def fired(self, row: int) -> list[int]:
        """The indices of the terms that fire on one row, in term order.

        Parameters
        ----------
        row : int
            The row's position in the explained rows.

        Returns
        -------
        list of int
            Indices into ``terms``.
        """
        return [int(t) for t in np.flatnonzero(self.values[row] != 0)]

    def row(self, row: int) -> list[dict[str, Any]]:
        """One row's fired terms, in term order.

        Parameters
        ----------
        row : int
            The row's position in the explained rows.

        Returns
        -------
        list of dict
            Per fired term: ``term`` (its name), ``index``, ``value`` and
            ``contribution`` (a dict from output class to log-odds).
        """
        return [{"term": self.terms[t], "index": t, "value": float(self.values[row, t]),
                 "contribution": {label: float(c) for label, c in
                                  zip(self.outputs, self.contributions[row, t])}}
                for t in self.fired(row)]


def explain_rows(model: FittedModel, encoded: list[np.ndarray[Any, Any]],
                 classes: np.ndarray[Any, Any]) -> LocalExplanation:
    """Per row, each term's value and contribution, added up as the decision values are."""
    n = len(encoded[0])
    n_terms, n_outputs = model.coef.shape
    values = np.empty((n, n_terms))
    contributions = np.empty((n, n_terms, n_outputs))
    decision = np.empty((n, n_outputs))
    for start in range(0, n, BLOCK_ROWS):
        rows = slice(start, min(n, start + BLOCK_ROWS))
        block = term_matrix(model.terms, [column[rows] for column in encoded], model.coding)
        values[rows] = block
        for k in range(n_outputs):
            part = block * model.coef[:, k]
            contributions[rows, :, k] = part
            decision[rows, k] = add_up(float(model.intercept[k]), part)
    return LocalExplanation(output_labels(classes), [term_label(t, model.coding) for t in model.terms],
                            np.array(model.intercept, dtype=np.float64), values, contributions,
                            decision)
