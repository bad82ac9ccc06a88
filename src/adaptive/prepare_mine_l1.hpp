// Fused L=1 paths: column preparation, a single scan of the rows that
// collects each item's support, label histogram and row list, the top-K
// single items by utility whose information gain exceeds G, and the training
// matrix as COO pairs, in one call and without per-row transaction lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adaptive/adaptive_bins.hpp"
#include "core/matrix_view.hpp"
#include "core/output_vector.hpp"
#include "mining/pattern_entry.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

struct L1FitResult {
    // Column artefacts of the fit; transactions, item_iu and bin_item_table
    // stay empty.
    TransactionDataCpp td;
    std::vector<PatternEntry> patterns;  // by utility descending, then items
    // The training matrix: every entry's row and pattern position.
    OutputVector<std::int32_t> coo_rows;
    OutputVector<std::int32_t> coo_cols;
    std::vector<ColAdaptResult> adaptive_cols;
    std::vector<std::int32_t> adaptive_num_col_indices;
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;
};

// Refuses fewer labels than rows of X_num (ValueError "y length <n_labels> is
// shorter than the <n_rows> rows of X_num"); every fused entry reads one per row.
void check_labels_cover_x_rows(std::size_t n_labels, std::size_t n_rows);

// Arguments of the fused paths besides the table and the labels. Flag
// vectors may be shorter than the column count (missing entries are clear).
struct L1FitOptions {
    int B = -1;  // bin count request of the numeric columns (choose_nb_cpp)
    std::vector<std::string> col_names;
    std::vector<bool> is_cat;
    std::vector<bool> is_int;
    std::vector<bool> is_precoded;
    // Per column, the texts and presence bits of a categorical column (empty
    // for the others, or empty as a whole).
    std::vector<std::vector<std::string>> cat_values;
    std::vector<std::vector<bool>> cat_present;
    std::int32_t K = 200;
    double G = 0.0;
    double timeout_s = 0.0;
    bool compute_original_scores = false;
};

// Columns binned with edges chosen by the adaptive selection.
struct AdaptiveColumns {
    const std::vector<std::int32_t>* num_col_indices = nullptr;
    const std::vector<ColAdaptResult>* cols = nullptr;
};

// `labels` holds at least X.rows labels; the first X.rows are used.
template <class T>
L1FitResult prepare_and_mine_l1_cpp(const DenseMatrixView<T>& X,
                                    const std::vector<std::int32_t>& labels,
                                    const L1FitOptions& options);

// The core behind both fused entry points; `adaptive` may be empty. The
// deadline is the caller's, armed from options.timeout_s when it entered.
template <class T>
L1FitResult prepare_and_mine_l1_cpp_impl(const DenseMatrixView<T>& X,
                                         const std::vector<std::int32_t>& labels,
                                         const L1FitOptions& options,
                                         const AdaptiveColumns& adaptive, const Deadline& deadline);

// Options of the adaptive entry: the fused options (B and is_precoded are
// not used) plus the selection's.
struct L1AdaptiveOptions {
    L1FitOptions fit;
    std::vector<std::int32_t> candidates;
    double ratio = 0.0;
    double sample_frac = 1.0;
    std::uint64_t random_state = 42;
};

template <class T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(const DenseMatrixView<T>& X,
                                             const std::vector<std::int32_t>& labels,
                                             const L1AdaptiveOptions& options);

// All-numeric tables with a fixed bin count B >= 2 (options.B): parallel
// column preparation and counting, then a second row pass for the COO pairs
// of the selected items (row-major). is_cat, is_precoded and the category
// data are not used.
template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const DenseMatrixView<T>& X,
                                                  const std::vector<std::int32_t>& labels,
                                                  const L1FitOptions& options);

}  // namespace vormik
