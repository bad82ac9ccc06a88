// Split thresholds of the tree grower.
#pragma once

#include <cstdint>
#include <vector>

namespace vormik::rpte_core {

// Sorts values without NaN ascending (as std::sort with `<` would, up to the
// order of -0.0 and +0.0, which compare equal).
void sort_ascending(std::vector<double>& values);

// Midpoints between consecutive distinct values, ascending. With more than
// max_count midpoints, max_count of them spread evenly over the list (the
// first and the last included when max_count >= 2; the smallest alone when
// max_count is 1); none when max_count <= 0. NaN values are dropped first.
std::vector<double> candidate_thresholds(std::vector<double> values, std::int64_t max_count);

// Sorts values without NaN ascending and drops repeats: the distinct
// values, of which the two functions below take their thresholds.
void sort_distinct(std::vector<double>& values);

// candidate_thresholds of any values whose sort_distinct is `distinct`.
std::vector<double> thresholds_of_distinct(const std::vector<double>& distinct,
                                           std::int64_t max_count);

// One threshold for a child column over its finite values: the midpoint of
// the two values of a binary column, else the median of the distinct values.
// NaN when fewer than two distinct finite values exist.
double binary_or_median_threshold(const std::vector<double>& values);
double binary_or_median_threshold(const double* values, std::size_t n);

// binary_or_median_threshold of any values whose finite ones have the
// sort_distinct `finite_distinct`.
double median_of_distinct(const std::vector<double>& finite_distinct);

}  // namespace vormik::rpte_core
