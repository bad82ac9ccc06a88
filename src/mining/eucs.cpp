/*
 * Reads the EUCS matrix settings from the environment and measures how densely the rows hold
 * promising items. read_eucs_settings keeps each field's default when its variable is unset or out
 * of range. promising_item_density splits the rows into contiguous blocks, one per thread from
 * region_thread_count, and has each block count its promising-item occurrences and the rows
 * holding any. The per-block counts are then summed in block order.
 */
#include "mining/eucs.hpp"

#include "core/env_config.hpp"
#include "core/parallel.hpp"

namespace vormik {

EucsSettings read_eucs_settings(double default_max_density) {
    EucsSettings settings;
    settings.wanted = env_switch({"VORMIK_EUCS_ENABLE", "VORMIK_EUCS_ENABLED"}, true);
    const std::int64_t min_items = env_int64_or("VORMIK_EUCS_MIN_ITEMS", -1);
    // The -1 fallback marks an unset variable, which, like a negative value or one of 2^31 or
    // more, leaves the default.
    settings.min_items =
        (min_items >= 0 && min_items < (std::int64_t{1} << 31)) ? min_items : kEucsDefaultMinItems;
    settings.max_cells = env_uint64_or("VORMIK_EUCS_MAX_CELLS", kEucsDefaultMaxCells);
    const double max_density = env_double_or("VORMIK_EUCS_MAX_DENSITY", default_max_density);
    // A negative value falls back to the default; so does NaN, since the comparison with 0 is
    // false for it.
    settings.max_density = max_density >= 0.0 ? max_density : default_max_density;
    return settings;
}

double promising_item_density(const std::vector<std::vector<std::int32_t>>& transactions,
                              const std::vector<std::int32_t>& position_of,
                              std::int32_t n_promising) {
    // Counted in row blocks on all threads (the counts are whole numbers:
    // their sums do not depend on the split).
    constexpr std::size_t kParallelRows = 8192;
    const std::size_t n_rows = transactions.size();
    const auto blocks = static_cast<std::size_t>(region_thread_count(n_rows >= kParallelRows));
    std::vector<std::uint64_t> block_occurrences(blocks, 0);
    std::vector<std::uint64_t> block_rows(blocks, 0);
    parallel_blocks(static_cast<int>(blocks), [&](int block_number, int) {
        const auto block = static_cast<std::size_t>(block_number);
        std::uint64_t occurrences = 0;
        std::uint64_t rows_with_any = 0;
        // Block bounds of n_rows * b / blocks, for example 10 rows in 3 blocks give 0-3, 3-6 and
        // 6-10.
        const std::size_t end = n_rows * (block + 1) / blocks;
        for (std::size_t r = n_rows * block / blocks; r < end; ++r) {
            const auto& row = transactions[r];
            if (row.size() == 1 && row[0] == -1) continue;
            std::uint64_t in_row = 0;
            // An item counts only when its id is at least 1, within position_of and mapped to a
            // position; an item listed twice in a row counts twice.
            for (const std::int32_t item : row)
                if (item >= 1 && static_cast<std::size_t>(item) < position_of.size() &&
                    position_of[static_cast<std::size_t>(item)] >= 0)
                    ++in_row;
            if (in_row > 0) {
                occurrences += in_row;
                ++rows_with_any;
            }
        }
        block_occurrences[block] = occurrences;
        block_rows[block] = rows_with_any;
    });
    std::uint64_t occurrences = 0;
    std::uint64_t rows_with_any = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        occurrences += block_occurrences[b];
        rows_with_any += block_rows[b];
    }
    if (rows_with_any == 0 || n_promising <= 0) return 1.0;
    // For example, two rows holding 3 and 1 promising items with n_promising 4 give 4 / 2 / 4 =
    // 0.5.
    return static_cast<double>(occurrences) / static_cast<double>(rows_with_any) /
           static_cast<double>(n_promising);
}

}  // namespace vormik
