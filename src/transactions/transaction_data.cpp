/*
 * Implements the lookups, utility access, threshold and size estimate of TransactionDataCpp, and
 * the factory that builds a database from (item, utility) rows. Item lookup tries the dense
 * per-column bin_item_table first and falls back to the bn2id map keyed by bin * bkey_stride +
 * column. Utility lookup likewise prefers the per-row transaction_utilities and falls back to the
 * per-item item_iu. The factory takes the item count from the largest id it sees and merges
 * repeated items within a row. Across all rows it adds each row's total to item_twu and each
 * item's own utility to RIU.
 */
#include "transactions/transaction_data.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/memory_guard.hpp"
#include "core/numeric_order.hpp"
#include "core/validation.hpp"

namespace vormik {

std::int32_t TransactionDataCpp::item_id_for_bin(int bi, int j) const {
    // Both indices must be non-negative and inside the table, whose rows are columns and whose
    // entries are bins; anything else goes to the map.
    if (bi >= 0 && j >= 0 && static_cast<std::size_t>(j) < bin_item_table.size() &&
        static_cast<std::size_t>(bi) < bin_item_table[static_cast<std::size_t>(j)].size())
        return bin_item_table[static_cast<std::size_t>(j)][static_cast<std::size_t>(bi)];
    // A key outside the 32-bit range can never have been stored.
    const std::int64_t key = static_cast<std::int64_t>(bi) * bkey_stride + j;
    // The key is built in 64 bits so that it cannot wrap: bi = 300000 with the default stride
    // 10000 gives 3e9, above the 32-bit maximum, and yields 0 without a map lookup.
    if (key < std::numeric_limits<std::int32_t>::min() ||
        key > std::numeric_limits<std::int32_t>::max())
        return 0;
    const auto it = bn2id.find(static_cast<std::int32_t>(key));
    return it == bn2id.end() ? 0 : it->second;
}

double TransactionDataCpp::utility_at(std::size_t row, std::size_t pos, int item) const {
    if (row < transaction_utilities.size() && pos < transaction_utilities[row].size())
        return transaction_utilities[row][pos];
    // Item ids are 1-based, so id 0 or a negative id has no per-item utility.
    if (item <= 0) return 0.0;
    const auto index = static_cast<std::size_t>(item) - 1;
    return index < item_iu.size() ? item_iu[index] : 0.0;
}

double TransactionDataCpp::riu_thresh(int k) const {
    if (k <= 0 || RIU.empty()) return 0.0;
    // The rank is clamped to the last position: k = 5 with three items gives rank 2, the smallest
    // utility.
    const std::size_t rank = std::min(static_cast<std::size_t>(k), RIU.size()) - 1;
    // The copy keeps RIU in item order; nth_element only partly reorders its range.
    std::vector<double> sorted(RIU);
    // With this comparator, the rank-th position holds the value the header documents, the k-th
    // largest; no full sort is needed.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank),
                     sorted.end(), nan_low_greater);
    return sorted[rank];
}

std::size_t TransactionDataCpp::memory_usage_bytes() const {
    // Every vector is counted with an assumed 24-byte header.
    constexpr std::size_t kVectorHeader = 24;
    std::size_t bytes = sizeof(TransactionDataCpp);
    auto nested = [&](const auto& outer, std::size_t element_bytes) {
        // The outer capacity counts the header slots of the inner vectors; each live inner vector
        // then adds its elements plus one more header.
        bytes += kVectorHeader * outer.capacity();
        for (const auto& inner : outer) bytes += element_bytes * inner.capacity() + kVectorHeader;
    };
    nested(transactions, sizeof(std::int32_t));
    nested(bin_item_table, sizeof(std::int32_t));
    for (const auto* values : {&item_twu, &RIU, &item_iu, &col_min, &col_range, &col_corr})
        bytes += sizeof(double) * values->capacity();
    nested(transaction_utilities, sizeof(double));
    bytes += sizeof(std::int32_t) * item_col.capacity();
    for (const auto* per_column : {&all_edges, &bin_scale})
        for (const auto& edges : *per_column)
            bytes += sizeof(double) * edges.capacity() + kVectorHeader;
    for (const auto& categories : cat_categories)
        for (const auto& category : categories) bytes += category.capacity() + kVectorHeader;
    // 60 bytes per item_map entry and 48 per bn2id entry are fixed estimates of node overhead, so
    // the total is approximate.
    for (const auto& entry : item_map) bytes += entry.second.capacity() + 60;
    bytes += 48 * bn2id.size();
    return bytes;
}

