"""The main job: the complete fit path on a real table.

Loads scikit-learn's breast-cancer table, splits it into training and test
rows, prepares the training rows into a transaction database (automatic bin
counts), mines the top 100 patterns of up to two items, builds the training
and test pattern matrices in CSR form, fits a logistic regression on the
training pattern matrix, and compares it on the test rows with a logistic
regression on the standardised raw features.
"""

import time

import _vormik_core as vc
import numpy as np
import scipy.sparse as sp
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

SEED = 0
K, L, G = 100, 2, 0.0


def timed(stages, name, fn):
    start = time.perf_counter()
    result = fn()
    stages.append((name, time.perf_counter() - start))
    return result


def pattern_label(pattern, item_map):
    return " AND ".join(item_map[item] for item in pattern.items)


def main() -> None:
    stages = []
    data = load_breast_cancer()
    X_train, X_test, y_train, y_test = train_test_split(
        data.data, data.target, test_size=0.3, random_state=SEED, stratify=data.target
    )
    names = [str(name) for name in data.feature_names]
    p = X_train.shape[1]
    no_flags = np.zeros(p, np.uint8)

    td = timed(stages, "prepare_transactions (B=-1)", lambda: vc.prepare_transactions(
        X_train, y_train, -1, names, no_flags, no_flags, None))
    n_cls = int(y_train.max()) + 1
    patterns = timed(stages, f"mine_patterns (K={K}, L={L}, G={G})",
                     lambda: vc.mine_patterns(td, y_train, n_cls, K, L, G, 0.0))
    train_csr = timed(stages, "build_train_matrix_csr",
                      lambda: vc.build_train_matrix_csr(td, patterns))
    test_csr = timed(stages, "build_test_matrix_csr",
                     lambda: vc.build_test_matrix_csr(X_test, td, None, patterns))

    def as_matrix(csr, n_rows):
        indptr, indices = csr
        return sp.csr_matrix((np.ones(len(indices)), indices, indptr),
                             shape=(n_rows, len(patterns)))

    M_train = as_matrix(train_csr, len(y_train))
    M_test = as_matrix(test_csr, len(y_test))
    model = timed(stages, "LogisticRegression on patterns",
                  lambda: LogisticRegression(max_iter=5000).fit(M_train, y_train))
    raw_model = timed(stages, "LogisticRegression on raw features",
                      lambda: make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000))
                      .fit(X_train, y_train))

    print(vc.__doc__)
    print(f"data: breast cancer, {len(y_train)} training rows, {len(y_test)} test rows, "
          f"{p} columns; {len(td.item_iu)} items; OpenMP threads {vc.openmp_get_max_threads()}")
    print("\nstage times:")
    for name, seconds in stages:
        print(f"  {name:<40} {seconds * 1000:9.2f} ms")
    print("\nmatrix shapes:")
    print(f"  training pattern matrix {M_train.shape}, {M_train.nnz} entries")
    print(f"  test pattern matrix     {M_test.shape}, {M_test.nnz} entries")

    print("\nten best patterns by utility:")
    ranked = sorted(patterns, key=lambda e: (-e.utility, e.items))
    item_map = td.item_map
    for rank, entry in enumerate(ranked[:10], start=1):
        print(f"  {rank:2d}. utility {entry.utility:10.4f}  IG {entry.ig:.4f}  "
              f"{pattern_label(entry, item_map)}")

    print("\ntest results:")
    for name, fitted, X_eval in (("patterns", model, M_test),
                                 ("raw features (standardised)", raw_model, X_test)):
        proba = fitted.predict_proba(X_eval)[:, 1]
        accuracy = accuracy_score(y_test, fitted.predict(X_eval))
        auc = roc_auc_score(y_test, proba)
        print(f"  {name:<30} accuracy {accuracy:.4f}  ROC AUC {auc:.4f}")


if __name__ == "__main__":
    main()
