#include "matrix/strict_topk_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/numeric_order.hpp"
#include "core/validation.hpp"
#include "pairs/pair_information.hpp"

namespace vormik {
namespace {

// The labels as the column scores need them. The entropies are the pair
// features' (bits, 1e-15 inside the logarithm; pairs/pair_information.hpp),
// deliberately not the miner's natural-log entropy.
struct FilterLabels {
    PairLabels labels;
    std::vector<std::int64_t> class_totals;  // rows per compact class
    double entropy = 0.0;
    // The compact labels with every label outside the class range moved to
    // the extra class slot n_classes, so that counting needs no test; bytes
    // when they fit (the binary columns read them at random rows, and a
    // small table stays in cache), else 32-bit.
    std::vector<std::uint8_t> slot8;
    std::vector<std::int32_t> slot32;
};

void check_label_lengths(std::int64_t n_rows, std::int64_t n_cols, std::int64_t y_len,
                         std::int64_t mask_len) {
    if (y_len != n_rows) throw std::invalid_argument("y length does not match n_rows.");
    if (mask_len != n_cols)
        throw std::invalid_argument("discrete_mask length does not match n_cols.");
}

// `largest` is the largest label (at most kMaxClassLabel).
FilterLabels filter_labels(const std::int64_t* y, std::int64_t n_rows, std::int64_t largest) {
    FilterLabels out;
    const std::size_t n = static_cast<std::size_t>(n_rows);
    if (largest < 254) {
        // Few class slots: the compact labels are the labels themselves, and
        // one pass builds them, their slots and the class totals.
        const std::int32_t k = static_cast<std::int32_t>(std::max<std::int64_t>(largest + 1, 1));
        out.labels.n_cls = k;
        out.labels.n_classes = k;
        out.labels.labels.resize(n);
        out.slot8.resize(n);
        out.class_totals.assign(static_cast<std::size_t>(k) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t label = y[i] < 0 ? -1 : static_cast<std::int32_t>(y[i]);
            const std::int32_t slot = label < 0 ? k : label;
            out.labels.labels[i] = label;
            out.slot8[i] = static_cast<std::uint8_t>(slot);
            ++out.class_totals[static_cast<std::size_t>(slot)];
        }
        out.class_totals.pop_back();
    } else {
        out.labels = pair_class_labels(y, n);
        out.class_totals.assign(static_cast<std::size_t>(out.labels.n_classes), 0);
        const std::int32_t outside = out.labels.n_classes;
        std::vector<std::int32_t>& slots = out.slot32;
        slots.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t label = out.labels.labels[i];
            slots[i] = label >= 0 ? label : outside;
            if (label >= 0) ++out.class_totals[static_cast<std::size_t>(label)];
        }
        if (outside < 255) {
            out.slot8.assign(slots.begin(), slots.end());
            slots.clear();
        }
    }
    out.entropy =
        entropy_bits_from_counts(out.class_totals.data(), out.class_totals.size(), n_rows);
    return out;
}

// The gain of a 0/1 column whose code-1 rows hold `ones[c]` rows of each
// class: the table of discrete_ig over the codes 0 and 1, from counts.
double binary_column_score(const FilterLabels& fl, const std::vector<std::int64_t>& ones,
                           std::int64_t n_rows) {
    const std::size_t k = fl.class_totals.size();
    std::vector<std::int64_t> cells(2 * k);
    std::int64_t totals[2] = {0, 0};
    for (std::size_t c = 0; c < k; ++c) {
        cells[c] = fl.class_totals[c] - ones[c];
        cells[k + c] = ones[c];
        totals[0] += cells[c];
        totals[1] += cells[k + c];
    }
    const double ig =
        fl.entropy - conditional_entropy_from_table(cells.data(), totals, 2, k, n_rows);
    return std::max(ig, 0.0);
}

double continuous_column_score(const FilterLabels& fl, const std::vector<double>& values,
                               std::int64_t max_bins, std::int64_t n_rows) {
    const std::int64_t bins = max_bins >= 3 ? max_bins : 2;
    const std::vector<std::int32_t> codes = continuous_to_quantile_codes_fixed(values, bins);
    const double ig =
        discrete_ig(codes.data(), fl.labels.labels.data(), n_rows, fl.labels.n_classes, fl.entropy);
    return std::max(ig, 0.0);
}

// Steps shared by both layouts before any column is read. Returns false when
// the result is already final (no rows or columns, a single class label, or
// labels without entropy).
bool prepare_scoring(const std::int64_t* y, std::int64_t n_rows, std::int64_t n_cols,
                     std::int64_t top_k, TopKFilterResult& result, FilterLabels& fl) {
    result.scores.assign(static_cast<std::size_t>(n_cols), 0.0);
    result.keep.assign(static_cast<std::size_t>(n_cols), 1);
    std::int64_t largest = -1;
    for (std::int64_t i = 0; i < n_rows; ++i) largest = std::max(largest, y[i]);
    if (largest > kMaxClassLabel) check_class_labels_fit(y, static_cast<std::size_t>(n_rows));
    if (n_rows == 0 || n_cols == 0) return false;
    if (largest + 1 <= 1) {
        // One class at most: no column carries information; keep the first
        // top_k columns by index.
        if (top_k >= 0)
            for (std::int64_t c = top_k; c < n_cols; ++c)
                result.keep[static_cast<std::size_t>(c)] = 0;
        return false;
    }
    fl = filter_labels(y, n_rows, largest);
    return fl.entropy > 0.0;
}

// Class counts of the code-1 rows of one CSC column, into ones[0..k] (slot
// k collects the rows whose label is outside the class range). Columns whose
// row indices strictly increase (the usual form) are counted in one pass; a
// column with a repeated or descending index is recounted with a per-row
// stamp so that a later entry of the same row replaces the earlier one.
template <class T, class L>
void csc_binary_ones(const CscInput<T>& csc, std::int64_t col, std::int64_t lo, std::int64_t hi,
                     const L* slots, std::vector<std::int64_t>& ones,
                     std::vector<std::int32_t>& stamp, std::vector<std::uint8_t>& row_code) {
    std::fill(ones.begin(), ones.end(), 0);
    // Locals, so that the counts written below cannot be taken to alias them.
    const float* data = csc.data;
    const T* indices = csc.indices;
    const std::int64_t n_rows = csc.n_rows;
    std::int64_t* counts = ones.data();
    std::int64_t previous = -1;
    bool increasing = true;
    for (std::int64_t e = lo; e < hi; ++e) {
        const std::int64_t row = static_cast<std::int64_t>(indices[e]);
        if (row < 0 || row >= n_rows) throw std::invalid_argument("Invalid CSC row index.");
        if (row <= previous) {
            increasing = false;
            break;
        }
        previous = row;
        // An infinite value counts as > 0.5; NaN does not.
        counts[static_cast<std::size_t>(slots[row])] += data[e] > 0.5f ? 1 : 0;
    }
    if (increasing) return;

    std::fill(ones.begin(), ones.end(), 0);
    if (stamp.empty()) stamp.assign(static_cast<std::size_t>(csc.n_rows), -1);
    if (row_code.empty()) row_code.assign(static_cast<std::size_t>(csc.n_rows), 0);
    const std::int32_t mark = static_cast<std::int32_t>(col);
    for (std::int64_t e = lo; e < hi; ++e) {
        const std::int64_t row = static_cast<std::int64_t>(csc.indices[e]);
        if (row < 0 || row >= csc.n_rows) throw std::invalid_argument("Invalid CSC row index.");
        const std::size_t r = static_cast<std::size_t>(row);
        const std::uint8_t code = csc.data[e] > 0.5f ? 1 : 0;
        const std::uint8_t before = stamp[r] == mark ? row_code[r] : 0;
        stamp[r] = mark;
        row_code[r] = code;
        if (code == before) continue;
        if (code)
            ++ones[static_cast<std::size_t>(slots[r])];
        else
            --ones[static_cast<std::size_t>(slots[r])];
    }
}

}  // namespace

