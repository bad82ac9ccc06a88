/*
 * Exercises the mining core piece by piece: joining a prefix's utility list with two extensions,
 * sealing lists from arrays, information gain on class histograms, bounded top-K pools keyed by
 * utility or IG, parsing of the EUCS environment settings, and the whole miner with and without
 * the EUCS matrix. Small helpers build sealed lists and single-item pool entries so each case can
 * state its rows and utilities inline. Most checks trace hand-computed numbers. The last case
 * compares the merge join with the bitset-probed join over seeded random lists and several bars,
 * and requires them to agree element for element.
 */
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/env_config.hpp"
#include "env_guard.hpp"
#include "mining/eucs.hpp"
#include "mining/pattern_pool.hpp"
#include "mining/thuisl.hpp"
#include "mining/utility_list.hpp"

using namespace vormik;

namespace {

// Quiet NaN used as a utility or IG key, to check that pools rank it below every number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds one row per position of tids, in the given order, then seals. ius and rus are indexed by
// that same position, so all three vectors must have the same length.
UL sealed_list(std::int32_t item, const std::vector<std::int32_t>& tids,
               const std::vector<double>& ius, const std::vector<double>& rus) {
    UL ul(item);
    for (std::size_t i = 0; i < tids.size(); ++i) ul.add(tids[i], ius[i], rus[i]);
    ul.seal();
    return ul;
}

// Entry with a single item, so checks can tell entries apart by items[0].
PatternEntry entry(double utility, double ig, std::int32_t item = 1) {
    return PatternEntry{utility, {item}, ig};
}

}  // namespace

TEST_CASE("utility list join subtracts the prefix and abandons early") {
    THUIsl miner;
    // Resets the top pool to a bar of 0. The abandonment subcase replaces it with higher bars to
    // trigger pruning.
    miner.top = UtilityPool(miner.K, 0.0);
    // Prefix {p} in rows 0..4; Px = {p, x}, Py = {p, y}.
    const UL P = sealed_list(1, {0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}, {9, 9, 9, 9, 9});
    // Px's bound is 4 rows × (3 + 2) = 20. That is the figure the abandonment subcase subtracts
    // from.
    const UL Px = sealed_list(2, {0, 2, 3, 4}, {3, 3, 3, 3}, {2, 2, 2, 2});
    const UL Py = sealed_list(3, {2, 4, 7}, {5, 6, 8}, {0.5, 0.25, 0.0});

    SUBCASE("common rows carry Px.iu + Py.iu - P.iu and Py's remaining utility") {
        // Rows 2 and 4 are in both Px and Py. Row 2 gives 3 + 5 - 1 = 7 and row 4 gives 3 + 6 - 1
        // = 8. The remaining utilities are Py's 0.5 and 0.25, and the child takes Py's item 3.
        const UL c = miner.child_ul(&P, Px, Py, false);
        CHECK(c.item == 3);
        CHECK(c.sealed);
        CHECK(c.tids == std::vector<std::int32_t>{2, 4});
        CHECK(c.ius == std::vector<double>{7.0, 8.0});
        CHECK(c.rus == std::vector<double>{0.5, 0.25});
        CHECK(c.sum_iu == 15.0);
        CHECK(c.sum_ru == 0.75);
    }
    SUBCASE("a row missing from the prefix is not appended") {
        const UL short_prefix = sealed_list(1, {0, 1, 2, 3}, {1, 1, 1, 1}, {9, 9, 9, 9});
        // Row 4 is common to Px and Py but absent from this prefix, so only row 2 survives.
        const UL c = miner.child_ul(&short_prefix, Px, Py, false);
        CHECK(c.tids == std::vector<std::int32_t>{2});
    }
    SUBCASE("no prefix: plain sums") {
        // Without a prefix nothing is subtracted: 3 + 5 = 8 and 3 + 6 = 9.
        const UL c = miner.child_ul(nullptr, Px, Py, false);
        CHECK(c.ius == std::vector<double>{8.0, 9.0});
    }
    SUBCASE("early abandoning follows the bound over Px's lacking rows") {
        // Bound 20; rows 0 and 3 lack y: 20 - 5 - 5 = 10.
        miner.top = UtilityPool(miner.K, 10.0);
        // A bar of 10 equals the remaining bound, so the join is not abandoned and keeps both
        // rows. Abandoning needs the bound to fall strictly below the bar.
        CHECK(miner.child_ul(&P, Px, Py, true).tids.size() == 2);
        miner.top = UtilityPool(miner.K, 10.5);
        // A bar of 10.5 is above the bound of 10, so the join stops with no rows but still carries
        // Py's item.
        const UL abandoned = miner.child_ul(&P, Px, Py, true);
        CHECK(abandoned.tids.empty());
        CHECK(abandoned.item == 3);
        // With pruning off, the same bar has no effect.
        CHECK(miner.child_ul(&P, Px, Py, false).tids.size() == 2);
        // Px rows left after Py is exhausted count as lacking rows too.
        const UL Py_early = sealed_list(3, {0}, {1}, {0});
        miner.top =
            UtilityPool(miner.K, 6.0);  // 20 - 5 (row 2) - 5 (row 3) = 10, - 5 (row 4) = 5 < 6
        CHECK(miner.child_ul(&P, Px, Py_early, true).tids.empty());
        // Without pruning, row 0 is the only row common to Px and Py_early.
        CHECK(miner.child_ul(&P, Px, Py_early, false).tids == std::vector<std::int32_t>{0});
    }
    SUBCASE("an empty side gives an empty list") {
        // A list built from an item alone has no rows. On either side of the join it yields an
        // empty child.
        const UL empty(4);
        CHECK(miner.child_ul(&P, empty, Py, false).tids.empty());
        CHECK(miner.child_ul(&P, Px, empty, false).tids.empty());
    }
}

