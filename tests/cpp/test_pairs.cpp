// Native helpers of the pair features that Python reaches only through
// whole entry points: the quantile coding rule, the information gain on
// codes, and the cache's key texts.
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pairs/pair_cache_keys.hpp"
#include "pairs/pair_information.hpp"

using namespace vormik;

TEST_CASE("quantile codes: dense ranks, cuts and missing values") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CHECK(continuous_to_quantile_codes_fixed({3.0, 1.0, nan, 3.0}, 4) ==
          std::vector<std::int32_t>{1, 0, -1, 1});
    CHECK(continuous_to_quantile_codes_fixed({nan, INFINITY}, 4) ==
          std::vector<std::int32_t>{-1, -1});
    // Five distinct values, K = 2: one cut at the median (value 2).
    CHECK(continuous_to_quantile_codes_fixed({0, 1, 2, 3, 4}, 2) ==
          std::vector<std::int32_t>{0, 0, 1, 1, 1});
    // K <= 1 with more than one distinct value: every finite value codes 0.
    CHECK(continuous_to_quantile_codes_fixed({5, 1, nan}, 1) ==
          std::vector<std::int32_t>{0, 0, -1});
    // Equal neighbouring cuts collapse: six zeros then 1..5 with K = 4 cut
    // at 0, 0 (dropped) and 2.5.
    CHECK(continuous_to_quantile_codes_fixed({0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}, 4) ==
          std::vector<std::int32_t>{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2});
}

TEST_CASE("discrete_ig: one code leaves the parent entropy minus its own") {
    const std::vector<std::int32_t> labels{0, 1, 0, 1};
    const double h = entropy_labels(labels.data(), 4, 2);
    CHECK(h == doctest::Approx(1.0).epsilon(1e-12));
    const std::vector<std::int32_t> one_code{0, 0, -5, 0};  // negative codes count as 0
    CHECK(discrete_ig(one_code.data(), labels.data(), 4, 2, h) == 0.0);
    const std::vector<std::int32_t> split{0, 1, 0, 1};
    CHECK(discrete_ig(split.data(), labels.data(), 4, 2, h) == doctest::Approx(1.0));
    CHECK(discrete_ig(split.data(), labels.data(), 0, 2, h) == 0.0);
    // Rows whose label is outside the classes stay in the count only.
    const std::vector<std::int32_t> partly{0, 1, -1, 1};
    const double hp = entropy_labels(partly.data(), 4, 2);
    CHECK(hp == doctest::Approx(-(0.25 * std::log2(0.25 + 1e-15) + 0.5 * std::log2(0.5 + 1e-15))));
}

TEST_CASE("cache key texts") {
    const double values[6] = {1, 2, 3, 4, 5, 6};
    const std::string key = array_digest_key(ArrayBytes{values, 8, {3, 2}});
    CHECK(key.rfind("ndim=2;itemsize=8;shape=3,2,;nbytes=48;digest_a=", 0) == 0);
    const unsigned char bytes[3] = {1, 2, 3};
    CHECK(array_digest_key(ArrayBytes{bytes, 1, {3}}) ==
          "ndim=1;itemsize=1;shape=3,;nbytes=3;digest_a=11570874782335668893;"
          "digest_b=398157489297621044");
    CHECK(array_digest_key(ArrayBytes{bytes, 1, {0}}) ==
          "ndim=1;itemsize=1;shape=0,;nbytes=0;digest_a=1469598103934665603;"
          "digest_b=11400713719811571110");
    CHECK(array_digest_key(ArrayBytes{nullptr, 8, {3}}) == "null");
    CHECK(join_col_key({"a", "bc"}) == "1:a|2:bc|");
    PairRequestArrays arrays{3, 2, 3, "X", "Y", "1:a|2:bc|"};
    CHECK(score_request_key(arrays, -1) ==
          "score|n=3|p=2|ysize=3|xbytes=X|ybytes=Y|top=-1|cols=1:a|2:bc|");
    CHECK(select_request_key(arrays, 4, "none") ==
          "select|n=3|p=2|ysize=3|xbytes=X|ybytes=Y|aug=4|partner=none|cols=1:a|2:bc|");
}
