/*
 * Computes label entropies, conditional entropies and information gains in bits over integer
 * codes, and turns continuous columns into quantile codes. Labels are first checked and compacted
 * by pair_class_labels, so every count table indexes classes 0..n_classes-1. The gains and
 * conditional entropies all go through conditional_entropy_of_keys, which picks a dense table or a
 * sorted walk by size and sums the same non-empty keys in the same order either way.
 */
#include "pairs/pair_information.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/order_keys.hpp"
#include "mining/class_labels.hpp"

namespace vormik {
namespace {

// Dense tables up to this many cells (or four per row, when larger).
constexpr std::size_t kDenseTableCells = std::size_t{1} << 20;

}  // namespace

void check_class_labels_fit(const std::int64_t* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (y[i] > kMaxClassLabel)
            throw std::invalid_argument("y contains a label beyond the 32-bit class range.");
}

PairLabels pair_class_labels(const std::int64_t* y, std::size_t n) {
    check_class_labels_fit(y, n);
    std::int64_t largest = -1;
    std::vector<std::int32_t> narrowed(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Negative labels never enter a histogram; keep them negative.
        narrowed[i] = y[i] < 0 ? -1 : static_cast<std::int32_t>(y[i]);
        // largest spans every original label, including negative ones.
        largest = std::max(largest, y[i]);
    }
    PairLabels out;
    // n_cls comes from the original labels: labels {0, 5} give n_cls 6, though only two classes
    // occur.
    out.n_cls = std::max<std::int64_t>(1, largest + 1);
    CompactLabels compact = compact_class_labels(narrowed, static_cast<std::int32_t>(out.n_cls));
    out.labels = std::move(compact.labels);
    out.n_classes = std::max<std::int32_t>(1, compact.n_cls);
    return out;
}

double entropy_labels(const std::int32_t* labels, std::int64_t count, std::int32_t n_classes) {
    if (count <= 0) return 0.0;
    // Classes are floored at 1 so the histogram always has a slot.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(std::max(n_classes, 1)), 0);
    for (std::int64_t i = 0; i < count; ++i)
        if (labels[i] >= 0 && labels[i] < n_classes) ++counts[static_cast<std::size_t>(labels[i])];
    return entropy_bits_from_counts(counts.data(), counts.size(), count);
}

double conditional_entropy_from_table(const std::int64_t* table, const std::int64_t* code_counts,
                                      std::size_t n_codes, std::size_t n_classes,
                                      std::int64_t total) {
    double ce = 0.0;
    for (std::size_t k = 0; k < n_codes; ++k) {
        const std::int64_t count = code_counts[k];
        // Codes with no rows add no term.
        if (count <= 0) continue;
        ce += (static_cast<double>(count) / static_cast<double>(total)) *
              entropy_bits_from_counts(table + k * n_classes, n_classes, count);
    }
    return ce;
}

double conditional_entropy_of_keys(const std::int64_t* keys, const std::int32_t* labels,
                                   std::size_t rows, std::int64_t key_space, std::int32_t n_classes,
                                   std::int64_t total) {
    // Classes and keys are floored at 1, so neither table dimension is ever zero.
    const std::size_t k = static_cast<std::size_t>(std::max(n_classes, 1));
    const std::size_t space = static_cast<std::size_t>(std::max<std::int64_t>(key_space, 1));
    // Dense while space * k fits the limit of 2^20 cells, or four cells per row when that is more.
    // Example: 2 classes and 1,000 rows allow up to 524,288 keys densely.
    const std::size_t dense_limit = std::max(kDenseTableCells, 4 * rows);
    if (space <= dense_limit / k) {
        std::vector<std::int64_t> table(space * k, 0);
        std::vector<std::int64_t> counts(space, 0);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t key = static_cast<std::size_t>(keys[r]);
            ++table[key * k + static_cast<std::size_t>(labels[r])];
            ++counts[key];
        }
        return conditional_entropy_from_table(table.data(), counts.data(), space, k, total);
    }
    // Sparse keys: sort (key, label) and walk the runs of equal keys.
    std::vector<std::pair<std::int64_t, std::int32_t>> pairs(rows);
    for (std::size_t r = 0; r < rows; ++r) pairs[r] = {keys[r], labels[r]};
    // Sorting by key first makes each key's rows contiguous.
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::int64_t> row_counts(k, 0);
    double ce = 0.0;
    std::size_t start = 0;
    while (start < rows) {
        std::size_t end = start;
        // Class counts restart for each run of equal keys.
        std::fill(row_counts.begin(), row_counts.end(), 0);
        while (end < rows && pairs[end].first == pairs[start].first) {
            ++row_counts[static_cast<std::size_t>(pairs[end].second)];
            ++end;
        }
        const std::int64_t count = static_cast<std::int64_t>(end - start);
        // Weighted by total, not by the number of rows, as in the dense path.
        ce += (static_cast<double>(count) / static_cast<double>(total)) *
              entropy_bits_from_counts(row_counts.data(), k, count);
        start = end;
    }
    return ce;
}

