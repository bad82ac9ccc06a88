/*
 * Tests the binning helpers: quantile edges and codes, bin-code lookup, the fixed and automatic
 * bin-count choice, entropy and information gain, Pearson correlation, indicator NMI and the elbow
 * stop. For large columns, the results are compared by exact equality against small oracles
 * written here from the definitions. The oracles run over column kinds made by make_column, such
 * as ties, missing values, signed zeros and keys that differ only in low bits. Because comparisons
 * are bit for bit, the order of the floating-point steps in the oracles matters.
 */
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "transactions/binning.hpp"

using namespace vormik;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Linear-percentile edges written out from the definition, over the finite
// values sorted by std::sort.
std::vector<double> oracle_edges(const std::vector<double>& x, int nb) {
    std::vector<double> s;
    for (const double v : x)
        if (std::isfinite(v)) s.push_back(v);
    std::sort(s.begin(), s.end());
    // With no finite value at all, the edges fall back to {0, 1}.
    if (s.empty()) return {0.0, 1.0};
    const std::size_t m = s.size();
    std::vector<double> e;
    for (int i = 0; nb >= 1 && i <= nb; ++i) {
        // For {1, 2, 3, 4} and nb = 2, i = 1 gives pos = 0.5 * 3 = 1.5, idx = 1 and frac = 0.5.
        // The edge is then 2 + 0.5 * (3 - 2) = 2.5, as the first test case expects.
        const double pos = ((100.0 / nb) * i / 100.0) * static_cast<double>(m - 1);
        // At i = nb, pos is exactly m - 1; the clamp and the clamped idx + 1 then make the
        // difference 0, so the edge is the maximum.
        const auto idx = std::min(m - 1, static_cast<std::size_t>(pos));
        const double frac = pos - static_cast<double>(idx);
        e.push_back(std::fma(frac, s[std::min(m - 1, idx + 1)] - s[idx], s[idx]));
    }
    std::sort(e.begin(), e.end());
    // Tied values give equal edges, which collapse here, so a column can end up with fewer bins
    // than nb.
    e.erase(std::unique(e.begin(), e.end()), e.end());
    // Fewer than two edges happens when nb < 1 or when all finite values are equal: {5, 5, 5}
    // gives {5, 5 + 1e-9}.
    if (e.size() < 2) e = {s[0], s[0] + 1e-9};
    return e;
}

std::vector<std::int32_t> oracle_codes(const std::vector<double>& x, const std::vector<double>& e) {
    std::vector<std::int32_t> codes;
    for (const double v : x)
        codes.push_back(static_cast<std::int32_t>(std::upper_bound(e.begin() + 1, e.end() - 1, v) -
                                                  (e.begin() + 1)));
    return codes;
}

// The automatic bin choice exactly as defined: 19 rounds of kbins_cpp and
// ig_col_cpp, strictly larger gain wins.
int oracle_choose_auto(const std::vector<double>& x, const std::vector<int>& y, int n_cls,
                       int n_unique) {
    int best = 2;
    double best_ig = 0.0;
    for (int i = 2; i <= 20; ++i) {
        // The count is capped at n_unique - 1 and raised to 2 below 3. With three distinct values,
        // every round tries 2 bins.
        int d = std::min(i, n_unique - 1);
        if (d < 3) d = 2;
        const double ig = ig_col_cpp(kbins_cpp(x, d).first, y, n_cls);
        // The comparison is strict, so on a tie the smaller earlier count wins. When every gain is
        // zero, the choice stays at 2.
        if (ig > best_ig) {
            best = d;
            best_ig = ig;
        }
    }
    return best;
}

int distinct_finite(const std::vector<double>& x) {
    std::vector<double> s;
    for (const double v : x)
        if (std::isfinite(v)) s.push_back(v);
    std::sort(s.begin(), s.end());
    // 0.0 and -0.0 compare equal, so unique merges signed zeros into one distinct value.
    return static_cast<int>(std::unique(s.begin(), s.end()) - s.begin());
}

// A column of n values: continuous, rounded (many ties), or with missing
// values, labels from n_cls classes correlated with the value.
struct Column {
    std::vector<double> x;
    std::vector<int> y;
};

