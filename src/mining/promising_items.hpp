// The promising items of a mining run and their processing order.
//
// Every miner works on the items whose TWU reaches its starting threshold
// (plus, in relaxed mining, the items of chosen columns), visited in one
// order: ascending TWU, ties by ascending id. An item's index in that order
// is its position.
#pragma once

#include <cstdint>
#include <vector>

namespace vormik {

struct PromisingItems {
    std::vector<std::int32_t> items;        // by position
    std::vector<std::int32_t> position_of;  // by item id (size n_items + 1), -1 if not promising

    std::int32_t size() const { return static_cast<std::int32_t>(items.size()); }
    bool empty() const { return items.empty(); }
};

// Items x = 1..item_twu.size() with item_twu[x - 1] >= threshold (a NaN TWU
// fails), plus those for which `also_admitted[x - 1]` is set when that vector
// is given (it must then cover every item), in processing order.
PromisingItems order_promising_items(const std::vector<double>& item_twu, double threshold,
                                     const std::vector<bool>* also_admitted = nullptr);

// Whether each item (by id - 1) comes from one of `columns`: all false when
// either list is empty or the item's column is unknown.
std::vector<bool> items_of_columns(const std::vector<std::int32_t>& item_col, std::size_t n_items,
                                   const std::vector<std::int32_t>& columns);

}  // namespace vormik