TEST_CASE("seal_from_arrays recomputes the sums and the row-wise form") {
    UL ul(5);
    // The row added here must be discarded: sealing from arrays replaces the rows rather than
    // extending them.
    ul.add(9, 100.0, 100.0);
    ul.seal_from_arrays({}, {}, {});
    CHECK(ul.sealed);
    CHECK(ul.sum_iu == 0.0);
    CHECK(ul.sum_ru == 0.0);
    CHECK(ul.elems.empty());
    // Sums are recomputed: 0.5 + 0.25 = 0.75 and 1 + 2 = 3. elems mirrors the arrays row by row.
    ul.seal_from_arrays({1, 3}, {0.5, 0.25}, {1.0, 2.0});
    CHECK(ul.sum_iu == 0.75);
    CHECK(ul.sum_ru == 3.0);
    REQUIRE(ul.elems.size() == 2);
    CHECK(ul.elems[1].tid == 3);
}

TEST_CASE("information gain edge cases") {
    const std::vector<std::int32_t> parent{3, 3};
    // A child count of 0 gives no gain.
    CHECK(information_gain_from_child_parent_counts({0, 0}, 0, parent, 6) == 0.0);
    // So does a parent count of 0.
    CHECK(information_gain_from_child_parent_counts({1, 0}, 1, {0, 0}, 0) == 0.0);
    // A child count above the parent's (7 > 6) is treated as no gain rather than computed.
    CHECK(information_gain_from_child_parent_counts({3, 3}, 7, parent, 6) == 0.0);
    // A child covering the whole parent (6 of 6) yields NaN, not 0.
    CHECK(std::isnan(information_gain_from_child_parent_counts({3, 3}, 6, parent, 6)));

    // A perfect split of two balanced classes gains ln 2.
    CHECK(information_gain_from_child_parent_counts({3, 0}, 3, parent, 6) ==
          doctest::Approx(std::log(2.0)).epsilon(1e-15));
    // A shorter child histogram counts as zeros.
    CHECK(information_gain_from_child_parent_counts({3}, 3, parent, 6) ==
          information_gain_from_child_parent_counts({3, 0}, 3, parent, 6));

    // Rows with labels outside the classes count in n but not in the
    // histogram: H({2}, 4) = -(1/2) ln(1/2).
    const std::int32_t half[] = {2};
    CHECK(class_histogram_entropy(half, 1, 4) == doctest::Approx(0.5 * std::log(2.0)));
    // A row count of 0 or less gives entropy 0, whatever the histogram holds.
    CHECK(class_histogram_entropy(half, 1, 0) == 0.0);
    CHECK(class_histogram_entropy(half, 1, -1) == 0.0);

    // compute_ig: an empty list gets 0, a list covering its parent NaN.
    const std::vector<std::int32_t> labels{0, 1, 0, 1};
    // With no parent, a list over all four rows covers the full label set. It gets NaN, like a
    // child equal to its parent.
    UL all = sealed_list(1, {0, 1, 2, 3}, {1, 1, 1, 1}, {0, 0, 0, 0});
    all.compute_ig(nullptr, labels, 2);
    CHECK(std::isnan(all.ig));
    UL empty(2);
    empty.ig = 5.0;
    empty.compute_ig(nullptr, labels, 2);
    CHECK(empty.ig == 0.0);
    // Rows 0 and 2 both have label 0, which splits the balanced parent perfectly and gives ln 2.
    UL some = sealed_list(3, {0, 2}, {1, 1}, {0, 0});
    some.compute_ig(&all, labels, 2);
    CHECK(some.ig == doctest::Approx(std::log(2.0)));
    UL empty_parent(4);
    // A parent with no rows gives 0 and overwrites the earlier ln 2.
    some.compute_ig(&empty_parent, labels, 2);
    CHECK(some.ig == 0.0);
}