Column make_column(std::size_t n, int n_cls, int kind, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    Column c;
    for (std::size_t i = 0; i < n; ++i) {
        // -1 keeps the random label; kind 8 sets its own.
        int c_label_override = -1;
        const int label = static_cast<int>(rng() % static_cast<std::uint64_t>(n_cls));
        // The value's mean rises by 0.7 per class, so value and label are correlated.
        double v = noise(rng) + 0.7 * label;
        if (kind == 1) v = std::round(v * 2.0);
        // About one value in seven becomes +inf, -inf or NaN. The inner rng calls run only on the
        // branch taken.
        if (kind == 2 && rng() % 7 == 0) v = (rng() % 3 == 0) ? kInf : ((rng() % 2) ? -kInf : kNaN);
        if (kind == 3)
            v = 1.0 + static_cast<double>(rng() % 4096) * 1e-15;  // differ in low bits only
        // This kind holds only signed zeros, which sort as equal.
        if (kind == 4) v = (rng() % 2) ? 0.0 : -0.0;
        // Values that agree in their high bits and differ far below: small
        // clusters (kind 5) and two huge ones (kind 6).
        if (kind == 5) v = std::round(v * 50.0) + static_cast<double>(rng() % 1000) * 1e-12;
        if (kind == 6)
            v = ((rng() % 2) ? -1000.0 : 1000.0) + static_cast<double>(rng() % 1000000) * 1e-10;
        // Few distinct values, some closer together than any cell (kind 7).
        if (kind == 7) v = static_cast<double>(rng() % 5) + ((rng() % 2) ? 0.0 : 1e-9) + label;
        // Some hundreds of distinct values, each shared by many rows, with a
        // label that depends on the value itself (kind 8): edges fall on
        // values, and each tie group must be counted on the right side.
        if (kind == 8) {
            const double step = std::round(noise(rng) * 60.0);
            v = step / 20.0;
            // The label depends on the rounded step itself, with some noise, so tie groups carry
            // label information.
            const auto parity = static_cast<std::uint64_t>(std::fabs(step));
            c_label_override =
                static_cast<int>((parity % 3 == 0 ? 1 : 0) + (rng() % 4 == 0 ? 1 : 0)) % n_cls;
        }
        c.x.push_back(v);
        c.y.push_back(c_label_override >= 0 ? c_label_override : label);
    }
    return c;
}

}  // namespace

TEST_CASE("kbins_cpp on the small cases") {
    auto [codes, edges] = kbins_cpp({5, 5, 5}, 4);
    CHECK(edges == std::vector<double>{5.0, 5.0 + 1e-9});
    CHECK(codes == std::vector<std::int32_t>{0, 0, 0});

    auto [codes2, edges2] = kbins_cpp({1, 2, 3, 4}, 2);
    CHECK(edges2 == std::vector<double>{1.0, 2.5, 4.0});
    CHECK(codes2 == std::vector<std::int32_t>{0, 0, 1, 1});
    CHECK(bin_code_of(edges2, 2.5) == 1);  // equal to an interior edge goes up
    CHECK(bin_code_of(edges2, -100.0) == 0);
    CHECK(bin_code_of(edges2, 100.0) == 1);

    // A B of -1 reaches the degenerate edges, since no quantile is taken and the minimum gets a
    // 1e-9 width.
    CHECK(kbins_cpp({3, 1, 2}, -1).second == std::vector<double>{1.0, 1.0 + 1e-9});
    CHECK(kbins_edges_from_sorted_linear({}, 5) == std::vector<double>{0.0, 1.0});
}

TEST_CASE("kbins_cpp takes its edges from the finite values only") {
    const std::vector<double> with_missing{kNaN, 1, 2, kInf, 3, 4, -kInf, kNaN};
    auto [codes, edges] = kbins_cpp(with_missing, 2);
    CHECK(edges == std::vector<double>{1.0, 2.5, 4.0});
    // NaN and +inf land in the last bin, -inf in the first.
    CHECK(codes == std::vector<std::int32_t>{1, 0, 0, 1, 1, 1, 0, 1});

    // Without finite values the edges are {0, 1}, with no interior edge, so every value gets code
    // 0.
    auto [all_missing_codes, all_missing_edges] = kbins_cpp({kNaN, kNaN, kInf}, 3);
    CHECK(all_missing_edges == std::vector<double>{0.0, 1.0});
    CHECK(all_missing_codes == std::vector<std::int32_t>{0, 0, 0});
}

