// Relaxed mining: the items of chosen columns (interaction-information
// survivors) are mined even when they fail the ordinary TWU and IG gates, and
// the patterns they produce are ranked by IG in a pool of their own, since
// ranking them by utility would crowd them out.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/bits.hpp"
#include "mining/eucs.hpp"
#include "mining/hot_path_scan.hpp"
#include "mining/l2_pairs.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/utility_list.hpp"

namespace vormik {
namespace {

struct RelaxedPools {
    UtilityPool ordinary;
    IgPool relaxed;
};

// A pair kept for one first item: its utility, IG and second position.
struct RelaxedCandidate {
    double utility;
    double ig;
    std::size_t second;
};

// Saves a pattern: to the IG pool when it touches a relaxed item (any IG,
// positive utility), else by the hot paths' utility rule.
void save_routed(RelaxedPools& pools, bool touches_relaxed, std::vector<std::int32_t> items,
                 double utility, double ig, double G) {
    if (!touches_relaxed) {
        save_by_utility(pools.ordinary, std::move(items), utility, ig, G);
    } else if (utility > 0.0) {
        pools.relaxed.offer(std::move(items), utility, ig);
    }
}

// The single-threaded L=2 procedure shared by both augmented functions, with
// the capacities of the two pools given; `relaxed` flags the relaxed items
// (by id - 1), which `start` admits whatever their TWU.
RelaxedPools mine_l2_relaxed(const TransactionDataCpp& td, const MiningStart& start,
                             const std::vector<bool>& relaxed, double G,
                             std::int64_t ordinary_capacity, std::int64_t relaxed_capacity) {
    DeadlineTicker ticker{start.deadline};
    RelaxedPools pools{UtilityPool(ordinary_capacity, start.threshold),
                       IgPool(relaxed_capacity, -std::numeric_limits<double>::infinity())};
    const PromisingItems& promising = start.promising;
    if (promising.empty()) return pools;
    const auto un = static_cast<std::size_t>(promising.size());

    L2Setup setup;
    if (!prepare_l2(td, start, PairMethod::row_lists, ticker, setup)) return pools;
    const std::vector<L2UL>& lists = setup.lists;
    const bool eucs_on = setup.eucs_on;
    const auto is_relaxed = [&](const L2UL& list) {
        return relaxed[static_cast<std::size_t>(list.item - 1)];
    };

    for (std::size_t p = un; p-- > 0;) {
        const L2UL& x = lists[p];
        save_routed(pools, is_relaxed(x), {x.item}, x.sum_iu, x.ig, G);
    }

    std::vector<RelaxedCandidate> kept;
    PairScratch s;           // s.cover: the kept pairs of the current first item
    DuplicateCover skipped;  // its pairs skipped by the threshold
    const PairJudge judge(lists, start, setup.distinct_rows, td.transactions.size());
    try {
        for (std::size_t p = un >= 2 ? un - 1 : 0; p-- > 0;) {
            ticker.checkpoint();
            const L2UL& x = lists[p];
            const bool x_relaxed = is_relaxed(x);
            const double min_util = pools.ordinary.threshold();
            if (x_relaxed) {
                if (!(x.sum_iu > 0.0)) continue;
            } else if (!(x.ig > G && x.sum_iu > 0.0 && x.sum_iu + x.sum_ru >= min_util)) {
                continue;
            }
            kept.clear();
            s.cover.clear();
            skipped.clear();
            judge.load_first(x, s);
            for (std::size_t q = p + 1; q < un; ++q) {
                ticker.checkpoint();
                const L2UL& y = lists[q];
                const bool y_relaxed = is_relaxed(y);
                if (same_known_column(td.item_col, x.item, y.item)) continue;
                if (!y_relaxed && !(y.ig > G)) continue;
                // With EUCS the duplicate cover keys pairs by their TWU cell
                // (equal rows, equal TWU), so that a pair skipped by the
                // threshold still covers a later twin, as it would at a lower
                // threshold; a relaxed twin, never skipped, then finds it too.
                const std::size_t cell = eucs_cell_index(p, q, un);
                if (!x_relaxed && !y_relaxed && eucs_on &&
                    (setup.twu_matrix[cell] < min_util || setup.util_matrix[cell] < min_util)) {
                    skipped.record_skipped(bits_of(setup.twu_matrix[cell]), q);
                    continue;
                }
                const double utility = judge.intersect(x, y, s);
                if (s.rows.empty()) continue;
                const double ig = judge.ig_of_rows(s);
                if (!(ig > G || x_relaxed || y_relaxed)) continue;
                // A skipped pair is of two ordinary items, admitted only with
                // ig > G: it covers only a twin whose (equal) ig passes too.
                const std::uint64_t key = eucs_on ? bits_of(setup.twu_matrix[cell])
                                                  : row_list_key(s.rows.data(), s.rows.size());
                if (judge.duplicate(s.cover, key, x, s) ||
                    (ig > G && judge.duplicate(skipped, key, x, s)))
                    continue;
                s.cover.record(key, q);
                kept.push_back(RelaxedCandidate{utility, ig, q});
            }
            judge.unload_first(x, s);
            for (std::size_t k = kept.size(); k-- > 0;) {
                const RelaxedCandidate& c = kept[k];
                const L2UL& y = lists[c.second];
                save_routed(pools, x_relaxed || is_relaxed(y), {x.item, y.item}, c.utility, c.ig,
                            G);
            }
        }
    } catch (const MiningTimeout&) {
        // The pools hold what was saved before the deadline.
    }
    return pools;
}

// Relaxed flags as the L=2 relaxed miner reads the columns: items past the
// end of item_col are not relaxed.
std::vector<bool> l2_relaxed_items(const TransactionDataCpp& td,
                                   const std::vector<std::int32_t>& relaxed_cols) {
    return items_of_columns(td.item_col, td.item_twu.size(), relaxed_cols);
}

// Relaxed flags as the generic miner reads the columns: none unless every
// item's column is known (an empty vector then). The generic miner routes its
// patterns by the same rule (THUIsl::column_is_relaxed), which is why the two
// miners' rules stay apart.
std::vector<bool> generic_relaxed_items(const TransactionDataCpp& td,
                                        const std::vector<std::int32_t>& relaxed_cols) {
    const std::size_t n_items = td.item_twu.size();
    if (relaxed_cols.empty() || td.item_col.size() < n_items) return {};
    return items_of_columns(td.item_col, n_items, relaxed_cols);
}

}  // namespace

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, const std::vector<std::int32_t>& relaxed_cols, std::int32_t relaxed_quota,
    double G, double timeout_s) {
    // The relaxed pool's room is carved out of K, leaving at least one
    // ordinary slot when K >= 2.
    std::int64_t quota = std::max<std::int64_t>(relaxed_quota, 0);
    if (K >= 2 && quota >= static_cast<std::int64_t>(K) - 1)
        quota = static_cast<std::int64_t>(K) - 1;
    quota = std::min<std::int64_t>(quota, K);
    const std::vector<bool> relaxed = l2_relaxed_items(td, relaxed_cols);
    const MiningStart start = start_mining(td, labels, n_cls, K, timeout_s, &relaxed);
    RelaxedPools pools =
        mine_l2_relaxed(td, start, relaxed, G, static_cast<std::int64_t>(K) - quota, quota);
    return AugmentedPatternsResult{pools.ordinary.release(), pools.relaxed.release()};
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
    const std::vector<bool> relaxed = l2_relaxed_items(td, relaxed_cols);
    const MiningStart start = start_mining(td, labels, n_cls, K, timeout_s, &relaxed);
    RelaxedPools pools = mine_l2_relaxed(td, start, relaxed, G, K, K);
    std::vector<PatternEntry> merged = pools.ordinary.release();
    for (PatternEntry& entry : pools.relaxed.release()) merged.push_back(std::move(entry));
    rank_by_ig_and_cut(merged, K);
    return merged;
}

