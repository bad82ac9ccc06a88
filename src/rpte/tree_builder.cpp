// The leaf-wise builder: the growth queue, leaf evaluation, the greedy split
// search and the commit of accepted candidates. The lookahead search lives in
// lookahead.cpp.
#include "rpte/tree_builder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "rpte/chi2.hpp"
#include "rpte/partition_kernels.hpp"
#include "rpte/significance.hpp"
#include "rpte/split_thresholds.hpp"
#include "rpte/tree_builder_state.hpp"

namespace vormik::rpte {
namespace {

std::string index_range_message(const char* name, std::int64_t value, std::int64_t end,
                                const char* what) {
    return std::string(name) + " holds " + what + " " + std::to_string(value) + " outside [0, " +
           std::to_string(end) + ").";
}

// Throws on the first entry below zero or at or past `end`, after casting it to 64 bits so every
// index type is compared the same way.
template <class T>
void check_indices(const std::vector<T>& values, std::int64_t end, const char* name,
                   const char* what) {
    for (const T value : values)
        if (value < 0 || static_cast<std::int64_t>(value) >= end)
            throw std::invalid_argument(index_range_message(name, value, end, what));
}

// Needs `sorted` ascending; split_leaf keeps every node's path_columns that way.
bool contains_sorted(const std::vector<std::int32_t>& sorted, std::int32_t value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

// One grow row seen by the threshold sweep.
struct ValueLabel {
    double value;
    bool positive;
};

}  // namespace

// The alpha test is written negated so a NaN alpha fails too.
void check_grow_inputs(const GrowInputs& in, const TreeHyperparams& params) {
    if (static_cast<std::int64_t>(in.owner_by_column.size()) != in.n_cols)
        throw std::invalid_argument("owner_by_column must have one entry per base column.");
    if (in.n_labels < in.n_rows)
        throw std::invalid_argument("labels length " + std::to_string(in.n_labels) +
                                    " is below the row count " + std::to_string(in.n_rows) +
                                    " of X.");
    check_indices(in.grow_rows, in.n_rows, "grow_rows", "row index");
    check_indices(in.probe_rows, in.n_rows, "probe_rows", "row index");
    check_indices(in.eligible_columns, in.n_cols, "eligible_columns", "column index");
    check_indices(in.raw_indices, in.n_cols, "raw_indices", "column index");
    check_indices(in.roots, in.n_cols, "roots", "column index");
    if (params.max_root_thresholds < 0)
        throw std::invalid_argument("max_root_thresholds must not be negative, got " +
                                    std::to_string(params.max_root_thresholds));
    if (params.aug_child_max_candidates < 0)
        throw std::invalid_argument("aug_child_max_candidates must not be negative, got " +
                                    std::to_string(params.aug_child_max_candidates));
    if (!(params.significance_alpha > 0.0 && params.significance_alpha <= 1.0))
        throw std::invalid_argument("significance_alpha must be a number in (0, 1].");
}

// owner_by_column_ must start with one entry per base column, because materialize_synthetic_column
// appends each synthetic column's owners after them.
TreeBuilder::TreeBuilder(const GrowInputs& in, const TreeHyperparams& params)
    : X_(in.X),
      n_rows_(in.n_rows),
      n_cols_(in.n_cols),
      labels_(in.labels),
      eligible_columns_(in.eligible_columns),
      raw_indices_(in.raw_indices),
      roots_(in.roots),
      owner_by_column_(in.owner_by_column),
      params_(params),
      grow_rows_(in.grow_rows),
      probe_rows_(in.probe_rows) {}

// Columns below n_cols_ come from the row-major X, higher ones from the synthetic columns in
// materialization order; with n_cols_ = 10, column 12 is synthetic_columns_[2].
double TreeBuilder::value(std::int32_t column, std::int64_t row) const {
    if (column < n_cols_) return X_[row * n_cols_ + column];
    return synthetic_columns_[static_cast<std::size_t>(column - n_cols_)]
                             [static_cast<std::size_t>(row)];
}

std::vector<double> TreeBuilder::column_values(std::int32_t column,
                                               const std::vector<std::int64_t>& rows) const {
    std::vector<double> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = value(column, rows[i]);
    return out;
}

std::vector<std::int8_t> TreeBuilder::labels_on(const std::vector<std::int64_t>& rows) const {
    std::vector<std::int8_t> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = labels_[rows[i]];
    return out;
}

// The push_back may move nodes_, so references taken into it before a call must not be used after.
std::int32_t TreeBuilder::new_node(std::int32_t depth, std::vector<std::int64_t> grow,
                                   std::vector<std::int64_t> probe,
                                   std::vector<std::int32_t> path) {
    TreeNodeData node;
    node.depth = depth;
    node.grow_rows = std::move(grow);
    node.probe_rows = std::move(probe);
    node.path_columns = std::move(path);
    nodes_.push_back(std::move(node));
    return static_cast<std::int32_t>(nodes_.size() - 1);
}

// The first list holds the rows that go left and the second those that go right, each in input
// order.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> TreeBuilder::partition_rows(
    const std::vector<std::int64_t>& rows, std::int32_t column, double threshold) const {
    std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> out;
    for (const std::int64_t r : rows) {
        if (goes_right(value(column, r), threshold))
            out.second.push_back(r);
        else
            out.first.push_back(r);
    }
    return out;
}

// Computes the pair value on every row of X, not only the leaf's, so value() can read the new
// column for any row. The spec and owners are appended at the same time, so column n_cols_ + k
// matches synthetic_specs_[k] and owner_by_column_[n_cols_ + k].
std::int32_t TreeBuilder::materialize_synthetic_column(const ColumnSpec& spec) {
    std::vector<double> values(static_cast<std::size_t>(n_rows_));
    for (std::int64_t r = 0; r < n_rows_; ++r) {
        const double* row = X_ + r * n_cols_;
        values[static_cast<std::size_t>(r)] = pair_value(spec, row[spec.a_idx], row[spec.b_idx]);
    }
    synthetic_columns_.push_back(std::move(values));
    synthetic_specs_.push_back(spec);
    owner_by_column_.push_back(spec.owners);
    return static_cast<std::int32_t>(n_cols_ +
                                     static_cast<std::int64_t>(synthetic_columns_.size()) - 1);
}

// Each committed candidate evaluates the leaves it creates, which refills the queue. Growth stops
// when the queue is empty or the open leaves reach max_leaf_nodes.
FittedTree TreeBuilder::fit() {
    probe_total_ = static_cast<std::int32_t>(probe_rows_.size());
    const std::int32_t root = new_node(0, std::move(grow_rows_), std::move(probe_rows_), {});
    open_leaves_.insert(root);
    evaluate_leaf(root);
    const auto max_leaves = static_cast<std::int64_t>(params_.max_leaf_nodes);
    while (!queue_.empty() && static_cast<std::int64_t>(open_leaves_.size()) < max_leaves) {
        Entry entry = queue_.top();
        queue_.pop();
        const Candidate& candidate = entry.candidate;
        // An entry whose leaf an earlier commit already split is stale and is dropped.
        if (open_leaves_.count(candidate.leaf_id) == 0) continue;
        // An oversized candidate is skipped but the loop continues. With 6 open leaves and a limit
        // of 8, a candidate adding 3 is skipped and one adding 1 can still commit.
        if (static_cast<std::int64_t>(open_leaves_.size()) + candidate.leaves_added > max_leaves)
            continue;
        commit(candidate);
    }

    FittedTree tree;
    // With no committed split the tree comes back unfitted and empty. Otherwise the builder's
    // nodes, specs and log are moved into it.
    tree.is_fitted = !growth_log_.empty();
    if (!tree.is_fitted) return tree;
    tree.nodes.reserve(nodes_.size());
    for (auto& node : nodes_) tree.nodes.push_back(std::move(node));
    tree.leaf_nodes.assign(open_leaves_.begin(), open_leaves_.end());
    tree.synthetic_specs = std::move(synthetic_specs_);
    tree.used_columns.assign(used_columns_.begin(), used_columns_.end());
    tree.used_raw_features.assign(used_raw_features_.begin(), used_raw_features_.end());
    tree.growth_log = std::move(growth_log_);
    return tree;
}

// Queues at most one candidate. Returns early at max_depth, when either side cannot get
// min_samples_leaf grow rows or min_probe_leaf probe rows, or when the grow or probe rows lack a
// class.
void TreeBuilder::evaluate_leaf(std::int32_t leaf) {
    const TreeNodeData& node = nodes_[static_cast<std::size_t>(leaf)];
    const auto& G = node.grow_rows;
    const auto& P = node.probe_rows;
    if (node.depth >= params_.max_depth) return;
    if (static_cast<std::int64_t>(G.size()) <
        2 * static_cast<std::int64_t>(params_.min_samples_leaf))
        return;
    if (static_cast<std::int64_t>(P.size()) < 2 * static_cast<std::int64_t>(params_.min_probe_leaf))
        return;
    if (G.empty()) return;
    auto has_both_classes = [&](const std::vector<std::int64_t>& rows) {
        bool neg = false, pos = false;
        for (const std::int64_t r : rows) {
            (is_positive(r) ? pos : neg) = true;
            if (neg && pos) return true;
        }
        return false;
    };
    if (!has_both_classes(G) || !has_both_classes(P)) return;

    std::optional<Candidate> greedy = greedy_candidate(leaf);
    std::optional<Candidate> fallback;
    std::optional<Candidate> result;
    bool try_lookahead = true;
    // Enough gain and no stall makes the greedy split final, queued only if significant. Enough
    // gain with a stall keeps a significant greedy split as the fallback. Too little gain without
    // a stall queues nothing.
    if (greedy) {
        const bool enough = greedy->weighted_probe_gain >= params_.min_weighted_probe_gain;
        const bool not_stalled = greedy->probe_gain >= params_.greedy_stall_probe_ig;
        if (enough && not_stalled) {
            if (greedy->statistically_significant) result = std::move(greedy);
            try_lookahead = false;
        } else if (enough) {
            if (greedy->statistically_significant) fallback = std::move(greedy);
        } else if (not_stalled) {
            try_lookahead = false;
        }
    }
    // The lookahead needs two more levels: at depth 3 with max_depth 4 it is skipped.
    if (try_lookahead) {
        std::optional<Candidate> lookahead;
        if (static_cast<std::int64_t>(node.depth) + 2 <= params_.max_depth)
            lookahead = lookahead_candidate(leaf);
        const bool usable = lookahead &&
                            lookahead->weighted_probe_gain >= params_.min_weighted_probe_gain &&
                            lookahead->statistically_significant;
        // Ties go to the fallback: a fallback at 0.04 beats a lookahead at 0.04 but not one at
        // 0.05. Otherwise the fallback, which may be empty, is taken.
        if (usable &&
            !(fallback && fallback->weighted_probe_gain >= lookahead->weighted_probe_gain))
            result = std::move(lookahead);
        else
            result = std::move(fallback);
    }
    if (!result) return;
    Entry entry;
    entry.priority = result->weighted_probe_gain;
    entry.sequence = sequence_++;
    entry.candidate = std::move(*result);
    queue_.push(std::move(entry));
}

// Picks the best grow-row threshold over the eligible columns not already on this leaf's path. It
// then checks both sides' sizes and reports the probe-row gain.
std::optional<Candidate> TreeBuilder::greedy_candidate(std::int32_t leaf) {
    const TreeNodeData& node = nodes_[static_cast<std::size_t>(leaf)];
    std::vector<std::int32_t> columns;
    for (const std::int32_t c : eligible_columns_)
        if (!contains_sorted(node.path_columns, c)) columns.push_back(c);
    if (columns.empty()) return std::nullopt;

    const auto& G = node.grow_rows;
    double total_neg = 0.0, total_pos = 0.0;
    for (const std::int64_t r : G) (is_positive(r) ? total_pos : total_neg) += 1.0;

    // Sort the leaf's values once per column and sweep the midpoints between
    // consecutive distinct values in ascending order, moving rows into the
    // left cell as the threshold passes them. NaN rows never pass a threshold
    // (they go left at every split), so they start in the left cell.
    double best_gain = -1.0;
    // A later midpoint replaces the best only on a strictly greater gain, so ties keep the
    // earliest column and threshold.
    std::int32_t best_column = -1;
    double best_threshold = 0.0;
    double best_left = 0.0;
    std::vector<ValueLabel> sorted;
    sorted.reserve(G.size());
    for (const std::int32_t c : columns) {
        sorted.clear();
        double left_neg = 0.0, left_pos = 0.0;
        for (const std::int64_t r : G) {
            const double v = value(c, r);
            if (std::isnan(v))
                (is_positive(r) ? left_pos : left_neg) += 1.0;
            else
                sorted.push_back({v, is_positive(r)});
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; });
        std::size_t passed = 0;
        for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
            // Midpoints fall only between distinct neighbours: the values 1, 1, 3, 5 give the
            // thresholds 2 and 4.
            if (!(sorted[i].value < sorted[i + 1].value)) continue;
            const double t = (sorted[i].value + sorted[i + 1].value) * 0.5;
            // `passed` carries over between thresholds, so each row moves into the left cell at
            // most once per column.
            while (passed < sorted.size() && !goes_right(sorted[passed].value, t)) {
                (sorted[passed].positive ? left_pos : left_neg) += 1.0;
                ++passed;
            }
            const double negatives[2] = {left_neg, total_neg - left_neg};
            const double positives[2] = {left_pos, total_pos - left_pos};
            const double gain = rpte_core::gain_from_cells(negatives, positives, 2);
            if (gain > best_gain) {
                best_gain = gain;
                best_column = c;
                best_threshold = t;
                best_left = left_neg + left_pos;
            }
        }
    }
    if (best_column < 0) return std::nullopt;
    const double msl = static_cast<double>(params_.min_samples_leaf);
    // Only the best split is tested. best_left counts NaN rows. If that split fails, no greedy
    // candidate is made, even when a lower-gain split would pass.
    if (best_left < msl || static_cast<double>(G.size()) - best_left < msl) return std::nullopt;

    const auto& P = node.probe_rows;
    std::vector<std::int64_t> probe_bits(P.size());
    std::int64_t probe_right = 0;
    for (std::size_t i = 0; i < P.size(); ++i) {
        probe_bits[i] = goes_right(value(best_column, P[i]), best_threshold) ? 1 : 0;
        probe_right += probe_bits[i];
    }
    const std::int64_t probe_left = static_cast<std::int64_t>(P.size()) - probe_right;
    if (probe_left < params_.min_probe_leaf || probe_right < params_.min_probe_leaf)
        return std::nullopt;

    Candidate c;
    c.kind = "greedy";
    c.leaf_id = leaf;
    c.leaf_depth = node.depth;
    c.grow_gain = best_gain;
    c.probe_gain = rpte_core::partition_ig_bits(probe_bits, labels_on(P));
    // Weights by the leaf's share of the root's probe rows: a gain of 0.2 on 50 of 200 rows gives
    // 0.05.
    c.weighted_probe_gain = c.probe_gain * static_cast<double>(P.size()) /
                            static_cast<double>(std::max<std::int32_t>(probe_total_, 1));
    c.leaves_added = 1;
    c.root_column = best_column;
    c.root_threshold = best_threshold;
    // Compares 2 n ln2 times the gain with the one-degree chi-square quantile at alpha divided by
    // the columns tried; for example, 0.05 over 10 columns gives 0.005.
    if (params_.use_statistical_acceptance) {
        const std::int64_t n = static_cast<std::int64_t>(P.size());
        const double alpha =
            corrected_alpha(params_.significance_alpha, static_cast<std::int64_t>(columns.size()));
        const double scale = static_cast<double>(std::max<std::int64_t>(n, 1)) * 2.0 * kLn2;
        c.statistically_significant = c.probe_gain >= chi2::isf(alpha, 1) / scale;
        const double g = c.probe_gain * (2.0 * static_cast<double>(n)) * kLn2;
        c.significance_p_value = chi2_p_value(g, 0.5);
    }
    return c;
}

