// Tree kernels that Python cannot reach directly: the chi-square routines,
// the threshold helpers, the branch kernels, the kept-column scorings of the
// lookahead, the pair value and the pair sampling. Reference values of the chi-square routines were
// computed with SciPy 1.18 (scipy.stats.chi2.isf, scipy.special.gammaincc and gammaln).
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "rpte/chi2.hpp"
#include "rpte/child_bit_counts.hpp"
#include "rpte/kept_gains.hpp"
#include "rpte/pair_value.hpp"
#include "rpte/partition_kernels.hpp"
#include "rpte/raw_pair_search.hpp"
#include "rpte/split_thresholds.hpp"

using namespace vormik;

namespace {

// Checks the tree kernels against known numbers and against simpler kernels computed in place. The
// chi-square quantile, the upper incomplete gamma function and the log gamma function are compared
// with tabulated values under a relative tolerance. The threshold helpers, branch scores, pair
// values and pair sampling are checked on small hand-built inputs whose answers can be traced by
// hand. The larger cases build random data from fixed seeds, so every run sees the same inputs,
// and require the faster kernels to agree exactly with the plain ones. The NaN and infinity
// constants, the tolerance helper, the random leaf builder and the ranking helper are shared by
// these cases.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Relative tolerance scaled by the wanted value: for want 50.84 and relative 1e-9 a difference up
// to about 5.1e-8 passes. When want is 0 the bound is 0, so only an exact match passes.
bool close(double got, double want, double relative) {
    return std::fabs(got - want) <= relative * std::fabs(want);
}

struct QuantileCase {
    double df;
    double target;
    double quantile;
};

}  // namespace

TEST_CASE("chi2::isf matches the reference quantiles for the grower's degrees of freedom") {
    const double targets[10] = {1e-12, 1e-9, 1e-6, 1e-4, 1e-3, 0.01, 0.05, 0.1, 0.25, 0.5};
    const double dfs[5] = {1, 2, 3, 4, 7};
    const double quantiles[5][10] = {
        {50.844127911818155, 37.324893051362324, 23.928126976934827, 15.136705226623397,
         10.827566170662733, 6.634896601021217, 3.8414588206941285, 2.70554345409542,
         1.3233036969314478, 0.4549364231195724},
        {55.262042231857095, 41.44653167389282, 27.631021115928547, 18.420680743952364,
         13.815510557964274, 9.210340371976182, 5.991464547107983, 4.605170185988092,
         2.7725887222397816, 1.386294361119891},
        {58.919755683202155, 44.841275330562404, 30.664849706213598, 21.10751346616021,
         16.26623619623813, 11.344866730144368, 7.814727903251178, 6.2513886311703235,
         4.108344935632312, 2.3659738843753377},
        {62.1997463915383, 47.87945573114794, 33.37684158171984, 23.512742444990838,
         18.466826952903173, 13.276704135987625, 9.487729036781158, 7.779440339734858,
         5.385269057779391, 3.3566939800333224},
        {70.83842825582607, 55.87478101282902, 40.521831234179864, 29.877503909224902,
         24.321886347856854, 18.475306906582365, 14.067140449340167, 12.01703662378053,
         9.037147547908141, 6.345811195521515},
    };
    // CAPTURE prints df and target only when a CHECK in the loop fails, which names the failing
    // cell of the grid.
    for (int d = 0; d < 5; ++d) {
        for (int t = 0; t < 10; ++t) {
            CAPTURE(dfs[d]);
            CAPTURE(targets[t]);
            CHECK(close(chi2::isf(targets[t], dfs[d]), quantiles[d][t], 1e-9));
        }
    }
}

// Same layout as the previous table, with targets far down to 1e-300. For df 2 the row still
// equals -2 ln(target), so 1e-300 gives 600 ln 10 = 1381.55.
TEST_CASE("chi2::isf converges in the far tail, down to the grower's smallest target") {
    // Newton's step on the survival function advances about two units a
    // round there, far too slowly to reach these quantiles in 200 rounds.
    const double targets[5] = {1e-20, 1e-50, 1e-100, 1e-200, 1e-300};
    const double dfs[5] = {1, 2, 3, 4, 7};
    const double quantiles[5][5] = {
        {87.16173342690982, 224.3847483187965, 453.9430822387989, 913.7627007858805,
         1373.8726312223944},
        {92.10340371976183, 230.25850929940455, 460.5170185988091, 921.0340371976183,
         1381.5510557964274},
        {96.23912393809381, 235.27613356172455, 466.2143575712913, 927.4170108566861,
         1388.3367738546858},
        {99.9663959741815, 239.84884075028145, 471.4508203238483, 933.3295406707144,
         1394.6484227587052},
        {109.82144367398818, 252.07929108027062, 485.59684328569676, 949.4563396707764,
         1411.9541071446035},
    };
    for (int d = 0; d < 5; ++d) {
        for (int t = 0; t < 5; ++t) {
            CAPTURE(dfs[d]);
            CAPTURE(targets[t]);
            CHECK(close(chi2::isf(targets[t], dfs[d]), quantiles[d][t], 1e-9));
        }
    }
    // The grower's upper clamp.
    CHECK(chi2::isf(0.999999, 1) > 0.0);
    // The chi-square survival at x with k degrees of freedom is gamma_q(k/2, x/2), so for df 1 the
    // quantile fed back with a = 0.5 must give back the target within 1e-12.
    CHECK(close(chi2::detail::gamma_q(0.5, chi2::isf(0.999999, 1) / 2), 0.999999, 1e-12));
}

