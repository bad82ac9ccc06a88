#include "rpte/raw_pair_search.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/parallel.hpp"
#include "core/random.hpp"
#include "rpte/kept_gains.hpp"
#include "rpte/pair_value.hpp"
#include "rpte/partition_kernels.hpp"
#include "rpte/split_thresholds.hpp"

namespace vormik::rpte_core {

std::vector<PairIndex> all_index_pairs(std::int64_t q) {
    std::vector<PairIndex> pairs;
    if (q < 2) return pairs;
    pairs.reserve(static_cast<std::size_t>(q) * static_cast<std::size_t>(q - 1) / 2);
    for (std::int64_t i = 0; i < q; ++i)
        for (std::int64_t j = i + 1; j < q; ++j)
            pairs.emplace_back(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
    return pairs;
}

void sample_pairs(std::vector<PairIndex>& pairs, std::int64_t keep, std::mt19937_64& generator) {
    const auto total = static_cast<std::int64_t>(pairs.size());
    if (keep <= 0 || total <= keep) return;
    // The draw is the standard library's uniform distribution on purpose: the
    // pair sample is promised to be reproducible within one build, not across
    // standard libraries, and uniform_draw would pick other pairs.
    shuffle_front_to_back(pairs.data(), pairs.size(), [&](std::uint64_t d) {
        std::uniform_int_distribution<std::int64_t> draw(0, static_cast<std::int64_t>(d));
        return static_cast<std::uint64_t>(draw(generator));
    });
    pairs.resize(static_cast<std::size_t>(keep));
}

std::vector<PairIndex> searched_pairs(std::int64_t q, std::int64_t max_pairs, std::uint64_t seed) {
    std::vector<PairIndex> pairs = all_index_pairs(q);
    if (max_pairs > 0 && static_cast<std::int64_t>(pairs.size()) > max_pairs) {
        std::mt19937_64 generator(seed);
        sample_pairs(pairs, max_pairs, generator);
    }
    return pairs;
}

namespace {

// One accepted (pair, operation, threshold) combination.
struct Result {
    std::int32_t a_idx = 0;
    std::int32_t b_idx = 0;
    std::int32_t op = 0;
    double threshold = 0.0;
    double grow_gain = 0.0;
    std::uint8_t is_binarized = 0;
    std::vector<std::int32_t> child_positions;
    std::vector<double> child_scores;
};

struct SearchInput {
    const double* Xg;
    std::int64_t n;
    std::int64_t p_full;
    const std::int8_t* yg;
    const std::vector<std::int32_t>& raw_col_positions;
    const std::vector<double>& raw_thresholds;
    const std::vector<std::uint8_t>& raw_is_binary;
    const std::uint8_t* Cg_pool;
    std::int64_t m;
    const std::vector<std::int32_t>& ops;
    std::int64_t max_root_thresholds;
    std::int64_t min_samples_leaf;
    std::int64_t kept_children;        // min(m, max(top_children_per_candidate, 1))
    const CountLog2Table* count_log2;  // up to n rows
    const PairColumnThresholds* known;
};

// The combined values of a pair under `op` on every row (NaN included), and
// the finite ones among them in row order when `finite` is given.
void combine_pair(const SearchInput& in, const PairIndex& pair, std::int32_t op,
                  std::vector<double>& combined, std::vector<double>* finite) {
    const auto i = static_cast<std::size_t>(pair.first);
    const auto j = static_cast<std::size_t>(pair.second);
    const std::int32_t a = in.raw_col_positions[i];
    const std::int32_t b = in.raw_col_positions[j];
    const bool binarised = in.raw_is_binary[i] != 0 && in.raw_is_binary[j] != 0;
    const auto n = static_cast<std::size_t>(in.n);
    combined.resize(n);
    if (finite != nullptr) finite->clear();
    for (std::size_t r = 0; r < n; ++r) {
        const double* row = in.Xg + r * static_cast<std::size_t>(in.p_full);
        const double value = rpte::pair_value(row[a], row[b], op, in.raw_thresholds[i],
                                              in.raw_thresholds[j], binarised);
        combined[r] = value;
        if (finite != nullptr && std::isfinite(value)) finite->push_back(value);
    }
}

// Buffers one thread reuses for every pair it searches.
struct Scratch {
    std::vector<double> combined;
    std::vector<double> finite;
    NestedRootCounts nested;
    CellScratch cells;
    KeptColumns kept;
    std::vector<std::int32_t> order;
};

void check_search_input(const SearchInput& in) {
    const std::size_t q = in.raw_col_positions.size();
    if (in.raw_thresholds.size() < q)
        throw std::invalid_argument(
            "raw_thresholds must have at least as many entries as raw_col_positions.");
    if (in.raw_is_binary.size() < q)
        throw std::invalid_argument(
            "raw_is_binary must have at least as many entries as raw_col_positions.");
    for (const std::int32_t column : in.raw_col_positions)
        if (column < 0 || column >= in.p_full)
            throw std::invalid_argument("raw_col_positions entries must lie in [0, p_full).");
    if (in.max_root_thresholds < 0)
        throw std::invalid_argument("max_root_thresholds must be nonnegative.");
}

// The caller's count sizes the result rows, so it is refused before any work
// when it cannot be meant.
void check_children_per_candidate(std::int64_t top_children_per_candidate) {
    if (top_children_per_candidate < 0)
        throw std::invalid_argument("top_children_per_candidate must be nonnegative.");
    if (top_children_per_candidate > kMaxChildrenPerCandidate)
        throw std::invalid_argument("top_children_per_candidate must be at most " +
                                    std::to_string(kMaxChildrenPerCandidate) + ".");
}

// Orders the kept pool children by score, highest first (lower position
// first among equal scores), and keeps the first kept_children of them. The
// children left out of `kept` score below kept_children others, so these are
// the leading finite scores of all the pool's children in that order. Empty
// when no score is finite.
void keep_best_children(const SearchInput& in, Scratch& scratch, Result& result) {
    const KeptColumns& kept = scratch.kept;
    auto& order = scratch.order;
    order.resize(kept.columns.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<std::int32_t>(c);
    const auto kept_end =
        order.begin() +
        std::min<std::int64_t>(in.kept_children, static_cast<std::int64_t>(order.size()));
    // Scores are finite gains, never NaN; positions ascend with the index.
    const auto& scores = kept.scores;
    std::partial_sort(order.begin(), kept_end, order.end(), [&](std::int32_t a, std::int32_t b) {
        const double sa = scores[static_cast<std::size_t>(a)];
        const double sb = scores[static_cast<std::size_t>(b)];
        return sa > sb || (sa == sb && a < b);
    });
    result.child_positions.clear();
    result.child_scores.clear();
    for (auto it = order.begin(); it != kept_end; ++it) {
        result.child_positions.push_back(
            static_cast<std::int32_t>(kept.columns[static_cast<std::size_t>(*it)]));
        result.child_scores.push_back(scores[static_cast<std::size_t>(*it)]);
    }
}

// Every usable (operation, threshold) root of the pair (i, j), in operation
// order and ascending threshold, appended to `out`.
void search_pair(const SearchInput& in, const PairIndex& pair, Scratch& scratch,
                 std::vector<Result>& out) {
    const auto i = static_cast<std::size_t>(pair.first);
    const auto j = static_cast<std::size_t>(pair.second);
    const std::int32_t a = in.raw_col_positions[i];
    const std::int32_t b = in.raw_col_positions[j];
    const bool binarised = in.raw_is_binary[i] != 0 && in.raw_is_binary[j] != 0;
    const KeepBest keep{in.kept_children, in.count_log2};

    for (std::size_t o = 0; o < in.ops.size(); ++o) {
        const std::int32_t op = in.ops[o];
        const std::size_t slot = in.known != nullptr ? in.known->slot(pair, o) : 0;
        const bool known = in.known != nullptr && in.known->known[slot] != 0;
        combine_pair(in, pair, op, scratch.combined, known ? nullptr : &scratch.finite);
        if (!known) sort_distinct(scratch.finite);
        const std::vector<double> thresholds =
            known ? in.known->roots[slot]
                  : thresholds_of_distinct(scratch.finite, in.max_root_thresholds);
        // The root bit of threshold t is t < combined value; one counting
        // pass serves every threshold of the operation.
        scratch.nested.split_rows(scratch.combined.data(), in.n, thresholds, in.yg);
        bool counted = false;
        for (std::size_t k = 0; k < thresholds.size(); ++k) {
            const std::int64_t ones = scratch.nested.ones(k);
            // min(ones, zeros) >= 2 * min_samples_leaf, without forming the product.
            if (std::min(ones, in.n - ones) / 2 < in.min_samples_leaf) continue;
            if (!counted) scratch.nested.count_children(in.Cg_pool, in.m);
            counted = true;
            scratch.nested.keep_best(k, in.min_samples_leaf, keep, scratch.cells, scratch.kept);
            Result result;
            keep_best_children(in, scratch, result);
            if (result.child_positions.empty()) continue;
            result.a_idx = a;
            result.b_idx = b;
            result.op = op;
            result.threshold = thresholds[k];
            result.grow_gain = result.child_scores.front();
            result.is_binarized = binarised ? 1 : 0;
            out.push_back(std::move(result));
        }
    }
}

PairSearchResult merge_results(std::vector<std::vector<Result>>&& per_pair) {
    PairSearchResult merged;
    std::size_t total = 0;
    for (const auto& list : per_pair) total += list.size();
    merged.a_idx.reserve(total);
    merged.b_idx.reserve(total);
    merged.op.reserve(total);
    merged.threshold.reserve(total);
    merged.grow_gain.reserve(total);
    merged.is_binarized.reserve(total);
    merged.child_positions.reserve(total);
    merged.child_scores.reserve(total);
    for (auto& list : per_pair) {
        for (auto& result : list) {
            merged.a_idx.push_back(result.a_idx);
            merged.b_idx.push_back(result.b_idx);
            merged.op.push_back(result.op);
            merged.threshold.push_back(result.threshold);
            merged.grow_gain.push_back(result.grow_gain);
            merged.is_binarized.push_back(result.is_binarized);
            merged.child_positions.push_back(std::move(result.child_positions));
            merged.child_scores.push_back(std::move(result.child_scores));
        }
        list.clear();
        list.shrink_to_fit();
    }
    return merged;
}

}  // namespace

PairSearchResult raw_pair_root_search_core(const RawPairSearchInputs& inputs) {
    check_children_per_candidate(inputs.top_children_per_candidate);
    const std::int64_t m = inputs.m;
    SearchInput in{inputs.Xg,
                   inputs.n,
                   inputs.p_full,
                   inputs.yg,
                   inputs.raw_col_positions,
                   inputs.raw_thresholds,
                   inputs.raw_is_binary,
                   inputs.Cg_pool,
                   m,
                   inputs.ops,
                   inputs.max_root_thresholds,
                   inputs.min_samples_leaf,
                   std::min(m, child_row_width(inputs.top_children_per_candidate, m)),
                   nullptr,
                   inputs.known};
    check_search_input(in);
    if (in.known != nullptr &&
        (in.known->q != static_cast<std::int64_t>(in.raw_col_positions.size()) ||
         in.known->ops != in.ops || in.known->max_root_thresholds != in.max_root_thresholds))
        throw std::invalid_argument(
            "known thresholds were found for other raw columns, operations or limits.");
    const auto q = static_cast<std::int64_t>(inputs.raw_col_positions.size());
    if (q < 2 || m <= 0) return {};
    const CountLog2Table count_log2(inputs.n);
    in.count_log2 = &count_log2;
    // The counting adds the child bytes as they are: any non-zero byte made 1.
    std::vector<std::uint8_t> zero_one_copy;
    in.Cg_pool = zero_one_bits(inputs.Cg_pool,
                               static_cast<std::size_t>(inputs.n) * static_cast<std::size_t>(m),
                               zero_one_copy);

    const std::vector<PairIndex> pairs = searched_pairs(q, inputs.max_pairs, inputs.seed);

    // Each pair's candidates go to the pair's own list and the lists are
    // joined in pair order, so the result does not depend on which thread
    // searched which pair.
    const auto n_pairs = static_cast<std::int64_t>(pairs.size());
    std::vector<std::vector<Result>> per_pair(pairs.size());
    // One slot per possible thread number, filled by its thread on first use:
    // the thread setting may change from another Python thread while this
    // search runs, so the team size is not known here for certain.
    std::vector<std::unique_ptr<Scratch>> scratch(static_cast<std::size_t>(kMaxThreadCount));
    parallel_for(n_pairs, LoopOptions{true, Schedule::dynamic, 1}, [&](std::int64_t k, int thread) {
        auto& own = scratch[static_cast<std::size_t>(thread)];
        if (!own) own = std::make_unique<Scratch>();
        search_pair(in, pairs[static_cast<std::size_t>(k)], *own,
                    per_pair[static_cast<std::size_t>(k)]);
    });
    return merge_results(std::move(per_pair));
}

PairColumnThresholds pair_column_thresholds(const RawPairSearchInputs& inputs,
                                            const std::vector<PairIndex>& pairs) {
    const SearchInput in{inputs.Xg,
                         inputs.n,
                         inputs.p_full,
                         inputs.yg,
                         inputs.raw_col_positions,
                         inputs.raw_thresholds,
                         inputs.raw_is_binary,
                         nullptr,
                         0,
                         inputs.ops,
                         inputs.max_root_thresholds,
                         inputs.min_samples_leaf,
                         0,
                         nullptr,
                         nullptr};
    check_search_input(in);
    PairColumnThresholds out;
    out.q = static_cast<std::int64_t>(inputs.raw_col_positions.size());
    out.max_root_thresholds = inputs.max_root_thresholds;
    out.ops = inputs.ops;
    const std::size_t slots = out.q < 2
                                  ? 0
                                  : static_cast<std::size_t>(out.q) *
                                        static_cast<std::size_t>(out.q - 1) / 2 * out.ops.size();
    out.known.assign(slots, 0);
    out.roots.resize(slots);
    out.medians.assign(slots, 0.0);
    for (const PairIndex& pair : pairs)
        if (pair.first < 0 || pair.first >= pair.second || pair.second >= out.q)
            throw std::invalid_argument("pairs must be (i, j) with 0 <= i < j < q.");
    // Each distinct pair fills its own slots, so no two iterations write the
    // same one.
    std::vector<PairIndex> distinct(pairs);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    struct Buffers {
        std::vector<double> combined;
        std::vector<double> finite;
    };
    std::vector<std::unique_ptr<Buffers>> buffers(static_cast<std::size_t>(kMaxThreadCount));
    parallel_for(static_cast<std::int64_t>(distinct.size()),
                 LoopOptions{true, Schedule::dynamic, 1}, [&](std::int64_t k, int thread) {
                     auto& own = buffers[static_cast<std::size_t>(thread)];
                     if (!own) own = std::make_unique<Buffers>();
                     const PairIndex& pair = distinct[static_cast<std::size_t>(k)];
                     for (std::size_t o = 0; o < out.ops.size(); ++o) {
                         const std::size_t slot = out.slot(pair, o);
                         combine_pair(in, pair, out.ops[o], own->combined, &own->finite);
                         sort_distinct(own->finite);
                         out.roots[slot] =
                             thresholds_of_distinct(own->finite, out.max_root_thresholds);
                         out.medians[slot] = median_of_distinct(own->finite);
                         out.known[slot] = 1;
                     }
                 });
    return out;
}

}  // namespace vormik::rpte_core
