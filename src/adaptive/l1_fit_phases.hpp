// The phases both fused L=1 paths run once their columns are prepared: the
// rows' bins of every column that holds items, the counting scan over them,
// and the training matrix of the selected items, row by row.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adaptive/l1_scoring.hpp"
#include "adaptive/prepare_mine_l1.hpp"
#include "core/deadline.hpp"
#include "transactions/column_input.hpp"
#include "transactions/column_prep.hpp"

namespace vormik {

// Rows between two reads of the clock during the scan (and the chunk of rows
// whose bins are read at once).
constexpr std::size_t kL1RowsPerChunk = 256;

// A column that holds at least one item. Every row's bin is known after
// column preparation: numeric kinds keep it in `small_codes` (bins below 128)
// or `row_codes`, a categorical column keeps `row_codes` when the category
// cache is on and otherwise looks the row's text up in `category_index`. -1
// marks a row without a bin.
struct L1ColDesc {
    std::int32_t col = 0;
    std::int32_t n_bins = 0;
    std::vector<double> bin_utility;     // of each bin's item, relative to the best item
    std::vector<std::int32_t> bin_item;  // item id of each bin, 0 for none
    std::unordered_map<std::string_view, std::int32_t> category_index;
    std::vector<std::int32_t> row_codes;
    std::vector<std::int8_t> small_codes;
};

// Keeps row codes in one byte when every bin number fits.
void keep_row_codes(L1ColDesc& desc, std::vector<std::int32_t>&& codes);

// The quantile bins of a numeric or integer column and each bin's utility.
struct NumericBins {
    ColumnBinning binned;
    std::vector<double> bin_scale;
    double corr = 0.0;
    std::vector<double> utility;
};

// One thread's buffers of column preparation, reused from one column to the
// next (the rows' codes and the binning's copies are as long as the column).
struct NumericScratch {
    BinningScratch binning;
    NumericBins bins;
};

// Bins n working values (scaled, or raw for an integer column; NaN for a
// missing value) with bin count request B into scratch.bins, correlates the
// codes with the labels and weighs each bin.
void bin_numeric_column(const double* working, std::size_t n, const LabelFacts& labels, int B,
                        NumericScratch& scratch);

// Numeric ranges below this are widened to it when the scan scales a value.
constexpr double kSmallestScanRange = 1e-15;

// The rows' bins of a binned numeric or integer column as the scan reads
// them: -1 for a missing value (NaN in `working`), else the bin of the value
// scaled by the scan's rule, which is the kbins code unless the column's
// range is below the scan's floor (then the raw value `raw(i)` is scaled by
// the floor and looked up in the edges).
template <class Code = std::int32_t, class Raw>
std::vector<Code> numeric_scan_codes(const double* working, const ColumnBinning& binned,
                                     std::size_t n, bool is_int, double col_min, double col_range,
                                     Raw&& raw) {
    std::vector<Code> codes(n);
    if (is_int || col_range >= kSmallestScanRange) {
        for (std::size_t i = 0; i < n; ++i)
            codes[i] = static_cast<Code>(std::isnan(working[i]) ? -1 : binned.codes[i]);
        return codes;
    }
    const auto n_bins = static_cast<std::int32_t>(binned.edges.size() - 1);
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = static_cast<Code>(
            std::isnan(working[i]) ? -1
                                   : bin_code_or_missing(binned.edges, n_bins,
                                                         (raw(i) - col_min) / kSmallestScanRange));
    return codes;
}

// Keeps those codes in desc (n_bins set), one byte each when every bin
// number fits.
template <class Raw>
void keep_numeric_scan_codes(L1ColDesc& desc, const double* working, const ColumnBinning& binned,
                             std::size_t n, bool is_int, double col_min, double col_range,
                             Raw&& raw) {
    if (desc.n_bins <= 127)
        desc.small_codes =
            numeric_scan_codes<std::int8_t>(working, binned, n, is_int, col_min, col_range, raw);
    else
        desc.row_codes = numeric_scan_codes(working, binned, n, is_int, col_min, col_range, raw);
}

// How the counting scan runs.
struct L1CountOptions {
    std::size_t n = 0;  // rows
    // Each item's RIU is its bin utility added once per row, one row after
    // another, within each of `row_blocks` equal blocks of rows (block k is
    // rows [n * k / row_blocks, n * (k + 1) / row_blocks)); the blocks' sums
    // are then added in block order.
    int row_blocks = 1;
    // When set, the clock is read after every kL1RowsPerChunk rows and a
    // passed deadline ends the scan under this name.
    const char* deadline_label = nullptr;
    // Names the histogram table in the size check.
    const char* histogram_label = "prepare_and_mine_l1 item histograms";
};

// Every item's support, class histogram and RIU, one column per iteration
// (each item belongs to one column, so iterations write disjoint counts).
// `columns` supplies the texts of categorical columns read by lookup.
L1ItemStats count_l1_items(const std::vector<L1ColDesc>& descs, std::size_t n_items,
                           const LabelFacts& labels, const ColumnInput& columns,
                           const Deadline& deadline, const L1CountOptions& options);

// The training matrix of the selected patterns, row by row (blocks of rows
// in parallel when `parallel`): every row's pattern positions, ascending;
// `order` is how the fit lists its COO pairs.
void fill_training_matrix(L1FitResult& result, const std::vector<L1ColDesc>& descs,
                          std::size_t n_items, const ColumnInput& columns, std::size_t n,
                          bool parallel, CooOrder order);

}  // namespace vormik
