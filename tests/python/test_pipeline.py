"""The complete fit path on scikit-learn's breast-cancer table: prepare, mine,
build the training and test pattern matrices, fit a model on them."""

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import train_test_split

import _vormik_core as vc


@pytest.fixture(scope="module")
def fitted():
    data = load_breast_cancer()
    X_tr, X_te, y_tr, y_te = train_test_split(
        data.data, data.target, test_size=0.3, random_state=0, stratify=data.target
    )
    flags = np.zeros(X_tr.shape[1], np.uint8)
    td = vc.prepare_transactions(X_tr, y_tr, -1, list(data.feature_names), flags, flags, None)
    patterns = vc.mine_patterns(td, y_tr, 2, 100, 2, 0.0, 0.0)
    return X_tr, X_te, y_tr, y_te, td, patterns


def as_matrix(csr, n_rows, n_cols):
    indptr, indices = csr
    return sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(n_rows, n_cols))


def single_items(td):
    out = []
    for item in sorted(td.item_map):
        entry = vc.PatternEntry.__new__(vc.PatternEntry)
        entry.__setstate__((1.0, [item], 0.0))
        out.append(entry)
    return out


def test_training_matrix_is_the_containment_relation(fitted):
    X_tr, _, y_tr, _, td, patterns = fitted
    assert len(patterns) == 100 and all(1 <= len(p.items) <= 2 for p in patterns)
    holds = [{i for i, _ in row} for row in td.transactions]
    expected = np.array([[set(p.items) <= h for p in patterns] for h in holds])
    M = as_matrix(vc.build_train_matrix_csr(td, patterns), len(y_tr), len(patterns))
    np.testing.assert_array_equal(M.toarray().astype(bool), expected)


@pytest.mark.parametrize("which", ["mined", "single items"])
def test_test_path_on_training_rows_reproduces_training_matrix(fitted, which):
    X_tr, _, _, _, td, patterns = fitted
    pats = patterns if which == "mined" else single_items(td)
    train = vc.build_train_matrix_csr(td, pats)
    test = vc.build_test_matrix_csr(X_tr, td, None, pats)
    for a, b in zip(train, test):
        np.testing.assert_array_equal(a, b)


def test_fit_on_pattern_matrix_beats_chance(fitted):
    _, X_te, y_tr, y_te, td, patterns = fitted
    M_tr = as_matrix(vc.build_train_matrix_csr(td, patterns), len(y_tr), len(patterns))
    M_te = as_matrix(vc.build_test_matrix_csr(X_te, td, None, patterns), len(y_te),
                     len(patterns))
    model = LogisticRegression(max_iter=5000).fit(M_tr, y_tr)
    majority = max(np.mean(y_te), 1 - np.mean(y_te))
    assert model.score(M_te, y_te) > majority
    assert roc_auc_score(y_te, model.predict_proba(M_te)[:, 1]) > 0.7
