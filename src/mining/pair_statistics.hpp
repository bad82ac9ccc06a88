// What the L=2 and L=3 hot paths can know about pairs and triplets without
// building their row lists: the statistics of every pair of promising items,
// taken in one pass over the rows, and the items' rows as bitmaps, on which a
// triple intersection is a few word operations per 64 rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory_guard.hpp"
#include "mining/hot_path_scan.hpp"

namespace vormik {

// What the second sum of a cell adds up per common row: nothing; q's largest
// later single utility (`max_after`, for L = 3); or the row's utility over
// its promising items, summed in position order (the TWU cell of L = 2).
enum class SecondSum { none, max_after, row_utility };

// For every two promising positions p < q (cell eucs_cell_index(p, q, n))
// whose items are not of one known column: the number of rows holding both,
// the sum over those rows of p's utility plus q's (the pair's utility), the
// second sum, and the class histogram of the rows whose label is in range.
// Sums run in row order, so each value is the one the merge of the two item
// lists (or the L=2 matrices) gives. Cells of same-column pairs stay 0.
struct PairStatistics {
    std::size_t n = 0;
    std::size_t n_classes = 0;
    // Per cell, side by side so that a row's update touches two cache lines:
    // the two sums, and the row count, the class histogram and one slot for
    // the rows whose label is out of range.
    std::vector<double> sums;
    std::vector<std::int32_t> counts;

    bool empty() const { return counts.empty(); }
    std::size_t count_stride() const { return n_classes + 2; }
    std::int32_t count(std::size_t cell) const { return counts[cell * count_stride()]; }
    const std::int32_t* histogram_of(std::size_t cell) const {
        return counts.data() + cell * count_stride() + 1;
    }
    double sum_iu(std::size_t cell) const { return sums[2 * cell]; }
    double max_after_sum(std::size_t cell) const { return sums[2 * cell + 1]; }
    double twu(std::size_t cell) const { return sums[2 * cell + 1]; }
};

// Whether the statistics of n positions and n_cls classes are small enough to
// hold: a bounded number of cells, within half of the native memory budget.
bool pair_statistics_fit(std::size_t n, std::int32_t n_cls);

// Sizes and fills `stats` from the item lists of the scan (no list
// repeating a row, `max_after` kept for SecondSum::max_after; `item_col` maps
// item ids to columns), in one pass over the rows in chunks, on all threads
// when `parallel`. Each cell is summed in row order by the one thread that
// owns its first position, so the values do not depend on the thread count.
// Returns false when the deadline passes; `stats` is then to be discarded.
bool scan_pair_statistics(const std::vector<ItemUL>& lists,
                          const std::vector<std::int32_t>& item_col, std::size_t n_rows,
                          const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                          SecondSum second, bool parallel, const Deadline& deadline,
                          PairStatistics& stats);

// Key of a row set by its size and class histogram: equal sets have equal
// keys, so only pairs with equal keys need their rows compared.
std::uint64_t histogram_key(std::int32_t count, const std::vector<std::int32_t>& histogram);

// Whether the pairs (x, y1) and (x, y2) hold the same rows (lists without a
// repeated row), by intersecting both; `match` and `rows` are scratch.
bool pairs_share_rows(const ItemUL& x, const ItemUL& y1, const ItemUL& y2, MatchScratch& match,
                      std::vector<std::int32_t>& rows);

// The rows of each promising item as a bitmap (bit r % 64 of word r / 64),
// with, per word, the number of the item's rows in the words before it: a
// row's index in the item's list is then one population count away.
struct ItemBitmaps {
    std::size_t words = 0;
    std::vector<std::uint64_t> bits;   // `words` per position
    std::vector<std::int32_t> before;  // `words` per position

    bool empty() const { return bits.empty(); }
    const std::uint64_t* bits_of(std::size_t p) const { return bits.data() + p * words; }
    const std::int32_t* before_of(std::size_t p) const { return before.data() + p * words; }
};

// Whether bitmaps pay for the lists: dense enough (a word of 64 rows holds
// two of an item's rows on average) and within half of the memory budget.
bool item_bitmaps_fit(const std::vector<ItemUL>& lists, std::size_t n_rows);

// The bitmaps of `lists` (rows below n_rows, none repeated).
ItemBitmaps build_item_bitmaps(const std::vector<ItemUL>& lists, std::size_t n_rows, bool parallel);

// The number of bits set in both a and b, words [lo, hi).
std::uint64_t count_common(const std::uint64_t* a, const std::uint64_t* b, std::size_t lo,
                           std::size_t hi);

// Index in the list of position p of row `row`, which must be one of its rows.
inline std::int32_t index_in_list(const ItemBitmaps& maps, std::size_t p, std::size_t row) {
    const std::size_t w = row >> 6;
    const std::uint64_t below = (std::uint64_t{1} << (row & 63)) - 1;
    return maps.before_of(p)[w] +
           static_cast<std::int32_t>(__builtin_popcountll(maps.bits_of(p)[w] & below));
}

}  // namespace vormik
