// The inner problem of the package's L1-penalised logistic path: a convex
// quadratic with a weighted L1 penalty, solved by cyclic coordinate descent
// on its (small, dense) Hessian. The outer proximal-Newton loop lives in the
// Python package; it forms the gradient and Hessian as sums over row blocks,
// so this solver never sees a row.
#pragma once

#include <cstddef>
#include <vector>

namespace vormik {

// Minimise over c:  g'(c - start) + 1/2 (c - start)' H (c - start) + lambda * sum_j penalty[j] *
// |c_j| H is m x m, row-major and symmetric; a coordinate whose diagonal is not positive keeps its
// start value. A zero penalty leaves a coordinate free (the intercept).
struct QuadraticL1Problem {
    const double* hessian = nullptr;   // m * m
    const double* gradient = nullptr;  // m, at `start`
    const double* start = nullptr;     // m, the current coefficients
    const double* penalty = nullptr;   // m, non-negative
    std::size_t m = 0;
    double lambda = 0.0;
    int max_sweeps = 1000;
    // A sweep whose largest H_jj * change^2 falls below this ends the descent.
    double tolerance = 1e-12;
};

struct QuadraticL1Solution {
    std::vector<double> coef;
    int sweeps = 0;
};

QuadraticL1Solution solve_quadratic_l1(const QuadraticL1Problem& problem);

}  // namespace vormik
