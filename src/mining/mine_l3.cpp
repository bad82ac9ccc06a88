// The L=3 hot path: the L=2 hot path's single items and pairs, then a second
// parallel phase that extends each first item's pairs into triplets. A pair's
// utility plus, per row, the largest utility of any single later item bounds
// every triplet that extends it; the largest such bound of a first item
// (`pair_bound`) lets the second phase skip the item whole. Pair lists built
// in the first phase are kept for the second while a row-index budget allows.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <vector>

#include "core/env_config.hpp"
#include "core/parallel.hpp"
#include "mining/class_labels.hpp"
#include "mining/eucs.hpp"
#include "mining/hot_path_scan.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/utility_list.hpp"

namespace vormik {
namespace {

// Above this many promising items both phases run on all threads.
constexpr std::int32_t kL3ParallelAbove = 32;
constexpr double kL3EucsDefaultMaxDensity = 0.1;
constexpr std::uint64_t kL3PairCacheDefaultMaxTids = 8000000;

// The pair (x, y): its common rows with x.iu + y.iu there, the sums of y's
// remaining utility and of y's largest later single utility over them, its
// class histogram and IG against all rows. `x_index` holds each row's index
// in x's list, so that a triplet finds x's utility without a search.
struct L3PairUL {
    std::int32_t item_a = 0;
    std::int32_t item_b = 0;
    std::int32_t pos_b = 0;
    double sum_iu = 0.0;
    double sum_ru = 0.0;
    double max_after_sum = 0.0;
    double ig = 0.0;
    std::vector<std::int32_t> tids;
    std::vector<double> ius;
    std::vector<std::int32_t> x_index;
    std::vector<std::int32_t> class_counts;
};

L3PairUL build_pair_ul_l3(const L3UL& x, const L3UL& y, const std::vector<std::int32_t>& labels,
                          std::int32_t n_cls) {
    L3PairUL pair;
    pair.item_a = x.item;
    pair.item_b = y.item;
    pair.class_counts.assign(static_cast<std::size_t>(std::max<std::int32_t>(n_cls, 0)), 0);
    const std::size_t nx = x.tids.size();
    const std::size_t ny = y.tids.size();
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < nx && b < ny) {
        const std::int32_t ta = x.tids[a];
        const std::int32_t tb = y.tids[b];
        if (ta < tb) {
            ++a;
        } else if (tb < ta) {
            ++b;
        } else {
            const double iu = x.ius[a] + y.ius[b];
            pair.sum_iu += iu;
            pair.sum_ru += y.rus[b];
            pair.max_after_sum += b < y.max_after.size() ? y.max_after[b] : 0.0;
            pair.tids.push_back(ta);
            pair.ius.push_back(iu);
            pair.x_index.push_back(static_cast<std::int32_t>(a));
            const std::int32_t label = labels[static_cast<std::size_t>(ta)];
            if (label >= 0 && label < n_cls) ++pair.class_counts[static_cast<std::size_t>(label)];
            ++a;
            ++b;
        }
    }
    return pair;
}

// The rows common to two pairs of one first item, ascending.
void reconstruct_triplet_tid_l3(const L3PairUL& pair_xy, const L3PairUL& pair_xz,
                                std::vector<std::int32_t>& out) {
    out.clear();
    std::set_intersection(pair_xy.tids.begin(), pair_xy.tids.end(), pair_xz.tids.begin(),
                          pair_xz.tids.end(), std::back_inserter(out));
}

double l3_ig_from_counts(const std::vector<std::int32_t>& parent_counts, std::int32_t parent_n,
                         const std::vector<std::int32_t>& child_counts, std::int32_t child_n) {
    return information_gain_from_child_parent_counts(child_counts, child_n, parent_counts,
                                                     parent_n);
}

// A triplet kept for one pair A = (x, y): z's index in x's pair list.
struct TripletCandidate {
    double utility;
    double ig;
    std::size_t pair_b;
};

struct ThreadScratch {
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> counts;
    std::vector<TripletCandidate> kept;
    DuplicateCover cover;
};

class L3Miner {
public:
    L3Miner(const TransactionDataCpp& td, const std::vector<std::int32_t>& labels,
            std::int32_t n_cls, std::int32_t K, double G)
        : td_(td), labels_(labels), n_cls_(n_cls), K_(K), G_(G),
          N_(static_cast<std::int32_t>(labels.size())),
          all_counts_(class_histogram_of_all(labels, n_cls)) {}

