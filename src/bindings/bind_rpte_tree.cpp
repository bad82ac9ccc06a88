// rpte_grow_tree and rpte_apply_tree, and the plain dict form in which a
// fitted tree leaves the module and comes back (the caller pickles it, so its
// keys, their order and their types are a stored format).
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/array_results.hpp"
#include "bindings/bindings.hpp"
#include "bindings/checked_arrays.hpp"
#include "rpte/tree_apply.hpp"
#include "rpte/tree_builder.hpp"
#include "rpte/tree_model.hpp"

namespace vormik {
namespace {

// An empty optional becomes None. Otherwise the 32-bit value becomes a Python int.
py::object optional_int(const std::optional<std::int32_t>& value) {
    if (!value) return py::none();
    return py::int_(*value);
}

// The seven keys written here are exactly the ones column_spec_from_dict reads back. Adding a
// field means changing both functions and the stored format.
py::dict column_spec_to_dict(const rpte::ColumnSpec& column) {
    py::dict out;
    out["a_idx"] = column.a_idx;
    out["b_idx"] = column.b_idx;
    out["op"] = column.op;
    out["a_threshold"] = column.a_threshold;
    out["b_threshold"] = column.b_threshold;
    out["is_binarized"] = column.is_binarized;
    out["owners"] = column.owners;
    return out;
}

// Each key is read with d["..."], so a missing key raises a Python error. A present key of the
// wrong type fails in checked_cast, whose message names the key and the expected type.
rpte::ColumnSpec column_spec_from_dict(const py::dict& d) {
    rpte::ColumnSpec column;
    column.a_idx =
        checked_cast<std::int32_t>(d["a_idx"], "synthetic spec \"a_idx\"", "a 32-bit int");
    column.b_idx =
        checked_cast<std::int32_t>(d["b_idx"], "synthetic spec \"b_idx\"", "a 32-bit int");
    column.op = checked_cast<std::int32_t>(d["op"], "synthetic spec \"op\"", "a 32-bit int");
    column.a_threshold =
        checked_cast<double>(d["a_threshold"], "synthetic spec \"a_threshold\"", "a float");
    column.b_threshold =
        checked_cast<double>(d["b_threshold"], "synthetic spec \"b_threshold\"", "a float");
    column.is_binarized =
        checked_cast<bool>(d["is_binarized"], "synthetic spec \"is_binarized\"", "a bool");
    column.owners = checked_cast<std::vector<std::int32_t>>(
        d["owners"], "synthetic spec \"owners\"", "a list of 32-bit ints");
    return column;
}

// The three child indices and significance_p_value are optional and become None when absent.
// fitted_tree_from_dict never reads growth_log, so these entries are exported but not restored.
py::dict growth_entry_to_dict(const rpte::GrowthLogEntry& e) {
    py::dict out;
    out["step"] = e.step;
    out["leaf_id"] = e.leaf_id;
    out["leaf_depth"] = e.leaf_depth;
    out["kind"] = e.kind;
    out["root_index"] = e.root_index;
    out["operation"] = e.operation;
    out["source_features"] = e.source_features;
    out["left_child_index"] = optional_int(e.left_child_index);
    out["right_child_index"] = optional_int(e.right_child_index);
    out["grandchild_index"] = optional_int(e.grandchild_index);
    out["grow_gain"] = e.grow_gain;
    out["probe_gain"] = e.probe_gain;
    out["root_probe_gain"] = e.root_probe_gain;
    out["weighted_probe_gain"] = e.weighted_probe_gain;
    out["statistically_significant"] = e.statistically_significant;
    out["significance_p_value"] =
        e.significance_p_value ? py::object(py::float_(*e.significance_p_value)) : py::none();
    out["leaf_count_before"] = e.leaf_count_before;
    out["leaf_count_after"] = e.leaf_count_after;
    return out;
}

// An unfitted tree exports only is_fitted. A fitted tree stores its nodes as five parallel lists
// indexed by node position, with is_leaf written as 0 or 1 rather than a bool, which matches the
// int list read back.
py::dict fitted_tree_to_dict(const rpte::FittedTree& tree) {
    py::dict out;
    out["is_fitted"] = tree.is_fitted;
    if (!tree.is_fitted) return out;
    const std::size_t n = tree.nodes.size();
    py::list is_leaf(n), feature(n), threshold(n), left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        const rpte::TreeNodeData& node = tree.nodes[i];
        is_leaf[i] = py::int_(node.is_leaf ? 1 : 0);
        feature[i] = py::int_(node.feature_index);
        threshold[i] = py::float_(node.threshold);
        left[i] = py::int_(node.left);
        right[i] = py::int_(node.right);
    }
    out["node_is_leaf"] = std::move(is_leaf);
    out["node_feature_index"] = std::move(feature);
    out["node_threshold"] = std::move(threshold);
    out["node_left"] = std::move(left);
    out["node_right"] = std::move(right);
    py::list specs;
    for (const auto& column : tree.synthetic_specs) specs.append(column_spec_to_dict(column));
    out["synthetic_specs"] = std::move(specs);
    out["used_columns"] = tree.used_columns;
    out["used_raw_features"] = tree.used_raw_features;
    py::list log;
    for (const auto& entry : tree.growth_log) log.append(growth_entry_to_dict(entry));
    out["growth_log"] = std::move(log);
    return out;
}

// Reads a tree back. The node lists must share one non-zero length; whether
// their indices fit together and fit X is checked by apply_tree.
rpte::FittedTree fitted_tree_from_dict(const py::dict& d) {
    rpte::FittedTree tree;
    tree.is_fitted = checked_cast<bool>(d["is_fitted"], "tree \"is_fitted\"", "a bool");
    // This mirrors the export: an unfitted dict holds no other keys, so nothing more is read.
    if (!tree.is_fitted) return tree;
    // is_leaf is read as a list of ints, and any non-zero value counts as a leaf. For example, [0,
    // 2, 1] marks nodes 1 and 2.
    const auto is_leaf = checked_cast<std::vector<std::int64_t>>(
        d["node_is_leaf"], "tree \"node_is_leaf\"", "a list of ints");
    const auto feature = checked_cast<std::vector<std::int32_t>>(
        d["node_feature_index"], "tree \"node_feature_index\"", "a list of 32-bit ints");
    const auto threshold = checked_cast<std::vector<double>>(
        d["node_threshold"], "tree \"node_threshold\"", "a list of floats");
    const auto left = checked_cast<std::vector<std::int32_t>>(d["node_left"], "tree \"node_left\"",
                                                              "a list of 32-bit ints");
    const auto right = checked_cast<std::vector<std::int32_t>>(
        d["node_right"], "tree \"node_right\"", "a list of 32-bit ints");
    const std::size_t n = is_leaf.size();
    if (n == 0 || feature.size() != n || threshold.size() != n || left.size() != n ||
        right.size() != n)
        throw std::invalid_argument("tree node lists must have one common, non-zero length.");
    tree.nodes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        rpte::TreeNodeData& node = tree.nodes[i];
        node.is_leaf = is_leaf[i] != 0;
        node.feature_index = feature[i];
        node.threshold = threshold[i];
        node.left = left[i];
        node.right = right[i];
        // leaf_nodes is not stored in the dict, so it is rebuilt here from the flags in ascending
        // node index.
        if (node.is_leaf) tree.leaf_nodes.push_back(static_cast<std::int32_t>(i));
    }
    // Each element must be usable as a dict for column_spec_from_dict, and the specs keep their
    // list order.
    for (const py::handle column :
         checked_cast<py::list>(d["synthetic_specs"], "tree \"synthetic_specs\"", "a list"))
        tree.synthetic_specs.push_back(
            column_spec_from_dict(py::dict(py::reinterpret_borrow<py::object>(column))));
    // growth_log is not read here, so a tree loaded from a dict carries no growth history.
    tree.used_columns = checked_cast<std::vector<std::int32_t>>(
        d["used_columns"], "tree \"used_columns\"", "a list of 32-bit ints");
    tree.used_raw_features = checked_cast<std::vector<std::int32_t>>(
        d["used_raw_features"], "tree \"used_raw_features\"", "a list of 32-bit ints");
    return tree;
}

