"""The main job: the complete fit path on a real table.

Loads scikit-learn's breast-cancer table, splits it into training and test
rows, prepares the training rows into a transaction database (automatic bin
counts), mines the top 100 patterns of up to two items, builds the training
and test pattern matrices in CSR form, fits a logistic regression on the
training pattern matrix, and compares it on the test rows with a logistic
regression on the standardised raw features. Then grows one leaf-wise
lookahead tree on the training pattern matrix beside the raw columns, prints
it as rules, and compares it on the test rows with scikit-learn's decision
tree of the same leaf budget.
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
from sklearn.tree import DecisionTreeClassifier

SEED = 0
K, L, G = 100, 2, 0.0
TREE_LEAVES = 12
TREE_PARAMS = dict(
    max_depth=6, max_leaf_nodes=TREE_LEAVES, min_samples_leaf=5, min_probe_leaf=2,
    random_state=SEED, greedy_stall_probe_ig=0.02, lookahead_min_probe_ig=0.05,
    lookahead_min_increment=0.03, lookahead_beam_width=64, lookahead_child_mode_shared=True,
    lookahead_ops=np.array([], np.int32), max_root_thresholds=7, min_weighted_probe_gain=0.01,
    raw_pair_fallback=True, raw_pair_max_candidates=400, aug_child_enabled=True,
    aug_child_max_candidates=100, use_statistical_acceptance=True, significance_alpha=0.05,
)
OP_SYMBOLS = {0: "|{a} - {b}|", 1: "{a} - {b}", 2: "{a} + {b}", 3: "{a} * {b}"}


def timed(stages, name, fn):
    start = time.perf_counter()
    result = fn()
    stages.append((name, time.perf_counter() - start))
    return result


def pattern_label(pattern, item_map):
    return " AND ".join(item_map[item] for item in pattern.items)


def column_label(index, labels, specs):
    if index < len(labels):
        return labels[index]
    column = specs[index - len(labels)]
    a, b = labels[column["a_idx"]], labels[column["b_idx"]]
    if column["is_binarized"]:
        a = f"[{a} > {column['a_threshold']:.4g}]"
        b = f"[{b} > {column['b_threshold']:.4g}]"
    return "(" + OP_SYMBOLS.get(column["op"], "op{op}({a}, {b})").format(a=a, b=b, op=column["op"]) + ")"


def tree_rules(tree, labels, leaf_shares):
    """One line per leaf: the conditions on its path and its class shares."""
    lines = []

    def walk(node, conditions):
        if tree["node_is_leaf"][node]:
            share, count = leaf_shares.get(node, (float("nan"), 0))
            rule = " AND ".join(conditions) or "(all rows)"
            lines.append(f"  leaf {node:3d} [{count:3d} rows, class 1 share {share:.2f}]  IF {rule}")
            return
        name = column_label(tree["node_feature_index"][node], labels, tree["synthetic_specs"])
        threshold = tree["node_threshold"][node]
        walk(tree["node_left"][node], conditions + [f"{name} <= {threshold:.4g}"])
        walk(tree["node_right"][node], conditions + [f"{name} > {threshold:.4g}"])

    walk(0, [])
    return lines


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

    # One lookahead tree on the pattern matrix beside the raw columns. Its
    # grow rows search the splits and its probe rows accept them; the
    # patterns are lookahead roots owned by the raw columns their items
    # come from.
    item_map = td.item_map
    labels = names + [pattern_label(entry, item_map) for entry in patterns]
    item_col = td.item_col
    owners = [[j] for j in range(p)] + [sorted({int(item_col[item - 1]) for item in entry.items})
                                        for entry in patterns]
    X_tree = np.hstack([X_train, M_train.toarray()])
    X_tree_test = np.hstack([X_test, M_test.toarray()])
    rows = np.random.default_rng(SEED).permutation(len(y_train))
    grow_rows = np.sort(rows[: int(0.7 * len(rows))]).astype(np.int64)
    probe_rows = np.sort(rows[int(0.7 * len(rows)):]).astype(np.int64)
    all_columns = np.arange(X_tree.shape[1], dtype=np.int32)
    tree = timed(stages, f"rpte_grow_tree (lookahead, {TREE_LEAVES} leaves)", lambda: vc.rpte_grow_tree(
        X_tree, y_train.astype(np.int8), grow_rows, probe_rows, all_columns,
        np.arange(p, dtype=np.int32), np.arange(p, X_tree.shape[1], dtype=np.int32), owners,
        *TREE_PARAMS.values()))
    train_leaf = np.asarray(tree["train_leaf_ids"])
    leaf_shares = {int(leaf): (float(y_train[train_leaf == leaf].mean()), int(np.sum(train_leaf == leaf)))
                   for leaf in np.unique(train_leaf)}
    test_leaf = timed(stages, "rpte_apply_tree (test rows)", lambda: vc.rpte_apply_tree(X_tree_test, tree))
    tree_proba = np.array([leaf_shares[int(leaf)][0] for leaf in test_leaf])
    sk_tree = timed(stages, f"DecisionTreeClassifier ({TREE_LEAVES} leaves)",
                    lambda: DecisionTreeClassifier(max_leaf_nodes=TREE_LEAVES, random_state=SEED)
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
    tree_accuracy = accuracy_score(y_test, (tree_proba > 0.5).astype(int))
    print(f"  {'lookahead tree':<30} accuracy {tree_accuracy:.4f}  "
          f"ROC AUC {roc_auc_score(y_test, tree_proba):.4f}")
    sk_proba = sk_tree.predict_proba(X_test)[:, 1]
    print(f"  {'DecisionTreeClassifier':<30} accuracy {accuracy_score(y_test, sk_tree.predict(X_test)):.4f}  "
          f"ROC AUC {roc_auc_score(y_test, sk_proba):.4f}")

    kinds = [entry["kind"] for entry in tree.get("growth_log", [])]
    print(f"\nlookahead tree: {len(kinds)} accepted splits ({kinds.count('lookahead')} lookahead), "
          f"{len(leaf_shares)} leaves, {len(tree.get('synthetic_specs', []))} synthetic columns; "
          f"grow {len(grow_rows)} rows, probe {len(probe_rows)} rows")
    if tree["is_fitted"]:
        for line in tree_rules(tree, labels, leaf_shares):
            print(line)


if __name__ == "__main__":
    main()
