#include "mining/thuisl.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/bits.hpp"
#include "core/numeric_order.hpp"
#include "core/validation.hpp"
#include "mining/eucs.hpp"
#include "mining/mining_start.hpp"
#include "mining/pattern_pool.hpp"
#include "mining/promising_items.hpp"

namespace vormik {
namespace {

// Depth limit of a search with L = -1.
constexpr std::int32_t kUnlimitedLength = 99;
// Largest row index (in 64-bit words) that one search level builds; above it
// the joins fall back to merging the two row lists.
constexpr std::uint64_t kRowIndexMaxWords = std::uint64_t{1} << 23;

bool is_marker_row(const std::vector<std::int32_t>& row) { return row.size() == 1 && row[0] == -1; }

// One promising item of a row: its position, id and utility there.
struct RowItem {
    std::int32_t pos;
    std::int32_t item;
    double u;
};

// Ascending merge of the row lists of Px and Py. Writes the index pairs of
// the common rows and returns their number; with kAbandon, every Px row that
// Py lacks lowers `bound` by its utility + remaining utility, and the merge
// returns -1 as soon as the bound falls below `floor` (Px rows left after Py
// ends count as lacking too).
template <bool kAbandon>
std::int64_t merge_common_rows(const UL& Px, const UL& Py, double bound, double floor,
                               std::uint32_t* common_x, std::uint32_t* common_y) {
    const std::int32_t* const xt = Px.tids.data();
    const double* const xi = Px.ius.data();
    const double* const xr = Px.rus.data();
    const std::int32_t* const yt = Py.tids.data();
    const std::size_t nx = Px.tids.size();
    const std::size_t ny = Py.tids.size();
    std::size_t a = 0;
    std::size_t b = 0;
    std::int64_t n = 0;
    while (a < nx && b < ny) {
        const std::int32_t ta = xt[a];
        const std::int32_t tb = yt[b];
        if (ta < tb) {
            if (kAbandon) {
                bound -= xi[a] + xr[a];
                if (bound < floor) return -1;
            }
            ++a;
        } else if (tb < ta) {
            ++b;
        } else {
            common_x[n] = static_cast<std::uint32_t>(a);
            common_y[n] = static_cast<std::uint32_t>(b);
            ++n;
            ++a;
            ++b;
        }
    }
    if (kAbandon) {
        for (; a < nx; ++a) {
            bound -= xi[a] + xr[a];
            if (bound < floor) return -1;
        }
    }
    return n;
}

// The rows of one utility list as a bitset over all rows, with the number of
// set bits before each word, so that a row's index in the list is a rank.
struct RowIndexView {
    const std::uint64_t* bits = nullptr;
    const std::uint32_t* rank = nullptr;
};

// The same result as merge_common_rows, found by walking Px alone and
// looking each row up in Py's bitset: the lacking Px rows lower the bound in
// the same order, so abandonment happens at the same row.
template <bool kAbandon>
std::int64_t probe_common_rows(const UL& Px, RowIndexView py_rows, double bound, double floor,
                               std::uint32_t* common_x, std::uint32_t* common_y) {
    const std::int32_t* const xt = Px.tids.data();
    const double* const xi = Px.ius.data();
    const double* const xr = Px.rus.data();
    const std::size_t nx = Px.tids.size();
    std::int64_t n = 0;
    for (std::size_t a = 0; a < nx; ++a) {
        const auto t = static_cast<std::uint32_t>(xt[a]);
        const std::uint64_t word = py_rows.bits[t >> 6];
        const std::uint64_t below = word & ((std::uint64_t{1} << (t & 63U)) - 1U);
        if ((word >> (t & 63U)) & 1U) {
            common_x[n] = static_cast<std::uint32_t>(a);
            common_y[n] = py_rows.rank[t >> 6] + popcount64(below);
            ++n;
        } else if (kAbandon) {
            bound -= xi[a] + xr[a];
            if (bound < floor) return -1;
        }
    }
    return n;
}

}  // namespace

bool THUIsl::same_feature(std::int32_t a, std::int32_t b) const {
    if (a < 1 || b < 1 || item_col == nullptr) return false;
    const auto ia = static_cast<std::size_t>(a - 1);
    const auto ib = static_cast<std::size_t>(b - 1);
    if (ia >= item_col->size() || ib >= item_col->size()) return false;
    return (*item_col)[ia] == (*item_col)[ib];
}

bool THUIsl::candidate_conflicts_with_prefix(const std::vector<std::int32_t>& prefix,
                                             std::int32_t x, std::int32_t y) const {
    if (same_feature(x, y)) return true;
    for (const std::int32_t p : prefix)
        if (same_feature(p, y)) return true;
    return false;
}

bool THUIsl::column_is_relaxed(std::int32_t item) const {
    if (relaxed_cols.empty() || item_col == nullptr || item < 1) return false;
    const auto index = static_cast<std::size_t>(item - 1);
    if (index >= item_col->size()) return false;
    const std::int32_t col = (*item_col)[index];
    return std::find(relaxed_cols.begin(), relaxed_cols.end(), col) != relaxed_cols.end();
}

void THUIsl::save(const std::vector<std::int32_t>& items, const UL& ul) {
    if (!relaxed_cols.empty() && !items.empty() && items[0] > 0 && column_is_relaxed(items[0])) {
        save_by_ig(items, ul);
        return;
    }
    top.offer(PatternEntry{ul.sum_iu, items, ul.ig});
}

void THUIsl::save_by_ig(const std::vector<std::int32_t>& items, const UL& ul) {
    top_ig.offer(PatternEntry{ul.sum_iu, items, ul.ig});
}

bool THUIsl::eucs_allows(std::int32_t a, std::int32_t b) const {
    if (a < 1 || b < 1) return false;
    const auto ia = static_cast<std::size_t>(a);
    const auto ib = static_cast<std::size_t>(b);
    if (ia >= item_pos.size() || ib >= item_pos.size()) return false;
    const std::int32_t pa = item_pos[ia];
    const std::int32_t pb = item_pos[ib];
    if (pa < 0 || pb < 0 || pa == pb) return false;
    const auto lo = static_cast<std::size_t>(std::min(pa, pb));
    const auto hi = static_cast<std::size_t>(std::max(pa, pb));
    const std::size_t cell = eucs_cell_index(lo, hi, static_cast<std::size_t>(n_promising));
    if (cell >= eucs.size()) return false;
    return eucs[cell] >= top.threshold();
}

UL THUIsl::child_ul(const UL* P, const UL& Px, const UL& Py, bool la_prune) const {
    return join_lists(P, Px, Py, nullptr, nullptr, la_prune);
}

UL THUIsl::join_lists(const UL* P, const UL& Px, const UL& Py, const std::uint64_t* py_bits,
                      const std::uint32_t* py_rank, bool la_prune) const {
    UL out(Py.item);
    const std::size_t nx = Px.tids.size();
    const std::size_t ny = Py.tids.size();
    if (nx == 0 || ny == 0) return out;

    // Pass 1: the common rows as index pairs (or abandonment).
    const std::size_t most = std::min(nx, ny);
    if (join_scratch_.size() < 2 * most) join_scratch_.resize(2 * most);
    std::uint32_t* common_x = join_scratch_.data();
    std::uint32_t* common_y = common_x + most;
    const double bound = Px.sum_iu + Px.sum_ru;
    const double floor = top.threshold();
    std::int64_t n_common = 0;
    if (py_bits != nullptr) {
        const RowIndexView view{py_bits, py_rank};
        n_common = la_prune ? probe_common_rows<true>(Px, view, bound, floor, common_x, common_y)
                            : probe_common_rows<false>(Px, view, bound, floor, common_x, common_y);
    } else {
        n_common = la_prune ? merge_common_rows<true>(Px, Py, bound, floor, common_x, common_y)
                            : merge_common_rows<false>(Px, Py, bound, floor, common_x, common_y);
    }
    if (n_common <= 0) return out;

    // Pass 2: the child's elements; the prefix's utility in each row is
    // subtracted (a row missing from the prefix is left out).
    std::vector<std::int32_t> tids;
    std::vector<double> ius;
    std::vector<double> rus;
    tids.reserve(static_cast<std::size_t>(n_common));
    ius.reserve(static_cast<std::size_t>(n_common));
    rus.reserve(static_cast<std::size_t>(n_common));
    std::size_t pp = 0;
    for (std::int64_t k = 0; k < n_common; ++k) {
        const std::size_t ia = common_x[k];
        const std::size_t ib = common_y[k];
        const std::int32_t t = Px.tids[ia];
        double prefix_iu = 0.0;
        if (P != nullptr) {
            while (pp < P->tids.size() && P->tids[pp] < t) ++pp;
            if (pp >= P->tids.size() || P->tids[pp] != t) continue;
            prefix_iu = P->ius[pp];
        }
        tids.push_back(t);
        ius.push_back((Px.ius[ia] + Py.ius[ib]) - prefix_iu);
        rus.push_back(Py.rus[ib]);
    }
    if (!tids.empty()) out.adopt_arrays(std::move(tids), std::move(ius), std::move(rus));
    return out;
}

// A run of items at consecutive positions k..i of the processing order,
// accumulated over the rows that contain the whole run.
struct THUIsl::LeafInfo {
    double total = 0.0;
    std::int32_t count = 0;
    std::vector<std::int32_t> class_counts;  // created on first use
};

struct THUIsl::RunState {
    PromisingItems promising;
    std::vector<UL> singles;  // by position
    // chains[i][k]: the chain of positions k..i.
    std::vector<std::unordered_map<std::int32_t, LeafInfo>> chains;
};

// The K largest values offered at or above a floor (a min-heap; NaN counts
// as the smallest value, so it never displaces a number). The multiset kept
// does not depend on the order of the offers.
class THUIsl::ThresholdCollector {
public:
    ThresholdCollector(std::int32_t capacity, double floor) : capacity_(capacity), floor_(floor) {}

