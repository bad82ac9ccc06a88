/*
 * Bins a numeric column into integer codes by percentile edges over its finite values, and scores
 * columns against a target by information gain, normalised mutual information and Pearson
 * correlation. kbins_cpp sorts the order keys of the finite values, builds edges from them, then
 * codes every row, using a cell lookup table for large columns and a per-value search otherwise.
 * elbow_stop_nb_cpp tries candidate bin counts in order, scoring each by information gain over
 * rank-based bins, and stops once the relative gain falls below a ratio. Both NMI entry points
 * build a value-by-class count table and share nmi_from_table, while pearson_target precomputes
 * target sums for repeated correlations.
 */
#include "transactions/binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/numeric_order.hpp"
#include "core/order_keys.hpp"
#include "transactions/binning_internal.hpp"

namespace vormik {

using namespace binning_detail;

namespace binning_detail {

// The order keys of the finite values of x[0..n), sorted, into scratch.keys
// (resized to their count). Equal values have equal keys (-0.0 is stored as
// 0.0), so the sorted sequence is fully determined by the values.
void sorted_finite_keys(const double* x, std::size_t n, BinningScratch& scratch) {
    // Counting the finite values first lets keys be sized exactly; NaN and infinities get no key.
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += std::isfinite(x[i]) ? 1 : 0;
    scratch.keys.resize(m);
    scratch.key_tmp.resize(m);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) scratch.keys[k++] = order_key(canonical_zero(x[i]));
    // No payload arrays are passed, so only the keys are reordered, with key_tmp as the sort's
    // buffer.
    radix_sort_keys<false, std::uint8_t>(scratch.keys.data(), scratch.key_tmp.data(), nullptr,
                                         nullptr, m);
}

// As sorted_finite_keys, with the labels of those values in the same order
// in `labels` (labels must lie in 0..n_classes-1 and fit P).
template <class P>
void sorted_finite_keys_with_labels(const double* x, const int* y, std::size_t n,
                                    BinningScratch& scratch, std::vector<P>& labels,
                                    std::vector<P>& label_tmp) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += std::isfinite(x[i]) ? 1 : 0;
    scratch.keys.resize(m);
    scratch.key_tmp.resize(m);
    labels.resize(m);
    label_tmp.resize(m);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) continue;
        scratch.keys[k] = order_key(canonical_zero(x[i]));
        // The label is written at the same index k as its key, so the pair stays together until
        // the sort.
        labels[k] = static_cast<P>(y[i]);
        ++k;
    }
    // Labels go in as the payload so each one follows its key through the sort.
    radix_sort_keys<true, P>(scratch.keys.data(), scratch.key_tmp.data(), labels.data(),
                             label_tmp.data(), m);
}

// Counts runs of equal adjacent entries, so the input must already be sorted: {1,1,3,7,7} gives 3,
// and empty input gives 0.
std::size_t count_distinct_sorted(const std::vector<std::uint64_t>& sorted) {
    if (sorted.empty()) return 0;
    std::size_t distinct = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) distinct += sorted[i] != sorted[i - 1] ? 1 : 0;
    return distinct;
}

// With no finite values the edges default to {0.0, 1.0}; otherwise the i-th sorted value is
// decoded from its key on demand, so no value array is built.
std::vector<double> edges_from_keys(const std::vector<std::uint64_t>& keys, int nb) {
    if (keys.empty()) return {0.0, 1.0};
    return percentile_edges([&](std::size_t i) { return value_of_key(keys[i]); }, keys.size(), nb);
}

// Code per cell for edges (kAmbiguous for a cell that holds an interior
// edge): a finite value in a cell without an interior edge is above exactly
// the interior edges of the lower cells, since cell() is monotone.
std::vector<std::uint8_t> cell_code_table(const CellGrid& grid, const std::vector<double>& edges) {
    // Example: edges {e0,e1,e2,e3} with e1 in cell 5 and e2 in cell 9 gives cells 0..4 code 0,
    // cell 5 kAmbiguous, cells 6..8 code 1, cell 9 kAmbiguous and cells 10 to the end code 2.
    std::vector<std::uint8_t> table(kCellCount, 0);
    std::size_t next = 0;
    const std::size_t n_edges = edges.size();
    // Only the interior edges edges[1..n_edges-2] split cells; the first and last edge are the
    // outer bounds.
    for (std::size_t k = 1; k + 1 < n_edges; ++k) {
        const std::size_t c = grid.cell_of(edges[k]);
        // The min makes the range empty when this edge's cell is at or below one already marked,
        // as happens when two interior edges share a cell.
        std::fill(table.begin() + static_cast<std::ptrdiff_t>(std::min(next, c)),
                  table.begin() + static_cast<std::ptrdiff_t>(c), static_cast<std::uint8_t>(k - 1));
        table[c] = kAmbiguous;
        // The max keeps next from moving backward if a later edge lands in an earlier cell.
        next = std::max(next, c + 1);
    }
    // The min covers an edge in the last cell, where next equals kCellCount; the n_edges < 2 test
    // keeps n_edges - 2 from wrapping.
    std::fill(table.begin() + static_cast<std::ptrdiff_t>(std::min(next, kCellCount)), table.end(),
              static_cast<std::uint8_t>(n_edges < 2 ? 0 : n_edges - 2));
    return table;
}

