// The threaded paths of preparation, the miners, the matrix builders and
// tree growth give what one thread gives, bit for bit, at 2 and 4 threads.
// Run under ThreadSanitizer too (scripts/run_tsan.sh), where they are the
// workload that exercises the pool from every caller.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/parallel.hpp"
#include "dense_database.hpp"
#include "matrix/pattern_matrix.hpp"
#include "mining/mine_patterns.hpp"
#include "rpte/tree_builder.hpp"
#include "transactions/prepare_transactions.hpp"

using namespace vormik;

namespace {

constexpr int kThreadCounts[] = {2, 4};

// Compares the bytes rather than the values, so NaNs with the same payload match and 0.0 differs
// from -0.0. An empty pair skips memcmp, whose pointers may then be null.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The patterns in order of utility, then items: the miners return a heap,
// whose layout depends on the order in which threads offered the patterns.
std::vector<PatternEntry> by_utility(std::vector<PatternEntry> patterns) {
    // Ties in utility fall to the item lists, so the order is total and two heaps holding the same
    // patterns sort alike.
    std::sort(patterns.begin(), patterns.end(), [](const PatternEntry& a, const PatternEntry& b) {
        return a.utility != b.utility ? a.utility < b.utility : a.items < b.items;
    });
    return patterns;
}

// `work` run with the calling thread's count set to `threads`.
template <class Work>
auto with_threads(int threads, Work&& work) {
    // The guard lives until `work()` returns, so the whole call runs under the given count.
    const CallingThreadCount count(threads);
    return work();
}

}  // namespace

TEST_CASE("preparation encodes the same database on any number of threads") {
    const std::int64_t n = 6000, p = 12;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::vector<double> X(static_cast<std::size_t>(n * p));
    std::vector<std::int64_t> labels(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) {
        // Labels are 0, 1 or 2. The shift 0.3·label·(c % 4) makes columns 0, 4 and 8 carry no
        // label signal. Column 7 of a label-2 row moves by 1.8.
        labels[static_cast<std::size_t>(r)] = static_cast<std::int64_t>(rng() % 3);
        for (std::int64_t c = 0; c < p; ++c) {
            double v = normal(rng) +
                       0.3 * static_cast<double>(labels[static_cast<std::size_t>(r)] * (c % 4));
            // About one value in 40 is NaN, so missing values pass through every thread count.
            if (rng() % 40 == 0) v = std::nan("");
            // Columns 4 and 9 are rounded to integers, which gives many tied values. A NaN stays
            // NaN.
            if (c % 5 == 4) v = std::round(v);
            X[static_cast<std::size_t>(r * p + c)] = v;
        }
    }
    // X is filled row-major at r*p + c, matching strides p and 1.
    const StridedMatrixView view{X.data(), n, p, p, 1};
    PrepareOptions options;
    options.B = 6;
    const auto prepare = [&] {
        return prepare_transactions_cpp(view, labels.data(), labels.size(), options);
    };
    // The one-thread result is the baseline each larger count must match.
    const TransactionDataCpp one = with_threads(1, prepare);
    for (const int threads : kThreadCounts) {
        CAPTURE(threads);
        const TransactionDataCpp many = with_threads(threads, prepare);
        CHECK(many.transactions == one.transactions);
        // Bitwise equality catches a parallel sum that adds in a different order.
        CHECK(same_bits(many.item_iu, one.item_iu));
        CHECK(same_bits(many.item_twu, one.item_twu));
        REQUIRE(many.transaction_utilities.size() == one.transaction_utilities.size());
        // REQUIRE stops at the first row that differs rather than reporting every row.
        for (std::size_t r = 0; r < one.transaction_utilities.size(); ++r)
            REQUIRE(same_bits(many.transaction_utilities[r], one.transaction_utilities[r]));
    }
}

