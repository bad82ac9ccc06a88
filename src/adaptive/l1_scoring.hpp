// Internal pieces shared by the fused L=1 paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mining/pattern_entry.hpp"

namespace vormik {

// l1_ig_binary_indicator from the masked rows' class counts.
double l1_ig_binary_from_counts(const std::vector<std::int64_t>& class_totals,
                                const std::int64_t* in_counts, std::size_t n_cls, std::int64_t n,
                                std::vector<std::int64_t>& scratch);

// By utility descending, ties by the item lists ascending.
void sort_l1_patterns(std::vector<PatternEntry>& patterns);

// Names cut or padded to p; when the count differed, empty names become
// "col" + index. A list of exactly p names is kept as given.
std::vector<std::string> normalised_column_names(const std::vector<std::string>& names,
                                                 std::size_t p);

// What the selection reads per item (id - 1 indexes every vector).
struct L1ItemStats {
    std::vector<double> riu;
    std::vector<std::int64_t> support;
    std::vector<std::int64_t> hist;  // n_items x n_cls, item-major
};

// The top-K items by RIU whose information gain exceeds G: the K-th largest
// RIU starts the threshold, items are visited by RIU descending then id, and
// the pool is returned sorted by sort_l1_patterns.
std::vector<PatternEntry> select_l1_patterns(const L1ItemStats& stats,
                                             const std::vector<std::int64_t>& class_totals,
                                             std::int64_t n, std::size_t n_cls, std::int32_t K,
                                             double G);

}  // namespace vormik