// owner_by_column needs exactly one entry per column of X, and that is checked once X is known to
// be 2D. The row sets, columns and roots go through copy_of, while X and labels are passed by
// pointer. Deeper consistency checks are left to check_grow_inputs, which runs while the GIL is
// still held.
py::dict grow_tree_binding(
    const CArray<double>& X, const CArray<std::int8_t>& labels,
    const CArray<std::int64_t>& grow_rows, const CArray<std::int64_t>& probe_rows,
    const CArray<std::int32_t>& eligible_columns, const CArray<std::int32_t>& raw_indices,
    const CArray<std::int32_t>& roots, std::vector<std::vector<std::int32_t>> owner_by_column,
    rpte::TreeHyperparams params, const CArray<std::int32_t>& lookahead_ops) {
    require_ndim(X, 2, "X must be 2D.");
    if (static_cast<py::ssize_t>(owner_by_column.size()) != X.shape(1))
        throw std::invalid_argument("owner_by_column must have one entry per base column.");
    require_ndim(labels, 1, "labels must be 1D.");
    require_ndim(grow_rows, 1, "grow_rows must be 1D.");
    require_ndim(probe_rows, 1, "probe_rows must be 1D.");
    require_ndim(eligible_columns, 1, "eligible_columns must be 1D.");
    require_ndim(raw_indices, 1, "raw_indices must be 1D.");
    require_ndim(roots, 1, "roots must be 1D.");
    require_ndim(lookahead_ops, 1, "lookahead_ops must be 1D.");

    rpte::GrowInputs inputs;
    inputs.X = X.data();
    inputs.n_rows = X.shape(0);
    inputs.n_cols = X.shape(1);
    inputs.labels = labels.data();
    inputs.n_labels = labels.shape(0);
    inputs.grow_rows = copy_of(grow_rows);
    inputs.probe_rows = copy_of(probe_rows);
    inputs.eligible_columns = copy_of(eligible_columns);
    inputs.raw_indices = copy_of(raw_indices);
    inputs.roots = copy_of(roots);
    inputs.owner_by_column = std::move(owner_by_column);
    // lookahead_ops arrives as an array, so it is stored into params here rather than in the
    // lambda that fills the scalar hyperparameters.
    params.lookahead_ops = copy_of(lookahead_ops);
    rpte::check_grow_inputs(inputs, params);

    // Growing runs without the GIL. Building the dict comes after, because it creates Python
    // objects.
    const rpte::FittedTree tree = run_without_gil([&] { return rpte::grow_tree(inputs, params); });
    py::dict out = fitted_tree_to_dict(tree);
    // train_leaf_ids comes from applying the new tree to every row of X, not just grow_rows. It is
    // returned as a plain list so the dict stays picklable.
    if (tree.is_fitted) {
        out["train_leaf_ids"] = int_list(run_without_gil(
            [&] { return rpte::apply_tree(inputs.X, inputs.n_rows, inputs.n_cols, tree); }));
    }
    return out;
}

}  // namespace

