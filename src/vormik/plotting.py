"""Pictures of a fitted model, in scikit-learn's display style.

Each display keeps the numbers it draws as attributes, is made by
``from_estimator(...)`` and drawn (again) by ``plot(ax=...)``; after drawing,
``ax_``, ``figure_`` and the drawn artists are set on it. matplotlib is
imported only when a display is drawn: install it with ``pip install
'vormik[plot]'``.

- `TermImportanceDisplay`: the terms' importances as bars, labelled with the
  terms' conditions.
- `LocalExplanationDisplay`: one row as a waterfall from the intercept,
  through the contributions of the terms that fire, to its decision value.
- `TreeLeavesDisplay`: the leaves of a tree model (``model="tree"``), each
  with its rule, its share of the training rows and its class share.
"""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np

__all__ = ["TermImportanceDisplay", "LocalExplanationDisplay", "TreeLeavesDisplay"]

_POSITIVE = "#c0392b"
_NEGATIVE = "#2471a3"
_NEUTRAL = "#7f8c8d"


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError(
            "vormik.plotting needs matplotlib, which is not installed; install the plot extra: "
            "pip install 'vormik[plot]'"
        ) from error
    return plt


def _axes(ax: Any) -> tuple[Any, Any]:
    if ax is None:
        _, ax = _pyplot().subplots()
    else:
        _pyplot()
    return ax, ax.figure


def _count(value: Any, name: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"{name} must be a positive integer or None, got {value!r}")
    return int(value)


class TermImportanceDisplay:
    """The terms' importances as horizontal bars, the most important on top.

    A term's importance is the mean absolute change it makes to the log-odds
    over the training rows (averaged over the classes). For two classes a bar
    is red where the term raises the log-odds of the second class and blue
    where it lowers them.

    Parameters
    ----------
    importances : array-like of shape (n_terms,)
        The terms' importances.
    labels : list of str
        The terms' conditions (or feature, for a linear term).
    signs : array-like of shape (n_terms,), default=None
        The sign of each term's coefficient (two classes only); None draws
        every bar in grey.
    estimator_name : str, default=None
        Shown in the title.

    Attributes
    ----------
    ax_ : matplotlib.axes.Axes
        The axes drawn on.
    figure_ : matplotlib.figure.Figure
        The figure drawn on.
    bars_ : matplotlib.container.BarContainer
        The bars, one patch per term.

    See Also
    --------
    LocalExplanationDisplay : One row's explanation as a waterfall.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> from sklearn.datasets import load_breast_cancer
    >>> from vormik import VORMIKClassifier
    >>> from vormik.plotting import TermImportanceDisplay
    >>> X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    >>> model = VORMIKClassifier(max_terms=5, random_state=0).fit(X, y)
    >>> display = TermImportanceDisplay.from_estimator(model)
    >>> len(display.bars_) == model.n_terms_
    True
    """

    def __init__(self, importances: Any, labels: list[str], *, signs: Any = None,
                 estimator_name: str | None = None) -> None:
        self.importances = np.asarray(importances, dtype=np.float64)
        self.labels = list(labels)
        self.signs = None if signs is None else np.asarray(signs, dtype=np.float64)
        self.estimator_name = estimator_name

    @classmethod
    def from_estimator(cls, estimator: Any, *, max_terms: int | None = 20, ax: Any = None
                       ) -> TermImportanceDisplay:
        """Draw the most important terms of a fitted estimator.

        Parameters
        ----------
        estimator : VORMIKClassifier
            A fitted estimator.
        max_terms : int or None, default=20
            How many terms to draw, the most important first (None: every term).
        ax : matplotlib.axes.Axes, default=None
            The axes to draw on (None: a new figure).

        Returns
        -------
        TermImportanceDisplay
            The display, drawn.
        """
        limit = _count(max_terms, "max_terms")
        rows = estimator.get_rules()[:limit]
        signs = None
        if len(estimator.classes_) == 2:
            signs = [np.sign(next(iter(row["coef"].values()))) for row in rows]
        display = cls([row["importance"] for row in rows], [row["term"] for row in rows],
                      signs=signs, estimator_name=type(estimator).__name__)
        return display.plot(ax=ax)

    def plot(self, ax: Any = None) -> TermImportanceDisplay:
        """Draw the bars.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, default=None
            The axes to draw on (None: a new figure).

        Returns
        -------
        TermImportanceDisplay
            The display, with ``ax_``, ``figure_`` and ``bars_`` set.
        """
        ax, figure = _axes(ax)
        n = len(self.importances)
        if self.signs is None:
            colours = [_NEUTRAL] * n
        else:
            colours = [_POSITIVE if s > 0 else _NEGATIVE for s in self.signs]
        positions = np.arange(n)
        self.bars_ = ax.barh(positions, self.importances, color=colours)
        ax.set_yticks(positions, self.labels)
        ax.invert_yaxis()
        ax.set_xlabel("importance (mean |change in log-odds|)")
        title = "Term importance"
        ax.set_title(f"{title}: {self.estimator_name}" if self.estimator_name else title)
        if self.signs is not None and n:
            from matplotlib.patches import Patch

            ax.legend(handles=[Patch(color=_POSITIVE, label="raises the log-odds"),
                               Patch(color=_NEGATIVE, label="lowers the log-odds")],
                      loc="lower right", fontsize="small")
        if n == 0:
            ax.text(0.5, 0.5, "no terms: the model is its intercept", ha="center",
                    va="center", transform=ax.transAxes)
        self.ax_, self.figure_ = ax, figure
        return self