TEST_CASE("kbins_cpp matches the percentile definition on large columns") {
    // Sizes above and below the radix threshold; ties, missing values, keys
    // that differ only in their lowest bits, and signed zeros.
    for (const std::size_t n : {50u, 5000u, 120000u}) {
        for (int kind = 0; kind <= 8; ++kind) {
            // The seed changes with size and kind, so each combination sees its own column.
            const Column c = make_column(n, 2, kind, 17 + n + static_cast<std::size_t>(kind));
            for (const int nb : {2, 3, 7, 20, 100}) {
                CAPTURE(n);
                CAPTURE(kind);
                CAPTURE(nb);
                const auto expected = oracle_edges(c.x, nb);
                auto [codes, edges] = kbins_cpp(c.x, nb);
                CHECK(edges == expected);
                CHECK(codes == oracle_codes(c.x, expected));
            }
        }
    }
}

TEST_CASE("bin_code_of agrees with upper_bound over the interior edges") {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 12.0);
    for (const int n_edges : {1, 2, 3, 9, 10, 11, 40, 101}) {
        std::vector<double> edges;
        for (int k = 0; k < n_edges; ++k) edges.push_back(static_cast<double>(k) * 0.1);
        // The probes include values exactly on edges (0.1 and 0.2 are k * 0.1 for k = 1 and 2),
        // signed zeros and non-finite values.
        std::vector<double> probes{kNaN, kInf, -kInf, 0.0, -0.0, 0.1, 0.2};
        // The random probes run from a little below the first edge to above the last one, so both
        // ends of the range are hit.
        for (int t = 0; t < 500; ++t) probes.push_back(u(rng) * 0.1 * n_edges / 12.0);
        for (const double x : probes) {
            // With fewer than three edges there is no interior edge, so the expected code is 0.
            const std::int32_t expected =
                n_edges < 3 ? 0
                            : static_cast<std::int32_t>(
                                  std::upper_bound(edges.begin() + 1, edges.end() - 1, x) -
                                  (edges.begin() + 1));
            CAPTURE(n_edges);
            CAPTURE(x);
            CHECK(bin_code_of(edges, x) == expected);
            const std::int32_t bins = std::max(0, n_edges - 1);
            // The missing-aware variant gives -1 for non-finite values or zero bins, and otherwise
            // clamps the code to the last allowed bin.
            CHECK(bin_code_or_missing(edges, bins, x) ==
                  (!std::isfinite(x) || bins == 0 ? -1 : std::min(expected, bins - 1)));
        }
    }
    // Clamping to fewer bins than the edges describe.
    CHECK(bin_code_or_missing(std::vector<double>{0, 1, 2, 3}, 2, 2.5) == 1);
}

TEST_CASE("choose_nb_cpp with a fixed B") {
    const std::vector<double> x{1, 2, 3, 4};
    const std::vector<int> y{0, 1, 0, 1};
    // The arguments are labels, class count, B and the distinct count. B = 10 with four distinct
    // values is capped at 3.
    CHECK(choose_nb_cpp(x, y, 2, 10, 4) == 3);
    CHECK(choose_nb_cpp(x, y, 2, 2, 4) == 2);
    // A cap of n_unique - 1 = 1 is raised to the minimum of 2.
    CHECK(choose_nb_cpp(x, y, 2, 5, 2) == 2);
    CHECK(choose_nb_cpp(x, y, 2, 100, 1000) == 100);
}

