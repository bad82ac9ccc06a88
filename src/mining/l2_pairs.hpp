// What the L=2 hot path and the relaxed L=2 miner share: the item lists and
// pair matrices they start from, and the steps that judge one pair from its
// rows (intersection, IG against all rows, duplicate cover). The L=2 hot path
// adds the pair statistics and its threads; the relaxed miner its routing of
// relaxed items to the IG pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/deadline.hpp"
#include "mining/hot_path_scan.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/mining_start.hpp"
#include "mining/pair_statistics.hpp"
#include "mining/utility_list.hpp"

namespace vormik {

// The promising items' lists and what is known of their pairs.
struct L2Setup {
    std::vector<L2UL> lists;
    // With EUCS, the TWU and the exact utility of every pair of positions,
    // unless the statistics hold them.
    std::vector<double> twu_matrix;
    std::vector<double> util_matrix;
    bool eucs_on = false;
    // Pairs are judged from pair statistics (taken later, by the caller).
    bool statistics = false;
    // No list repeats a row: lists can be probed against a row map.
    bool distinct_rows = false;
};

// Scans the item lists (and sizes the matrices) of `start`'s promising items.
// `method` says whether the pairs may be judged from statistics (automatic:
// where they fit). False when the deadline passed during a scan.
bool prepare_l2(const TransactionDataCpp& td, const MiningStart& start, PairMethod method,
                DeadlineTicker& ticker, L2Setup& setup);

// One thread's scratch for the pairs of one first item x.
struct PairScratch {
    RowIndexMap x_rows;  // x's rows, while loaded
    bool x_loaded = false;
    MatchScratch match;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> counts;
    DuplicateCover cover;
};

// Judges pairs (x, y) of the lists from their rows.
class PairJudge {
public:
    PairJudge(const std::vector<L2UL>& lists, const MiningStart& start, bool use_row_maps,
              std::size_t n_rows)
        : lists_(lists), start_(start), use_row_maps_(use_row_maps), n_rows_(n_rows) {}

    // Loads x's rows into s.x_rows when row maps are used; `unload_first`
    // undoes it.
    void load_first(const L2UL& x, PairScratch& s) const;
    void unload_first(const L2UL& x, PairScratch& s) const;

    // The rows common to x and y into s.rows, their class histogram into
    // s.counts; returns the pair's utility (the same values whether x is
    // loaded or the lists merged).
    double intersect(const L2UL& x, const L2UL& y, PairScratch& s) const;

    // IG of the rows in s.rows (histogram s.counts) against all rows.
    double ig_of_rows(const PairScratch& s) const {
        return information_gain_from_counts(
            s.counts.data(), s.counts.size(), static_cast<std::int32_t>(s.rows.size()),
            start_.class_totals.data(), start_.class_totals.size(), start_.n_labels);
    }

    // Whether s.rows equals the rows of a pair (x, lists[q']) recorded in
    // `cover` under `key`.
    bool duplicate(DuplicateCover& cover, std::uint64_t key, const L2UL& x, PairScratch& s) const;

private:
    const std::vector<L2UL>& lists_;
    const MiningStart& start_;
    bool use_row_maps_;
    std::size_t n_rows_;
};

}  // namespace vormik