// Both the exception type and its exact message are checked, so changing the text breaks these
// cases. A NaN df must be refused like zero and negative values.
TEST_CASE("chi2::isf refuses df and targets outside their domains") {
    for (const double df : {0.0, -1.0, kNaN})
        CHECK_THROWS_WITH_AS(chi2::isf(0.5, df), "chi2.isf: df must be positive.",
                             std::invalid_argument);
    // The interval is open: 0 and 1 themselves are refused, as well as values outside it and NaN.
    for (const double target : {0.0, 1.0, -0.5, 2.0, kNaN})
        CHECK_THROWS_WITH_AS(chi2::isf(target, 3), "chi2.isf: target_sf must be in (0, 1).",
                             std::invalid_argument);
}

// Cases cover small x, the bulk and far tails down to about 1e-263, all under a relative
// tolerance, so tiny results must be accurate in their leading digits. The first case uses x =
// 1.920729, half of the df 1 quantile 3.8414588 at 0.05, so Q is about 0.05.
TEST_CASE("gamma_q matches the regularised upper incomplete gamma function") {
    struct Case {
        double a, x, q;
    };
    const Case cases[] = {
        {0.5, 1.920729, 0.050000024472662934}, {0.5, 0.1, 0.6547208460185768},
        {0.5, 3.0, 0.014305878435429641},      {0.5, 25.0, 1.537459794428033e-12},
        {1.5, 0.7, 0.7055347312040912},        {1.5, 2.4, 0.1870417489049077},
        {1.5, 40.0, 3.0692774861724164e-17},   {3.5, 1.0, 0.9598403687301016},
        {3.5, 4.4, 0.26733602001737816},       {3.5, 9.0, 0.011970002354029556},
        {3.5, 300.0, 2.4350307908745613e-125}, {0.5, 600.0, 6.099568814808675e-263},
    };
    for (const Case& c : cases) {
        CAPTURE(c.a);
        CAPTURE(c.x);
        CHECK(close(chi2::detail::gamma_q(c.a, c.x), c.q, 1e-11));
    }
    // At x = 0 the result must be exactly 1 for every a, compared with ==, not within a tolerance.
    for (const double a : {0.5, 1.5, 3.5, 40.0}) CHECK(chi2::detail::gamma_q(a, 0.0) == 1.0);
    // a must be strictly positive; a = 0 is refused with the same message as a negative x below.
    CHECK_THROWS_WITH_AS(chi2::detail::gamma_q(0, 1), "gamma_q: require a > 0, x >= 0.",
                         std::invalid_argument);
    CHECK_THROWS_WITH_AS(chi2::detail::gamma_q(1, -0.5), "gamma_q: require a > 0, x >= 0.",
                         std::invalid_argument);
}

TEST_CASE("log_gamma") {
    // Gamma(1) = Gamma(2) = 1, so the log is 0; an absolute bound is used because close() with
    // want 0 would demand an exact zero.
    CHECK(std::fabs(chi2::detail::log_gamma(1.0)) < 1e-14);
    CHECK(std::fabs(chi2::detail::log_gamma(2.0)) < 1e-14);
    // Gamma(0.5) equals the square root of pi, giving a closed-form reference.
    CHECK(close(chi2::detail::log_gamma(0.5), std::log(std::sqrt(3.14159265358979323846)), 1e-14));
    struct Case {
        double x, value;
    };
    // Points run from below 1 (0.1) to 100, checked to a relative 1e-12.
    const Case cases[] = {{0.1, 2.252712651734206},  {1.5, -0.12078223763524526},
                          {2.5, 0.2846828704729192}, {3.5, 1.2009736023470743},
                          {7.0, 6.579251212010101},  {12.3, 18.238983407092245},
                          {100.0, 359.1342053695754}};
    for (const Case& c : cases) CHECK(close(chi2::detail::log_gamma(c.x), c.value, 1e-12));
}

