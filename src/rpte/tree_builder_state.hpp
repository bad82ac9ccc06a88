// The builder's state and its candidates, shared by the greedy part of the
// builder and the lookahead search. Not part of the library's interface.
//
// TreeBuilder is declared here, beside the candidate types its methods pass
// around, rather than in a header of its own: its methods live in two files
// (tree_builder.cpp: greedy growth and bookkeeping; lookahead.cpp: the
// lookahead search), and both need the class and the candidates together.
// The library's interface to the builder is grow_tree in tree_builder.hpp.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rpte/tree_builder.hpp"
#include "rpte/tree_model.hpp"

namespace vormik::rpte {

// One proposed split of one leaf.
struct Candidate {
    std::string kind;
    std::int32_t leaf_id = -1;
    std::int32_t leaf_depth = 0;
    double grow_gain = 0.0;
    double probe_gain = 0.0;
    double weighted_probe_gain = 0.0;
    std::int32_t leaves_added = 1;
    std::int32_t root_column = -1;
    double root_threshold = 0.0;
    bool root_is_pair = false;
    ColumnSpec root_spec;
    std::int32_t operation = -1;
    std::vector<std::int32_t> source_features;
    std::optional<ChildDescriptor> left_child;
    std::optional<ChildDescriptor> right_child;
    std::optional<ChildDescriptor> grandchild;
    double root_probe_gain = 0.0;
    bool statistically_significant = true;
    std::optional<double> significance_p_value;
};

// One ranked root-and-children proposal of the lookahead search.
struct GrowCandidateItem {
    double score = 0.0;
    std::int32_t root_column = -1;
    double root_threshold = 0.0;
    std::vector<std::int32_t> source_features;
    std::int32_t operation = -1;
    ChildDescriptor left_child;
    ChildDescriptor right_child;
    bool root_is_pair = false;
    std::int32_t a_idx = -1;
    std::int32_t b_idx = -1;
    double a_threshold = 0.0;
    double b_threshold = 0.0;
    bool is_binarized = false;
};

// The lookahead's child pool: descriptors in pool order and their bits on
// the leaf's grow rows (row-major, one row per grow row, one column per child).
struct ChildPool {
    std::vector<ChildDescriptor> children;
    std::vector<std::uint8_t> bits;
};

class TreeBuilder {
public:
    TreeBuilder(const GrowInputs& inputs, const TreeHyperparams& params);

    FittedTree fit();

private:
    struct Entry {
        double priority = 0.0;
        std::int64_t sequence = 0;
        Candidate candidate;
    };
    // Highest priority on top; among equal priorities the earliest pushed.
    struct Cmp {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.priority < b.priority) return true;
            return a.priority == b.priority && a.sequence > b.sequence;
        }
    };

    double value(std::int32_t column, std::int64_t row) const;
    std::vector<double> column_values(std::int32_t column,
                                      const std::vector<std::int64_t>& rows) const;
    std::int32_t new_node(std::int32_t depth, std::vector<std::int64_t> grow,
                          std::vector<std::int64_t> probe, std::vector<std::int32_t> path);
    std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> partition_rows(
        const std::vector<std::int64_t>& rows, std::int32_t column, double threshold) const;
    std::int32_t materialize_synthetic_column(const ColumnSpec& spec);
    std::vector<std::int8_t> labels_on(const std::vector<std::int64_t>& rows) const;
    bool is_positive(std::int64_t row) const { return labels_[row] != 0; }

    void evaluate_leaf(std::int32_t leaf);
    std::optional<Candidate> greedy_candidate(std::int32_t leaf);
    std::optional<Candidate> lookahead_candidate(std::int32_t leaf);
    void commit(const Candidate& candidate);
    std::vector<std::int32_t> split_leaf(std::int32_t leaf, std::int32_t column,
                                         double threshold);
    void note_used_column(std::int32_t column);
    void apply_significance(Candidate& candidate, std::int64_t tests, std::int64_t n_probe) const;

    // Lookahead pieces.
    std::vector<std::uint8_t> root_bit_values(const GrowCandidateItem& item,
                                              const std::vector<std::int64_t>& rows) const;
    std::vector<std::uint8_t> child_bit_values(const ChildDescriptor& child,
                                               const std::vector<std::int64_t>& rows) const;
    std::optional<Candidate> evaluate_lookahead_items(const TreeNodeData& node,
                                                      std::int32_t leaf,
                                                      const std::vector<GrowCandidateItem>& items,
                                                      const ChildPool& pool) const;

    const double* X_;
    std::int64_t n_rows_;
    std::int64_t n_cols_;
    const std::int8_t* labels_;
    std::vector<std::vector<double>> synthetic_columns_;
    std::vector<ColumnSpec> synthetic_specs_;
    std::vector<std::int32_t> eligible_columns_;
    std::vector<std::int32_t> raw_indices_;
    std::vector<std::int32_t> roots_;
    std::vector<std::vector<std::int32_t>> owner_by_column_;
    TreeHyperparams params_;
    std::vector<std::int64_t> grow_rows_;
    std::vector<std::int64_t> probe_rows_;

    std::deque<TreeNodeData> nodes_;
    std::set<std::int32_t> open_leaves_;
    std::vector<GrowthLogEntry> growth_log_;
    std::set<std::int32_t> used_columns_;
    std::set<std::int32_t> used_raw_features_;
    std::int32_t probe_total_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, Cmp> queue_;
    std::int64_t sequence_ = 0;
};

// ln 2, as the significance tests write it.
constexpr double kLn2 = 0.6931471805599453;

// alpha / tests, clamped into the range the chi-square quantile accepts.
double corrected_alpha(double alpha, std::int64_t tests);

// Chi-square survival at `statistic` with 2 * half_df degrees of freedom,
// clipped to [0, 1]; 1 when the statistic is not positive.
double chi2_p_value(double statistic, double half_df);

}  // namespace vormik::rpte
