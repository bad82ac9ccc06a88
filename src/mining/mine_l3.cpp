// The L=3 hot path: the L=2 hot path's single items and pairs, then a second
// parallel phase that extends each first item's pairs into triplets. A pair's
// utility plus, per row, the largest utility of any single later item bounds
// every triplet that extends it; the largest such bound of a first item
// (`pair_bound`) lets the second phase skip the item whole. Pair lists built
// in the first phase are kept for the second while a row-index budget allows.
//
// Where the pair statistics fit (one pass over the rows gives every pair's
// row count, class histogram and sums), the pair phase builds no row lists;
// where the items' rows also fit as dense bitmaps, the triplet phase counts
// each triple intersection on them and lists the rows only of a triplet whose
// utility can reach the threshold.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "core/env_config.hpp"
#include "core/parallel.hpp"
#include "mining/eucs.hpp"
#include "mining/hot_path_scan.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/pair_statistics.hpp"
#include "mining/utility_list.hpp"

namespace vormik {
namespace {

// Above this many promising items both phases run on all threads.
constexpr std::int32_t kL3ParallelAbove = 32;
constexpr double kL3EucsDefaultMaxDensity = 0.1;
constexpr std::uint64_t kL3PairCacheDefaultMaxTids = 8000000;

// The pair (x, y): its common rows with x.iu + y.iu there (held by the pair
// set it belongs to), the sum of y's largest later single utility over them,
// and its IG against all rows. (The sum of y's remaining utility is not kept:
// only the largest later single utility bounds a triplet.)
struct L3PairUL {
    std::int32_t item_b = 0;
    std::int32_t pos_b = 0;
    double sum_iu = 0.0;
    double max_after_sum = 0.0;
    double ig = 0.0;
    std::int32_t count = 0;  // its number of rows
    std::size_t begin = 0;   // its rows in the set's arrays, when listed: [begin, end)
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
};

// The kept pairs of one first item, in ascending position of their second
// item, with all their rows in one pair of arrays. `x_at` (the index of each
// row in the first item's list) is filled only when lists repeat rows, where
// it cannot be looked up by row.
struct L3PairSet {
    std::vector<L3PairUL> pairs;
    std::vector<std::int32_t> tids;
    std::vector<double> ius;
    std::vector<std::int32_t> x_at;

    void clear() {
        pairs.clear();
        tids.clear();
        ius.clear();
        x_at.clear();
    }
    const std::int32_t* rows(const L3PairUL& pair) const { return tids.data() + pair.begin; }
    const double* utilities(const L3PairUL& pair) const { return ius.data() + pair.begin; }
    void truncate(std::size_t size) {
        tids.resize(size);
        ius.resize(size);
        if (!x_at.empty()) x_at.resize(size);
    }
    // A copy holding no spare capacity, for the pair cache.
    L3PairSet compact_copy() const {
        L3PairSet copy;
        copy.pairs.assign(pairs.begin(), pairs.end());
        copy.tids.assign(tids.begin(), tids.end());
        copy.ius.assign(ius.begin(), ius.end());
        copy.x_at.assign(x_at.begin(), x_at.end());
        return copy;
    }
};

double l3_ig_from_counts(const std::vector<std::int32_t>& parent_counts, std::int32_t parent_n,
                         const std::vector<std::int32_t>& child_counts, std::int32_t child_n) {
    return information_gain_from_child_parent_counts(child_counts, child_n, parent_counts,
                                                     parent_n);
}

// The rows common to two pairs of one first item, ascending.
void reconstruct_triplet_tid_l3(const L3PairSet& set, const L3PairUL& pair_xy,
                                const L3PairUL& pair_xz, std::vector<std::int32_t>& out) {
    out.clear();
    std::set_intersection(set.rows(pair_xy), set.rows(pair_xy) + pair_xy.size(), set.rows(pair_xz),
                          set.rows(pair_xz) + pair_xz.size(), std::back_inserter(out));
}

// The largest utility (or absolute utility) of a list; +inf when any is not
// finite, which disables the bounds built on it.
double largest_utility(const std::vector<double>& ius, bool absolute) {
    double largest = -std::numeric_limits<double>::infinity();
    for (const double u : ius) {
        if (!std::isfinite(u)) return std::numeric_limits<double>::infinity();
        largest = std::max(largest, absolute ? std::fabs(u) : u);
    }
    return largest;
}

// A triplet kept for one pair A = (x, y): z's index in x's pair list.
struct TripletCandidate {
    double utility;
    double ig;
    std::size_t pair_b;
};

// One thread's pool, threshold and reusable scratch, on cache lines of its own.
struct alignas(64) L3Thread {
    UtilityPool pool;
    RowIndexMap x_rows;  // the current first item's rows
    RowIndexMap a_rows;  // the current pair A's rows
    MatchScratch match;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> counts;
    L3PairSet built;  // the pairs of the current first item, when not cached
    std::vector<TripletCandidate> kept;
    DuplicateCover cover;
    std::vector<std::uint64_t> ab;  // the rows of pair A, as a bitmap
};

class L3Miner {
public:
    L3Miner(const TransactionDataCpp& td, const MiningStart& start, std::int32_t K, double G,
            PairMethod method)
        : td_(td),
          start_(start),
          labels_(start.labels),
          n_cls_(start.n_cls),
          K_(K),
          G_(G),
          method_(method),
          N_(start.n_labels),
          all_counts_(start.class_totals) {}

