// Chi-square tail quantile and the incomplete gamma function behind it,
// self-contained and deterministic.
#pragma once

namespace vormik::chi2 {

// x >= 0 with P(chi-square with df degrees of freedom > x) = target_sf.
// std::invalid_argument unless df > 0 and 0 < target_sf < 1. Converges for
// targets down to the smallest normal doubles.
double isf(double target_sf, double df);

namespace detail {

// Regularised upper incomplete gamma Q(a, x) = Gamma(a, x) / Gamma(a);
// the chi-square survival function at x is Q(df / 2, x / 2).
// std::invalid_argument unless a > 0 and x >= 0.
double gamma_q(double a, double x);

// ln Gamma(x) (Lanczos, g = 7), with reflection below 0.5.
double log_gamma(double x);

}  // namespace detail
}  // namespace vormik::chi2