TransactionDataCpp make_transaction_data_from_transactions(
    const std::vector<UtilityRow>& rows, std::int64_t n_items,
    const std::vector<std::int32_t>& item_col) {
    checked_native_dimension(static_cast<std::int64_t>(rows.size()), "transaction count");
    // A negative n_items becomes 0, and the largest id raises the count: n_items = 3 with a row
    // holding id 7 gives 7 items.
    std::int64_t n = std::max<std::int64_t>(n_items, 0);
    for (const auto& row : rows)
        for (const auto& pair : row) n = std::max<std::int64_t>(n, pair.first);
    checked_native_dimension(n, "item count");

    // A longer item_col is allowed; only its first n entries are copied below.
    if (!item_col.empty() && static_cast<std::int64_t>(item_col.size()) < n)
        throw std::invalid_argument("item_col length must be >= number of items");

    const auto count = static_cast<std::size_t>(n);
    // item_twu, RIU, item_iu, item_col and the per-row position table.
    const std::size_t per_item_bytes = 3 * sizeof(double) + 2 * sizeof(std::int32_t);
    ensure_native_memory_available(
        checked_mul_size_t(count, per_item_bytes, "TransactionDataCpp per-item vectors"),
        "TransactionDataCpp per-item vectors");

    TransactionDataCpp td;
    td.item_twu.assign(count, 0.0);
    td.RIU.assign(count, 0.0);
    td.item_iu.assign(count, 0.0);
    // Without item_col, item index i is mapped to column i.
    if (item_col.empty()) {
        td.item_col.resize(count);
        for (std::size_t i = 0; i < count; ++i) td.item_col[i] = static_cast<std::int32_t>(i);
    } else {
        td.item_col.assign(item_col.begin(), item_col.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // Both narrowing casts follow the dimension checks made above.
    td.n_rows = static_cast<std::int32_t>(rows.size());
    td.n_cols = static_cast<std::int32_t>(n);
    td.transactions.reserve(rows.size());
    td.transaction_utilities.reserve(rows.size());

    // Position of each item in the row being read, -1 when absent; reset
    // after every row.
    std::vector<std::int32_t> position_of(count, -1);
    for (const auto& row : rows) {
        // A row made only of the marker stays an empty transaction with a single 0.0 utility. It
        // counts in n_rows but adds nothing to any item statistic.
        if (row.size() == 1 && row[0].first == kEmptyTransactionMarker) {
            td.transactions.push_back({kEmptyTransactionMarker});
            td.transaction_utilities.push_back({0.0});
            continue;
        }
        std::vector<std::int32_t> ids;
        std::vector<double> utilities;
        for (const auto& [item, utility] : row) {
            // Because n is at least every id, only ids below 1 are dropped here, for example the
            // marker mixed into a row with other items.
            if (item < 1 || item > n) continue;
            std::int32_t& position = position_of[static_cast<std::size_t>(item) - 1];
            // The first occurrence claims a slot, and repeats add to it: pairs (3, 0.5) and (3,
            // 0.2) leave item 3 once, with 0.7.
            if (position < 0) {
                position = static_cast<std::int32_t>(ids.size());
                ids.push_back(static_cast<std::int32_t>(item));
                utilities.push_back(utility);
            } else {
                utilities[static_cast<std::size_t>(position)] += utility;
            }
        }
        double tu = 0.0;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const auto index = static_cast<std::size_t>(ids[k]) - 1;
            // Clearing each used slot leaves position_of all -1 for the next row without refilling
            // the whole vector.
            position_of[index] = -1;
            double& iu = td.item_iu[index];
            // item_iu stays 0.0 until a row gives the item a nonzero summed utility; that first
            // such value is then kept.
            if (iu == 0.0) iu = utilities[k];
            tu += utilities[k];
        }
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const auto index = static_cast<std::size_t>(ids[k]) - 1;
            // The twu uses the full row total, including negative utilities of the other items in
            // the row.
            td.item_twu[index] += tu;
            td.RIU[index] += utilities[k];
            // try_emplace names each item by its decimal id only the first time it appears.
            td.item_map.try_emplace(ids[k], std::to_string(ids[k]));
        }
        td.transactions.push_back(std::move(ids));
        td.transaction_utilities.push_back(std::move(utilities));
    }
    return td;
}

}  // namespace vormik