TEST_CASE("candidate_thresholds") {
    using rpte_core::candidate_thresholds;
    // Sorting {3, 1, 2, 2} gives the distinct values 1, 2, 3, so there are only two midpoints; a
    // cap of 5 above that count returns both.
    CHECK(candidate_thresholds({3, 1, 2, 2}, 5) == std::vector<double>{1.5, 2.5});
    CHECK(candidate_thresholds({3, 1, 2, 2}, 1) == std::vector<double>{1.5});
    // A cap of zero or below yields no thresholds.
    CHECK(candidate_thresholds({3, 1, 2, 2}, 0).empty());
    CHECK(candidate_thresholds({3, 1, 2, 2}, -4).empty());
    // Eight midpoints 0.5 to 7.5 with a cap of 3 give the first, a middle and the last midpoint.
    CHECK(candidate_thresholds({0, 1, 2, 3, 4, 5, 6, 7, 8}, 3) ==
          std::vector<double>{0.5, 4.5, 7.5});
    // A constant column and an empty column have no midpoint, so the result is empty whatever the
    // cap.
    CHECK(candidate_thresholds({4, 4, 4}, 7).empty());
    CHECK(candidate_thresholds({}, 7).empty());
    // Two of four picks land on the same position (round(1.5) = 2, round(2) = 2 ... of 4
    // midpoints).
    CHECK(candidate_thresholds({0, 1, 2, 3}, 2) == std::vector<double>{0.5, 2.5});
    // Two midpoints with a cap of 1 keep the lower one, 0.5.
    CHECK(candidate_thresholds({0, 1, 2}, 1) == std::vector<double>{0.5});
    // NaN is dropped before sorting, wherever it stands.
    CHECK(candidate_thresholds({kNaN, 3, kNaN, 1, 2, kNaN}, 5) == std::vector<double>{1.5, 2.5});
    // With every value NaN nothing is left after dropping them, so the result is empty.
    CHECK(candidate_thresholds({kNaN, kNaN}, 5).empty());
}

TEST_CASE("binary_or_median_threshold") {
    using rpte_core::binary_or_median_threshold;
    // A column of only 0 and 1 gets the threshold 0.5 rather than a median.
    CHECK(binary_or_median_threshold(std::vector<double>{0, 1, 1, 0}) == 0.5);
    CHECK(binary_or_median_threshold(std::vector<double>{1, 2, 3}) == 2.0);
    // With an even count the median is the mean of the two middle values: (2 + 3) / 2 = 2.5.
    CHECK(binary_or_median_threshold(std::vector<double>{1, 2, 3, 10}) == 2.5);
    // Sorted, the values are 1, 1, 3, 5, 9, inf; the middle pair 3 and 5 gives 4, so one infinity
    // at the end is accepted.
    CHECK(binary_or_median_threshold(std::vector<double>{5, 1, 3, 1, 9, kInf}) == 4.0);
    CHECK(std::isnan(binary_or_median_threshold(std::vector<double>{kNaN, 4, 4})));
    // Although the middle value is 4, holding both -inf and +inf must give NaN, as must any NaN
    // and an empty input.
    CHECK(std::isnan(binary_or_median_threshold(std::vector<double>{-kInf, 4, kInf})));
    CHECK(std::isnan(binary_or_median_threshold(std::vector<double>{})));
}

