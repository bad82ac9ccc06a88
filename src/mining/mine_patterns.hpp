// Native mining entry points: the dispatch by maximum pattern length, the
// generic miner's owner and the L=1 hot path.
#pragma once

#include <cstdint>
#include <vector>

#include "mining/mining_start.hpp"
#include "mining/pattern_entry.hpp"
#include "mining/thuisl.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

// Ordinary (utility-ranked) patterns plus a separate IG-ranked list of
// patterns rooted in relaxed columns.
struct AugmentedPatternsResult {
    std::vector<PatternEntry> patterns;
    std::vector<PatternEntry> relaxed_patterns;
};

// Runs a configured miner over `td` from `start`. A deadline leaves the
// pools as they stood; any other error propagates.
void run_thuisl_on(THUIsl& miner, const TransactionDataCpp& td, const MiningStart& start);

// Top-K patterns of length up to L (-1: unlimited) whose IG exceeds G, in
// heap order (element 0 has the smallest utility). L = 1, 2 and 3 take the
// hot paths; every other length the generic miner. timeout_s > 0 bounds the wall-clock
// time; on expiry the patterns found so far are returned.
std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td,
                                            const std::vector<std::int32_t>& labels,
                                            std::int32_t n_cls, std::int32_t K, std::int32_t L,
                                            double G, double timeout_s);

// The generic recursive miner for any L.
std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& labels,
                                                    std::int32_t n_cls, std::int32_t K,
                                                    std::int32_t L, double G, double timeout_s);

// Top-K single items by real item utility among those with IG > G.
std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td,
                                               const std::vector<std::int32_t>& labels,
                                               std::int32_t n_cls, std::int32_t K, double G,
                                               double timeout_s);

// Top-K single items and pairs (the exact L=2 hot path), pairs mined in
// parallel above 64 promising items.
std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td,
                                               const std::vector<std::int32_t>& labels,
                                               std::int32_t n_cls, std::int32_t K, double G,
                                               double timeout_s);

// Top-K itemsets of length 1 to 3 (the L=3 hot path), pairs and triplets
// mined in parallel above 32 promising items.
std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td,
                                               const std::vector<std::int32_t>& labels,
                                               std::int32_t n_cls, std::int32_t K, double G,
                                               double timeout_s);

// How the L=2 and L=3 hot paths find the rows of pairs and triplets.
// `automatic` takes the fastest method that fits the data; the others force
// one (for tests; each gives the same patterns): row lists intersected per
// pair; pairs judged from statistics taken in one pass over the rows (with
// row lists for triplets); and, for L = 3, statistics with the items' rows as
// bitmaps for triplets (for L = 2 the same as the statistics). The forced
// methods fall back to row lists where an item lists a row twice.
enum class PairMethod { automatic, row_lists, pair_statistics, bitmaps };

std::vector<PatternEntry> mine_patterns_l2_with(const TransactionDataCpp& td,
                                                const std::vector<std::int32_t>& labels,
                                                std::int32_t n_cls, std::int32_t K, double G,
                                                double timeout_s, PairMethod method);

std::vector<PatternEntry> mine_patterns_l3_with(const TransactionDataCpp& td,
                                                const std::vector<std::int32_t>& labels,
                                                std::int32_t n_cls, std::int32_t K, double G,
                                                double timeout_s, PairMethod method);

// The miners from a prepared start (start_mining with the same K): each
// public entry point above checks its arguments and builds the start once.
std::vector<PatternEntry> mine_l1(const TransactionDataCpp& td, const MiningStart& start,
                                  std::int32_t K, double G);
std::vector<PatternEntry> mine_l2(const TransactionDataCpp& td, const MiningStart& start,
                                  std::int32_t K, double G, PairMethod method);
std::vector<PatternEntry> mine_l3(const TransactionDataCpp& td, const MiningStart& start,
                                  std::int32_t K, double G, PairMethod method);
std::vector<PatternEntry> mine_generic(const TransactionDataCpp& td, const MiningStart& start,
                                       std::int32_t K, std::int32_t L, double G);

// L = 2 with the items of `relaxed_cols` admitted whatever their TWU and IG:
// patterns touching such an item go to an IG-ranked pool of relaxed_quota
// entries carved out of K (at least one ordinary slot remains when K >= 2).
AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, const std::vector<std::int32_t>& relaxed_cols, std::int32_t relaxed_quota,
    double G, double timeout_s);

// The same with both pools of K entries, merged and re-ranked by IG into at
// most K patterns.
std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, double timeout_s);

// The generic miner with patterns rooted at `relaxed_cols` in an IG pool;
// both pools merged and re-ranked by IG (the utility pool alone, in heap
// order, when no column is relaxed).
std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, std::int32_t L, double G, const std::vector<std::int32_t>& relaxed_cols,
    double timeout_s);

// L = 2: the v2 augmented path; any other L: the generic relaxed miner.
std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& labels,
                                                    std::int32_t n_cls, std::int32_t K,
                                                    std::int32_t L, double G,
                                                    const std::vector<std::int32_t>& relaxed_cols,
                                                    double timeout_s);

}  // namespace vormik
