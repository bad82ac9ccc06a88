#include "transactions/prepare_transactions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/memory_guard.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"
#include "transactions/binning.hpp"
#include "transactions/column_prep.hpp"

namespace vormik {
namespace {

// Bin counts of numeric and integer columns never exceed the requested B,
// nor 20 in automatic mode.
constexpr int kAutoMaxBins = 20;

// Preparation refuses labels the statistics cannot read: negative ones, and
// ones beyond 32 bits.
void check_labels(const std::int64_t* labels, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] < 0)
            throw std::invalid_argument("y contains negative label at index " + std::to_string(i));
        if (labels[i] > std::numeric_limits<std::int32_t>::max())
            throw std::invalid_argument("y contains label outside the 32-bit range at index " +
                                        std::to_string(i));
    }
}

// What the row encoding needs to know about a column that produced items.
struct ColDesc {
    std::int32_t col = 0;
    ColumnKind kind = ColumnKind::Numeric;
    std::int32_t n_bins = 0;
    std::vector<std::int32_t> bin_item;  // item id per bin, 0 for none
    // Every row's code, -1 when missing: numeric and integer columns (at
    // most 100 bins) in `small_codes`; pre-coded columns, and categorical
    // columns when the category cache is on, in `row_codes`. A categorical
    // column without the cache looks each row's string up in
    // `category_index` instead.
    std::vector<std::int8_t> small_codes;
    std::vector<std::int32_t> row_codes;
    std::unordered_map<std::string_view, std::int32_t> category_index;
};

// An item a column asks for: its bin number (1-based), raw utility and
// label. Ids are given in column order once every column is done.
struct PendingItem {
    std::int32_t bin = 0;
    double utility = 0.0;
    std::string label;
};

// What one column's pass produces: its descriptor (bin count, row codes),
// the items it asks for and its entries of the database's column tables.
struct ColumnOutcome {
    ColDesc desc;
    std::vector<PendingItem> items;
    std::int32_t n_bins = 0;
    std::vector<double> edges;
    std::vector<double> scale;
    double corr = 0.0;
    std::vector<std::string> categories;
};

// Buffers a thread of the column pass reuses from one column to the next.
struct ColumnScratch {
    BinningScratch binning;
    ColumnBinning binned;
    std::vector<double> codes;
};

// The state the items are collected in, column by column.
struct Preparation {
    TransactionDataCpp td;
    std::vector<double> item_raw_utility;
    std::vector<ColDesc> descs;
    std::int32_t n_items = 0;
};

// Creates an item for bin number `bin` (1-based) of column j.
void create_item(Preparation& prep, ColDesc& desc, std::int32_t j, std::int32_t bin, double u,
                 std::string label) {
    const std::int32_t id = ++prep.n_items;
    const auto key = static_cast<std::int32_t>(bin * prep.td.bkey_stride + j);
    prep.td.item_col.push_back(j);
    prep.td.item_map.emplace(id, std::move(label));
    prep.td.bn2id.emplace(key, id);
    prep.item_raw_utility.push_back(u);
    desc.bin_item[static_cast<std::size_t>(bin - 1)] = id;
}

// Weight of a binned column: |r|, raised to the column's external-utility
// floor when that is positive and larger.
double column_weight(double r, double floor) {
    double w = std::fabs(r);
    if (floor > 0 && w < floor) w = floor;
    return w;
}

