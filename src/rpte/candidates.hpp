// The plain candidate types the tree builder passes between its greedy
// search, its lookahead search and its commit. They live together: each is
// a handful of fields that only make sense beside the others (a ranked item
// becomes a candidate; both name children of the same pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A raw column that can take part in the lookahead of one leaf.
struct UsableRaw {
    std::int32_t column = -1;
    double threshold = 0.0;  // binary_or_median_threshold on the leaf's grow rows
    bool is_binary = false;  // at most two distinct finite values on the grow rows
};

}  // namespace vormik::rpte
