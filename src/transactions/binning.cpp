#include "transactions/binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "core/numeric_order.hpp"

namespace vormik {
namespace {

// Largest snapshot table (boundaries x classes) the one-walk information
// gain keeps; beyond it the candidates are scored one by one.
constexpr std::size_t kMaxSnapshotCells = std::size_t{1} << 22;
// Below this many values a comparison sort beats the radix sort.
constexpr std::size_t kRadixMinSize = 2048;

// -0.0 and 0.0 compare equal; the sorted copy stores both as 0.0 so that the
// edges do not depend on where a sort happened to put each of them.
inline double canonical_zero(double v) { return v + 0.0; }

inline std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline double value_of_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// LSD radix sort of order keys (11-bit digits), carrying an optional int
// payload along. Passes whose digit is the same for every key are skipped.
void radix_sort_keys(std::vector<std::uint64_t>& keys, std::vector<int>* payload) {
    constexpr int kBits = 11;
    constexpr int kPasses = 6;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    const std::size_t m = keys.size();
    std::vector<std::size_t> hist(kBuckets * kPasses, 0);
    for (const std::uint64_t key : keys)
        for (int pass = 0; pass < kPasses; ++pass)
            ++hist[static_cast<std::size_t>(pass) * kBuckets +
                   ((key >> (pass * kBits)) & (kBuckets - 1))];
    std::vector<std::uint64_t> key_tmp(m);
    std::vector<int> payload_tmp(payload != nullptr ? m : 0);
    for (int pass = 0; pass < kPasses; ++pass) {
        std::size_t* counts = hist.data() + static_cast<std::size_t>(pass) * kBuckets;
        const std::uint64_t first_digit = (keys[0] >> (pass * kBits)) & (kBuckets - 1);
        if (counts[first_digit] == m) continue;
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t c = counts[b];
            counts[b] = offset;
            offset += c;
        }
        if (payload != nullptr) {
            for (std::size_t i = 0; i < m; ++i) {
                const std::size_t slot = counts[(keys[i] >> (pass * kBits)) & (kBuckets - 1)]++;
                key_tmp[slot] = keys[i];
                payload_tmp[slot] = (*payload)[i];
            }
            payload->swap(payload_tmp);
        } else {
            for (std::size_t i = 0; i < m; ++i)
                key_tmp[counts[(keys[i] >> (pass * kBits)) & (kBuckets - 1)]++] = keys[i];
        }
        keys.swap(key_tmp);
    }
}

// The finite values of x in ascending order (and, when `labels` is given,
// the labels of those rows in the same order). Equal values are
// indistinguishable here, so their relative order does not matter.
void sort_finite(const std::vector<double>& x, const std::vector<int>* labels,
                 std::vector<double>& sorted, std::vector<int>* sorted_labels) {
    std::size_t m = 0;
    for (const double v : x) m += std::isfinite(v) ? 1 : 0;
    sorted.resize(m);
    if (sorted_labels != nullptr) sorted_labels->resize(m);
    if (m == 0) return;
    if (m < kRadixMinSize) {
        if (sorted_labels == nullptr) {
            std::size_t k = 0;
            for (const double v : x)
                if (std::isfinite(v)) sorted[k++] = canonical_zero(v);
            std::sort(sorted.begin(), sorted.end());
            return;
        }
        std::vector<std::pair<double, int>> pairs;
        pairs.reserve(m);
        for (std::size_t i = 0; i < x.size(); ++i)
            if (std::isfinite(x[i])) pairs.emplace_back(canonical_zero(x[i]), (*labels)[i]);
        std::sort(pairs.begin(), pairs.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < m; ++k) {
            sorted[k] = pairs[k].first;
            (*sorted_labels)[k] = pairs[k].second;
        }
        return;
    }
    std::vector<std::uint64_t> keys(m);
    std::size_t k = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!std::isfinite(x[i])) continue;
        keys[k] = order_key(canonical_zero(x[i]));
        if (sorted_labels != nullptr) (*sorted_labels)[k] = (*labels)[i];
        ++k;
    }
    radix_sort_keys(keys, sorted_labels);
    for (std::size_t i = 0; i < m; ++i) sorted[i] = value_of_key(keys[i]);
}

