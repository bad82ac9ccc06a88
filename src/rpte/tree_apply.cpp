/*
 * Routes every row of a matrix to a leaf of a fitted tree. Once the tree's checks pass, each
 * synthetic column is computed over all rows from its spec. An explicit stack then walks the nodes
 * from the root, carrying the row indices that reach each node and splitting them with goes_right
 * on the node's column and threshold. Rows that reach a leaf get its node index.
 */
#include "rpte/tree_apply.hpp"

#include <stdexcept>
#include <utility>

namespace vormik::rpte {

std::vector<std::int64_t> apply_tree(const double* X, std::int64_t n_rows, std::int64_t n_cols,
                                     const FittedTree& tree) {
    if (!tree.is_fitted) throw std::invalid_argument("apply_tree: tree has no accepted split.");
    check_tree_for_routing(tree, n_cols);

    const auto rows = static_cast<std::size_t>(n_rows);
    const auto cols = static_cast<std::size_t>(n_cols);
    std::vector<std::vector<double>> synthetic(tree.synthetic_specs.size());
    for (std::size_t k = 0; k < synthetic.size(); ++k) {
        const ColumnSpec& spec = tree.synthetic_specs[k];
        std::vector<double>& values = synthetic[k];
        values.resize(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            const double* row = X + r * cols;
            values[r] = pair_value(spec, row[spec.a_idx], row[spec.b_idx]);
        }
    }
    // Column indices at or past n_cols name synthetic columns in spec order: with n_cols 5, column
    // 7 reads synthetic[2].
    auto value_at = [&](std::int32_t column, std::int64_t r) {
        if (column < n_cols)
            return X[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(column)];
        return synthetic[static_cast<std::size_t>(column - n_cols)][static_cast<std::size_t>(r)];
    };

    std::vector<std::int64_t> leaf_ids(rows, -1);
    std::vector<std::int64_t> all_rows(rows);
    for (std::size_t r = 0; r < rows; ++r) all_rows[r] = static_cast<std::int64_t>(r);
    std::vector<std::pair<std::int32_t, std::vector<std::int64_t>>> stack;
    stack.emplace_back(0, std::move(all_rows));
    while (!stack.empty()) {
        auto [node_index, node_rows] = std::move(stack.back());
        stack.pop_back();
        // A side that no row reached is dropped without visiting its subtree.
        if (node_rows.empty()) continue;
        const TreeNodeData& node = tree.nodes[static_cast<std::size_t>(node_index)];
        if (node.is_leaf) {
            for (const std::int64_t r : node_rows)
                leaf_ids[static_cast<std::size_t>(r)] = node_index;
            continue;
        }
        std::vector<std::int64_t> left;
        std::vector<std::int64_t> right;
        for (const std::int64_t r : node_rows) {
            if (goes_right(value_at(node.feature_index, r), node.threshold))
                right.push_back(r);
            else
                left.push_back(r);
        }
        // Left is pushed before right, so right subtrees are walked first; the order changes no
        // leaf id.
        stack.emplace_back(node.left, std::move(left));
        stack.emplace_back(node.right, std::move(right));
    }
    return leaf_ids;
}

}  // namespace vormik::rpte