    void offer(double v) {
        if (capacity_ <= 0 || nan_low_less(v, floor_)) return;
        heap_.push_back(v);
        std::push_heap(heap_.begin(), heap_.end(), nan_low_greater);
        if (heap_.size() > static_cast<std::size_t>(capacity_)) {
            std::pop_heap(heap_.begin(), heap_.end(), nan_low_greater);
            heap_.pop_back();
        }
    }

    bool full() const {
        return capacity_ > 0 && heap_.size() == static_cast<std::size_t>(capacity_);
    }
    double smallest() const { return heap_.front(); }

    // True when offering v, or anything below it, cannot change what is kept:
    // the collector is full and v is not above its smallest value.
    bool cannot_enter(double v) const { return full() && !nan_low_greater(v, smallest()); }

private:
    std::int32_t capacity_;
    double floor_;
    std::vector<double> heap_;
};

void THUIsl::mine(const std::vector<std::vector<std::int32_t>>& transactions,
                  const std::vector<double>& item_twu, const std::vector<std::int32_t>& labels,
                  std::int32_t n_cls, const std::vector<std::int32_t>* item_col_in,
                  const std::vector<double>* item_iu_in,
                  const std::vector<std::vector<double>>* row_utils_in) {
    // Relaxed items pass the TWU filter only when every item's column is known.
    std::vector<bool> relaxed;
    const std::size_t n_items = item_twu.size();
    if (!relaxed_cols.empty() && item_col_in != nullptr && item_col_in->size() >= n_items)
        relaxed = items_of_columns(*item_col_in, n_items, relaxed_cols);
    const MiningStart start =
        start_from_parts(transactions.size(), item_twu, labels, n_cls, top.threshold(),
                         relaxed.empty() ? nullptr : &relaxed, clock.deadline);
    mine(transactions, n_items, start, item_col_in, item_iu_in, row_utils_in);
}

void THUIsl::mine(const std::vector<std::vector<std::int32_t>>& transactions, std::size_t n_items,
                  const MiningStart& start, const std::vector<std::int32_t>* item_col_in,
                  const std::vector<double>* item_iu_in,
                  const std::vector<std::vector<double>>* row_utils_in) {
    top = UtilityPool(K, start.threshold);
    top_ig = IgPool(K, -std::numeric_limits<double>::infinity());
    clock.deadline = start.deadline;
    clock.tick = 0;
    eucs_on = false;
    eucs.clear();
    item_pos.clear();
    n_promising = 0;

    item_col = (item_col_in != nullptr && item_col_in->size() >= n_items) ? item_col_in : nullptr;
    item_iu = (item_iu_in != nullptr && item_iu_in->size() >= n_items) ? item_iu_in : nullptr;
    row_utils = (row_utils_in != nullptr && !row_utils_in->empty()) ? row_utils_in : nullptr;
    const std::vector<std::int32_t>& labels = start.labels;
    const std::int32_t n_cls = start.n_cls;
    all_counts_ = start.class_totals;
    all_n_ = start.n_labels;
    n_rows_ = transactions.size();

    RunState run;
    run.promising = start.promising;
    n_promising = run.promising.size();
    if (n_promising == 0) return;

    configure_eucs(transactions, run);
    scan_rows(transactions, labels, n_cls, run);
    if (L != 1) raise_threshold(run, labels, n_cls);
    std::vector<std::unordered_map<std::int32_t, LeafInfo>>().swap(run.chains);
    explore({}, run.singles, labels, n_cls, 0, nullptr);
}

void THUIsl::configure_eucs(const std::vector<std::vector<std::int32_t>>& transactions,
                            RunState& run) {
    const std::int32_t n = n_promising;
    if (L == 1 || n < 2) return;
    const EucsSettings settings = read_eucs_settings();
    if (!settings.wanted || n <= settings.min_items) return;
    const double density = promising_item_density(transactions, run.promising.position_of, n);
    const std::uint64_t cells = eucs_cell_count(static_cast<std::uint64_t>(n));
    if (settings.max_cells < cells || settings.max_density < density) return;
    checked_mul_size_t(cells, sizeof(double), "EUCS matrix");
    item_pos = run.promising.position_of;
    eucs.assign(cells, 0.0);
    eucs_on = true;
}

// Builds the singles' utility lists (in column form directly, sized from a
// count of each item's occurrences, so no row-wise copy is ever held), the
// EUCS cells and, unless L = 1, the chain statistics.
void THUIsl::scan_rows(const std::vector<std::vector<std::int32_t>>& transactions,
                       const std::vector<std::int32_t>& labels, std::int32_t n_cls, RunState& run) {
    const std::vector<std::int32_t>& pos_of = run.promising.position_of;
    const std::size_t n_items = pos_of.size() - 1;
    const auto un = static_cast<std::size_t>(n_promising);
    {
        std::vector<std::size_t> occurrences(un, 0);
        for (const auto& row : transactions) {
            if (is_marker_row(row)) continue;
            for (const std::int32_t x : row)
                if (x >= 1 && static_cast<std::size_t>(x) <= n_items &&
                    pos_of[static_cast<std::size_t>(x)] >= 0)
                    ++occurrences[static_cast<std::size_t>(pos_of[static_cast<std::size_t>(x)])];
        }
        run.singles.reserve(un);
        for (std::size_t p = 0; p < un; ++p) {
            UL& ul = run.singles.emplace_back(run.promising.items[p]);
            ul.tids.reserve(occurrences[p]);
            ul.ius.reserve(occurrences[p]);
            ul.rus.reserve(occurrences[p]);
            ul.sealed = true;
        }
    }
    if (L != 1) run.chains.resize(un);

    std::vector<RowItem> row_items;
    for (std::size_t r = 0; r < transactions.size(); ++r) {
        checkpoint();
        const auto& row = transactions[r];
        if (is_marker_row(row)) continue;
        row_items.clear();
        for (std::size_t j = 0; j < row.size(); ++j) {
            const std::int32_t x = row[j];
            if (x < 1 || static_cast<std::size_t>(x) > n_items) continue;
            const std::int32_t p = pos_of[static_cast<std::size_t>(x)];
            if (p < 0) continue;
            double u = 0.0;
            if (row_utils != nullptr && r < row_utils->size() && j < (*row_utils)[r].size())
                u = (*row_utils)[r][j];
            else if (item_iu != nullptr)
                u = (*item_iu)[static_cast<std::size_t>(x - 1)];
            row_items.push_back(RowItem{p, x, u});
        }
        if (row_items.empty()) continue;
        double tu = 0.0;
        for (const RowItem& it : row_items) tu += it.u;
        std::stable_sort(row_items.begin(), row_items.end(),
                         [](const RowItem& a, const RowItem& b) { return a.pos < b.pos; });
        const std::int32_t label = labels[r];
        const bool label_counted = label >= 0 && label < n_cls;
        double ru = 0.0;
        for (std::size_t jj = row_items.size(); jj-- > 0;) {
            const RowItem& cur = row_items[jj];
            run.singles[static_cast<std::size_t>(cur.pos)].add_sealed(static_cast<std::int32_t>(r),
                                                                      cur.u, ru);
            ru += cur.u;
            if (eucs_on) {
                for (std::size_t kk = jj + 1; kk < row_items.size(); ++kk) {
                    const RowItem& later = row_items[kk];
                    if (later.pos == cur.pos || same_feature(cur.item, later.item)) continue;
                    eucs[eucs_cell_index(static_cast<std::size_t>(cur.pos),
                                         static_cast<std::size_t>(later.pos), un)] += tu;
                }
            }
            if (L != 1) {
                double chain_sum = cur.u;
                for (std::size_t idx = jj;
                     idx >= 1 && row_items[idx - 1].pos == row_items[idx].pos - 1; --idx) {
                    chain_sum += row_items[idx - 1].u;
                    LeafInfo& leaf =
                        run.chains[static_cast<std::size_t>(cur.pos)][row_items[idx - 1].pos];
                    leaf.total += chain_sum;
                    leaf.count += 1;
                    if (label_counted) {
                        if (leaf.class_counts.empty())
                            leaf.class_counts.assign(static_cast<std::size_t>(n_cls), 0);
                        ++leaf.class_counts[static_cast<std::size_t>(label)];
                    }
                }
            }
        }
    }

    for (UL& ul : run.singles) ul.compute_ig_against(all_counts_, all_n_, labels, n_cls);
}

// Raises the threshold to the K-th largest utility known to be reachable: exact
// utilities of chains the search could save and, with L = -1, lower bounds
// from chains less some of their items and the singles' utilities.
void THUIsl::raise_threshold(RunState& run, const std::vector<std::int32_t>& labels,
                             std::int32_t n_cls) {
    ThresholdCollector collector(K, top.threshold());
    const std::int32_t n = n_promising;
    const auto item_at = [&](std::int32_t p) {
        return run.promising.items[static_cast<std::size_t>(p)];
    };

    // IG(k..m) of a chain against its reference rows, cached per (k, m).
    std::vector<std::vector<std::int32_t>> single_counts(static_cast<std::size_t>(n));
    std::unordered_map<std::uint64_t, double> chain_ig;
    const auto chain_gain = [&](std::int32_t k, std::int32_t m) {
        const std::uint64_t key =
            (static_cast<std::uint64_t>(k) << 32) | static_cast<std::uint32_t>(m);
        const auto cached = chain_ig.find(key);
        if (cached != chain_ig.end()) return cached->second;
        double gain = 0.0;
        const auto& child_map = run.chains[static_cast<std::size_t>(m)];
        const auto child = child_map.find(k);
        if (child != child_map.end()) {
            const LeafInfo& c = child->second;
            if (m == k + 1) {
                gain = information_gain_from_child_parent_counts(c.class_counts, c.count,
                                                                 all_counts_, all_n_);
            } else if (m == k + 2) {
                auto& hk = single_counts[static_cast<std::size_t>(k)];
                const UL& sk = run.singles[static_cast<std::size_t>(k)];
                if (hk.empty())
                    hk = class_histogram_of_rows(sk.tids.data(), sk.tids.size(), labels, n_cls);
                gain = information_gain_from_child_parent_counts(
                    c.class_counts, c.count, hk, static_cast<std::int32_t>(sk.tids.size()));
            } else {
                const auto& ref_map = run.chains[static_cast<std::size_t>(m - 2)];
                const auto ref = ref_map.find(k);
                if (ref != ref_map.end())
                    gain = information_gain_from_child_parent_counts(
                        c.class_counts, c.count, ref->second.class_counts, ref->second.count);
            }
        }
        chain_ig.emplace(key, gain);
        return gain;
    };
    const auto chain_admissible = [&](std::int32_t k, std::int32_t i) {
        const std::int64_t length = static_cast<std::int64_t>(i) - k + 1;
        if (length < 2 || length > L) return false;
        for (std::int32_t a = k; a <= i; ++a)
            for (std::int32_t b = a + 1; b <= i; ++b)
                if (same_feature(item_at(a), item_at(b))) return false;
        if (column_is_relaxed(item_at(k))) return false;
        for (std::int32_t a = k; a <= i; ++a)
            if (!(run.singles[static_cast<std::size_t>(a)].ig > G)) return false;
        for (std::int32_t m = k + 1; m <= i; ++m)
            if (!(chain_gain(k, m) > G)) return false;
        return true;
    };

    // Exact utilities of the chains.
    for (std::int32_t i = 0; i < n; ++i) {
        for (const auto& [k, leaf] : run.chains[static_cast<std::size_t>(i)]) {
            checkpoint();
            if (L == -1 || chain_admissible(k, i)) collector.offer(leaf.total);
        }
    }
    if (L == -1) {
        offer_chain_lower_bounds(run, collector);
        for (const UL& ul : run.singles) collector.offer(ul.sum_iu);
    }
    if (collector.full()) top.raise_threshold(collector.smallest());
}

// Offers, for every chain k..i whose utility T reaches the threshold, T less the
// utility of one, two or three of its inner items (positions k+1..i-2 for one
// or two, k+1..i-3 for three). There are up to a cubic number of such values
// per chain, but only the K largest of all offers matter: chains are visited
// from the largest T down, and where every inner item has a non-negative
// utility, removing more items never raises a value, so once a value cannot
// enter the collector neither can anything enumerated below it.
void THUIsl::offer_chain_lower_bounds(const RunState& run, ThresholdCollector& collector) {
    const std::int32_t n = n_promising;
    const auto U = [&](std::int32_t p) { return run.singles[static_cast<std::size_t>(p)].sum_iu; };
    // Number of items with a negative (or NaN) utility before each position.
    std::vector<std::int32_t> signed_before(static_cast<std::size_t>(n) + 1, 0);
    for (std::int32_t p = 0; p < n; ++p)
        signed_before[static_cast<std::size_t>(p) + 1] =
            signed_before[static_cast<std::size_t>(p)] + (U(p) >= 0.0 ? 0 : 1);

    struct Chain {
        double total;
        std::int32_t k;
        std::int32_t i;
    };
    std::vector<Chain> chains;
    for (std::int32_t i = 0; i < n; ++i)
        for (const auto& [k, leaf] : run.chains[static_cast<std::size_t>(i)])
            if (leaf.total >= top.threshold() && i - k >= 3)
                chains.push_back(Chain{leaf.total, k, i});
    std::sort(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) {
        if (nan_low_greater(a.total, b.total)) return true;
        if (nan_low_greater(b.total, a.total)) return false;
        return a.i != b.i ? a.i < b.i : a.k < b.k;
    });