std::vector<double> sorted_finite_copy(const std::vector<double>& x) {
    std::vector<double> sorted;
    sort_finite(x, nullptr, sorted, nullptr);
    return sorted;
}

std::size_t count_distinct_sorted(const std::vector<double>& sorted) {
    if (sorted.empty()) return 0;
    std::size_t distinct = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) distinct += sorted[i] != sorted[i - 1] ? 1 : 0;
    return distinct;
}

// Linear-percentile edges of s[0..m-1] (ascending, m >= 1) for nb bins: the
// percentile at 100*i/nb for i = 0..nb, sorted, equal neighbours collapsed,
// and [s0, s0 + 1e-9] when fewer than two remain (also for nb < 1).
std::vector<double> percentile_edges(const double* s, std::size_t m, int nb) {
    std::vector<double> edges;
    if (nb >= 1) {
        edges.reserve(static_cast<std::size_t>(nb) + 1);
        const double span = static_cast<double>(m - 1);
        for (int i = 0; i <= nb; ++i) {
            const double pos = ((100.0 / nb) * i / 100.0) * span;
            std::size_t idx = static_cast<std::size_t>(pos);
            if (idx > m - 1) idx = m - 1;
            const double frac = pos - static_cast<double>(idx);
            const double hi = s[std::min(m - 1, idx + 1)];
            edges.push_back(std::fma(frac, hi - s[idx], s[idx]));
        }
        std::sort(edges.begin(), edges.end(), nan_low_less);
        edges.erase(std::unique(edges.begin(), edges.end(),
                                [](double a, double b) { return a == b; }),
                    edges.end());
    }
    if (edges.size() < 2) edges = {s[0], s[0] + 1e-9};
    return edges;
}

inline int capped_count(int wanted, int cap) {
    const int d = std::min(wanted, cap);
    return d < 3 ? 2 : d;
}

// -sum p ln p over the non-zero counts (p = count / total, ascending class
// order), at least 0. The single entropy behind entropy_vec and every
// information gain computed from counts.
double entropy_from_counts(const std::int64_t* counts, std::size_t n_classes, std::int64_t total) {
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        if (counts[c] <= 0) continue;
        const double p = static_cast<double>(counts[c]) / static_cast<double>(total);
        h -= p * std::log(p);
    }
    return std::max(h, 0.0);
}

// The natural logarithm as the normalised mutual information uses it.
inline double nmi_log(double p) { return p <= 1e-15 ? 0.0 : std::log(p); }

// Normalised mutual information from a value-by-class table: values in
// ascending order (`value_counts`, all > 0), classes 0..n_classes-1.
double nmi_from_table(std::int64_t n, const std::vector<std::int64_t>& value_counts,
                      const std::int64_t* class_counts, std::size_t n_classes,
                      const std::vector<std::int64_t>& joint) {
    const double nd = static_cast<double>(n);
    double h_a = 0.0;
    for (const std::int64_t count : value_counts) {
        const double p = static_cast<double>(count) / nd;
        if (p > 0) h_a -= p * nmi_log(p);
    }
    double h_y = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        const double q = static_cast<double>(class_counts[c]) / nd;
        if (q > 0) h_y -= q * nmi_log(q);
    }
    if (h_a == 0.0 || h_y == 0.0) return 0.0;
    double mi = 0.0;
    for (std::size_t v = 0; v < value_counts.size(); ++v) {
        const double pv = static_cast<double>(value_counts[v]) / nd;
        for (std::size_t c = 0; c < n_classes; ++c) {
            const std::int64_t nvc = joint[v * n_classes + c];
            if (nvc <= 0) continue;
            const double pj = static_cast<double>(nvc) / nd;
            const double r = pj / (pv * (static_cast<double>(class_counts[c]) / nd));
            mi += pj * nmi_log(r);
        }
    }
    const double product = h_a * h_y;
    const double denom = product < 0 ? 0.0 : std::sqrt(product);
    if (std::fabs(denom) < 1e-15) return 0.0;
    const double nmi = mi / denom;
    if (!std::isfinite(nmi)) return 0.0;
    return std::min(std::max(nmi, 0.0), 1.0);
}