class LocalExplanationDisplay:
    """One row's decision value as a waterfall.

    The bars are the intercept, then each fired term's contribution (largest
    first; the rest summed into one step), then the decision value.

    Parameters
    ----------
    intercept : float
        The intercept of ``output``.
    contributions : array-like of shape (n_steps,)
        The contributions drawn, in drawing order.
    labels : list of str
        A label per contribution.
    decision_value : float
        The row's decision value (log-odds of ``output``).
    output : class label, default=None
        The class whose log-odds are explained.
    estimator_name : str, default=None
        Shown in the title.

    Attributes
    ----------
    ax_ : matplotlib.axes.Axes
        The axes drawn on.
    figure_ : matplotlib.figure.Figure
        The figure drawn on.
    bars_ : matplotlib.container.BarContainer
        The bars: the intercept, one per step, the decision value.

    See Also
    --------
    TermImportanceDisplay : The terms' importances over the training rows.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> from sklearn.datasets import load_breast_cancer
    >>> from vormik import VORMIKClassifier
    >>> from vormik.plotting import LocalExplanationDisplay
    >>> X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    >>> model = VORMIKClassifier(max_terms=5, random_state=0).fit(X, y)
    >>> display = LocalExplanationDisplay.from_estimator(model, X.iloc[:1])
    >>> bool(abs(display.decision_value - model.decision_function(X.iloc[:1])[0]) < 1e-12)
    True
    """

    def __init__(self, intercept: float, contributions: Any, labels: list[str],
                 decision_value: float, *, output: Any = None,
                 estimator_name: str | None = None) -> None:
        self.intercept = float(intercept)
        self.contributions = np.asarray(contributions, dtype=np.float64)
        self.labels = list(labels)
        self.decision_value = float(decision_value)
        self.output = output
        self.estimator_name = estimator_name

    @classmethod
    def from_estimator(cls, estimator: Any, X_row: Any, *, output: Any = None,
                       max_terms: int | None = 10, ax: Any = None) -> LocalExplanationDisplay:
        """Draw the waterfall of one row of a fitted estimator.

        Parameters
        ----------
        estimator : VORMIKClassifier
            A fitted estimator.
        X_row : array-like or table
            One row: a table of one row, or a 1-D array.
        output : class label, default=None
            The class whose log-odds to explain (None: the second class for
            two classes, else the row's predicted class).
        max_terms : int or None, default=10
            How many of the fired terms to draw, the largest contributions
            first; the rest are summed into one step (None: every term).
        ax : matplotlib.axes.Axes, default=None
            The axes to draw on (None: a new figure).

        Returns
        -------
        LocalExplanationDisplay
            The display, drawn.
        """
        limit = _count(max_terms, "max_terms")
        if isinstance(X_row, np.ndarray) and X_row.ndim == 1:
            X_row = X_row.reshape(1, -1)
        explanation = estimator.explain_local(X_row)
        if len(explanation) != 1:
            raise ValueError(f"X_row must hold exactly one row, got {len(explanation)}")
        outputs = explanation.outputs
        if output is None:
            output = outputs[0] if len(outputs) == 1 else \
                outputs[int(np.argmax(explanation.decision[0]))]
        matches = [k for k, label in enumerate(outputs) if label == output]
        if not matches:
            raise ValueError(f"output must be one of {outputs!r}, got {output!r}")
        k = matches[0]
        contributions = explanation.contributions[0, :, k]
        fired = [t for t in explanation.fired(0) if contributions[t] != 0]
        fired.sort(key=lambda t: -abs(contributions[t]))
        shown = fired if limit is None else fired[:limit]
        steps = [float(contributions[t]) for t in shown]
        labels = [explanation.terms[t] for t in shown]
        rest = fired[len(shown):]
        if rest:
            steps.append(float(sum(contributions[t] for t in rest)))
            labels.append(f"{len(rest)} other term{'s' if len(rest) != 1 else ''}")
        display = cls(float(explanation.intercept[k]), steps, labels,
                      float(explanation.decision[0, k]), output=output,
                      estimator_name=type(estimator).__name__)
        return display.plot(ax=ax)

    def plot(self, ax: Any = None) -> LocalExplanationDisplay:
        """Draw the waterfall.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, default=None
            The axes to draw on (None: a new figure).

        Returns
        -------
        LocalExplanationDisplay
            The display, with ``ax_``, ``figure_`` and ``bars_`` set.
        """
        ax, figure = _axes(ax)
        starts = [0.0]
        widths = [self.intercept]
        colours = [_NEUTRAL]
        running = self.intercept
        for step in self.contributions:
            starts.append(running)
            widths.append(float(step))
            colours.append(_POSITIVE if step > 0 else _NEGATIVE)
            running += float(step)
        starts.append(0.0)
        widths.append(self.decision_value)
        colours.append(_NEUTRAL)
        labels = ["intercept", *self.labels, "decision value"]
        positions = np.arange(len(labels))
        self.bars_ = ax.barh(positions, widths, left=starts, color=colours)
        for y, (start, width) in enumerate(zip(starts, widths)):
            text = f"{width:+.3g}" if 0 < y < len(labels) - 1 else f"{width:.3g}"
            ax.annotate(text, (start + width, y), xytext=(3 if width >= 0 else -3, 0),
                        textcoords="offset points", ha="left" if width >= 0 else "right",
                        va="center", fontsize="small")
        ax.set_yticks(positions, labels)
        ax.invert_yaxis()
        ax.axvline(0.0, color="black", linewidth=0.8)
        ax.use_sticky_edges = False  # the steps start mid-axis: let the margin pass them
        ax.margins(x=0.15, y=0.02)
        if self.output is None:
            what = "log-odds"
        else:
            name = self.output if isinstance(self.output, str) else f"class {self.output}"
            what = f"log-odds of {name}"
        ax.set_xlabel(what)
        title = "Explanation of one row"
        ax.set_title(f"{title}: {self.estimator_name}" if self.estimator_name else title)
        self.ax_, self.figure_ = ax, figure
        return self


