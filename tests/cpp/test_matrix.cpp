/*
 * Tests the sparse-matrix side: choosing 32- or 64-bit CSR indices, converting COO coordinates to
 * CSR, building the pattern matrix, and mapping new rows onto the training bins. pattern wraps an
 * item list in a PatternEntry. worked_example_td is a small prepared database for the new-row
 * cases. For the pattern matrix, the COO builder followed by csr_from_coo serves as the reference
 * the direct CSR builder must match.
 */
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/new_rows.hpp"
#include "matrix/pattern_matrix.hpp"
#include "matrix/sparse_index.hpp"

using namespace vormik;

namespace {

using Ints = std::vector<std::int32_t>;

// Adding 1 to these constants lands just past the 32-bit range; dividing lands inside the
// address-range limits.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Only the items are set; every other PatternEntry field keeps its default.
PatternEntry pattern(Ints items) {
    PatternEntry entry;
    entry.items = std::move(items);
    return entry;
}

// The prepared database of the four-row worked example: one numeric column
// x = [0, 1, 2, 3] cut at 0.5 (scaled), items 1 and 2 for its two bins.
TransactionDataCpp worked_example_td() {
    // With col_min 0 and col_range 3, the test below maps raw 0.5 and -5.0 to item 1, raw 2.9 to
    // item 2 and NaN to the -1 marker.
    TransactionDataCpp td;
    td.transactions = {{1}, {1}, {2}, {2}};
    td.item_iu = {0.5, 1.0};
    td.item_col = {0, 0};
    td.nb_col = {2};
    td.all_edges = {{0.0, 0.5, 1.0}};
    td.col_min = {0.0};
    td.col_range = {3.0};
    td.is_cat_v = {false};
    td.is_int_v = {false};
    td.is_precoded_v = {false};
    td.cat_categories = {{}};
    td.bn2id = {{10000, 1}, {20000, 2}};
    td.bin_item_table = {{0, 1, 2}};
    return td;
}

}  // namespace

// 32 bits are chosen while rows, columns and nnz all fit INT32_MAX. Going one past on any of the
// three switches to 64.
TEST_CASE("csr_index_bits picks 32 bits while every count fits") {
    CHECK(csr_index_bits(0, 0, 0, 64) == 32);
    CHECK(csr_index_bits(kInt32Max, kInt32Max, static_cast<std::uint64_t>(kInt32Max), 64) == 32);
    CHECK(csr_index_bits(kInt32Max + 1, 3, 0, 64) == 64);
    CHECK(csr_index_bits(3, kInt32Max + 1, 0, 64) == 64);
    CHECK(csr_index_bits(3, 3, static_cast<std::uint64_t>(kInt32Max) + 1, 64) == 64);
    // In a 32-bit process the 32-bit arrays must fit half the address range.
    CHECK(csr_index_bits(kInt32Max / 4 - 1, 3, static_cast<std::uint64_t>(kInt32Max / 4), 32) ==
          32);
}

// The invalid cases fail in order. {3, -1, 0, 7} has both a negative size and a bad address width,
// and it reports the size.
TEST_CASE("csr_index_bits errors, in order") {
    struct Case {
        std::int64_t n_rows, n_cols;
        std::uint64_t nnz;
        unsigned address_bits;
        const char* message;
    };
    const Case invalid[] = {
        {-1, 3, 0, 64, "CSR dimensions must be nonnegative"},
        {3, -1, 0, 7, "CSR dimensions must be nonnegative"},
        {3, 3, 0, 16, "Address width must be 32 or 64"},
    };
    for (const Case& c : invalid)
        CHECK_THROWS_WITH_AS(csr_index_bits(c.n_rows, c.n_cols, c.nnz, c.address_bits), c.message,
                             std::invalid_argument);
    // The overflow cases: an index width that a 32-bit process cannot use, and index arrays too
    // large for a 32-bit or a 64-bit address range, driven by either the row count or nnz.
    const Case overflow[] = {
        {kInt32Max + 1, 3, 0, 32, "CSR structure requires 64-bit indexing in a 64-bit process"},
        {kInt32Max / 4, 3, 0, 32, "CSR index arrays exceed the process address range"},
        {3, 3, static_cast<std::uint64_t>(kInt32Max / 4) + 1, 32,
         "CSR index arrays exceed the process address range"},
        {kInt64Max / 8, 3, 0, 64, "CSR index arrays exceed the process address range"},
        {3, 3, static_cast<std::uint64_t>(kInt64Max / 8) + 1, 64,
         "CSR index arrays exceed the process address range"},
    };
    for (const Case& c : overflow)
        CHECK_THROWS_WITH_AS(csr_index_bits(c.n_rows, c.n_cols, c.nnz, c.address_bits), c.message,
                             std::overflow_error);
}