// Scoring of the automatic bin choice. Holds one sorted copy of a column with
// its labels and gives the information gain of kbins_cpp codes for any bin
// count without re-binning: the codes of the sorted sequence are monotone,
// so each bin is a run of sorted positions and its class counts are the
// differences of running class counts at the run boundaries, taken in one
// walk over the sorted labels for all candidates together.
struct AutoChoice {
    bool ok = false;  // false: scores must come from the definition
    std::vector<int> candidates;      // distinct bin counts, in first-use order
    std::vector<double> ig;           // their information gain
};

AutoChoice score_candidates(const std::vector<double>& x, const std::vector<int>& y,
                            const std::vector<double>& sorted, const std::vector<int>& sorted_y,
                            int cap) {
    AutoChoice out;
    for (int i = 2; i <= 20; ++i) {
        const int d = capped_count(i, cap);
        if (std::find(out.candidates.begin(), out.candidates.end(), d) == out.candidates.end())
            out.candidates.push_back(d);
    }
    if (x.size() != y.size() || y.empty()) return out;
    int max_label = 0;
    for (const int label : y) {
        if (label < 0) return out;
        max_label = std::max(max_label, label);
    }
    const std::size_t n_classes = static_cast<std::size_t>(max_label) + 1;
    const std::size_t m = sorted.size();

    // Class counts of the rows outside the sorted copy: -inf lands in bin 0,
    // +inf and NaN in the last bin.
    std::vector<std::int64_t> low_counts(n_classes, 0), high_counts(n_classes, 0),
        total_counts(n_classes, 0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const auto c = static_cast<std::size_t>(y[i]);
        ++total_counts[c];
        if (std::isfinite(x[i])) continue;
        if (x[i] < 0) ++low_counts[c];
        else ++high_counts[c];
    }

    // Edges per candidate and the sorted position of every interior edge.
    std::vector<std::vector<std::size_t>> bounds(out.candidates.size());
    std::vector<std::size_t> positions;
    for (std::size_t t = 0; t < out.candidates.size(); ++t) {
        std::vector<double> edges = m == 0 ? std::vector<double>{0.0, 1.0}
                                           : percentile_edges(sorted.data(), m,
                                                              out.candidates[t]);
        for (const double e : edges)
            if (!std::isfinite(e)) return out;
        auto& b = bounds[t];
        b.push_back(0);
        for (std::size_t k = 1; k + 1 < edges.size(); ++k)
            b.push_back(static_cast<std::size_t>(
                std::lower_bound(sorted.begin(), sorted.end(), edges[k]) - sorted.begin()));
        b.push_back(m);
        positions.insert(positions.end(), b.begin(), b.end());
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (positions.size() * n_classes > kMaxSnapshotCells) return out;

    // Running class counts of the sorted labels at every boundary position.
    std::vector<std::int64_t> snapshots(positions.size() * n_classes, 0);
    {
        std::vector<std::int64_t> running(n_classes, 0);
        std::size_t next = 0;
        for (std::size_t pos = 0; pos <= m; ++pos) {
            while (next < positions.size() && positions[next] == pos) {
                std::copy(running.begin(), running.end(),
                          snapshots.begin() + static_cast<std::ptrdiff_t>(next * n_classes));
                ++next;
            }
            if (pos < m) ++running[static_cast<std::size_t>(sorted_y[pos])];
        }
    }
    auto snapshot_at = [&](std::size_t pos) {
        const auto it = std::lower_bound(positions.begin(), positions.end(), pos);
        return snapshots.data() + static_cast<std::size_t>(it - positions.begin()) * n_classes;
    };

    const auto n = static_cast<std::int64_t>(y.size());
    const double h_y = entropy_from_counts(total_counts.data(), n_classes, n);
    std::vector<std::int64_t> bin_counts(n_classes);
    out.ig.reserve(out.candidates.size());
    for (const auto& b : bounds) {
        const std::size_t n_bins = b.size() - 1;
        double weighted = 0.0;
        for (std::size_t k = 0; k < n_bins; ++k) {
            const std::int64_t* lo = snapshot_at(b[k]);
            const std::int64_t* hi = snapshot_at(b[k + 1]);
            std::int64_t size = 0;
            for (std::size_t c = 0; c < n_classes; ++c) {
                bin_counts[c] = hi[c] - lo[c];
                if (k == 0) bin_counts[c] += low_counts[c];
                if (k + 1 == n_bins) bin_counts[c] += high_counts[c];
                size += bin_counts[c];
            }
            if (size == 0) continue;
            weighted += (static_cast<double>(size) / static_cast<double>(n)) *
                        entropy_from_counts(bin_counts.data(), n_classes, size);
        }
        out.ig.push_back(h_y - weighted);
    }
    out.ok = true;
    return out;
}

// The automatic choice over the rounds i = 2..20 given the score of each
// distinct count: strictly larger gain wins, ties keep the earlier round.
int pick_best(const AutoChoice& scored, int cap) {
    int best = 2;
    double best_ig = 0.0;
    for (int i = 2; i <= 20; ++i) {
        const int d = capped_count(i, cap);
        const auto at = std::find(scored.candidates.begin(), scored.candidates.end(), d) -
                        scored.candidates.begin();
        const double ig = scored.ig[static_cast<std::size_t>(at)];
        if (ig > best_ig) {
            best = d;
            best_ig = ig;
        }
    }
    return best;
}

// Information gain of every candidate straight from its kbins_cpp codes.
void score_by_definition(AutoChoice& scored, const std::vector<double>& x,
                         const std::vector<int>& y, int n_cls) {
    scored.ig.clear();
    for (const int d : scored.candidates)
        scored.ig.push_back(ig_col_cpp(kbins_cpp(x, d).first, y, n_cls));
}

std::vector<std::int32_t> codes_of(const std::vector<double>& x, const std::vector<double>& edges) {
    std::vector<std::int32_t> codes(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) codes[i] = bin_code_of(edges, x[i]);
    return codes;
}

template <class X>
double pearson_impl(const X* x, const double* y, std::size_t n) {
    if (n == 0) return 0.0;
    double sx = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += static_cast<double>(x[i]);
        sy += y[i];
    }
    const double mx = sx / static_cast<double>(n);
    const double my = sy / static_cast<double>(n);
    double cov = 0.0, vx = 0.0, vy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(x[i]) - mx;
        const double dy = y[i] - my;
        cov += dx * dy;
        vx += dx * dx;
        vy += dy * dy;
    }
    if (vx == 0.0 || vy == 0.0) return 0.0;
    const double r = cov / std::sqrt(vx * vy);
    return std::isfinite(r) ? r : 0.0;
}

}  // namespace

