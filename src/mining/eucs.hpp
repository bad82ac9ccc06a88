// The pair co-occurrence matrix (EUCS) of the promising items: settings read
// from the environment, the triangular cell index and the density test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vormik {

constexpr std::int64_t kEucsDefaultMinItems = 32;
constexpr std::uint64_t kEucsDefaultMaxCells = 6000000;
constexpr double kEucsDefaultMaxDensity = 0.2;

struct EucsSettings {
    bool wanted = true;
    std::int64_t min_items = kEucsDefaultMinItems;
    std::uint64_t max_cells = kEucsDefaultMaxCells;
    double max_density = kEucsDefaultMaxDensity;
};

// VORMIK_EUCS_ENABLE (or, when unset, VORMIK_EUCS_ENABLED) switches the
// matrix; VORMIK_EUCS_MIN_ITEMS (0 <= v < 2^31), VORMIK_EUCS_MAX_CELLS and
// VORMIK_EUCS_MAX_DENSITY (>= 0) limit it. A value that does not parse as a
// whole, or falls outside its range, leaves the default.
EucsSettings read_eucs_settings(double default_max_density = kEucsDefaultMaxDensity);

// Index of the cell of positions p < q in the strict upper triangle of an
// n x n matrix stored row by row.
inline std::size_t eucs_cell_index(std::size_t p, std::size_t q, std::size_t n) {
    return p * n - p * (p + 1) / 2 + (q - p - 1);
}

// n (n - 1) / 2 without overflow for any 32-bit n.
inline std::uint64_t eucs_cell_count(std::uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// Mean number of promising items per row that holds at least one, divided by
// `n_promising`; 1 when no row holds one. `position_of` maps an item id to
// its position, -1 for items that are not promising. Marker rows are skipped.
double promising_item_density(const std::vector<std::vector<std::int32_t>>& transactions,
                              const std::vector<std::int32_t>& position_of,
                              std::int32_t n_promising);

}  // namespace vormik
