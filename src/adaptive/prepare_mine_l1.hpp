// Fused L=1 paths: column preparation, a single scan of the rows that
// collects each item's support and label histogram, the top-K single items by
// utility whose information gain exceeds G, and the training matrix (read as
// COO pairs or as a CSR structure), in one call and without per-row
// transaction lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adaptive/adaptive_bins.hpp"
#include "core/matrix_view.hpp"
#include "core/output_vector.hpp"
#include "matrix/sparse_index.hpp"
#include "mining/pattern_entry.hpp"
#include "transactions/column_input.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

// The order of a fit's COO pairs: pattern by pattern (rows ascending within
// each pattern), or row by row (rows ascending; within a row, by the source
// column of each pattern's item).
enum class CooOrder { by_pattern, by_row };

struct L1FitResult {
    // Column artefacts of the fit; transactions, item_iu and bin_item_table
    // stay empty.
    TransactionDataCpp td;
    std::vector<PatternEntry> patterns;  // by utility descending, then items
    // The training matrix over the fit's rows, row by row: row r holds the
    // pattern positions [matrix_indptr[r], matrix_indptr[r + 1]) of
    // matrix_indices, ascending; with fewer than 255 patterns they are kept
    // in one byte each, in narrow_indices instead. Its COO pairs are listed
    // in coo_order.
    OutputVector<std::int64_t> matrix_indptr;
    OutputVector<std::int32_t> matrix_indices;
    OutputVector<std::uint8_t> narrow_indices;
    bool narrow = false;
    CooOrder coo_order = CooOrder::by_pattern;

    std::size_t matrix_entries() const {
        return narrow ? narrow_indices.size() : matrix_indices.size();
    }
    // Calls read(positions) with a pointer to the positions in the width they
    // are kept in.
    template <class Read>
    void read_positions(Read&& read) const {
        if (narrow)
            read(narrow_indices.data());
        else
            read(matrix_indices.data());
    }
    std::vector<ColAdaptResult> adaptive_cols;
    std::vector<std::int32_t> adaptive_num_col_indices;
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;
};

// The training matrix's COO pairs, in the fit's coo_order: rows[k], cols[k]
// for k < fit.matrix_entries().
void l1_fit_coo(const L1FitResult& fit, std::int32_t* rows, std::int32_t* cols);

// The CSR structure (indptr, indices) of a fit's training matrix as a matrix
// of n_rows rows and n_cols columns: the same arrays, index width and errors
// as csr_from_coo over the fit's COO pairs.
CsrMatrix l1_fit_csr(const L1FitResult& fit, std::int64_t n_rows, std::int64_t n_cols);

// Refuses fewer labels than rows of X_num (ValueError "y length <n_labels> is
// shorter than the <n_rows> rows of X_num"); every fused entry reads one per row.
void check_labels_cover_x_rows(std::size_t n_labels, std::size_t n_rows);

// Arguments of the fused paths besides the table and the labels.
struct L1FitOptions {
    int B = -1;  // bin count request of the numeric columns (choose_nb_cpp)
    ColumnInput columns;
    std::int32_t K = 200;
    double G = 0.0;
    double timeout_s = 0.0;
    bool compute_original_scores = false;
};

// `labels` holds at least X.rows labels (each entry point checks); the
// first X.rows are used.
template <class T>
L1FitResult prepare_and_mine_l1_cpp(const DenseMatrixView<T>& X,
                                    const std::vector<std::int32_t>& labels,
                                    const L1FitOptions& options);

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
// column preparation and counting, then the COO pairs of the selected items
// row by row. Of the column input only the names and is_int are read.
template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const DenseMatrixView<T>& X,
                                                  const std::vector<std::int32_t>& labels,
                                                  const L1FitOptions& options);

}  // namespace vormik
