/*
 * Exposes solve_quadratic_l1 to Python. The four array arguments are converted to C-contiguous
 * float64 arrays, then their shapes, finiteness and ranges are checked. A QuadraticL1Problem is
 * filled with pointers into those arrays, the solver runs inside run_guarded_native, and the
 * coefficients come back in a new NumPy array with the sweep count.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "linear/quadratic_l1.hpp"
#include "native_bindings/native_bindings.hpp"

namespace vormik {

namespace {

using Float64C = py::array_t<double, py::array::c_style | py::array::forcecast>;

// None is rejected by name. ensure yields an empty handle and leaves a Python error set when
// conversion fails, so that error is cleared before the type_error is thrown.
Float64C float64_array(const py::object& values, const std::string& name) {
    if (values.is_none()) throw py::type_error(name + " must be an array of float64, got None");
    auto converted = Float64C::ensure(values);
    if (!converted) {
        PyErr_Clear();
        throw py::type_error(name + " must be convertible to a float64 array");
    }
    return converted;
}

// size() counts every element, so a 2-D array is scanned in full.
void require_finite(const Float64C& values, const std::string& name) {
    const double* data = values.data();
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(data[i])) throw std::invalid_argument(name + " must be finite");
    }
}

void require_vector(const Float64C& values, const std::string& name, py::ssize_t m) {
    if (values.ndim() != 1 || values.shape(0) != m) {
        throw std::invalid_argument(name + " must be 1-D with " + std::to_string(m) + " elements");
    }
}

std::pair<py::array_t<double>, int> solve_quadratic_l1_py(
    const py::object& hessian_in, const py::object& gradient_in, const py::object& start_in,
    const py::object& penalty_in, double lambda, int max_sweeps, double tolerance) {
    const Float64C hessian = float64_array(hessian_in, "hessian");
    // The Hessian's side length m fixes the length the three vectors must have.
    if (hessian.ndim() != 2 || hessian.shape(0) != hessian.shape(1)) {
        throw std::invalid_argument("hessian must be a square 2-D array");
    }
    const py::ssize_t m = hessian.shape(0);
    const Float64C gradient = float64_array(gradient_in, "gradient");
    const Float64C start = float64_array(start_in, "start");
    const Float64C penalty = float64_array(penalty_in, "penalty");
    // Shapes are checked before finiteness, so a wrong length is reported before any bad value.
    require_vector(gradient, "gradient", m);
    require_vector(start, "start", m);
    require_vector(penalty, "penalty", m);
    require_finite(hessian, "hessian");
    require_finite(gradient, "gradient");
    require_finite(start, "start");
    require_finite(penalty, "penalty");
    for (py::ssize_t j = 0; j < m; ++j) {
        if (penalty.data()[j] < 0.0) throw std::invalid_argument("penalty must be non-negative");
    }
    if (!std::isfinite(lambda) || lambda < 0.0) {
        throw std::invalid_argument("lam must be finite and non-negative");
    }
    if (max_sweeps < 1) throw std::invalid_argument("max_sweeps must be >= 1");
    // The negated comparison also rejects NaN, while +infinity passes.
    if (!(tolerance >= 0.0)) throw std::invalid_argument("tolerance must be non-negative");

    QuadraticL1Problem problem;
    // The problem borrows the arrays' buffers without copying them. The local arrays outlive the
    // solve, so the pointers stay valid.
    problem.hessian = hessian.data();
    problem.gradient = gradient.data();
    problem.start = start.data();
    problem.penalty = penalty.data();
    problem.m = static_cast<std::size_t>(m);
    problem.lambda = lambda;
    problem.max_sweeps = max_sweeps;
    problem.tolerance = tolerance;
    QuadraticL1Solution solution =
        run_guarded_native("vormik native OOM while solving the penalised quadratic",
                           [&] { return solve_quadratic_l1(problem); });
    py::array_t<double> coef(m);
    // The coefficients are copied out, because the solution's vector dies with this call.
    std::copy(solution.coef.begin(), solution.coef.end(), coef.mutable_data());
    return {coef, solution.sweeps};
}

}  // namespace

void bind_linear_solver(py::module_& m) {
    // The Python keyword lam feeds the lambda parameter. max_sweeps and tolerance default to 1000
    // and 1e-12, and pybind11 raises the thrown std::invalid_argument as ValueError.
    m.def("solve_quadratic_l1", &solve_quadratic_l1_py, py::arg("hessian"), py::arg("gradient"),
          py::arg("start"), py::arg("penalty"), py::arg("lam"), py::arg("max_sweeps") = 1000,
          py::arg("tolerance") = 1e-12,
          "Minimise g'(c - start) + 1/2 (c - start)' H (c - start) + lam * sum(penalty * |c|)\n"
          "by cyclic coordinate descent; returns (coef, sweeps).");
}

}  // namespace vormik
