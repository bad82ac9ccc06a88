// The pair feature transform, interaction-information source selection and
// pair-aware bin counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vormik {

// ---------------------------------------------------------------------------
// Transform.

// The requested features, one entry per feature in each array.
struct PairFeatureRequest {
    const std::int64_t* left = nullptr;
    const std::int64_t* right = nullptr;
    const std::int64_t* op_codes = nullptr;  // validated before any narrowing
    const double* reference_values = nullptr;
    const double* means = nullptr;
    const double* scales = nullptr;
    std::size_t count = 0;
};

// Per feature in order: both indices in [0, p), else std::out_of_range
// "Pair index out of bounds."; the op code in 0..3, else
// std::invalid_argument "Unknown augmented pair op code.".
void validate_pair_transform(const PairFeatureRequest& request, std::int64_t p);

// Writes the standardised features of the row-major n x p matrix X into
// out (n x request.count, row-major). The request must have been validated.
void transform_pair_features_cpp(const double* X, std::int64_t n, std::int64_t p,
                                 const PairFeatureRequest& request, float* out);

// ---------------------------------------------------------------------------
// Interaction-information selection.

struct InteractionSelection {
    std::int64_t column = 0;
    double interaction_score = 0.0;
    double marginal_ig = 0.0;
    std::int64_t best_partner = -1;
};

// The partner pool of the selection: every column unless 0 < limit < p, then
// the first `limit` indices of 0..p-1 shuffled by a 32-bit Mersenne Twister
// seeded with 0 (see partner_pool in pair_features.cpp).
std::vector<std::int64_t> interaction_partner_pool(std::int64_t p, std::int64_t limit);

// The first min(p, aug_feature_size) columns ranked by interaction score,
// marginal gain, then name. partner_limit < 0 stands for no limit.
std::vector<InteractionSelection> select_interaction_information_cpp(
    const double* X, const std::int64_t* y, std::int64_t n, std::int64_t p,
    const std::vector<std::string>& col_names, std::int64_t aug_feature_size,
    std::int64_t partner_limit);

// ---------------------------------------------------------------------------
// Pair-aware bin counts.

struct PairAwareColumn {
    bool has_partners = false;
    std::int64_t chosen_b = 0;
    std::vector<std::int64_t> candidates;  // tried, ascending
    std::vector<double> scores;            // per candidate
    std::vector<double> marginal_scores;   // per candidate
    double score = 0.0;                    // the chosen candidate's
    double best_score = 0.0;
    std::int64_t best_partner = -1;
    std::int64_t partner_bins = 0;
};

struct PairAwareOptions {
    std::vector<std::int64_t> candidate_bins;
    std::vector<std::pair<std::int64_t, std::int64_t>> pair_indices;
    double min_marginal_gain_ratio = 0.0;
    double pair_aware_threshold_ratio = 0.0;
    std::int64_t pair_aware_max_bins = 0;
};

// One entry per column of the row-major n x p matrix X (n, p >= 1).
std::vector<PairAwareColumn> select_pair_aware_adaptive_bins_cpp(const double* X,
                                                                 const std::int64_t* y,
                                                                 std::int64_t n, std::int64_t p,
                                                                 const PairAwareOptions& options);

}  // namespace vormik
