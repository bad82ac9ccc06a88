#include "bindings/bindings.hpp"

namespace vormik {

void bind_mine_patterns(py::module_& /*m*/) {}

}  // namespace vormik
