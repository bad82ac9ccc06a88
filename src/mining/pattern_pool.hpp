// Bounded top-K pools of mined patterns.
//
// A pool is a vector of PatternEntry kept as a binary min-heap on one key
// (utility or IG): the heap order puts the greater key first, so the front
// holds the smallest key. The pool's threshold is its admission bar; once the
// pool is full it equals the smallest key held and only rises. The miners
// read it to prune (a pattern that cannot reach it is never built). Keys are
// compared under a total order in which NaN is the smallest key, so a NaN key
// never breaks the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/numeric_order.hpp"
#include "mining/pattern_entry.hpp"

namespace vormik {

// Heap order of the utility pool: a before b iff a.utility > b.utility.
struct UtilityHeapOrder {
    bool operator()(const PatternEntry& a, const PatternEntry& b) const {
        return nan_low_greater(a.utility, b.utility);
    }
};

// Heap order of the IG pool: a before b iff a.ig > b.ig.
struct IgHeapOrder {
    bool operator()(const PatternEntry& a, const PatternEntry& b) const {
        return nan_low_greater(a.ig, b.ig);
    }
};

// Offers `entry` to a utility pool of at most `capacity` entries. Below
// capacity the entry is always taken, and the threshold becomes the smallest
// utility when the pool fills up; a full pool takes only an entry whose
// utility is strictly above the threshold, in place of its smallest one. A
// capacity of 0 or less takes nothing.
void utility_pool_insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                         PatternEntry&& entry);

// The same rule keyed on `ig`.
void ig_pool_insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                    PatternEntry&& entry);

// Room to reserve for a pool of `capacity` that can receive at most
// `candidates` entries.
std::size_t pool_reserve(std::int64_t capacity, std::uint64_t candidates);

// A pool with its capacity and threshold: the entries (in heap order), the
// admission bar, and the insertion rule above. `Key` is UtilityKey or IgKey.
template <class Key>
class BoundedPool {
public:
    BoundedPool() = default;
    BoundedPool(std::int64_t capacity, double threshold)
        : capacity_(capacity), threshold_(threshold) {}

    std::int64_t capacity() const { return capacity_; }
    double threshold() const { return threshold_; }
    std::size_t size() const { return entries_.size(); }
    bool full() const {
        return capacity_ <= 0 || entries_.size() >= static_cast<std::uint64_t>(capacity_);
    }
    const std::vector<PatternEntry>& entries() const { return entries_; }

    void offer(PatternEntry&& entry) {
        Key::insert(entries_, threshold_, capacity_, std::move(entry));
    }
    void offer(std::vector<std::int32_t> items, double utility, double ig) {
        offer(PatternEntry{utility, std::move(items), ig});
    }
    // Raises the threshold to `bar` when that is higher: for an owner that
    // knows `capacity` patterns reaching `bar` exist, so that the full pool
    // would stand there anyway.
    void raise_threshold(double bar) {
        if (nan_low_less(threshold_, bar)) threshold_ = bar;
    }
    // Room for at most `candidates` entries (never more than the capacity).
    void reserve(std::uint64_t candidates) {
        entries_.reserve(pool_reserve(capacity_, candidates));
    }
    bool reserved() const { return entries_.capacity() != 0; }
    // Offers every entry of `other`, in its stored order, and empties it.
    void absorb(BoundedPool& other) {
        for (PatternEntry& entry : other.entries_) offer(std::move(entry));
        std::vector<PatternEntry>().swap(other.entries_);
    }
    // The entries, in heap order; the pool is left empty.
    std::vector<PatternEntry> release() { return std::exchange(entries_, {}); }

private:
    std::vector<PatternEntry> entries_;
    std::int64_t capacity_ = 0;
    double threshold_ = 0.0;
};

struct UtilityKey {
    static void insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                       PatternEntry&& entry) {
        utility_pool_insert(pool, threshold, capacity, std::move(entry));
    }
};

struct IgKey {
    static void insert(std::vector<PatternEntry>& pool, double& threshold, std::int64_t capacity,
                       PatternEntry&& entry) {
        ig_pool_insert(pool, threshold, capacity, std::move(entry));
    }
};

// The top-K by utility: every miner's result pool.
using UtilityPool = BoundedPool<UtilityKey>;
// The top-K by IG: the pool of patterns rooted at relaxed columns.
using IgPool = BoundedPool<IgKey>;

// Sorts by IG, largest first (NaN last), and keeps the first `capacity`.
void rank_by_ig_and_cut(std::vector<PatternEntry>& patterns, std::int64_t capacity);

}  // namespace vormik
