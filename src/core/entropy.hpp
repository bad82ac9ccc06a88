// The entropies of the library, side by side. There are five on purpose:
// each family's figures are part of what its callers promise (bin counts,
// pattern utilities, pair scores, tree gains), and the conventions round
// differently in the last bits, so they must not be merged into one. Every
// caller uses one of these; none writes its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vormik {

// 1. Nats, p = count / total, -sum p ln p over the positive counts in class
//    order, clamped at 0. Binning and preparation (entropy_vec, ig_col_cpp,
//    the binning rules) and the fused L=1 gains: a division per class, as
//    the binning rules define it.
double entropy_from_counts(const std::int64_t* counts, std::size_t n_classes, std::int64_t total);

// 2. Nats, p = count * (1 / total), clamped at 0, and 0 when total <= 0. The
//    miners' class histograms (utilities and gains of L=1..3 patterns): one
//    reciprocal per histogram, as the miners define it. `total` is the
//    caller's row count, which may exceed the histogram's sum (rows with
//    labels outside the class range are counted there but not in it).
double class_histogram_entropy(const std::int32_t* counts, std::size_t n_classes,
                               std::int64_t total);

// 3. Bits, -sum p * log2(p + 1e-15) over the positive counts, p = count /
//    total, not clamped. The augmented pair features and the strict top-K
//    column filter: the 1e-15 keeps their scores those the pair scoring
//    defines.
double entropy_bits_from_counts(const std::int64_t* counts, std::size_t n_classes,
                                std::int64_t total);

// 4. Bits of a binary cell, two fused multiply-adds (-share * log2(share))
//    in the order negatives, positives; 0 for an empty cell. Every tree
//    kernel: the fused form makes the gains reproducible to the last bit.
double binary_entropy_bits(double negatives, double positives);

// 5. Bits, -sum p * log2(p + 1e-12) over the positive counts, p = inv_total *
//    count, not clamped (the caller clamps). The elbow bin-count rule only:
//    its 1e-12 and reciprocal are those of the rule's definition.
double elbow_entropy_bits(const std::int64_t* counts, std::size_t n_classes, double inv_total);

}  // namespace vormik
