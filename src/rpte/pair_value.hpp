// The value of a synthetic pair column at one row, from its two source
// values. Shared by the root search, the tree builder and tree application.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vormik::rpte {

// Pair operation codes.
enum PairOp : std::int32_t {
    kPairAbsDiff = 0,
    kPairSignedDiff = 1,
    kPairSum = 2,
    kPairProduct = 3,
};

// With `is_binarized`, each source becomes 1.0 when above its threshold and
// 0.0 otherwise (NaN included); then the two are combined by `op`. An
// unknown operation gives NaN.
inline double pair_value(double a, double b, std::int32_t op, double a_threshold,
                         double b_threshold, bool is_binarized) {
    if (is_binarized) {
        a = a > a_threshold ? 1.0 : 0.0;
        b = b > b_threshold ? 1.0 : 0.0;
    }
    switch (op) {
        case kPairAbsDiff:
            return std::fabs(a - b);
        case kPairSignedDiff:
            return a - b;
        case kPairSum:
            return a + b;
        case kPairProduct:
            return a * b;
        default:
            return std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace vormik::rpte
