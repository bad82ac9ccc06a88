/*
 * Implements the shared owner-list helpers and the structural check run on a fitted tree before it
 * routes rows. Owner lists are plain vectors of ids; the union returns them sorted and
 * deduplicated, while the conflict test accepts any order. check_tree_for_routing checks synthetic
 * spec sources first and then walks the nodes once, rejecting bad split columns, out-of-range
 * children and shared children.
 */
#include "rpte/tree_model.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vormik::rpte {

// Concatenating before sort and unique gives a sorted, duplicate-free result whatever order or
// repeats the inputs have, e.g. {3,1} and {1,2,2} give {1,2,3}.
std::vector<std::int32_t> owners_union(const std::vector<std::int32_t>& a,
                                       const std::vector<std::int32_t>& b) {
    std::vector<std::int32_t> out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A linear scan of b for each owner of a, so it needs no sorted input and costs a.size() times
// b.size(); if either list is empty the loop finds nothing and returns false.
bool owners_conflict(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
    for (const std::int32_t owner : a)
        if (std::find(b.begin(), b.end(), owner) != b.end()) return true;
    return false;
}

void check_tree_for_routing(const FittedTree& tree, std::int64_t n_cols) {
    const std::int64_t n_nodes = static_cast<std::int64_t>(tree.nodes.size());
    // Rejected up front because routing starts at node 0, which must exist.
    if (n_nodes == 0) throw std::invalid_argument("tree has no nodes.");
    const std::int64_t n_specs = static_cast<std::int64_t>(tree.synthetic_specs.size());
    for (std::int64_t k = 0; k < n_specs; ++k) {
        const ColumnSpec& spec = tree.synthetic_specs[static_cast<std::size_t>(k)];
        for (const std::int32_t source : {spec.a_idx, spec.b_idx}) {
            if (source < 0 || source >= n_cols)
                throw std::invalid_argument("tree synthetic spec " + std::to_string(k) +
                                            " reads column " + std::to_string(source) +
                                            ", but X has " + std::to_string(n_cols) + " columns.");
        }
    }
    // Split columns number the base columns first and the synthetic specs after them, so for 10
    // base columns and 2 specs the valid feature indices are 0 to 11.
    const std::int64_t n_columns = n_cols + n_specs;
    std::vector<unsigned char> has_parent(static_cast<std::size_t>(n_nodes), 0);
    for (std::int64_t i = 0; i < n_nodes; ++i) {
        const TreeNodeData& node = tree.nodes[static_cast<std::size_t>(i)];
        // Leaves are skipped, so their feature_index, left and right are never checked.
        if (node.is_leaf) continue;
        if (node.feature_index < 0 || node.feature_index >= n_columns)
            throw std::invalid_argument("tree node " + std::to_string(i) + " splits on column " +
                                        std::to_string(node.feature_index) + ", but X has " +
                                        std::to_string(n_cols) + " columns and the tree " +
                                        std::to_string(n_specs) + " synthetic specs.");
        for (const std::int32_t child : {node.left, node.right}) {
            // The lower bound of 1 keeps node 0 from being anyone's child, so it can only be the
            // root.
            if (child < 1 || child >= n_nodes)
                throw std::invalid_argument("tree node " + std::to_string(i) + " has child index " +
                                            std::to_string(child) + " outside [1, " +
                                            std::to_string(n_nodes) + ").");
            // Marking each child as it is seen means a second parent throws, which together with
            // the root rule rules out shared subtrees and cycles among the nodes reachable from
            // node 0.
            auto& seen = has_parent[static_cast<std::size_t>(child)];
            if (seen)
                throw std::invalid_argument("tree node " + std::to_string(child) +
                                            " has more than one parent.");
            seen = 1;
        }
    }
}

}  // namespace vormik::rpte
