// Native mining entry points: the dispatch by maximum pattern length, the
// generic miner's owner and the L=1 hot path.
#pragma once

#include <cstdint>
#include <vector>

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

// Runs a configured miner over `td` (labels re-coded for compact class
// histograms). A deadline leaves the pools as they stood; any other error
// propagates. Throws std::invalid_argument when fewer labels than rows are
// given.
void run_thuisl_on(THUIsl& miner, const TransactionDataCpp& td,
                   const std::vector<std::int32_t>& labels, std::int32_t n_cls);

// Top-K patterns of length up to L (-1: unlimited) whose IG exceeds G, in
// heap order (element 0 has the smallest utility). L = 1 takes the hot path;
// every other length the generic miner. timeout_s > 0 bounds the wall-clock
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

}  // namespace vormik
