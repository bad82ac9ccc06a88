/*
 * Minimises the penalised quadratic one coefficient at a time, starting from `start`. It stops
 * after a sweep whose largest weighted step falls below the tolerance, or after max_sweeps sweeps.
 */
#include "linear/quadratic_l1.hpp"

#include <cmath>

namespace vormik {

namespace {

// Shrinks value toward 0 by threshold: (3, 1) gives 2, (-3, 1) gives -2, and (0.5, 1) gives 0.
double soft_threshold(double value, double threshold) {
    if (value > threshold) return value - threshold;
    if (value < -threshold) return value + threshold;
    return 0.0;
}

}  // namespace

QuadraticL1Solution solve_quadratic_l1(const QuadraticL1Problem& problem) {
    const std::size_t m = problem.m;
    const double* H = problem.hessian;
    QuadraticL1Solution solution;
    solution.coef.assign(problem.start, problem.start + m);
    std::vector<double>& c = solution.coef;
    // moved[j] = (H (c - start))_j, kept up to date as coordinates move.
    std::vector<double> moved(m, 0.0);
    for (int sweep = 0; sweep < problem.max_sweeps; ++sweep) {
        double largest = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double h = H[j * m + j];
            if (!(h > 0.0)) continue;
            // slope is the quadratic's gradient at the current c, so target is the exact minimiser
            // along coordinate j: with h = 2, c_j = 1, slope = 4 and weight 1, soft_threshold(-2,
            // 1) / 2 = -0.5.
            const double slope = problem.gradient[j] + moved[j];
            const double target =
                soft_threshold(h * c[j] - slope, problem.lambda * problem.penalty[j]) / h;
            const double delta = target - c[j];
            if (delta == 0.0) continue;
            c[j] = target;
            const double* column = H + j * m;  // H is symmetric: row j is column j
            for (std::size_t k = 0; k < m; ++k) moved[k] += column[k] * delta;
            const double change = h * delta * delta;
            if (change > largest) largest = change;
        }
        solution.sweeps = sweep + 1;
        // The negated comparison also ends the descent when largest is NaN.
        if (!(largest >= problem.tolerance)) break;
    }
    return solution;
}

}  // namespace vormik
