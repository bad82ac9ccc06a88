"""Plain-Python oracles of the augmented pair measures, written from their
definitions (entropies in bits with 1e-15 inside the logarithm), summed in
the same order as the definitions so that results compare exactly."""

import math

import numpy as np

OP_PREFIX = ["augmented_pair_prod__", "augmented_pair_absdiff__", "augmented_pair_sum__",
             "augmented_pair_diff__"]
OP_NAME = ["product", "absolute_difference", "sum", "signed_difference"]
OP_FORMULA = ["{a} * {b}", "abs({a} - {b})", "{a} + {b}", "{a} - {b}"]


def entropy_counts(counts, total):
    h = 0.0
    for c in counts:
        if c > 0:
            p = c / total
            h -= p * math.log2(p + 1e-15)
    return h


def entropy_labels(labels, n_cls):
    if len(labels) == 0:
        return 0.0
    counts = [0] * n_cls
    for lab in labels:
        if 0 <= lab < n_cls:
            counts[lab] += 1
    return entropy_counts(counts, len(labels))


def conditional_entropy(pairs, n_cls, total):
    """pairs: (code, label) of the counted rows; codes ascending."""
    table = {}
    for code, lab in pairs:
        table.setdefault(code, [0] * n_cls)[lab] += 1
    ce = 0.0
    for code in sorted(table):
        row = table[code]
        count = sum(row)
        ce += (count / total) * entropy_counts(row, count)
    return ce


def discrete_ig(codes, labels, n_cls, parent):
    count = len(codes)
    if count < 1:
        return 0.0
    pairs = [(max(c, 0), lab) for c, lab in zip(codes, labels) if 0 <= lab < n_cls]
    return parent - conditional_entropy(pairs, n_cls, count)


def marginal_ig_skip_missing(codes, labels, n_cls, n_codes):
    pairs = [(c, lab) for c, lab in zip(codes, labels) if 0 <= c < n_codes and 0 <= lab < n_cls]
    if len(pairs) < 3:
        return 0.0
    counts = [0] * n_cls
    for _, lab in pairs:
        counts[lab] += 1
    hy = entropy_counts(counts, len(pairs))
    if hy <= 0:
        return 0.0
    return max(hy - conditional_entropy(pairs, n_cls, len(pairs)), 0.0)


def quantile_codes(values, K):
    codes = [-1] * len(values)
    finite = sorted(v for v in values if math.isfinite(v))
    if not finite:
        return codes
    distinct = sorted(set(finite))
    if len(distinct) <= max(K, 1):
        rank = {v: i for i, v in enumerate(distinct)}
        return [rank[v] if math.isfinite(v) else -1 for v in values]
    if K <= 1:
        return [0 if math.isfinite(v) else -1 for v in values]
    m = len(finite)
    cuts = []
    for j in range(1, K):
        f = j / K * (m - 1)
        lo = math.floor(f)
        cut = finite[lo] * (1 - (f - lo)) + finite[math.ceil(f)] * (f - lo)
        if not cuts or cut != cuts[-1]:
            cuts.append(cut)
    return [sum(1 for c in cuts if c <= v) if math.isfinite(v) else -1 for v in values]


def n_classes(y):
    return max(1, max((int(v) for v in y), default=-1) + 1)


def feature_values(x, z, op):
    with np.errstate(all="ignore"):
        if op == 0:
            return x * z
        if op == 1:
            return abs(x - z)
        if op == 2:
            return x + z
        return x - z


def score_candidate(vals, labs, n_cls):
    hy = entropy_labels(labs, n_cls)
    distinct = sorted(set(vals))
    best, best_edges = 0.0, []
    if len(distinct) >= 2:
        for B in range(2, min(len(distinct), 12) + 1):
            edges = []
            for k in range(B + 1):
                w = (len(distinct) - 1) * k / B
                lo = math.floor(w)
                e = distinct[lo] * (1 - (w - lo)) + distinct[math.ceil(w)] * (w - lo)
                if not edges or e != edges[-1]:
                    edges.append(e)
            if len(edges) < 3:
                continue
            interior = edges[1:-1]
            codes = [sum(1 for e in interior if e <= v) for v in vals]
            ig = discrete_ig(codes, labs, n_cls, hy)
            if ig > best:
                best, best_edges = ig, edges
    return best, best_edges


