#include "bindings/bindings.hpp"

namespace vormik {

void bind_build_matrix(py::module_& /*m*/) {}

}  // namespace vormik
