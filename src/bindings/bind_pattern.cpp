#include "bindings/bindings.hpp"

namespace vormik {

// Preparation, mining, matrix construction and the fused L=1 paths, registered
// in pipeline order.
void bind_pattern(py::module_& m) {
    bind_prepare_transactions(m);
    bind_mine_patterns(m);
    bind_build_matrix(m);
    bind_prepare_mine_l1(m);
}

}  // namespace vormik
