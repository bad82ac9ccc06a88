// Internals of the binning library shared by its two source files: the
// order keys and sorts of a column's finite values, the percentile rule, and
// the equal-width value cells that large columns are counted in.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/numeric_order.hpp"
#include "core/order_keys.hpp"
#include "transactions/binning.hpp"

namespace vormik {
namespace binning_detail {

// Linear-percentile edges of m ascending values (m >= 1, value i given by
// at(i)) for nb bins: the percentile at 100*i/nb for i = 0..nb, sorted,
// equal neighbours collapsed, and [s0, s0 + 1e-9] when fewer than two remain
// (also for nb < 1).
template <class At>
std::vector<double> percentile_edges(At at, std::size_t m, int nb) {
    std::vector<double> edges;
    if (nb >= 1) {
        edges.reserve(static_cast<std::size_t>(nb) + 1);
        const double span = static_cast<double>(m - 1);
        for (int i = 0; i <= nb; ++i) {
            const double pos = ((100.0 / nb) * i / 100.0) * span;
            std::size_t idx = static_cast<std::size_t>(pos);
            if (idx > m - 1) idx = m - 1;
            const double frac = pos - static_cast<double>(idx);
            const double lo = at(idx);
            const double hi = at(std::min(m - 1, idx + 1));
            edges.push_back(std::fma(frac, hi - lo, lo));
        }
        std::sort(edges.begin(), edges.end(), nan_low_less);
        edges.erase(
            std::unique(edges.begin(), edges.end(), [](double a, double b) { return a == b; }),
            edges.end());
    }
    if (edges.size() < 2) edges = {at(0), at(0) + 1e-9};
    return edges;
}

inline int capped_count(int wanted, int cap) {
    const int d = std::min(wanted, cap);
    return d < 3 ? 2 : d;
}

// Equal-width cells over the finite range [lo, hi] of a column:
// cell(v) = (v - lo) * (cells / (hi - lo)), truncated and clamped. cell() is
// monotone in v (each step is a correctly rounded monotone operation), which
// is all the cell-based shortcuts below rely on.
constexpr std::size_t kCellCount = std::size_t{1} << 14;
constexpr std::uint16_t kNoCell = 0xFFFF;
constexpr std::uint8_t kAmbiguous = 255;
// Columns below this size are not worth the cell tables.
constexpr std::size_t kCellMinRows = std::size_t{1} << 16;

struct CellGrid {
    double lo = 0.0;
    double scale = 0.0;

    // False when the range is empty or too wide for a finite scale.
    bool set(double low, double high) {
        lo = low;
        scale = static_cast<double>(kCellCount) / (high - low);
        return high > low && std::isfinite(scale) && scale > 0;
    }
    std::size_t cell_of(double v) const {
        const double t = (v - lo) * scale;
        return t >= static_cast<double>(kCellCount - 1)
                   ? kCellCount - 1
                   : static_cast<std::size_t>(std::max(t, 0.0));
    }
};

// The order keys of the finite values of x[0..n), sorted, into scratch.keys
// (resized to their count). Equal values have equal keys (-0.0 is stored as
// 0.0), so the sorted sequence is fully determined by the values.
void sorted_finite_keys(const double* x, std::size_t n, BinningScratch& scratch);

// As sorted_finite_keys, with the labels of those values in the same order
// in `labels` (labels must lie in 0..n_classes-1 and fit P; P is uint8_t or
// uint32_t).
template <class P>
void sorted_finite_keys_with_labels(const double* x, const int* y, std::size_t n,
                                    BinningScratch& scratch, std::vector<P>& labels,
                                    std::vector<P>& label_tmp);

std::size_t count_distinct_sorted(const std::vector<std::uint64_t>& sorted);

// percentile_edges over sorted order keys; no keys give [0.0, 1.0].
std::vector<double> edges_from_keys(const std::vector<std::uint64_t>& keys, int nb);

// Code per cell for edges (kAmbiguous for a cell that holds an interior
// edge).
std::vector<std::uint8_t> cell_code_table(const CellGrid& grid, const std::vector<double>& edges);

// kbins_cpp codes of x[0..n) for edges built from its sorted finite keys.
void codes_into(const double* x, std::size_t n, const std::vector<double>& edges,
                const std::vector<std::uint64_t>& sorted_keys, std::vector<std::int32_t>& codes);

}  // namespace binning_detail
}  // namespace vormik
