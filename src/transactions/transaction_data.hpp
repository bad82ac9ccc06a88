// The utility-annotated transaction database.
//
// One transaction per training row: the ids of the items (column bins or
// categories) that the row contains. Beside the transactions the object keeps
// the per-item statistics the miners use and the per-column binning state that
// maps new rows onto the same items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vormik {

// The transaction of a row without items (or without positive utility).
constexpr std::int32_t kEmptyTransactionMarker = -1;
constexpr std::int32_t kDefaultBkeyStride = 10000;

class TransactionDataCpp {
public:
    std::vector<std::vector<std::int32_t>> transactions;
    std::vector<double> item_twu;
    std::unordered_map<std::int32_t, std::string> item_map;
    std::vector<double> RIU;
    std::vector<double> item_iu;
    std::vector<std::vector<double>> transaction_utilities;
    std::vector<std::int32_t> item_col;
    std::int32_t n_rows = 0;
    std::int32_t n_cols = 0;
    std::unordered_map<std::int32_t, std::int32_t> bn2id;
    std::vector<std::vector<std::int32_t>> bin_item_table;
    std::vector<std::int32_t> nb_col;
    std::vector<std::vector<double>> bin_scale;
    std::vector<double> col_corr;
    std::vector<std::vector<double>> all_edges;
    std::vector<double> col_min;
    std::vector<double> col_range;
    std::vector<bool> is_cat_v;
    std::vector<bool> is_int_v;
    std::vector<bool> is_precoded_v;
    std::vector<std::vector<std::string>> cat_categories;
    std::int32_t bkey_stride = kDefaultBkeyStride;

    std::size_t n_items() const { return item_iu.size(); }

    // Item id of bin number `bi` (1-based) of column `j`, 0 when none.
    std::int32_t item_id_for_bin(int bi, int j) const;

    // Utility of the item at position `pos` of row `row`.
    double utility_at(std::size_t row, std::size_t pos, int item) const;

    // The k-th largest real item utility (0.0 for k <= 0 or no items; the
    // smallest one when k exceeds the item count).
    double riu_thresh(int k) const;

    // Rough footprint of the object in bytes.
    std::size_t memory_usage_bytes() const;
};

// One row of the factory input: (item id, utility) pairs. Ids are read in
// 64 bits so that an id beyond the item range is reported, not wrapped.
using UtilityRow = std::vector<std::pair<std::int64_t, double>>;

// Builds a database straight from utility-annotated rows. A negative
// n_items counts as 0: the largest item id then decides the item count.
// An item listed more than once in a row is held once, at its first
// position, with the utilities of its pairs summed: a transaction is a set
// of items, and every consumer (miners, matrix builders) relies on that.
// The per-item vectors are announced to the memory guard first.
TransactionDataCpp make_transaction_data_from_transactions(
    const std::vector<UtilityRow>& rows, std::int64_t n_items,
    const std::vector<std::int32_t>& item_col);

}  // namespace vormik
