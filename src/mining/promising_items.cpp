/*
 * Picks the promising item ids from their TWUs and fixes their processing order, and flags items
 * by column so that relaxed columns can be admitted regardless of TWU.
 */
#include "mining/promising_items.hpp"

#include <algorithm>
#include <cstddef>

#include "core/numeric_order.hpp"

namespace vormik {

PromisingItems order_promising_items(const std::vector<double>& item_twu, double threshold,
                                     const std::vector<bool>* also_admitted) {
    const std::size_t n_items = item_twu.size();
    PromisingItems out;
    // Ids are 1-based and item_twu is 0-based; a NaN TWU fails the comparison, so only
    // also_admitted can let it in.
    for (std::size_t x = 1; x <= n_items; ++x)
        if (item_twu[x - 1] >= threshold || (also_admitted != nullptr && (*also_admitted)[x - 1]))
            out.items.push_back(static_cast<std::int32_t>(x));
    // Ties fall back to the id, so the order is total. Example: item 1 has TWU 5.0, item 2 has 2.0
    // and item 3 has 5.0; the order is 2, 1, 3.
    std::sort(out.items.begin(), out.items.end(), [&](std::int32_t a, std::int32_t b) {
        const double ta = item_twu[static_cast<std::size_t>(a - 1)];
        const double tb = item_twu[static_cast<std::size_t>(b - 1)];
        if (nan_low_less(ta, tb)) return true;
        if (nan_low_less(tb, ta)) return false;
        return a < b;
    });
    // Indexed by id, so slot 0 stays -1.
    out.position_of.assign(n_items + 1, -1);
    for (std::size_t p = 0; p < out.items.size(); ++p)
        out.position_of[static_cast<std::size_t>(out.items[p])] = static_cast<std::int32_t>(p);
    return out;
}

std::vector<bool> items_of_columns(const std::vector<std::int32_t>& item_col, std::size_t n_items,
                                   const std::vector<std::int32_t>& columns) {
    std::vector<bool> flags(n_items, false);
    if (columns.empty() || item_col.empty()) return flags;
    // Items beyond the end of item_col keep false.
    for (std::size_t i = 0; i < n_items && i < item_col.size(); ++i)
        flags[i] = std::find(columns.begin(), columns.end(), item_col[i]) != columns.end();
    return flags;
}

}  // namespace vormik
