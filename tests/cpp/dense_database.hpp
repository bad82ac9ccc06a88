// A dense transaction database for the miners' tests, and their equality
// of patterns bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "mining/pattern_entry.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

// `cols` columns of `bins` items each (item c * bins + b + 1, one per row
// and column, some rows missing a column); column 1 repeats column 0, so
// that pairs with identical rows exist. Utilities are per item, with a
// per-row jitter when `jitter`, and some below 0 when `negative` (where a
// row's utility can fall below a pair's, and the TWU cells prune).
inline TransactionDataCpp dense_database(std::uint32_t seed, std::size_t n_rows, std::int32_t cols,
                                         std::int32_t bins, bool jitter, bool negative = false) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> bin(0, bins - 1);
    std::uniform_real_distribution<double> unit(0.05, 1.0);
    std::vector<double> item_u(static_cast<std::size_t>(cols * bins));
    for (double& u : item_u) u = unit(rng);
    std::vector<std::int32_t> item_col;
    for (std::int32_t c = 0; c < cols; ++c)
        for (std::int32_t b = 0; b < bins; ++b) item_col.push_back(c);
    std::vector<UtilityRow> rows(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::int32_t first_bin = 0;
        for (std::int32_t c = 0; c < cols; ++c) {
            std::int32_t b = bin(rng);
            if (c == 0) first_bin = b;
            if (c == 1) b = first_bin;
            if (c > 1 && rng() % 7 == 0) continue;
            const std::int64_t item = c * bins + b + 1;
            double u = item_u[static_cast<std::size_t>(item - 1)] * (jitter ? unit(rng) : 1.0);
            if (negative && c % 3 == 2) u -= 0.9;
            rows[r].push_back({item, u});
        }
    }
    return make_transaction_data_from_transactions(rows, cols * bins, item_col);
}

inline bool same_patterns(const std::vector<PatternEntry>& a, const std::vector<PatternEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].items != b[i].items ||
            std::memcmp(&a[i].utility, &b[i].utility, sizeof(double)) != 0 ||
            std::memcmp(&a[i].ig, &b[i].ig, sizeof(double)) != 0)
            return false;
    return true;
}

}  // namespace vormik
