// TreeBuilder: the leaf-wise grower's state and steps. Not part of the
// library's interface, which is grow_tree in tree_builder.hpp. Its methods
// live in two files: tree_builder.cpp (greedy growth and bookkeeping) and
// lookahead.cpp (the lookahead search); the candidate types they pass
// around are in candidates.hpp.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "rpte/candidates.hpp"
#include "rpte/kept_gains.hpp"
#include "rpte/raw_pair_search.hpp"
#include "rpte/tree_builder.hpp"
#include "rpte/tree_model.hpp"

namespace vormik::rpte {

// Holds its own copies of the inputs' index lists and settings, plus the growing tree's nodes,
// open leaves, log and a queue of candidate splits; X and labels stay borrowed pointers.
class TreeBuilder {
public:
    TreeBuilder(const GrowInputs& inputs, const TreeHyperparams& params);

    FittedTree fit();

private:
    // One queued split proposal with its priority and the sequence number that breaks ties.
    struct Entry {
        double priority = 0.0;
        std::int64_t sequence = 0;
        Candidate candidate;
    };
    // Highest priority on top; among equal priorities the earliest pushed.
    struct Cmp {
        // std::priority_queue keeps on top the element nothing ranks above, so returning true
        // means a ranks below b; with equal priorities 0.3, an entry of sequence 5 ranks below one
        // of sequence 2, so the earlier push is popped first.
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
    // Any nonzero label counts as positive; row must be below n_rows because labels_ is a raw
    // pointer with no bounds check.
    bool is_positive(std::int64_t row) const { return labels_[row] != 0; }

    void evaluate_leaf(std::int32_t leaf);
    std::optional<Candidate> greedy_candidate(std::int32_t leaf);
    std::optional<Candidate> lookahead_candidate(std::int32_t leaf);
    void commit(const Candidate& candidate);
    std::vector<std::int32_t> split_leaf(std::int32_t leaf, std::int32_t column, double threshold);
    void note_used_column(std::int32_t column);
    void apply_significance(Candidate& candidate, std::int64_t tests, std::int64_t n_probe) const;

    // The lookahead search (lookahead.cpp), phase by phase.
    struct LookaheadLeaf {
        // node and ops are references, so a LookaheadLeaf must not outlive the node and op list it
        // was built from.
        const TreeNodeData& node;
        std::vector<std::int8_t> y_grow;
        std::int64_t min_samples_leaf;
        std::vector<UsableRaw> usable;
        std::uint64_t seed;
        const std::vector<std::int32_t>& ops;
        // Sized for counts up to the leaf's grow-row count, so counts above that are outside the
        // table.
        rpte_core::CountLog2Table count_log2;  // up to the leaf's grow rows
    };
    // No bounds check: column must be below owner_by_column_.size(), and the returned reference is
    // invalidated if that vector is resized.
    const std::vector<std::int32_t>& owners_of(std::int32_t column) const {
        return owner_by_column_[static_cast<std::size_t>(column)];
    }
    std::vector<UsableRaw> usable_raw_columns(const TreeNodeData& node) const;
    // The pair columns of one leaf's lookahead: its usable raw columns on the
    // grow rows, the pairs the pair children are made of, and the thresholds
    // of the pair children and of the raw-pair roots, from one sort each.
    struct PairColumns {
        // For grow row r and usable column j the value sits at r * usable.size() + j.
        std::vector<double> raw_matrix;  // grow rows x usable raw columns, row-major
        std::vector<rpte_core::PairIndex> child_pairs;
        rpte_core::PairColumnThresholds thresholds;
    };
    PairColumns pair_columns(const LookaheadLeaf& leaf, std::mt19937_64& rng) const;
    rpte_core::RawPairSearchInputs pair_search_inputs(const LookaheadLeaf& leaf,
                                                      const PairColumns& pairs) const;
    ChildPool child_pool(const LookaheadLeaf& leaf, const PairColumns& pairs) const;
    void add_pair_children(const LookaheadLeaf& leaf, const PairColumns& pairs,
                           ChildPool& pool) const;
    void add_augmented_root_items(const LookaheadLeaf& leaf, const ChildPool& pool,
                                  std::vector<GrowCandidateItem>& items) const;
    bool branch_children(const LookaheadLeaf& leaf, const ChildPool& pool,
                         const std::vector<std::uint8_t>& root_bits,
                         const std::vector<std::size_t>& compatible,
                         const std::vector<std::uint8_t>& compatible_bits,
                         GrowCandidateItem& item) const;
    void add_raw_pair_root_items(const LookaheadLeaf& leaf, const ChildPool& pool,
                                 const PairColumns& pairs,
                                 std::vector<GrowCandidateItem>& items) const;
    std::vector<std::uint8_t> root_bit_values(const GrowCandidateItem& item,
                                              const std::vector<std::int64_t>& rows) const;
    bool child_bit(const ChildDescriptor& child, std::int64_t row) const;
    std::vector<std::uint8_t> child_bit_values(const ChildDescriptor& child,
                                               const std::vector<std::int64_t>& rows) const;
    std::optional<Candidate> evaluate_lookahead_items(const LookaheadLeaf& leaf,
                                                      std::int32_t leaf_id,
                                                      const std::vector<GrowCandidateItem>& items,
                                                      const ChildPool& pool) const;
    // Probe gains of the root and its two children, and whether they pass.
    struct TwoLevelProbe {
        std::vector<std::int64_t> codes4;
        double g1 = 0.0;
        double g2 = 0.0;
        bool accept = false;
    };
    struct ThirdLevel {
        bool accept = false;
        double gain = 0.0;
        std::optional<ChildDescriptor> grandchild;
    };
    ThirdLevel third_level(const LookaheadLeaf& leaf, const GrowCandidateItem& item,
                           const ChildPool& pool, const TwoLevelProbe& probe,
                           const std::vector<std::int8_t>& y_probe, double scale) const;
    Candidate lookahead_from_item(const TreeNodeData& node, std::int32_t leaf_id,
                                  const GrowCandidateItem& item, const TwoLevelProbe& probe,
                                  const ThirdLevel& third) const;

    // Borrowed, as in GrowInputs: X and labels must outlive every call on the builder.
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

    // A deque so that references to existing nodes stay valid when new nodes are appended, which a
    // vector growing past its capacity would not guarantee.
    std::deque<TreeNodeData> nodes_;
    // std::set keeps the open leaf ids ascending and free of duplicates.
    std::set<std::int32_t> open_leaves_;
    std::vector<GrowthLogEntry> growth_log_;
    // Sets, so the used columns and raw features come out sorted and each appears once however
    // often a column is noted.
    std::set<std::int32_t> used_columns_;
    std::set<std::int32_t> used_raw_features_;
    std::int32_t probe_total_ = 0;
    // Entries pushed with increasing sequence numbers come out in push order among equal
    // priorities, by Cmp.
    std::priority_queue<Entry, std::vector<Entry>, Cmp> queue_;
    std::int64_t sequence_ = 0;
};

}  // namespace vormik::rpte
