/*
 * Unit tests for the TransactionDataCpp lookups: bin-to-item ids through the dense table with a
 * keyed fallback, utility precedence, and the NaN ordering of RIU thresholds.
 */
#include <doctest/doctest.h>

#include <cmath>
#include <limits>

#include "transactions/transaction_data.hpp"

using namespace vormik;

TEST_CASE("item_id_for_bin reads the dense table and falls back to bn2id") {
    TransactionDataCpp td;
    td.bin_item_table = {{0, 1, 2}};
    td.bn2id = {{10000, 1}, {20000, 2}, {50000, 7}, {-10000, 9}};
    CHECK(td.item_id_for_bin(1, 0) == 1);
    CHECK(td.item_id_for_bin(0, 0) == 0);
    CHECK(td.item_id_for_bin(5, 0) == 7);  // beyond the table: key 50000
    // Bin 4 is past the three-entry table and has no key, so it gives 0.
    CHECK(td.item_id_for_bin(4, 0) == 0);
    CHECK(td.item_id_for_bin(-1, 0) == 9);  // negative: key -10000
    // Column 3 has no row in the table and no key, so it gives 0.
    CHECK(td.item_id_for_bin(1, 3) == 0);
    // A key beyond 32 bits cannot exist and must not wrap onto another one.
    CHECK(td.item_id_for_bin(std::numeric_limits<int>::max(), 0) == 0);
}

TEST_CASE("utility_at prefers per-row utilities, then item_iu") {
    TransactionDataCpp td;
    td.item_iu = {0.25, 0.5};
    td.transaction_utilities = {{3.0}};
    CHECK(td.utility_at(0, 0, 2) == 3.0);
    CHECK(td.utility_at(0, 1, 2) == 0.5);
    // Row 4 has no per-row utilities. Going by these results, last argument 1 reads item_iu[0]; 0
    // and 3 find nothing and give 0.
    CHECK(td.utility_at(4, 0, 1) == 0.25);
    CHECK(td.utility_at(4, 0, 0) == 0.0);
    CHECK(td.utility_at(4, 0, 3) == 0.0);
}

TEST_CASE("riu_thresh orders NaN below every number") {
    TransactionDataCpp td;
    td.RIU = {std::numeric_limits<double>::quiet_NaN(), 3.0, 1.0, 2.0};
    // Sorted descending with NaN last (3, 2, 1, NaN), k = 1 gives 3 and k = 3 gives 1.
    CHECK(td.riu_thresh(1) == 3.0);
    CHECK(td.riu_thresh(3) == 1.0);
    CHECK(std::isnan(td.riu_thresh(4)));
    CHECK(std::isnan(td.riu_thresh(100)));
}