// kbins_cpp codes of x[0..n) for edges built from its sorted finite keys.
// Large columns look most values up in the cell table of their finite
// range; values in a cell that holds an edge, and non-finite values, take
// bin_code_of.
void codes_into(const double* x, std::size_t n, const std::vector<double>& edges,
                const std::vector<std::uint64_t>& sorted_keys, std::vector<std::int32_t>& codes) {
    // One code per row, non-finite rows included.
    codes.resize(n);
    const double* e = edges.data();
    const std::size_t n_edges = edges.size();
    CellGrid grid;
    // Small columns, edge lists without an interior edge, more than 200 edges (which keeps every
    // code at most 198 in the uint8 table), columns with no finite value and a grid that refuses
    // the range all take the per-value search.
    if (n < kCellMinRows || n_edges < 3 || n_edges > 200 || sorted_keys.empty() ||
        !grid.set(value_of_key(sorted_keys.front()), value_of_key(sorted_keys.back()))) {
        for (std::size_t i = 0; i < n; ++i) codes[i] = bin_code_of(e, n_edges, x[i]);
        return;
    }
    // The same bounds the grid was set on; values outside them were never covered by the table.
    const double lo = value_of_key(sorted_keys.front());
    const double hi = value_of_key(sorted_keys.back());
    const std::vector<std::uint8_t> table = cell_code_table(grid, edges);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        // NaN fails both comparisons, so it is treated as ambiguous and reaches bin_code_of, as do
        // infinities and any value outside [lo, hi].
        const std::uint8_t code = v >= lo && v <= hi ? table[grid.cell_of(v)] : kAmbiguous;
        codes[i] = code != kAmbiguous ? code : bin_code_of(e, n_edges, v);
    }
}

// Explicit instantiations for uint8 and uint32 labels; no other P is instantiated here.
template void sorted_finite_keys_with_labels<std::uint8_t>(const double*, const int*, std::size_t,
                                                           BinningScratch&,
                                                           std::vector<std::uint8_t>&,
                                                           std::vector<std::uint8_t>&);
template void sorted_finite_keys_with_labels<std::uint32_t>(const double*, const int*, std::size_t,
                                                            BinningScratch&,
                                                            std::vector<std::uint32_t>&,
                                                            std::vector<std::uint32_t>&);

}  // namespace binning_detail

namespace {

// The natural logarithm as the normalised mutual information uses it.
inline double nmi_log(double p) { return p <= 1e-15 ? 0.0 : std::log(p); }

// Normalised mutual information from a value-by-class table: values in
// ascending order (`value_counts`, all > 0), classes 0..n_classes-1.
double nmi_from_table(std::int64_t n, const std::vector<std::int64_t>& value_counts,
                      const std::int64_t* class_counts, std::size_t n_classes,
                      const std::vector<std::int64_t>& joint) {
    // The entropies are in natural-log units, matching the mutual information below, so the base
    // cancels in the ratio.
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
    // If either marginal entropy is zero the score is 0, which also avoids dividing by zero later.
    if (h_a == 0.0 || h_y == 0.0) return 0.0;
    double mi = 0.0;
    for (std::size_t v = 0; v < value_counts.size(); ++v) {
        const double pv = static_cast<double>(value_counts[v]) / nd;
        for (std::size_t c = 0; c < n_classes; ++c) {
            const std::int64_t nvc = joint[v * n_classes + c];
            if (nvc <= 0) continue;
            const double pj = static_cast<double>(nvc) / nd;
            // r is p(v,c) / (p(v) p(c)); with nvc > 0 both marginals are positive as long as the
            // table is consistent.
            const double r = pj / (pv * (static_cast<double>(class_counts[c]) / nd));
            mi += pj * nmi_log(r);
        }
    }
    const double product = h_a * h_y;
    // The denominator is the geometric mean of the two entropies, guarded against a negative
    // product.
    const double denom = product < 0 ? 0.0 : std::sqrt(product);
    if (std::fabs(denom) < 1e-15) return 0.0;
    const double nmi = mi / denom;
    if (!std::isfinite(nmi)) return 0.0;
    // Clamping to [0, 1] absorbs rounding past either end.
    return std::min(std::max(nmi, 0.0), 1.0);
}

// Two passes, means first and then centred sums, which avoids the cancellation of a one-pass
// sum-of-squares formula.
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
    // A constant column or target has no defined correlation, so 0 is returned instead of NaN.
    if (vx == 0.0 || vy == 0.0) return 0.0;
    const double r = cov / std::sqrt(vx * vy);
    return std::isfinite(r) ? r : 0.0;
}

}  // namespace

