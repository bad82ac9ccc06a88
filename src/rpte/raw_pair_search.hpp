// Raw-pair root search: the parallel hot loop of the lookahead. For pairs of
// raw features, each pair operation and a few thresholds of the combined
// value, the synthetic root split is scored against a pool of precomputed
// child splits with the 4-cell gain of shared_child_scores, keeping the best
// children of every usable combination.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vormik::rpte_core {

// A pair of positions (i < j) into a list of columns.
using PairIndex = std::pair<std::int32_t, std::int32_t>;

// All pairs (i, j), i < j < q, in the order (0, 1), (0, 2), ..., (1, 2), ...
std::vector<PairIndex> all_index_pairs(std::int64_t q);

// When 0 < keep < pairs.size(): shuffles the pairs with `generator` (for
// s = 0 .. P - 2, draw d uniformly from [0, P - 1 - s] and swap positions s
// and s + d when d != 0) and cuts the list to its first `keep` pairs.
// Otherwise leaves the list as it is and draws nothing.
void sample_pairs(std::vector<PairIndex>& pairs, std::int64_t keep, std::mt19937_64& generator);

// The pairs the root search visits among q columns: all_index_pairs(q), or,
// when 0 < max_pairs < their count, max_pairs of them drawn by sample_pairs
// with a generator seeded with `seed`.
std::vector<PairIndex> searched_pairs(std::int64_t q, std::int64_t max_pairs, std::uint64_t seed);

// Thresholds of pair columns (a pair of raw columns and an operation) found
// from one sort of each column's finite combined values: the root search's
// candidate thresholds and the median a pair child splits at. The lookahead
// needs both for mostly the same pair columns.
struct PairColumnThresholds {
    std::int64_t q = 0;  // raw columns searched
    std::int64_t max_root_thresholds = 0;
    std::vector<std::int32_t> ops;
    std::vector<std::uint8_t> known;         // per slot: filled in
    std::vector<std::vector<double>> roots;  // per slot: candidate_thresholds(max_root_thresholds)
    std::vector<double> medians;             // per slot: binary_or_median_threshold

    // Slot of a pair (i < j < q) and an operation (its position in ops).
    std::size_t slot(const PairIndex& pair, std::size_t op_position) const {
        const auto i = static_cast<std::size_t>(pair.first);
        const auto j = static_cast<std::size_t>(pair.second);
        const auto uq = static_cast<std::size_t>(q);
        return (i * uq - i * (i + 1) / 2 + (j - i - 1)) * ops.size() + op_position;
    }
};

struct RawPairSearchInputs;

// The thresholds of every pair of `pairs` (positions into
// inputs.raw_col_positions) under every operation of inputs.ops, from the
// combined values of the inputs' rows; computed in parallel.
PairColumnThresholds pair_column_thresholds(const RawPairSearchInputs& inputs,
                                            const std::vector<PairIndex>& pairs);

// Candidates in pair order, then operation order, then ascending threshold.
struct PairSearchResult {
    std::vector<std::int32_t> a_idx;  // first raw column (a value of raw_col_positions)
    std::vector<std::int32_t> b_idx;  // second raw column
    std::vector<std::int32_t> op;
    std::vector<double> threshold;  // root threshold on the combined value
    std::vector<double> grow_gain;  // gain of the best child
    std::vector<std::uint8_t> is_binarized;
    std::vector<std::vector<std::int32_t>> child_positions;  // kept pool children, best first
    std::vector<std::vector<double>> child_scores;           // their gains

    std::size_t size() const { return a_idx.size(); }
};

// Largest number of children per candidate a caller may ask for; the rows
// of a result are moreover never wider than the pool (see below).
constexpr std::int64_t kMaxChildrenPerCandidate = 2147483646;

// Width of a candidate's row of children in the result arrays: the children
// asked for (at least one), but no more than the pool of m children holds.
inline std::int64_t child_row_width(std::int64_t top_children_per_candidate, std::int64_t m) {
    const std::int64_t asked = top_children_per_candidate < 1 ? 1 : top_children_per_candidate;
    const std::int64_t pool = m < 1 ? 1 : m;
    return asked < pool ? asked : pool;
}

// What the raw-pair root search reads: the table, the labels, the raw
// columns with their thresholds, the child pool and the search's limits.
struct RawPairSearchInputs {
    const double* Xg = nullptr;  // n x p_full doubles, row-major
    std::int64_t n = 0;
    std::int64_t p_full = 0;
    const std::int8_t* yg = nullptr;  // n labels
    std::vector<std::int32_t> raw_col_positions;
    std::vector<double> raw_thresholds;       // parallel to raw_col_positions
    std::vector<std::uint8_t> raw_is_binary;  // parallel to raw_col_positions
    const std::uint8_t* Cg_pool = nullptr;    // n x m child bits, row-major
    std::int64_t m = 0;
    std::vector<std::int32_t> ops;
    std::int64_t max_root_thresholds = 0;
    std::int64_t min_samples_leaf = 0;
    std::int64_t max_pairs = 0;  // <= 0: every pair
    std::int64_t top_children_per_candidate = 3;
    std::uint64_t seed = 0;
    // Thresholds already found for (some of) the pairs, over the same rows,
    // raw columns, operations and max_root_thresholds; the others are found
    // here.
    const PairColumnThresholds* known = nullptr;
};

// The pairs are searched in parallel (the module's thread setting); the
// result does not depend on the thread count or the scheduling.
// std::invalid_argument, before any work, when raw_thresholds or
// raw_is_binary is shorter than raw_col_positions, a raw column lies outside
// [0, p_full), max_root_thresholds is negative, or top_children_per_candidate
// is negative or above kMaxChildrenPerCandidate, or when `known` was made
// for other raw columns, operations or max_root_thresholds.
PairSearchResult raw_pair_root_search_core(const RawPairSearchInputs& inputs);

}  // namespace vormik::rpte_core