TEST_CASE("pools keep a heap under NaN keys, NaN being the smallest") {
    SUBCASE("K = 1 utility pool") {
        std::vector<PatternEntry> pool;
        double thr = 0.0;
        // The first entry fills a K = 1 pool, so the threshold becomes its utility, 2.
        utility_pool_insert(pool, thr, 1, entry(2.0, 0.1, 1));
        CHECK(thr == 2.0);
        utility_pool_insert(pool, thr, 1, entry(2.0, 0.1, 2));  // equal: rejected
        CHECK(pool.front().items[0] == 1);
        // A strictly larger utility replaces the single entry and lifts the threshold to 3.
        utility_pool_insert(pool, thr, 1, entry(3.0, 0.1, 3));
        CHECK(pool.front().items[0] == 3);
        CHECK(thr == 3.0);
    }
    SUBCASE("IG pool: a pool that is not full takes NaN, a full one rejects it") {
        std::vector<PatternEntry> pool;
        double thr = -std::numeric_limits<double>::infinity();
        ig_pool_insert(pool, thr, 3, entry(1.0, 0.5));
        // The NaN key goes to the heap front as the smallest.
        ig_pool_insert(pool, thr, 3, entry(1.0, kNaN));
        CHECK(pool.size() == 2);
        CHECK(std::isnan(pool.front().ig));
        // The third entry fills the pool, so the threshold becomes the smallest key, which is the
        // NaN.
        ig_pool_insert(pool, thr, 3, entry(1.0, 0.2));
        CHECK(std::isnan(thr));  // full: the smallest key is the NaN
        // A full pool rejects a NaN offer, so exactly one NaN remains.
        ig_pool_insert(pool, thr, 3, entry(1.0, kNaN));
        CHECK(std::count_if(pool.begin(), pool.end(),
                            [](const PatternEntry& e) { return std::isnan(e.ig); }) == 1);
        // Any number ranks above NaN and replaces it.
        ig_pool_insert(pool, thr, 3, entry(1.0, 0.1));
        // After the NaN is replaced, the smallest remaining key is 0.1.
        CHECK(thr == 0.1);
        for (const auto& e : pool) CHECK_FALSE(std::isnan(e.ig));
        ig_pool_insert(pool, thr, 3, entry(1.0, 0.1));  // equal to the threshold: rejected
        // 0.3 evicts 0.1, leaving 0.2, 0.3 and 0.5.
        ig_pool_insert(pool, thr, 3, entry(1.0, 0.3));
        std::vector<double> igs;
        for (const auto& e : pool) igs.push_back(e.ig);
        std::sort(igs.begin(), igs.end());
        CHECK(igs == std::vector<double>{0.2, 0.3, 0.5});
    }
    SUBCASE("a stream with many NaN keys leaves a valid heap") {
        std::vector<PatternEntry> pool;
        double thr = 0.0;
        for (int i = 0; i < 200; ++i) {
            // Every third key is NaN; the others are (i × 37) mod 101.
            const double key = (i % 3 == 0) ? kNaN : static_cast<double>((i * 37) % 101);
            utility_pool_insert(pool, thr, 16, entry(key, 0.0, i));
            // The heap property under UtilityHeapOrder must hold after every single insert, not
            // only at the end.
            CHECK(std::is_heap(pool.begin(), pool.end(), UtilityHeapOrder{}));
        }
        CHECK(pool.size() == 16);
        // NaN >= 85 is false, so this also checks that no NaN key stayed.
        for (const auto& e : pool) CHECK(e.utility >= 85.0);
    }
    SUBCASE("capacity 0 takes nothing") {
        std::vector<PatternEntry> pool;
        double thr = -1.0;
        // Capacities of 0 and below both leave the pool empty and the threshold untouched.
        utility_pool_insert(pool, thr, 0, entry(1.0, 1.0));
        ig_pool_insert(pool, thr, -2, entry(1.0, 1.0));
        CHECK(pool.empty());
        CHECK(thr == -1.0);
    }
}

