/*
 * Checks two things about the row scan. First, scan_item_lists gives bit-identical item lists and
 * EUCS matrices on one, two or three threads. Second, probing a RowIndexMap finds the same common
 * rows and sums as merging sorted row lists. random_database builds a seeded TransactionDataCpp
 * with the awkward inputs the scan must handle. scan_with_threads sets the global thread setting,
 * runs one scan and restores the setting. check_same_scan compares every field with memcmp, so
 * even a last-bit rounding difference fails.
 */
#include <doctest/doctest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/parallel.hpp"
#include "mining/eucs.hpp"
#include "mining/hot_path_scan.hpp"
#include "mining/promising_items.hpp"
#include "transactions/transaction_data.hpp"

using namespace vormik;

namespace {

// Bit-for-bit equality of two double vectors (NaN included).
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // Empty vectors are compared by size alone, since data() may then be null. memcmp tells -0.0
    // from 0.0 and counts identical NaNs as equal, which == would not.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// A database with what the scan must get right: per-row utilities on some
// rows only, items listed twice in a row, marker rows, ids outside the item
// range, items whose column is unknown and items sharing a column.
TransactionDataCpp random_database(std::uint32_t seed, std::size_t n_rows, std::int32_t n_items,
                                   bool repeats) {
    // A fixed seed makes each database the same on every run, so the one-thread result can serve
    // as the reference.
    std::mt19937 rng(seed);
    // Ids are drawn from 0 to n_items + 1, a range that overshoots the n_items utility entries, so
    // some ids fall outside the item range.
    std::uniform_int_distribution<std::int32_t> item(0, n_items + 1);
    std::uniform_real_distribution<double> utility(0.1, 3.0);
    TransactionDataCpp td;
    td.item_iu.resize(static_cast<std::size_t>(n_items));
    for (double& u : td.item_iu) u = utility(rng);
    td.item_twu.resize(static_cast<std::size_t>(n_items));
    for (double& t : td.item_twu) t = utility(rng);
    // Columns for all but the last two items; items 2k+1 and 2k+2 share one.
    for (std::int32_t x = 1; x <= n_items - 2; ++x) td.item_col.push_back((x - 1) / 2);
    td.transactions.resize(n_rows);
    // Only the first half of the rows get per-row utilities.
    td.transaction_utilities.resize(n_rows / 2);
    for (std::size_t r = 0; r < n_rows; ++r) {
        auto& row = td.transactions[r];
        // Rows 5, 102, 199 and so on hold only the -1 marker. They skip the utility step, so a
        // marker row in the first half keeps an empty utility vector.
        if (r % 97 == 5) {
            row = {-1};
            continue;
        }
        // Rows hold 3 to 11 items.
        const std::size_t len = 3 + rng() % 9;
        for (std::size_t j = 0; j < len; ++j) {
            std::int32_t x = item(rng);
            // Without repeats, an id is redrawn until it is new to the row. With repeats, an item
            // may appear twice.
            if (!repeats)
                while (std::find(row.begin(), row.end(), x) != row.end()) x = item(rng);
            row.push_back(x);
        }
        // Each row gets one utility fewer than it has items.
        if (r < td.transaction_utilities.size())
            for (std::size_t j = 0; j + 1 < len; ++j)
                td.transaction_utilities[r].push_back(utility(rng));
    }
    return td;
}

struct ScanResult {
    bool finished = false;
    std::vector<ItemUL> lists;
    std::vector<double> twu_matrix;
    std::vector<double> util_matrix;
};

ScanResult scan_with_threads(const TransactionDataCpp& td, const PromisingItems& promising,
                             const std::vector<std::int32_t>& labels, bool l3, bool eucs,
                             int threads) {
    // The thread setting is process-wide, so it is restored after the scan. If the scan throws,
    // the restore is skipped.
    const int before = thread_setting();
    set_thread_setting(threads);
    ScanResult out;
    // Both matrices are sized by eucs_cell_count of the promising-item count. The utility matrix
    // is filled only when l3 is off; otherwise it and, without eucs, both matrices stay empty.
    const std::uint64_t cells = eucs_cell_count(static_cast<std::uint64_t>(promising.size()));
    if (eucs) {
        out.twu_matrix.assign(cells, 0.0);
        if (!l3) out.util_matrix.assign(cells, 0.0);
    }
    DeadlineTicker ticker;
    out.finished = scan_item_lists(td, promising, labels, 3, ItemScanOptions{l3}, ticker, out.lists,
                                   out.twu_matrix, out.util_matrix);
    set_thread_setting(before);
    return out;
}

void check_same_scan(const ScanResult& a, const ScanResult& b) {
    // Both scans must have run to the end before their contents are compared.
    REQUIRE(a.finished);
    REQUIRE(b.finished);
    REQUIRE(a.lists.size() == b.lists.size());
    for (std::size_t p = 0; p < a.lists.size(); ++p) {
        const ItemUL& x = a.lists[p];
        const ItemUL& y = b.lists[p];
        CHECK(x.item == y.item);
        CHECK(same_bits(x.sum_iu, y.sum_iu));
        CHECK(same_bits(x.sum_ru, y.sum_ru));
        CHECK(same_bits(x.ig, y.ig));
        CHECK(x.tids == y.tids);
        CHECK(same_bits(x.ius, y.ius));
        CHECK(same_bits(x.max_after, y.max_after));
        CHECK(x.class_counts == y.class_counts);
    }
    CHECK(same_bits(a.twu_matrix, b.twu_matrix));
    CHECK(same_bits(a.util_matrix, b.util_matrix));
}

}  // namespace

