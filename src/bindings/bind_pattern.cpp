#include "bindings/bindings.hpp"

namespace vormik {

// Preparation, mining and matrix construction, registered in pipeline order.
void bind_pattern(py::module_& m) {
    bind_prepare_transactions(m);
    bind_mine_patterns(m);
    bind_build_matrix(m);
}

}  // namespace vormik
