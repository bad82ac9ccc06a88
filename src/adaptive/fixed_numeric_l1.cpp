// The fixed-B L=1 path for all-numeric tables: the columns are copied
// column-major (one pass over the rows) and prepared in parallel, keeping
// every row's bin of each column that holds items; then the phases shared
// with the fused core (adaptive/l1_fit_phases.hpp): the counting scan, the
// selection, and the training matrix, whose COO pairs it lists row by row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "adaptive/l1_fit_phases.hpp"
#include "adaptive/l1_scoring.hpp"
#include "adaptive/prepare_mine_l1.hpp"
#include "core/parallel.hpp"
#include "transactions/binning.hpp"
#include "transactions/column_prep.hpp"

namespace vormik {
namespace {

// Up to this many rows the counting scan's sums are taken as one block of
// rows; above it, as one block per thread.
constexpr std::int64_t kSerialScanRows = 4096;

// One column's bins and utilities. Integer columns keep min 0 and range 1
// here (their values are binned raw); a column without a finite value gets
// no bins.
struct FixedNumColDesc {
    std::int32_t col = 0;
    std::int32_t n_bins = 0;
    bool is_int = false;
    bool valid = false;
    std::vector<double> edges;
    std::vector<double> bin_scale;
    double col_min = 0.0;
    double col_range = 1.0;
    double corr = 0.0;
    double orig_score = 0.0;
    L1ColDesc scan;  // utilities, items and the rows' bins (when it has items)
};

bool all_missing(const double* working, std::size_t n) {
    return std::all_of(working, working + n, [](double v) { return std::isnan(v); });
}

// Column j from its stored working values (scaled by the store's min and
// range, raw for an integer column; NaN for a non-finite value).
// The store's scaling of each column.
struct StoredScaling {
    std::vector<double> col_min;
    std::vector<double> col_range;
};

template <class T>
void prepare_fixed_column(const DenseMatrixView<T>& X, std::size_t j, const double* working,
                          const StoredScaling& stored, const LabelFacts& labels,
                          const L1FitOptions& options, std::int64_t stride, NumericScratch& scratch,
                          FixedNumColDesc& desc) {
    const auto n = static_cast<std::size_t>(X.rows);
    const auto jj = static_cast<std::int64_t>(j);
    desc.col = static_cast<std::int32_t>(j);
    desc.is_int = j < options.columns.is_int.size() && options.columns.is_int[j];
    if (all_missing(working, n)) return;  // no finite value: no bins
    desc.col_min = desc.is_int ? 0.0 : stored.col_min[j];
    desc.col_range = desc.is_int ? 1.0 : stored.col_range[j];

    bin_numeric_column(working, n, labels, options.B, scratch);
    NumericBins& bins = scratch.bins;
    if (options.compute_original_scores) {
        std::vector<std::int32_t> codes(bins.binned.codes);
        for (std::size_t i = 0; i < n; ++i)
            if (std::isnan(working[i])) codes[i] = -1;
        desc.orig_score = l1_ig_multicodes(codes, labels.ranks, labels.class_counts,
                                           static_cast<std::int64_t>(n), labels.classes.size());
    }
    desc.n_bins = static_cast<std::int32_t>(bins.binned.edges.size() - 1);
    if (desc.n_bins <= 0) {
        desc.edges = std::move(bins.binned.edges);
        return;
    }
    if (bin_key(desc.n_bins, stride, jj) < 0) throw_bins_beyond_keys(jj, desc.n_bins);
    desc.bin_scale = std::move(bins.bin_scale);
    desc.corr = bins.corr;
    desc.valid = true;
    L1ColDesc& scan = desc.scan;
    scan.col = desc.col;
    scan.n_bins = desc.n_bins;
    scan.bin_utility = std::move(bins.utility);
    scan.bin_item.assign(desc.bin_scale.size(), 0);
    if (std::any_of(scan.bin_utility.begin(), scan.bin_utility.end(),
                    [](double u) { return u > 0; }))
        keep_numeric_scan_codes(
            scan, working, bins.binned, n, desc.is_int, desc.col_min, desc.col_range,
            [&](std::size_t i) {
                return static_cast<double>(X.at(static_cast<std::int64_t>(i), jj));
            });
    desc.edges = std::move(bins.binned.edges);
}

// Every column, in parallel, from the column-major copy of the table.
template <class T>
std::vector<FixedNumColDesc> prepare_fixed_columns(const DenseMatrixView<T>& X,
                                                   const LabelFacts& labels,
                                                   const L1FitOptions& options, std::int64_t stride,
                                                   const Deadline& deadline) {
    const auto p = static_cast<std::size_t>(X.cols);
    std::vector<ColumnKind> stored_kinds(p, ColumnKind::Numeric);
    for (std::size_t j = 0; j < p; ++j)
        if (j < options.columns.is_int.size() && options.columns.is_int[j])
            stored_kinds[j] = ColumnKind::Integer;
    StoredScaling scaling;
    ColumnStore store = store_columns(X, stored_kinds, scaling.col_min, scaling.col_range, true);
    std::vector<FixedNumColDesc> descs(p);
    const int threads = region_thread_count(p > 1);
    std::vector<NumericScratch> scratch(static_cast<std::size_t>(threads));
    parallel_for(static_cast<std::int64_t>(p), LoopOptions{p > 1, Schedule::dynamic, 1, threads},
                 [&](std::int64_t j, int thread) {
                     deadline.check("fixed-B L1 column preparation");
                     const auto col = static_cast<std::size_t>(j);
                     prepare_fixed_column(X, col, store.column(col), scaling, labels, options,
                                          stride, scratch[static_cast<std::size_t>(thread)],
                                          descs[col]);
                 });
    return descs;
}

// The database's columns and items, columns in order; item utilities become
// relative to the best bin. Returns the scan descriptors of the columns that
// hold items and sets n_items.
std::vector<L1ColDesc> commit_fixed_columns(std::vector<FixedNumColDesc>& descs,
                                            const std::vector<std::string>& names,
                                            const L1FitOptions& options, L1FitResult& result,
                                            std::int32_t& n_items) {
    TransactionDataCpp& td = result.td;
    const std::size_t p = descs.size();
    td.n_cols = static_cast<std::int32_t>(p);
    td.cat_categories.assign(p, {});
    td.is_cat_v.assign(p, false);
    td.is_precoded_v.assign(p, false);
    td.is_int_v.assign(p, false);
    double top_utility = 0.0;
    for (const FixedNumColDesc& desc : descs) {
        td.nb_col.push_back(desc.n_bins);
        td.all_edges.push_back(desc.edges.empty() ? std::vector<double>{0.0, 1.0} : desc.edges);
        td.bin_scale.push_back(desc.bin_scale);
        td.col_corr.push_back(desc.corr);
        td.col_min.push_back(desc.col_min);
        td.col_range.push_back(desc.col_range);
        td.is_int_v[static_cast<std::size_t>(desc.col)] = desc.is_int;
        for (const double u : desc.scan.bin_utility) top_utility = std::max(top_utility, u);
    }
    n_items = 0;
    std::vector<L1ColDesc> active;
    for (FixedNumColDesc& desc : descs) {
        if (!desc.valid || desc.n_bins < 1) continue;
        const auto j = static_cast<std::size_t>(desc.col);
        if (options.compute_original_scores) {
            result.original_feature_names.push_back(names[j]);
            result.original_feature_scores.push_back(desc.orig_score);
        }
        L1ColDesc& scan = desc.scan;
        bool any = false;
        for (std::size_t b = 0; b < scan.bin_utility.size(); ++b) {
            if (!(scan.bin_utility[b] > 0)) continue;
            const std::int32_t id = ++n_items;
            td.bn2id.emplace(static_cast<std::int32_t>(
                                 static_cast<std::int64_t>(b + 1) * td.bkey_stride + desc.col),
                             id);
            scan.bin_item[b] = id;
            any = true;
            const double lo = desc.edges[b] * desc.col_range + desc.col_min;
            const double hi = desc.edges[b + 1] * desc.col_range + desc.col_min;
            td.item_map.emplace(id, names[j] + "=[" + fixed3(lo) + "," + fixed3(hi) + "]");
        }
        if (any) active.push_back(std::move(scan));
    }
    const auto items = static_cast<std::size_t>(n_items);
    td.item_iu.assign(items, 0.0);
    td.item_col.assign(items, 0);
    for (L1ColDesc& scan : active)
        for (std::size_t b = 0; b < scan.bin_utility.size(); ++b) {
            const std::int32_t id = scan.bin_item[b];
            if (id == 0) continue;
            scan.bin_utility[b] = top_utility > 0 ? scan.bin_utility[b] / top_utility : 0.0;
            td.item_iu[static_cast<std::size_t>(id - 1)] = scan.bin_utility[b];
            td.item_col[static_cast<std::size_t>(id - 1)] = scan.col;
        }
    return active;
}

}  // namespace

template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const DenseMatrixView<T>& X,
                                                  const std::vector<std::int32_t>& labels,
                                                  const L1FitOptions& options) {
    const Deadline deadline = deadline_after_seconds(options.timeout_s);
    if (options.B < 2) throw std::invalid_argument("B must be >= 2 for fixed-B L1 hotpath");
    const auto n = static_cast<std::size_t>(X.rows);
    const auto p = static_cast<std::size_t>(X.cols);
    check_labels_cover_x_rows(labels.size(), n);
    const std::vector<std::string> names = normalised_column_names(options.columns.col_names, p);
    LabelFacts facts = rank_labels(labels.data(), n);
    complete_label_facts(facts, labels.data(), n);
    const std::size_t C = facts.classes.size();

    L1FitResult result;
    TransactionDataCpp& td = result.td;
    td.bkey_stride = static_cast<std::int32_t>(std::max<std::size_t>(p, kDefaultBkeyStride));
    td.n_rows = static_cast<std::int32_t>(n);
    std::vector<FixedNumColDesc> descs =
        prepare_fixed_columns(X, facts, options, td.bkey_stride, deadline);
    std::int32_t n_items = 0;
    const std::vector<L1ColDesc> active =
        commit_fixed_columns(descs, names, options, result, n_items);
    descs.clear();

    // The counting scan: above kSerialScanRows rows, each item's RIU sums
    // one block of rows per thread and adds the blocks in order.
    const bool parallel = X.rows > kSerialScanRows && !active.empty();
    L1CountOptions counting;
    counting.n = n;
    counting.row_blocks = region_thread_count(parallel);
    counting.histogram_label = "fixed-B L1 histograms";
    const L1ItemStats stats = count_l1_items(active, static_cast<std::size_t>(n_items), facts,
                                             options.columns, deadline, counting);
    td.RIU = stats.riu;
    td.item_twu = stats.riu;
    result.patterns = select_l1_patterns(stats, facts.class_counts, static_cast<std::int64_t>(n), C,
                                         options.K, options.G);
    fill_training_matrix(result, active, static_cast<std::size_t>(n_items), options.columns, n,
                         parallel, CooOrder::by_row);
    return result;
}

template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<float>(const DenseMatrixView<float>&,
                                                                  const std::vector<std::int32_t>&,
                                                                  const L1FitOptions&);
template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<double>(const DenseMatrixView<double>&,
                                                                   const std::vector<std::int32_t>&,
                                                                   const L1FitOptions&);

}  // namespace vormik