TEST_CASE("single_branch_child_scores and best_branch_child") {
    // 8 rows; column 0 separates the classes inside branch 1, column 1 is
    // equally good, column 2 is constant.
    const std::vector<std::uint8_t> root = {1, 1, 1, 1, 0, 0, 0, 0};
    const std::vector<std::int8_t> y = {0, 0, 1, 1, 0, 1, 0, 1};
    // Row-major n x p bits. Row 2 holds 9 in column 0; column 0 separates branch 1 (rows 2 and 3
    // carry label 1) only if any nonzero byte counts as a set bit.
    const std::vector<std::uint8_t> child = {
        0, 0, 0,  //
        0, 0, 0,  //
        9, 1, 0,  //
        1, 1, 0,  //
        0, 1, 0,  //
        1, 0, 0,  //
        1, 1, 0,  //
        0, 0, 0,  //
    };
    // The flag true picks the branch of rows where root is 1 (rows 0 to 3); the last argument is
    // the minimum leaf size. The result pairs the chosen column with its gain in bits, and 1.0 is
    // the full entropy of a two-and-two label split.
    const auto best =
        rpte_core::best_branch_child(root.data(), child.data(), 8, 3, y.data(), true, 1);
    CHECK(best.first == 0);  // the lower of two equal columns
    CHECK(best.second == 1.0);
    // Branch 0: column 0 leaves one row of each class on each side (gain 0),
    // column 1 separates the classes.
    const auto left =
        rpte_core::best_branch_child(root.data(), child.data(), 8, 3, y.data(), false, 1);
    CHECK(left.first == 1);
    CHECK(left.second == 1.0);
    // Too few rows for the leaf size, or one class missing in the branch.
    const auto small =
        rpte_core::best_branch_child(root.data(), child.data(), 8, 3, y.data(), true, 3);
    // Branch 1 has four rows, but leaves of at least 3 rows need six, so no column qualifies; -1
    // with -inf is the no-column answer.
    CHECK(small.first == -1);
    CHECK(small.second == -kInf);
    // Labels 0 on rows 0 to 3 leave branch 1 with one class only, so no split is offered.
    const std::vector<std::int8_t> flat = {0, 0, 0, 0, 0, 1, 0, 1};
    CHECK(
        rpte_core::best_branch_child(root.data(), child.data(), 8, 3, flat.data(), true, 1).first ==
        -1);
    // With n = 0 there are no rows at all and no column is chosen, even with leaf size 0.
    CHECK(rpte_core::best_branch_child(root.data(), child.data(), 0, 3, y.data(), true, 0).first ==
          -1);

    // The scores on the compact rows of a branch, from the definition.
    const std::vector<std::uint8_t> rows = {0, 0, 1, 1, 1};
    const std::vector<std::int8_t> labels = {0, 1, 1, 1, 0};
    const auto scores = rpte_core::single_branch_child_scores(rows.data(), 5, 1, labels.data(), 2);
    // h counts the two bit-0 rows (labels 0, 1) and l the three bit-1 rows (labels 1, 1, 0); the
    // parent has two 0s and three 1s.
    const double h = 2, l = 3;
    const double parent = rpte_core::binary_entropy_bits(2, 3);
    // Gain = H(2, 3) - (0.4 H(1, 1) + 0.6 H(1, 2)), about 0.971 - 0.951 = 0.020 bits. Equality is
    // exact, so the kernel must form it with the same fma and the same clamp at 0.
    const double want =
        std::max(parent - std::fma(h / (h + l), rpte_core::binary_entropy_bits(1, 1),
                                   (l / (h + l)) * rpte_core::binary_entropy_bits(1, 2)),
                 0.0);
    CHECK(scores[0] == want);
    // With leaf size 3 the two-row side is too small, so the column scores -inf.
    CHECK(rpte_core::single_branch_child_scores(rows.data(), 5, 1, labels.data(), 3)[0] == -kInf);
}

TEST_CASE("pair_value") {
    using rpte::pair_value;
    // Arguments are the two values, the operation code, the two thresholds and the binary flag.
    // With 2 and 5, codes 0 to 3 give 5 - 2, 2 - 5, 2 + 5 and 2 * 5.
    CHECK(pair_value(2, 5, 0, 0, 0, false) == 3);
    CHECK(pair_value(2, 5, 1, 0, 0, false) == -3);
    CHECK(pair_value(2, 5, 2, 0, 0, false) == 7);
    CHECK(pair_value(2, 5, 3, 0, 0, false) == 10);
    // Codes outside 0 to 3 give NaN instead of a value.
    CHECK(std::isnan(pair_value(2, 5, 4, 0, 0, false)));
    CHECK(std::isnan(pair_value(2, 5, -1, 0, 0, false)));
    // Binarised: above the threshold is 1, otherwise (NaN included) 0.
    CHECK(pair_value(2, 5, 2, 1.5, 5, true) == 1);
    // NaN binarises to 0 and 6 > 5 to 1, so code 1 gives 0 - 1 = -1.
    CHECK(pair_value(kNaN, 6, 1, 0, 5, true) == -1);
    // Without binarising, a NaN operand makes the sum NaN.
    CHECK(std::isnan(pair_value(kNaN, 6, 2, 0, 5, false)));
}