std::pair<std::vector<std::int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& x,
                                                                    int nb) {
    std::vector<double> edges = kbins_edges_from_sorted_linear(sorted_finite_copy(x), nb);
    std::vector<std::int32_t> codes = codes_of(x, edges);
    return {std::move(codes), std::move(edges)};
}

std::vector<double> kbins_edges_from_sorted_linear(const std::vector<double>& sorted, int nb) {
    if (sorted.empty()) return {0.0, 1.0};
    return percentile_edges(sorted.data(), sorted.size(), nb);
}

int choose_nb_cpp(const std::vector<double>& x, const std::vector<int>& y, int n_cls, int B,
                  int n_unique) {
    const int cap = n_unique - 1;
    if (B != -1) return capped_count(B, cap);
    std::vector<double> sorted;
    std::vector<int> sorted_y;
    const bool paired = x.size() == y.size();
    sort_finite(x, paired ? &y : nullptr, sorted, paired ? &sorted_y : nullptr);
    AutoChoice scored = score_candidates(x, y, sorted, sorted_y, cap);
    if (!scored.ok) score_by_definition(scored, x, y, n_cls);
    return pick_best(scored, cap);
}

ColumnBinning choose_and_kbins_cpp(const std::vector<double>& x, const std::vector<int>& y,
                                   int n_cls, int B) {
    ColumnBinning out;
    std::vector<double> sorted;
    std::vector<int> sorted_y;
    const bool scoring = B == -1 && x.size() == y.size();
    sort_finite(x, scoring ? &y : nullptr, sorted, scoring ? &sorted_y : nullptr);
    out.n_unique = static_cast<int>(count_distinct_sorted(sorted));
    const int cap = out.n_unique - 1;
    if (B != -1) {
        out.nb = capped_count(B, cap);
    } else {
        AutoChoice scored = score_candidates(x, y, sorted, sorted_y, cap);
        if (!scored.ok) score_by_definition(scored, x, y, n_cls);
        out.nb = pick_best(scored, cap);
    }
    out.edges = kbins_edges_from_sorted_linear(sorted, out.nb);
    out.codes = codes_of(x, out.edges);
    return out;
}

