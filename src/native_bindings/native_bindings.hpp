// Registration functions of the package's own extension module.
#pragma once

#include "bindings/kit.hpp"

namespace vormik {

void bind_linear_solver(py::module_& m);
void bind_threads(py::module_& m);

}  // namespace vormik
