// Pieces of column preparation shared by transaction preparation and the
// fused L=1 paths: the label facts every column statistic reads, min-max
// scaling and the column-major copy of the table, category extraction, the
// utilities of binned and categorical columns, bin keys and item labels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "transactions/binning.hpp"

namespace vormik {

__extension__ typedef __int128 Int128;

// The labels as the column statistics read them. Only the order of the
// labels matters to entropies and information gains, so classes are the
// ranks of the distinct non-negative labels: per-class tables are sized by
// the classes present, never by a label value. A negative label (accepted
// by the fused paths only) has rank -1 and is left out of every class count.
struct LabelFacts {
    std::vector<std::int64_t> classes;       // distinct non-negative labels, ascending
    std::vector<int> ranks;                  // per row: index into classes, or -1
    std::vector<double> as_double;           // per row: the label itself
    PearsonTarget pearson;                   // the label side of every column's correlation
    std::vector<std::int64_t> class_counts;  // rows per class
    Int128 label_sum = 0;                    // sum of all labels, negative ones included
};

// Ranks and classes of n labels (negative labels get rank -1).
template <class Label>
LabelFacts rank_labels(const Label* labels, std::size_t n);

// The rest of the facts (as_double, pearson, class_counts, label_sum).
template <class Label>
void complete_label_facts(LabelFacts& facts, const Label* labels, std::size_t n);

extern template LabelFacts rank_labels<std::int64_t>(const std::int64_t*, std::size_t);
extern template LabelFacts rank_labels<std::int32_t>(const std::int32_t*, std::size_t);
extern template void complete_label_facts<std::int64_t>(LabelFacts&, const std::int64_t*,
                                                        std::size_t);
extern template void complete_label_facts<std::int32_t>(LabelFacts&, const std::int32_t*,
                                                        std::size_t);

// Bin key of bin number `bin` (1-based) of column j, or -1 when it would not
// fit 32 bits.
inline std::int64_t bin_key(std::int64_t bin, std::int64_t stride, std::int64_t j) {
    const std::int64_t key = bin * stride + j;
    return key > std::numeric_limits<std::int32_t>::max() ? -1 : key;
}

// Largest bin number column j can hold within 32-bit bin keys.
inline std::int64_t max_bin_number(std::int64_t stride, std::int64_t j) {
    return (std::numeric_limits<std::int32_t>::max() - j) / stride;
}

// Refusals of columns whose bins would not fit 32-bit bin keys.
[[noreturn]] void throw_categories_beyond_keys(std::int64_t j, std::int64_t count,
                                               std::int64_t stride);
[[noreturn]] void throw_precoded_beyond_keys(std::int64_t j, std::int64_t stride);
[[noreturn]] void throw_bins_beyond_keys(std::int64_t j, std::int64_t bins);

// A number in fixed notation with three decimals.
std::string fixed3(double v);
// A double truncated to an integer, in decimal ("0" for both zeros).
std::string truncated_integer(double v);

// A categorical column's sorted distinct categories (byte order) and each
// row's index into them (-1 when missing).
struct CategoryColumn {
    std::vector<std::string> categories;
    std::vector<std::int32_t> row_codes;
};

CategoryColumn categorise(const std::vector<std::string>& strings, const std::vector<bool>& valid,
                          std::size_t n);

// Per category: the normalised mutual information of its indicator with the
// labels, times 1 when the category's mean label is above the overall mean
// and 0.05 otherwise.
std::vector<double> category_utilities(const CategoryColumn& column, const LabelFacts& labels);

// Scale of each bin: its upper edge over the largest edge (or over 1 when
// the largest edge is not positive).
std::vector<double> bin_scales(const std::vector<double>& edges);

// Utility of bin k of a binned column of weight w and correlation r: the
// scale list is read backwards for a negative correlation.
inline double binned_utility(double r, double w, const std::vector<double>& scale, std::size_t k) {
    return r >= 0 ? w * scale[k] : w * scale[scale.size() - 1 - k];
}

// How each column is read as numbers.
enum class ColumnKind { Numeric, Integer, Categorical, Precoded };

// Column-major copy of the columns that are read as numbers, so that every
// column pass reads memory in order: numeric columns hold their scaled
// values (x - col_min) / col_range and integer columns their raw values, NaN
// for every non-finite value in both; pre-coded columns hold their raw
// values.
struct ColumnStore {
    std::size_t n = 0;
    std::unique_ptr<double[]> data;  // filled before it is read, so left uninitialised
    std::vector<std::size_t> slot;   // column -> slot; only read for stored columns