TEST_CASE("choose_nb_cpp in automatic mode") {
    SUBCASE("three distinct values try only two bins") {
        const std::vector<double> x{1, 2, 3, 1, 2, 3, 3, 3};
        const std::vector<int> y{0, 1, 1, 0, 1, 1, 0, 1};
        CHECK(choose_nb_cpp(x, y, 2, -1, 3) == 2);
    }
    SUBCASE("no information anywhere gives two bins") {
        const std::vector<double> x{1, 2, 3, 4, 5, 6};
        const std::vector<int> y{0, 0, 0, 0, 0, 0};
        CHECK(choose_nb_cpp(x, y, 1, -1, 6) == 2);
    }
    SUBCASE("same choice as 19 rounds of kbins_cpp and ig_col_cpp") {
        // Large columns take the cell path unless they have few distinct
        // values, more than eight classes or crowded ranks.
        for (const std::size_t n : {30u, 3000u, 150000u}) {
            for (int kind = 0; kind <= 8; ++kind) {
                for (const int n_cls : {2, 5, 10}) {
                    Column c =
                        make_column(n, n_cls, kind, 99 + n * 7 + static_cast<std::size_t>(kind));
                    const int n_unique = distinct_finite(c.x);
                    CAPTURE(n);
                    CAPTURE(kind);
                    CAPTURE(n_cls);
                    const int expected = oracle_choose_auto(c.x, c.y, n_cls, n_unique);
                    CHECK(choose_nb_cpp(c.x, c.y, n_cls, -1, n_unique) == expected);
                    const ColumnBinning binned = choose_and_kbins_cpp(c.x, c.y, n_cls, -1);
                    // The distinct counts are compared only up to 102.
                    CHECK(std::min(binned.n_unique, 102) == std::min(n_unique, 102));
                    CHECK(binned.nb == expected);
                    auto [codes, edges] = kbins_cpp(c.x, expected);
                    CHECK(binned.edges == edges);
                    CHECK(binned.codes == codes);
                    // Every candidate's gain is bit for bit that of its codes.
                    REQUIRE(binned.candidates.size() == binned.candidate_ig.size());
                    for (std::size_t t = 0; t < binned.candidates.size(); ++t)
                        CHECK(binned.candidate_ig[t] ==
                              ig_col_cpp(kbins_cpp(c.x, binned.candidates[t]).first, c.y, n_cls));
                }
            }
        }
    }
    SUBCASE("labels that are not consecutive, or negative, give the same choice") {
        Column c = make_column(4000, 3, 1, 7);
        std::vector<int> sparse = c.y;
        // The labels become 7, 1007 and 2007 while the class count stays 3; the choice must still
        // match the oracle.
        for (int& label : sparse) label = label * 1000 + 7;
        const int n_unique = distinct_finite(c.x);
        CHECK(choose_nb_cpp(c.x, sparse, 3, -1, n_unique) ==
              oracle_choose_auto(c.x, sparse, 3, n_unique));
        std::vector<int> negative = c.y;
        negative[5] = -1;
        CHECK(choose_nb_cpp(c.x, negative, 3, -1, n_unique) ==
              oracle_choose_auto(c.x, negative, 3, n_unique));
    }
}

TEST_CASE("choose_and_kbins_cpp with a fixed B and reused scratch") {
    // The scratch and the output are reused across all calls, so any state left from an earlier
    // column would show up as a mismatch.
    BinningScratch scratch;
    ColumnBinning out;
    for (const std::size_t n : {20000u, 200000u}) {
        for (int kind = 0; kind <= 8; ++kind) {
            for (const int B : {2, 10, 100}) {
                const Column c = make_column(n, 2, kind, 3 + static_cast<std::size_t>(kind));
                // The labels are passed as null with a fixed B; the result must still equal
                // choose_nb_cpp given the real labels.
                choose_and_kbins_cpp(c.x.data(), nullptr, c.x.size(), 2, B, scratch, out);
                const int n_unique = distinct_finite(c.x);
                CAPTURE(n);
                CAPTURE(kind);
                CAPTURE(B);
                CHECK(std::min(out.n_unique, 102) == std::min(n_unique, 102));
                CHECK(out.nb == choose_nb_cpp(c.x, c.y, 2, B, n_unique));
                auto [codes, edges] = kbins_cpp(c.x, out.nb);
                CHECK(out.edges == edges);
                CHECK(out.codes == codes);
            }
        }
    }
}

TEST_CASE("entropy_vec and ig_col_cpp") {
    // Entropies are in nats: two equal classes give log 2.
    CHECK(entropy_vec({0, 0, 1, 1}, 0) == doctest::Approx(std::log(2.0)));
    CHECK(entropy_vec({}, 0) == 0.0);
    CHECK(entropy_vec({3, 3, 3}, 0) == 0.0);
    CHECK(ig_col_cpp({0, 0, 1, 1}, {0, 0, 1, 1}, 2) == doctest::Approx(std::log(2.0)));
    CHECK(ig_col_cpp({0, 1, 0, 1}, {0, 0, 1, 1}, 2) == doctest::Approx(0.0));
    // Grouping by code: a code of -1 is a group like any other.
    CHECK(ig_col_cpp({-1, -1, 5, 5}, {1, 1, 0, 0}, 2) == doctest::Approx(std::log(2.0)));
}

