// The exact L=2 hot path: one compact row list per promising item, the single
// items, then every admissible pair in parallel, first items spread over the
// threads, each thread with its own pool and threshold. The pair-utility
// matrix holds the exact utility of every pair, so a pair that cannot reach a
// thread's threshold is never intersected.
//
// Where they fit, the pair statistics (one pass over the rows: every pair's
// row count, class histogram, utility and TWU) stand in for both matrices and
// for the intersections: a pair is then judged without touching its rows,
// unless its rows must be compared with an earlier pair's.
#include <algorithm>
#include <vector>

#include "core/bits.hpp"
#include "core/parallel.hpp"
#include "mining/class_labels.hpp"
#include "mining/eucs.hpp"
#include "mining/hot_path_scan.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/pair_statistics.hpp"
#include "mining/utility_list.hpp"

namespace vormik {
namespace {

// Above this many promising items the pair phase runs on all threads.
constexpr std::int32_t kL2ParallelAbove = 64;

// A pair kept for one first item: its utility, IG and second position.
struct PairCandidate {
    double utility;
    double ig;
    std::int32_t second;  // position
};

// One thread's pool, threshold and what it reuses from one first item to the
// next, on cache lines of its own.
struct alignas(64) PairThread {
    std::vector<PatternEntry> pool;
    double thr = 0.0;
    RowIndexMap x_rows;  // the current first item's rows, when loaded
    MatchScratch match;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> counts;
    std::vector<PairCandidate> kept;
    DuplicateCover cover;
};

}  // namespace

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td,
                                               const std::vector<std::int32_t>& labels,
                                               std::int32_t n_cls, std::int32_t K, double G,
                                               double timeout_s) {
    return mine_patterns_l2_with(td, labels, n_cls, K, G, timeout_s, PairMethod::automatic);
}

