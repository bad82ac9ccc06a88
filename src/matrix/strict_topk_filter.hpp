// The strict top-K column filter of a final downstream matrix: every column
// is scored by its information gain (bits, the pair features' convention of
// pairs/pair_information.hpp, not the miner's nats) against the labels, and
// exactly K columns are kept, by score descending with ties to the lower
// column index.
#pragma once

#include <cstdint>
#include <vector>

namespace vormik {

struct TopKFilterResult {
    std::vector<double> scores;      // one per column, >= 0
    std::vector<std::uint8_t> keep;  // one per column, 1 = keep
};

// Dense row-major n_rows x n_cols float32 matrix. Checks the lengths of y and
// discrete_mask (std::invalid_argument) before any work.
TopKFilterResult strict_topk_filter_dense_cpp(const float* X, std::int64_t n_rows,
                                              std::int64_t n_cols, const std::int64_t* y,
                                              std::int64_t y_len, const std::uint8_t* mask,
                                              std::int64_t mask_len, std::int64_t top_k,
                                              std::int64_t max_bins);

// The CSC arrays of an n_rows x n_cols matrix, index type T (int32 or int64).
template <class T>
struct CscInput {
    const float* data = nullptr;
    std::int64_t data_len = 0;
    const T* indices = nullptr;
    std::int64_t indices_len = 0;
    const T* indptr = nullptr;
    std::int64_t indptr_len = 0;
    std::int64_t n_rows = 0;
    std::int64_t n_cols = 0;
};

// Validates the CSC structure (the offsets of each column only when it is
// scored) and scores it column by column, never densifying more than one
// column.
template <class T>
TopKFilterResult strict_topk_filter_csc_cpp(const CscInput<T>& csc, const std::int64_t* y,
                                            std::int64_t y_len, const std::uint8_t* mask,
                                            std::int64_t mask_len, std::int64_t top_k,
                                            std::int64_t max_bins);

// The keep-mask of exactly top_k columns by score (descending, ties to the
// lower index) when 0 <= top_k < scores.size(); all ones otherwise.
std::vector<std::uint8_t> strict_topk_keep(const std::vector<double>& scores, std::int64_t top_k);

}  // namespace vormik
