/*
 * Computes class-count entropies in nats or bits, each kept as a separate loop with its own
 * division, reciprocal, offset and clamp so that its callers' figures stay exactly as they define
 * them.
 */
#include "core/entropy.hpp"

#include <algorithm>
#include <cmath>

namespace vormik {

double entropy_from_counts(const std::int64_t* counts, std::size_t n_classes, std::int64_t total) {
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        // Zero and negative counts are skipped, so log is never taken of 0.
        if (counts[c] <= 0) continue;
        const double p = static_cast<double>(counts[c]) / static_cast<double>(total);
        h -= p * std::log(p);
    }
    return std::max(h, 0.0);
}

double class_histogram_entropy(const std::int32_t* counts, std::size_t n_classes,
                               std::int64_t total) {
    // An empty or negative total returns 0 before the reciprocal is formed.
    if (total <= 0) return 0.0;
    const double inv = 1.0 / static_cast<double>(total);
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        if (counts[c] <= 0) continue;
        const double p = static_cast<double>(counts[c]) * inv;
        h -= p * std::log(p);
    }
    return h < 0.0 ? 0.0 : h;
}

double entropy_bits_from_counts(const std::int64_t* counts, std::size_t n_classes,
                                std::int64_t total) {
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        if (counts[c] <= 0) continue;
        const double p = static_cast<double>(counts[c]) / static_cast<double>(total);
        // The 1e-15 makes a single class (p = 1) score slightly below zero, and this result is not
        // clamped.
        h -= p * std::log2(p + 1e-15);
    }
    return h;
}

double binary_entropy_bits(double negatives, double positives) {
    const double total = negatives + positives;
    // The negated test also sends NaN totals to 0.
    if (!(total > 0.0)) return 0.0;
    double h = 0.0;
    if (negatives > 0.0) {
        const double share = negatives / total;
        // Counts 1 and 1 give shares 0.5 with log2 -1, so h = 0.5 + 0.5 = 1 bit.
        h = std::fma(-share, std::log2(share), h);
    }
    if (positives > 0.0) {
        const double share = positives / total;
        h = std::fma(-share, std::log2(share), h);
    }
    return h;
}

double elbow_entropy_bits(const std::int64_t* counts, std::size_t n_classes, double inv_total) {
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        if (counts[c] <= 0) continue;
        // The caller supplies the reciprocal, so p is a product.
        const double p = inv_total * static_cast<double>(counts[c]);
        h -= p * std::log2(p + 1e-12);
    }
    return h;
}

}  // namespace vormik