std::pair<std::vector<std::int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& x,
                                                                    int nb) {
    // Scratch is local, so each call allocates its own buffers.
    BinningScratch scratch;
    sorted_finite_keys(x.data(), x.size(), scratch);
    std::vector<double> edges = edges_from_keys(scratch.keys, nb);
    std::vector<std::int32_t> codes;
    // The codes use the same sorted keys that built the edges, so the grid range matches the edge
    // range.
    codes_into(x.data(), x.size(), edges, scratch.keys, codes);
    return {std::move(codes), std::move(edges)};
}

// Expects ascending finite values; empty input gives the edges {0.0, 1.0}.
std::vector<double> kbins_edges_from_sorted_linear(const std::vector<double>& sorted, int nb) {
    if (sorted.empty()) return {0.0, 1.0};
    return percentile_edges([&](std::size_t i) { return sorted[i]; }, sorted.size(), nb);
}

int elbow_stop_nb_cpp(const std::vector<double>& x, const std::vector<int>& y, int n_cls,
                      const std::vector<int>& candidates, double ratio, std::vector<double>& edges,
                      std::vector<double>& ig_scores) {
    // Rows past the shorter of x and y are ignored.
    const std::size_t rows = std::min(x.size(), y.size());
    std::vector<std::pair<double, int>> kept;
    for (std::size_t i = 0; i < rows; ++i)
        if (std::isfinite(x[i])) kept.emplace_back(canonical_zero(x[i]), y[i]);
    const std::size_t m = kept.size();
    // Only values are compared, so ties may be reordered, but binning depends only on the value
    // and the counts are unaffected.
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> sx(m);
    for (std::size_t i = 0; i < m; ++i) sx[i] = kept[i].first;

    // With 9 or fewer finite values the middle candidate is taken (candidates {3,5,8,10} gives 8)
    // and every score is 0; with no candidates the count is 2 and no score is kept.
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

    // Classes are the labels in [0, n_cls) that occur, in label order: empty
    // classes add nothing to any entropy, so the scores are those over all
    // n_cls classes, while the tables stay as small as the classes present
    // (n_cls comes from the caller and may be huge).
    std::size_t n_classes = 0;
    // A dense lookup is used while n_cls is at most 4m + 1024; larger n_cls falls back to sorting
    // the labels present, so memory tracks the data.
    if (static_cast<std::size_t>(std::max(n_cls, 0)) <= 4 * m + 1024) {
        std::vector<int> rank_of(static_cast<std::size_t>(std::max(n_cls, 0)), -1);
        for (const auto& pair : kept)
            if (pair.second >= 0 && pair.second < n_cls)
                rank_of[static_cast<std::size_t>(pair.second)] = 0;
        // Ranks follow label order: labels {7,2,7} with n_cls 10 give 2 the rank 0 and 7 the rank
        // 1.
        for (int& rank : rank_of)
            if (rank == 0) rank = static_cast<int>(n_classes++);
        // Labels outside [0, n_cls) become -1 and are left out of every count.
        for (auto& pair : kept)
            pair.second = pair.second >= 0 && pair.second < n_cls
                              ? rank_of[static_cast<std::size_t>(pair.second)]
                              : -1;
    } else {
        std::vector<int> present;
        for (const auto& pair : kept)
            if (pair.second >= 0 && pair.second < n_cls) present.push_back(pair.second);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        for (auto& pair : kept)
            pair.second = pair.second >= 0 && pair.second < n_cls
                              ? static_cast<int>(
                                    std::lower_bound(present.begin(), present.end(), pair.second) -
                                    present.begin())
                              : -1;
        // Each remapped label is its position among the sorted distinct labels, the same ranks the
        // dense path gives.
        n_classes = present.size();
    }
    const double md = static_cast<double>(m);
    std::vector<std::int64_t> cnt(n_classes, 0);
    for (const auto& pair : kept)
        if (pair.second >= 0 && static_cast<std::size_t>(pair.second) < n_classes)
            ++cnt[static_cast<std::size_t>(pair.second)];
    // The target entropy over the kept rows, floored at 0, against which every candidate's gain is
    // measured.
    const double h = std::max(0.0, elbow_entropy_bits(cnt.data(), n_classes, 1.0 / md));

    ig_scores.clear();
    // If the first candidate already stops the loop, it is the one returned.
    int chosen = candidates[0];
    double prev = 0.0;
    std::vector<std::int64_t> bin_label;
    std::vector<std::int64_t> bin_total;
    for (std::size_t t = 0; t < candidates.size(); ++t) {
        const int b = candidates[t];
        double score = 0.0;
        // A candidate of 0 or below scores 0.
        if (b > 0) {
            std::vector<double> rank_edges;
            rank_edges.reserve(static_cast<std::size_t>(b) + 1);
            for (int i = 0; i <= b; ++i) {
                // Edge i sits at rank round(i/b*(m-1)); with m 11 and b 4 the ranks are 0, 2, 5, 8
                // and 10, since nearbyint rounds ties to even by default.
                const double r = std::nearbyint(static_cast<double>(i) / b * (md - 1.0));
                const std::size_t idx = std::min(m - 1, static_cast<std::size_t>(r));
                rank_edges.push_back(sx[idx]);
            }
            std::sort(rank_edges.begin(), rank_edges.end());
            // Repeated values collapse edges, so a heavily tied column can get fewer bins than b.
            rank_edges.erase(std::unique(rank_edges.begin(), rank_edges.end()), rank_edges.end());
            // If every edge is the same value, one narrow bin holds all rows.
            if (rank_edges.size() < 2) rank_edges = {sx[0], sx[0] + 1e-9};
            const std::size_t n_bins = rank_edges.size() - 1;
            bin_label.assign(n_bins * n_classes, 0);
            bin_total.assign(n_bins, 0);
            std::size_t bin = 0;
            for (const auto& pair : kept) {
                while (bin + 1 < n_bins && pair.first >= rank_edges[bin + 1]) ++bin;
                if (pair.second < 0 || static_cast<std::size_t>(pair.second) >= n_classes) continue;
                ++bin_label[bin * n_classes + static_cast<std::size_t>(pair.second)];
                ++bin_total[bin];
            }
            double ce = 0.0;
            for (std::size_t k = 0; k < n_bins; ++k) {
                const std::int64_t total = bin_total[k];
                if (total <= 0) continue;
                const double hk = elbow_entropy_bits(bin_label.data() + k * n_classes, n_classes,
                                                     1.0 / static_cast<double>(total));
                // Conditional entropy is each bin's entropy weighted by its share of the m kept
                // rows.
                ce += (static_cast<double>(total) / md) * std::max(0.0, hk);
            }
            score = std::max(h - ce, 0.0);
        }
        ig_scores.push_back(score);
        // Example: prev 0.40, score 0.42 and ratio 0.1 give 0.05 < 0.1, so the loop stops and the
        // previous candidate stays chosen; the failing score is still recorded, and a zero prev
        // never stops it.
        if (prev > 0 && (score - prev) / (prev + 1e-9) < ratio) break;
        chosen = b;
        if (t + 1 == candidates.size()) break;
        prev = score;
    }
    // Final edges use plain percentiles of the sorted values for the chosen count, not the rank
    // edges used for scoring.
    edges = kbins_edges_from_sorted_linear(sx, chosen);
    return chosen;
}

