// The scoring pieces shared by the fused L=1 paths: names, information
// gains, the utility pool and the selection of the top-K items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mining/pattern_entry.hpp"

namespace vormik {

// a + "_" + b.
std::string l1_dummy_name(const std::string& a, const std::string& b);

// Information gain (nats) of splitting the rows into `support` rows with
// class counts `in_counts` and the rest: NaN when support = n; not clamped.
// `scratch` receives the rest's counts.
double l1_ig_scratch(const std::vector<std::int64_t>& class_totals, const std::int64_t* in_counts,
                     std::int64_t support, std::int64_t n, std::size_t n_cls,
                     std::vector<std::int64_t>& scratch);

// Information gain of the rows with mask != 0 against the rest, clamped at 0.
double l1_ig_binary_indicator(const std::vector<std::int32_t>& labels,
                              const std::vector<std::int64_t>& class_totals, std::size_t n_cls,
                              const std::vector<std::uint8_t>& mask);

// Information gain of grouping the rows by code (codes < 0 only lower the
// weights), clamped at 0.
double l1_ig_multicodes(const std::vector<std::int32_t>& codes,
                        const std::vector<std::int32_t>& labels,
                        const std::vector<std::int64_t>& class_totals, std::int64_t n,
                        std::size_t n_cls);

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
