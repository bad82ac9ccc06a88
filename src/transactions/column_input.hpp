// How the columns of a training table are to be read, besides their values:
// the input that transaction preparation and the fused L=1 paths share.
#pragma once

#include <string>
#include <vector>

namespace vormik {

// Per column, its name and kind flags, and the raw texts of a categorical
// column. The flag vectors may be shorter than the column count (missing
// entries count as unset). cat_strs/cat_valid hold, per column, the category
// strings and validity bits of a categorical column: one per row, or empty
// for the other columns (or both empty as a whole).
struct ColumnInput {
    std::vector<std::string> col_names;
    std::vector<bool> is_cat;
    std::vector<bool> is_int;
    std::vector<bool> is_precoded;
    std::vector<std::vector<std::string>> cat_strs;
    std::vector<std::vector<bool>> cat_valid;
};

}  // namespace vormik