// Makes the leaf an internal node and routes its grow and probe rows to two new leaves one level
// deeper. Returns their indices, left first.
std::vector<std::int32_t> TreeBuilder::split_leaf(std::int32_t leaf, std::int32_t column,
                                                  double threshold) {
    TreeNodeData& node = nodes_[static_cast<std::size_t>(leaf)];
    node.is_leaf = false;
    node.feature_index = column;
    node.threshold = threshold;
    auto grow = partition_rows(node.grow_rows, column, threshold);
    auto probe = partition_rows(node.probe_rows, column, threshold);
    // The column is inserted in order with no repeat, which keeps contains_sorted valid for the
    // children.
    std::vector<std::int32_t> path = node.path_columns;
    path.insert(std::upper_bound(path.begin(), path.end(), column), column);
    path.erase(std::unique(path.begin(), path.end()), path.end());
    const std::int32_t depth = node.depth + 1;
    const std::int32_t left = new_node(depth, std::move(grow.first), std::move(probe.first), path);
    const std::int32_t right =
        new_node(depth, std::move(grow.second), std::move(probe.second), std::move(path));
    // Fetched again because new_node may have moved nodes_, which would leave `node` dangling.
    TreeNodeData& parent = nodes_[static_cast<std::size_t>(leaf)];
    parent.left = left;
    parent.right = right;
    return {left, right};
}