    std::vector<PatternEntry> run();

private:
    void build_pair_ul_l3(const L3UL& x, const L3UL& y, std::size_t q, L3Thread& s,
                          L3PairSet& set) const;
    void build_pairs(std::size_t p, double thr, L3Thread& s, L3PairSet& set) const;
    void pairs_from_statistics(std::size_t p, double thr, L3Thread& s, L3PairSet& set) const;
    bool same_pair_rows(std::size_t p, std::size_t q1, std::size_t q2, L3Thread& s) const;
    bool prepare_statistics();
    void rebuild_from_summary(std::size_t p, L3Thread& s, L3PairSet& set);
    void load_first_item(const L3UL& x, L3Thread& s) const;
    void unload_first_item(const L3UL& x, L3Thread& s) const;
    void pair_phase(std::vector<L3Thread>& state, TimedOutFlag& timed_out);
    void triplet_phase(std::vector<L3Thread>& state, TimedOutFlag& timed_out);
    void extend_pair(const L3UL& x, const L3PairSet& set, std::size_t a, L3Thread& s) const;
    void extend_pair_on_bitmaps(std::size_t p, const L3PairSet& set, std::size_t a,
                                L3Thread& s) const;
    template <class RowsOf>
    void judge_triplet(const L3UL& x, std::size_t b, double utility, std::uint64_t key, L3Thread& s,
                       RowsOf&& rows_of) const;
    double triplet_on_bitmaps(std::size_t p, std::size_t q, std::size_t r, const std::uint64_t* ab,
                              std::size_t lo, std::size_t hi,
                              std::vector<std::int32_t>& rows) const;
    void save_kept_triplets(const L3UL& x, const L3PairSet& set, const L3PairUL& A,
                            L3Thread& s) const;
    // Whether y (at q) may pair with x (at p): not of x's known column, its
    // IG above G (NaN passes), and its TWU cell with x reaching thr.
    bool second_item_admitted(std::size_t p, std::size_t q, double thr) const {
        if (same_known_column(td_.item_col, lists_[p].item, lists_[q].item)) return false;
        if (lists_[q].ig <= G_) return false;
        return twu_matrix_.empty() || !(twu_matrix_[eucs_cell_index(p, q, n_)] < thr);
    }
    bool x_skipped(const L3UL& x, double thr) const {
        return x.ig <= G_ || x.sum_iu <= 0.0 || x.sum_iu + x.sum_ru < thr;
    }

    const TransactionDataCpp& td_;
    const MiningStart& start_;
    const std::vector<std::int32_t>& labels_;
    std::int32_t n_cls_;
    std::int32_t K_;
    double G_;
    PairMethod method_;
    std::int32_t N_;
    const std::vector<std::int32_t>& all_counts_;