    for (const Chain& chain : chains) {
        checkpoint();
        const double T = chain.total;
        const std::int32_t k = chain.k;
        const std::int32_t i = chain.i;
        const std::int32_t last = i - 1;
        // Inner positions k+1..last-1 all have non-negative utilities.
        const bool monotone = signed_before[static_cast<std::size_t>(last)] ==
                              signed_before[static_cast<std::size_t>(k) + 1];
        if (monotone && collector.cannot_enter(T)) continue;
        for (std::int32_t a = k + 1; a <= last - 1; ++a) {
            checkpoint();
            const double ta = T - U(a);
            collector.offer(ta);
            if (monotone && collector.cannot_enter(ta)) continue;
            for (std::int32_t b = a + 1; b <= last - 1; ++b) {
                const double tb = ta - U(b);
                collector.offer(tb);
                if (monotone && collector.cannot_enter(tb)) continue;
                for (std::int32_t c = b + 1; c <= i - 3; ++c) collector.offer(tb - U(c));
            }
        }
    }
}

void THUIsl::explore(const std::vector<std::int32_t>& prefix, std::vector<UL>& ext,
                     const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                     std::int32_t depth, const UL* parent) {
    const std::int32_t max_length = L >= 1 ? L : kUnlimitedLength;
    const bool prefix_root_relaxed = !prefix.empty() && column_is_relaxed(prefix[0]);

    // Save pass: every pattern of this level before any is extended.
    std::vector<std::int32_t> items = prefix;
    items.push_back(0);
    for (std::size_t i = ext.size(); i-- > 0;) {
        checkpoint();
        const UL& u = ext[i];
        const bool root_relaxed = prefix.empty() ? column_is_relaxed(u.item) : prefix_root_relaxed;
        const bool admit = root_relaxed
                               ? u.sum_iu > 0.0
                               : (u.sum_iu > 0.0 && u.sum_iu >= top.threshold() && u.ig > G);
        if (!admit) continue;
        items.back() = u.item;
        save(items, u);
    }
    if (!(depth + 1 < max_length) || ext.size() < 2) return;

    // Children are judged against the prefix's rows (all rows at depth 0).
    std::vector<std::int32_t> parent_counts;
    std::int32_t parent_n = 0;
    bool parent_counted = false;
    const auto count_parent = [&]() {
        if (parent_counted) return;
        parent_counted = true;
        if (parent == nullptr) {
            parent_counts = all_counts_;
            parent_n = all_n_;
        } else {
            parent_counts =
                class_histogram_of_rows(parent->tids.data(), parent->tids.size(), labels, n_cls);
            parent_n = static_cast<std::int32_t>(parent->tids.size());
        }
    };

    // Every list but the first is joined as the second side with each list
    // before it; when the lists are not too sparse for it, their rows are
    // indexed as bitsets once so that a join walks only the first side.
    const std::size_t words = n_rows_ / 64 + 1;
    std::size_t listed_rows = 0;
    for (const UL& u : ext) listed_rows += u.tids.size();
    const std::uint64_t index_words = static_cast<std::uint64_t>(ext.size()) * words;
    const bool indexed = index_words <= kRowIndexMaxWords && listed_rows * 4 >= index_words;
    std::vector<std::uint64_t> row_bits;
    std::vector<std::uint32_t> row_rank;
    const auto build_row_index = [&]() {
        if (!row_bits.empty()) return;
        row_bits.assign(index_words, 0);
        row_rank.assign(index_words, 0);
        for (std::size_t j = 1; j < ext.size(); ++j) {
            std::uint64_t* bits = row_bits.data() + j * words;
            std::uint32_t* rank = row_rank.data() + j * words;
            for (const std::int32_t t : ext[j].tids) {
                const auto row = static_cast<std::uint32_t>(t);
                bits[row >> 6] |= std::uint64_t{1} << (row & 63U);
            }
            std::uint32_t running = 0;
            for (std::size_t w = 0; w < words; ++w) {
                rank[w] = running;
                running += popcount64(bits[w]);
            }
        }
    };

    std::vector<std::int32_t> next_prefix = prefix;
    next_prefix.push_back(0);
    for (std::size_t i = ext.size() - 1; i-- > 0;) {
        checkpoint();
        UL& x = ext[i];
        bool pruning = true;
        if (depth == 0 && column_is_relaxed(x.item)) {
            if (!(x.sum_iu > 0.0)) continue;
            pruning = false;
        } else {
            if (x.ig <= G) continue;  // a NaN IG does not stop an extension
            if (prefix_root_relaxed) {
                if (!(x.sum_iu > 0.0)) continue;
                pruning = false;
            } else if (!(x.sum_iu > 0.0 && x.sum_iu + x.sum_ru >= top.threshold())) {
                continue;
            }
        }
        std::vector<UL> kept;
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> kept_by_hash;
        for (std::size_t j = i + 1; j < ext.size(); ++j) {
            checkpoint();
            const UL& y = ext[j];
            if (candidate_conflicts_with_prefix(prefix, x.item, y.item)) continue;
            bool abandon_early = false;
            if (!(depth == 0 && column_is_relaxed(y.item))) {
                if (y.ig <= G) continue;
                if (pruning && L != 1 && eucs_on && !eucs_allows(x.item, y.item)) continue;
                abandon_early = pruning;
            }
            if (indexed) build_row_index();
            UL c = indexed ? join_lists(parent, x, y, row_bits.data() + j * words,
                                        row_rank.data() + j * words, abandon_early)
                           : child_ul(parent, x, y, abandon_early);
            if (c.tids.empty()) continue;
            count_parent();
            c.compute_ig_against(parent_counts, parent_n, labels, n_cls);
            if (c.ig <= G) continue;  // a NaN IG is kept (never saved, still extended)
            auto& bucket = kept_by_hash[row_list_hash(c.tids.data(), c.tids.size())];
            bool duplicate = false;
            for (const std::size_t index : bucket)
                if (kept[index].tids == c.tids) {
                    duplicate = true;
                    break;
                }
            if (duplicate) continue;
            bucket.push_back(kept.size());
            c.free_elems();
            kept.push_back(std::move(c));
        }
        if (kept.empty()) continue;
        next_prefix.back() = x.item;
        explore(next_prefix, kept, labels, n_cls, depth + 1, &x);
    }
}

}  // namespace vormik