int elbow_stop_nb_cpp(const std::vector<double>& x, const std::vector<int>& y, int n_cls,
                      const std::vector<int>& candidates, double ratio, std::vector<double>& edges,
                      std::vector<double>& ig_scores) {
    const std::size_t rows = std::min(x.size(), y.size());
    std::vector<std::pair<double, int>> kept;
    for (std::size_t i = 0; i < rows; ++i)
        if (std::isfinite(x[i])) kept.emplace_back(canonical_zero(x[i]), y[i]);
    const std::size_t m = kept.size();
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> sx(m);
    for (std::size_t i = 0; i < m; ++i) sx[i] = kept[i].first;

    if (m <= 9 || candidates.empty()) {
        int chosen = 2;
        if (m <= 9) {
            if (!candidates.empty()) chosen = candidates[candidates.size() / 2];
            ig_scores.assign(candidates.size(), 0.0);
        } else {
            ig_scores.clear();
        }
        edges = kbins_edges_from_sorted_linear(sx, chosen);
        return chosen;
    }

    const std::size_t n_classes = n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0;
    const double md = static_cast<double>(m);
    std::vector<std::int64_t> cnt(n_classes, 0);
    for (const auto& pair : kept)
        if (pair.second >= 0 && static_cast<std::size_t>(pair.second) < n_classes)
            ++cnt[static_cast<std::size_t>(pair.second)];
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        if (cnt[c] <= 0) continue;
        const double p = (1.0 / md) * static_cast<double>(cnt[c]);
        h -= p * std::log2(p + 1e-12);
    }
    h = std::max(0.0, h);

    ig_scores.clear();
    int chosen = candidates[0];
    double prev = 0.0;
    std::vector<std::int64_t> bin_label;
    std::vector<std::int64_t> bin_total;
    for (std::size_t t = 0; t < candidates.size(); ++t) {
        const int b = candidates[t];
        double score = 0.0;
        if (b > 0) {
            std::vector<double> rank_edges;
            rank_edges.reserve(static_cast<std::size_t>(b) + 1);
            for (int i = 0; i <= b; ++i) {
                const double r = std::nearbyint(static_cast<double>(i) / b * (md - 1.0));
                const std::size_t idx = std::min(m - 1, static_cast<std::size_t>(r));
                rank_edges.push_back(sx[idx]);
            }
            std::sort(rank_edges.begin(), rank_edges.end());
            rank_edges.erase(std::unique(rank_edges.begin(), rank_edges.end()), rank_edges.end());
            if (rank_edges.size() < 2) rank_edges = {sx[0], sx[0] + 1e-9};
            const std::size_t n_bins = rank_edges.size() - 1;
            bin_label.assign(n_bins * n_classes, 0);
            bin_total.assign(n_bins, 0);
            std::size_t bin = 0;
            for (const auto& pair : kept) {
                while (bin + 1 < n_bins && pair.first >= rank_edges[bin + 1]) ++bin;
                if (pair.second < 0 || static_cast<std::size_t>(pair.second) >= n_classes)
                    continue;
                ++bin_label[bin * n_classes + static_cast<std::size_t>(pair.second)];
                ++bin_total[bin];
            }
            double ce = 0.0;
            for (std::size_t k = 0; k < n_bins; ++k) {
                const std::int64_t total = bin_total[k];
                if (total <= 0) continue;
                const double inv = 1.0 / static_cast<double>(total);
                double hk = 0.0;
                for (std::size_t c = 0; c < n_classes; ++c) {
                    const std::int64_t count = bin_label[k * n_classes + c];
                    if (count <= 0) continue;
                    const double q = inv * static_cast<double>(count);
                    hk -= q * std::log2(q + 1e-12);
                }
                ce += (static_cast<double>(total) / md) * std::max(0.0, hk);
            }
            score = std::max(h - ce, 0.0);
        }
        ig_scores.push_back(score);
        if (prev > 0 && (score - prev) / (prev + 1e-9) < ratio) break;
        chosen = b;
        if (t + 1 == candidates.size()) break;
        prev = score;
    }
    edges = kbins_edges_from_sorted_linear(sx, chosen);
    return chosen;
}