TEST_CASE("a pool owns its threshold: raised by filling, by a known bar, never by absorbing less") {
    UtilityPool pool(2, 1.5);
    pool.offer({1}, 1.0, 0.1);  // below the starting bar, but the pool is not full
    CHECK(pool.threshold() == 1.5);
    // Filling the pool sets the bar to its smallest utility, 1.0, even though that is below the
    // starting bar of 1.5.
    pool.offer({2}, 4.0, 0.1);
    CHECK(pool.threshold() == 1.0);  // full: the bar is its smallest utility
    pool.raise_threshold(0.5);       // lower: ignored
    CHECK(pool.threshold() == 1.0);
    // A higher value lifts the bar even though the pool's smallest utility is still 1.0.
    pool.raise_threshold(2.0);
    CHECK(pool.threshold() == 2.0);
    // Absorbing offers the other pool's entries in stored order, then empties it.
    UtilityPool other(2, 0.0);
    other.offer({3}, 2.0, 0.1);  // equal to the bar: rejected on absorbing
    other.offer({4}, 3.0, 0.1);
    // Item 3 at 2.0 ties the bar and is rejected. Item 4 at 3.0 evicts item 1, the entry at 1.0,
    // so items 2 and 4 remain.
    pool.absorb(other);
    CHECK(other.size() == 0);
    // release hands the entries back and leaves the pool empty.
    std::vector<PatternEntry> kept = pool.release();
    CHECK(pool.size() == 0);
    std::vector<std::int32_t> items;
    for (const PatternEntry& e : kept) items.push_back(e.items[0]);
    std::sort(items.begin(), items.end());
    CHECK(items == std::vector<std::int32_t>{2, 4});
    // The IG pool ranks by IG, whatever the utility.
    IgPool by_ig(1, -std::numeric_limits<double>::infinity());
    by_ig.offer({5}, 9.0, 0.1);
    // IG 0.2 beats 0.1 and evicts item 5, although item 5's utility is 9.
    by_ig.offer({6}, 1.0, 0.2);
    CHECK(by_ig.entries().front().items[0] == 6);
    CHECK(by_ig.threshold() == 0.2);
}

TEST_CASE("environment switches and whole-string numbers") {
    // Only these words turn a switch off, in any letter case. Anything else is on, including "
    // off" with a leading space.
    for (const char* off : {"0", "false", "No", "OFF", "Disable", "DISABLED"})
        CHECK_FALSE(switch_value_is_on(off));
    for (const char* on : {"1", "true", "yes", "on", "enabled", "whatever", " off"})
        CHECK(switch_value_is_on(on));

    // The whole string must be a number: leading spaces, trailing characters, an empty string and
    // out-of-range values are all refused.
    CHECK(parse_whole_int64("42") == 42);
    CHECK(parse_whole_int64("-7") == -7);
    CHECK_FALSE(parse_whole_int64("12abc"));
    CHECK_FALSE(parse_whole_int64(" 12"));
    CHECK_FALSE(parse_whole_int64(""));
    CHECK_FALSE(parse_whole_int64("99999999999999999999"));
    // The unsigned parser accepts the full 64-bit range, and refuses a sign or one more than
    // UINT64_MAX.
    CHECK(parse_whole_uint64("18446744073709551615") == UINT64_MAX);
    CHECK_FALSE(parse_whole_uint64("-1"));
    CHECK_FALSE(parse_whole_uint64("18446744073709551616"));
    CHECK(parse_whole_double("0.5") == 0.5);
    CHECK(parse_whole_double("1e3") == 1000.0);
    CHECK_FALSE(parse_whole_double("0.5x"));
    CHECK_FALSE(parse_whole_double("."));

    SUBCASE("the first switch that is set decides; empty means the default") {
        ScopedEnv a("VORMIK_EUCS_ENABLE", "off");
        ScopedEnv b("VORMIK_EUCS_ENABLED", "1");
        // ENABLE is read first and set to "off", so ENABLED's "1" is not consulted.
        CHECK_FALSE(read_eucs_settings().wanted);
        ScopedEnv c("VORMIK_EUCS_ENABLE", "");
        // With ENABLE set to the empty string the setting is on again, so an empty value does not
        // count as off.
        CHECK(read_eucs_settings().wanted);
        // A null value unsets ENABLE, leaving ENABLED's "no" to decide.
        ScopedEnv d("VORMIK_EUCS_ENABLE", nullptr);
        ScopedEnv e("VORMIK_EUCS_ENABLED", "no");
        CHECK_FALSE(read_eucs_settings().wanted);
    }
    SUBCASE("limits fall back to their defaults") {
        // Trailing characters, a trailing space and a negative density are each malformed, so each
        // limit keeps its default.
        ScopedEnv a("VORMIK_EUCS_MIN_ITEMS", "12x");
        ScopedEnv b("VORMIK_EUCS_MAX_CELLS", "100 ");
        ScopedEnv c("VORMIK_EUCS_MAX_DENSITY", "-0.5");
        EucsSettings s = read_eucs_settings();
        CHECK(s.min_items == 32);
        CHECK(s.max_cells == 6000000);
        CHECK(s.max_density == 0.2);
        // The argument supplies the density default that a bad variable falls back to.
        CHECK(read_eucs_settings(0.1).max_density == 0.1);
        // 2147483648 does not fit a 32-bit int, so min_items falls back to 32.
        ScopedEnv d("VORMIK_EUCS_MIN_ITEMS", "2147483648");
        CHECK(read_eucs_settings().min_items == 32);
        ScopedEnv e("VORMIK_EUCS_MIN_ITEMS", "0");
        ScopedEnv f("VORMIK_EUCS_MAX_CELLS", "100");
        // Zero items and 100 cells are accepted as given, but "nan" is not a usable density.
        ScopedEnv g("VORMIK_EUCS_MAX_DENSITY", "nan");
        s = read_eucs_settings();
        CHECK(s.min_items == 0);
        CHECK(s.max_cells == 100);
        CHECK(s.max_density == 0.2);
    }
}