std::vector<PatternEntry> mine_patterns_l2_with(const TransactionDataCpp& td,
                                                const std::vector<std::int32_t>& labels_in,
                                                std::int32_t n_cls_in, std::int32_t K, double G,
                                                double timeout_s, PairMethod method) {
    check_labels_cover_rows(labels_in.size(), td.transactions.size());
    DeadlineTicker ticker{deadline_after_seconds(timeout_s)};
    double min_util = td.riu_thresh(K);
    const PromisingItems promising = order_promising_items(td.item_twu, min_util);
    if (promising.empty()) return {};
    const std::int32_t n = promising.size();
    const CompactLabels classes = compact_class_labels(labels_in, n_cls_in);
    const std::vector<std::int32_t>& labels = classes.labels;
    const std::int32_t n_cls = classes.n_cls;
    const auto N = static_cast<std::int32_t>(labels.size());
    const std::vector<std::int32_t> all_counts = class_histogram_of_all(labels, n_cls);

    std::vector<double> twu_matrix;
    std::vector<double> util_matrix;
    const auto un = static_cast<std::size_t>(n);
    const std::size_t n_rows = td.transactions.size();
    bool statistics = method == PairMethod::automatic ? pair_statistics_fit(un, n_cls)
                                                      : method != PairMethod::row_lists;
    bool eucs_on = false;
    std::vector<L2UL> lists;
    if (statistics) {
        eucs_on = hot_path_eucs_wanted(td.transactions, promising.position_of, n,
                                       kEucsDefaultMaxDensity);
        if (!scan_item_lists(td, promising, labels, n_cls, ItemScanOptions{}, ticker, lists,
                             twu_matrix, util_matrix))
            return {};
        // Lists repeating a row are intersected by merging, with the matrices.
        statistics = !lists_have_repeated_rows(lists);
    }
    if (!statistics) {
        eucs_on = l2_configure_eucs(td.transactions, promising.position_of, n, twu_matrix,
                                    util_matrix);
        if (!scan_item_lists(td, promising, labels, n_cls, ItemScanOptions{}, ticker, lists,
                             twu_matrix, util_matrix))
            return {};
    }

    std::vector<PatternEntry> result;
    result.reserve(pool_reserve(K, static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n)));
    for (std::int32_t p = n; p-- > 0;) {
        const L2UL& x = lists[static_cast<std::size_t>(p)];
        if (x.sum_iu > 0.0 && x.sum_iu >= min_util && x.ig > G)
            l2_save(result, min_util, K, {x.item}, x.sum_iu, x.ig);
    }
    if (n < 2) return result;
    PairStatistics stats;
    // A deadline passing here leaves the single items, as in the pair phase.
    if (statistics &&
        !scan_pair_statistics(lists, td.item_col, n_rows, labels, n_cls,
                              eucs_on ? SecondSum::row_utility : SecondSum::none, true,
                              ticker.deadline, stats))
        return result;

    const bool parallel = n > kL2ParallelAbove;
    const auto threads = static_cast<std::size_t>(region_thread_count(parallel));
    const std::size_t reserve = pool_reserve(K, eucs_cell_count(static_cast<std::uint64_t>(n)));
    std::vector<PairThread> state(threads);
    for (PairThread& s : state) s.thr = min_util;
    // Lists holding a row twice are merged; all others are probed against
    // the first item's row map.
    const bool use_row_maps = !statistics && !lists_have_repeated_rows(lists);
    const auto n_classes = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    TimedOutFlag timed_out;

    parallel_for(n - 1, LoopOptions{parallel, Schedule::dynamic, 4, static_cast<int>(threads)}, [&](std::int64_t i, int thread) {
        if (timed_out.check(ticker.deadline)) return;
        PairThread& s = state[static_cast<std::size_t>(thread)];
        const auto p = static_cast<std::size_t>(n - 2 - i);
        const L2UL& x = lists[p];
        double& thr = s.thr;
        if (x.ig <= G || x.sum_iu <= 0.0 || x.sum_iu + x.sum_ru < thr) return;
        if (s.pool.capacity() == 0) s.pool.reserve(reserve);
        const RowIndexMap* x_rows = nullptr;
        if (use_row_maps) {
            s.x_rows.resize_once(td.transactions.size());
            s.x_rows.load(x.tids.data(), x.tids.size());
            x_rows = &s.x_rows;
        }
        s.kept.clear();
        s.cover.clear();
        for (std::size_t q = p + 1; q < un; ++q) {
            const L2UL& y = lists[q];
            if (same_known_column(td.item_col, x.item, y.item)) continue;
            if (y.ig <= G) continue;
            const std::size_t cell = eucs_cell_index(p, q, un);
            // The duplicate cover compares pairs by a key of their rows: the
            // class histogram where the statistics are held, else the TWU
            // cell (both equal for equal rows) or, without EUCS, the rows'.
            double twu = 0.0;
            if (eucs_on) {
                twu = statistics ? stats.twu(cell) : twu_matrix[cell];
                // Every pair of x with these rows has this TWU: all are
                // skipped alike, and none can be a cover of another.
                if (twu < thr) continue;
                const double pair_utility = statistics ? stats.sum_iu(cell) : util_matrix[cell];
                if (pair_utility < thr) {
                    // Below the threshold, but still the cover of a later
                    // twin if it would be kept at a lower one.
                    // (One that would fail a later test has other rows
                    // than any pair kept, so it never matches.)
                    if (statistics) {
                        const std::int32_t* const histogram = stats.histogram_of(cell);
                        s.counts.assign(histogram, histogram + n_classes);
                        s.cover.record_skipped(histogram_key(stats.count(cell), s.counts), q);
                    } else {
                        s.cover.record_skipped(bits_of(twu), q);
                    }
                    continue;
                }
            }
            double utility = 0.0;
            std::int32_t common = 0;
            if (statistics) {
                common = stats.count(cell);
                const std::int32_t* const histogram = stats.histogram_of(cell);
                s.counts.assign(histogram, histogram + n_classes);
                utility = stats.sum_iu(cell);
            } else {
                utility = intersect_item_lists(x, y, x_rows, labels, n_cls, s.match, s.rows, s.counts);
                common = static_cast<std::int32_t>(s.rows.size());
            }
            if (common == 0 || common == N) continue;
            const double ig = information_gain_from_counts(
                s.counts.data(), s.counts.size(), common, all_counts.data(), all_counts.size(), N);
            if (!(ig > G)) continue;
            bool duplicate = false;
            std::uint64_t key = 0;
            if (statistics) {
                key = histogram_key(common, s.counts);
                if (const std::vector<std::size_t>* earlier = s.cover.recorded(key))
                    for (const std::size_t q_earlier : *earlier)
                        if (pairs_share_rows(x, lists[q_earlier], y, s.match, s.rows)) {
                            duplicate = true;
                            break;
                        }
            } else {
                key = eucs_on ? bits_of(twu) : row_list_key(s.rows.data(), s.rows.size());
                duplicate = s.cover.is_duplicate(
                    key, s.rows, [&](std::size_t q_earlier, std::vector<std::int32_t>& out) {
                        std::vector<std::int32_t> ignored_counts;
                        MatchScratch m;
                        intersect_item_lists(x, lists[q_earlier], x_rows, labels, n_cls, m, out,
                                             ignored_counts);
                    });
            }
            if (duplicate) continue;
            s.cover.record(key, q);
            s.kept.push_back(PairCandidate{utility, ig, static_cast<std::int32_t>(q)});
        }
        if (x_rows != nullptr) s.x_rows.unload(x.tids.data(), x.tids.size());
        for (std::size_t k = s.kept.size(); k-- > 0;) {
            const PairCandidate& c = s.kept[k];
            if (c.utility > 0.0 && c.utility >= thr && c.ig > G)
                l2_save(s.pool, thr, K, {x.item, lists[static_cast<std::size_t>(c.second)].item},
                        c.utility, c.ig);
        }
    });
    std::vector<std::vector<PatternEntry>> pools(threads);
    for (std::size_t t = 0; t < threads; ++t) pools[t] = std::move(state[t].pool);
    if (!timed_out.is_set()) merge_thread_pools(pools, result, min_util, K);
    return result;
}

}  // namespace vormik
