// The binary rows x patterns matrix: row r has pattern c when its transaction
// contains every item of the pattern. Built for training rows straight from
// the transactions, and for new rows after mapping them onto the training
// items, as coordinate lists or in compressed-row form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matrix/new_rows.hpp"
#include "matrix/sparse_index.hpp"
#include "mining/pattern_entry.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

// The COO builders.
//
// Rows 0..m-1 are the first m = min(n_rows, transactions.size())
// transactions. Item ids <= 0 in rows (the marker -1) are ignored; negative
// pattern ids are ignored, so a pattern without a non-negative id is
// contained in every row; a pattern id of 0, or one above every id of the
// rows, is contained in none. Entries come pattern-major, rows ascending
// within a pattern, on the serial and the parallel path alike.
CooMatrix build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, int n_rows);
// The same matrix in CSR form (n_rows x patterns), equal to csr_from_coo of
// the COO, built straight from the containment test without the COO.
CsrMatrix build_matrix_csr_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                               const std::vector<PatternEntry>& patterns, int n_rows);
CooMatrix build_train_matrix_cpp(const TransactionDataCpp& td,
                                 const std::vector<PatternEntry>& patterns);
CooMatrix build_test_matrix_cpp(const StridedMatrixView& X_raw, const TransactionDataCpp& td,
                                const std::vector<std::vector<std::string>>& cat_strs,
                                const std::vector<std::vector<bool>>& cat_valid,
                                const std::vector<PatternEntry>& patterns);

// The CSR builders: the same matrices, equal to csr_from_coo of the COO.
CsrMatrix build_train_matrix_csr_cpp(const TransactionDataCpp& td,
                                     const std::vector<PatternEntry>& patterns);
CsrMatrix build_test_matrix_csr_cpp(const StridedMatrixView& X_raw, const TransactionDataCpp& td,
                                    const std::vector<std::vector<std::string>>& cat_strs,
                                    const std::vector<std::vector<bool>>& cat_valid,
                                    const std::vector<PatternEntry>& patterns);

}  // namespace vormik
