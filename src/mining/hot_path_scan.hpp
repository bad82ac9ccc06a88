// What the L=2 and L=3 hot paths (and the relaxed L=2 variants) build before
// they look at pairs: one compact row list per promising item, with its class
// histogram and information gain, and the pair co-occurrence matrices (EUCS).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/deadline.hpp"
#include "mining/pattern_pool.hpp"
#include "mining/promising_items.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

// One promising item: its rows (ascending) with its utility there, the sums
// of its utility and of its remaining utility (the utilities of the items
// after it in processing order) over those rows, its class histogram and its
// IG against all rows (NaN when it is in every row). `max_after` (per row,
// the largest utility of a single later item, 0 for the last) is kept only
// for L = 3; the per-row remaining utilities are not kept (only their sum).
struct ItemUL {
    std::int32_t item = 0;
    double sum_iu = 0.0;
    double sum_ru = 0.0;
    double ig = 0.0;
    std::vector<std::int32_t> tids;
    std::vector<double> ius;
    std::vector<double> max_after;
    std::vector<std::int32_t> class_counts;

    std::int32_t row_count() const { return static_cast<std::int32_t>(tids.size()); }
};
using L2UL = ItemUL;
using L3UL = ItemUL;

// Whether to build the pair matrices, given the number of promising items:
// the generic miner's switch and limits, with the hot path's own default
// density limit (0.2 for L = 2, 0.1 for L = 3).
bool hot_path_eucs_wanted(const std::vector<std::vector<std::int32_t>>& transactions,
                          const std::vector<std::int32_t>& position_of, std::int32_t n,
                          double default_max_density);

// Decides whether EUCS is used for L = 2 and sizes both matrices (the TWU of
// every pair of positions, and the exact utility of every pair) with zeros;
// both are emptied when it is not.
bool l2_configure_eucs(const std::vector<std::vector<std::int32_t>>& transactions,
                       const std::vector<std::int32_t>& item_pos, std::int32_t n,
                       std::vector<double>& twu_matrix, std::vector<double>& util_matrix);

// One promising item occurrence of a row.
struct RowOccurrence {
    std::int32_t pos;
    std::int32_t item;
    double u;
};

// The source column of an item id, -1 when unknown.
std::int32_t column_of(const std::vector<std::int32_t>& item_col, std::int32_t item);

// One row's promising occurrences, sorted by position, with the scratch
// that sorts them; reused from row to row.
struct PromisingRow {
    std::vector<RowOccurrence> occ;
    std::vector<RowOccurrence> at_pos;   // an occurrence per position
    std::vector<std::uint64_t> present;  // the positions seen, a bit each
};

// The promising occurrences of row r (its items with a position below
// `n_positions` in `position_of`, and their utilities td.utility_at) into
// out.occ, sorted by position (stable); empty for a marker row.
void collect_promising_row(const TransactionDataCpp& td, std::size_t r,
                           const std::vector<std::int32_t>& position_of, std::size_t n_positions,
                           PromisingRow& out);

// An occurrence as the matrices need it: position, source column (-1 when
// unknown) and utility.
struct CellOccurrence {
    std::int32_t pos;
    std::int32_t col;
    double u;
};

// Adds one row's contribution to the matrices: for every two of its
// occurrences (sorted by position) that are not of one known column, the
// row's utility to the TWU cell and their two utilities to the pair-utility
// cell (when `util_matrix` is non-empty). Nothing when `twu_matrix` is empty.
// `scratch` is reused between rows.
void l2_update_eucs_for_active(const std::vector<RowOccurrence>& row,
                               const std::vector<std::int32_t>& item_col, std::int32_t n,
                               std::vector<double>& twu_matrix, std::vector<double>& util_matrix,
                               std::vector<CellOccurrence>& scratch);

// The first row of block `block` when n_rows rows are split into `blocks`
// contiguous blocks of about equal size.
std::size_t row_block_begin(std::size_t n_rows, std::size_t blocks, std::size_t block);

// Splits positions 0..n-1 (n = work.size()) into `threads` contiguous ranges
// of about equal total work: thread t owns [first[t], first[t + 1]).
std::vector<std::size_t> split_positions_by_work(const std::vector<std::uint64_t>& work,
                                                 std::size_t threads);

