/*
 * Gives the builder's test figures: alpha divided by the test count (at least one), and chi-square
 * p-values from chi2::detail::gamma_q at half the statistic.
 */
#include "rpte/significance.hpp"

#include <algorithm>

#include "rpte/chi2.hpp"

namespace vormik::rpte {

double corrected_alpha(double alpha, std::int64_t tests) {
    const double m = static_cast<double>(std::max<std::int64_t>(tests, 1));
    return std::min(std::max(alpha / m, 1e-300), 0.999999);
}

double chi2_p_value(double statistic, double half_df) {
    // A NaN statistic also fails this test and gives 1.
    if (!(statistic > 0.0)) return 1.0;
    const double q = chi2::detail::gamma_q(half_df, statistic / 2.0);
    return std::min(std::max(q, 0.0), 1.0);
}

}  // namespace vormik::rpte
