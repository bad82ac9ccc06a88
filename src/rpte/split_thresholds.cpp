#include "rpte/split_thresholds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/order_keys.hpp"

namespace vormik::rpte_core {

void sort_ascending(std::vector<double>& values) {
    // Threshold lists are sorted once per column and candidate root, often
    // thousands of values each time: the shared radix sort on the order keys
    // (the keys' order is the numeric order, -0.0 just below +0.0). Two
    // passes over the 22 highest varying bits (sign, exponent and the top of
    // the mantissa, or the top of a narrower range) leave few keys to the
    // insertion pass; they pay from a few hundred values on.
    if (values.size() < 512) {
        std::sort(values.begin(), values.end());
        return;
    }
    const std::size_t n = values.size();
    std::vector<std::uint64_t> keys(n);
    std::vector<std::uint64_t> other(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
    radix_sort_keys<false, std::int32_t>(keys.data(), other.data(), nullptr, nullptr, n, 22, 512);
    for (std::size_t i = 0; i < n; ++i) values[i] = value_of_key(keys[i]);
}

void sort_distinct(std::vector<double>& values) {
    sort_ascending(values);
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

std::vector<double> candidate_thresholds(std::vector<double> values, std::int64_t max_count) {
    // NaN has no place in an order by `<`; it is dropped before sorting.
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    sort_distinct(values);
    return thresholds_of_distinct(values, max_count);
}

std::vector<double> thresholds_of_distinct(const std::vector<double>& values,
                                           std::int64_t max_count) {
    if (values.size() < 2) return {};
    const std::size_t n_mid = values.size() - 1;
    auto midpoint = [&](std::size_t i) { return (values[i] + values[i + 1]) * 0.5; };
    if (max_count >= static_cast<std::int64_t>(n_mid)) {
        std::vector<double> midpoints(n_mid);
        for (std::size_t i = 0; i < n_mid; ++i) midpoints[i] = midpoint(i);
        return midpoints;
    }
    if (max_count <= 0) return {};

    // Evenly spread positions; max_count < n_mid, so the list stays small.
    std::vector<double> picked;
    picked.reserve(static_cast<std::size_t>(max_count));
    std::size_t last = n_mid;  // no position taken yet
    const double last_position = static_cast<double>(n_mid - 1);
    for (std::int64_t i = 0; i < max_count; ++i) {
        const double fraction =
            max_count == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(max_count - 1);
        const auto position = static_cast<std::size_t>(std::round(fraction * last_position));
        if (position == last) continue;  // positions never decrease
        picked.push_back(midpoint(position));
        last = position;
    }
    return picked;
}

double binary_or_median_threshold(const double* values, std::size_t n) {
    std::vector<double> finite;
    finite.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(values[i])) finite.push_back(values[i]);
    sort_distinct(finite);
    return median_of_distinct(finite);
}

double median_of_distinct(const std::vector<double>& finite) {
    const std::size_t k = finite.size();
    if (k <= 1) return std::numeric_limits<double>::quiet_NaN();
    if (k == 2) return (finite[0] + finite[1]) * 0.5;
    if (k % 2 == 1) return finite[k / 2];
    return (finite[k / 2 - 1] + finite[k / 2]) * 0.5;
}

double binary_or_median_threshold(const std::vector<double>& values) {
    return binary_or_median_threshold(values.data(), values.size());
}

}  // namespace vormik::rpte_core
