// Scoring of augmented pair candidates: every unordered pair of columns times
// the four operations (product, absolute difference, sum, signed
// difference), each scored by the best information gain (bits) of a
// quantile binning of the feature over its eligible rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vormik {

// Operation codes of the augmented pair features (the tree's synthetic
// columns number their operations differently).
enum PairOp : std::int64_t {
    kPairProduct = 0,
    kPairAbsDifference = 1,
    kPairSum = 2,
    kPairSignedDifference = 3,
};

struct PairCandidateRecord {
    std::int64_t left = 0;   // the smaller column index
    std::int64_t right = 0;  // left < right
    std::int64_t op = 0;
    double transform_ig = 0.0;                // best gain in bits, >= 0
    std::vector<double> transform_bin_edges;  // empty when no binning gained
    std::int64_t eligible_count = 0;
    double eligible_rate = 0.0;
    double missing_pair_rate = 0.0;
    double reference_raw_value = 0.0;  // mean feature value over the eligible rows
};

// "product", "absolute_difference", "sum", "signed_difference", "unknown".
const char* pair_operation_name(std::int64_t op);
// "augmented_pair_prod__" etc.
const char* pair_operation_prefix(std::int64_t op);
// "a * b", "abs(a - b)", "a + b", "a - b", "a ? b".
std::string pair_formula(std::int64_t op, const std::string& a, const std::string& b);

// prefix + left name + "__" + right name.
std::string pair_candidate_name(const PairCandidateRecord& record,
                                const std::vector<std::string>& col_names);

// a beats b: a higher gain, or an equal gain and a byte-wise smaller name.
bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& col_names);

struct PairCandidates {
    std::vector<PairCandidateRecord> records;
    std::int64_t total_candidate_count = 0;
};

// Scores every candidate of the row-major n x p matrix X with labels y.
// top_k < 0 keeps every record in generation order, 0 none, > 0 the best
// top_k through a bounded heap; sort_result orders the kept records best
// first. Candidates with fewer than 3 eligible rows are neither kept nor
// counted. Labels beyond the 32-bit class range raise std::invalid_argument.
PairCandidates compute_pair_candidates_native(const double* X, const std::int64_t* y,
                                              std::int64_t n, std::int64_t p,
                                              const std::vector<std::string>& col_names,
                                              std::int64_t top_k, bool sort_result);

}  // namespace vormik
