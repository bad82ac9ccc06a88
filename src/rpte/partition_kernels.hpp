// Partition scoring kernels of the tree grower.
//
// Every kernel scores splits against a binary target (int8, non-zero is the
// positive class) by information gain in bits. Bits (root bits, child bits)
// are bytes, any non-zero value counting as 1; a child-bit matrix is n rows by
// p columns, row-major. A per-candidate score is the gain (never below 0.0) or
// negative infinity for an unusable split: a cell with fewer than
// min_samples_leaf rows, or a class absent from the rows.
//
// The kernels keep no state and allocate only their own counts, so they may
// run concurrently on different inputs.
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/entropy.hpp"

namespace vormik::rpte_core {

// The score of an unusable split.
constexpr double kUnusable = -std::numeric_limits<double>::infinity();

// The entropy of every tree kernel: binary_entropy_bits (core/entropy.hpp:
// bits, two fused multiply-adds in a fixed order).
using vormik::binary_entropy_bits;

// Gain of a partition given its cells' counts in visiting order:
// max(H(parent) - sum over non-empty cells of (cell share) * H(cell), 0).
double gain_from_cells(const double* negatives, const double* positives, std::size_t n_cells);

// 4-cell (root bit x child bit) gain of each of the p child columns for a
// fixed root split. Cells in the order (root 0, child 0), (root 0, child 1),
// (root 1, child 0), (root 1, child 1).
std::vector<double> shared_child_scores(const std::uint8_t* root_bit,
                                        const std::uint8_t* child_bits, std::int64_t n,
                                        std::int64_t p, const std::int8_t* y,
                                        std::int64_t min_samples_leaf);

// Gain of splitting every cell of an existing partition by each of the p
// child columns. base_codes[i] is row i's cell in [0, n_base_cells); the
// 2 * n_base_cells combined cells are visited as (code 0, child 0),
// (code 0, child 1), (code 1, child 0), ... An unoccupied base cell makes
// every column unusable once min_samples_leaf >= 1.
// std::invalid_argument, before any counting, when a code lies outside
// [0, n_base_cells) or the count table cannot be sized.
std::vector<double> shared_extension_scores(const std::int64_t* base_codes,
                                            std::int64_t n_base_cells,
                                            const std::uint8_t* child_bits, std::int64_t n,
                                            std::int64_t p, const std::int8_t* y,
                                            std::int64_t min_samples_leaf);

// Gain of each child column within one set of rows (no root).
std::vector<double> single_branch_child_scores(const std::uint8_t* child_bits, std::int64_t n,
                                               std::int64_t p, const std::int8_t* y,
                                               std::int64_t min_samples_leaf);

// Best child column inside one branch of a root split: the rows whose root
// bit, read as a bool, equals `branch`. Returns the first column with the
// strictly greatest finite gain, or (-1, kUnusable) when none is finite, the
// branch holds fewer than 2 * min_samples_leaf rows or lacks a class.
std::pair<std::int64_t, double> best_branch_child(const std::uint8_t* root_bit,
                                                  const std::uint8_t* child_bits, std::int64_t n,
                                                  std::int64_t p, const std::int8_t* y, bool branch,
                                                  std::int64_t min_samples_leaf);

// Gain of a partition given by arbitrary 64-bit cell ids, every cell counted
// whatever its size. 0.0 for no rows or when a class is absent. Cells are
// summed in ascending id order.
double partition_ig_bits(const std::int64_t* codes, std::int64_t n, const std::int8_t* y);
inline double partition_ig_bits(const std::vector<std::int64_t>& codes,
                                const std::vector<std::int8_t>& y) {
    return partition_ig_bits(codes.data(), static_cast<std::int64_t>(codes.size()), y.data());
}

// Per distinct leaf id: sum(r) / (ridge + sum(w)) over its rows.
std::unordered_map<std::int64_t, double> newton_leaf_values(const std::int64_t* leaf_ids,
                                                            const double* r, const double* w,
                                                            std::int64_t n, double ridge);

// Mean binomial deviance -2/n * sum(y ln q + (1 - y) ln(1 - q)) with
// q = p clipped to [eps, 1 - eps]; 0.0 for no rows.
double binomial_deviance(const double* y, const double* p, std::int64_t n, double eps);

}  // namespace vormik::rpte_core
