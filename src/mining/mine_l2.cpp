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
#include "mining/eucs.hpp"
#include "mining/hot_path_scan.hpp"
#include "mining/l2_pairs.hpp"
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

// One thread's pool and what it reuses from one first item to the next, on
// cache lines of its own.
struct alignas(64) PairThread {
    UtilityPool pool;
    PairScratch scratch;
    std::vector<PairCandidate> kept;
};

}  // namespace

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td,
                                               const std::vector<std::int32_t>& labels,
                                               std::int32_t n_cls, std::int32_t K, double G,
                                               double timeout_s) {
    return mine_patterns_l2_with(td, labels, n_cls, K, G, timeout_s, PairMethod::automatic);
}

std::vector<PatternEntry> mine_patterns_l2_with(const TransactionDataCpp& td,
                                                const std::vector<std::int32_t>& labels,
                                                std::int32_t n_cls, std::int32_t K, double G,
                                                double timeout_s, PairMethod method) {
    return mine_l2(td, start_mining(td, labels, n_cls, K, timeout_s), K, G, method);
}

std::vector<PatternEntry> mine_l2(const TransactionDataCpp& td, const MiningStart& start,
                                  std::int32_t K, double G, PairMethod method) {
    DeadlineTicker ticker{start.deadline};
    const PromisingItems& promising = start.promising;
    if (promising.empty()) return {};
    const std::int32_t n = promising.size();
    const auto un = static_cast<std::size_t>(n);
    const std::vector<std::int32_t>& labels = start.labels;
    const std::int32_t n_cls = start.n_cls;
    const std::int32_t N = start.n_labels;
    const std::size_t n_rows = td.transactions.size();

    L2Setup setup;
    if (!prepare_l2(td, start, method, ticker, setup)) return {};
    const std::vector<L2UL>& lists = setup.lists;
    const bool statistics = setup.statistics;
    const bool eucs_on = setup.eucs_on;

    UtilityPool result(K, start.threshold);
    result.reserve(static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n));
    for (std::int32_t p = n; p-- > 0;) {
        const L2UL& x = lists[static_cast<std::size_t>(p)];
        save_by_utility(result, {x.item}, x.sum_iu, x.ig, G);
    }
    if (n < 2) return result.release();
    PairStatistics stats;
    // A deadline passing here leaves the single items, as in the pair phase.
    if (statistics && !scan_pair_statistics(lists, td.item_col, n_rows, labels, n_cls,
                                            eucs_on ? SecondSum::row_utility : SecondSum::none,
                                            true, ticker.deadline, stats))
        return result.release();

    const bool parallel = n > kL2ParallelAbove;
    const auto threads = static_cast<std::size_t>(region_thread_count(parallel));
    const std::uint64_t candidates = eucs_cell_count(static_cast<std::uint64_t>(n));
    std::vector<PairThread> state(threads);
    for (PairThread& s : state) s.pool = UtilityPool(K, result.threshold());
    // Lists holding a row twice are merged; all others are probed against
    // the first item's row map.
    const PairJudge judge(lists, start, !statistics && setup.distinct_rows, n_rows);
    const auto n_classes = static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0));
    TimedOutFlag timed_out;

    parallel_for(
        n - 1, LoopOptions{parallel, Schedule::dynamic, 4, static_cast<int>(threads)},
        [&](std::int64_t i, int thread) {
            if (timed_out.check(ticker.deadline)) return;
            PairThread& t = state[static_cast<std::size_t>(thread)];
            PairScratch& s = t.scratch;
            const auto p = static_cast<std::size_t>(n - 2 - i);
            const L2UL& x = lists[p];
            const double thr = t.pool.threshold();
            if (x.ig <= G || x.sum_iu <= 0.0 || x.sum_iu + x.sum_ru < thr) return;
            if (!t.pool.reserved()) t.pool.reserve(candidates);
            judge.load_first(x, s);
            t.kept.clear();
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
                    twu = statistics ? stats.twu(cell) : setup.twu_matrix[cell];
                    // Every pair of x with these rows has this TWU: all are
                    // skipped alike, and none can be a cover of another.
                    if (twu < thr) continue;
                    const double pair_utility =
                        statistics ? stats.sum_iu(cell) : setup.util_matrix[cell];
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
                    utility = judge.intersect(x, y, s);
                    common = static_cast<std::int32_t>(s.rows.size());
                }
                if (common == 0 || common == N) continue;
                const double ig = information_gain_from_counts(s.counts.data(), s.counts.size(),
                                                               common, start.class_totals.data(),
                                                               start.class_totals.size(), N);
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
                    duplicate = judge.duplicate(s.cover, key, x, s);
                }
                if (duplicate) continue;
                s.cover.record(key, q);
                t.kept.push_back(PairCandidate{utility, ig, static_cast<std::int32_t>(q)});
            }
            judge.unload_first(x, s);
            for (std::size_t k = t.kept.size(); k-- > 0;) {
                const PairCandidate& c = t.kept[k];
                save_by_utility(t.pool, {x.item, lists[static_cast<std::size_t>(c.second)].item},
                                c.utility, c.ig, G);
            }
        });
    if (!timed_out.is_set())
        for (PairThread& t : state) result.absorb(t.pool);
    return result.release();
}

}  // namespace vormik