TEST_CASE("the generic miner builds the EUCS matrix only when switched on and affordable") {
    // Four columns of two items; rows hold one item of each column.
    std::vector<std::vector<std::int32_t>> rows;
    std::vector<std::vector<double>> utils;
    std::vector<std::int32_t> labels;
    for (int r = 0; r < 40; ++r) {
        std::vector<std::int32_t> row;
        std::vector<double> u;
        for (int c = 0; c < 4; ++c) {
            // Column c holds item 2c + 1 or 2c + 2, chosen by bit c of r, so items run 1 to 8.
            row.push_back(2 * c + 1 + ((r >> c) & 1));
            // Utilities are multiples of 0.125 between 0.125 and 1.
            u.push_back(0.125 * ((r * 7 + c * 3) % 8 + 1));
        }
        rows.push_back(row);
        utils.push_back(u);
        // Label 1 exactly when 5r is divisible by 3, that is, when r is.
        labels.push_back((r * 5) % 3 == 0 ? 1 : 0);
    }
    // Each item's TWU is the sum of the total utilities of the rows that contain it, stored at
    // index item - 1.
    std::vector<double> twu(8, 0.0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        double tu = 0.0;
        for (double v : utils[r]) tu += v;
        for (std::int32_t x : rows[r]) twu[static_cast<std::size_t>(x - 1)] += tu;
    }
    const std::vector<std::int32_t> item_col{0, 0, 1, 1, 2, 2, 3, 3};
    const auto run = [&]() {
        THUIsl miner;
        miner.K = 6;
        miner.L = 3;
        miner.G = 0.0;
        miner.mine(rows, twu, labels, 2, &item_col, nullptr, &utils);
        return miner;
    };
    // Zero minimum items and full density lift both guards, so the switch and the cell limit
    // decide.
    ScopedEnv min_items("VORMIK_EUCS_MIN_ITEMS", "0");
    ScopedEnv density("VORMIK_EUCS_MAX_DENSITY", "1");
    ScopedEnv enable("VORMIK_EUCS_ENABLE", "1");
    const THUIsl on = run();
    CHECK(on.eucs_on);
    // 28 = 8 × 7 / 2 cells, one per unordered pair of the 8 items.
    CHECK(on.eucs.size() == 28);
    // Same-column pairs never co-occur in the matrix.
    CHECK(on.eucs[eucs_cell_index(static_cast<std::size_t>(on.item_pos[1]),
                                  static_cast<std::size_t>(on.item_pos[2]), 8)] == 0.0);
    {
        ScopedEnv off("VORMIK_EUCS_ENABLE", "disabled");
        // Turning the matrix off must leave the top-K unchanged, entry for entry and in the same
        // order.
        const THUIsl plain = run();
        CHECK_FALSE(plain.eucs_on);
        REQUIRE(plain.top.size() == on.top.size());
        for (std::size_t i = 0; i < on.top.size(); ++i) {
            CHECK(plain.top.entries()[i].utility == on.top.entries()[i].utility);
            CHECK(plain.top.entries()[i].items == on.top.entries()[i].items);
        }
    }
    {
        // A limit of 27 cells is one below the 28 the matrix needs.
        ScopedEnv cells("VORMIK_EUCS_MAX_CELLS", "27");
        CHECK_FALSE(run().eucs_on);
    }
    {
        ScopedEnv dense("VORMIK_EUCS_MAX_DENSITY", "0.2");  // each row holds half the items
        CHECK_FALSE(run().eucs_on);
    }
}

