#include "rpte/split_thresholds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace vormik::rpte_core {

namespace {

// An unsigned key whose order is the numeric order of non-NaN doubles
// (-0.0 just below +0.0).
inline std::uint64_t order_key(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

inline double from_order_key(std::uint64_t key) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    const std::uint64_t bits = (key & kSign) != 0 ? key & ~kSign : ~key;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

void sort_ascending(std::vector<double>& values) {
    // Threshold lists are sorted once per column and candidate root, often
    // thousands of values each time: a least-significant-digit radix sort on
    // the order keys, one byte a pass, skipping the bytes all keys share.
    if (values.size() < 512) {
        std::sort(values.begin(), values.end());
        return;
    }
    const std::size_t n = values.size();
    std::vector<std::uint64_t> keys(n);
    std::vector<std::uint64_t> other(n);
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = order_key(values[i]);
        keys[i] = key;
        for (int byte = 0; byte < 8; ++byte) ++counts[byte][(key >> (8 * byte)) & 0xFF];
    }
    for (int byte = 0; byte < 8; ++byte) {
        auto& count = counts[byte];
        if (count[(keys[0] >> (8 * byte)) & 0xFF] == n) continue;  // one digit only
        std::size_t offset = 0;
        for (auto& c : count) {
            const std::size_t here = c;
            c = offset;
            offset += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = keys[i];
            other[count[(key >> (8 * byte)) & 0xFF]++] = key;
        }
        keys.swap(other);
    }
    for (std::size_t i = 0; i < n; ++i) values[i] = from_order_key(keys[i]);
}

std::vector<double> candidate_thresholds(std::vector<double> values, std::int64_t max_count) {
    // NaN has no place in an order by `<`; it is dropped before sorting.
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](double v) { return std::isnan(v); }),
                 values.end());
    sort_ascending(values);
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.size() < 2) return {};

    const std::size_t n_mid = values.size() - 1;
    std::vector<double> midpoints(n_mid);
    for (std::size_t i = 0; i < n_mid; ++i) midpoints[i] = (values[i] + values[i + 1]) * 0.5;
    if (max_count >= static_cast<std::int64_t>(n_mid)) return midpoints;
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
        picked.push_back(midpoints[position]);
        last = position;
    }
    return picked;
}

double binary_or_median_threshold(const double* values, std::size_t n) {
    std::vector<double> finite;
    finite.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(values[i])) finite.push_back(values[i]);
    sort_ascending(finite);
    finite.erase(std::unique(finite.begin(), finite.end()), finite.end());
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