    Deadline deadline_;
    std::size_t n_ = 0;
    bool parallel_ = false;
    bool use_row_maps_ = true;           // no list repeats a row
    std::uint64_t pool_candidates_ = 0;  // the most entries a thread pool can receive
    std::vector<L3UL> lists_;
    std::vector<double> twu_matrix_;
    std::vector<double> pair_bound_;
    bool cache_on_ = true;
    std::uint64_t cache_budget_ = kL3PairCacheDefaultMaxTids;
    std::atomic<std::uint64_t> cached_tids_{0};
    std::vector<L3PairSet> cache_;
    std::vector<std::uint8_t> cached_;
    // Without EUCS a first item's kept pairs do not depend on the threshold,
    // so the second phase finds the same list as the first. The first phase
    // then keeps the pairs it does not cache without their rows, and the
    // second re-intersects only the pairs that a triplet can use.
    bool keep_summaries_ = false;
    std::vector<std::vector<L3PairUL>> summary_;
    // Held when they fit (see the top of the file); the bitmaps only with
    // the statistics. Per position, the largest utility and the largest
    // absolute utility of the item, which bound a triplet by its row count.
    PairStatistics stats_;
    ItemBitmaps bitmaps_;
    std::vector<double> item_max_;
    std::vector<double> item_abs_max_;
};

void L3Miner::load_first_item(const L3UL& x, L3Thread& s) const {
    if (!use_row_maps_) return;
    s.x_rows.resize_once(td_.transactions.size());
    s.x_rows.load(x.tids.data(), x.tids.size());
}

void L3Miner::unload_first_item(const L3UL& x, L3Thread& s) const {
    if (use_row_maps_) s.x_rows.unload(x.tids.data(), x.tids.size());
}

// Appends the pair (x, y) to `set`: for each common row, x.iu + y.iu, y's
// remaining utility and y's largest later single utility; its class
// histogram goes to s.counts. x must be loaded in s.x_rows (unless lists
// repeat rows).
void L3Miner::build_pair_ul_l3(const L3UL& x, const L3UL& y, std::size_t q, L3Thread& s,
                               L3PairSet& set) const {
    L3PairUL pair;
    pair.item_b = y.item;
    pair.pos_b = static_cast<std::int32_t>(q);
    s.counts.assign(static_cast<std::size_t>(std::max<std::int32_t>(n_cls_, 0)), 0);
    const std::size_t common = match_item_lists(x, y, use_row_maps_ ? &s.x_rows : nullptr, s.match);
    pair.count = static_cast<std::int32_t>(common);
    pair.begin = set.tids.size();
    pair.end = pair.begin + common;
    set.tids.resize(pair.end);
    set.ius.resize(pair.end);
    std::int32_t* const tids = set.tids.data() + pair.begin;
    double* const ius = set.ius.data() + pair.begin;
    const std::int32_t* const xa = s.match.a_at.data();
    const std::int32_t* const yb = s.match.b_at.data();
    for (std::size_t k = 0; k < common; ++k) {
        const auto a = static_cast<std::size_t>(xa[k]);
        const auto b = static_cast<std::size_t>(yb[k]);
        const double iu = x.ius[a] + y.ius[b];
        pair.sum_iu += iu;
        pair.max_after_sum += b < y.max_after.size() ? y.max_after[b] : 0.0;
        const std::int32_t row = y.tids[b];
        tids[k] = row;
        ius[k] = iu;
        const std::int32_t label = labels_[static_cast<std::size_t>(row)];
        if (label >= 0 && label < n_cls_) ++s.counts[static_cast<std::size_t>(label)];
    }
    if (!use_row_maps_) set.x_at.insert(set.x_at.end(), xa, xa + common);
    set.pairs.push_back(pair);
}

// The kept pairs of the first item at p into `set` (x loaded in s.x_rows).
void L3Miner::build_pairs(std::size_t p, double thr, L3Thread& s, L3PairSet& set) const {
    const L3UL& x = lists_[p];
    set.clear();
    s.cover.clear();
    for (std::size_t q = p + 1; q < n_; ++q) {
        if (!second_item_admitted(p, q, thr)) continue;
        const L3UL& y = lists_[q];
        const std::size_t kept_rows = set.tids.size();
        build_pair_ul_l3(x, y, q, s, set);
        L3PairUL& pair = set.pairs.back();
        const auto dropped = [&] {
            set.pairs.pop_back();
            set.truncate(kept_rows);
        };
        if (pair.size() == 0) {
            dropped();
            continue;
        }
        pair.ig =
            l3_ig_from_counts(all_counts_, N_, s.counts, static_cast<std::int32_t>(pair.size()));
        if (pair.ig <= G_) {  // a NaN IG (a pair in every row) is kept
            dropped();
            continue;
        }
        const std::uint64_t key = row_list_key(set.rows(pair), pair.size());
        if (s.cover.is_duplicate(key, set.rows(pair), pair.size(),
                                 [&](std::size_t index, std::vector<std::int32_t>& out) {
                                     const L3PairUL& earlier = set.pairs[index];
                                     out.assign(set.rows(earlier),
                                                set.rows(earlier) + earlier.size());
                                 })) {
            dropped();
            continue;
        }
        s.cover.record(key, set.pairs.size() - 1);
    }
}

// The kept pairs of the first item at p as build_pairs keeps them, judged
// from the pair statistics: the same pairs, sums and IG, without rows. Two
// pairs can have the same rows only when their counts and class histograms
// agree, and only then are their rows compared.
void L3Miner::pairs_from_statistics(std::size_t p, double thr, L3Thread& s, L3PairSet& set) const {
    set.clear();
    s.cover.clear();
    for (std::size_t q = p + 1; q < n_; ++q) {
        if (!second_item_admitted(p, q, thr)) continue;
        const L3UL& y = lists_[q];
        const std::size_t cell = eucs_cell_index(p, q, n_);
        const std::int32_t count = stats_.count(cell);
        if (count == 0) continue;
        const std::int32_t* const histogram = stats_.histogram_of(cell);
        s.counts.assign(histogram, histogram + stats_.n_classes);
        L3PairUL pair;
        pair.item_b = y.item;
        pair.pos_b = static_cast<std::int32_t>(q);
        pair.count = count;
        pair.sum_iu = stats_.sum_iu(cell);
        pair.max_after_sum = stats_.max_after_sum(cell);
        pair.ig = l3_ig_from_counts(all_counts_, N_, s.counts, count);
        if (pair.ig <= G_) continue;  // a NaN IG (a pair in every row) is kept
        const std::uint64_t key = histogram_key(count, s.counts);
        bool duplicate = false;
        if (const std::vector<std::size_t>* earlier = s.cover.recorded(key))
            for (const std::size_t index : *earlier)
                if (same_pair_rows(p, static_cast<std::size_t>(set.pairs[index].pos_b), q, s)) {
                    duplicate = true;
                    break;
                }
        if (duplicate) continue;
        s.cover.record(key, set.pairs.size());
        set.pairs.push_back(pair);
    }
}

// Whether the pairs (p, q1) and (p, q2) hold the same rows.
bool L3Miner::same_pair_rows(std::size_t p, std::size_t q1, std::size_t q2, L3Thread& s) const {
    if (!bitmaps_.empty()) {
        const std::uint64_t* const x = bitmaps_.bits_of(p);
        const std::uint64_t* const a = bitmaps_.bits_of(q1);
        const std::uint64_t* const b = bitmaps_.bits_of(q2);
        for (std::size_t w = 0; w < bitmaps_.words; ++w)
            if ((x[w] & a[w]) != (x[w] & b[w])) return false;
        return true;
    }
    return pairs_share_rows(lists_[p], lists_[q1], lists_[q2], s.match, s.rows);
}

// The kept pairs of the first item at p from the first phase's summary, with
// rows for those from the first one that can still extend into a triplet
// (an A passing its test now: the threshold only rises) to the last. Pairs
// before it keep no rows; extend_pair never reaches them.
void L3Miner::rebuild_from_summary(std::size_t p, L3Thread& s, L3PairSet& set) {
    const L3UL& x = lists_[p];
    set.clear();
    set.pairs.swap(summary_[p]);
    std::size_t first = set.pairs.size();
    for (std::size_t a = 0; a + 1 < set.pairs.size(); ++a) {
        const L3PairUL& A = set.pairs[a];
        if (!(A.ig <= G_ || A.sum_iu <= 0.0 || A.sum_iu + A.max_after_sum < s.pool.threshold())) {
            first = a;
            break;
        }
    }
    for (std::size_t k = 0; k < set.pairs.size(); ++k) set.pairs[k].begin = set.pairs[k].end = 0;
    if (first >= set.pairs.size()) return;
    // build_pair_ul_l3 appends; the rows it finds are those of the first
    // phase, the sums the same values.
    std::vector<L3PairUL> rows_of;
    rows_of.swap(set.pairs);
    for (std::size_t k = first; k < rows_of.size(); ++k) {
        const auto q = static_cast<std::size_t>(rows_of[k].pos_b);
        build_pair_ul_l3(x, lists_[q], q, s, set);
        rows_of[k].begin = set.pairs.back().begin;
        rows_of[k].end = set.pairs.back().end;
    }
    set.pairs.swap(rows_of);
}

void L3Miner::pair_phase(std::vector<L3Thread>& state, TimedOutFlag& timed_out) {
    const auto n = static_cast<std::int64_t>(n_);
    parallel_for(n - 1,
                 LoopOptions{parallel_, Schedule::dynamic, 2, static_cast<int>(state.size())},
                 [&](std::int64_t i, int thread) {
                     if (timed_out.check(deadline_)) return;
                     L3Thread& s = state[static_cast<std::size_t>(thread)];
                     const auto p = static_cast<std::size_t>(n - 2 - i);
                     const L3UL& x = lists_[p];
                     if (x_skipped(x, s.pool.threshold())) return;
                     if (!s.pool.reserved()) s.pool.reserve(pool_candidates_);
                     L3PairSet& set = s.built;
                     if (!stats_.empty()) {
                         pairs_from_statistics(p, s.pool.threshold(), s, set);
                     } else {
                         load_first_item(x, s);
                         build_pairs(p, s.pool.threshold(), s, set);
                         unload_first_item(x, s);
                     }
                     for (std::size_t k = set.pairs.size(); k-- > 0;) {
                         const L3PairUL& pair = set.pairs[k];
                         save_by_utility(s.pool, {x.item, pair.item_b}, pair.sum_iu, pair.ig, G_);
                     }
                     double bound = -std::numeric_limits<double>::infinity();
                     for (std::size_t k = 0; k + 1 < set.pairs.size(); ++k) {
                         const L3PairUL& pair = set.pairs[k];
                         if (pair.ig > G_ && pair.sum_iu > 0.0)
                             bound = std::max(bound, pair.sum_iu + pair.max_after_sum);
                     }
                     pair_bound_[p] = bound;
                     if (cache_on_ && bound >= s.pool.threshold()) {
                         std::uint64_t rows = 0;
                         for (const L3PairUL& pair : set.pairs)
                             rows += static_cast<std::uint64_t>(pair.count);
                         const std::uint64_t total = cached_tids_.fetch_add(rows) + rows;
                         if (total > cache_budget_) {
                             cached_tids_.fetch_sub(rows);
                         } else {
                             // Pairs judged from the statistics have no rows to keep:
                             // the second phase lists them again, but takes this list of
                             // pairs (judged at this phase's threshold) as it would a
                             // cached one.
                             if (stats_.empty())
                                 cache_[p] = set.compact_copy();
                             else
                                 summary_[p] = set.pairs;
                             cached_[p] = 1;
                         }
                     }
                     if (keep_summaries_ && cached_[p] == 0 && bound >= s.pool.threshold() &&
                         bitmaps_.empty())
                         summary_[p] = set.pairs;
                 });
}

// Extends the pair A (index a of x's pairs) by every later pair B = (x, z)
// into triplets (x, y, z), saving the survivors into the thread's pool. x is
// loaded in s.x_rows.
void L3Miner::extend_pair(const L3UL& x, const L3PairSet& set, std::size_t a, L3Thread& s) const {
    const L3PairUL& A = set.pairs[a];
    const double thr = s.pool.threshold();
    if (A.ig <= G_ || A.sum_iu <= 0.0 || A.sum_iu + A.max_after_sum < thr) return;
    s.kept.clear();
    s.cover.clear();
    const std::int32_t* const a_tids = set.rows(A);
    const double* const a_ius = set.utilities(A);
    bool a_loaded = false;
    for (std::size_t b = a + 1; b < set.pairs.size(); ++b) {
        const L3PairUL& B = set.pairs[b];
        if (same_known_column(td_.item_col, A.item_b, B.item_b) || B.ig <= G_) continue;
        if (!twu_matrix_.empty() &&
            twu_matrix_[eucs_cell_index(static_cast<std::size_t>(A.pos_b),
                                        static_cast<std::size_t>(B.pos_b), n_)] < thr)
            continue;
        // Common rows of A and B; x's utility there is subtracted once.
        const std::int32_t* const b_tids = set.rows(B);
        const double* const b_ius = set.utilities(B);
        std::size_t common = 0;
        if (use_row_maps_) {
            if (!a_loaded) {
                s.a_rows.resize_once(td_.transactions.size());
                s.a_rows.load(a_tids, A.size());
                a_loaded = true;
            }
            common = s.a_rows.match(b_tids, B.size(), s.match.a_at, s.match.b_at);
        } else {
            common = merge_match(a_tids, A.size(), b_tids, B.size(), s.match.a_at, s.match.b_at);
        }
        const std::int32_t* const ia = s.match.a_at.data();
        const std::int32_t* const jb = s.match.b_at.data();
        s.rows.clear();
        double utility = 0.0;
        for (std::size_t k = 0; k < common; ++k) {
            const auto i = static_cast<std::size_t>(ia[k]);
            const auto j = static_cast<std::size_t>(jb[k]);
            const std::int32_t row = a_tids[i];
            const std::int32_t x_index = use_row_maps_ ? s.x_rows.at(row) : set.x_at[A.begin + i];
            if (x_index < 0) continue;  // not a row of x
            utility += (a_ius[i] + b_ius[j]) - x.ius[static_cast<std::size_t>(x_index)];
            s.rows.push_back(row);
        }
        judge_triplet(x, b, utility, row_list_key(s.rows.data(), s.rows.size()), s,
                      [&](std::size_t b_earlier, std::vector<std::int32_t>& out) {
                          reconstruct_triplet_tid_l3(set, A, set.pairs[b_earlier], out);
                      });
    }
    if (a_loaded) s.a_rows.unload(a_tids, A.size());
    save_kept_triplets(x, set, A, s);
}

// The tests of a triplet (x, y, z) whose utility and rows (s.rows) are known,
// z being pair b of x; a survivor is kept for its pair A. `key` is the key of
// its rows in s.cover; `rows_of(b', out)` lists the rows of the triplet with
// pair b' < b (empty when its utility is not positive, which never makes it
// a cover).
template <class RowsOf>
void L3Miner::judge_triplet(const L3UL& x, std::size_t b, double utility, std::uint64_t key,
                            L3Thread& s, RowsOf&& rows_of) const {
    if (utility <= 0.0 || s.rows.empty()) return;
    // Below the threshold: not kept, but the cover of a later twin (see
    // DuplicateCover). The class histogram is needed only for a triplet
    // that can be kept.
    if (utility < s.pool.threshold()) {
        s.cover.record_skipped(key, b);
        return;
    }
    s.counts.assign(static_cast<std::size_t>(std::max<std::int32_t>(n_cls_, 0)), 0);
    std::int32_t child_n = 0;
    for (const std::int32_t row : s.rows) {
        const std::int32_t label = labels_[static_cast<std::size_t>(row)];
        if (label >= 0 && label < n_cls_) {
            ++s.counts[static_cast<std::size_t>(label)];
            ++child_n;
        }
    }
    const double ig = l3_ig_from_counts(x.class_counts, x.row_count(), s.counts, child_n);
    if (ig <= G_) return;
    if (s.cover.is_duplicate(key, s.rows, rows_of)) return;
    s.cover.record(key, b);
    s.kept.push_back(TripletCandidate{utility, ig, b});
}

// Saves the triplets kept for pair A, last first.
void L3Miner::save_kept_triplets(const L3UL& x, const L3PairSet& set, const L3PairUL& A,
                                 L3Thread& s) const {
    for (std::size_t k = s.kept.size(); k-- > 0;) {
        const TripletCandidate& c = s.kept[k];
        save_by_utility(s.pool, {x.item, A.item_b, set.pairs[c.pair_b].item_b}, c.utility, c.ig,
                        G_);
    }
}

// The rows (into `rows`) and the utility of the triplet of positions p, q, r,
// ab holding the rows of (p, q) in words [lo, hi); summed in row order as
// extend_pair sums it.
double L3Miner::triplet_on_bitmaps(std::size_t p, std::size_t q, std::size_t r,
                                   const std::uint64_t* ab, std::size_t lo, std::size_t hi,
                                   std::vector<std::int32_t>& rows) const {
    const L3UL& x = lists_[p];
    const L3UL& y = lists_[q];
    const L3UL& z = lists_[r];
    const std::uint64_t* const z_bits = bitmaps_.bits_of(r);
    rows.clear();
    double utility = 0.0;
    for (std::size_t w = lo; w < hi; ++w) {
        for (std::uint64_t m = ab[w] & z_bits[w]; m != 0; m &= m - 1) {
            const std::size_t row = (w << 6) | static_cast<std::size_t>(__builtin_ctzll(m));
            const double x_iu = x.ius[static_cast<std::size_t>(index_in_list(bitmaps_, p, row))];
            const double a_iu =
                x_iu + y.ius[static_cast<std::size_t>(index_in_list(bitmaps_, q, row))];
            const double b_iu =
                x_iu + z.ius[static_cast<std::size_t>(index_in_list(bitmaps_, r, row))];
            utility += (a_iu + b_iu) - x_iu;
            rows.push_back(static_cast<std::int32_t>(row));
        }
    }
    return utility;
}

// extend_pair on the items' bitmaps, for pairs without rows (from the
// statistics). A triplet's rows are counted first; their count times the
// largest utilities of x, y and z bounds its utility, and only a triplet
// whose bound reaches the threshold is listed and summed, in row order as
// extend_pair sums it.
void L3Miner::extend_pair_on_bitmaps(std::size_t p, const L3PairSet& set, std::size_t a,
                                     L3Thread& s) const {
    const L3PairUL& A = set.pairs[a];
    const double thr = s.pool.threshold();
    if (A.ig <= G_ || A.sum_iu <= 0.0 || A.sum_iu + A.max_after_sum < thr) return;
    s.kept.clear();
    s.cover.clear();
    const L3UL& x = lists_[p];
    const auto q = static_cast<std::size_t>(A.pos_b);
    const std::size_t words = bitmaps_.words;
    const std::uint64_t* const x_bits = bitmaps_.bits_of(p);
    const std::uint64_t* const y_bits = bitmaps_.bits_of(q);
    s.ab.resize(words);
    std::uint64_t* const ab = s.ab.data();
    std::size_t lo = words;
    std::size_t hi = 0;
    for (std::size_t w = 0; w < words; ++w) {
        ab[w] = x_bits[w] & y_bits[w];
        if (ab[w] != 0) {
            lo = std::min(lo, w);
            hi = w + 1;
        }
    }
    for (std::size_t b = a + 1; b < set.pairs.size(); ++b) {
        const L3PairUL& B = set.pairs[b];
        if (same_known_column(td_.item_col, A.item_b, B.item_b) || B.ig <= G_) continue;
        const auto r = static_cast<std::size_t>(B.pos_b);
        if (!twu_matrix_.empty() && twu_matrix_[eucs_cell_index(q, r, n_)] < thr) continue;
        const std::uint64_t* const z_bits = bitmaps_.bits_of(r);
        const std::uint64_t count = count_common(ab, z_bits, lo, hi);
        // No common row: utility 0, never kept. Otherwise skip a triplet that
        // cannot reach the threshold, with room for the rounding of its sum.
        if (count == 0) continue;
        const double c = static_cast<double>(count);
        const double bound = c * (item_max_[p] + item_max_[q] + item_max_[r]);
        const double rounding = c * (item_abs_max_[p] + item_abs_max_[q] + item_abs_max_[r]) *
                                (2.0 * c + 16.0) * 0x1p-52;
        if (bound + rounding <= 0.0) continue;  // utility not positive: never kept, no cover
        // On bitmaps a triplet's rows are keyed by their count.
        if (bound + rounding < thr) {
            s.cover.record_skipped(count, b);
            continue;
        }
        const double utility = triplet_on_bitmaps(p, q, r, ab, lo, hi, s.rows);
        judge_triplet(x, b, utility, count, s,
                      [&](std::size_t b_earlier, std::vector<std::int32_t>& out) {
                          const auto earlier = static_cast<std::size_t>(set.pairs[b_earlier].pos_b);
                          if (!(triplet_on_bitmaps(p, q, earlier, ab, lo, hi, out) > 0.0))
                              out.clear();
                      });
    }
    save_kept_triplets(x, set, A, s);
}

void L3Miner::triplet_phase(std::vector<L3Thread>& state, TimedOutFlag& timed_out) {
    const auto n = static_cast<std::int64_t>(n_);
    parallel_for(n - 1,
                 LoopOptions{parallel_, Schedule::dynamic, 2, static_cast<int>(state.size())},
                 [&](std::int64_t i, int thread) {
                     if (timed_out.check(deadline_)) return;
                     L3Thread& s = state[static_cast<std::size_t>(thread)];
                     const auto p = static_cast<std::size_t>(n - 2 - i);
                     const L3UL& x = lists_[p];
                     if (x_skipped(x, s.pool.threshold()) || pair_bound_[p] < s.pool.threshold())
                         return;
                     if (!s.pool.reserved()) s.pool.reserve(pool_candidates_);
                     if (!bitmaps_.empty()) {
                         if (cached_[p] != 0) {
                             s.built.clear();
                             s.built.pairs.swap(summary_[p]);
                             cached_[p] = 0;
                         } else {
                             pairs_from_statistics(p, s.pool.threshold(), s, s.built);
                         }
                         for (std::size_t a = s.built.pairs.size(); a-- > 1;) {
                             if (timed_out.is_set()) break;
                             extend_pair_on_bitmaps(p, s.built, a - 1, s);
                         }
                         return;
                     }
                     load_first_item(x, s);
                     L3PairSet cached;
                     const L3PairSet* set = &s.built;
                     if (cached_[p] != 0 && stats_.empty()) {
                         cached = std::move(cache_[p]);
                         cached_[p] = 0;
                         set = &cached;
                     } else if (!summary_[p].empty()) {
                         rebuild_from_summary(p, s, s.built);
                         cached_[p] = 0;
                     } else {
                         build_pairs(p, s.pool.threshold(), s, s.built);
                     }
                     if (set->pairs.size() >= 2) {
                         for (std::size_t a = set->pairs.size() - 1; a-- > 0;) {
                             if (timed_out.is_set()) break;
                             extend_pair(x, *set, a, s);
                         }
                     }
                     unload_first_item(x, s);
                 });
}

// Takes the pair statistics, and the bitmaps, when they fit. False when the
// deadline passed during the pass.
bool L3Miner::prepare_statistics() {
    const bool automatic = method_ == PairMethod::automatic;
    if (!use_row_maps_ || method_ == PairMethod::row_lists) return true;
    if (automatic && !pair_statistics_fit(n_, n_cls_)) return true;
    const std::size_t n_rows = td_.transactions.size();
    if (!scan_pair_statistics(lists_, td_.item_col, n_rows, labels_, n_cls_, SecondSum::max_after,
                              true, deadline_, stats_))
        return false;
    if (method_ == PairMethod::pair_statistics || (automatic && !item_bitmaps_fit(lists_, n_rows)))
        return true;
    bitmaps_ = build_item_bitmaps(lists_, n_rows, parallel_);
    item_max_.resize(n_);
    item_abs_max_.resize(n_);
    parallel_for(static_cast<std::int64_t>(n_), LoopOptions{parallel_, Schedule::dynamic, 4},
                 [&](std::int64_t i, int) {
                     const auto p = static_cast<std::size_t>(i);
                     item_max_[p] = largest_utility(lists_[p].ius, false);
                     item_abs_max_[p] = largest_utility(lists_[p].ius, true);
                 });
    return true;
}

std::vector<PatternEntry> L3Miner::run() {
    DeadlineTicker ticker{start_.deadline};
    deadline_ = ticker.deadline;
    const PromisingItems& promising = start_.promising;
    if (promising.empty()) return {};
    n_ = static_cast<std::size_t>(promising.size());

    if (hot_path_eucs_wanted(td_.transactions, promising.position_of, promising.size(),
                             kL3EucsDefaultMaxDensity))
        twu_matrix_.assign(eucs_cell_count(n_), 0.0);
    std::vector<double> no_util_matrix;
    if (!scan_item_lists(td_, promising, labels_, n_cls_, ItemScanOptions{true}, ticker, lists_,
                         twu_matrix_, no_util_matrix))
        return {};

    UtilityPool result(K_, start_.threshold);
    result.reserve(static_cast<std::uint64_t>(n_) * n_);
    for (std::size_t p = n_; p-- > 0;) {
        const L3UL& x = lists_[p];
        save_by_utility(result, {x.item}, x.sum_iu, x.ig, G_);
    }
    if (n_ < 2) return result.release();

    cache_on_ = env_switch({"VORMIK_L3_PAIR_CACHE_ENABLE"}, true);
    cache_budget_ = env_uint64_or("VORMIK_L3_PAIR_CACHE_MAX_TIDS", kL3PairCacheDefaultMaxTids);
    cache_.resize(n_);
    cached_.assign(n_, 0);
    pair_bound_.assign(n_, -std::numeric_limits<double>::infinity());
    parallel_ = static_cast<std::int32_t>(n_) > kL3ParallelAbove;
    use_row_maps_ = !lists_have_repeated_rows(lists_);
    keep_summaries_ = twu_matrix_.empty();
    summary_.resize(n_);
    // The statistics pass belongs to the pair phase: its deadline leaves the
    // single items.
    if (!prepare_statistics()) return result.release();
    const auto threads = static_cast<std::size_t>(region_thread_count(parallel_));
    pool_candidates_ = eucs_cell_count(n_);

    // Both phases share the threads' scratch; each phase's thread pools start
    // empty, at the result's threshold.
    std::vector<L3Thread> state(threads);
    {
        for (L3Thread& s : state) s.pool = UtilityPool(K_, result.threshold());
        TimedOutFlag timed_out;
        pair_phase(state, timed_out);
        if (timed_out.is_set()) return result.release();
        for (L3Thread& s : state) result.absorb(s.pool);
    }
    double largest_bound = -std::numeric_limits<double>::infinity();
    for (const double bound : pair_bound_) largest_bound = std::max(largest_bound, bound);
    if (result.size() >= static_cast<std::size_t>(K_) && !(largest_bound >= result.threshold()))
        return result.release();

    for (L3Thread& s : state) s.pool = UtilityPool(K_, result.threshold());
    TimedOutFlag timed_out;
    triplet_phase(state, timed_out);
    if (!timed_out.is_set())
        for (L3Thread& s : state) result.absorb(s.pool);
    return result.release();
}

}  // namespace

std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td,
                                               const std::vector<std::int32_t>& labels,
                                               std::int32_t n_cls, std::int32_t K, double G,
                                               double timeout_s) {
    return mine_patterns_l3_with(td, labels, n_cls, K, G, timeout_s, PairMethod::automatic);
}

std::vector<PatternEntry> mine_patterns_l3_with(const TransactionDataCpp& td,
                                                const std::vector<std::int32_t>& labels,
                                                std::int32_t n_cls, std::int32_t K, double G,
                                                double timeout_s, PairMethod method) {
    return mine_l3(td, start_mining(td, labels, n_cls, K, timeout_s), K, G, method);
}

std::vector<PatternEntry> mine_l3(const TransactionDataCpp& td, const MiningStart& start,
                                  std::int32_t K, double G, PairMethod method) {
    L3Miner miner(td, start, K, G, method);
    return miner.run();
}

}  // namespace vormik