// Numeric and integer columns: bins from the column values (scaled or raw,
// NaN for missing), utilities from the correlation of the codes with y.
void prepare_binned_column(const TransactionDataCpp& td, std::int32_t j, ColumnKind kind,
                           const std::string& name, const double* values, std::size_t n,
                           const LabelFacts& labels, int B, double floor, ColumnScratch& scratch,
                           ColumnOutcome& out) {
    ColumnBinning& binned = scratch.binned;
    choose_and_kbins_cpp(values, labels.ranks.data(), n, static_cast<int>(labels.classes.size()), B,
                         scratch.binning, binned);
    const std::vector<double>& edges = binned.edges;
    const auto K = static_cast<std::int32_t>(edges.size() - 1);
    std::vector<double> scale = bin_scales(edges);

    const double r = pearson_cpp(binned.codes, labels.pearson);
    const double w = column_weight(r, floor);

    out.desc.n_bins = K;
    out.desc.bin_item.assign(static_cast<std::size_t>(K), 0);
    const auto uj = static_cast<std::size_t>(j);
    for (std::int32_t k = 0; k < K; ++k) {
        const double u = binned_utility(r, w, scale, static_cast<std::size_t>(k));
        if (!(u > 0)) continue;
        const double lo = edges[static_cast<std::size_t>(k)];
        const double hi = edges[static_cast<std::size_t>(k) + 1];
        std::string label;
        if (kind == ColumnKind::Integer) {
            label = name + "=[" + truncated_integer(lo) + "," + truncated_integer(hi) + "]";
        } else {
            label = name + "=[" + fixed3(std::fma(lo, td.col_range[uj], td.col_min[uj])) + "," +
                    fixed3(std::fma(hi, td.col_range[uj], td.col_min[uj])) + "]";
        }
        out.items.push_back({k + 1, u, std::move(label)});
    }
    out.n_bins = K;
    out.edges = edges;
    out.scale = std::move(scale);
    out.corr = r;

    // The encoding code of every row: the bin code, or -1 when missing.
    if (out.items.empty()) return;
    out.desc.small_codes.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out.desc.small_codes[i] =
            static_cast<std::int8_t>(std::isfinite(values[i]) ? binned.codes[i] : -1);
}

// Pre-coded column: bins are the codes 0..M themselves, all of equal weight.
void prepare_precoded_column(const std::string& name, const double* values, std::size_t n,
                             std::int64_t max_code, const LabelFacts& labels, double floor,
                             ColumnScratch& scratch, ColumnOutcome& out) {
    const std::int64_t nb = max_code + 1;
    std::vector<double>& code_scratch = scratch.codes;
    code_scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) code_scratch[i] = precoded_correlation_value(values[i]);
    const double r = pearson_cpp(code_scratch.data(), labels.as_double.data(), n);
    const double w = column_weight(r, floor);
    const double u = w / static_cast<double>(nb);

    out.desc.n_bins = static_cast<std::int32_t>(nb);
    out.desc.bin_item.assign(static_cast<std::size_t>(nb), 0);
    std::vector<double> edges(static_cast<std::size_t>(nb) + 1);
    for (std::size_t k = 0; k < edges.size(); ++k) edges[k] = static_cast<double>(k);
    if (u > 0) {
        for (std::int64_t k = 0; k < nb; ++k)
            out.items.push_back({static_cast<std::int32_t>(k + 1), u,
                                 name + "=[" + fixed3(static_cast<double>(k)) + "," +
                                     fixed3(static_cast<double>(k + 1)) + "]"});
    }
    out.n_bins = static_cast<std::int32_t>(nb);
    out.edges = std::move(edges);
    out.scale.assign(static_cast<std::size_t>(nb), 1.0 / static_cast<double>(nb));
    out.corr = r;

    // The encoding code of every row: the value truncated and clamped to the
    // bins, or -1 when missing.
    if (!(u > 0)) return;
    out.desc.row_codes.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.desc.row_codes[i] = precoded_code(values[i], nb - 1);
}

// Categorical column: one bin per category, scored by the normalised mutual
// information of its indicator with the label.
void prepare_categorical_column(const std::string& name, CategoryColumn& column,
                                const LabelFacts& labels, bool cache_codes, ColumnOutcome& out) {
    const auto K = static_cast<std::int32_t>(column.categories.size());

    out.desc.n_bins = K;
    out.desc.bin_item.assign(static_cast<std::size_t>(K), 0);
    const std::vector<double> utility = category_utilities(column, labels);
    for (std::int32_t c = 0; c < K; ++c) {
        const double u = utility[static_cast<std::size_t>(c)];
        if (u > 0)
            out.items.push_back(
                {c + 1, u, name + "=" + column.categories[static_cast<std::size_t>(c)]});
    }
    out.n_bins = K;
    out.edges = {0.0, 1.0};
    out.scale = {1.0};
    out.corr = 0.0;
    if (cache_codes) out.desc.row_codes = std::move(column.row_codes);
    out.categories = std::move(column.categories);
}