void TreeBuilder::note_used_column(std::int32_t column) {
    used_columns_.insert(column);
    // Synthetic columns have owner entries here from materialize_synthetic_column.
    for (const std::int32_t owner : owner_by_column_[static_cast<std::size_t>(column)])
        used_raw_features_.insert(owner);
}

// Pair columns are materialized in the order root, left, right, grandchild, and that order fixes
// their column indices. The splits, the log entry and the evaluation of the new leaves follow.
void TreeBuilder::commit(const Candidate& cand) {
    const auto leaf_count_before = static_cast<std::int32_t>(open_leaves_.size());
    open_leaves_.erase(cand.leaf_id);

    const std::int32_t root =
        cand.root_is_pair ? materialize_synthetic_column(cand.root_spec) : cand.root_column;
    std::optional<ChildDescriptor> left = cand.left_child;
    std::optional<ChildDescriptor> right = cand.right_child;
    std::optional<ChildDescriptor> grand = cand.grandchild;
    auto materialize = [&](ChildDescriptor& child) {
        child.column = materialize_synthetic_column(child.spec);
        child.child_kind = kAugmentedChild;
    };
    // When both children are the same pair (same columns and operation), the right child reuses
    // the left's column and threshold instead of building a second copy.
    if (left && left->child_kind == kPairChild) {
        materialize(*left);
        if (right && right->child_kind == kPairChild && right->spec.a_idx == left->spec.a_idx &&
            right->spec.b_idx == left->spec.b_idx && right->spec.op == left->spec.op) {
            right->column = left->column;
            right->threshold = left->threshold;
            right->child_kind = kAugmentedChild;
        }
    }
    if (right && right->child_kind == kPairChild) materialize(*right);
    if (grand && grand->child_kind == kPairChild) materialize(*grand);

    std::vector<std::int32_t> new_leaves = split_leaf(cand.leaf_id, root, cand.root_threshold);
    // Any other kind must carry both children. It splits both root children, and with a grandchild
    // all four resulting leaves on one column and threshold, so one leaf becomes 4 or 8.
    if (cand.kind != "greedy") {
        const std::int32_t l = new_leaves[0], r = new_leaves[1];
        new_leaves = split_leaf(l, left->column, left->threshold);
        const auto right_pair = split_leaf(r, right->column, right->threshold);
        new_leaves.insert(new_leaves.end(), right_pair.begin(), right_pair.end());
        if (grand) {
            std::vector<std::int32_t> deepest;
            for (const std::int32_t g : new_leaves) {
                const auto pair = split_leaf(g, grand->column, grand->threshold);
                deepest.insert(deepest.end(), pair.begin(), pair.end());
            }
            new_leaves = std::move(deepest);
        }
    }
    open_leaves_.insert(new_leaves.begin(), new_leaves.end());

    note_used_column(root);
    if (left) note_used_column(left->column);
    if (right) note_used_column(right->column);
    if (grand) note_used_column(grand->column);

    // Steps are numbered from 1.
    GrowthLogEntry entry;
    entry.step = static_cast<std::int32_t>(growth_log_.size()) + 1;
    entry.leaf_id = cand.leaf_id;
    entry.leaf_depth = cand.leaf_depth;
    entry.kind = cand.kind;
    entry.root_index = root;
    entry.operation = cand.operation;
    entry.source_features = cand.source_features;
    if (left) entry.left_child_index = left->column;
    if (right) entry.right_child_index = right->column;
    if (grand) entry.grandchild_index = grand->column;
    entry.grow_gain = cand.grow_gain;
    entry.probe_gain = cand.probe_gain;
    entry.root_probe_gain = cand.root_probe_gain;
    entry.weighted_probe_gain = cand.weighted_probe_gain;
    entry.statistically_significant = cand.statistically_significant;
    entry.significance_p_value = cand.significance_p_value;
    entry.leaf_count_before = leaf_count_before;
    entry.leaf_count_after = static_cast<std::int32_t>(open_leaves_.size());
    growth_log_.push_back(std::move(entry));

    // Runs only after the whole candidate is split and logged; each new leaf may queue one
    // candidate.
    for (const std::int32_t leaf : new_leaves) evaluate_leaf(leaf);
}

// check_grow_inputs is separate and is not called here.
FittedTree grow_tree(const GrowInputs& inputs, const TreeHyperparams& params) {
    TreeBuilder builder(inputs, params);
    return builder.fit();
}

}  // namespace vormik::rpte
