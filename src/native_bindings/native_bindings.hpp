// Registration functions of the package's own extension module.
#pragma once

#include "bindings/bindings.hpp"

namespace vormik {

void bind_linear_solver(py::module_& m);

}  // namespace vormik