// External-utility floors from column pairs: the larger absolute correlation
// of the centred and the raw product with the label, at least 1e-6, floors
// both columns of the pair.
std::vector<double> external_utility_floors(const StridedMatrixView& X, const LabelFacts& labels,
                                            const std::vector<std::int32_t>& left,
                                            const std::vector<std::int32_t>& right) {
    const std::int64_t n = X.rows, p = X.cols;
    std::vector<double> floors(static_cast<std::size_t>(p), 0.0);
    std::vector<double> centred, raw, yd;
    for (std::size_t t = 0; t < left.size(); ++t) {
        const std::int64_t a = left[t], b = right[t];
        if (a < 0 || a >= p || b < 0 || b >= p || a == b) continue;
        std::int64_t m = 0;
        double sum_a = 0.0, sum_b = 0.0;
        for (std::int64_t r = 0; r < n; ++r) {
            const double xa = X.at(r, a), xb = X.at(r, b);
            if (!std::isfinite(xa) || !std::isfinite(xb)) continue;
            ++m;
            sum_a += xa;
            sum_b += xb;
        }
        if (m < 10) continue;
        const double mean_a = sum_a / static_cast<double>(m);
        const double mean_b = sum_b / static_cast<double>(m);
        centred.clear();
        raw.clear();
        yd.clear();
        for (std::int64_t r = 0; r < n; ++r) {
            const double xa = X.at(r, a), xb = X.at(r, b);
            if (!std::isfinite(xa) || !std::isfinite(xb)) continue;
            centred.push_back((xa - mean_a) * (xb - mean_b));
            raw.push_back(xa * xb);
            yd.push_back(labels.as_double[static_cast<std::size_t>(r)]);
        }
        double f = std::max(std::fabs(pearson_cpp(centred, yd)), std::fabs(pearson_cpp(raw, yd)));
        if (f < 1e-6) f = 1e-6;
        floors[static_cast<std::size_t>(a)] = std::max(floors[static_cast<std::size_t>(a)], f);
        floors[static_cast<std::size_t>(b)] = std::max(floors[static_cast<std::size_t>(b)], f);
    }
    return floors;
}