struct ItemScanOptions {
    bool keep_max_after = false;
};

// Scans every row once (marker rows skipped) and fills one ItemUL per
// promising position, and the matrices when they are sized. Occurrence
// utilities are td.utility_at. Labels outside [0, n_cls) are not counted in
// the histograms. A checkpoint per row on `ticker`: returns false (and the
// lists are to be discarded) when the deadline passes.
bool scan_item_lists(const TransactionDataCpp& td, const PromisingItems& promising,
                     const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                     const ItemScanOptions& options, DeadlineTicker& ticker,
                     std::vector<ItemUL>& lists, std::vector<double>& twu_matrix,
                     std::vector<double>& util_matrix);

// True when item ids a and b both have a known source column and it is the
// same one.
inline bool same_known_column(const std::vector<std::int32_t>& item_col, std::int32_t a,
                              std::int32_t b) {
    if (item_col.empty() || a < 1 || b < 1) return false;
    const auto ia = static_cast<std::size_t>(a - 1);
    const auto ib = static_cast<std::size_t>(b - 1);
    return ia < item_col.size() && ib < item_col.size() && item_col[ia] == item_col[ib];
}

// The hot paths' rule for saving a pattern by utility: positive, reaching the
// pool's threshold, with IG above G (NaN fails).
inline void save_by_utility(UtilityPool& pool, std::vector<std::int32_t> items, double utility,
                            double ig, double G) {
    if (utility > 0.0 && utility >= pool.threshold() && ig > G)
        pool.offer(std::move(items), utility, ig);
}

}  // namespace vormik

namespace vormik {

// The rows common to two item lists (ascending merge): written to `rows`,
// their labels counted in `counts` (n_cls slots, labels in range only), and
// the sum over them of both items' utilities returned.
double intersect_item_lists(const ItemUL& x, const ItemUL& y,
                            const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                            std::vector<std::int32_t>& rows, std::vector<std::int32_t>& counts);

// True when some list holds a row twice (an item listed twice in one row).
// Such lists are intersected by merging, which pairs the k-th occurrence of a
// row in one list with its k-th occurrence in the other; RowIndexMap cannot.
bool lists_have_repeated_rows(const std::vector<ItemUL>& lists);

// One sorted row list by row index, so that other lists are intersected with
// it in one pass over theirs instead of a merge of both. A thread loads a
// first item once and probes all its partners against it. Only for lists
// without a repeated row.
class RowIndexMap {
public:
    // Every row index probed or loaded must be below `n_rows`.
    void resize(std::size_t n_rows) { index_.assign(n_rows, -1); }
    // resize, unless already sized (an unloaded map holds -1 everywhere).
    void resize_once(std::size_t n_rows) {
        if (index_.size() != n_rows) resize(n_rows);
    }

    // index[rows[a]] = a for every a; `unload` with the same rows undoes it.
    void load(const std::int32_t* rows, std::size_t n);
    void unload(const std::int32_t* rows, std::size_t n);

    // Index in the loaded list of `row`, -1 when absent.
    std::int32_t at(std::int32_t row) const { return index_[static_cast<std::size_t>(row)]; }