// The rpte_grow_tree lambda only moves its scalar arguments into a TreeHyperparams value. None of
// its arguments has a default, so Python callers must pass every hyperparameter.
void bind_rpte_tree(py::module_& m) {
    m.def(
        "rpte_grow_tree",
        [](const CArray<double>& X, const CArray<std::int8_t>& labels,
           const CArray<std::int64_t>& grow_rows, const CArray<std::int64_t>& probe_rows,
           const CArray<std::int32_t>& eligible_columns, const CArray<std::int32_t>& raw_indices,
           const CArray<std::int32_t>& roots,
           std::vector<std::vector<std::int32_t>> owner_by_column, std::int32_t max_depth,
           std::int32_t max_leaf_nodes, std::int32_t min_samples_leaf, std::int32_t min_probe_leaf,
           std::uint64_t random_state, double greedy_stall_probe_ig, double lookahead_min_probe_ig,
           double lookahead_min_increment, std::int32_t lookahead_beam_width,
           bool lookahead_child_mode_shared, const CArray<std::int32_t>& lookahead_ops,
           std::int32_t max_root_thresholds, double min_weighted_probe_gain, bool raw_pair_fallback,
           std::int32_t raw_pair_max_candidates, bool aug_child_enabled,
           std::int32_t aug_child_max_candidates, bool use_statistical_acceptance,
           double significance_alpha) {
            rpte::TreeHyperparams params;
            params.max_depth = max_depth;
            params.max_leaf_nodes = max_leaf_nodes;
            params.min_samples_leaf = min_samples_leaf;
            params.min_probe_leaf = min_probe_leaf;
            params.random_state = random_state;
            params.greedy_stall_probe_ig = greedy_stall_probe_ig;
            params.lookahead_min_probe_ig = lookahead_min_probe_ig;
            params.lookahead_min_increment = lookahead_min_increment;
            params.lookahead_beam_width = lookahead_beam_width;
            params.lookahead_child_mode_shared = lookahead_child_mode_shared;
            params.max_root_thresholds = max_root_thresholds;
            params.min_weighted_probe_gain = min_weighted_probe_gain;
            params.raw_pair_fallback = raw_pair_fallback;
            params.raw_pair_max_candidates = raw_pair_max_candidates;
            params.aug_child_enabled = aug_child_enabled;
            params.aug_child_max_candidates = aug_child_max_candidates;
            params.use_statistical_acceptance = use_statistical_acceptance;
            params.significance_alpha = significance_alpha;
            // owner_by_column and params are moved in. grow_tree_binding still adds lookahead_ops
            // to params before growing.
            return grow_tree_binding(X, labels, grow_rows, probe_rows, eligible_columns,
                                     raw_indices, roots, std::move(owner_by_column),
                                     std::move(params), lookahead_ops);
        },
        py::arg("X"), py::arg("labels"), py::arg("grow_rows"), py::arg("probe_rows"),
        py::arg("eligible_columns"), py::arg("raw_indices"), py::arg("roots"),
        py::arg("owner_by_column"), py::arg("max_depth"), py::arg("max_leaf_nodes"),
        py::arg("min_samples_leaf"), py::arg("min_probe_leaf"), py::arg("random_state"),
        py::arg("greedy_stall_probe_ig"), py::arg("lookahead_min_probe_ig"),
        py::arg("lookahead_min_increment"), py::arg("lookahead_beam_width"),
        py::arg("lookahead_child_mode_shared"), py::arg("lookahead_ops"),
        py::arg("max_root_thresholds"), py::arg("min_weighted_probe_gain"),
        py::arg("raw_pair_fallback"), py::arg("raw_pair_max_candidates"),
        py::arg("aug_child_enabled"), py::arg("aug_child_max_candidates"),
        py::arg("use_statistical_acceptance"), py::arg("significance_alpha"),
        "Grows one leaf-wise bounded-lookahead tree natively. Returns a plain dict describing "
        "the fitted tree structure (picklable as-is), including this round's leaf assignment "
        "over X.");

    m.def(
        "rpte_apply_tree",
        [](const CArray<double>& X, const py::dict& tree_dict) {
            require_ndim(X, 2, "X must be 2D.");
            // The tree dict is parsed while the GIL is held, because parsing reads Python objects.
            // Only the resulting native FittedTree is used after the GIL is released.
            const rpte::FittedTree tree = fitted_tree_from_dict(tree_dict);
            const double* data = X.data();
            const std::int64_t n_rows = X.shape(0);
            const std::int64_t n_cols = X.shape(1);
            // The leaf ids come back as a NumPy array, whereas rpte_grow_tree returns its
            // train_leaf_ids as a list.
            return array_copy(
                run_without_gil([&] { return rpte::apply_tree(data, n_rows, n_cols, tree); }));
        },
        py::arg("X"), py::arg("tree"),
        "Assigns each row of X to a leaf of a previously fitted tree (as returned by "
        "rpte_grow_tree), reconstructing any synthesized columns the tree committed to.");
}

}  // namespace vormik