double entropy_vec(const std::vector<int>& labels, int) {
    if (labels.empty()) return 0.0;
    int max_label = -1;
    for (const int label : labels) max_label = std::max(max_label, label);
    if (max_label < 0) return 0.0;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(max_label) + 1, 0);
    for (const int label : labels)
        if (label >= 0) ++counts[static_cast<std::size_t>(label)];
    return entropy_from_counts(counts.data(), counts.size(),
                               static_cast<std::int64_t>(labels.size()));
}

double ig_col_cpp(const std::vector<int>& codes, const std::vector<int>& y, int /*n_cls*/) {
    std::map<int, std::vector<int>> groups;
    const std::size_t rows = std::min(codes.size(), y.size());
    for (std::size_t i = 0; i < rows; ++i) groups[codes[i]].push_back(y[i]);
    const double n = static_cast<double>(y.size());
    double weighted = 0.0;
    for (const auto& [code, labels] : groups)
        weighted += (static_cast<double>(labels.size()) / n) * entropy_vec(labels, 0);
    return entropy_vec(y, 0) - weighted;
}

double pearson_cpp(const double* x, const double* y, std::size_t n) {
    return pearson_impl(x, y, n);
}

double pearson_cpp(const std::vector<double>& x, const std::vector<double>& y) {
    return pearson_impl(x.data(), y.data(), std::min(x.size(), y.size()));
}

double nmi_binary_cpp(const std::vector<int>& a, const std::vector<int>& y, int) {
    const std::size_t n = a.size();
    if (n == 0) return 0.0;
    std::vector<int> values(a);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.size() < 2) return 0.0;

    int max_label = -1;
    for (const int label : y) max_label = std::max(max_label, label);
    const std::size_t n_classes = static_cast<std::size_t>(max_label + 1);
    std::vector<std::int64_t> class_counts(n_classes, 0);
    for (const int label : y)
        if (label >= 0) ++class_counts[static_cast<std::size_t>(label)];

    std::vector<std::int64_t> value_counts(values.size(), 0);
    std::vector<std::int64_t> joint(values.size() * n_classes, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::size_t>(
            std::lower_bound(values.begin(), values.end(), a[i]) - values.begin());
        ++value_counts[v];
        if (i < y.size() && y[i] >= 0) ++joint[v * n_classes + static_cast<std::size_t>(y[i])];
    }
    return nmi_from_table(static_cast<std::int64_t>(n), value_counts, class_counts.data(),
                          n_classes, joint);
}

double nmi_indicator_from_counts(const std::int64_t* group_counts, std::int64_t group_size,
                                 const std::int64_t* class_counts, std::size_t n_classes,
                                 std::int64_t n) {
    if (n <= 0 || group_size <= 0 || group_size >= n) return 0.0;
    const std::vector<std::int64_t> value_counts{n - group_size, group_size};
    std::vector<std::int64_t> joint(2 * n_classes);
    for (std::size_t c = 0; c < n_classes; ++c) {
        joint[c] = class_counts[c] - group_counts[c];
        joint[n_classes + c] = group_counts[c];
    }
    return nmi_from_table(n, value_counts, class_counts, n_classes, joint);
}

}  // namespace vormik