// Encodes every row into its transaction, in stripes of kPrepareStripeRows
// rows, and accumulates TWU and RIU. Rows are encoded on every thread (each
// row on its own); the sums are then taken on the calling thread in row
// order, as their rounding depends on it.
void encode_transactions(Preparation& prep, std::size_t n,
                         const std::vector<std::vector<std::string>>& cat_strs,
                         const std::vector<std::vector<bool>>& cat_valid) {
    TransactionDataCpp& td = prep.td;
    const std::size_t C = prep.descs.size();
    const std::size_t n_items = td.item_iu.size();

    ensure_native_memory_available(
        32 * static_cast<std::uint64_t>(n) + 4 * static_cast<std::uint64_t>(n) * C,
        "compact transaction output");
    td.transactions.resize(n);
    td.item_twu.assign(n_items, 0.0);
    td.RIU.assign(n_items, 0.0);

    // Per descriptor: its bin count and bin -> item table.
    std::vector<std::int32_t> bins_of(C);
    std::vector<const std::int32_t*> items_of(C);
    for (std::size_t d = 0; d < C; ++d) {
        bins_of[d] = prep.descs[d].n_bins;
        items_of[d] = prep.descs[d].bin_item.data();
    }
    std::vector<std::int32_t> stripe_codes;
    std::vector<double> row_utility;
    for (std::size_t begin = 0; begin < n; begin += kPrepareStripeRows) {
        const std::size_t rows = std::min(kPrepareStripeRows, n - begin);
        const std::size_t cells = checked_mul_size_t(rows, C, "prepare_transactions stripe_codes");
        ensure_native_memory_available(4 * static_cast<std::uint64_t>(cells),
                                       "prepare_transactions stripe buffer");
        stripe_codes.assign(cells, -1);
        row_utility.assign(rows, 0.0);

        // Row blocks that keep their part of the buffer in cache while every
        // descriptor writes its cells, then turn their rows into transactions.
        constexpr std::size_t kFillBlock = 256;
        const auto n_blocks = static_cast<std::int64_t>((rows + kFillBlock - 1) / kFillBlock);
        parallel_for(
            n_blocks, LoopOptions{n_blocks > 1, Schedule::dynamic, 1},
            [&](std::int64_t block, int) {
                const std::size_t r0 = static_cast<std::size_t>(block) * kFillBlock;
                const std::size_t r1 = std::min(rows, r0 + kFillBlock);
                for (std::size_t d = 0; d < C; ++d) {
                    const ColDesc& desc = prep.descs[d];
                    const auto uj = static_cast<std::size_t>(desc.col);
                    std::int32_t* cell = stripe_codes.data() + d;
                    if (!desc.small_codes.empty()) {
                        const std::int8_t* codes = desc.small_codes.data() + begin;
                        for (std::size_t r = r0; r < r1; ++r) cell[r * C] = codes[r];
                    } else if (!desc.row_codes.empty()) {
                        const std::int32_t* codes = desc.row_codes.data() + begin;
                        for (std::size_t r = r0; r < r1; ++r) cell[r * C] = codes[r];
                    } else if (desc.kind == ColumnKind::Categorical && !cat_strs[uj].empty()) {
                        for (std::size_t r = r0; r < r1; ++r) {
                            if (!cat_valid[uj][begin + r]) continue;
                            const auto it =
                                desc.category_index.find(std::string_view(cat_strs[uj][begin + r]));
                            cell[r * C] = it == desc.category_index.end() ? -1 : it->second;
                        }
                    }
                }
                std::vector<std::int32_t> row_items;
                row_items.reserve(C);
                for (std::size_t r = r0; r < r1; ++r) {
                    row_items.clear();
                    double tu = 0.0;
                    const std::int32_t* codes = stripe_codes.data() + r * C;
                    for (std::size_t d = 0; d < C; ++d) {
                        const std::int32_t k = codes[d];
                        if (k < 0 || k >= bins_of[d]) continue;
                        const std::int32_t id = items_of[d][k];
                        if (id < 1 || static_cast<std::size_t>(id) > n_items) continue;
                        row_items.push_back(id);
                        tu += td.item_iu[static_cast<std::size_t>(id) - 1];
                    }
                    row_utility[r] = tu;
                    if (tu > 0)
                        td.transactions[begin + r].assign(row_items.begin(), row_items.end());
                    else
                        td.transactions[begin + r] = {kEmptyTransactionMarker};
                }
            });

        for (std::size_t r = 0; r < rows; ++r) {
            const double tu = row_utility[r];
            if (!(tu > 0)) continue;
            for (const std::int32_t id : td.transactions[begin + r]) {
                td.item_twu[static_cast<std::size_t>(id) - 1] += tu;
                td.RIU[static_cast<std::size_t>(id) - 1] +=
                    td.item_iu[static_cast<std::size_t>(id) - 1];
            }
        }
    }
}

// Column kinds: pre-coded, else categorical, else integer, else numeric;
// the database's kind masks follow.
std::vector<ColumnKind> column_kinds(const PrepareOptions& options, std::size_t p,
                                     TransactionDataCpp& td) {
    std::vector<ColumnKind> kinds(p, ColumnKind::Numeric);
    td.is_cat_v.assign(p, false);
    td.is_int_v.assign(p, false);
    td.is_precoded_v.assign(p, false);
    auto flag = [](const std::vector<bool>& bits, std::size_t j) {
        return j < bits.size() && bits[j];
    };
    for (std::size_t j = 0; j < p; ++j) {
        if (flag(options.columns.is_precoded, j)) {
            kinds[j] = ColumnKind::Precoded;
            td.is_precoded_v[j] = true;
        } else if (flag(options.columns.is_cat, j)) {
            kinds[j] = ColumnKind::Categorical;
            td.is_cat_v[j] = true;
        } else if (flag(options.columns.is_int, j)) {
            kinds[j] = ColumnKind::Integer;
            td.is_int_v[j] = true;
        }
    }
    return kinds;
}