def score_pair_candidates(X, y, names):
    """Every candidate in generation order, as the module's dictionaries."""
    X = np.asarray(X, dtype=np.float64)
    n, p = X.shape
    n_cls = n_classes(y)
    out = []
    for i in range(p - 1):
        for j in range(i + 1, p):
            for op in range(4):
                vals, labs = [], []
                for r in range(n):
                    x, z = float(X[r, i]), float(X[r, j])
                    if not (math.isfinite(x) and math.isfinite(z)):
                        continue
                    test = feature_values(x, z, 3 if op == 1 else op)
                    if not math.isfinite(test):
                        continue
                    vals.append(float(feature_values(x, z, op)))
                    labs.append(int(y[r]))
                if len(vals) < 3:
                    continue
                ig, edges = score_candidate(vals, labs, n_cls)
                total = 0.0
                for v in vals:
                    total += v
                a, b = names[i], names[j]
                rate = len(vals) / max(n, 1)
                out.append({
                    "name": OP_PREFIX[op] + a + "__" + b,
                    "operation": OP_NAME[op],
                    "inputs": (a, b),
                    "formula": OP_FORMULA[op].format(a=a, b=b),
                    "transform_ig": ig,
                    "transform_bin_edges": edges or None,
                    "eligible_count": len(vals),
                    "eligible_rate": rate,
                    "missing_pair_rate": 1.0 - rate,
                    "reference_raw_value": total / len(vals),
                    "pair_missing_policy": "reference_value_for_unavailable_pair",
                })
    return out


def best_first(candidates):
    return sorted(candidates, key=lambda c: (-c["transform_ig"], c["name"].encode()))


def mt19937_pool(p, limit):
    """The partner pool: 0..p-1 shuffled by mt19937 seeded with 0."""
    order = list(range(p))
    if not (0 < limit < p):
        return order
    gen = np.random.MT19937()
    gen._legacy_seeding(0)

    def draw(d):
        R = d + 1
        if R == 1:
            return 0
        w = (R - 1).bit_length() if R & (R - 1) == 0 else R.bit_length()
        while True:
            u = int(gen.random_raw()) & ((1 << w) - 1)
            if u < R:
                return u

    for t in range(p - 1):
        u = draw(p - 1 - t)
        if u:
            order[t], order[t + u] = order[t + u], order[t]
    return order[:limit]


def column_codes(X, j, K, labels, n_cls):
    codes = quantile_codes([float(v) for v in X[:, j]], K)
    n_codes = max(1, max(codes) + 1)
    return codes, n_codes, marginal_ig_skip_missing(codes, labels, n_cls, n_codes)


def select_interaction_information(X, y, names, aug, partner=None):
    X = np.asarray(X, dtype=np.float64)
    n, p = X.shape
    labels = [int(v) for v in y]
    n_cls = n_classes(labels)
    K = min(p, aug)
    if K <= 0 or n == 0 or p == 0:
        return []
    lab_rows = [r for r in range(n) if 0 <= labels[r] < n_cls]
    counts = [0] * n_cls
    for r in lab_rows:
        counts[labels[r]] += 1
    hy = entropy_counts(counts, len(lab_rows)) if lab_rows else 0.0
    cols = [column_codes(X, j, 4, labels, n_cls) for j in range(p)]
    complete = [all(0 <= c[0][r] < c[1] for r in lab_rows) for c in cols]
    pool = set(mt19937_pool(p, -1 if partner is None else partner))
    score = [0.0] * p
    best = [-1] * p
    for a in range(p - 1):
        for b in range(a + 1, p):
            if a not in pool and b not in pool:
                continue
            ca, na, ma = cols[a]
            cb, nb, mb = cols[b]
            if complete[a] and complete[b]:
                if hy <= 0 or len(lab_rows) < 3:
                    continue
                joint = [(ca[r] * nb + cb[r], labels[r]) for r in lab_rows]
                ii = max(hy - conditional_entropy(joint, n_cls, len(lab_rows)), 0.0) - ma - mb
            else:
                rows = [r for r in lab_rows if 0 <= ca[r] < na and 0 <= cb[r] < nb]
                if len(rows) < 3:
                    continue
                cnt = [0] * n_cls
                for r in rows:
                    cnt[labels[r]] += 1
                h = entropy_counts(cnt, len(rows))
                if h <= 0:
                    continue
                L = len(rows)
                ce_j = conditional_entropy([(ca[r] * nb + cb[r], labels[r]) for r in rows], n_cls, L)
                ce_a = conditional_entropy([(ca[r], labels[r]) for r in rows], n_cls, L)
                ce_b = conditional_entropy([(cb[r], labels[r]) for r in rows], n_cls, L)
                ii = max(h - ce_j, 0.0) - max(h - ce_a, 0.0) - max(h - ce_b, 0.0)
            if ii > score[a]:
                score[a], best[a] = ii, b
            if ii > score[b]:
                score[b], best[b] = ii, a
    order = sorted(range(p), key=lambda j: (-score[j], -cols[j][2], names[j].encode()))
    return [{
        "name": names[j], "score": score[j], "interaction_score": score[j],
        "marginal_ig": cols[j][2], "best_partner": None if best[j] < 0 else names[best[j]],
        "mode": "interaction_information", "rank": t + 1,
    } for t, j in enumerate(order[:K])]