    double* column(std::size_t j) { return data.get() + slot[j] * n; }
    const double* column(std::size_t j) const { return data.get() + slot[j] * n; }
};

// Copies every non-categorical column into the store in one pass over the
// rows, and sets the min-max scaling of the numeric and integer columns:
// col_min = the minimum of the finite values and col_range = max - min when
// max > min; 0 and 1.0 otherwise and for every other column. Only numeric
// columns are stored scaled (each column in one sequential pass once its
// range is known). With `parallel`, threads copy disjoint row ranges and
// scale disjoint columns; the result is the same (minima and maxima do not
// depend on the order in which they are taken).
template <class View>
ColumnStore store_columns(const View& X, const std::vector<ColumnKind>& kinds,
                          std::vector<double>& col_min, std::vector<double>& col_range,
                          bool parallel = false) {
    ColumnStore store;
    store.n = static_cast<std::size_t>(X.rows);
    store.slot.assign(kinds.size(), 0);
    col_min.assign(kinds.size(), 0.0);
    col_range.assign(kinds.size(), 1.0);
    std::vector<std::size_t> stored;
    for (std::size_t j = 0; j < kinds.size(); ++j) {
        if (kinds[j] == ColumnKind::Categorical) continue;
        store.slot[j] = stored.size();
        stored.push_back(j);
    }
    store.data.reset(
        new double[checked_mul_size_t(store.n, stored.size(), "prepare_transactions columns")]);
    constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
    constexpr double kLargest = std::numeric_limits<double>::max();
    // Per thread of the copy, the running minimum and maximum of each column
    // (slots of threads that do not run stay empty).
    std::vector<std::vector<double>> lows(static_cast<std::size_t>(kMaxThreadCount));
    std::vector<std::vector<double>> highs(static_cast<std::size_t>(kMaxThreadCount));
    // Row blocks small enough that the rows' cache lines stay in the first
    // level cache while every stored column takes its part.
    constexpr std::size_t kBlock = 64;
    const std::size_t n_blocks = (store.n + kBlock - 1) / kBlock;
    parallel_region(parallel && !stored.empty(), [&](int thread, int n_threads) {
        std::vector<double>& lo = lows[static_cast<std::size_t>(thread)];
        std::vector<double>& hi = highs[static_cast<std::size_t>(thread)];
        lo.assign(stored.size(), std::numeric_limits<double>::infinity());
        hi.assign(stored.size(), -std::numeric_limits<double>::infinity());
        const auto t = static_cast<std::size_t>(thread);
        const auto T = static_cast<std::size_t>(n_threads);
        const std::size_t first = std::min(store.n, n_blocks * t / T * kBlock);
        const std::size_t last = std::min(store.n, n_blocks * (t + 1) / T * kBlock);
        for (std::size_t r0 = first; r0 < last; r0 += kBlock) {
            const std::size_t r1 = std::min(last, r0 + kBlock);
            for (std::size_t s = 0; s < stored.size(); ++s) {
                const std::size_t j = stored[s];
                double* dst = store.column(j);
                const auto jj = static_cast<std::int64_t>(j);
                if (kinds[j] == ColumnKind::Precoded) {
                    for (std::size_t r = r0; r < r1; ++r)
                        dst[r] = X.at(static_cast<std::int64_t>(r), jj);
                    continue;
                }
                double low = lo[s], high = hi[s];
                for (std::size_t r = r0; r < r1; ++r) {
                    const double v = X.at(static_cast<std::int64_t>(r), jj);
                    const bool finite = std::fabs(v) <= kLargest;
                    low = finite && v < low ? v : low;
                    high = finite && v > high ? v : high;
                    dst[r] = finite ? v : kMissing;
                }
                lo[s] = low;
                hi[s] = high;
            }
        }
    });
    for (std::size_t s = 0; s < stored.size(); ++s) {
        double low = std::numeric_limits<double>::infinity();
        double high = -std::numeric_limits<double>::infinity();
        for (std::size_t t = 0; t < lows.size() && !lows[t].empty(); ++t) {
            low = std::min(low, lows[t][s]);
            high = std::max(high, highs[t][s]);
        }
        const std::size_t j = stored[s];
        if (kinds[j] == ColumnKind::Precoded || !(low <= high)) continue;
        col_min[j] = low;
        col_range[j] = high > low ? high - low : 1.0;
    }
    const auto n_stored = static_cast<std::int64_t>(stored.size());
    parallel_for(n_stored, LoopOptions{parallel && n_stored > 1, Schedule::dynamic, 1},
                 [&](std::int64_t s, int) {
                     const std::size_t j = stored[static_cast<std::size_t>(s)];
                     if (kinds[j] != ColumnKind::Numeric) return;
                     double* dst = store.column(j);
                     const double low = col_min[j], range = col_range[j];
                     for (std::size_t r = 0; r < store.n; ++r) dst[r] = (dst[r] - low) / range;
                 });
    return store;
}

// The 0-based bin of a pre-coded value: its integer part (truncated toward
// zero) clamped to at most `top`, or -1 (missing) for a non-finite value and
// for a negative code. select_adaptive_bins writes -1 for a missing value, so
// its codes passed back as a pre-coded column keep missing values apart from
// the lowest bin.
inline std::int32_t precoded_code(double value, std::int64_t top) {
    if (!std::isfinite(value)) return -1;
    const double code = std::trunc(value);
    if (code < 0.0) return -1;
    return static_cast<std::int32_t>(std::min(code, static_cast<double>(top)));
}

// What a pre-coded column's correlation with the labels reads for a value:
// the value itself, or 0 for a missing one (as precoded_code decides).
inline double precoded_correlation_value(double value) {
    return std::isfinite(value) && std::trunc(value) >= 0.0 ? value : 0.0;
}

// Largest truncated finite value of a pre-coded column (at least 0). Throws
// std::invalid_argument when bin number top + 1 would not fit the column's
// 32-bit bin keys (which also covers values too large for an integer).
std::int64_t precoded_top(const double* values, std::size_t n, std::int64_t stride, std::int64_t j);

}  // namespace vormik
