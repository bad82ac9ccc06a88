#include "mining/pattern_pool.hpp"

#include <algorithm>
#include <utility>

namespace vormik {
namespace {

template <class Cmp, class Key>
void bounded_heap_insert(std::vector<PatternEntry>& pool, double& threshold,
                         std::int64_t capacity, PatternEntry&& entry, Cmp cmp, Key key) {
    if (capacity <= 0) return;
    const auto cap = static_cast<std::uint64_t>(capacity);
    if (pool.size() < cap) {
        pool.push_back(std::move(entry));
        std::push_heap(pool.begin(), pool.end(), cmp);
        if (pool.size() == cap) threshold = key(pool.front());
        return;
    }
    if (!nan_low_greater(key(entry), threshold)) return;
    std::pop_heap(pool.begin(), pool.end(), cmp);
    pool.back() = std::move(entry);
    std::push_heap(pool.begin(), pool.end(), cmp);
    threshold = key(pool.front());
}

}  // namespace

void utility_pool_insert(std::vector<PatternEntry>& pool, double& threshold,
                         std::int64_t capacity, PatternEntry&& entry) {
    bounded_heap_insert(pool, threshold, capacity, std::move(entry), L1MinHeapCmp{},
                        [](const PatternEntry& e) { return e.utility; });
}

void ig_pool_insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                    PatternEntry&& entry) {
    bounded_heap_insert(pool, threshold, capacity, std::move(entry), IgMinHeapCmp{},
                        [](const PatternEntry& e) { return e.ig; });
}

}  // namespace vormik
