/*
 * Prepares the item lists shared by the L=2 miners and judges single pairs from their rows.
 * prepare_l2 decides whether pairs are judged from pair statistics or from the EUCS matrices,
 * scans the lists through scan_item_lists, and records whether any list repeats a row. PairJudge
 * works on one first item x at a time in a PairScratch: load_first puts x's rows in a row map only
 * when row maps are in use, intersect and duplicate then probe that map or else merge the lists,
 * and unload_first must run before the scratch serves another x.
 */
#include "mining/l2_pairs.hpp"

#include "mining/eucs.hpp"

namespace vormik {

bool prepare_l2(const TransactionDataCpp& td, const MiningStart& start, PairMethod method,
                DeadlineTicker& ticker, L2Setup& setup) {
    const PromisingItems& promising = start.promising;
    const std::int32_t n = promising.size();
    const auto un = static_cast<std::size_t>(n);
    // Automatic uses statistics only where pair_statistics_fit allows; any other method except
    // row_lists forces them.
    setup.statistics = method == PairMethod::automatic ? pair_statistics_fit(un, start.n_cls)
                                                       : method != PairMethod::row_lists;
    if (setup.statistics) {
        setup.eucs_on =
            hot_path_eucs_wanted(td.transactions, promising.position_of, n, kEucsDefaultMaxDensity);
        // A false scan means the deadline passed, and nothing partial is used.
        if (!scan_item_lists(td, promising, start.labels, start.n_cls, ItemScanOptions{}, ticker,
                             setup.lists, setup.twu_matrix, setup.util_matrix))
            return false;
        // Lists repeating a row are intersected by merging, with the matrices.
        setup.statistics = !lists_have_repeated_rows(setup.lists);
    }
    // Reached when statistics were never wanted or were dropped for repeated rows; in the latter
    // case the lists are scanned a second time, now with the matrices configured by
    // l2_configure_eucs.
    if (!setup.statistics) {
        setup.eucs_on = l2_configure_eucs(td.transactions, promising.position_of, n,
                                          setup.twu_matrix, setup.util_matrix);
        if (!scan_item_lists(td, promising, start.labels, start.n_cls, ItemScanOptions{}, ticker,
                             setup.lists, setup.twu_matrix, setup.util_matrix))
            return false;
    }
    // Taken from the final lists, whichever scan produced them.
    setup.distinct_rows = !lists_have_repeated_rows(setup.lists);
    return true;
}

void PairJudge::load_first(const L2UL& x, PairScratch& s) const {
    // Without row maps x_loaded stays false, so intersect and duplicate pass nullptr and merge the
    // two lists instead.
    if (!use_row_maps_) return;
    s.x_rows.resize_once(n_rows_);
    s.x_rows.load(x.tids.data(), x.tids.size());
    s.x_loaded = true;
}

void PairJudge::unload_first(const L2UL& x, PairScratch& s) const {
    // The flag makes this a no-op when load_first loaded nothing.
    if (!s.x_loaded) return;
    s.x_rows.unload(x.tids.data(), x.tids.size());
    s.x_loaded = false;
}

double PairJudge::intersect(const L2UL& x, const L2UL& y, PairScratch& s) const {
    return intersect_item_lists(x, y, s.x_loaded ? &s.x_rows : nullptr, start_.labels, start_.n_cls,
                                s.match, s.rows, s.counts);
}

bool PairJudge::duplicate(DuplicateCover& cover, std::uint64_t key, const L2UL& x,
                          PairScratch& s) const {
    // The earlier pair's rows are recomputed only on demand, with a fresh MatchScratch and a
    // throwaway histogram, so s.match, s.rows and s.counts of the pair being judged stay intact.
    return cover.is_duplicate(
        key, s.rows, [&](std::size_t q_earlier, std::vector<std::int32_t>& out) {
            std::vector<std::int32_t> ignored_counts;
            MatchScratch m;
            intersect_item_lists(x, lists_[q_earlier], s.x_loaded ? &s.x_rows : nullptr,
                                 start_.labels, start_.n_cls, m, out, ignored_counts);
        });
}

}  // namespace vormik
