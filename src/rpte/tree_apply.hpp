// Routing rows of a matrix through a fitted tree.
#pragma once

#include <cstdint>
#include <vector>

#include "rpte/tree_model.hpp"

namespace vormik::rpte {

// The leaf id (node index) of every row of the row-major n_rows x n_cols
// matrix X. The tree's synthetic columns are rebuilt from their specs first.
// std::invalid_argument when the tree is not fitted or cannot be routed over
// X (see check_tree_for_routing); nothing is computed then.
std::vector<std::int64_t> apply_tree(const double* X, std::int64_t n_rows, std::int64_t n_cols,
                                     const FittedTree& tree);

}  // namespace vormik::rpte