double discrete_ig(const std::int32_t* codes, const std::int32_t* labels, std::int64_t count,
                   std::int32_t n_classes, double parent_entropy) {
    if (count < 1) return 0.0;
    std::int32_t largest = 0;
    std::vector<std::int64_t> keys;
    std::vector<std::int32_t> kept_labels;
    keys.reserve(static_cast<std::size_t>(count));
    kept_labels.reserve(static_cast<std::size_t>(count));
    for (std::int64_t r = 0; r < count; ++r) {
        // Negative codes fold into code 0. largest spans every row, including rows dropped for
        // their label, so the key space covers every kept key.
        const std::int32_t code = std::max(codes[r], 0);
        largest = std::max(largest, code);
        if (labels[r] < 0 || labels[r] >= n_classes) continue;
        keys.push_back(code);
        kept_labels.push_back(labels[r]);
    }
    // count, not the number of kept rows, is the weight denominator here.
    return parent_entropy - conditional_entropy_of_keys(keys.data(), kept_labels.data(),
                                                        keys.size(), std::int64_t{largest} + 1,
                                                        n_classes, count);
}

double marginal_ig_skip_missing(const std::int32_t* codes, const std::int32_t* labels,
                                std::int64_t n, std::int32_t n_classes, std::int64_t n_codes) {
    if (n <= 0 || n_codes <= 0) return 0.0;
    std::vector<std::int64_t> keys;
    std::vector<std::int32_t> kept_labels;
    std::vector<std::int64_t> class_counts(static_cast<std::size_t>(std::max(n_classes, 1)), 0);
    for (std::int64_t r = 0; r < n; ++r) {
        if (codes[r] < 0 || codes[r] >= n_codes) continue;
        if (labels[r] < 0 || labels[r] >= n_classes) continue;
        keys.push_back(codes[r]);
        kept_labels.push_back(labels[r]);
        ++class_counts[static_cast<std::size_t>(labels[r])];
    }
    const std::int64_t kept = static_cast<std::int64_t>(keys.size());
    // Fewer than 3 usable rows give no gain.
    if (kept < 3) return 0.0;
    const double hy = entropy_bits_from_counts(class_counts.data(), class_counts.size(), kept);
    if (hy <= 0.0) return 0.0;
    const double ce = conditional_entropy_of_keys(keys.data(), kept_labels.data(), keys.size(),
                                                  n_codes, n_classes, kept);
    // Clamped, so rounding never yields a negative gain.
    return std::max(hy - ce, 0.0);
}

std::vector<std::int32_t> continuous_to_quantile_codes_fixed(const std::vector<double>& values,
                                                             std::int64_t K) {
    const std::size_t n = values.size();
    std::vector<std::int32_t> codes(n, -1);
    std::vector<std::uint64_t> sorted;
    sorted.reserve(n);
    for (const double v : values)
        if (std::isfinite(v)) sorted.push_back(order_key(canonical_zero(v)));
    const std::size_t m = sorted.size();
    if (m == 0) return codes;
    std::vector<std::uint64_t> tmp(m);
    radix_sort_keys<false, std::uint8_t>(sorted.data(), tmp.data(), nullptr, nullptr, m);

    std::vector<std::uint64_t> distinct(sorted);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // With few distinct values, each value gets its index among the sorted distinct keys. Example:
    // values 7, 3, 7 with K 4 give codes 1, 0, 1.
    if (static_cast<std::int64_t>(distinct.size()) <= std::max<std::int64_t>(K, 1)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(values[i])) continue;
            const std::uint64_t key = order_key(canonical_zero(values[i]));
            codes[i] = static_cast<std::int32_t>(
                std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin());
        }
        return codes;
    }
    // A single bin: every finite value shares code 0.
    if (K <= 1) {
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(values[i])) codes[i] = 0;
        return codes;
    }
    // Here K < number of distinct values <= m, so the loop is bounded by m.
    std::vector<double> cuts;
    const double span = static_cast<double>(m - 1);
    for (std::int64_t j = 1; j < K; ++j) {
        // Cut j lies at fraction j / K along the sorted values, interpolated between neighbours.
        // Example: values 1..5 with K 2 give f = 0.5 * 4 = 2, cut 3, and codes 0, 0, 1, 1, 1.
        const double f = static_cast<double>(j) / static_cast<double>(K) * span;
        const double lo = std::floor(f);
        const double frac = f - lo;
        const double a = value_of_key(sorted[static_cast<std::size_t>(lo)]);
        const double b = value_of_key(sorted[static_cast<std::size_t>(std::ceil(f))]);
        const double cut = a * (1.0 - frac) + b * frac;
        // Equal neighbouring cuts are merged, so heavy ties give fewer than K codes.
        if (cuts.empty() || cut != cuts.back()) cuts.push_back(cut);
    }
    // The code counts the cuts <= the value; counting on a sorted copy gives
    // that count whatever order rounding left the cuts in.
    std::sort(cuts.begin(), cuts.end());
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) continue;
        codes[i] = static_cast<std::int32_t>(std::upper_bound(cuts.begin(), cuts.end(), values[i]) -
                                             cuts.begin());
    }
    return codes;
}

std::int64_t code_count(const std::vector<std::int32_t>& codes) {
    std::int64_t largest = -1;
    for (const std::int32_t code : codes) largest = std::max<std::int64_t>(largest, code);
    // Empty codes, or codes that are all -1, give 1.
    return std::max<std::int64_t>(1, largest + 1);
}

}  // namespace vormik
