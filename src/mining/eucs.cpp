#include "mining/eucs.hpp"

#include "core/env_config.hpp"

namespace vormik {

EucsSettings read_eucs_settings(double default_max_density) {
    EucsSettings settings;
    settings.wanted = env_switch({"VORMIK_EUCS_ENABLE", "VORMIK_EUCS_ENABLED"}, true);
    const std::int64_t min_items = env_int64_or("VORMIK_EUCS_MIN_ITEMS", -1);
    settings.min_items =
        (min_items >= 0 && min_items < (std::int64_t{1} << 31)) ? min_items : kEucsDefaultMinItems;
    settings.max_cells = env_uint64_or("VORMIK_EUCS_MAX_CELLS", kEucsDefaultMaxCells);
    const double max_density = env_double_or("VORMIK_EUCS_MAX_DENSITY", default_max_density);
    settings.max_density = max_density >= 0.0 ? max_density : default_max_density;
    return settings;
}

double promising_item_density(const std::vector<std::vector<std::int32_t>>& transactions,
                              const std::vector<std::int32_t>& position_of,
                              std::int32_t n_promising) {
    std::uint64_t occurrences = 0;
    std::uint64_t rows_with_any = 0;
    for (const auto& row : transactions) {
        if (row.size() == 1 && row[0] == -1) continue;
        std::uint64_t in_row = 0;
        for (const std::int32_t item : row)
            if (item >= 1 && static_cast<std::size_t>(item) < position_of.size() &&
                position_of[static_cast<std::size_t>(item)] >= 0)
                ++in_row;
        if (in_row > 0) {
            occurrences += in_row;
            ++rows_with_any;
        }
    }
    if (rows_with_any == 0 || n_promising <= 0) return 1.0;
    return static_cast<double>(occurrences) / static_cast<double>(rows_with_any) /
           static_cast<double>(n_promising);
}

}  // namespace vormik