TEST_CASE("csr_from_coo: worked example, empty inputs and row sorting") {
    // The coordinates are (1,2), (0,1) and (1,0) in a 3x3 matrix. Row 0 holds column 1, row 1
    // holds columns 0 and 2, and row 2 is empty, giving indptr 0,1,3,3. Columns come out sorted
    // within each row.
    const CsrMatrix csr = csr_from_coo({1, 0, 1}, {2, 1, 0}, 3, 3);
    CHECK(csr.index_bits == 32);
    CHECK(csr.index32.indptr == Ints{0, 1, 3, 3});
    CHECK(csr.index32.indices == Ints{1, 0, 2});

    // With no coordinates, indptr is still n_rows + 1 zeros, and just {0} when there are no rows.
    const CsrMatrix empty = csr_from_coo({}, {}, 4, 2);
    CHECK(empty.index32.indptr == Ints{0, 0, 0, 0, 0});
    CHECK(empty.index32.indices.empty());

    const CsrMatrix no_rows = csr_from_coo({}, {}, 0, 5);
    CHECK(no_rows.index32.indptr == Ints{0});

    // Input order grouped by thread rather than by pattern: rows still come
    // out sorted; duplicates are kept.
    const CsrMatrix shuffled = csr_from_coo({0, 2, 0, 0, 2, 0}, {5, 1, 0, 3, 0, 3}, 3, 6);
    CHECK(shuffled.index32.indptr == Ints{0, 4, 4, 6});
    CHECK(shuffled.index32.indices == Ints{0, 3, 3, 5, 0, 1});
}

TEST_CASE("csr_from_coo switches to 64-bit indices for a wide column range") {
    // A column count of INT32_MAX + 1 forces 64-bit indices even for two entries, and the 32-bit
    // arrays stay empty.
    const CsrMatrix csr = csr_from_coo({0, 1}, {1, 0}, 2, kInt32Max + 1);
    CHECK(csr.index_bits == 64);
    CHECK(csr.index32.indptr.empty());
    CHECK(csr.index64.indptr == std::vector<std::int64_t>{0, 1, 2});
    CHECK(csr.index64.indices == std::vector<std::int64_t>{1, 0});
}

TEST_CASE("csr_from_coo_typed errors") {
    // The checks run in order: equal lengths, nonnegative sizes, index width, then each
    // coordinate's bounds. A negative row fails the same way as one past the end, for both index
    // types.
    CHECK_THROWS_WITH_AS(csr_from_coo_typed<std::int32_t>({0, 1}, {0}, 2, 2),
                         "COO row/column vectors must have equal length", std::invalid_argument);
    CHECK_THROWS_WITH_AS(csr_from_coo_typed<std::int32_t>({}, {}, -1, 2),
                         "CSR dimensions must be nonnegative", std::invalid_argument);
    CHECK_THROWS_WITH_AS(csr_from_coo_typed<std::int32_t>({}, {}, 2, kInt32Max + 1),
                         "CSR structure exceeds the selected index width", std::overflow_error);
    CHECK_THROWS_WITH_AS(csr_from_coo_typed<std::int32_t>({0, 3}, {0, 0}, 3, 2),
                         "COO row out of CSR bounds", std::out_of_range);
    CHECK_THROWS_WITH_AS(csr_from_coo_typed<std::int64_t>({0, -1}, {0, 0}, 3, 2),
                         "COO row out of CSR bounds", std::out_of_range);
    CHECK_THROWS_WITH_AS(csr_from_coo_typed<std::int32_t>({0, 1}, {0, -1}, 3, 2),
                         "COO column out of CSR bounds", std::out_of_range);
    CHECK_THROWS_WITH_AS(csr_from_coo_typed<std::int32_t>({0, 1}, {0, 2}, 3, 2),
                         "COO column out of CSR bounds", std::out_of_range);
    // Each coordinate's row is checked before its column.
    CHECK_THROWS_WITH_AS(csr_from_coo_typed<std::int32_t>({5, 0}, {9, 0}, 3, 2),
                         "COO row out of CSR bounds", std::out_of_range);
}

// Only transactions 0 and 1 count when n_rows is 2. Output is pattern-major. The empty pattern
// matches every row, the marker row included. An n_rows of 100 covers all four transactions, and
// zero or negative n_rows, like an empty pattern list, yields no entries.
TEST_CASE("build_matrix_cpp uses only the first n_rows transactions") {
    const std::vector<Ints> transactions = {{1, 2}, {2}, {-1}, {1, 2, 3}};
    const std::vector<PatternEntry> patterns = {pattern({2}), pattern({1, 2}), pattern({})};
    const CooMatrix two = build_matrix_cpp(transactions, patterns, 2);
    CHECK(two.rows == Ints{0, 1, 0, 0, 1});
    CHECK(two.cols == Ints{0, 0, 1, 2, 2});
    const CooMatrix all = build_matrix_cpp(transactions, patterns, 100);
    CHECK(all.rows == Ints{0, 1, 3, 0, 3, 0, 1, 2, 3});
    CHECK(all.cols == Ints{0, 0, 0, 1, 1, 2, 2, 2, 2});
    CHECK(build_matrix_cpp(transactions, patterns, 0).rows.empty());
    CHECK(build_matrix_cpp(transactions, patterns, -3).rows.empty());
    CHECK(build_matrix_cpp(transactions, {}, 4).rows.empty());
}

