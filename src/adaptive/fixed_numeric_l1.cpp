// The fixed-B L=1 path for all-numeric tables: columns are prepared in
// parallel, a parallel counting scan collects supports, utilities and class
// histograms without row lists (keeping every row's bins, one byte each, when
// they fit), and a second pass over the rows writes the COO pairs of the
// selected items (row-major): in parallel blocks from the kept bins, or
// serially from the values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "adaptive/l1_scoring.hpp"
#include "adaptive/prepare_mine_l1.hpp"
#include "core/memory_guard.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "transactions/binning.hpp"
#include "transactions/column_prep.hpp"

namespace vormik {
namespace {

// Up to this many rows the counting scan runs on the calling thread.
constexpr std::int64_t kSerialScanRows = 4096;
// A kept bin of a row in a column: its bin number, or this when the row has
// no item there.
constexpr std::uint8_t kNoItemCode = 255;
constexpr double kSmallestScanRange = 1e-15;

// One column's bins and utilities.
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
    std::vector<double> bin_utility;
    std::vector<std::int32_t> bin_item;
    double orig_score = 0.0;
};

// Per-thread buffers of the column preparation.
struct ColumnScratch {
    std::vector<double> working;
    BinningScratch binning;
    ColumnBinning binned;
};

template <class T>
void prepare_fixed_column(const DenseMatrixView<T>& X, std::size_t j, const LabelFacts& labels,
                          const L1FitOptions& options, std::int64_t stride, ColumnScratch& scratch,
                          FixedNumColDesc& desc) {
    const auto n = static_cast<std::size_t>(X.rows);
    const auto jj = static_cast<std::int64_t>(j);
    desc.col = static_cast<std::int32_t>(j);
    desc.is_int = j < options.is_int.size() && options.is_int[j];
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = X.at(static_cast<std::int64_t>(i), jj);
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (!(lo <= hi)) return;  // no finite value: no bins
    desc.col_min = desc.is_int ? 0.0 : lo;
    desc.col_range = hi > lo && !desc.is_int ? hi - lo : 1.0;

    std::vector<double>& working = scratch.working;
    working.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = X.at(static_cast<std::int64_t>(i), jj);
        working[i] = !std::isfinite(v) ? std::numeric_limits<double>::quiet_NaN()
                     : desc.is_int    ? v
                                      : (v - desc.col_min) / desc.col_range;
    }
    ColumnBinning& binned = scratch.binned;
    choose_and_kbins_cpp(working.data(), labels.ranks.data(), n,
                         static_cast<int>(labels.classes.size()), options.B, scratch.binning,
                         binned);
    if (options.compute_original_scores) {
        std::vector<std::int32_t> codes(binned.codes);
        for (std::size_t i = 0; i < n; ++i)
            if (std::isnan(working[i])) codes[i] = -1;
        desc.orig_score = l1_ig_multicodes(codes, labels.ranks, labels.class_counts,
                                           static_cast<std::int64_t>(n), labels.classes.size());
    }
    desc.edges = binned.edges;
    desc.n_bins = static_cast<std::int32_t>(desc.edges.size() - 1);
    if (desc.n_bins <= 0) return;
    if (bin_key(desc.n_bins, stride, jj) < 0) throw_bins_beyond_keys(jj, desc.n_bins);
    desc.bin_scale = bin_scales(desc.edges);
    desc.corr = pearson_cpp(binned.codes, labels.pearson);
    desc.bin_utility.resize(desc.bin_scale.size());
    for (std::size_t b = 0; b < desc.bin_scale.size(); ++b)
        desc.bin_utility[b] = binned_utility(desc.corr, std::fabs(desc.corr), desc.bin_scale, b);
    desc.bin_item.assign(desc.bin_scale.size(), 0);
    desc.valid = true;
}