std::vector<std::uint8_t> strict_topk_keep(const std::vector<double>& scores, std::int64_t top_k) {
    const std::size_t n = scores.size();
    std::vector<std::uint8_t> keep(n, 1);
    if (top_k < 0 || static_cast<std::uint64_t>(top_k) >= n) return keep;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t k = static_cast<std::size_t>(top_k);
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
        [&](std::size_t a, std::size_t b) {
            if (scores[a] != scores[b] && !(std::isnan(scores[a]) && std::isnan(scores[b])))
                return nan_low_greater(scores[a], scores[b]);
            return a < b;
        });
    std::fill(keep.begin(), keep.end(), 0);
    for (std::size_t i = 0; i < k; ++i) keep[order[i]] = 1;
    return keep;
}

TopKFilterResult strict_topk_filter_dense_cpp(const float* X, std::int64_t n_rows,
                                              std::int64_t n_cols, const std::int64_t* y,
                                              std::int64_t y_len, const std::uint8_t* mask,
                                              std::int64_t mask_len, std::int64_t top_k,
                                              std::int64_t max_bins) {
    check_label_lengths(n_rows, n_cols, y_len, mask_len);
    TopKFilterResult result;
    FilterLabels fl;
    if (!prepare_scoring(y, n_rows, n_cols, top_k, result, fl)) return result;

    const std::size_t rows = static_cast<std::size_t>(n_rows);
    const std::size_t cols = static_cast<std::size_t>(n_cols);
    const std::int32_t* labels = fl.labels.labels.data();
    std::vector<std::int64_t> ones(fl.class_totals.size());
    std::vector<double> values;
    for (std::size_t c = 0; c < cols; ++c) {
        if (mask[c] != 0) {
            std::fill(ones.begin(), ones.end(), 0);
            for (std::size_t r = 0; r < rows; ++r) {
                const float v = X[r * cols + c];
                if (std::isfinite(v) && v > 0.5f && labels[r] >= 0)
                    ++ones[static_cast<std::size_t>(labels[r])];
            }
            result.scores[c] = binary_column_score(fl, ones, n_rows);
        } else {
            values.resize(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                const float v = X[r * cols + c];
                values[r] = std::isfinite(v) ? static_cast<double>(v)
                                             : std::numeric_limits<double>::quiet_NaN();
            }
            result.scores[c] = continuous_column_score(fl, values, max_bins, n_rows);
        }
    }
    result.keep = strict_topk_keep(result.scores, top_k);
    return result;
}