TEST_CASE("the miners and the matrix builders give the same output on any number of threads") {
    struct Case {
        std::size_t rows;
        std::int32_t cols, bins, K;
    };
    // Above 32 and 64 promising items: the parallel pair and triplet loops.
    for (const Case c : {Case{2000, 12, 4, 300}, Case{1500, 20, 4, 600}}) {
        const TransactionDataCpp td = dense_database(3, c.rows, c.cols, c.bins, true);
        std::vector<std::int32_t> labels(c.rows);
        // r*7 % 3 cycles 0, 1, 2 (r = 3 gives 21 % 3 = 0), so the classes are balanced.
        for (std::size_t r = 0; r < c.rows; ++r) labels[r] = static_cast<std::int32_t>(r * 7 % 3);
        for (const std::int32_t L : {1, 2, 3, 4}) {  // 4: the generic miner
            CAPTURE(c.rows);
            CAPTURE(L);
            const auto mine = [&] { return mine_patterns_cpp(td, labels, 3, c.K, L, 0.0, 0.0); };
            const std::vector<PatternEntry> one = with_threads(1, mine);
            // Both builders take the one-thread patterns, so only their own threading varies.
            const CooMatrix coo = with_threads(1, [&] { return build_train_matrix_cpp(td, one); });
            const CsrMatrix csr =
                with_threads(1, [&] { return build_train_matrix_csr_cpp(td, one); });
            for (const int threads : kThreadCounts) {
                CAPTURE(threads);
                // Both sides are sorted first because the heap layout depends on thread timing.
                CHECK(same_patterns(by_utility(one), by_utility(with_threads(threads, mine))));
                const CooMatrix coo_many =
                    with_threads(threads, [&] { return build_train_matrix_cpp(td, one); });
                CHECK(coo_many.rows == coo.rows);
                CHECK(coo_many.cols == coo.cols);
                const CsrMatrix csr_many =
                    with_threads(threads, [&] { return build_train_matrix_csr_cpp(td, one); });
                // Only the 32-bit index arrays are compared.
                CHECK(csr_many.index_bits == csr.index_bits);
                CHECK(csr_many.index32.indptr == csr.index32.indptr);
                CHECK(csr_many.index32.indices == csr.index32.indices);
            }
        }
    }
}

TEST_CASE("tree growth grows the same tree on any number of threads") {
    // An XOR of two columns beside noise columns: greedy growth stalls at the
    // root, so the lookahead and the raw pair search run too.
    const std::int64_t n = 4000, p = 6;
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> X(static_cast<std::size_t>(n * p));
    std::vector<std::int8_t> labels(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) {
        for (std::int64_t c = 0; c < p; ++c) X[static_cast<std::size_t>(r * p + c)] = unit(rng);
        // The label is the XOR of the signs of columns 0 and 1, so neither column alone splits it.
        const bool xor_label = (X[static_cast<std::size_t>(r * p)] > 0) !=
                               (X[static_cast<std::size_t>(r * p + 1)] > 0);
        labels[static_cast<std::size_t>(r)] =
            static_cast<std::int8_t>(rng() % 10 == 0 ? !xor_label : xor_label);
    }
    rpte::GrowInputs inputs;
    inputs.X = X.data();
    inputs.n_rows = n;
    inputs.n_cols = p;
    inputs.labels = labels.data();
    inputs.n_labels = n;
    for (std::int64_t r = 0; r < n; ++r)
        (r % 2 == 0 ? inputs.grow_rows : inputs.probe_rows).push_back(r);
    for (std::int32_t c = 0; c < p; ++c) {
        inputs.eligible_columns.push_back(c);
        inputs.raw_indices.push_back(c);
        // Each column is its own single owner.
        inputs.owner_by_column.push_back({c});
    }
    inputs.roots = {0, 1, 2};
    const rpte::TreeHyperparams params;
    // Inputs are checked once, before any run, so a bad setup fails here and not inside the
    // threaded calls.
    rpte::check_grow_inputs(inputs, params);
    const auto grow = [&] { return rpte::grow_tree(inputs, params); };
    const rpte::FittedTree one = with_threads(1, grow);
    REQUIRE(one.is_fitted);
    // More than three nodes shows that growth went past the root despite the XOR.
    REQUIRE(one.nodes.size() > 3);
    for (const int threads : kThreadCounts) {
        CAPTURE(threads);
        const rpte::FittedTree many = with_threads(threads, grow);
        REQUIRE(many.nodes.size() == one.nodes.size());
        for (std::size_t i = 0; i < one.nodes.size(); ++i) {
            CAPTURE(i);
            CHECK(many.nodes[i].feature_index == one.nodes[i].feature_index);
            // Thresholds are compared bitwise, like the other doubles in this file.
            CHECK(std::memcmp(&many.nodes[i].threshold, &one.nodes[i].threshold, sizeof(double)) ==
                  0);
            CHECK(many.nodes[i].left == one.nodes[i].left);
            CHECK(many.nodes[i].grow_rows == one.nodes[i].grow_rows);
            CHECK(many.nodes[i].probe_rows == one.nodes[i].probe_rows);
        }
        CHECK(many.leaf_nodes == one.leaf_nodes);
        // The growth log is compared only by length.
        CHECK(many.growth_log.size() == one.growth_log.size());
    }
}
