// The leaf-wise tree builder's entry point.
#pragma once

#include <cstdint>
#include <vector>

#include "rpte/tree_model.hpp"

namespace vormik::rpte {

// Everything one growth reads. X (row-major n_rows x n_cols) and labels are
// borrowed for the call; the index lists are copied by the builder.
struct GrowInputs {
    const double* X = nullptr;
    std::int64_t n_rows = 0;
    std::int64_t n_cols = 0;
    const std::int8_t* labels = nullptr;
    std::int64_t n_labels = 0;
    std::vector<std::int64_t> grow_rows;
    std::vector<std::int64_t> probe_rows;
    std::vector<std::int32_t> eligible_columns;
    std::vector<std::int32_t> raw_indices;
    std::vector<std::int32_t> roots;
    std::vector<std::vector<std::int32_t>> owner_by_column;
};

// Checks what the builder relies on: one owner list per base column, a label
// for every row of X, row indices in [0, n_rows), column indices in
// [0, n_cols), non-negative candidate caps and a significance level in
// (0, 1]. std::invalid_argument at the first failure.
void check_grow_inputs(const GrowInputs& inputs, const TreeHyperparams& params);

// Grows one tree on the grow rows, accepting splits on the probe rows'
// evidence. Expects inputs that passed check_grow_inputs.
FittedTree grow_tree(const GrowInputs& inputs, const TreeHyperparams& params);

}  // namespace vormik::rpte