template <class T>
TopKFilterResult strict_topk_filter_csc_cpp(const CscInput<T>& csc, const std::int64_t* y,
                                            std::int64_t y_len, const std::uint8_t* mask,
                                            std::int64_t mask_len, std::int64_t top_k,
                                            std::int64_t max_bins) {
    if (csc.n_rows < 0 || csc.n_cols < 0)
        throw std::invalid_argument("n_rows and n_cols must be non-negative.");
    if (csc.n_rows > kNativeDimensionMax || csc.n_cols > kNativeDimensionMax)
        throw std::overflow_error("CSC dimensions exceed native scoring index limits.");
    if (csc.data_len != csc.indices_len)
        throw std::invalid_argument("CSC data and indices lengths differ.");
    check_label_lengths(csc.n_rows, csc.n_cols, y_len, mask_len);
    if (csc.indptr_len != csc.n_cols + 1)
        throw std::invalid_argument("indptr length does not match n_cols + 1.");
    if (static_cast<std::int64_t>(csc.indptr[0]) != 0 ||
        static_cast<std::int64_t>(csc.indptr[csc.n_cols]) != csc.data_len)
        throw std::invalid_argument("CSC offsets do not cover the data array.");

    TopKFilterResult result;
    FilterLabels fl;
    if (!prepare_scoring(y, csc.n_rows, csc.n_cols, top_k, result, fl)) return result;

    std::vector<std::int64_t> ones(fl.class_totals.size() + 1);
    std::vector<std::int32_t> stamp;
    std::vector<std::uint8_t> row_code;
    std::vector<double> values;
    for (std::int64_t c = 0; c < csc.n_cols; ++c) {
        const std::int64_t lo = static_cast<std::int64_t>(csc.indptr[c]);
        const std::int64_t hi = static_cast<std::int64_t>(csc.indptr[c + 1]);
        if (lo < 0 || hi < lo || hi > csc.data_len)
            throw std::invalid_argument("Invalid CSC indptr.");
        const std::size_t col = static_cast<std::size_t>(c);
        if (mask[col] != 0) {
            if (!fl.slot8.empty())
                csc_binary_ones(csc, c, lo, hi, fl.slot8.data(), ones, stamp, row_code);
            else
                csc_binary_ones(csc, c, lo, hi, fl.slot32.data(), ones, stamp, row_code);
            result.scores[col] = binary_column_score(fl, ones, csc.n_rows);
        } else {
            values.assign(static_cast<std::size_t>(csc.n_rows), 0.0);
            for (std::int64_t e = lo; e < hi; ++e) {
                const std::int64_t row = static_cast<std::int64_t>(csc.indices[e]);
                if (row < 0 || row >= csc.n_rows)
                    throw std::invalid_argument("Invalid CSC row index.");
                values[static_cast<std::size_t>(row)] = static_cast<double>(csc.data[e]);
            }
            result.scores[col] = continuous_column_score(fl, values, max_bins, csc.n_rows);
        }
    }
    result.keep = strict_topk_keep(result.scores, top_k);
    return result;
}

template TopKFilterResult strict_topk_filter_csc_cpp<std::int32_t>(
    const CscInput<std::int32_t>&, const std::int64_t*, std::int64_t, const std::uint8_t*,
    std::int64_t, std::int64_t, std::int64_t);
template TopKFilterResult strict_topk_filter_csc_cpp<std::int64_t>(
    const CscInput<std::int64_t>&, const std::int64_t*, std::int64_t, const std::uint8_t*,
    std::int64_t, std::int64_t, std::int64_t);

}  // namespace vormik
