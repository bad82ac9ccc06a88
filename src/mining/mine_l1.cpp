// The L=1 hot path: single items need no utility lists. An item's utility is
// its real item utility; one pass over the rows collects each promising
// item's row count and class histogram for its IG.
#include <algorithm>
#include <cstddef>

#include "core/memory_guard.hpp"
#include "core/validation.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/mining_start.hpp"
#include "mining/pattern_pool.hpp"
#include "mining/promising_items.hpp"
#include "mining/utility_list.hpp"

namespace vormik {

// Builds the mining start (promising items, threshold, deadline) from labels and timeout, then
// mines single items only.
std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td,
                                               const std::vector<std::int32_t>& labels,
                                               std::int32_t n_cls, std::int32_t K, double G,
                                               double timeout_s) {
    return mine_l1(td, start_mining(td, labels, n_cls, K, timeout_s), K, G);
}

std::vector<PatternEntry> mine_l1(const TransactionDataCpp& td, const MiningStart& start,
                                  std::int32_t K, double G) {
    const Deadline& deadline = start.deadline;
    const std::size_t n_items = td.item_twu.size();
    const PromisingItems& promising = start.promising;
    // No promising item: no pattern.
    if (promising.empty()) return {};
    const auto n = static_cast<std::size_t>(promising.size());
    const std::vector<std::int32_t>& pos_of = promising.position_of;

    const auto n_classes = static_cast<std::size_t>(start.n_cls);
    std::vector<std::int32_t> row_count(n, 0);
    // One run of n_classes counts per position; with 3 positions and 2 classes, position 1's
    // class-0 count sits at index 2. The product is checked for overflow.
    std::vector<std::int32_t> hist(checked_mul_size_t(n, n_classes, "L=1 class histograms"), 0);

    const auto& rows = td.transactions;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The deadline is polled once every 256 rows; passing it returns nothing rather than a
        // partial result.
        if (deadline.armed && (r + 1) % 256 == 0 && deadline.passed()) return {};
        const auto& row = rows[r];
        // A row holding only -1 contributes to no item.
        if (row.size() == 1 && row[0] == -1) continue;
        const std::int32_t label = start.labels[r];
        // A row with an out-of-range label still counts toward row_count but not toward the
        // histogram.
        const bool counted = label >= 0 && label < start.n_cls;
        for (const std::int32_t x : row) {
            // Item ids run from 1 to n_items; others are skipped, as are items whose position is
            // negative (not promising).
            if (x < 1 || static_cast<std::size_t>(x) > n_items) continue;
            const std::int32_t p = pos_of[static_cast<std::size_t>(x)];
            if (p < 0) continue;
            const auto up = static_cast<std::size_t>(p);
            ++row_count[up];
            if (counted) ++hist[up * n_classes + static_cast<std::size_t>(label)];
        }
    }

    const std::int32_t N = start.n_labels;
    const std::vector<std::int32_t>& all_counts = start.class_totals;
    UtilityPool pool(K, start.threshold);
    pool.reserve(static_cast<std::uint64_t>(n) + 1);
    // Positions are visited from last to first.
    for (std::size_t p = n; p-- > 0;) {
        const std::int32_t x = promising.items[p];
        const auto index = static_cast<std::size_t>(x - 1);
        // RIU is indexed by item id minus one; a missing entry gives 0, which the test below
        // rejects.
        const double U = index < td.RIU.size() ? td.RIU[index] : 0.0;
        const std::int32_t d = row_count[p];
        // The threshold read here can rise as offers fill the pool; items with no rows or with d
        // equal to N are never offered.
        if (!(U >= pool.threshold() && U > 0.0 && d > 0 && d != N)) continue;
        const double ig = information_gain_from_counts(&hist[p * n_classes], n_classes, d,
                                                       all_counts.data(), n_classes, N);
        // Written negated so a NaN IG is rejected too.
        if (!(ig > G)) continue;
        pool.offer({x}, U, ig);
    }
    return pool.release();
}

}  // namespace vormik
