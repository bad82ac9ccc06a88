// Information measures of the augmented pair features, shared with the strict
// top-K column filter of the pattern matrices.
//
// Convention: entropies in bits, with 1e-15 added inside the logarithm
// (entropy_bits_from_counts; core/entropy.hpp sets it beside the library's
// other four entropies and says why they stay apart), not clamped unless a
// caller clamps.
//
// Labels: every function here works on compact labels (see PairLabels):
// classes that never occur are dropped, which changes no entropy, since empty
// classes add no term and the others are visited in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/entropy.hpp"

namespace vormik {

// The largest label the class histograms accept: the class count
// (largest label + 1) must fit 32 bits.
constexpr std::int64_t kMaxClassLabel = 2147483646;

// Labels re-coded for the histograms: `labels[i]` is the compact class of
// row i, or -1 for a label outside [0, n_cls). `n_cls` is
// max(1, largest label + 1) of the original labels, `n_classes` the number of
// compact classes (at least 1).
struct PairLabels {
    std::vector<std::int32_t> labels;
    std::int32_t n_classes = 1;
    std::int64_t n_cls = 1;
};

// std::invalid_argument "y contains a label beyond the 32-bit class range."
// when some label exceeds kMaxClassLabel.
void check_class_labels_fit(const std::int64_t* y, std::size_t n);

// Checks the labels as above, then compacts them.
PairLabels pair_class_labels(const std::int64_t* y, std::size_t n);

// Every entropy here is entropy_bits_from_counts (core/entropy.hpp).

// Entropy of labels[0..count) over the classes 0..n_classes-1; the count
// includes the labels outside that range. 0 when count <= 0.
double entropy_labels(const std::int32_t* labels, std::int64_t count, std::int32_t n_classes);

// Sum over the codes with a positive count of (count / total) * H(code),
// H the entropy of that code's row of the table (n_classes counts each).
double conditional_entropy_from_table(const std::int64_t* table, const std::int64_t* code_counts,
                                      std::size_t n_codes, std::size_t n_classes,
                                      std::int64_t total);

// conditional_entropy_from_table of the table that rows[0..rows) would fill:
// row r has key keys[r] in [0, key_space) and compact label labels[r] in
// [0, n_classes); `total` is the weight denominator. The table is dense
// while it stays small, else the (key, label) pairs are sorted and counted
// run by run, which visits the same non-empty keys in the same order.
double conditional_entropy_of_keys(const std::int64_t* keys, const std::int32_t* labels,
                                   std::size_t rows, std::int64_t key_space, std::int32_t n_classes,
                                   std::int64_t total);

// parent_entropy minus the conditional entropy of the labels given the codes
// over count rows (negative codes count as code 0; rows whose label is
// outside the class range are left out of the table but not of `count`).
// Not clamped; 0 when count < 1.
double discrete_ig(const std::int32_t* codes, const std::int32_t* labels, std::int64_t count,
                   std::int32_t n_classes, double parent_entropy);

// Information gain over the rows whose code lies in [0, n_codes) and whose
// label is in range: 0 when fewer than 3 such rows or their label entropy is
// <= 0, else max(H - CE, 0).
double marginal_ig_skip_missing(const std::int32_t* codes, const std::int32_t* labels,
                                std::int64_t n, std::int32_t n_classes, std::int64_t n_codes);

// Quantile codes with a fixed bin count K: -1 for non-finite values; the
// dense rank among the distinct finite values when there are at most
// max(K, 1) of them; else the number of the K - 1 interpolated quantile cuts
// (equal neighbours dropped) that are <= the value (all 0 when K <= 1).
std::vector<std::int32_t> continuous_to_quantile_codes_fixed(const std::vector<double>& values,
                                                             std::int64_t K);

// One more than the largest code, at least 1.
std::int64_t code_count(const std::vector<std::int32_t>& codes);

}  // namespace vormik
