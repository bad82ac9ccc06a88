// Bounded top-K pools of mined patterns.
//
// A pool is a vector of PatternEntry kept as a binary min-heap on one key
// (utility or IG): the comparator orders the greater key first, so the front
// holds the smallest key. The pool's threshold is the admission bar that its
// owner reads; once the pool is full it equals the smallest key held and only
// rises. Keys are compared under a total order in which NaN is the smallest
// key, so a NaN key never breaks the heap.
#pragma once

#include <cstdint>
#include <vector>

#include "core/numeric_order.hpp"
#include "mining/pattern_entry.hpp"

namespace vormik {

// Heap order for the utility pool: a before b iff a.utility > b.utility.
struct L1MinHeapCmp {
    bool operator()(const PatternEntry& a, const PatternEntry& b) const {
        return nan_low_greater(a.utility, b.utility);
    }
};

// Heap order for the IG pool: a before b iff a.ig > b.ig.
struct IgMinHeapCmp {
    bool operator()(const PatternEntry& a, const PatternEntry& b) const {
        return nan_low_greater(a.ig, b.ig);
    }
};

// Offers `entry` to a utility pool of at most `capacity` entries. Below
// capacity the entry is always taken, and the threshold becomes the smallest
// utility when the pool fills up; a full pool takes only an entry whose
// utility is strictly above the threshold, in place of its smallest one. A
// capacity of 0 or less takes nothing.
void utility_pool_insert(std::vector<PatternEntry>& pool, double& threshold,
                         std::int64_t capacity, PatternEntry&& entry);

// The same rule keyed on `ig`.
void ig_pool_insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                    PatternEntry&& entry);

}  // namespace vormik
