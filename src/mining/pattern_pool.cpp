/*
 * Implements the insertion rule shared by the utility and IG pools as one heap routine, given a
 * heap order and a key, plus the reserve size for a pool and the final IG ranking of a pattern
 * list.
 */
#include "mining/pattern_pool.hpp"

#include <algorithm>
#include <utility>

namespace vormik {
namespace {

// With an order that puts the greater key first, the std heap keeps the smallest key at the front,
// so the front is always the entry to evict.
template <class Order, class Key>
void bounded_heap_insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                         PatternEntry&& entry, Order order, Key key) {
    if (capacity <= 0) return;
    const auto cap = static_cast<std::uint64_t>(capacity);
    if (pool.size() < cap) {
        pool.push_back(std::move(entry));
        std::push_heap(pool.begin(), pool.end(), order);
        // The threshold is written only once the pool reaches capacity; until then it keeps
        // whatever value the caller gave it.
        if (pool.size() == cap) threshold = key(pool.front());
        return;
    }
    // Strictly greater under the NaN-low order, so a key equal to the threshold, or a NaN key,
    // never enters a full pool.
    if (!nan_low_greater(key(entry), threshold)) return;
    // pop_heap moves the smallest entry to the back, where the new entry overwrites it before the
    // heap is rebuilt.
    std::pop_heap(pool.begin(), pool.end(), order);
    pool.back() = std::move(entry);
    std::push_heap(pool.begin(), pool.end(), order);
    threshold = key(pool.front());
}

}  // namespace

void utility_pool_insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                         PatternEntry&& entry) {
    bounded_heap_insert(pool, threshold, capacity, std::move(entry), UtilityHeapOrder{},
                        [](const PatternEntry& e) { return e.utility; });
}

void ig_pool_insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                    PatternEntry&& entry) {
    bounded_heap_insert(pool, threshold, capacity, std::move(entry), IgHeapOrder{},
                        [](const PatternEntry& e) { return e.ig; });
}

std::size_t pool_reserve(std::int64_t capacity, std::uint64_t candidates) {
    if (capacity <= 0) return 0;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(capacity), candidates));
}

void rank_by_ig_and_cut(std::vector<PatternEntry>& patterns, std::int64_t capacity) {
    std::sort(patterns.begin(), patterns.end(), [](const PatternEntry& a, const PatternEntry& b) {
        return nan_low_greater(a.ig, b.ig);
    });
    // A negative capacity is clamped to 0, which empties the list.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0));
    if (patterns.size() > keep) patterns.resize(keep);
}

}  // namespace vormik