TEST_CASE("the CSR build equals the conversion of the COO build") {
    // Enough cells for the parallel path; items spread so that patterns of
    // one to three items have varied supports.
    std::vector<Ints> transactions(3000);
    // Item i is put in row r when (r*7 + i*13) is divisible by i % 5 + 2. A row left with no items
    // gets the -1 marker.
    for (std::int32_t r = 0; r < 3000; ++r) {
        for (std::int32_t item = 1; item <= 40; ++item)
            if ((r * 7 + item * 13) % (item % 5 + 2) == 0) transactions[r].push_back(item);
        if (transactions[r].empty()) transactions[r] = {-1};
    }
    std::vector<PatternEntry> patterns;
    for (std::int32_t a = 1; a <= 40; ++a) {
        patterns.push_back(pattern({a}));
        patterns.push_back(pattern({a, a % 40 + 1}));
        patterns.push_back(pattern({a % 7 + 1, a, a % 11 + 3}));
    }
    // The empty pattern fills its whole column. No transaction holds item 41, so that column stays
    // empty.
    patterns.push_back(pattern({}));
    patterns.push_back(pattern({41}));
    const CooMatrix coo = build_matrix_cpp(transactions, patterns, 3000);
    const CsrMatrix expected =
        csr_from_coo(coo.rows, coo.cols, 3000, static_cast<std::int64_t>(patterns.size()));
    // Several row counts, down to one row, must all match the reference.
    for (const int n_rows : {3000, 2999, 64, 1}) {
        const CooMatrix part = build_matrix_cpp(transactions, patterns, n_rows);
        const CsrMatrix want =
            csr_from_coo(part.rows, part.cols, n_rows, static_cast<std::int64_t>(patterns.size()));
        const CsrMatrix direct = build_matrix_csr_cpp(transactions, patterns, n_rows);
        CHECK(direct.index_bits == 32);
        CHECK(direct.index32.indptr == want.index32.indptr);
        CHECK(direct.index32.indices == want.index32.indices);
    }
    // The conversion keeps every COO coordinate, with none merged.
    CHECK(expected.index32.indices.size() == coo.rows.size());
    // Pattern-major order on every path.
    bool pattern_major = true;
    // Every COO entry must be strictly after the one before it, by column first and then by row.
    for (std::size_t k = 1; k < coo.rows.size(); ++k)
        pattern_major =
            pattern_major && (coo.cols[k - 1] < coo.cols[k] ||
                              (coo.cols[k - 1] == coo.cols[k] && coo.rows[k - 1] < coo.rows[k]));
    CHECK(pattern_major);
}

TEST_CASE("test rows map onto the training bins (worked example)") {
    const TransactionDataCpp td = worked_example_td();
    const double values[] = {0.5, 2.9, std::nan(""), -5.0};
    const NewRowTransactions rows = map_new_rows_cpp(contiguous_view(values, 4, 1), td, {}, {});
    CHECK(rows.transaction(0) == Ints{1});
    CHECK(rows.transaction(1) == Ints{2});
    CHECK(rows.transaction(2) == Ints{-1});
    CHECK(rows.transaction(3) == Ints{1});
    // Pattern {1} hits rows 0 and 3 and {2} hits row 1. {1,2} and the NaN row match nothing.
    const CooMatrix coo = build_test_matrix_cpp(contiguous_view(values, 4, 1), td, {}, {},
                                                {pattern({1}), pattern({2}), pattern({1, 2})});
    CHECK(coo.rows == Ints{0, 3, 1});
    CHECK(coo.cols == Ints{0, 0, 1});
}

TEST_CASE("test rows need a prepared database of the same width") {
    const double values[] = {1.0, 2.0};
    TransactionDataCpp bare;
    // A database holding only transactions lacks the per-column binning state and is refused.
    bare.transactions = {{1}};
    CHECK_THROWS_WITH_AS(map_new_rows_cpp(contiguous_view(values, 1, 2), bare, {}, {}),
                         "td has no per-column binning state (built from transactions); the test "
                         "matrix needs a prepared TransactionDataCpp",
                         std::invalid_argument);
    TransactionDataCpp torn = worked_example_td();
    // With the edges cleared, the state check fails for a one-column table.
    torn.all_edges.clear();
    CHECK_THROWS_AS(check_new_row_binning_state(torn, 1), std::invalid_argument);
    // A two-column input against the one-column training data fails on width.
    CHECK_THROWS_WITH_AS(
        map_new_rows_cpp(contiguous_view(values, 1, 2), worked_example_td(), {}, {}),
        "X_raw has 2 columns but the training data had 1", std::invalid_argument);
}
