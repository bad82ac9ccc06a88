// The L=2 and L=3 hot paths find pair and triplet rows by one of three
// methods, chosen by the size of the data. Each must give the same patterns,
// in the same order, bit for bit.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/parallel.hpp"
#include "dense_database.hpp"
#include "env_guard.hpp"
#include "mining/mine_patterns.hpp"
#include "transactions/transaction_data.hpp"

using namespace vormik;

TEST_CASE("the L=2 and L=3 methods give the same patterns") {
    const int before = thread_setting();
    set_thread_setting(1);
    struct Case {
        std::size_t rows;
        std::int32_t cols, bins, K;
        double G;
        bool jitter, labels_out_of_range, eucs;
        bool longest_mined;  // the longest patterns reach the top K
        bool negative = false;
    };
    const Case cases[] = {
        {300, 6, 3, 40, 0.0, false, false, false, false},
        {300, 6, 3, 400, 0.0, true, false, false, true},    // low threshold: triplets are summed
        {500, 8, 5, 2000, 0.001, true, true, false, true},  // G > 0, labels beyond n_cls and -1
        {500, 8, 5, 150, 0.0, false, false, true,
         false},  // the TWU matrix skips pairs and triplets
        {2000, 12, 4, 300, 0.0, true, false, false, false},  // above 32 items: the parallel loops
        {1500, 20, 4, 600, 0.0, true, false, true, false},   // above 64 items
        {200, 4, 2, 5000, 0.0, false, true, true, true},
        {400, 9, 3, 100, 0.0, true, false, true, false, true},
    };
    for (const Case& c : cases) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            CAPTURE(c.rows);
            CAPTURE(c.K);
            CAPTURE(seed);
            ScopedEnv eucs_density("VORMIK_EUCS_MAX_DENSITY", c.eucs ? "1" : nullptr);
            ScopedEnv eucs_items("VORMIK_EUCS_MIN_ITEMS", c.eucs ? "0" : nullptr);
            const TransactionDataCpp td =
                dense_database(seed, c.rows, c.cols, c.bins, c.jitter, c.negative);
            std::mt19937 rng(seed + 100);
            std::vector<std::int32_t> labels(c.rows);
            for (std::int32_t& y : labels) y = static_cast<std::int32_t>(rng() % 3);
            if (c.labels_out_of_range)
                for (std::size_t r = 0; r < labels.size(); r += 5) labels[r] = r % 2 == 0 ? 7 : -1;
            for (const int L : {2, 3}) {
                CAPTURE(L);
                const auto mine = L == 2 ? mine_patterns_l2_with : mine_patterns_l3_with;
                const auto lists = mine(td, labels, 3, c.K, c.G, 0.0, PairMethod::row_lists);
                std::size_t longest = 0;
                for (const PatternEntry& e : lists) longest = std::max(longest, e.items.size());
                if (c.longest_mined) CHECK(longest == static_cast<std::size_t>(L));
                for (const PairMethod method :
                     {PairMethod::pair_statistics, PairMethod::bitmaps, PairMethod::automatic}) {
                    CAPTURE(static_cast<int>(method));
                    CHECK(same_patterns(lists, mine(td, labels, 3, c.K, c.G, 0.0, method)));
                }
            }
        }
    }
    set_thread_setting(before);
}