// Categories of every categorical column, refused when their bin keys would
// not fit 32 bits; and the same check for the bin counts numeric and integer
// columns can reach.
std::vector<CategoryColumn> categorise_and_check_keys(const PrepareOptions& options,
                                                      const std::vector<ColumnKind>& kinds,
                                                      std::size_t n, std::int64_t stride) {
    const std::size_t p = kinds.size();
    const auto& cat_strs = options.columns.cat_strs;
    const auto& cat_valid = options.columns.cat_valid;
    std::vector<CategoryColumn> categorised(p);
    for (std::size_t j = 0; j < p; ++j) {
        const auto jj = static_cast<std::int64_t>(j);
        if (kinds[j] == ColumnKind::Categorical) {
            if (cat_strs.empty() || cat_strs[j].empty()) continue;
            if (cat_strs[j].size() != n || cat_valid.size() != p || cat_valid[j].size() != n)
                throw std::invalid_argument("cat_raw_strs column " + std::to_string(j) +
                                            " must hold one string and validity bit per row");
            categorised[j] = categorise(cat_strs[j], cat_valid[j], n);
            const auto K = static_cast<std::int64_t>(categorised[j].categories.size());
            if (bin_key(K, stride, jj) < 0) throw_categories_beyond_keys(jj, K, stride);
        } else if (kinds[j] != ColumnKind::Precoded) {
            const std::int64_t max_bins = options.B == -1 ? kAutoMaxBins : options.B;
            if (bin_key(max_bins, stride, jj) < 0) throw_bins_beyond_keys(jj, max_bins);
        }
    }
    return categorised;
}

// The largest code of every pre-coded column (refused beyond the bin keys),
// with a guard request for the per-code tables they lead to.
std::vector<std::int64_t> precoded_tops(const ColumnStore& store,
                                        const std::vector<ColumnKind>& kinds, std::int64_t stride) {
    std::vector<std::int64_t> tops(kinds.size(), 0);
    // A pre-coded column gets one bin, edge, scale and item (with its label
    // and map entries) per code up to its largest: a few hundred bytes each.
    constexpr std::uint64_t kBytesPerCode = 256;
    std::uint64_t codes = 0;
    for (std::size_t j = 0; j < kinds.size(); ++j) {
        if (kinds[j] != ColumnKind::Precoded) continue;
        tops[j] = precoded_top(store.column(j), store.n, stride, static_cast<std::int64_t>(j));
        codes += static_cast<std::uint64_t>(tops[j]) + 1;
    }
    ensure_native_memory_available(
        checked_mul_size_t(kBytesPerCode, codes, "prepare_transactions pre-coded bin tables"),
        "prepare_transactions pre-coded bin tables");
    return tops;
}

// Item utilities: raw utilities over the largest one, six decimals.
void item_utilities(Preparation& prep) {
    double top_utility = 0.0;
    for (const double u : prep.item_raw_utility) top_utility = std::max(top_utility, u);
    prep.td.item_iu.assign(prep.item_raw_utility.size(), 0.0);
    for (std::size_t i = 0; i < prep.item_raw_utility.size(); ++i) {
        const double v = top_utility > 0 ? prep.item_raw_utility[i] / top_utility : 0.0;
        prep.td.item_iu[i] = std::round(v * 1e6) / 1e6;
    }
}

// Dense bin table: bin number -> item id per column.
void dense_bin_table(Preparation& prep, std::size_t p) {
    TransactionDataCpp& out = prep.td;
    out.bin_item_table.assign(p, {});
    for (const ColDesc& desc : prep.descs) {
        auto& table = out.bin_item_table[static_cast<std::size_t>(desc.col)];
        table.assign(desc.bin_item.size() + 1, 0);
        std::copy(desc.bin_item.begin(), desc.bin_item.end(), table.begin() + 1);
    }
    for (std::size_t j = 0; j < p; ++j)
        if (out.bin_item_table[j].empty() && out.nb_col[j] > 0)
            out.bin_item_table[j].assign(static_cast<std::size_t>(out.nb_col[j]) + 1, 0);
}

// What the column pass reads besides the database's scaling.
struct ColumnPassInputs {
    const std::vector<ColumnKind>& kinds;
    const std::vector<std::string>& names;
    std::vector<CategoryColumn>& categorised;  // moved from into the outcomes
    const ColumnStore& store;
    const std::vector<std::int64_t>& precoded_max;
    const std::vector<double>& floors;
    const LabelFacts& labels;
    int B;
    bool cache_codes;
};

