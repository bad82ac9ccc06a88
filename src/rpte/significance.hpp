// The significance figures of the tree builder's acceptance tests.
#pragma once

#include <cstdint>

namespace vormik::rpte {

// ln 2, as the significance tests write it.
constexpr double kLn2 = 0.6931471805599453;

// alpha / tests, clamped into the range the chi-square quantile accepts.
double corrected_alpha(double alpha, std::int64_t tests);

// Chi-square survival at `statistic` with 2 * half_df degrees of freedom,
// clipped to [0, 1]; 1 when the statistic is not positive.
double chi2_p_value(double statistic, double half_df);

}  // namespace vormik::rpte
