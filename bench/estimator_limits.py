"""Limits of one VORMIKClassifier fit and of row-at-a-time prediction, on one thread.

Figures (benchkit lines; baseline: scikit-learn's LogisticRegression on the
same rows, one-hot categories through a sparse OneHotEncoder):

    levels 10k fit       10,000 rows, one categorical column of 10,000 levels
                         (each on one row) and one numeric column; peak_MiB is the
                         resident growth of our fit (target: under 200 MiB)
    wide 200x1000 fit    200 rows x 1,000 numeric columns (target: under 10 s)
    wide 20x2000 fit     20 rows x 2,000 numeric columns
    predict 1000 rows    1,000 calls of predict_proba on one row of a model
                         fitted on the breast cancer table

ratio = baseline_s / ours_s as everywhere in bench/.
"""

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.compose import make_column_transformer  # noqa: E402
from sklearn.datasets import load_breast_cancer  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import OneHotEncoder, StandardScaler  # noqa: E402

from benchkit import header, line, measure  # noqa: E402
from vormik import VORMIKClassifier  # noqa: E402


def levels_table(n=10_000, levels=10_000, seed=0):
    rng = np.random.default_rng(seed)
    codes = rng.permutation(n) % levels  # every level present
    x = rng.normal(size=n)
    y = ((codes % 3 == 0) + x + rng.normal(size=n) > 0.8).astype(int)
    frame = pd.DataFrame({"level": pd.Series([f"L{c}" for c in codes], dtype="category"),
                          "x": x})
    return frame, y


def wide_table(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = (X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=n) > 0).astype(int)
    return X, y


def main():
    header()
    frame, y = levels_table()
    ours_s, peak, _ = measure(lambda: VORMIKClassifier(n_jobs=1).fit(frame, y))
    baseline = make_pipeline(make_column_transformer(
        (OneHotEncoder(handle_unknown="ignore"), ["level"]), (StandardScaler(), ["x"])),
        LogisticRegression(max_iter=5000))
    base_s, _, _ = measure(lambda: baseline.fit(frame, y))
    line("levels 10k fit", ours_s, base_s, peak)
    for n, p in ((200, 1000), (20, 2000)):
        X, y = wide_table(n, p)
        ours_s, peak, _ = measure(lambda: VORMIKClassifier(n_jobs=1).fit(X, y))
        base_s, _, _ = measure(lambda: LogisticRegression(max_iter=5000).fit(X, y))
        line(f"wide {n}x{p} fit", ours_s, base_s, peak)
    X, y = load_breast_cancer(return_X_y=True)
    model = VORMIKClassifier(n_jobs=1, random_state=0).fit(X, y)
    reference = make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000)).fit(X, y)
    row = X[:1]

    def rows(estimator):
        return lambda: [estimator.predict_proba(row) for _ in range(1000)]

    ours_s, peak, _ = measure(rows(model), repeat=3)
    base_s, _, _ = measure(rows(reference), repeat=3)
    line("predict 1000 rows", ours_s, base_s, peak)


if __name__ == "__main__":
    main()
