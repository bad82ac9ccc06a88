// Transaction preparation: turns a training table into the utility-annotated
// transaction database.
//
// Every column is cut into bins (numeric and integer columns by quantiles,
// pre-coded columns by their codes, categorical columns by category); a bin
// whose utility is positive becomes an item. A numeric or integer bin's
// utility is the column's absolute correlation with the label times a scale
// that grows with the bin's upper edge (reversed for a negative correlation);
// a category's utility is its normalised mutual information with the label,
// cut to 5 % when the category's mean label is not above the overall mean.
// Item utilities are normalised so that the largest is 1, and every row is
// encoded into the list of its items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/matrix_view.hpp"
#include "transactions/column_input.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

// Rows per stripe of the transaction encoding; bounds the code buffer.
constexpr std::size_t kPrepareStripeRows = 100000;

// What preparation needs besides the table and the labels. Of the column
// kinds, pre-coded wins over categorical, which wins over integer.
// eu_left/eu_right, when both given, pair columns whose product's
// correlation with the label floors both columns' weights.
struct PrepareOptions {
    int B = -1;  // -1 (automatic bin count) or 2..100
    ColumnInput columns;
    const std::vector<std::int32_t>* eu_left = nullptr;
    const std::vector<std::int32_t>* eu_right = nullptr;
};

// Builds the transaction database from n rows and p columns. `labels` holds
// `n_labels` class labels (non-negative, within 32 bits, at least two
// distinct).
TransactionDataCpp prepare_transactions_cpp(const StridedMatrixView& X, const std::int64_t* labels,
                                            std::size_t n_labels, const PrepareOptions& options);

}  // namespace vormik