    std::vector<PatternEntry> run(double timeout_s);

private:
    std::vector<L3PairUL> build_pairs(std::size_t p, double thr) const;
    void pair_phase(std::vector<std::vector<PatternEntry>>& pools, std::vector<double>& thresholds,
                    TimedOutFlag& timed_out);
    void triplet_phase(std::vector<std::vector<PatternEntry>>& pools,
                       std::vector<double>& thresholds, std::vector<ThreadScratch>& scratch,
                       TimedOutFlag& timed_out);
    void extend_pair(const L3UL& x, const std::vector<L3PairUL>& pairs, std::size_t a,
                     std::vector<PatternEntry>& pool, double& thr, ThreadScratch& s) const;
    bool x_skipped(const L3UL& x, double thr) const {
        return x.ig <= G_ || x.sum_iu <= 0.0 || x.sum_iu + x.sum_ru < thr;
    }

    const TransactionDataCpp& td_;
    const std::vector<std::int32_t>& labels_;
    std::int32_t n_cls_;
    std::int32_t K_;
    double G_;
    std::int32_t N_;
    std::vector<std::int32_t> all_counts_;

    Deadline deadline_;
    std::size_t n_ = 0;
    bool parallel_ = false;
    std::vector<L3UL> lists_;
    std::vector<double> twu_matrix_;
    std::vector<double> pair_bound_;
    bool cache_on_ = true;
    std::uint64_t cache_budget_ = kL3PairCacheDefaultMaxTids;
    std::atomic<std::uint64_t> cached_tids_{0};
    std::vector<std::vector<L3PairUL>> cache_;
    std::vector<std::uint8_t> cached_;
};

std::vector<L3PairUL> L3Miner::build_pairs(std::size_t p, double thr) const {
    const L3UL& x = lists_[p];
    std::vector<L3PairUL> pairs;
    DuplicateCover cover;
    for (std::size_t q = p + 1; q < n_; ++q) {
        const L3UL& y = lists_[q];
        if (same_known_column(td_.item_col, x.item, y.item)) continue;
        if (y.ig <= G_) continue;
        if (!twu_matrix_.empty() && twu_matrix_[eucs_cell_index(p, q, n_)] < thr) continue;
        L3PairUL pair = build_pair_ul_l3(x, y, labels_, n_cls_);
        if (pair.tids.empty()) continue;
        pair.pos_b = static_cast<std::int32_t>(q);
        pair.ig = l3_ig_from_counts(all_counts_, N_, pair.class_counts,
                                    static_cast<std::int32_t>(pair.tids.size()));
        if (pair.ig <= G_) continue;  // a NaN IG (a pair in every row) is kept
        const std::uint64_t hash = row_list_hash(pair.tids.data(), pair.tids.size());
        if (cover.is_duplicate(hash, pair.tids,
                               [&](std::size_t index, std::vector<std::int32_t>& out) {
                                   out = pairs[index].tids;
                               }))
            continue;
        cover.record(hash, pairs.size());
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

void L3Miner::pair_phase(std::vector<std::vector<PatternEntry>>& pools,
                         std::vector<double>& thresholds, TimedOutFlag& timed_out) {
    const auto n = static_cast<std::int64_t>(n_);
    parallel_for(n - 1, LoopOptions{parallel_, Schedule::dynamic, 2}, [&](std::int64_t i, int thread) {
        if (timed_out.check(deadline_)) return;
        const auto t = static_cast<std::size_t>(thread);
        const auto p = static_cast<std::size_t>(n - 2 - i);
        const L3UL& x = lists_[p];
        double& thr = thresholds[t];
        if (x_skipped(x, thr)) return;
        std::vector<L3PairUL> pairs = build_pairs(p, thr);
        for (std::size_t k = pairs.size(); k-- > 0;) {
            const L3PairUL& pair = pairs[k];
            if (pair.sum_iu > 0.0 && pair.sum_iu >= thr && pair.ig > G_)
                l2_save(pools[t], thr, K_, {pair.item_a, pair.item_b}, pair.sum_iu, pair.ig);
        }
        double bound = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k + 1 < pairs.size(); ++k) {
            const L3PairUL& pair = pairs[k];
            if (pair.ig > G_ && pair.sum_iu > 0.0) bound = std::max(bound, pair.sum_iu + pair.max_after_sum);
        }
        pair_bound_[p] = bound;
        if (cache_on_ && bound >= thr) {
            std::uint64_t rows = 0;
            for (const L3PairUL& pair : pairs) rows += pair.tids.size();
            const std::uint64_t total = cached_tids_.fetch_add(rows) + rows;
            if (total > cache_budget_) {
                cached_tids_.fetch_sub(rows);
            } else {
                cache_[p] = std::move(pairs);
                cached_[p] = 1;
            }
        }
    });
}

void L3Miner::extend_pair(const L3UL& x, const std::vector<L3PairUL>& pairs, std::size_t a,
                          std::vector<PatternEntry>& pool, double& thr, ThreadScratch& s) const {
    const L3PairUL& A = pairs[a];
    if (A.ig <= G_ || A.sum_iu <= 0.0 || A.sum_iu + A.max_after_sum < thr) return;
    s.kept.clear();
    s.cover.clear();
    const auto n_classes = static_cast<std::size_t>(std::max<std::int32_t>(n_cls_, 0));
    for (std::size_t b = a + 1; b < pairs.size(); ++b) {
        const L3PairUL& B = pairs[b];
        if (same_known_column(td_.item_col, A.item_b, B.item_b) || B.ig <= G_) continue;
        if (!twu_matrix_.empty() &&
            twu_matrix_[eucs_cell_index(static_cast<std::size_t>(A.pos_b),
                                        static_cast<std::size_t>(B.pos_b), n_)] < thr)
            continue;
        // Common rows of A and B; x's utility there is subtracted once.
        s.rows.clear();
        s.counts.assign(n_classes, 0);
        double utility = 0.0;
        std::int32_t child_n = 0;
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < A.tids.size() && j < B.tids.size()) {
            const std::int32_t ti = A.tids[i];
            const std::int32_t tj = B.tids[j];
            if (ti < tj) {
                ++i;
            } else if (tj < ti) {
                ++j;
            } else {
                const double x_iu = x.ius[static_cast<std::size_t>(A.x_index[i])];
                utility += (A.ius[i] + B.ius[j]) - x_iu;
                s.rows.push_back(ti);
                const std::int32_t label = labels_[static_cast<std::size_t>(ti)];
                if (label >= 0 && label < n_cls_) {
                    ++s.counts[static_cast<std::size_t>(label)];
                    ++child_n;
                }
                ++i;
                ++j;
            }
        }
        const double ig = l3_ig_from_counts(x.class_counts, x.row_count(), s.counts, child_n);
        if (utility <= 0.0 || ig <= G_ || utility < thr) continue;
        if (s.rows.empty()) continue;
        const std::uint64_t hash = row_list_hash(s.rows.data(), s.rows.size());
        if (s.cover.is_duplicate(hash, s.rows,
                                 [&](std::size_t index, std::vector<std::int32_t>& out) {
                                     reconstruct_triplet_tid_l3(A, pairs[s.kept[index].pair_b], out);
                                 }))
            continue;
        s.cover.record(hash, s.kept.size());
        s.kept.push_back(TripletCandidate{utility, ig, b});
    }
    for (std::size_t k = s.kept.size(); k-- > 0;) {
        const TripletCandidate& c = s.kept[k];
        if (c.utility > 0.0 && c.utility >= thr && c.ig > G_)
            l2_save(pool, thr, K_, {x.item, A.item_b, pairs[c.pair_b].item_b}, c.utility, c.ig);
    }
}

void L3Miner::triplet_phase(std::vector<std::vector<PatternEntry>>& pools,
                            std::vector<double>& thresholds, std::vector<ThreadScratch>& scratch,
                            TimedOutFlag& timed_out) {
    const auto n = static_cast<std::int64_t>(n_);
    parallel_for(n - 1, LoopOptions{parallel_, Schedule::dynamic, 2}, [&](std::int64_t i, int thread) {
        if (timed_out.check(deadline_)) return;
        const auto t = static_cast<std::size_t>(thread);
        const auto p = static_cast<std::size_t>(n - 2 - i);
        const L3UL& x = lists_[p];
        double& thr = thresholds[t];
        if (x_skipped(x, thr) || pair_bound_[p] < thr) return;
        std::vector<L3PairUL> pairs;
        if (cached_[p] != 0) {
            pairs = std::move(cache_[p]);
            cached_[p] = 0;
        } else {
            pairs = build_pairs(p, thr);
        }
        if (pairs.size() < 2) return;
        for (std::size_t a = pairs.size() - 1; a-- > 0;) {
            if (timed_out.is_set()) return;
            extend_pair(x, pairs, a, pools[t], thr, scratch[t]);
        }
    });
}

std::vector<PatternEntry> L3Miner::run(double timeout_s) {
    DeadlineTicker ticker{deadline_after_seconds(timeout_s)};
    deadline_ = ticker.deadline;
    double min_util = td_.riu_thresh(K_);
    const PromisingItems promising = order_promising_items(td_.item_twu, min_util);
    if (promising.empty()) return {};
    n_ = static_cast<std::size_t>(promising.size());

    if (hot_path_eucs_wanted(td_.transactions, promising.position_of, promising.size(),
                             kL3EucsDefaultMaxDensity))
        twu_matrix_.assign(eucs_cell_count(n_), 0.0);
    std::vector<double> no_util_matrix;
    if (!scan_item_lists(td_, promising, labels_, n_cls_, ItemScanOptions{true}, ticker, lists_,
                         twu_matrix_, no_util_matrix))
        return {};

    std::vector<PatternEntry> result;
    result.reserve(pool_reserve(K_, static_cast<std::uint64_t>(n_) * n_));
    for (std::size_t p = n_; p-- > 0;) {
        const L3UL& x = lists_[p];
        if (x.sum_iu > 0.0 && x.sum_iu >= min_util && x.ig > G_)
            l2_save(result, min_util, K_, {x.item}, x.sum_iu, x.ig);
    }
    if (n_ < 2) return result;

    cache_on_ = env_switch({"VORMIK_L3_PAIR_CACHE_ENABLE"}, true);
    cache_budget_ = env_uint64_or("VORMIK_L3_PAIR_CACHE_MAX_TIDS", kL3PairCacheDefaultMaxTids);
    cache_.resize(n_);
    cached_.assign(n_, 0);
    pair_bound_.assign(n_, -std::numeric_limits<double>::infinity());
    parallel_ = static_cast<std::int32_t>(n_) > kL3ParallelAbove;
    const auto threads = static_cast<std::size_t>(region_thread_count(parallel_));
    const std::size_t reserve = pool_reserve(K_, eucs_cell_count(n_));

    {
        std::vector<std::vector<PatternEntry>> pools(threads);
        for (auto& pool : pools) pool.reserve(reserve);
        std::vector<double> thresholds(threads, min_util);
        TimedOutFlag timed_out;
        pair_phase(pools, thresholds, timed_out);
        if (timed_out.is_set()) return result;
        merge_thread_pools(pools, result, min_util, K_);
    }
    double largest_bound = -std::numeric_limits<double>::infinity();
    for (const double bound : pair_bound_) largest_bound = std::max(largest_bound, bound);
    if (result.size() >= static_cast<std::size_t>(K_) && !(largest_bound >= min_util)) return result;

    std::vector<std::vector<PatternEntry>> pools(threads);
    for (auto& pool : pools) pool.reserve(reserve);
    std::vector<double> thresholds(threads, min_util);
    std::vector<ThreadScratch> scratch(threads);
    TimedOutFlag timed_out;
    triplet_phase(pools, thresholds, scratch, timed_out);
    if (!timed_out.is_set()) merge_thread_pools(pools, result, min_util, K_);
    return result;
}

}  // namespace

std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td,
                                               const std::vector<std::int32_t>& labels,
                                               std::int32_t n_cls, std::int32_t K, double G,
                                               double timeout_s) {
    check_labels_cover_rows(labels.size(), td.transactions.size());
    const CompactLabels classes = compact_class_labels(labels, n_cls);
    L3Miner miner(td, classes.labels, classes.n_cls, K, G);
    return miner.run(timeout_s);
}

}  // namespace vormik