TEST_CASE("pair lists and their sampling") {
    using rpte_core::PairIndex;
    const auto pairs = rpte_core::all_index_pairs(4);
    // Pairs come with first below second, in lexicographic order; n values give n(n-1)/2 pairs.
    CHECK(pairs == std::vector<PairIndex>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}});
    CHECK(rpte_core::all_index_pairs(1).empty());

    // No cap, or a cap not below the count: nothing is drawn.
    for (const std::int64_t keep : {0, -3, 6, 10}) {
        std::mt19937_64 generator(5);
        auto same = pairs;
        rpte_core::sample_pairs(same, keep, generator);
        CHECK(same == pairs);
        // Equality with a freshly seeded engine shows that no number was drawn from the generator.
        const bool untouched = generator == std::mt19937_64(5);
        CHECK(untouched);
    }
    // Thirty columns give 435 pairs. Equal seeds must yield the same seven pairs, in the same
    // order, and no pair twice.
    auto a = rpte_core::all_index_pairs(30);
    auto b = a;
    std::mt19937_64 ga(42), gb(42);
    rpte_core::sample_pairs(a, 7, ga);
    rpte_core::sample_pairs(b, 7, gb);
    CHECK(a == b);
    CHECK(a.size() == 7);
    CHECK(std::set<PairIndex>(a.begin(), a.end()).size() == 7);
}

TEST_CASE("pair-column thresholds are those of one column's own sorts") {
    // Columns with repeats, NaN, infinities and binary ones, so that the pair
    // values hit every rule of the two threshold functions.
    std::mt19937_64 generator(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (const std::int64_t n : {1, 9, 700, 3000}) {
        const std::int64_t q = 5;
        std::vector<double> X(static_cast<std::size_t>(n * q));
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < q; ++j) {
                const double x = normal(generator);
                double& cell = X[static_cast<std::size_t>(i * q + j)];
                switch (j) {
                    case 0:
                        cell = x;
                        break;
                    case 1:
                        cell = std::round(x * 2.0);
                        break;
                    case 2:
                        cell = x > 0.3 ? 1.0 : 0.0;
                        break;
                    case 3:
                        cell = generator() % 9 == 0 ? (x > 0 ? kNaN : kInf) : x;
                        break;
                    default:
                        cell = x > 0.0 ? 4.0 : -2.0;
                }
            }
        std::vector<std::int8_t> y(static_cast<std::size_t>(n));
        for (auto& label : y) label = static_cast<std::int8_t>(generator() % 2);
        // One byte per row for each of the m = 3 child columns of the pool.
        std::vector<std::uint8_t> pool(static_cast<std::size_t>(n * 3));
        for (auto& bit : pool) bit = static_cast<std::uint8_t>(generator() % 2);
        rpte_core::RawPairSearchInputs in;
        in.Xg = X.data();
        in.n = n;
        in.p_full = q;
        in.yg = y.data();
        in.raw_col_positions = {0, 1, 2, 3, 4};
        in.raw_thresholds = {0.0, 0.5, 0.5, 0.1, 1.0};
        // Columns 2 and 4 are flagged binary, so pair (2, 4) is the only listed pair whose values
        // are binarised, which needs both flags.
        in.raw_is_binary = {0, 0, 1, 0, 1};
        in.Cg_pool = pool.data();
        in.m = 3;
        // Slots are indexed by position o in this list, not by operation code, so the stored
        // thresholds are tied to this ordering.
        in.ops = {3, 0, 1, 2};
        in.max_root_thresholds = 7;
        in.min_samples_leaf = 1;
        // A pair listed twice is found once; the pairs left out stay unknown.
        const std::vector<rpte_core::PairIndex> pairs = {{0, 1}, {2, 4}, {1, 3}, {0, 1}, {3, 4}};
        const rpte_core::PairColumnThresholds found = rpte_core::pair_column_thresholds(in, pairs);
        int known = 0;
        for (const auto& pair : rpte_core::all_index_pairs(q)) {
            const bool listed = std::find(pairs.begin(), pairs.end(), pair) != pairs.end();
            for (std::size_t o = 0; o < in.ops.size(); ++o) {
                // Every slot, listed or not, is read; a slot must be marked known exactly when its
                // pair was listed.
                const std::size_t slot = found.slot(pair, o);
                CHECK((found.known[slot] != 0) == listed);
                if (!listed) continue;
                ++known;
                std::vector<double> values;
                for (std::int64_t i = 0; i < n; ++i) {
                    const double* row = X.data() + i * q;
                    // Pair values rebuilt row by row with the same thresholds and binary rule that
                    // the search is given.
                    values.push_back(rpte::pair_value(
                        row[pair.first], row[pair.second], in.ops[o],
                        in.raw_thresholds[static_cast<std::size_t>(pair.first)],
                        in.raw_thresholds[static_cast<std::size_t>(pair.second)],
                        in.raw_is_binary[static_cast<std::size_t>(pair.first)] != 0 &&
                            in.raw_is_binary[static_cast<std::size_t>(pair.second)] != 0));
                }
                // Roots come from the finite pair values only, so NaN and both infinities are
                // removed before candidate_thresholds, with the cap 7 of max_root_thresholds.
                std::vector<double> finite;
                for (const double v : values)
                    if (std::isfinite(v)) finite.push_back(v);
                CAPTURE(n);
                CAPTURE(slot);
                CHECK(found.roots[slot] == rpte_core::candidate_thresholds(finite, 7));
                const double median = rpte_core::binary_or_median_threshold(values);
                // memcmp compares the bits, so a NaN median must be stored as NaN too, which ==
                // could never confirm.
                CHECK(std::memcmp(&found.medians[slot], &median, sizeof median) == 0);
            }
        }
        // Four distinct listed pairs times four operations give 16 known slots; the duplicate (0,
        // 1) adds none.
        CHECK(known == 16);
        // The search with the thresholds known gives the search's own result.
        in.max_pairs = 0;
        const rpte_core::PairSearchResult plain = rpte_core::raw_pair_root_search_core(in);
        // The same inputs searched again with the precomputed thresholds must reproduce every
        // field of the first result.
        in.known = &found;
        const rpte_core::PairSearchResult reused = rpte_core::raw_pair_root_search_core(in);
        CHECK(reused.threshold == plain.threshold);
        CHECK(reused.child_positions == plain.child_positions);
        CHECK(reused.child_scores == plain.child_scores);
        CHECK(reused.op == plain.op);
        CHECK(reused.a_idx == plain.a_idx);
        CHECK(reused.b_idx == plain.b_idx);
        // Thresholds made for other operations are refused before any work.
        in.ops = {0, 1};
        CHECK_THROWS_AS(rpte_core::raw_pair_root_search_core(in), std::invalid_argument);
    }
    rpte_core::RawPairSearchInputs bad;
    bad.raw_col_positions = {0, 1};
    bad.raw_thresholds = {0.0, 0.0};
    bad.raw_is_binary = {0, 0};
    bad.p_full = 2;
    // A pair is refused when its first index is not below the second, or when an index reaches
    // past the two columns.
    CHECK_THROWS_AS(rpte_core::pair_column_thresholds(bad, {{1, 0}}), std::invalid_argument);
    CHECK_THROWS_AS(rpte_core::pair_column_thresholds(bad, {{0, 2}}), std::invalid_argument);
}

