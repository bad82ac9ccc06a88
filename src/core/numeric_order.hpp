// Total orders over doubles that may be NaN. Sorting or heaping with a bare
// `<` is undefined when NaN is present; these place NaN below every number.
#pragma once

#include <cmath>

namespace vormik {

// a < b, with NaN smaller than every number and equal to itself.
inline bool nan_low_less(double a, double b) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
    return a < b;
}

// a > b under the same order (NaN last in a descending sort).
inline bool nan_low_greater(double a, double b) { return nan_low_less(b, a); }

}  // namespace vormik
