/*
 * Maps raw test rows onto the item ids of a prepared TransactionDataCpp, binning each column the
 * way training did. check_new_row_binning_state must pass first. map_new_rows_cpp then classifies
 * every column once, checks the memory guard, and fills a fixed block of p id slots per row in a
 * parallel loop over rows; each row writes only its own block and count.
 * NewRowTransactions::transaction later reads a row back from that block, trimmed to its count.
 */
#include "matrix/new_rows.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "core/memory_guard.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "transactions/binning.hpp"
#include "transactions/column_prep.hpp"

namespace vormik {
namespace {

// Below this many cells the mapping runs on the calling thread alone.
constexpr std::uint64_t kParallelCellThreshold = 100000;

// How a column's values become bin numbers; decided once per column.
enum class TestColumn : std::uint8_t { numeric, integer, precoded, categorical, unreadable };

}  // namespace

// Row i's ids start at i * stride, and only its first counts[i] are valid. A row with count 0,
// including one zeroed for lacking positive utility, comes back as the single
// kEmptyTransactionMarker.
std::vector<std::int32_t> NewRowTransactions::transaction(std::size_t i) const {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(i * stride);
    std::vector<std::int32_t> row(first, first + counts[i]);
    if (row.empty()) row.push_back(kEmptyTransactionMarker);
    return row;
}

// is_precoded_v may be empty or sized p; every other per-column vector must be sized p. A td with
// p = 0 is rejected as having no state.
void check_new_row_binning_state(const TransactionDataCpp& td, std::int64_t n_cols) {
    const std::size_t p = td.nb_col.size();
    const bool has_state = p > 0 && td.all_edges.size() == p && td.col_min.size() == p &&
                           td.col_range.size() == p && td.is_cat_v.size() == p &&
                           td.is_int_v.size() == p && td.cat_categories.size() == p &&
                           (td.is_precoded_v.empty() || td.is_precoded_v.size() == p);
    if (!has_state)
        throw std::invalid_argument(
            "td has no per-column binning state (built from transactions); the test matrix "
            "needs a prepared TransactionDataCpp");
    if (n_cols != static_cast<std::int64_t>(p))
        throw std::invalid_argument("X_raw has " + std::to_string(n_cols) +
                                    " columns but the training data had " + std::to_string(p));
}

NewRowTransactions map_new_rows_cpp(const StridedMatrixView& X, const TransactionDataCpp& td,
                                    const std::vector<std::vector<std::string>>& cat_strs,
                                    const std::vector<std::vector<bool>>& cat_valid) {
    check_new_row_binning_state(td, X.cols);
    const auto n = static_cast<std::size_t>(X.rows < 0 ? 0 : X.rows);
    const auto p = static_cast<std::size_t>(X.cols);

    // Per categorical column: category string -> 0-based index. A column is
    // read only when its strings and validity bits cover every row.
    const bool cat_usable = cat_strs.size() == p && cat_valid.size() == p;
    std::vector<std::unordered_map<std::string, std::int32_t>> category_index(p);
    std::vector<TestColumn> kinds(p, TestColumn::numeric);
    for (std::size_t j = 0; j < p; ++j) {
        if (td.is_cat_v[j]) {
            const auto& categories = td.cat_categories[j];
            category_index[j].reserve(categories.size());
            for (std::size_t c = 0; c < categories.size(); ++c)
                category_index[j].emplace(categories[c], static_cast<std::int32_t>(c));
            // A categorical column whose strings or validity bits are missing or shorter than n
            // adds no item to any row.
            const bool readable = cat_usable && !cat_strs[j].empty() && cat_strs[j].size() >= n &&
                                  cat_valid[j].size() >= n;
            kinds[j] = readable ? TestColumn::categorical : TestColumn::unreadable;
        } else if (j < td.is_precoded_v.size() && td.is_precoded_v[j]) {
            kinds[j] = TestColumn::precoded;
        } else if (td.is_int_v[j]) {
            kinds[j] = TestColumn::integer;
        }
    }

    // The guard counts 4 bytes per id slot over n * max(p, 1) slots plus 32 bytes per row; for
    // example, n = 1000 and p = 50 give 200000 + 32000 = 232000 bytes.
    const std::size_t p_cells = p > 0 ? p : 1;
    const std::uint64_t guard_bytes =
        checked_mul_size_t(checked_mul_size_t(4, n, "build_test_matrix temporary transactions"),
                           p_cells, "build_test_matrix temporary transactions") +
        32 * static_cast<std::uint64_t>(n);
    ensure_native_memory_available(guard_bytes, "build_test_matrix temporary transactions");

    NewRowTransactions out;
    out.n_rows = static_cast<std::int64_t>(n);
    out.stride = p;
    out.ids.resize(checked_mul_size_t(n, p, "build_test_matrix temporary transactions"));
    out.counts.assign(n, 0);

    // 1000 rows x 100 columns = 100000 cells runs serially, while 1001 rows run in parallel. The
    // thread number is unused because each iteration writes only row i.
    const bool parallel =
        static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(p) > kParallelCellThreshold;
    parallel_for(
        static_cast<std::int64_t>(n), LoopOptions{parallel, Schedule::static_blocks, 1},
        [&](std::int64_t row, int) {
            const auto i = static_cast<std::size_t>(row);
            std::int32_t* row_ids = out.ids.data() + i * p;
            std::int32_t count = 0;
            bool positive = false;
            // Each column adds at most one id, so count never exceeds p and the block of p slots
            // cannot overflow.
            for (std::size_t j = 0; j < p; ++j) {
                const int col = static_cast<int>(j);
                std::int32_t bin = 0;
                const TestColumn kind = kinds[j];
                if (kind == TestColumn::unreadable) continue;
                if (kind == TestColumn::categorical) {
                    if (!cat_valid[j][i]) continue;
                    const auto found = category_index[j].find(cat_strs[j][i]);
                    if (found == category_index[j].end()) continue;
                    // Category index c becomes bin c + 1, so categorical bins are 1-based like the
                    // numeric ones.
                    bin = found->second + 1;
                } else {
                    const double x = X.at(i, j);
                    if (!std::isfinite(x)) continue;
                    if (kind == TestColumn::precoded) {
                        // The training code plus one; a negative code is missing.
                        const std::int32_t code = precoded_code(x, std::max(td.nb_col[j] - 1, 0));
                        if (code < 0) continue;
                        bin = code + 1;
                    } else {
                        // Integer columns are binned on the raw value; other numeric columns are
                        // first scaled by the training minimum and range.
                        const double v =
                            kind == TestColumn::integer ? x : (x - td.col_min[j]) / td.col_range[j];
                        // A column whose range overflowed scales its extreme
                        // values to NaN; training counts them as missing too.
                        if (!std::isfinite(v)) continue;
                        // The bin is clamped to [1, nb_col]: a code of -1 becomes bin 1, and a
                        // code of nb_col or more becomes bin nb_col.
                        bin = std::max(1,
                                       std::min(td.nb_col[j], bin_code_of(td.all_edges[j], v) + 1));
                    }
                }
                const std::int32_t id = td.item_id_for_bin(bin, col);
                // A returned id below 1 adds nothing to the row.
                if (id < 1) continue;
                row_ids[count++] = id;
                const auto index = static_cast<std::size_t>(id) - 1;
                // The fused L=1 paths record no item utilities (item_iu empty): their
                // items all have positive utility and training drops no row.
                if (index >= td.item_iu.size() || td.item_iu[index] > 0) positive = true;
            }
            // As in training, a row whose items all have utility 0 (rounded)
            // is the empty transaction; otherwise it keeps every item.
            out.counts[i] = positive ? count : 0;
        });
    return out;
}

}  // namespace vormik
