// The generic depth-first top-K high-utility itemset miner.
//
// Every itemset is a utility list built by joining two sibling lists; the
// search keeps the best K itemsets by utility whose information gain about
// the class label exceeds G. Pruning: the starting threshold from real item
// utilities, a threshold raised before the search from exact and lower-bound
// utilities of contiguous item chains, TWU filtering of items, the utility +
// remaining-utility bound with early abandoning of joins, and the pair
// co-occurrence matrix (EUCS). Two items of one source column never share a
// pattern, and an extension whose rows duplicate a kept sibling's is dropped.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/deadline.hpp"
#include "mining/mining_start.hpp"
#include "mining/pattern_entry.hpp"
#include "mining/pattern_pool.hpp"
#include "mining/utility_list.hpp"

namespace vormik {

class THUIsl {
public:
    std::int32_t K = 0;
    std::int32_t L = 0;  // -1: unlimited (searched to depth 99)
    double G = 0.0;
    // The utility pool (K entries); its threshold is the search's bar.
    UtilityPool top;
    bool eucs_on = false;
    std::int32_t n_promising = 0;
    std::vector<std::int32_t> item_pos;  // by item id; filled only when EUCS is on
    std::vector<double> eucs;
    const std::vector<std::int32_t>* item_col = nullptr;
    const std::vector<double>* item_iu = nullptr;
    const std::vector<std::vector<double>>* row_utils = nullptr;
    std::vector<std::int32_t> relaxed_cols;
    // Patterns rooted at a relaxed column, by IG (K entries).
    IgPool top_ig;
    DeadlineTicker clock;  // the deadline and its checkpoint counter

    // Runs the search from top's threshold and clock.deadline; the results
    // are left in `top` (and `top_ig`). Throws MiningTimeout when the deadline passes,
    // with the pools valid as they stand, and std::invalid_argument when
    // `labels` lacks an entry for some row.
    void mine(const std::vector<std::vector<std::int32_t>>& transactions,
              const std::vector<double>& item_twu, const std::vector<std::int32_t>& labels,
              std::int32_t n_cls, const std::vector<std::int32_t>* item_col_in,
              const std::vector<double>* item_iu_in,
              const std::vector<std::vector<double>>* row_utils_in);

    // The same from a prepared start (its threshold and deadline replace
    // top's threshold and clock.deadline): the labels as the start re-coded them,
    // `n_items` items.
    void mine(const std::vector<std::vector<std::int32_t>>& transactions, std::size_t n_items,
              const MiningStart& start, const std::vector<std::int32_t>* item_col_in,
              const std::vector<double>* item_iu_in,
              const std::vector<std::vector<double>>* row_utils_in);

    // True iff both ids are known and come from the same source column.
    bool same_feature(std::int32_t a, std::int32_t b) const;
    bool candidate_conflicts_with_prefix(const std::vector<std::int32_t>& prefix, std::int32_t x,
                                         std::int32_t y) const;

    // The utility list of prefix + {x, y} from those of prefix + {x} (Px) and
    // prefix + {y} (Py); `P` is the prefix's list (null for the empty prefix).
    // With `la_prune` the join is abandoned (empty result) as soon as the
    // utility + remaining-utility bound drops below top's threshold.
    UL child_ul(const UL* P, const UL& Px, const UL& Py, bool la_prune) const;

    // child_ul with Py's rows also given as a bitset over all rows
    // (`py_bits`) and the number of set bits before each word (`py_rank`):
    // the join then walks Px alone. Null pointers mean a plain merge. The
    // result, including where a join is abandoned, is the same either way.
    UL join_lists(const UL* P, const UL& Px, const UL& Py, const std::uint64_t* py_bits,
                  const std::uint32_t* py_rank, bool la_prune) const;

    // Offers a pattern to the utility pool; patterns rooted at a relaxed
    // column go to the IG pool instead.
    void save(const std::vector<std::int32_t>& items, const UL& ul);
    void save_by_ig(const std::vector<std::int32_t>& items, const UL& ul);

private:
    // What one run builds before the search: the promising items, their
    // utility lists and the statistics of contiguous item chains.
    struct LeafInfo;
    struct RunState;
    class ThresholdCollector;

    // The phases of `mine`, in order.
    void configure_eucs(const std::vector<std::vector<std::int32_t>>& transactions, RunState& run);
    void scan_rows(const std::vector<std::vector<std::int32_t>>& transactions,
                   const std::vector<std::int32_t>& labels, std::int32_t n_cls, RunState& run);
    void raise_threshold(RunState& run, const std::vector<std::int32_t>& labels,
                         std::int32_t n_cls);
    void offer_chain_lower_bounds(const RunState& run, ThresholdCollector& collector);

    bool column_is_relaxed(std::int32_t item) const;
    void checkpoint() { clock.checkpoint(); }
    void explore(const std::vector<std::int32_t>& prefix, std::vector<UL>& ext,
                 const std::vector<std::int32_t>& labels, std::int32_t n_cls, std::int32_t depth,
                 const UL* parent);
    bool eucs_allows(std::int32_t a, std::int32_t b) const;

    // The class histogram of all labels and its row count, for the IG of
    // itemsets judged against every row.
    std::vector<std::int32_t> all_counts_;
    std::int32_t all_n_ = 0;
    std::size_t n_rows_ = 0;
    // Index pairs of the common rows of the join in progress.
    mutable std::vector<std::uint32_t> join_scratch_;
};

}  // namespace vormik