// The item of row i in an active column, 0 when none.
template <class T>
inline std::int32_t item_of_row(const DenseMatrixView<T>& X, std::int64_t i,
                                const FixedNumColDesc& desc, std::int32_t& bin) {
    double v = X.at(i, desc.col);
    if (!std::isfinite(v)) return 0;
    if (!desc.is_int) v = (v - desc.col_min) / std::max(desc.col_range, kSmallestScanRange);
    bin = bin_code_or_missing(desc.edges, desc.n_bins, v);
    return bin < 0 ? 0 : desc.bin_item[static_cast<std::size_t>(bin)];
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
    const std::vector<std::string> names = normalised_column_names(options.col_names, p);
    LabelFacts facts = rank_labels(labels.data(), n);
    complete_label_facts(facts, labels.data(), n);
    const std::size_t C = facts.classes.size();

    L1FitResult result;
    TransactionDataCpp& td = result.td;
    td.bkey_stride = static_cast<std::int32_t>(std::max<std::size_t>(p, kDefaultBkeyStride));
    const std::int64_t stride = td.bkey_stride;

    // --- Column preparation, in parallel over columns.
    std::vector<FixedNumColDesc> descs(p);
    parallel_for(static_cast<std::int64_t>(p), LoopOptions{p > 1, Schedule::dynamic, 1},
                 [&](std::int64_t j, int) {
                     deadline.check("fixed-B L1 column preparation");
                     ColumnScratch scratch;
                     prepare_fixed_column(X, static_cast<std::size_t>(j), facts, options, stride,
                                          scratch, descs[static_cast<std::size_t>(j)]);
                 });

    // --- Database columns.
    td.n_rows = static_cast<std::int32_t>(n);
    td.n_cols = static_cast<std::int32_t>(p);
    td.cat_categories.assign(p, {});
    td.is_cat_v.assign(p, false);
    td.is_precoded_v.assign(p, false);
    td.is_int_v.assign(p, false);
    double top_utility = 0.0;
    for (const FixedNumColDesc& desc : descs) {
        const auto j = static_cast<std::size_t>(desc.col);
        td.nb_col.push_back(desc.n_bins);
        td.all_edges.push_back(desc.edges.empty() ? std::vector<double>{0.0, 1.0} : desc.edges);
        td.bin_scale.push_back(desc.bin_scale);
        td.col_corr.push_back(desc.corr);
        td.col_min.push_back(desc.col_min);
        td.col_range.push_back(desc.col_range);
        td.is_int_v[j] = desc.is_int;
        for (const double u : desc.bin_utility) top_utility = std::max(top_utility, u);
    }

    // --- Items, columns in order.
    std::vector<std::size_t> active;
    std::int32_t n_items = 0;
    for (FixedNumColDesc& desc : descs) {
        if (!desc.valid || desc.n_bins < 1) continue;
        const auto j = static_cast<std::size_t>(desc.col);
        if (options.compute_original_scores) {
            result.original_feature_names.push_back(names[j]);
            result.original_feature_scores.push_back(desc.orig_score);
        }
        for (std::size_t b = 0; b < desc.bin_utility.size(); ++b) {
            if (!(desc.bin_utility[b] > 0)) continue;
            const std::int32_t id = ++n_items;
            td.bn2id.emplace(static_cast<std::int32_t>(static_cast<std::int64_t>(b + 1) * stride +
                                                       desc.col),
                             id);
            desc.bin_item[b] = id;
            const double lo = desc.edges[b] * desc.col_range + desc.col_min;
            const double hi = desc.edges[b + 1] * desc.col_range + desc.col_min;
            td.item_map.emplace(id, names[j] + "=[" + fixed3(lo) + "," + fixed3(hi) + "]");
        }
        if (std::any_of(desc.bin_item.begin(), desc.bin_item.end(),
                        [](std::int32_t id) { return id != 0; }))
            active.push_back(j);
    }
    const auto items = static_cast<std::size_t>(n_items);
    td.RIU.assign(items, 0.0);
    td.item_twu.assign(items, 0.0);
    td.item_iu.assign(items, 0.0);
    td.item_col.assign(items, 0);
    for (const std::size_t j : active) {
        FixedNumColDesc& desc = descs[j];
        for (std::size_t b = 0; b < desc.bin_utility.size(); ++b) {
            const std::int32_t id = desc.bin_item[b];
            if (id == 0) continue;
            desc.bin_utility[b] = top_utility > 0 ? desc.bin_utility[b] / top_utility : 0.0;
            td.item_iu[static_cast<std::size_t>(id - 1)] = desc.bin_utility[b];
            td.item_col[static_cast<std::size_t>(id - 1)] = desc.col;
        }
    }

    // --- Counting scan: per-thread partial counts, summed in thread order.
    // Each thread of the region counts one contiguous block of rows into its
    // own partial (allocated by that thread; slots beyond the region's
    // thread count stay empty).
    const bool parallel = X.rows > kSerialScanRows && !active.empty();
    const std::size_t hist_cells = checked_mul_size_t(items, C, "fixed-B L1 histograms");
    // Every row's bin in each active column, kept for the COO pass when
    // all bin numbers fit a byte and the table fits the memory budget.
    const std::size_t A = active.size();
    bool keep_codes = A > 0 && n > 0 && A <= std::numeric_limits<std::size_t>::max() / n &&
                      fits_half_native_budget(static_cast<std::uint64_t>(n) * A);
    for (const std::size_t j : active) keep_codes = keep_codes && descs[j].n_bins < kNoItemCode;
    std::vector<std::uint8_t> codes;
    if (keep_codes) codes.resize(n * A);
    std::vector<L1ItemStats> partial(static_cast<std::size_t>(kMaxThreadCount));
    parallel_region(parallel, [&](int thread, int n_threads) {
        L1ItemStats& part = partial[static_cast<std::size_t>(thread)];
        part.riu.assign(items, 0.0);
        part.support.assign(items, 0);
        part.hist.assign(hist_cells, 0);
        const std::int64_t begin = X.rows * thread / n_threads;
        const std::int64_t end = X.rows * (thread + 1) / n_threads;
        for (std::int64_t i = begin; i < end; ++i) {
            const int rank = facts.ranks[static_cast<std::size_t>(i)];
            std::uint8_t* const row_codes =
                keep_codes ? codes.data() + static_cast<std::size_t>(i) * A : nullptr;
            for (std::size_t a = 0; a < A; ++a) {
                const FixedNumColDesc& desc = descs[active[a]];
                std::int32_t b = 0;
                const std::int32_t x = item_of_row(X, i, desc, b);
                if (row_codes != nullptr)
                    row_codes[a] = x < 1 ? kNoItemCode : static_cast<std::uint8_t>(b);
                if (x < 1) continue;
                const auto at = static_cast<std::size_t>(x - 1);
                ++part.support[at];
                part.riu[at] += desc.bin_utility[static_cast<std::size_t>(b)];
                if (rank >= 0) ++part.hist[at * C + static_cast<std::size_t>(rank)];
            }
        }
    });
    L1ItemStats stats = std::move(partial[0]);
    for (std::size_t t = 1; t < partial.size() && !partial[t].riu.empty(); ++t) {
        for (std::size_t x = 0; x < items; ++x) {
            stats.riu[x] += partial[t].riu[x];
            stats.support[x] += partial[t].support[x];
        }
        for (std::size_t c = 0; c < hist_cells; ++c) stats.hist[c] += partial[t].hist[c];
    }
    partial.clear();
    td.RIU = stats.riu;
    td.item_twu = stats.riu;

    // --- Selection, then the selected items' pairs row by row.
    result.patterns = select_l1_patterns(stats, facts.class_counts, static_cast<std::int64_t>(n),
                                         C, options.K, options.G);
    std::vector<std::int32_t> position(items, -1);
    std::size_t total = 0;
    for (std::size_t t = 0; t < result.patterns.size(); ++t) {
        const auto at = static_cast<std::size_t>(result.patterns[t].items[0] - 1);
        position[at] = static_cast<std::int32_t>(t);
        total += static_cast<std::size_t>(stats.support[at]);
    }
    if (keep_codes && !result.patterns.empty()) {
        // Per active column, the pattern position of each bin (-1: none).
        std::vector<std::vector<std::int32_t>> bin_position(A);
        for (std::size_t a = 0; a < A; ++a) {
            const FixedNumColDesc& desc = descs[active[a]];
            bin_position[a].assign(kNoItemCode + 1, -1);
            for (std::size_t b = 0; b < desc.bin_item.size(); ++b)
                if (desc.bin_item[b] >= 1)
                    bin_position[a][b] = position[static_cast<std::size_t>(desc.bin_item[b] - 1)];
        }
        // Blocks of rows: each counts its entries, then writes them at its
        // offset, rows ascending and columns in order within a row.
        const auto blocks = static_cast<std::size_t>(region_thread_count(parallel));
        const auto block_rows = [&](std::size_t block) {
            return std::make_pair(n * block / blocks, n * (block + 1) / blocks);
        };
        std::vector<std::size_t> offset(blocks + 1, 0);
        parallel_blocks(static_cast<int>(blocks), [&](int block, int) {
            const auto [begin, end] = block_rows(static_cast<std::size_t>(block));
            std::size_t count = 0;
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t a = 0; a < A; ++a)
                    count += bin_position[a][codes[i * A + a]] >= 0 ? 1 : 0;
            offset[static_cast<std::size_t>(block) + 1] = count;
        });
        for (std::size_t b = 0; b < blocks; ++b) offset[b + 1] += offset[b];
        result.coo_rows.resize(offset[blocks]);
        result.coo_cols.resize(offset[blocks]);
        parallel_blocks(static_cast<int>(blocks), [&](int block, int) {
            const auto [begin, end] = block_rows(static_cast<std::size_t>(block));
            std::size_t at = offset[static_cast<std::size_t>(block)];
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t a = 0; a < A; ++a) {
                    const std::int32_t t = bin_position[a][codes[i * A + a]];
                    if (t < 0) continue;
                    result.coo_rows[at] = static_cast<std::int32_t>(i);
                    result.coo_cols[at] = t;
                    ++at;
                }
        });
        return result;
    }
    result.coo_rows.reserve(total);
    result.coo_cols.reserve(total);
    if (!result.patterns.empty()) {
        for (std::int64_t i = 0; i < X.rows; ++i) {
            for (const std::size_t j : active) {
                std::int32_t b = 0;
                const std::int32_t x = item_of_row(X, i, descs[j], b);
                if (x < 1 || position[static_cast<std::size_t>(x - 1)] < 0) continue;
                result.coo_rows.push_back(static_cast<std::int32_t>(i));
                result.coo_cols.push_back(position[static_cast<std::size_t>(x - 1)]);
            }
        }
    }
    return result;
}

template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<float>(
    const DenseMatrixView<float>&, const std::vector<std::int32_t>&, const L1FitOptions&);
template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<double>(
    const DenseMatrixView<double>&, const std::vector<std::int32_t>&, const L1FitOptions&);

}  // namespace vormik
