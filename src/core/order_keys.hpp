// Doubles as unsigned order keys, and the radix sort over such keys that the
// binning library and the pair scoring share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vormik {

// Below this many values a comparison sort beats the radix sort, when the
// keys are sorted on all their varying bits.
constexpr std::size_t kRadixMinSize = 2048;

// -0.0 and 0.0 compare equal; the sorted copy stores both as 0.0 so that the
// edges do not depend on where a sort happened to put each of them.
inline double canonical_zero(double v) { return v + 0.0; }

inline std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline double value_of_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Sorts keys[0..m) ascending (carrying payload[0..m) along when kPayload),
// using the tmp buffers as second buffers. Only the bits in which the keys
// differ are sorted on: an LSD radix sort (11-bit digits) over at most the
// `top_bits` highest of them, then an insertion pass that orders the few
// keys that agree in those bits. Should that pass find much disorder (keys
// that agree in those bits but differ below), a comparison sort finishes the
// job instead. Fewer top bits mean fewer passes and more for the insertion
// pass: 22 (two passes) suits a few tens of thousands of spread values.
// Below min_size values (kRadixMinSize unless the caller sorts on few top
// bits, whose passes pay off sooner) the comparison sort runs at once.
template <bool kPayload, class P>
void radix_sort_keys(std::uint64_t* keys, std::uint64_t* tmp, P* payload, P* payload_tmp,
                     std::size_t m, int top_bits = 33, std::size_t min_size = kRadixMinSize) {
    auto comparison_sort = [&] {
        if constexpr (kPayload) {
            std::vector<std::pair<std::uint64_t, P>> pairs(m);
            for (std::size_t i = 0; i < m; ++i) pairs[i] = {keys[i], payload[i]};
            std::sort(pairs.begin(), pairs.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t i = 0; i < m; ++i) {
                keys[i] = pairs[i].first;
                payload[i] = pairs[i].second;
            }
        } else {
            std::sort(keys, keys + m);
        }
    };
    if (m < min_size || m < 2) {
        comparison_sort();
        return;
    }
    std::uint64_t lo = keys[0], hi = keys[0];
    for (std::size_t i = 1; i < m; ++i) {
        lo = std::min(lo, keys[i]);
        hi = std::max(hi, keys[i]);
    }
    if (lo == hi) return;
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    const int varying = 64 - __builtin_clzll(lo ^ hi);
    const int low_bit = std::max(0, varying - top_bits);
    const int passes = (varying - low_bit + kBits - 1) / kBits;

    std::vector<std::size_t> hist(kBuckets * static_cast<std::size_t>(passes), 0);
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t key = keys[i] >> low_bit;
        for (int pass = 0; pass < passes; ++pass)
            ++hist[static_cast<std::size_t>(pass) * kBuckets +
                   ((key >> (pass * kBits)) & (kBuckets - 1))];
    }
    std::uint64_t* src = keys;
    std::uint64_t* dst = tmp;
    P* psrc = payload;
    P* pdst = payload_tmp;
    for (int pass = 0; pass < passes; ++pass) {
        const int shift = low_bit + pass * kBits;
        std::size_t* counts = hist.data() + static_cast<std::size_t>(pass) * kBuckets;
        if (counts[(src[0] >> shift) & (kBuckets - 1)] == m) continue;
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t c = counts[b];
            counts[b] = offset;
            offset += c;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t slot = counts[(src[i] >> shift) & (kBuckets - 1)]++;
            dst[slot] = src[i];
            if constexpr (kPayload) pdst[slot] = psrc[i];
        }
        std::swap(src, dst);
        if constexpr (kPayload) std::swap(psrc, pdst);
    }
    if (src != keys) {
        std::copy(src, src + m, keys);
        if constexpr (kPayload) std::copy(psrc, psrc + m, payload);
    }
    if (low_bit == 0) return;

    const std::size_t budget = 8 * m;
    std::size_t moves = 0;
    for (std::size_t i = 1; i < m; ++i) {
        const std::uint64_t key = keys[i];
        if (keys[i - 1] <= key) continue;
        P carried{};
        if constexpr (kPayload) carried = payload[i];
        std::size_t k = i;
        while (k > 0 && keys[k - 1] > key) {
            keys[k] = keys[k - 1];
            if constexpr (kPayload) payload[k] = payload[k - 1];
            --k;
        }
        keys[k] = key;
        if constexpr (kPayload) payload[k] = carried;
        moves += i - k;
        if (moves > budget) {
            comparison_sort();
            return;
        }
    }
}

}  // namespace vormik
