// Mapping new (held-out) rows onto the items of a prepared transaction database,
// with the bin edges, scaling and categories kept from training.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/matrix_view.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

// The mapped new rows: at most one item per column, so row i keeps its
// counts[i] item ids at ids[i * stride ...]. A row without items stands for
// the empty-transaction marker.
struct NewRowTransactions {
    std::int64_t n_rows = 0;
    std::size_t stride = 0;
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> counts;

    // Row i as a transaction list: its ids in column order, or [-1] when it
    // has none.
    std::vector<std::int32_t> transaction(std::size_t i) const;
};

// Throws std::invalid_argument unless `td` carries per-column binning state
// (it was prepared, not built from transactions) for exactly `n_cols`
// columns. Nothing else of the new-row path may run before this check.
void check_new_row_binning_state(const TransactionDataCpp& td, std::int64_t n_cols);

// Maps every row of `X` onto training items. `cat_strs`/`cat_valid` hold the
// raw categorical strings and validity bits per column (n entries for each
// categorical column with data); they are used only when both have one entry
// per column. Asks the memory guard for the mapped rows first.
NewRowTransactions map_new_rows_cpp(const StridedMatrixView& X, const TransactionDataCpp& td,
                                    const std::vector<std::vector<std::string>>& cat_strs,
                                    const std::vector<std::vector<bool>>& cat_valid);

}  // namespace vormik
