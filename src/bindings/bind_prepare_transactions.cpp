#include "bindings/bindings.hpp"

namespace vormik {

void bind_prepare_transactions(py::module_& /*m*/) {}

}  // namespace vormik