std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, std::int32_t L, double G, const std::vector<std::int32_t>& relaxed_cols,
    double timeout_s) {
    const std::vector<bool> relaxed = generic_relaxed_items(td, relaxed_cols);
    const MiningStart start =
        start_mining(td, labels, n_cls, K, timeout_s, relaxed.empty() ? nullptr : &relaxed);
    THUIsl miner;
    miner.K = K;
    miner.L = L;
    miner.G = G;
    miner.relaxed_cols = relaxed_cols;
    run_thuisl_on(miner, td, start);
    if (relaxed_cols.empty() || td.item_col.empty()) return miner.top.release();
    std::vector<PatternEntry> merged = miner.top.release();
    for (PatternEntry& entry : miner.top_ig.release()) merged.push_back(std::move(entry));
    rank_by_ig_and_cut(merged, K);
    return merged;
}

std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& labels,
                                                    std::int32_t n_cls, std::int32_t K,
                                                    std::int32_t L, double G,
                                                    const std::vector<std::int32_t>& relaxed_cols,
                                                    double timeout_s) {
    if (L == 2)
        return mine_patterns_l2_augmented_patterns_v2_cpp(td, labels, n_cls, K, G, relaxed_cols,
                                                          timeout_s);
    return mine_patterns_generic_relaxed_cpp(td, labels, n_cls, K, L, G, relaxed_cols, timeout_s);
}

}  // namespace vormik