class TreeLeavesDisplay:
    """The leaves of one class's tree, one bar per leaf.

    Per leaf: its rule (the path from the root), the share of the training
    rows it holds, and the (smoothed) share of the class in it.

    A leaf's coefficient is the log-odds of its class share, so the share drawn is
    ``1 / (1 + exp(-coefficient))``. For two classes the tree is that of the second
    class; for more, each class has its own tree (its leaves are the terms with a
    non-zero coefficient for the class).

    Parameters
    ----------
    labels : list of str
        The leaves' rules.
    class_shares : array-like of shape (n_leaves,)
        The share of ``output`` in each leaf.
    supports : array-like of shape (n_leaves,)
        Each leaf's share of the training rows.
    output : class label, default=None
        The class whose tree is drawn.
    estimator_name : str, default=None
        Shown in the title.

    Attributes
    ----------
    ax_ : matplotlib.axes.Axes
        The axes drawn on.
    figure_ : matplotlib.figure.Figure
        The figure drawn on.
    bars_ : matplotlib.container.BarContainer
        The bars of the class shares, one patch per leaf.

    See Also
    --------
    TermImportanceDisplay : The terms' importances over the training rows.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> from sklearn.datasets import load_breast_cancer
    >>> from vormik import VORMIKClassifier
    >>> from vormik.plotting import TreeLeavesDisplay
    >>> X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    >>> tree = VORMIKClassifier(model="tree", max_leaves=4, random_state=0).fit(X, y)
    >>> display = TreeLeavesDisplay.from_estimator(tree)
    >>> len(display.labels) <= 4
    True
    """

    def __init__(self, labels: list[str], class_shares: Any, supports: Any, *,
                 output: Any = None, estimator_name: str | None = None) -> None:
        self.labels = list(labels)
        self.class_shares = np.asarray(class_shares, dtype=np.float64)
        self.supports = np.asarray(supports, dtype=np.float64)
        self.output = output
        self.estimator_name = estimator_name

    @classmethod
    def from_estimator(cls, estimator: Any, *, output: Any = None, ax: Any = None
                       ) -> TreeLeavesDisplay:
        """Draw the leaves of one class's tree of a fitted estimator.

        Parameters
        ----------
        estimator : VORMIKClassifier
            An estimator fitted with ``model="tree"``.
        output : class label, default=None
            The class whose tree to draw (None: the second class for two
            classes, else the first).
        ax : matplotlib.axes.Axes, default=None
            The axes to draw on (None: a new figure).

        Returns
        -------
        TreeLeavesDisplay
            The display, drawn.
        """
        rules = [row for row in estimator.get_rules() if row["kind"] == "leaf"]
        if not rules:
            raise ValueError("the estimator has no tree leaves; fit it with model='tree'")
        outputs = list(rules[0]["coef"])
        if output is None:
            output = outputs[0]
        if output not in outputs:
            raise ValueError(f"output must be one of {outputs!r}, got {output!r}")
        if len(outputs) > 1:
            rules = [row for row in rules if row["coef"][output] != 0]
        coef = np.array([row["coef"][output] for row in rules], dtype=np.float64)
        display = cls([row["term"] for row in rules], 1.0 / (1.0 + np.exp(-coef)),
                      [row["support"] for row in rules], output=output,
                      estimator_name=type(estimator).__name__)
        return display.plot(ax=ax)

    def plot(self, ax: Any = None) -> TreeLeavesDisplay:
        """Draw one bar per leaf.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, default=None
            The axes to draw on (None: a new figure).

        Returns
        -------
        TreeLeavesDisplay
            The display, with ``ax_``, ``figure_`` and ``bars_`` set.
        """
        ax, figure = _axes(ax)
        positions = np.arange(len(self.labels))
        self.bars_ = ax.barh(positions, self.class_shares, color=_POSITIVE)
        ax.barh(positions, 1.0 - self.class_shares, left=self.class_shares, color="#d5d8dc")
        for y, (share, support) in enumerate(zip(self.class_shares, self.supports)):
            ax.annotate(f"{100 * share:.0f} % of class, {100 * support:.1f} % of rows",
                        (0.01, y), va="center", fontsize="small", color="white"
                        if share > 0.45 else "black")
        ax.set_yticks(positions, self.labels)
        ax.invert_yaxis()
        ax.set_xlim(0.0, 1.0)
        name = self.output if isinstance(self.output, str) or self.output is None \
            else f"class {self.output}"
        ax.set_xlabel(f"share of {name} in the leaf" if name is not None else "class share")
        title = "Tree leaves"
        ax.set_title(f"{title}: {self.estimator_name}" if self.estimator_name else title)
        self.ax_, self.figure_ = ax, figure
        return self