def select_pair_aware_adaptive_bins(X, y, names, candidate_bins, pair_indices, min_ratio,
                                    pair_ratio, max_bins):
    X = np.asarray(X, dtype=np.float64)
    n, p = X.shape
    labels = [int(v) for v in y]
    n_cls = n_classes(labels)
    C = sorted(set(candidate_bins))
    if n == 0 or p == 0 or not C:
        return {}
    partners = [[] for _ in range(p)]
    for a, b in pair_indices:
        if 0 <= a < p and 0 <= b < p and a != b:
            partners[a].append(b)
            partners[b].append(a)
    memo = {}

    def coded(j, B):
        if (j, B) not in memo:
            memo[(j, B)] = column_codes(X, j, B, labels, n_cls)
        return memo[(j, B)]

    chosen, scores, evidence = {}, {}, {}
    for j in range(p):
        has = bool(partners[j])
        cands = [b for b in C if b <= max_bins] if has else []
        cands = cands or C
        sc, marg = {}, {}
        best_e, best_q, best_qb = 0.0, None, None
        for B in cands:
            cj, nj, Y = coded(j, B)
            E, cand_q, cand_qb = 0.0, None, None
            for q in partners[j]:
                cq, nq, Mq = coded(q, min(max_bins, B))
                rows = [r for r in range(n) if 0 <= cj[r] < nj and 0 <= cq[r] < nq
                        and 0 <= labels[r] < n_cls]
                T = 0.0
                if len(rows) >= 3:
                    cnt = [0] * n_cls
                    for r in rows:
                        cnt[labels[r]] += 1
                    h = entropy_counts(cnt, len(rows))
                    if h > 0:
                        ce = conditional_entropy([(cj[r] * nq + cq[r], labels[r]) for r in rows],
                                                 n_cls, len(rows))
                        T = max(h - ce, 0.0)
                e = max(max(T - Mq, 0.0), min(max(Y, Mq), T))
                if e > E:
                    E, cand_q, cand_qb = e, q, nq
            marg[B] = Y
            sc[B] = max(Y, E)
            if E > best_e:
                best_e, best_q, best_qb = E, cand_q, cand_qb
        m = max(sc.values())
        pick = cands[0]
        if m > 0:
            factor = pair_ratio if has else max(1 - min_ratio, 0.0)
            q = [b for b in cands if sc[b] >= factor * m]
            first_best = next(b for b in cands if sc[b] == m)
            pick = q[0] if q and q[0] >= 0 else first_best
        chosen[names[j]] = pick
        scores[names[j]] = sc
        evidence[names[j]] = {
            "mode": "pair_aware" if has else "marginal", "feature": names[j], "chosen_b": pick,
            "score": sc.get(pick, 0.0), "best_score": m,
            "best_partner": None if best_q is None else names[best_q],
            "partner_bins": best_qb, "marginal_scores": marg,
        }
    return {"chosen_b": chosen, "scores": scores, "evidence": evidence}


def filter_scores(X, y, mask, max_bins):
    """Column information gains of the strict top-K filter on a dense matrix."""
    X = np.asarray(X, dtype=np.float32)
    n, p = X.shape
    labels = [int(v) for v in y]
    K_y = max(max(labels, default=-1) + 1, 0)
    scores = [0.0] * p
    if n == 0 or p == 0 or K_y <= 1:
        return scores
    H = entropy_labels(labels, K_y)
    if H <= 0:
        return scores
    for c in range(p):
        col = X[:, c]
        if mask[c]:
            codes = [1 if (math.isfinite(v) and v > 0.5) else 0 for v in col]
        else:
            vals = [float(v) if math.isfinite(v) else float("nan") for v in col]
            codes = quantile_codes(vals, max_bins if max_bins >= 3 else 2)
        scores[c] = max(discrete_ig(codes, labels, K_y, H), 0.0)
    return scores