TEST_CASE("sort_ascending sorts like std::sort") {
    std::mt19937_64 generator(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    // Signed zeros, both infinities, the smallest subnormals and values near the largest finite
    // double.
    const double specials[] = {0.0, -0.0, kInf, -kInf, 5e-324, -5e-324, 1e308, -1e308, 1.0};
    // Sizes sit just below, at and just above 512 and 2048, and run from empty to 40000.
    for (const std::size_t n : {0, 1, 7, 511, 512, 513, 1500, 2047, 2048, 5000, 40000}) {
        for (int shape = 0; shape < 5; ++shape) {
            std::vector<double> values(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double x = normal(generator);
                switch (shape) {
                    case 0:
                        values[i] = x;
                        break;
                    case 1:
                        values[i] = std::round(x * 3.0);
                        break;  // many repeats
                    case 2:
                        values[i] = specials[generator() % 9];
                        break;
                    // A narrow range: the keys agree in all high bits.
                    case 3:
                        values[i] = 1000.0 + x * 1e-9;
                        break;
                    default:
                        // ldexp spreads the values over binary exponents from about -1000 to +999.
                        values[i] = std::ldexp(x, static_cast<int>(generator() % 2000) - 1000);
                }
            }
            std::vector<double> expected = values;
            std::sort(expected.begin(), expected.end());
            rpte_core::sort_ascending(values);
            CAPTURE(n);
            CAPTURE(shape);
            // Equal as numbers; -0.0 and +0.0 compare equal.
            CHECK(values == expected);
            CHECK(std::is_sorted(values.begin(), values.end()));
        }
    }
}

namespace {

// A random leaf for the kept-column scorings: labels, root values with
// repeats and NaN, and child columns with exact duplicates and constant
// columns, so that equal gains (ties) and unusable columns occur.
struct KeptCase {
    std::int64_t n = 0;
    std::int64_t p = 0;
    std::vector<std::int8_t> y;
    // Root values 0 to 2 in steps of 0.5, NaN for about one row in six.
    std::vector<double> values;
    std::vector<std::uint8_t> bits;  // n x p
};

// Labels are fair coins and root values come from six levels, where level 5 means NaN. Each child
// column picks a kind from the same six levels: 0 makes a constant 1 column, 1 copies an earlier
// column, 2 stores the label times 3, and the rest stay random bits.
KeptCase kept_case(std::mt19937_64& rng, std::int64_t n, std::int64_t p) {
    KeptCase c;
    c.n = n;
    c.p = p;
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> level(0, 5);
    std::uniform_int_distribution<std::int64_t> column(0, p - 1);
    for (std::int64_t i = 0; i < n; ++i) {
        c.y.push_back(static_cast<std::int8_t>(coin(rng)));
        const int v = level(rng);
        c.values.push_back(v == 5 ? std::numeric_limits<double>::quiet_NaN() : v * 0.5);
    }
    c.bits.resize(static_cast<std::size_t>(n * p));
    for (std::int64_t j = 0; j < p; ++j) {
        const int kind = level(rng);
        const std::int64_t copy = column(rng);
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint8_t bit = static_cast<std::uint8_t>(coin(rng));
            if (kind == 0) bit = 1;  // constant
            // A copy is made only from an already filled column (copy < j); otherwise the random
            // bit is kept.
            if (kind == 1 && copy < j)
                bit = c.bits[static_cast<std::size_t>(i * p + copy)];  // duplicate
            if (kind == 2)
                bit = static_cast<std::uint8_t>(c.y[static_cast<std::size_t>(i)] * 3);  // the label
            c.bits[static_cast<std::size_t>(i * p + j)] = bit;
        }
    }
    return c;
}

// Positions of the `keep` best finite scores, highest first, lower position
// first among equal scores.
std::vector<std::int64_t> best_positions(const std::vector<double>& scores, std::int64_t keep) {
    std::vector<std::int64_t> order;
    for (std::size_t j = 0; j < scores.size(); ++j)
        if (std::isfinite(scores[j])) order.push_back(static_cast<std::int64_t>(j));
    // stable_sort keeps the lower position first among equal scores; -inf and NaN were left out
    // above.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return scores[static_cast<std::size_t>(a)] > scores[static_cast<std::size_t>(b)];
    });
    if (static_cast<std::int64_t>(order.size()) > keep)
        order.resize(static_cast<std::size_t>(keep));
    return order;
}

}  // namespace

