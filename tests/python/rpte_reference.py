"""Plain-Python reference of the tree kernels and the greedy tree grower,
written from the definitions: entropies with the same fused multiply-adds,
every threshold of every column scored on its own, a heap of candidates, and
the same node numbering. Used by test_rpte_scoring.py and test_rpte_tree.py."""

import heapq
import math

import numpy as np
from scipy.special import gammaincc
from scipy.stats import chi2

LN2 = 0.6931471805599453


def entropy_bits(neg, pos):
    total = neg + pos
    if not total > 0:
        return 0.0
    h = 0.0
    if neg > 0:
        h = math.fma(-(neg / total), math.log2(neg / total), h)
    if pos > 0:
        h = math.fma(-(pos / total), math.log2(pos / total), h)
    return h


def gain_from_cells(cells):
    """Information gain in bits of a partition given as [(neg, pos), ...]."""
    n0 = 0.0
    n1 = 0.0
    for neg, pos in cells:
        n0 += neg
        n1 += pos
    n = n0 + n1
    parent = entropy_bits(n0, n1)
    conditional = 0.0
    for neg, pos in cells:
        c = neg + pos
        if c > 0:
            conditional = math.fma(c / n, entropy_bits(neg, pos), conditional)
    return max(parent - conditional, 0.0)


def cells_of(codes, y):
    cells = []
    for code in sorted(set(codes.tolist())):
        sel = codes == code
        cells.append((float(np.sum(y[sel] == 0)), float(np.sum(y[sel] != 0))))
    return cells


def partition_gain(codes, y):
    if len(y) == 0 or not (np.any(y == 0) and np.any(y != 0)):
        return 0.0
    return gain_from_cells(cells_of(codes, y))


def grow_greedy_reference(X, y, grow_rows, probe_rows, eligible, params):
    """Greedy-only growth (no lookahead is possible). Returns the node
    arrays, the growth log and the leaf id of every row of X."""
    nodes = []  # dicts: depth, grow, probe, path, leaf, feature, threshold, left, right
    probe_total = len(probe_rows)
    heap = []
    seq = [0]
    open_leaves = set()
    log = []

    def new_node(depth, grow, probe, path):
        nodes.append(dict(depth=depth, grow=np.asarray(grow, np.int64),
                          probe=np.asarray(probe, np.int64), path=path, leaf=True,
                          feature=-1, threshold=0.0, left=-1, right=-1))
        return len(nodes) - 1

    def greedy(leaf):
        node = nodes[leaf]
        G, P = node["grow"], node["probe"]
        columns = [c for c in eligible if c not in node["path"]]
        if not columns:
            return None
        yG = y[G]
        best = (-1.0, -1, 0.0)
        for c in columns:
            vals = X[G, c]
            xs = np.unique(vals[~np.isnan(vals)])
            for t in (xs[:-1] + xs[1:]) * 0.5:
                gain = partition_gain((t < vals).astype(np.int64), yG)
                if gain > best[0]:
                    best = (gain, c, t)
        gain, c, t = best
        if c < 0:
            return None
        right = t < X[G, c]
        if right.sum() < params["min_samples_leaf"] or (~right).sum() < params["min_samples_leaf"]:
            return None
        pright = t < X[P, c]
        if pright.sum() < params["min_probe_leaf"] or (~pright).sum() < params["min_probe_leaf"]:
            return None
        probe_gain = partition_gain(pright.astype(np.int64), y[P])
        cand = dict(leaf=leaf, depth=node["depth"], column=c, threshold=t, grow_gain=gain,
                    probe_gain=probe_gain,
                    weighted=probe_gain * len(P) / max(probe_total, 1),
                    significant=True, p_value=None)
        if params["use_statistical_acceptance"]:
            n = len(P)
            alpha = min(max(params["significance_alpha"] / max(len(columns), 1), 1e-300), 0.999999)
            cand["significant"] = probe_gain >= chi2.isf(alpha, 1) / (max(n, 1) * 2 * LN2)
            g = probe_gain * 2 * n * LN2
            cand["p_value"] = 1.0 if g <= 0 else float(np.clip(gammaincc(0.5, g / 2), 0, 1))
        return cand

    def evaluate(leaf):
        node = nodes[leaf]
        G, P = node["grow"], node["probe"]
        if node["depth"] >= params["max_depth"]:
            return
        if len(G) < 2 * params["min_samples_leaf"] or len(P) < 2 * params["min_probe_leaf"]:
            return
        if len(G) == 0 or len(set((y[G] != 0).tolist())) < 2 or len(set((y[P] != 0).tolist())) < 2:
            return
        cand = greedy(leaf)
        if cand is None or not cand["significant"]:
            return
        if cand["weighted"] < params["min_weighted_probe_gain"]:
            return
        heapq.heappush(heap, (-cand["weighted"], seq[0], cand))
        seq[0] += 1

    def split(leaf, column, threshold):
        node = nodes[leaf]
        node.update(leaf=False, feature=column, threshold=threshold)
        gr = threshold < X[node["grow"], column]
        pr = threshold < X[node["probe"], column]
        path = sorted(set(node["path"]) | {column})
        left = new_node(node["depth"] + 1, node["grow"][~gr], node["probe"][~pr], path)
        right = new_node(node["depth"] + 1, node["grow"][gr], node["probe"][pr], path)
        node.update(left=left, right=right)
        return [left, right]

    root = new_node(0, grow_rows, probe_rows, [])
    open_leaves.add(root)
    evaluate(root)
    while heap and len(open_leaves) < params["max_leaf_nodes"]:
        _, _, cand = heapq.heappop(heap)
        if cand["leaf"] not in open_leaves or len(open_leaves) + 1 > params["max_leaf_nodes"]:
            continue
        before = len(open_leaves)
        open_leaves.discard(cand["leaf"])
        children = split(cand["leaf"], cand["column"], cand["threshold"])
        open_leaves.update(children)
        log.append(dict(leaf_id=cand["leaf"], root_index=cand["column"], grow_gain=cand["grow_gain"],
                        probe_gain=cand["probe_gain"], weighted_probe_gain=cand["weighted"],
                        significance_p_value=cand["p_value"], leaf_count_before=before,
                        leaf_count_after=len(open_leaves)))
        for child in children:
            evaluate(child)

    leaf_ids = np.full(X.shape[0], -1, np.int64)
    for r in range(X.shape[0]):
        i = 0
        while not nodes[i]["leaf"]:
            i = nodes[i]["right"] if nodes[i]["threshold"] < X[r, nodes[i]["feature"]] else nodes[i]["left"]
        leaf_ids[r] = i
    return nodes, log, leaf_ids
