// The tree grower's data model: hyper-parameters, nodes, synthetic pair
// columns, the growth log and the fitted tree, with the two rules every part
// of the grower shares (how a pair column's value is formed, and which way a
// row goes at a split).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "rpte/pair_value.hpp"

namespace vormik::rpte {

// A synthetic column made from two base columns.
struct ColumnSpec {
    std::int32_t a_idx = -1;
    std::int32_t b_idx = -1;
    std::int32_t op = -1;
    double a_threshold = 0.0;
    double b_threshold = 0.0;
    bool is_binarized = false;
    std::vector<std::int32_t> owners;
};

// The pair value rule applied to one row's two source values.
inline double pair_value(const ColumnSpec& spec, double a, double b) {
    return pair_value(a, b, spec.op, spec.a_threshold, spec.b_threshold, spec.is_binarized);
}

// A row goes right when its value is strictly greater than the threshold, so
// NaN goes left. The row's split bit is 1 for right.
inline bool goes_right(double value, double threshold) { return threshold < value; }

struct TreeHyperparams {
    std::int32_t max_depth = 8;
    std::int32_t max_leaf_nodes = 12;
    std::int32_t min_samples_leaf = 5;
    std::int32_t min_probe_leaf = 2;
    std::uint64_t random_state = 0;
    double greedy_stall_probe_ig = 0.02;
    double lookahead_min_probe_ig = 0.05;
    double lookahead_min_increment = 0.03;
    std::int32_t lookahead_beam_width = 64;
    bool lookahead_child_mode_shared = true;
    std::vector<std::int32_t> lookahead_ops;
    std::int32_t max_root_thresholds = 7;
    double min_weighted_probe_gain = 0.01;
    bool raw_pair_fallback = true;
    std::int32_t raw_pair_max_candidates = 400;
    bool aug_child_enabled = true;
    std::int32_t aug_child_max_candidates = 100;
    bool use_statistical_acceptance = true;
    double significance_alpha = 0.05;
};

struct TreeNodeData {
    std::int32_t depth = 0;
    std::vector<std::int64_t> grow_rows;
    std::vector<std::int64_t> probe_rows;
    std::vector<std::int32_t> path_columns;
    bool is_leaf = true;
    std::int32_t feature_index = -1;
    double threshold = 0.0;
    std::int32_t left = -1;
    std::int32_t right = -1;
};

struct GrowthLogEntry {
    std::int32_t step = 0;
    std::int32_t leaf_id = -1;
    std::int32_t leaf_depth = 0;
    std::string kind;
    std::int32_t root_index = -1;
    std::int32_t operation = -1;
    std::vector<std::int32_t> source_features;
    std::optional<std::int32_t> left_child_index;
    std::optional<std::int32_t> right_child_index;
    std::optional<std::int32_t> grandchild_index;
    double grow_gain = 0.0;
    double probe_gain = 0.0;
    double root_probe_gain = 0.0;
    double weighted_probe_gain = 0.0;
    bool statistically_significant = true;
    std::optional<double> significance_p_value;
    std::int32_t leaf_count_before = 0;
    std::int32_t leaf_count_after = 0;
};

struct FittedTree {
    bool is_fitted = false;
    std::vector<TreeNodeData> nodes;
    std::vector<std::int32_t> leaf_nodes;
    std::vector<ColumnSpec> synthetic_specs;
    std::vector<std::int32_t> used_columns;
    std::vector<std::int32_t> used_raw_features;
    std::vector<GrowthLogEntry> growth_log;
};

// A candidate child split: a raw column, an augmented column, or a pair
// column that exists only once the builder commits it.
enum ChildKind : std::int32_t {
    kRawChild = 0,
    kAugmentedChild = 1,
    kPairChild = 2,
};

struct ChildDescriptor {
    std::int32_t child_kind = kRawChild;
    std::int32_t column = -1;
    double threshold = 0.0;
    std::vector<std::int32_t> owners;
    ColumnSpec spec;
};

// The sorted, duplicate-free union of two owner lists.
std::vector<std::int32_t> owners_union(const std::vector<std::int32_t>& a,
                                       const std::vector<std::int32_t>& b);

// True when the two owner lists share an id (an empty list shares none).
bool owners_conflict(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b);

// Checks that a tree read back from its dict form can be routed over a
// matrix of `n_cols` columns without leaving its arrays: at least one node,
// node 0 nobody's child, every internal node with two in-range children and
// no node with two parents (so the nodes reachable from the root form a tree),
// split columns below n_cols plus the number of synthetic specs, and spec
// sources below n_cols. std::invalid_argument otherwise.
void check_tree_for_routing(const FittedTree& tree, std::int64_t n_cols);

}  // namespace vormik::rpte