TEST_CASE("pearson_cpp") {
    CHECK(pearson_cpp(std::vector<double>{}, std::vector<double>{}) == 0.0);
    CHECK(pearson_cpp(std::vector<double>{2, 2, 2}, std::vector<double>{0, 1, 0}) == 0.0);
    CHECK(pearson_cpp(std::vector<double>{1, 2, 3}, std::vector<double>{2, 4, 6}) ==
          doctest::Approx(1.0));
    CHECK(pearson_cpp(std::vector<double>{1, 2, 3}, std::vector<double>{3, 2, 1}) ==
          doctest::Approx(-1.0));
    CHECK(pearson_cpp(std::vector<double>{1, 2, kNaN}, std::vector<double>{0, 1, 0}) == 0.0);
}

TEST_CASE("pearson_cpp of codes against a reused label side is bit for bit the same") {
    std::mt19937_64 rng(21);
    for (const int spread : {1, 20, 600}) {  // 600: codes beyond the integer-sum shortcut
        std::vector<std::int32_t> codes;
        std::vector<double> as_double, y;
        for (int i = 0; i < 5000; ++i) {
            const auto label = static_cast<double>(rng() % 3) * 7.0;
            // Codes are random in [-1, spread - 1] plus label / 7, so they correlate with the
            // label and include -1.
            const auto code = static_cast<std::int32_t>(rng() % static_cast<unsigned>(spread + 1)) -
                              1 + static_cast<std::int32_t>(label) / 7;
            codes.push_back(code);
            as_double.push_back(static_cast<double>(code));
            y.push_back(label);
        }
        // The label side is prepared once and then reused for every code vector.
        const PearsonTarget target = pearson_target(y.data(), y.size());
        CHECK(pearson_cpp(codes, target) == pearson_cpp(as_double, y));
        CHECK(pearson_cpp(codes.data(), y.data(), y.size()) == pearson_cpp(as_double, y));
    }
    const std::vector<double> flat{1, 1, 1};
    // A constant label side gives 0, as does an empty one.
    CHECK(pearson_cpp(std::vector<std::int32_t>{0, 1, 2}, pearson_target(flat.data(), 3)) == 0.0);
    CHECK(pearson_cpp(std::vector<std::int32_t>{}, pearson_target(flat.data(), 0)) == 0.0);
}

TEST_CASE("nmi_binary_cpp") {
    CHECK(nmi_binary_cpp({1, 1, 1, 1}, {0, 1, 0, 1}, 0) == 0.0);
    CHECK(nmi_binary_cpp({}, {}, 0) == 0.0);
    CHECK(nmi_binary_cpp({0, 1, 0, 1}, {0, 1, 0, 1}, 0) == doctest::Approx(1.0));
    CHECK(nmi_binary_cpp({0, 1, 0, 1}, {1, 1, 1, 1}, 0) == 0.0);
    // Independent indicator and labels.
    CHECK(nmi_binary_cpp({0, 0, 1, 1}, {0, 1, 0, 1}, 0) == doctest::Approx(0.0));
    // Negative labels are left out of the label counts.
    const double with_negative = nmi_binary_cpp({0, 1, 0, 1, 1}, {0, 1, 0, 1, -1}, 0);
    CHECK(with_negative > 0.0);
    CHECK(with_negative <= 1.0);
}