TEST_CASE("the row scan gives the same lists and matrices on any number of threads") {
    // Enough rows for the scan to split them into blocks.
    const std::size_t n_rows = 20000;
    for (const bool repeats : {false, true}) {
        // Each repeats setting uses its own seed.
        const TransactionDataCpp td = random_database(repeats ? 7 : 3, n_rows, 40, repeats);
        const PromisingItems promising = order_promising_items(td.item_twu, 0.5);
        REQUIRE(promising.size() > 20);
        std::vector<std::int32_t> labels(n_rows);
        for (std::size_t r = 0; r < n_rows; ++r)
            labels[r] = static_cast<std::int32_t>(r * 7 % 5) - 1;
        for (const bool l3 : {false, true}) {
            for (const bool eucs : {false, true}) {
                CAPTURE(repeats);
                CAPTURE(l3);
                CAPTURE(eucs);
                const ScanResult one = scan_with_threads(td, promising, labels, l3, eucs, 1);
                // The scan's lists show repeated rows exactly when the database was built with
                // repeats.
                CHECK(lists_have_repeated_rows(one.lists) == repeats);
                for (const int threads : {2, 3}) {
                    CAPTURE(threads);
                    check_same_scan(one,
                                    scan_with_threads(td, promising, labels, l3, eucs, threads));
                }
            }
        }
    }
}

TEST_CASE("probing a row map finds the same common rows as merging, bit for bit") {
    const std::size_t n_rows = 3000;
    const TransactionDataCpp td = random_database(11, n_rows, 30, false);
    // A threshold of 0.0 on item TWU values drawn between 0.1 and 3.0.
    const PromisingItems promising = order_promising_items(td.item_twu, 0.0);
    std::vector<std::int32_t> labels(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) labels[r] = static_cast<std::int32_t>(r % 4);
    const ScanResult scan = scan_with_threads(td, promising, labels, false, false, 1);
    // The map path is only compared on lists without repeated rows, so this precondition is
    // required first.
    REQUIRE(!lists_have_repeated_rows(scan.lists));
    RowIndexMap map;
    // Sized to n_rows so that every row id can be looked up.
    map.resize(n_rows);
    MatchScratch m;
    std::vector<std::int32_t> rows_map, counts_map, rows_merge, counts_merge;
    for (const ItemUL& x : scan.lists) {
        // x's rows are loaded once and probed with every y, including x itself. They are unloaded
        // before the next x, so each probe sees exactly one list.
        map.load(x.tids.data(), x.tids.size());
        for (const ItemUL& y : scan.lists) {
            const double u_map =
                intersect_item_lists(x, y, &map, labels, 3, m, rows_map, counts_map);
            const double u_merge = intersect_item_lists(x, y, labels, 3, rows_merge, counts_merge);
            CHECK(same_bits(u_map, u_merge));
            CHECK(rows_map == rows_merge);
            CHECK(counts_map == counts_merge);
            // match writes into the reused MatchScratch buffers, which may be longer than the
            // match. Only the first common entries are compared with the merge.
            const std::size_t common = map.match(y.tids.data(), y.tids.size(), m.a_at, m.b_at);
            std::vector<std::int32_t> a_at, b_at;
            const std::size_t merged =
                merge_match(x.tids.data(), x.tids.size(), y.tids.data(), y.tids.size(), a_at, b_at);
            REQUIRE(common == merged);
            CHECK(std::equal(a_at.begin(), a_at.begin() + static_cast<std::ptrdiff_t>(merged),
                             m.a_at.begin()));
            CHECK(std::equal(b_at.begin(), b_at.begin() + static_cast<std::ptrdiff_t>(merged),
                             m.b_at.begin()));
        }
        // Each load is paired with an unload over the same rows. The loop below checks that this
        // leaves every row at -1.
        map.unload(x.tids.data(), x.tids.size());
    }
    // Unloading leaves every row absent again.
    for (std::size_t r = 0; r < n_rows; ++r) CHECK(map.at(static_cast<std::int32_t>(r)) == -1);
}