// Bins and scores every column, on every thread (a thread's buffers serve
// the columns it takes). A failure is reported for the first failing column,
// whichever thread met it first.
std::vector<ColumnOutcome> bin_columns(const TransactionDataCpp& td, const ColumnPassInputs& in) {
    const std::size_t p = in.kinds.size();
    const std::size_t n = in.store.n;
    std::vector<ColumnOutcome> outcomes(p);
    std::vector<std::exception_ptr> failures(p);
    const int threads = region_thread_count(p > 1);
    std::vector<ColumnScratch> scratch(static_cast<std::size_t>(threads));
    parallel_for(static_cast<std::int64_t>(p), LoopOptions{p > 1, Schedule::dynamic, 1, threads},
                 [&](std::int64_t column, int thread) {
                     const auto j = static_cast<std::size_t>(column);
                     const auto jj = static_cast<std::int32_t>(j);
                     ColumnOutcome& out = outcomes[j];
                     out.desc.col = jj;
                     out.desc.kind = in.kinds[j];
                     try {
                         ColumnScratch& buffers = scratch[static_cast<std::size_t>(thread)];
                         switch (in.kinds[j]) {
                             case ColumnKind::Categorical:
                                 prepare_categorical_column(in.names[j], in.categorised[j],
                                                            in.labels, in.cache_codes, out);
                                 break;
                             case ColumnKind::Precoded:
                                 prepare_precoded_column(in.names[j], in.store.column(j), n,
                                                         in.precoded_max[j], in.labels,
                                                         in.floors[j], buffers, out);
                                 break;
                             case ColumnKind::Integer:
                             case ColumnKind::Numeric:
                                 prepare_binned_column(td, jj, in.kinds[j], in.names[j],
                                                       in.store.column(j), n, in.labels, in.B,
                                                       in.floors[j], buffers, out);
                                 break;
                         }
                     } catch (...) {
                         failures[j] = std::current_exception();
                     }
                 });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return outcomes;
}

// Gives the columns' items their ids in column order and moves the columns'
// tables into the database; columns without items keep no descriptor.
Preparation collect_items(TransactionDataCpp td, std::vector<ColumnOutcome>& outcomes,
                          const std::vector<ColumnKind>& kinds, bool cache_codes) {
    Preparation prep;
    prep.td = std::move(td);
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
        const auto jj = static_cast<std::int32_t>(j);
        ColumnOutcome& out = outcomes[j];
        ColDesc& desc = out.desc;
        for (PendingItem& item : out.items)
            create_item(prep, desc, jj, item.bin, item.utility, std::move(item.label));
        prep.td.nb_col[j] = out.n_bins;
        prep.td.all_edges[j] = std::move(out.edges);
        prep.td.bin_scale[j] = std::move(out.scale);
        prep.td.col_corr[j] = out.corr;
        if (kinds[j] == ColumnKind::Categorical) {
            prep.td.cat_categories[j] = std::move(out.categories);
            if (!cache_codes && !out.items.empty()) {
                const auto& categories = prep.td.cat_categories[j];
                for (std::size_t c = 0; c < categories.size(); ++c)
                    desc.category_index.emplace(std::string_view(categories[c]),
                                                static_cast<std::int32_t>(c));
            }
        }
        if (!out.items.empty()) prep.descs.push_back(std::move(desc));
        out = ColumnOutcome{};
    }
    return prep;
}

}  // namespace

