// Relaxed mining: the items of chosen columns (interaction-information
// survivors) are mined even when they fail the ordinary TWU and IG gates, and
// the patterns they produce are ranked by IG in a pool of their own, since
// ranking them by utility would crowd them out.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/bits.hpp"
#include "mining/class_labels.hpp"
#include "mining/eucs.hpp"
#include "mining/hot_path_scan.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/utility_list.hpp"

namespace vormik {
namespace {

struct RelaxedPools {
    std::vector<PatternEntry> ordinary;  // utility pool
    std::vector<PatternEntry> relaxed;   // IG pool
};

// The single-threaded L=2 procedure shared by both augmented functions, with
// the capacities of the two pools given.
RelaxedPools mine_l2_relaxed(const TransactionDataCpp& td, const std::vector<std::int32_t>& labels_in,
                             std::int32_t n_cls_in, std::int32_t K, double G,
                             const std::vector<std::int32_t>& relaxed_cols,
                             std::int64_t ordinary_capacity, std::int64_t relaxed_capacity,
                             double timeout_s) {
    check_labels_cover_rows(labels_in.size(), td.transactions.size());
    DeadlineTicker ticker{deadline_after_seconds(timeout_s)};
    const std::size_t n_items = td.item_twu.size();
    const std::vector<bool> relaxed = items_of_columns(td.item_col, n_items, relaxed_cols);
    double min_util = td.riu_thresh(K);
    double min_ig = -std::numeric_limits<double>::infinity();
    const PromisingItems promising = order_promising_items(td.item_twu, min_util, &relaxed);
    RelaxedPools pools;
    if (promising.empty()) return pools;
    const std::int32_t n = promising.size();
    const auto un = static_cast<std::size_t>(n);
    const CompactLabels classes = compact_class_labels(labels_in, n_cls_in);
    const std::vector<std::int32_t>& labels = classes.labels;
    const std::int32_t n_cls = classes.n_cls;
    const auto N = static_cast<std::int32_t>(labels.size());
    const std::vector<std::int32_t> all_counts = class_histogram_of_all(labels, n_cls);

    std::vector<double> twu_matrix;
    std::vector<double> util_matrix;
    const bool eucs_on =
        l2_configure_eucs(td.transactions, promising.position_of, n, twu_matrix, util_matrix);
    std::vector<L2UL> lists;
    if (!scan_item_lists(td, promising, labels, n_cls, ItemScanOptions{}, ticker, lists,
                         twu_matrix, util_matrix))
        return pools;
    const auto is_relaxed = [&](const L2UL& list) {
        return relaxed[static_cast<std::size_t>(list.item - 1)];
    };

    for (std::size_t p = un; p-- > 0;) {
        const L2UL& x = lists[p];
        if (!is_relaxed(x)) {
            if (x.sum_iu >= min_util && ordinary_capacity > 0 && x.sum_iu > 0.0 && x.ig > G)
                l2_save(pools.ordinary, min_util, ordinary_capacity, {x.item}, x.sum_iu, x.ig);
        } else if (relaxed_capacity > 0 && x.sum_iu > 0.0) {
            l2_save_by_ig(pools.relaxed, min_ig, relaxed_capacity, {x.item}, x.sum_iu, x.ig);
        }
    }

    struct Candidate {
        double utility;
        double ig;
        std::size_t second;
    };
    std::vector<Candidate> kept;
    DuplicateCover cover;    // the kept pairs of the current first item
    DuplicateCover skipped;  // its pairs skipped by the threshold
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> counts;
    try {
        for (std::size_t p = un >= 2 ? un - 1 : 0; p-- > 0;) {
            ticker.checkpoint();
            const L2UL& x = lists[p];
            const bool x_relaxed = is_relaxed(x);
            if (x_relaxed) {
                if (!(x.sum_iu > 0.0)) continue;
            } else if (!(x.ig > G && x.sum_iu > 0.0 && x.sum_iu + x.sum_ru >= min_util)) {
                continue;
            }
            kept.clear();
            cover.clear();
            skipped.clear();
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
                    (twu_matrix[cell] < min_util || util_matrix[cell] < min_util)) {
                    skipped.record_skipped(bits_of(twu_matrix[cell]), q);
                    continue;
                }
                const double utility = intersect_item_lists(x, y, labels, n_cls, rows, counts);
                const auto common = static_cast<std::int32_t>(rows.size());
                if (common == 0) continue;
                const double ig = information_gain_from_counts(counts.data(), counts.size(), common,
                                                               all_counts.data(), all_counts.size(), N);
                if (!(ig > G || x_relaxed || y_relaxed)) continue;
                // A skipped pair is of two ordinary items, admitted only with
                // ig > G: it covers only a twin whose (equal) ig passes too.
                const std::uint64_t hash =
                    eucs_on ? bits_of(twu_matrix[cell]) : row_list_hash(rows.data(), rows.size());
                const auto rows_of = [&](std::size_t q_earlier, std::vector<std::int32_t>& out) {
                    std::vector<std::int32_t> ignored;
                    intersect_item_lists(x, lists[q_earlier], labels, n_cls, out, ignored);
                };
                if (cover.is_duplicate(hash, rows, rows_of) ||
                    (ig > G && skipped.is_duplicate(hash, rows, rows_of)))
                    continue;
                cover.record(hash, q);
                kept.push_back(Candidate{utility, ig, q});
            }
            for (std::size_t k = kept.size(); k-- > 0;) {
                const Candidate& c = kept[k];
                const L2UL& y = lists[c.second];
                if (x_relaxed || is_relaxed(y)) {
                    if (relaxed_capacity > 0 && c.utility > 0.0)
                        l2_save_by_ig(pools.relaxed, min_ig, relaxed_capacity, {x.item, y.item},
                                      c.utility, c.ig);
                } else if (c.utility >= min_util && ordinary_capacity > 0 && c.utility > 0.0 &&
                           c.ig > G) {
                    l2_save(pools.ordinary, min_util, ordinary_capacity, {x.item, y.item},
                            c.utility, c.ig);
                }
            }
        }
    } catch (const MiningTimeout&) {
        // The pools hold what was saved before the deadline.
    }
    return pools;
}

}  // namespace

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, const std::vector<std::int32_t>& relaxed_cols, std::int32_t relaxed_quota,
    double G, double timeout_s) {
    // The relaxed pool's room is carved out of K, leaving at least one
    // ordinary slot when K >= 2.
    std::int64_t quota = std::max<std::int64_t>(relaxed_quota, 0);
    if (K >= 2 && quota >= static_cast<std::int64_t>(K) - 1) quota = static_cast<std::int64_t>(K) - 1;
    quota = std::min<std::int64_t>(quota, K);
    RelaxedPools pools = mine_l2_relaxed(td, labels, n_cls, K, G, relaxed_cols,
                                         static_cast<std::int64_t>(K) - quota, quota, timeout_s);
    return AugmentedPatternsResult{std::move(pools.ordinary), std::move(pools.relaxed)};
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
    RelaxedPools pools = mine_l2_relaxed(td, labels, n_cls, K, G, relaxed_cols, K, K, timeout_s);
    std::vector<PatternEntry> merged = std::move(pools.ordinary);
    for (PatternEntry& entry : pools.relaxed) merged.push_back(std::move(entry));
    rank_by_ig_and_cut(merged, K);
    return merged;
}

std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(
    const TransactionDataCpp& td, const std::vector<std::int32_t>& labels, std::int32_t n_cls,
    std::int32_t K, std::int32_t L, double G, const std::vector<std::int32_t>& relaxed_cols,
    double timeout_s) {
    THUIsl miner;
    miner.K = K;
    miner.L = L;
    miner.G = G;
    miner.relaxed_cols = relaxed_cols;
    miner.min_util = td.riu_thresh(K);
    miner.clock.deadline = deadline_after_seconds(timeout_s);
    run_thuisl_on(miner, td, labels, n_cls);
    if (relaxed_cols.empty() || td.item_col.empty()) return std::move(miner.top);
    std::vector<PatternEntry> merged = std::move(miner.top);
    for (PatternEntry& entry : miner.top_ig) merged.push_back(std::move(entry));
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