// The second argument is ignored; negative labels are left out of the counts but still count in
// the total passed.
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

// Rows are grouped by code in a std::map; each group's entropy is weighted by its size over
// y.size().
double ig_col_cpp(const std::vector<int>& codes, const std::vector<int>& y, int /*n_cls*/) {
    std::map<int, std::vector<int>> groups;
    const std::size_t rows = std::min(codes.size(), y.size());
    for (std::size_t i = 0; i < rows; ++i) groups[codes[i]].push_back(y[i]);
    const double n = static_cast<double>(y.size());
    double weighted = 0.0;
    for (const auto& [code, labels] : groups)
        weighted += (static_cast<double>(labels.size()) / n) * entropy_vec(labels, 0);
    // The gain is the label entropy minus the weighted group entropy.
    return entropy_vec(y, 0) - weighted;
}

double pearson_cpp(const double* x, const double* y, std::size_t n) {
    return pearson_impl(x, y, n);
}

double pearson_cpp(const std::int32_t* x, const double* y, std::size_t n) {
    return pearson_impl(x, y, n);
}

// Precomputes the target mean and centred sum of squares once so that many coded columns can be
// correlated without repeating that pass; with n 0 those fields keep their defaults.
PearsonTarget pearson_target(const double* y, std::size_t n) {
    PearsonTarget target;
    target.y = y;
    target.n = n;
    if (n == 0) return target;
    double sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) sy += y[i];
    target.mean = sy / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dy = y[i] - target.mean;
        ss += dy * dy;
    }
    target.ss = ss;
    return target;
}