TransactionDataCpp prepare_transactions_cpp(const StridedMatrixView& X, const std::int64_t* labels,
                                            std::size_t n_labels, const PrepareOptions& options) {
    // --- Validation, before any work.
    if (X.rows < 1) throw std::invalid_argument("X must have at least one row");
    if (X.cols < 1) throw std::invalid_argument("X must have at least one column");
    const auto n = static_cast<std::size_t>(X.rows);
    const auto p = static_cast<std::size_t>(X.cols);
    const int B = options.B;
    validate_same_size(n, n_labels, "X.shape[0]", "y.shape[0]");
    if (B != -1 && (B < 2 || B > 100))
        throw std::invalid_argument("B must be -1 (auto) or in range [2, 100], got " +
                                    std::to_string(B));
    {
        const std::string label =
            "prepare_transactions_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")";
        const std::size_t cells = checked_mul_size_t(n, p, label);
        ensure_native_memory_available(
            32 * static_cast<std::uint64_t>(n) + checked_mul_size_t(8, cells, label), label);
    }
    check_labels(labels, n);
    LabelFacts label_facts = rank_labels(labels, n);
    if (label_facts.classes.size() < 2)
        throw std::invalid_argument("y must contain at least 2 distinct classes, got " +
                                    std::to_string(label_facts.classes.size()));

    TransactionDataCpp td;
    td.bkey_stride = p > 10000 ? static_cast<std::int32_t>(p) : kDefaultBkeyStride;
    td.n_rows = static_cast<std::int32_t>(n);
    td.n_cols = static_cast<std::int32_t>(p);
    const std::vector<ColumnKind> kinds = column_kinds(options, p, td);

    complete_label_facts(label_facts, labels, n);
    const bool use_floors = options.eu_left != nullptr && options.eu_right != nullptr &&
                            !options.eu_left->empty() &&
                            options.eu_left->size() == options.eu_right->size();
    const std::vector<double> floors =
        use_floors ? external_utility_floors(X, label_facts, *options.eu_left, *options.eu_right)
                   : std::vector<double>(p, 0.0);

    std::vector<std::string> names(p);
    for (std::size_t j = 0; j < p; ++j)
        names[j] = options.columns.col_names.size() == p ? options.columns.col_names[j]
                                                         : "col" + std::to_string(j);

    if (!options.columns.cat_strs.empty() && options.columns.cat_strs.size() != p)
        throw std::invalid_argument("cat_raw_strs size mismatch: got " +
                                    std::to_string(options.columns.cat_strs.size()) +
                                    ", expected " + std::to_string(p));

    // Bin keys must fit 32 bits: categories, bin counts and pre-coded bin
    // numbers are checked against the key range before any column is binned.
    const std::int64_t stride = td.bkey_stride;
    std::vector<CategoryColumn> categorised = categorise_and_check_keys(options, kinds, n, stride);

    // Categorical row codes are kept for the encoding when they fit in half
    // of the memory budget; otherwise each row's string is looked up again.
    std::size_t cat_columns = 0;
    for (const ColumnKind kind : kinds) cat_columns += kind == ColumnKind::Categorical ? 1 : 0;
    const bool cache_codes =
        cat_columns > 0 && fits_half_native_budget(4 * static_cast<std::uint64_t>(n) * cat_columns);

    // The column-major copy the column pass reads, with the min-max scaling
    // of the numeric columns (integer columns are not scaled: 0 and 1).
    ColumnStore store = store_columns(X, kinds, td.col_min, td.col_range, true);
    for (std::size_t j = 0; j < p; ++j)
        if (kinds[j] == ColumnKind::Integer) {
            td.col_min[j] = 0.0;
            td.col_range[j] = 1.0;
        }
    const std::vector<std::int64_t> precoded_max = precoded_tops(store, kinds, stride);

    // --- Per-column bins, utilities and items, in column order.
    td.nb_col.assign(p, 0);
    td.all_edges.assign(p, {});
    td.bin_scale.assign(p, {});
    td.col_corr.assign(p, 0.0);
    td.cat_categories.assign(p, {});

    // Columns are binned and scored independently, on every thread; their
    // items then get ids in column order, as a serial pass would give them.
    std::vector<ColumnOutcome> outcomes =
        bin_columns(td, ColumnPassInputs{kinds, names, categorised, store, precoded_max, floors,
                                         label_facts, B, cache_codes});
    store = ColumnStore{};
    for (std::size_t j = 0; j < p; ++j)  // what item-less columns left behind
        if (outcomes[j].items.empty()) categorised[j] = CategoryColumn{};
    Preparation prep = collect_items(std::move(td), outcomes, kinds, cache_codes);

    item_utilities(prep);
    encode_transactions(prep, n, options.columns.cat_strs, options.columns.cat_valid);
    dense_bin_table(prep, p);
    return std::move(prep.td);
}

}  // namespace vormik
