// Adaptive bin-count selection: for every numeric column, the elbow rule
// picks a bin count among the caller's candidates on a class-stratified
// sample of the rows, and (in the full form) every row is coded with the
// chosen edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.hpp"
#include "core/memory_guard.hpp"

namespace vormik {

// One numeric column's choice.
struct ColAdaptResult {
    std::int32_t chosen_b = 0;
    // Ascending edges for chosen_b bins, at least two; duplicated cut points
    // are removed, so there may be fewer than chosen_b + 1.
    std::vector<double> edges;
    // The elbow rule's score of each candidate it examined, in order.
    std::vector<double> ig_scores;
};

// The whole selection.
struct AdaptiveBinResult {
    std::vector<ColAdaptResult> cols;  // one per numeric column
    // n_rows x n_num_cols codes, row-major, -1 for a missing value; empty in
    // the metadata-only form.
    std::vector<std::int32_t> x_codes;
    std::int32_t n_rows = 0;
    std::int32_t n_num_cols = 0;
    std::vector<std::int32_t> num_col_indices;  // numeric position -> column of X
};

// What the selection needs besides the table and the labels.
struct AdaptiveBinOptions {
    std::int32_t n_cls = 0;
    std::vector<std::int32_t> candidates;  // walked in the given order
    double ratio = 0.0;                    // smallest relative gain that takes a candidate
    double sample_frac = 1.0;              // sampled fraction of each class
    std::uint64_t random_state = 42;       // sampling seed
    // When armed, checked before each column's choice ("vormik_timeout:
    // prepare_and_mine_l1 column preparation exceeded timeout_s"): the fused
    // adaptive path counts the selection in its budget.
    Deadline deadline;
};

// Ascending distinct rows of a class-stratified sample: each class bucket
// (labels 0..max(n_cls, 1) - 1, then one bucket for every other label) is
// shuffled by its own mt19937_64 engine and contributes its first
// ceil(frac * size) rows (at least one). A fraction that is not finite or
// not inside (0, 1) takes every row without drawing.
std::vector<std::int32_t> stratified_adaptive_rows(const std::vector<std::int32_t>& labels,
                                                   std::int32_t n_cls, double frac,
                                                   std::uint64_t seed);

// The code of v in a column chosen with `chosen_b` bins and `edges`: -1 when
// v is not finite, else the number of interior edges <= v clamped to
// [0, chosen_b - 1] and then to at least 0.
std::int32_t adaptive_code(const std::vector<double>& edges, std::int32_t chosen_b, double v);

// A column is numeric when it lies beyond is_cat or its flag is clear.
// `labels` holds one label per row of X (at least X.rows).
AdaptiveBinResult select_adaptive_bins_cpp(const DenseMatrixView<double>& X,
                                           const std::vector<std::int32_t>& labels,
                                           const std::vector<bool>& is_cat,
                                           const AdaptiveBinOptions& options);

// The same choices without the coded matrix (x_codes stays empty) and
// without asking the memory guard.
template <class T>
AdaptiveBinResult select_adaptive_bins_metadata_only_cpp(const DenseMatrixView<T>& X,
                                                         const std::vector<std::int32_t>& labels,
                                                         const std::vector<bool>& is_cat,
                                                         const AdaptiveBinOptions& options);

extern template AdaptiveBinResult select_adaptive_bins_metadata_only_cpp<float>(
    const DenseMatrixView<float>&, const std::vector<std::int32_t>&, const std::vector<bool>&,
    const AdaptiveBinOptions&);
extern template AdaptiveBinResult select_adaptive_bins_metadata_only_cpp<double>(
    const DenseMatrixView<double>&, const std::vector<std::int32_t>&, const std::vector<bool>&,
    const AdaptiveBinOptions&);

}  // namespace vormik