TEST_CASE("nmi_indicator_from_counts equals nmi_binary_cpp of the indicator") {
    std::mt19937_64 rng(11);
    const std::size_t n = 3000;
    const int n_cls = 3, n_categories = 6;
    std::vector<int> category(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = static_cast<int>(rng() % n_cls);
        // Each category is shifted by the label, so the indicators depend on the class.
        category[i] =
            static_cast<int>((rng() % n_categories + static_cast<unsigned>(y[i])) % n_categories);
    }
    // Class counts cover all rows; the group counts cover only the rows in the category.
    std::vector<std::int64_t> class_counts(n_cls, 0);
    for (const int label : y) ++class_counts[static_cast<std::size_t>(label)];
    for (int c = 0; c < n_categories; ++c) {
        std::vector<int> indicator(n);
        std::vector<std::int64_t> group(n_cls, 0);
        std::int64_t size = 0;
        for (std::size_t i = 0; i < n; ++i) {
            indicator[i] = category[i] == c ? 1 : 0;
            if (indicator[i]) {
                ++group[static_cast<std::size_t>(y[i])];
                ++size;
            }
        }
        CHECK(nmi_indicator_from_counts(group.data(), size, class_counts.data(), n_cls,
                                        static_cast<std::int64_t>(n)) ==
              nmi_binary_cpp(indicator, y, 0));
    }
    const std::int64_t everything[3] = {10, 10, 10};
    // A group that holds every row makes the indicator constant, so the NMI is 0.
    CHECK(nmi_indicator_from_counts(everything, 30, everything, 3, 30) == 0.0);
}

TEST_CASE("elbow_stop_nb_cpp") {
    std::vector<double> edges;
    std::vector<double> scores;

    SUBCASE("nine finite values take the middle candidate") {
        const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, kNaN, kInf};
        const std::vector<int> y{0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1};
        // With nine finite values, the middle candidate 4 is returned although all three scores
        // are zero. The edges are the linear edges of the finite values at 4 bins.
        CHECK(elbow_stop_nb_cpp(x, y, 2, {2, 4, 8}, 0.05, edges, scores) == 4);
        CHECK(scores == std::vector<double>{0.0, 0.0, 0.0});
        CHECK(edges == kbins_edges_from_sorted_linear({1, 2, 3, 4, 5, 6, 7, 8, 9}, 4));
        // With no finite value, the only candidate is returned with the fallback edges {0, 1}.
        CHECK(elbow_stop_nb_cpp({kNaN, kNaN}, {0, 1}, 2, {3}, 0.05, edges, scores) == 3);
        CHECK(edges == std::vector<double>{0.0, 1.0});
    }
    std::vector<double> x;
    std::vector<int> y;
    for (int i = 0; i < 100; ++i) {
        x.push_back(i);
        y.push_back(i >= 50 ? 1 : 0);
    }
    SUBCASE("no candidates") {
        // Without candidates the result is 2, with no scores and two-bin edges.
        CHECK(elbow_stop_nb_cpp(x, y, 2, {}, 0.05, edges, scores) == 2);
        CHECK(scores.empty());
        CHECK(edges == kbins_edges_from_sorted_linear(x, 2));
    }
    SUBCASE("a perfect split stops at the first candidate") {
        // Two nearest-rank bins split at 50 (round half to even of 49.5):
        // one bit of information; four bins add nothing, so the choice stays.
        CHECK(elbow_stop_nb_cpp(x, y, 2, {2, 4, 8}, 0.05, edges, scores) == 2);
        // Two scores mean that the second candidate was scored and then rejected.
        REQUIRE(scores.size() == 2);
        CHECK(scores[0] == doctest::Approx(1.0).epsilon(1e-9));
        CHECK(scores[1] == doctest::Approx(1.0).epsilon(1e-9));
        CHECK(edges == kbins_edges_from_sorted_linear(x, 2));
    }
    SUBCASE("a zero first score lets the next candidate through") {
        std::vector<int> flat(100, 0);
        // Flat labels score zero for both candidates, and the last one, 4, is returned.
        CHECK(elbow_stop_nb_cpp(x, flat, 2, {2, 4}, 0.05, edges, scores) == 4);
        CHECK(scores == std::vector<double>{0.0, 0.0});
    }
    SUBCASE("growing gains are followed") {
        // Labels alternate in blocks of 10: more bins keep gaining.
        std::vector<int> blocks;
        for (int i = 0; i < 100; ++i) blocks.push_back((i / 10) % 2);
        // Ten-row label blocks match ten bins exactly, so the second score beats the first and 10
        // is chosen.
        CHECK(elbow_stop_nb_cpp(x, blocks, 2, {2, 10}, 0.05, edges, scores) == 10);
        REQUIRE(scores.size() == 2);
        CHECK(scores[1] > scores[0]);
    }
}
