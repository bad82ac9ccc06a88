#include "rpte/chi2.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vormik::chi2 {
namespace detail {

double log_gamma(double x) {
    constexpr double kPi = 3.14159265358979323846;
    if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - log_gamma(1.0 - x);
    static constexpr double kCoefficients[9] = {
        0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
        771.32342877765313,   -176.61502916214059,   12.507343278686905,
        -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
    const double y = x - 1.0;
    double sum = kCoefficients[0];
    for (int i = 1; i < 9; ++i) sum += kCoefficients[i] / (y + i);
    const double t = y + 7.5;
    return (y + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(sum);
}

double gamma_q(double a, double x) {
    if (a <= 0.0 || x < 0.0) throw std::invalid_argument("gamma_q: require a > 0, x >= 0.");
    if (x == 0.0) return 1.0;
    if (x < a + 1.0) {
        // Series of the lower function P(a, x).
        double term = 1.0 / a;
        double sum = term;
        double ap = a;
        for (int round = 0; round < 500; ++round) {
            ap += 1.0;
            term *= x / ap;
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
        }
        return 1.0 - sum * std::exp(a * std::log(x) - x - log_gamma(a));
    }
    // Continued fraction for Q(a, x), modified Lentz.
    constexpr double kTiny = 1e-300;
    const double huge = 1.0 / kTiny;
    double b = x + 1.0 - a;
    double c = huge;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i < 500; ++i) {
        const double an = -static_cast<double>(i) * (static_cast<double>(i) - a);
        b += 2.0;
        const double denominator = an * d + b;
        d = std::fabs(denominator) < kTiny ? huge : 1.0 / denominator;
        const double next_c = b + an / c;
        c = std::fabs(next_c) < kTiny ? kTiny : next_c;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) < 1e-16) break;
    }
    return h * std::exp(a * std::log(x) - x - log_gamma(a));
}

}  // namespace detail

namespace {

// Standard normal quantile, Acklam's rational approximation (no refinement).
double normal_quantile(double p) {
    static constexpr double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                    -2.759285104469687e+02, 1.383577518672690e+02,
                                    -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                    -1.556989798598866e+02, 6.680131188771972e+01,
                                    -1.328068155288572e+01};
    static constexpr double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                    -2.400758277161838e+00, -2.549732539343734e+00,
                                    4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[4] = {7.784695709041462e-03, 3.224671290700398e-01,
                                    2.445134137142996e+00, 3.754408661907416e+00};
    constexpr double kLow = 0.02425;
    constexpr double kHigh = 0.97575;
    const auto tail = [&](double q) {
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    };
    if (p < kLow) return tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= kHigh) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

// Survival function of the chi-square distribution, clipped to [0, 1].
double survival(double x, double df) {
    if (x <= 0.0) return 1.0;
    return std::clamp(detail::gamma_q(df / 2.0, x / 2.0), 0.0, 1.0);
}

double density(double x, double df) {
    const double half = df / 2.0;
    return std::exp(-half * std::log(2.0) + (half - 1.0) * std::log(x) - x / 2.0 -
                    detail::log_gamma(half));
}

constexpr int kNewtonRounds = 200;
// Far-tail rounds after the plain Newton rounds; bisection alone would close
// any bracket of doubles well within this many.
constexpr int kTailRounds = 2000;

}  // namespace

double isf(double target_sf, double df) {
    if (!(df > 0.0)) throw std::invalid_argument("chi2.isf: df must be positive.");
    if (!(target_sf > 0.0 && target_sf < 1.0))
        throw std::invalid_argument("chi2.isf: target_sf must be in (0, 1).");

    // Wilson-Hilferty start.
    const double z = normal_quantile(1.0 - target_sf);
    const double h = 2.0 / (9.0 * df);
    const double cube = 1.0 - h + z * std::sqrt(h);
    const double x0 = df * (cube * cube * cube);
    const double start = (std::isfinite(x0) && x0 > 0.0) ? x0 : df;

    double lo = 0.0;
    double hi = std::max(start, 1.0);
    while (target_sf < survival(hi, df)) hi *= 2.0;

    const double tolerance = target_sf * 1e-13;
    double x = start;
    for (int round = 0; round < kNewtonRounds; ++round) {
        const double f = (x <= 0.0 ? 1.0 : survival(x, df)) - target_sf;
        if (std::fabs(f) < tolerance) return x;
        const double pdf = density(x, df);
        if (f > 0.0)
            lo = x;
        else
            hi = x;
        const double next = pdf > 1e-300 ? x + f / pdf : (lo + hi) / 2.0;
        x = (lo <= next && next < hi && next != lo) ? next : (lo + hi) / 2.0;
    }

    // Far in the tail the survival function falls by a factor of e every two
    // units of x while Newton's step on it stays near two units, so the
    // rounds above can end far from the quantile. Newton's step on the
    // logarithm of the survival function moves by the whole distance there;
    // it is kept inside the bracket, which also ends the search once the
    // bracket is as narrow as doubles allow (the survival function cannot be
    // evaluated more closely than the tolerance that far out).
    const double log_target = std::log(target_sf);
    for (int round = 0; round < kTailRounds; ++round) {
        const double sf = survival(x, df);
        const double f = sf - target_sf;
        if (std::fabs(f) < tolerance) break;
        if (f > 0.0)
            lo = x;
        else
            hi = x;
        const double mid = lo + (hi - lo) / 2.0;
        if (!(mid > lo && mid < hi)) break;
        const double pdf = density(x, df);
        double next = mid;
        if (sf > 0.0 && pdf > 0.0 && std::isfinite(pdf))
            next = x + (std::log(sf) - log_target) * (sf / pdf);
        x = (next > lo && next < hi) ? next : mid;
    }
    return x;
}

}  // namespace vormik::chi2