double pearson_cpp(const std::vector<std::int32_t>& codes, const PearsonTarget& target) {
    const std::size_t n = std::min(codes.size(), target.n);
    // Codes shorter than the target, or a row count too large for the exact-sum argument, take the
    // general path.
    if (n != target.n || n >= (std::size_t{1} << 44))
        return pearson_impl(codes.data(), target.y, n);
    if (n == 0) return 0.0;
    std::int64_t sum = 0;
    // The sum is exact in int64, so the mean below comes from an exact total.
    for (std::size_t i = 0; i < n; ++i) sum += codes[i];
    // Codes of at most 2^9 in magnitude over fewer than 2^44 rows: every
    // partial sum is an exact double, so this is the sequential double sum.
    bool small = true;
    for (std::size_t i = 0; i < n && small; ++i) small = codes[i] < 512 && codes[i] > -512;
    if (!small) return pearson_impl(codes.data(), target.y, n);
    const double mx = static_cast<double>(sum) / static_cast<double>(n);
    const double my = target.mean;
    const double* y = target.y;
    double cov = 0.0, vx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(codes[i]) - mx;
        // The precomputed target mean replaces a second pass over y, and target.ss stands in for
        // the target variance.
        cov += dx * (y[i] - my);
        vx += dx * dx;
    }
    if (vx == 0.0 || target.ss == 0.0) return 0.0;
    const double r = cov / std::sqrt(vx * target.ss);
    return std::isfinite(r) ? r : 0.0;
}

double pearson_cpp(const std::vector<double>& x, const std::vector<double>& y) {
    // Only the common prefix of the two vectors is used.
    return pearson_impl(x.data(), y.data(), std::min(x.size(), y.size()));
}

double nmi_binary_cpp(const std::vector<int>& a, const std::vector<int>& y, int) {
    const std::size_t n = a.size();
    if (n == 0) return 0.0;
    std::vector<int> values(a);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    // A column with fewer than two distinct values carries no information, so the score is 0.
    if (values.size() < 2) return 0.0;

    int max_label = -1;
    for (const int label : y) max_label = std::max(max_label, label);
    // The class count is the largest label plus one; if every label is negative it is 0.
    const std::size_t n_classes = static_cast<std::size_t>(max_label + 1);
    std::vector<std::int64_t> class_counts(n_classes, 0);
    for (const int label : y)
        if (label >= 0) ++class_counts[static_cast<std::size_t>(label)];

    std::vector<std::int64_t> value_counts(values.size(), 0);
    std::vector<std::int64_t> joint(values.size() * n_classes, 0);
    // Each value of a is mapped to its rank among the sorted distinct values by binary search.
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::size_t>(
            std::lower_bound(values.begin(), values.end(), a[i]) - values.begin());
        ++value_counts[v];
        // Rows beyond y, or with a negative label, count toward value_counts but not toward joint.
        if (i < y.size() && y[i] >= 0) ++joint[v * n_classes + static_cast<std::size_t>(y[i])];
    }
    return nmi_from_table(static_cast<std::int64_t>(n), value_counts, class_counts.data(),
                          n_classes, joint);
}

double nmi_indicator_from_counts(const std::int64_t* group_counts, std::int64_t group_size,
                                 const std::int64_t* class_counts, std::size_t n_classes,
                                 std::int64_t n) {
    // An empty group or one covering every row has a single value, so the score is 0.
    if (n <= 0 || group_size <= 0 || group_size >= n) return 0.0;
    // Row 0 is the complement of the group and row 1 the group: n 10 with group_size 4 gives {6,
    // 4}.
    const std::vector<std::int64_t> value_counts{n - group_size, group_size};
    std::vector<std::int64_t> joint(2 * n_classes);
    for (std::size_t c = 0; c < n_classes; ++c) {
        // Complement counts per class are the class totals minus the group's counts.
        joint[c] = class_counts[c] - group_counts[c];
        joint[n_classes + c] = group_counts[c];
    }
    return nmi_from_table(n, value_counts, class_counts, n_classes, joint);
}

}  // namespace vormik