TEST_CASE("the bitset-indexed join equals the merge, abandonment included") {
    // Deterministic pseudo-random lists over 300 rows, with negative
    // utilities too, so that the bound does not only fall.
    std::uint64_t state = 12345;
    // Fixed seed, so every run draws the same lists; each draw returns the high bits of the state.
    const auto next = [&]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    };
    const std::size_t n_rows = 300;
    // 300 / 64 + 1 = 5 words, enough for row 299.
    const std::size_t words = n_rows / 64 + 1;
    // Keeps each row with chance keep_per_mille / 1000. It is limited to within's rows when given,
    // and rows come out ascending. ius range from -3/8 to 13/8 and rus from 0 to 2 in quarters.
    const auto random_list = [&](std::int32_t item, std::uint32_t keep_per_mille,
                                 const UL* within) {
        std::vector<std::int32_t> tids;
        std::vector<double> ius;
        std::vector<double> rus;
        for (std::size_t t = 0; t < n_rows; ++t) {
            // The binary search relies on within's tids being ascending, which this same lambda
            // guarantees.
            if (within != nullptr && !std::binary_search(within->tids.begin(), within->tids.end(),
                                                         static_cast<std::int32_t>(t)))
                continue;
            if (next() % 1000 >= keep_per_mille) continue;
            tids.push_back(static_cast<std::int32_t>(t));
            ius.push_back(static_cast<double>(static_cast<int>(next() % 17) - 3) / 8.0);
            rus.push_back(static_cast<double>(next() % 9) / 4.0);
        }
        UL ul(item);
        ul.seal_from_arrays(std::move(tids), std::move(ius), std::move(rus));
        return ul;
    };
    for (int trial = 0; trial < 300; ++trial) {
        const UL P = random_list(1, 700, nullptr);
        // Odd trials draw Px and Py inside P's rows and join with P as prefix; even trials join
        // without a prefix.
        const UL Px = random_list(2, 100 + next() % 800, trial % 2 ? &P : nullptr);
        const UL Py = random_list(3, 100 + next() % 800, trial % 2 ? &P : nullptr);
        std::vector<std::uint64_t> bits(words, 0);
        std::vector<std::uint32_t> rank(words, 0);
        for (const std::int32_t t : Py.tids)
            bits[static_cast<std::size_t>(t) / 64] |= 1ULL << (t % 64);
        // rank[w] counts Py's rows in all words before w; for example, rank[1] is the number of Py
        // rows below 64.
        for (std::size_t w = 1; w < words; ++w)
            rank[w] = rank[w - 1] + static_cast<std::uint32_t>(__builtin_popcountll(bits[w - 1]));
        THUIsl miner;
        // Px's full bound, so the bars below span from never pruning (-1e9) up to the whole bound.
        const double full = Px.sum_iu + Px.sum_ru;
        for (const double floor : {-1e9, full * 0.25, full * 0.5, full * 0.9, full}) {
            miner.top = UtilityPool(miner.K, floor);
            const UL* prefix = trial % 2 ? &P : nullptr;
            for (const bool prune : {false, true}) {
                const UL merged = miner.child_ul(prefix, Px, Py, prune);
                const UL probed = miner.join_lists(prefix, Px, Py, bits.data(), rank.data(), prune);
                CHECK(merged.item == probed.item);
                CHECK(merged.tids == probed.tids);
                CHECK(merged.ius == probed.ius);
                CHECK(merged.rus == probed.rus);
                CHECK(merged.sum_iu == probed.sum_iu);
            }
        }
    }
}