TEST_CASE("kept-column scorings keep the plain kernels' best columns and their exact gains") {
    std::mt19937_64 rng(7);
    int pruned = 0;
    int copied = 0;
    int many_bands = 0;
    for (int round = 0; round < 120; ++round) {
        // n runs from 6 to 123 in steps of 3 and p from 1 to 23; the minimum leaf size cycles from
        // 0 to 3.
        const std::int64_t n = 6 + round % 40 * 3;
        const std::int64_t p = 1 + round % 23;
        const KeptCase c = kept_case(rng, n, p);
        const std::int64_t msl = round % 4;
        const rpte_core::CountLog2Table table(n);
        rpte_core::CellScratch scratch;
        // The few repeated values of the case with 7 thresholds, then spread
        // values with 40 (more bands than the counting in row order takes).
        for (const bool spread : {false, true}) {
            std::vector<double> values = c.values;
            // 7919 is prime and larger than n, so i * 7919 mod n is a permutation of 0 to n-1. For
            // n = 6 it gives 0, 5, 4, 3, 2, 1, that is, values 0, 1.25, 1, 0.75, 0.5, 0.25 for the
            // non-NaN rows.
            if (spread)
                for (std::size_t i = 0; i < values.size(); ++i)
                    if (!std::isnan(values[i]))
                        values[i] = static_cast<double>(i * 7919 % values.size()) * 0.25;
            std::vector<double> finite;
            for (const double v : values)
                if (!std::isnan(v)) finite.push_back(v);
            const std::vector<double> thresholds =
                rpte_core::candidate_thresholds(finite, spread ? 40 : 7);
            // Counts passes with at least 16 thresholds, checked after the loop to make sure that
            // case was reached.
            many_bands += thresholds.size() >= 16;
            rpte_core::NestedRootCounts nested;
            // Rows are split once over all thresholds; each later call picks one threshold by its
            // index k.
            nested.split_rows(values.data(), n, thresholds, c.y.data());
            std::vector<std::uint8_t> zero_one;
            // count_children takes the pointer returned by zero_one_bits, which may differ from
            // c.bits.
            nested.count_children(rpte_core::zero_one_bits(c.bits.data(), c.bits.size(), zero_one),
                                  p);
            copied += !zero_one.empty();  // a label column holds 3s
            for (std::size_t k = 0; k < thresholds.size(); ++k) {
                std::vector<std::uint8_t> root(static_cast<std::size_t>(n));
                std::int64_t ones = 0;
                for (std::int64_t i = 0; i < n; ++i) {
                    // The root bit is threshold < value, so a NaN row compares false and always
                    // goes to the 0 side.
                    root[static_cast<std::size_t>(i)] =
                        thresholds[k] < values[static_cast<std::size_t>(i)];
                    ones += root[static_cast<std::size_t>(i)];
                }
                CHECK(nested.ones(k) == ones);
                const std::vector<double> plain = rpte_core::shared_child_scores(
                    root.data(), c.bits.data(), n, p, c.y.data(), msl);
                // Without pruning: every score as the plain kernel gives it.
                std::vector<double> scores;
                // A null column list with count p scores all columns, and the default KeepBest
                // prunes nothing, so every score must equal the plain kernel bit for bit.
                nested.score(k, nullptr, p, msl, rpte_core::KeepBest{}, scratch, scores);
                for (std::int64_t j = 0; j < p; ++j)
                    CHECK(scores[static_cast<std::size_t>(j)] ==
                          plain[static_cast<std::size_t>(j)]);
                // A keep of 20 is above many of the p values, covering the case where all columns
                // may be kept.
                for (const std::int64_t keep : {1, 2, 5, 20}) {
                    CAPTURE(round);
                    CAPTURE(keep);
                    const rpte_core::KeepBest kept_best{keep, &table};
                    // The kept columns carry the plain scores and hold the best.
                    rpte_core::KeptColumns kept;
                    nested.keep_best(k, msl, kept_best, scratch, kept);
                    std::vector<double> from_kept(static_cast<std::size_t>(p), -kInf);
                    for (std::size_t s = 0; s < kept.columns.size(); ++s) {
                        // Each kept column carries exactly the plain score, not an estimate.
                        CHECK(kept.scores[s] == plain[static_cast<std::size_t>(kept.columns[s])]);
                        from_kept[static_cast<std::size_t>(kept.columns[s])] = kept.scores[s];
                    }
                    // The top-keep positions, with ties broken toward the lower column, must match
                    // the plain ranking.
                    CHECK(best_positions(from_kept, keep) == best_positions(plain, keep));
                    // Counts passes where fewer than p - 1 columns survived, showing the estimates
                    // skipped columns.
                    pruned += static_cast<int>(kept.columns.size()) < static_cast<int>(p) - 1;
                    // The same through score, on every other column.
                    std::vector<std::int64_t> columns;
                    std::vector<double> plain_subset;
                    for (std::int64_t j = 0; j < p; j += 2) {
                        columns.push_back(j);
                        plain_subset.push_back(plain[static_cast<std::size_t>(j)]);
                    }
                    nested.score(k, columns.data(), static_cast<std::int64_t>(columns.size()), msl,
                                 kept_best, scratch, scores);
                    // With pruning, skipped columns may come back non-finite, so only finite
                    // scores are compared; the top positions must still agree.
                    for (std::size_t s = 0; s < scores.size(); ++s)
                        if (std::isfinite(scores[s])) CHECK(scores[s] == plain_subset[s]);
                    CHECK(best_positions(scores, keep) == best_positions(plain_subset, keep));
                }
            }
        }
        // Extension of a 4-cell partition: the same rule against the plain kernel.
        std::vector<std::int64_t> codes(static_cast<std::size_t>(n));
        // Cell codes cycle through the four cells; since 7 mod 4 = 3, round 0 gives 0, 3, 2, 1, 0,
        // and so on.
        for (std::int64_t i = 0; i < n; ++i)
            codes[static_cast<std::size_t>(i)] = (i * 7 + round) % 4;
        const std::vector<double> plain = rpte_core::shared_extension_scores(
            codes.data(), 4, c.bits.data(), n, p, c.y.data(), msl);
        rpte_core::ChildBitCounts counts;
        std::vector<double> scores;
        std::vector<std::int64_t> columns(static_cast<std::size_t>(p));
        for (std::int64_t j = 0; j < p; ++j) columns[static_cast<std::size_t>(j)] = j;
        // All p columns are offered with a keep of 1; only the single best column must match the
        // plain extension kernel.
        rpte_core::extension_kept_scores(codes.data(), 4, c.bits.data(), n, p, columns.data(), p,
                                         c.y.data(), msl, rpte_core::KeepBest{1, &table}, counts,
                                         scratch, scores);
        for (std::int64_t j = 0; j < p; ++j)
            if (std::isfinite(scores[static_cast<std::size_t>(j)]))
                CHECK(scores[static_cast<std::size_t>(j)] == plain[static_cast<std::size_t>(j)]);
        CHECK(best_positions(scores, 1) == best_positions(plain, 1));
    }
    CHECK(pruned > 100);  // the estimates did leave columns out
    // At least 50 of the 240 passes must have reached 16 or more thresholds.
    CHECK(many_bands > 50);
    CHECK(copied > 10);
}