    // The entries of `rows` (ascending) that are loaded: their indices in the
    // loaded list into `loaded_at` and in `rows` into `probe_at`, in order.
    // Returns their number; both vectors keep at least `n` slots.
    std::size_t match(const std::int32_t* rows, std::size_t n, std::vector<std::int32_t>& loaded_at,
                      std::vector<std::int32_t>& probe_at) const;

private:
    std::vector<std::int32_t> index_;
};

// The common entries of two ascending row lists by a merge (the k-th
// occurrence of a row in one pairs with its k-th in the other), written as in
// RowIndexMap::match. The plain form of the intersection, for lists with
// repeated rows.
std::size_t merge_match(const std::int32_t* a_rows, std::size_t na, const std::int32_t* b_rows,
                        std::size_t nb, std::vector<std::int32_t>& a_at,
                        std::vector<std::int32_t>& b_at);

// Index scratch of the intersections below, reused from one call to the next.
struct MatchScratch {
    std::vector<std::int32_t> a_at;
    std::vector<std::int32_t> b_at;
};

// The entries common to x and y: by probing y against `x_rows` (x loaded)
// when it is given, else by merging the two lists. Returns their number, the
// indices in x in `m.a_at` and in y in `m.b_at`, in ascending row order.
inline std::size_t match_item_lists(const ItemUL& x, const ItemUL& y, const RowIndexMap* x_rows,
                                    MatchScratch& m) {
    if (x_rows != nullptr) return x_rows->match(y.tids.data(), y.tids.size(), m.a_at, m.b_at);
    return merge_match(x.tids.data(), x.tids.size(), y.tids.data(), y.tids.size(), m.a_at, m.b_at);
}

// The same with x loaded in `x_rows` (or merged when it is null): the same
// rows, counts and utility, summed in the same order.
double intersect_item_lists(const ItemUL& x, const ItemUL& y, const RowIndexMap* x_rows,
                            const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                            MatchScratch& m, std::vector<std::int32_t>& rows,
                            std::vector<std::int32_t>& counts);

// Key of a row list for the duplicate cover: equal lists have equal keys.
// Cheaper than a byte-wise hash; a key match is always confirmed by
// comparing the rows themselves, so the kind of key changes nothing but speed.
std::uint64_t row_list_key(const std::int32_t* rows, std::size_t n_rows);

// The duplicate-cover test of one first item's (or one pair's) extensions:
// an extension whose row list equals that of an earlier one is dropped, the
// earlier (lower position) one being the cover.
//
// Every earlier extension that passed the tests a threshold does not decide
// (columns, IG, a non-empty row list) is a cover, whether it was kept or
// skipped because its utility could not reach the threshold: otherwise the
// set of patterns found would depend on the threshold, hence on K and on the
// EUCS switch (a lower-position twin skipped under a high threshold would let
// a later twin through that a lower threshold drops). Skipped extensions are
// recorded by `record_skipped`, cheaply, and indexed only when a kept one is
// tested against them.
//
// Extensions are remembered by a key of their rows (equal rows, equal key)
// and an index; on a key match the caller recomputes the earlier rows to
// compare.
class DuplicateCover {
public:
    void clear() {
        if (!by_hash_.empty()) by_hash_.clear();
        skipped_.clear();
    }

    // True when `rows` equals the rows of a recorded extension; `rows_of(index,
    // out)` writes the rows of the recorded extension `index` into `out`.
    template <class RowsOf>
    bool is_duplicate(std::uint64_t hash, const std::vector<std::int32_t>& rows, RowsOf&& rows_of) {
        return is_duplicate(hash, rows.data(), rows.size(), std::forward<RowsOf>(rows_of));
    }

    template <class RowsOf>
    bool is_duplicate(std::uint64_t hash, const std::int32_t* rows, std::size_t n_rows,
                      RowsOf&& rows_of) {
        const std::vector<std::size_t>* earlier = recorded(hash);
        if (earlier == nullptr) return false;
        for (const std::size_t index : *earlier) {
            rows_of(index, scratch_);
            if (scratch_.size() == n_rows && std::equal(scratch_.begin(), scratch_.end(), rows))
                return true;
        }
        return false;
    }

    void record(std::uint64_t hash, std::size_t index) {
        index_skipped();
        by_hash_[hash].push_back(index);
    }

    // An extension skipped by a threshold, still a cover of later twins.
    void record_skipped(std::uint64_t hash, std::size_t index) {
        skipped_.emplace_back(hash, index);
    }

    // The extensions recorded under `hash` (null when none), for callers that
    // compare row sets without listing them.
    const std::vector<std::size_t>* recorded(std::uint64_t hash) {
        index_skipped();
        const auto found = by_hash_.find(hash);
        return found == by_hash_.end() ? nullptr : &found->second;
    }

private:
    void index_skipped() {
        for (const auto& [hash, index] : skipped_) by_hash_[hash].push_back(index);
        skipped_.clear();
    }

    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash_;
    std::vector<std::pair<std::uint64_t, std::size_t>> skipped_;
    std::vector<std::int32_t> scratch_;
};

}  // namespace vormik
