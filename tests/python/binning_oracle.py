"""The binning rule written from its definition: linear-percentile edges of
sorted values, interpolated with a fused multiply-add as the native code
does, duplicates removed, and two edges around a single value."""

import math


def linear_edges(sorted_values, nb):
    s = sorted_values
    if len(s) == 0:
        return [0.0, 1.0]
    m = len(s)
    edges = []
    for i in range(nb + 1 if nb >= 1 else 0):
        pos = ((100.0 / nb) * i / 100.0) * (m - 1)
        idx = min(int(pos), m - 1)
        frac = pos - idx
        lo, hi = float(s[idx]), float(s[min(m - 1, idx + 1)])
        edges.append(math.fma(frac, hi - lo, lo))
    edges = sorted(set(edges))
    if len(edges) < 2:
        edges = [float(s[0]), float(s[0]) + 1e-9]
    return edges
